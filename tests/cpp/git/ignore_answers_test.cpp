// The ignore answers kept between requests: a second check of the same paths is answered from them, and any
// change to a file the rules come from (a directory's .gitignore, tracked or not, the exclude file, the
// configured excludes file, the configuration, the .quarvel/ignore rules) is seen by the next check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "git/ignore_answers.hpp"
#include "git/listing.hpp"
#include "support/git_test_support.hpp"
#include "util/file_stamp.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace ignore_answers_test {
namespace {

namespace fs = std::filesystem;
using testing::sh;
using testing::TempDir;
using testing::write_file;

const std::vector<std::string> kPaths = {"a/x.py", "a/b/y.py", "c/z.py", "d.py"};
const std::vector<std::string> kDirs = {"a", "a/b", "c"};

std::vector<std::string> ignored(const fs::path& repo) {
    std::vector<std::string> out;
    for (const auto& [path, flag] : check_ignore_paths(test_requests::own_git(), repo.string(), kPaths, false)) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

// A repository of the paths above with a root .gitignore, committed.
fs::path make_repo(const TempDir& dir) {
    const fs::path repo = fs::canonical(dir.path());
    sh(repo, "git init -q -b main .");
    for (const std::string& p : kPaths) write_file(repo / p, "x = 1\n");
    write_file(repo / ".gitignore", "*.log\n");
    sh(repo, "git add . && git commit -qm init");
    return repo;
}

struct IgnoreAnswersTest : ::testing::Test {
    TempDir dir;
    TempDir elsewhere;  // the user's files outside the repository
    fs::path repo;
    int64_t recent = 0;

    void SetUp() override {
        forget_ignore_matches();
        // The rule files below change within microseconds of the checks: every stamp is trusted.
        recent = set_unsettled_file_nanos(0);
        repo = make_repo(dir);
    }
    void TearDown() override {
        set_unsettled_file_nanos(recent);
        forget_ignore_matches();
    }
};

TEST_F(IgnoreAnswersTest, ASecondCheckIsAnsweredFromTheKeptAnswers) {
    EXPECT_TRUE(ignored(repo).empty());
    const IgnoreRules rules = ignore_rules_now(test_requests::own_git(), repo.string(), "", kDirs);
    ASSERT_TRUE(rules.stable);
    std::vector<std::string> unknown;
    const IgnoreMatches known = kept_ignore_matches(rules, kPaths, unknown);
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(known.size(), kPaths.size());
    EXPECT_TRUE(ignored(repo).empty());
}

// Answers kept by later checks under the same rules join those kept before, whichever holds more, and an
// entry answered again takes its newer answer.
TEST_F(IgnoreAnswersTest, LaterAnswersJoinTheKeptOnesAndReplaceThem) {
    const IgnoreRules rules = ignore_rules_now(test_requests::own_git(), repo.string(), "", kDirs);
    ASSERT_TRUE(rules.stable);
    const auto kept = [&] {
        std::vector<std::string> unknown;
        IgnoreMatches known = kept_ignore_matches(rules, kPaths, unknown);
        std::vector<std::pair<std::string, std::string>> out(known.begin(), known.end());
        std::sort(out.begin(), out.end());
        return out;
    };
    using Kept = std::vector<std::pair<std::string, std::string>>;
    keep_ignore_matches(rules, {{"a/x.py", ""}});
    keep_ignore_matches(rules, {{"a/x.py", "src:1:x"}, {"c/z.py", ""}, {"d.py", ""}});  // more than kept
    EXPECT_EQ(kept(), (Kept{{"a/x.py", "src:1:x"}, {"c/z.py", ""}, {"d.py", ""}}));
    keep_ignore_matches(rules, {{"d.py", "src:2:d"}});  // fewer than kept
    EXPECT_EQ(kept(), (Kept{{"a/x.py", "src:1:x"}, {"c/z.py", ""}, {"d.py", "src:2:d"}}));
}

TEST_F(IgnoreAnswersTest, AChangedRuleFileIsNeverAnsweredStale) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::vector<std::string> ignored;
    };
    const Case cases[] = {
        {"the tracked root .gitignore edited", [](const fs::path& r) { write_file(r / ".gitignore", "*.log\nc/\n"); },
         {"c/z.py"}},
        {"the same size, other text", [](const fs::path& r) { write_file(r / ".gitignore", "/d.py\n"); }, {"d.py"}},
        {"a new untracked .gitignore that ignores itself",
         [](const fs::path& r) { write_file(r / "a/.gitignore", "*\n"); }, {"a/b/y.py", "a/x.py"}},
        {"a new .gitignore two levels down", [](const fs::path& r) { write_file(r / "a/b/.gitignore", "y.py\n"); },
         {"a/b/y.py"}},
        {"the exclude file", [](const fs::path& r) { write_file(r / ".git/info/exclude", "c/z.py\n"); }, {"c/z.py"}},
        {"an excludes file configured",
         [](const fs::path& r) {
             write_file(r / ".git/user-ignore", "d.py\n");
             sh(r, "git config core.excludesFile .git/user-ignore");
         },
         {"d.py"}},
        {".quarvel/ignore rules", [](const fs::path& r) { write_file(r / ".quarvel/ignore", "a/b/\n"); },
         {"a/b/y.py"}},
        {"a checkout of another commit's rules",
         [](const fs::path& r) {
             sh(r, "git checkout -q -b other && printf 'a/\\n' > .gitignore && git commit -qam rules && "
                   "git checkout -q main && git checkout -q other");
         },
         {"a/b/y.py", "a/x.py"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const fs::path r = make_repo(d);
        EXPECT_TRUE(ignored(r).empty());
        c.change(r);
        EXPECT_EQ(ignored(r), c.ignored);
        forget_ignore_matches();
        EXPECT_EQ(ignored(r), c.ignored) << "asked afresh";
    }
}

TEST_F(IgnoreAnswersTest, AnExcludesFileEditedAfterTheCheckIsSeen) {
    const fs::path user = elsewhere.path() / "user-ignore";
    write_file(user, "nothing\n");
    sh(repo, "git config core.excludesFile " + testing::shell_quote(user.string()));
    EXPECT_TRUE(ignored(repo).empty());
    write_file(user, "c/\n");
    EXPECT_EQ(ignored(repo), std::vector<std::string>{"c/z.py"});
}

TEST_F(IgnoreAnswersTest, RulesChangedMomentsAgoAreNotKept) {
    set_unsettled_file_nanos(int64_t{60} * 1'000'000'000);  // every file here is that recent
    EXPECT_TRUE(ignored(repo).empty());
    const IgnoreRules rules = ignore_rules_now(test_requests::own_git(), repo.string(), "", kDirs);
    EXPECT_FALSE(rules.stable);
    std::vector<std::string> unknown;
    EXPECT_TRUE(kept_ignore_matches(rules, kPaths, unknown).empty());
    EXPECT_EQ(unknown, kPaths);
}

}  // namespace
}  // namespace ignore_answers_test
}  // namespace quarvel::git
