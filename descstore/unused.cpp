// unused.cpp - the USER.EXT a run created and then stored nothing in goes again, under the run's
// lock and only while it is still that file holding its signature alone: a run given a wrong
// directory leaves no stray file there.

#include "descstore/descstore.h"
#include "descstore/journal.h"

#include <cstring>
#include <string>

int ext_remove_unused(Stream *f, const char *user_dir) {
    std::string path = ext_board_path(user_dir, EXT_FILE_NAME); // the name the open used
    int64_t length = -1;
    uint8_t head[2] = {};
    host_clear_last_error();
    if (!f || !stream_flush(f) || !stream_same_file(f, path.c_str()) ||
        !stream_length(f, &length) || length != 2)
        return 0;
    if (!stream_seek(f, 0, STREAM_FROM_START) || stream_read(f, head, 2) != 2) return 0;
    if (std::memcmp(head, EXT_SIGNATURE, 2) != 0) return 0;
    return host_remove(path.c_str());
}
