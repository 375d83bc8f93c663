// shown_path_test.cpp - the import file's path as VELDRA's console shows it: a title-cased copy,
// while the path the sysop gave stays as given for the open and every reason line naming it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descstore/textutil.h"
#include "veldra/veldra.h"

namespace {

// The console shows the title-cased form (its bytes as before); the settings' path is not changed.
TEST(VeldraShownPath, ConsoleGetsATitleCasedCopyThePathStays) {
    for (std::string given : {std::string("/var/max/import.txt"), std::string("c:\\max\\new desc"),
                              std::string(OT_IMPORT_PATH_KEEP, 'a')}) {
        SCOPED_TRACE(given);
        char path[OT_IMPORT_PATH_SIZE] = {};
        std::memcpy(path, given.data(), given.size());
        std::string want = given;
        txt_title_case(&want[0]);
        char shown[OT_IMPORT_PATH_SIZE];
        EXPECT_STREQ(ot_shown_path(path, shown), want.c_str());
        EXPECT_STREQ(path, given.c_str());
    }
}

} // namespace
