// fuzz_fold_import.cpp - VELDRA's import file folded into one line (ot_fold_import) over any
// bytes. The text must end in its NUL inside the 166-byte buffer, hold at most 165 characters,
// and be exactly the fold of the file's bytes: CR dropped, LF a blank, tab two blanks (one when
// only one place is left), everything else as it is, reading stopped once the text is full.
//
// Input: the import file itself.

#include <cstdlib>
#include <cstring>
#include <string>

#include "descstore/descstore.h"
#include "fuzz/fuzzutil.h"
#include "stream/stream.h"
#include "veldra/veldra.h"

namespace {

std::string fold(const uint8_t *data, size_t size) {
    std::string t;
    for (size_t i = 0; i < size && t.size() < EXT_MAX_TEXT; ++i) {
        char c = char(data[i]);
        if (c == '\r') continue;
        if (c == '\n') {
            t += ' ';
        } else if (c == '\t') {
            t += ' ';
            if (t.size() < EXT_MAX_TEXT) t += ' ';
        } else {
            t += c;
        }
    }
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz_dir() + "IMPORT.TXT";
    put_file(path, Bytes(data, data + size));
    Stream *f = open_shared(path.c_str(), "rb");
    FUZZ_CHECK(f, "cannot open %s", path.c_str());

    auto *text = static_cast<char *>(std::malloc(TEXT_BUFFER_SIZE));
    std::memset(text, 0xA5, TEXT_BUFFER_SIZE);
    int count = ot_fold_import(f, text);
    stream_close(f);

    std::string want = fold(data, size);
    FUZZ_CHECK(count == int(want.size()),
               "ot_fold_import counted %d characters, the fold gives %zu", count, want.size());
    FUZZ_CHECK(count >= 0 && count <= int(EXT_MAX_TEXT), "count %d out of 0..165", count);
    FUZZ_CHECK(text[count] == '\0', "the text has no NUL after its %d characters", count);
    FUZZ_CHECK(std::memcmp(text, want.data(), want.size()) == 0,
               "the folded text differs from the fold of the file");
    std::free(text);
    return 0;
}
