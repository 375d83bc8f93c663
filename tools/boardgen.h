// boardgen.h - makes a board directory for the demo, the tests and the benchmarks: USER.BBS
// with a chosen number of users and record size (or the Unix build's 468-byte records), the
// current-user files of a few tasks,
// optionally AREA.DAT with lastread files and a USER.EXT with descriptions. Deterministic.
//
// Board generator rules, kept by bg_make_board and mkboard alike:
//  1. The same recipe and seed give the same bytes in every file; another seed gives another
//     board (AREA.DAT aside, which names the directory).
//  2. Every board it makes reads under one layout only, with the record size and count asked
//     for; the Unix layout whatever the record size says when it is asked for.
//  3. USER.EXT's blocks cover the file from offset 2 without a gap; every live block is named
//     by exactly the record whose key it carries, released blocks by none, and the recipe's
//     shares of descriptions and released blocks hold. Records too short for an offset name
//     none.
//  4. Names fit the 35-character field, some fill it; each current-user file is a copy of one
//     user's record.
//  5. A recipe file sets the keys it names; a bad recipe, a bad argument or a directory that
//     already holds a board is refused with a reason, and nothing is written.
//  6. The file names are lower case with the Unix layout and upper case with the DOS one unless
//     told otherwise; the bytes are the same whatever the names.
//  7. Record bytes outside the fields the tools use carry noise, so a write that touches them
//     shows; the blank record's own bytes stay as it has them.
#pragma once

#include <cstdint>
#include <string>

struct BoardRecipe {
    int users = 10;           // records in USER.BBS, 0 to 32,767
    int record_size = 240;    // 180, 240, 460 or any multiple of 20 up to 5,100
    uint32_t seed = 1;        // same seed, same bytes
    int tasks = 1;            // current-user files: LASTUSER.BBS, then LASTUS01.BBS, ...
    int areas = 0;            // message areas in AREA.DAT (0: no AREA.DAT)
    int desc_percent = 0;     // share of users given a description (0 with no USER.EXT made)
    int released_percent = 0; // share of description blocks left released afterwards
    // Share of the remaining described users whose text was rewritten longer since: the first
    // block is left released where it lies and the longer text follows all the first blocks.
    int moved_percent = 0;
    int min_text = 10; // the shortest text generated, 1 to 165 characters
    // The board's Unix build: 468-byte aligned records (size code 23 at 163, desc_offset at
    // 244) whatever record_size says, and a data phone number of up to 18 digits that covers
    // byte 161. Otherwise the packed records of the DOS, OS/2 and NT builds.
    bool unix_layout = false;
    // The file names: 0 upper case (USER.BBS, LASTUS01.BBS), as the DOS, OS/2 and NT builds have
    // them; 1 lower case (user.bbs, lastus01.bbs), as the Unix build names them; -1 as the layout
    // says (mkboard's default).
    int lower_names = 0;
};

// Reads "key = value" lines (users, record_size, seed, tasks, areas, desc_percent,
// released_percent, moved_percent, min_text, layout = dos|unix, names = upper|lower); '#' starts a
// comment. 1/0 with a
// message in `error`.
int bg_read_recipe(const char *path, BoardRecipe *recipe, std::string *error);
// Makes the board in `dir` (which must exist). 1/0 with a message in `error`.
int bg_make_board(const char *dir, const BoardRecipe &recipe, std::string *error);
// Whether a recipe's board gets lower-case file names (lower_names, -1 resolved by the layout).
bool bg_lower_names(const BoardRecipe &recipe);
// The size of the records a recipe makes: 468 for the Unix layout, else record_size.
int bg_record_size(const BoardRecipe &recipe);
// The name the generator gives user n of a seed (also what the tests compare against).
std::string bg_user_name(uint32_t seed, int n);
