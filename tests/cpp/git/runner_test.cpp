/*
 * Checks how git child processes are started, bounded in time and judged by their result. A run
 * takes its time-out from the request behind it, and a failure comes back as an error value whose
 * message is built from git's error output. The tests use real repositories and real git commands,
 * and cover start failures, the choice of the message line, the hint for shallow clones, the exit
 * codes of `git grep` and the splitting of NUL-separated output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace runner_test {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(GitRunnerTest, StopTokenCarriesTheGitTimeout) {
    TempDir dir;
    testing::init_repo(dir.path());
    const test_requests::OwnGit plain;
    EXPECT_EQ(plain.stop().git_timeout_secs(), 60u);
    {
        // Zero is a real bound that ends the child at once, and does not mean "no limit".
        const RequestPtr zero = git_request(0);
        auto r = run_git(test_requests::git_of(*zero), dir.str(), {"rev-parse", "--git-dir"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "timeout after 0s");
        {
            // A second request made while the first is alive has its own time-out and leaves the
            // first one's at 0.
            const RequestPtr inner = git_request(7);
            EXPECT_EQ(inner->stop.git_timeout_secs(), 7u);
        }
        EXPECT_EQ(zero->stop.git_timeout_secs(), 0u);
    }
    EXPECT_EQ(plain.stop().git_timeout_secs(), 60u);
    EXPECT_TRUE(run_git(plain, dir.str(), {"rev-parse", "--git-dir"}).ok());

    // A request gives its own time-out to every git child; without a child time-out, 60.
    EXPECT_EQ(new_request(read_resource_limits(300), 300)->stop.git_timeout_secs(), 300u);
    EXPECT_EQ(new_request(ResourceLimits::unlimited(), NO_LIMIT)->stop.git_timeout_secs(), 60u);
}

TEST(GitRunnerTest, SpawnFailures) {
    GitCommand cmd;
    cmd.program = "quarvel-no-such-program-xyz";
    auto r = spawn_git(test_requests::own_git(), cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::Io);
    EXPECT_EQ(r.error().os_error(), ENOENT);
    // An argument with a NUL inside is refused rather than cut short.
    GitCommand with_nul;
    with_nul.program = "/bin/sh";
    // The length of 8 is needed: from the bare literal the string would end at the NUL and hold
    // only `echo a`.
    with_nul.args = {"-c", std::string("echo a\0b", 8)};
    auto nul = spawn_git(test_requests::own_git(), with_nul);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().os_error(), EINVAL);

    // With no git on PATH, run_git says so; run_git_grep reports the system error.
    TempDir dir;
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.str().c_str(), 1);
    auto a = run_git(test_requests::own_git(), dir.str(), {"status"});
    std::vector<std::string> grep_args{"grep", "x"};
    auto b = run_git_grep(test_requests::own_git(), dir.str(), grep_args);
    ::setenv("PATH", old_path.c_str(), 1);
    // The checks wait until PATH is restored. A failing ASSERT leaves the test at once and would
    // otherwise leave later tests without git.
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), "git is not installed or not in PATH");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), GitErrorKind::Io);
}

TEST(GitRunnerTest, FailureMessageRules) {
    TempDir dir;
    testing::init_repo(dir.path());
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string want;
    };
    // The first line that starts with `fatal:` or `error:` is used, whichever comes first, so
    // warnings and hints are passed over. Without such a line, the plain text is taken, trimmed,
    // and with no text at all it is `unknown error`. The command name is the first argument, or
    // `command` if that is an option. The last case is padded with em spaces, which are trimmed
    // too.
    const Case cases[] = {
        {{"diff", "--no-color", "HEAD~9"}, "warning: something\nfatal: bad object HEAD~9\n",
         "git diff failed: fatal: bad object HEAD~9"},
        {{"rev-parse", "--verify"}, "", "git rev-parse failed: unknown error"},
        {{"log"}, "hint: a\r\nerror: first\nfatal: second\n", "git log failed: error: first"},
        {{"--version", "-x"}, "  \n  plain line  \n", "git command failed: plain line"},
        {{"", "x"}, "\xE2\x80\x83 fatal: padded\xE2\x80\x83\n", "git  failed: fatal: padded"},
    };
    for (const auto& c : cases) EXPECT_EQ(git_failure_message(test_requests::own_git(), dir.str(), c.args, c.err).message(), c.want);
}

TEST(GitRunnerTest, ShallowCloneHintOnlyInShallowClones) {
    TempDir dir;
    auto origin = dir.path() / "origin";
    fs::create_directories(origin);
    testing::init_repo(origin);
    // Two commits are needed, so that a depth of 1 really cuts history off.
    testing::commit_all(origin, "one");
    testing::commit_all(origin, "two");
    testing::sh(dir.path(), "git clone -q --depth 1 file://" + origin.string() + " shallow");
    std::vector<std::string> args{"diff", "HEAD~5"};
    auto shallow = run_git(test_requests::own_git(), (dir.path() / "shallow").string(), args);
    ASSERT_FALSE(shallow.ok());
    EXPECT_NE(shallow.error().message().find("unknown revision"), std::string::npos);
    EXPECT_TRUE(shallow.error().message().ends_with(
        " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check "
        "out with fetch-depth: 0)"));
    // The revision is unknown in the full repository too, but fetching more history would not help
    // there, so the hint must be absent.
    auto full = run_git(test_requests::own_git(), origin.string(), args);
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().message().find("unknown revision"), std::string::npos);
    EXPECT_EQ(full.error().message().find("shallow clone"), std::string::npos);
}

// `git grep` exits with 1 when nothing matches. That has to be a success with empty output, while
// higher codes, as for the bad pathspec, are failures.
TEST(GitRunnerTest, GrepExitCodes) {
    TempDir dir;
    testing::init_repo(dir.path());
    testing::write_file(dir.path() / "a.txt", "hello\n");
    testing::commit_all(dir.path(), "a");
    std::vector<std::string> hit{"grep", "-n", "hello"}, miss{"grep", "-n", "absent-word"},
        bad{"grep", "hello", "--", ":(bogus)x"};
    auto h = run_git_grep(test_requests::own_git(), dir.str(), hit);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value(), "a.txt:1:hello\n");
    auto m = run_git_grep(test_requests::own_git(), dir.str(), miss);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(), "");
    auto b = run_git_grep(test_requests::own_git(), dir.str(), bad);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().message().starts_with("git grep failed: fatal:")) << b.error().message();
}

TEST(GitRunnerTest, Splitting) {
    using V = std::vector<std::string>;
    // The explicit length keeps the NULs in the view. The empty pieces between the two NULs and
    // after the last one are dropped.
    EXPECT_EQ(split_nul_nonempty(std::string_view("a\0\0b\0", 5)), (V{"a", "b"}));
    EXPECT_EQ(split_nul_nonempty(""), V{});
}

}  // namespace
}  // namespace runner_test
}  // namespace quarvel::git
