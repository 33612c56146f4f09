#include "git/grep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace grep_test {
namespace {

using testing::commit_all;
using testing::init_repo;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

class GrepRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_repo(dir_.path());
        write_file(dir_.path() / ".gitignore", "ignored.txt\n");
        write_file(dir_.path() / "src/a.py", "def widget():\n    return 1\n");
        write_file(dir_.path() / "id_rsa", "widget key\n");
        commit_all(dir_.path(), "one");
        write_file(dir_.path() / "src/a.py", "def widget():\n    return 2\nwidgets = []\n");
        commit_all(dir_.path(), "two");
        write_file(dir_.path() / "b.py", "widget()\n");            // untracked
        write_file(dir_.path() / "ignored.txt", "widget\n");       // ignored by git
        write_file(dir_.path() / "c.py", "mywidget = 1\n");        // not a whole word
    }
    std::string root() const { return dir_.str(); }
    TempDir dir_;
};

TEST_F(GrepRepoTest, WordFilesTrackedUntrackedAndWithheld) {
    auto r = grep_word_files(test_requests::own_git(), root(), "widget", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->files, (std::vector<std::string>{root() + "/b.py", root() + "/src/a.py"}));
    EXPECT_EQ(r->withheld, std::vector<std::string>{"id_rsa"});

    auto only_src = grep_word_files(test_requests::own_git(), root(), "widget", std::vector<std::string>{"src"});
    ASSERT_TRUE(only_src.ok());
    EXPECT_EQ(only_src->files, std::vector<std::string>{root() + "/src/a.py"});

    auto none = grep_word_files(test_requests::own_git(), root(), "nothing_matches_this", {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->files.empty());

    auto bad = grep_word_files(test_requests::own_git(), root(), "widget", std::vector<std::string>{"-rf"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), GitErrorKind::InvalidPath);
    auto climbing = grep_word_files(test_requests::own_git(), root(), "widget", std::vector<std::string>{"../x"});
    ASSERT_FALSE(climbing.ok());
    EXPECT_EQ(climbing.error().kind(), GitErrorKind::InvalidPath);
}

TEST_F(GrepRepoTest, FixedLinesAtARevision) {
    auto now = grep_fixed_lines(test_requests::own_git(), root(), std::vector<std::string>{"return", "widgets"}, std::nullopt);
    ASSERT_TRUE(now.ok()) << now.error().message();
    ASSERT_EQ(now->hits.size(), 2u);
    EXPECT_EQ(now->hits[0], (GrepHit{"src/a.py", 2, "    return 2"}));
    EXPECT_EQ(now->hits[1], (GrepHit{"src/a.py", 3, "widgets = []"}));

    auto old = grep_fixed_lines(test_requests::own_git(), root(), std::vector<std::string>{"return", "", "widget"}, std::string_view("HEAD~1"));
    ASSERT_TRUE(old.ok()) << old.error().message();
    ASSERT_EQ(old->hits.size(), 2u);  // the secret file's hit is withheld
    EXPECT_EQ(old->hits[0], (GrepHit{"src/a.py", 1, "def widget():"}));
    EXPECT_EQ(old->hits[1], (GrepHit{"src/a.py", 2, "    return 1"}));
    EXPECT_EQ(old->withheld, std::vector<std::string>{"id_rsa"});

    auto bad_rev = grep_fixed_lines(test_requests::own_git(), root(), std::vector<std::string>{"x"}, std::string_view("--no-index"));
    ASSERT_FALSE(bad_rev.ok());
    EXPECT_EQ(bad_rev.error().kind(), GitErrorKind::InvalidRange);

    auto failing = grep_lines(test_requests::own_git(), root(), std::vector<std::string>{"grep", "-n", "-z", "-e", "x", "no-such-rev"},
                              std::nullopt);
    ASSERT_FALSE(failing.ok());
    EXPECT_TRUE(failing.error().message().starts_with("git grep failed: fatal:")) << failing.error().message();
}

TEST(Grep, NoPatternNoSearch) {
    // Not a repository: any git run would fail, so success shows that nothing ran.
    for (const std::vector<std::string>& patterns : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
        auto r = grep_fixed_lines(test_requests::own_git(), "/nonexistent/quarvel", patterns, std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->hits.empty());
        EXPECT_TRUE(r->withheld.empty());
    }
    auto w = grep_word_files(test_requests::own_git(), "/nonexistent/quarvel", "", {});
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w->files.empty());
}

TEST(Grep, PatternFile) {
    std::string path;
    {
        PatternFile f = write_pattern_file(std::vector<std::string>{"a", "", "-b"});
        ASSERT_TRUE(f.temp().has_value());
        path = *f.temp();
        EXPECT_EQ(f.args(), (std::vector<std::string>{"-f", path}));
        EXPECT_EQ(testing::read_file(path), "a\n-b");
    }
    EXPECT_FALSE(fs::exists(path));

    // A temporary folder where nothing can be made (not even by root): the patterns go on the command line.
    quarvel::testing::ScopedEnv tmp("TMPDIR", "/proc");
    PatternFile f = write_pattern_file(std::vector<std::string>{"a", "", "-b"});
    EXPECT_FALSE(f.temp().has_value());
    EXPECT_EQ(f.args(), (std::vector<std::string>{"-e", "a", "-e", "-b"}));
}

TEST(Grep, OutputParsers) {
    using namespace std::string_literals;
    const std::string out = "HEAD~1:a.py\0" "3\0" "x = 1\r\n"
                            "no-nul line\n"
                            "b.py\0" "x\0" "text\n"
                            "c.py\0" "+7\0" "\n"
                            "d.py\0" "9\0" "t\0" "u"s;
    GrepOutputCursor c{out, 0};
    std::vector<GrepHit> hits;
    while (auto h = next_grep_hit(c, "HEAD~1:")) hits.push_back(*h);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0], (GrepHit{"a.py", 3, "x = 1"}));
    EXPECT_EQ(hits[1], (GrepHit{"c.py", 7, ""}));
    EXPECT_EQ(hits[2], (GrepHit{"d.py", 9, "t\0" "u"s}));

    const std::string listing = "a\0\0/abs\0../up\0a/../../b\0a/../b\0./c\0"s;
    GrepOutputCursor lc{listing, 0};
    std::vector<std::string> kept;
    while (auto p = next_contained_path(lc)) kept.push_back(*p);
    EXPECT_EQ(kept, (std::vector<std::string>{"a", "a/../b", "./c"}));
}

}  // namespace
}  // namespace grep_test
}  // namespace quarvel::git
