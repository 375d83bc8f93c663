// roundtrip_test.cpp - export, edit and import again on generated and hand-made boards: every
// user ends with the text the edited report gives, and a report imported unedited changes no byte.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "quorbin/quorbin.h"
#include "recfile/recfile.h"
#include "tools/boardgen.h"
#include "tests/quorbin/import_support.h"

namespace {

// Report rules 4 and 6.
// VELDRA keeps a DOS end mark (0x1A) of an import file in the text, and a text may be 165
// characters long. An export, an edit of a line after them and an import keep every such text
// to its last character and apply the later edit, in both report forms.
TEST(QuorbinImport, RoundTripKeepsCtrlZAnd165Characters) {
    std::string full, other(165, 'z');
    for (size_t i = 0; i < 165; ++i)
        full += char('a' + i % 26);
    const std::vector<std::string> texts = {
        "Ends in the DOS mark\x1A", "Mark \x1A inside", full, "Edit me", other, "Last\x1A"};
    std::vector<Bytes> blocks;
    for (size_t n = 0; n < texts.size(); ++n)
        blocks.push_back(block(uint16_t(n + 1), 0, uint16_t(texts[n].size() + 1), texts[n]));
    auto at = block_offsets(blocks);
    std::vector<User> list;
    for (size_t n = 0; n < texts.size(); ++n)
        list.push_back({"User " + std::to_string(n + 1), uint16_t(n + 1), at[n]});
    for (bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "ASCII form" : "fixed form");
        TempDir dir;
        write_bytes(dir.file("USER.BBS"), users_file(list));
        write_bytes(dir.file("USER.EXT"), ext_file(blocks));
        std::vector<std::string> form =
            ascii ? std::vector<std::string>{"-A"} : std::vector<std::string>{};
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-E", "-FR.TXT"});
        ASSERT_EQ(quorbin(dir, args).status, 0);
        std::string report = as_string(read_bytes(dir.file("R.TXT")));
        size_t edit = report.find("Edit me");
        ASSERT_NE(edit, std::string::npos);
        write_text(dir.file("R.TXT"), report.replace(edit, 7, "Edited later"));

        args = form;
        args.insert(args.end(), {"-I", "-FR.TXT"});
        RunResult r = quorbin(dir, args);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> want = texts;
        want[3] = "Edited later";
        EXPECT_EQ(texts_of(dir), want);
    }
}

// The export's report with every third description edited, every seventh blanked and some
// names' case changed; *want gets each user's text as the import and the pack leave it.
std::string edit_report(const std::string &report, const Bytes &users, const Bytes &ext, bool ascii,
                        std::map<size_t, std::string> *want) {
    size_t pos = ascii ? 0 : report.find("\r\n", report.find("\r\n") + 2) + 2;
    std::string edited = report.substr(0, pos);
    for (size_t n = 0; n < 400; ++n) {
        std::string name = name_of(users, n);
        std::string text;
        model_read(ext, get32(users, n * REC + DOS_LAYOUT.desc_at),
                   get16(users, n * REC + DOS_LAYOUT.lastread_at), &text);
        if (!get32(users, n * REC + DOS_LAYOUT.desc_at)) text.clear();
        if (n % 3 == 0)
            text = "Edited text number " + std::to_string(n) + std::string(n % 150, '+');
        if (n % 7 == 0) text = "";
        if (n % 5 == 0) {
            for (char &c : name)
                if (c >= 'a' && c <= 'z') c = char(c - 32);
        }
        (*want)[n] = text.substr(0, 165); // and the pack drops trailing blanks
        while (!(*want)[n].empty() && (*want)[n].back() == ' ')
            (*want)[n].pop_back();
        char num[24];
        std::snprintf(num, sizeof num, "%05zu", n + 1);
        if (ascii)
            edited += std::string("\"") + num + "\",\"" + name + "\",\"" + text + "\"\r\n";
        else
            edited += std::string(num) + " " + pad(name, 35) + " " + text + "\r\n";
    }
    return edited;
}

// Each user holds the text wanted (none: offset 0), in a file the pack would leave as it is.
void expect_texts(const TempDir &dir, const std::map<size_t, std::string> &want) {
    Bytes ext = read_bytes(dir.file("USER.EXT"));
    Bytes users = read_bytes(dir.file("USER.BBS"));
    for (size_t n = 0; n < 400; ++n) {
        std::string text;
        uint32_t offset = get32(users, n * REC + DOS_LAYOUT.desc_at);
        if (want.at(n).empty()) {
            EXPECT_EQ(offset, 0u) << n;
            continue;
        }
        ASSERT_TRUE(model_read(ext, offset, get16(users, n * REC + DOS_LAYOUT.lastread_at), &text))
            << n;
        EXPECT_EQ(text, want.at(n)) << n;
    }
    PackModel again = model_pack(users, ext);
    EXPECT_EQ(again.ext, ext);
    EXPECT_EQ(again.users, users);
}

// Quorbin's import: export, edit every third description, blank every seventh, change the case
// of some names, import: every user ends with the text the edited report gives, in a compact
// file.
TEST(QuorbinImport, ExportEditImportRoundTrip) {
    for (bool ascii : {false, true}) {
        TempDir dir;
        BoardRecipe recipe;
        recipe.users = 400;
        recipe.desc_percent = 80;
        recipe.released_percent = 10;
        recipe.seed = ascii ? 5 : 6;
        std::string error;
        ASSERT_TRUE(bg_make_board(dir.path.c_str(), recipe, &error)) << error;
        std::vector<std::string> form;
        if (ascii) form.push_back("-A");
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-E", "-FR.TXT"});
        ASSERT_EQ(quorbin(dir, args).status, 0);

        std::map<size_t, std::string> want;
        write_text(dir.file("R.TXT"), edit_report(as_string(read_bytes(dir.file("R.TXT"))),
                                                  read_bytes(dir.file("USER.BBS")),
                                                  read_bytes(dir.file("USER.EXT")), ascii, &want));
        args = form;
        args.insert(args.end(), {"-I", "-FR.TXT"});
        RunResult r = quorbin(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Mismatch"), std::string::npos);
        expect_texts(dir, want);
    }
}

// Report rules 1-3: a report imported unedited changes no byte.
// An export and an import of the report as it was written give every user back the same bytes,
// whatever the texts hold: quotes and commas anywhere, leading blanks and tabs, a lone CR,
// 165 characters, the DOS end mark; on boards of 240- and 460-byte records, in both forms.
TEST(QuorbinImport, UneditedRoundTripChangesNoByte) {
    std::string full;
    for (size_t i = 0; i < 165; ++i)
        full += "ab,\"c"[i % 5];
    const std::vector<std::string> texts = {
        "Fan of \"Star Trek\" since 1979",
        "\"Quoted at both ends\"",
        "a, b, \"c\", d",
        "x\",\"y",
        "\"",
        "\"\"",
        "   >>> ASCII art <<<",
        "\tTab first",
        "mid\ttab and \t\t two",
        " \t mixed lead",
        "Line\rwith a CR",
        full,
        std::string(164, ' ') + "z",
        "Ends in the DOS mark\x1A",
        "Mark \x1A inside",
        ",lead comma",
        "end quote\"",
        "plain",
    };
    for (size_t size : {size_t(240), size_t(460)}) {
        std::vector<Bytes> blocks;
        for (size_t n = 0; n < texts.size(); ++n)
            blocks.push_back(block(uint16_t(n + 1), 0, uint16_t(texts[n].size() + 1), texts[n]));
        auto at = block_offsets(blocks);
        std::vector<User> list;
        for (size_t n = 0; n < texts.size(); ++n)
            list.push_back({"User " + std::to_string(n + 1), uint16_t(n + 1), at[n]});
        list.push_back({"No Text", 99, 0});
        for (bool ascii : {false, true}) {
            SCOPED_TRACE(std::to_string(size) +
                         (ascii ? "-byte records, ASCII form" : "-byte records, fixed form"));
            TempDir dir;
            write_bytes(dir.file("USER.BBS"), users_file(list, size));
            write_bytes(dir.file("USER.EXT"), ext_file(blocks));
            std::vector<std::string> form;
            if (ascii) form.push_back("-A");
            std::vector<std::string> args = form;
            args.insert(args.end(), {"-E", "-FR.TXT"});
            ASSERT_EQ(quorbin(dir, args).status, 0);
            Bytes users = read_bytes(dir.file("USER.BBS")), ext = read_bytes(dir.file("USER.EXT"));
            std::vector<std::string> want = texts;
            want.push_back("");
            ASSERT_EQ(texts_at(dir, size), want);

            args = form;
            args.insert(args.end(), {"-I", "-FR.TXT"});
            RunResult r = quorbin(dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(texts_at(dir, size), want);
            EXPECT_EQ(read_bytes(dir.file("USER.EXT")), ext);
            EXPECT_EQ(read_bytes(dir.file("USER.BBS")), users);
            EXPECT_NE(r.err.find(" 0 changed, 19 unchanged, 0 mismatched"), std::string::npos)
                << r.err;
        }
    }
}

} // namespace
