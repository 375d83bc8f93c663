// scripts_posix_test.cpp - the shell scripts of tools/ and .ci/ under pipefail: no pipeline ends
// in a reader that stops at its first find (grep -q, grep -m, head), since its writer then dies
// of SIGPIPE and the pipeline fails though the reader found what it looked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = fs::path(USERDESC_SOURCE_DIR);

// A pipe (not ||) into grep with -q or -m, or into head. A line that ends in "|| true" takes
// the pipeline's failure as no failure and may keep it.
bool stops_early(const std::string &line) {
    static const std::regex reader(R"((^|[^|])\|\s*(grep\s+(-\S*\s+)*-[A-Za-z]*[qm]|head\b))");
    static const std::regex forgiven(R"(\|\|\s*true\s*;?\s*\}?\s*$)");
    return std::regex_search(line, reader) && !std::regex_search(line, forgiven);
}

std::vector<fs::path> scripts() {
    std::vector<fs::path> all = {SOURCE / ".ci" / "run"};
    for (const auto &e : fs::directory_iterator(SOURCE / "tools"))
        if (e.path().extension() == ".sh") all.push_back(e.path());
    return all;
}

// The scripts: no pipeline ends in a reader that stops early.
TEST(Scripts, NoPipelineEndsInAReaderThatStopsEarly) {
    ASSERT_TRUE(stops_early("apt-cache policy x | grep -q 'Candidate: [0-9]'"));
    ASSERT_TRUE(stops_early("tr '\\0' '\\n' | head -n 1)\""));
    ASSERT_FALSE(stops_early("grep -q 'Candidate' <<<\"$policy\""));
    ASSERT_FALSE(stops_early("diff a b | head -20 || true; }"));
    std::vector<fs::path> all = scripts();
    ASSERT_GT(all.size(), 3u);
    for (const fs::path &script : all) {
        std::ifstream in(script);
        ASSERT_TRUE(in) << script;
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            size_t text = line.find_first_not_of(" \t");
            if (text == std::string::npos || line[text] == '#') continue;
            EXPECT_FALSE(stops_early(line)) << script.string() << ":" << n << ": " << line;
        }
    }
}

} // namespace
