// The repository layer against hostile repositories and hung git: the scratch index, one wait per
// time-out, paths beyond a link, a moved work tree, the repository a request reads, and children that die
// with their starter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/env_guard.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/work_tree.hpp"
#include "support/git_test_support.hpp"
#include "pipeline/mod.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace git_hostile_test {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A `git` first on PATH that runs `body` (sh) and then the real git.
class FakeGit {
public:
    explicit FakeGit(const std::string& body) {
        std::string real = testing::trimmed(testing::sh("/", "command -v git"));
        fs::path script = dir_.path() / "git";
        testing::write_file(script, "#!/bin/sh\n" + body + "\nexec " + testing::shell_quote(real) + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path_.emplace("PATH", dir_.str() + ":" + path);
    }

private:
    TempDir dir_;
    std::optional<quarvel::testing::ScopedEnv> path_;
};

double seconds_since(GitClock::time_point start) {
    return std::chrono::duration<double>(GitClock::now() - start).count();
}

TEST(GitHostile, ScratchIndexIsPrivateAndNeverFollowsALink) {
    TempDir repo, tmp, outside;
    testing::init_repo(repo.path());
    testing::write_file(repo.path() / "a.txt", "one\n");
    testing::commit_all(repo.path(), "one");
    testing::write_file(repo.path() / "a.txt", "two\n");
    testing::sh(repo.path(), "git add a.txt");
    const fs::path victim = outside.path() / "victim";
    testing::write_file(victim, "ORIGINAL\n");
    for (int n = 0; n < 64; ++n) {
        const std::string name = "quarvel-plan-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".index";
        fs::create_symlink(victim, repo.path() / ".git" / name);
        fs::create_symlink(victim, tmp.path() / name);
    }
    const std::string index_before = testing::read_file(repo.path() / ".git" / "index");
    quarvel::testing::ScopedEnv tmpdir("TMPDIR", tmp.str());
    {
        auto staged = stage_index_tree(test_requests::own_git(), repo.str(), {});
        ASSERT_TRUE(staged.ok()) << staged.error().message();
        ASSERT_TRUE(staged->objects.has_value());
        EXPECT_EQ(testing::trimmed(testing::sh(repo.path(), "GIT_ALTERNATE_OBJECT_DIRECTORIES=" +
                                                                staged->objects->path + " git show " + staged->tree +
                                                                ":a.txt")),
                  "two");
    }
    EXPECT_EQ(testing::read_file(victim), "ORIGINAL\n");
    EXPECT_EQ(testing::read_file(repo.path() / ".git" / "index"), index_before);
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_TRUE(e.is_symlink()) << e.path();

    // An index that is itself a link is not read through.
    fs::remove(repo.path() / ".git" / "index");
    fs::create_symlink(victim, repo.path() / ".git" / "index");
    auto linked = stage_index_tree(test_requests::own_git(), repo.str(), {});
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().kind(), GitErrorKind::Io);
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_TRUE(e.is_symlink()) << e.path();
}

TEST(GitHostile, AHungGitIsWaitedForOnceAndIsAnError) {
    TempDir repo;
    testing::init_repo(repo.path());
    testing::commit_all(repo.path(), "one");
    testing::commit_all(repo.path(), "two");
    const RequestPtr timeout_run = git_request(1);
    {
        // Both sides of a range hang: the first time-out is the answer, not a range "resolved" unasked.
        FakeGit git("case \" $* \" in *\" rev-parse \"*) exec sleep 300;; esac");
        auto start = GitClock::now();
        auto r = resolve_range(git::git_of(*timeout_run), repo.str(), std::string_view("HEAD~1..HEAD"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "timeout after 1s");
        EXPECT_LT(seconds_since(start), 2.8);

        // The ignore check probes the repository once and fails closed.
        start = GitClock::now();
        auto ignored = check_ignore_paths(git::git_of(*timeout_run), repo.str(), std::vector<std::string>{"a", "b"}, false);
        EXPECT_EQ(ignored.size(), 2u);
        EXPECT_LT(seconds_since(start), 2.8);
    }
    {
        // A request of its own: the one above kept the merge base that it asked beside the hung questions.
        const RequestPtr request = git_request(1);
        FakeGit git("case \" $* \" in *\" merge-base \"*) exec sleep 300;; esac");
        auto r = resolve_range(git::git_of(*request), repo.str(), std::string_view("HEAD~1..HEAD"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
    }
    // withheld paths: one deadline for the whole call.
    {
        FakeGit git("case \" $* \" in *\" check-ignore \"*) exec sleep 300;; esac");
        auto start = GitClock::now();
        EXPECT_EQ(withheld_paths_of(repo.str(), std::vector<std::string>{"a", "b"}, 1),
                  (std::vector<std::string>{"a", "b"}));
        EXPECT_LT(seconds_since(start), 2.8);
    }
}

// A slow git: opening the repository and resolving a range ask the questions that wait on no other answer
// side by side (two steps of one second instead of four), and answer as asking one after the other does.
TEST(GitHostile, QuestionsThatWaitOnNoOtherAnswerAreAskedSideBySide) {
    TempDir repo;
    testing::init_repo(repo.path());
    testing::commit_all(repo.path(), "one");
    testing::commit_all(repo.path(), "two");
    // A request of its own for each question: nothing is kept between them.
    auto plain_top = request_work_tree(test_requests::own_git(), repo.str());
    auto plain_range = resolve_range(test_requests::own_git(), plain_top.value(), std::string_view("HEAD~1..HEAD"));
    ASSERT_TRUE(plain_range.ok());

    const RequestPtr run = git_request(30);
    FakeGit git("case \" $* \" in *\" rev-parse \"*) sleep 1;; esac");
    const auto start = GitClock::now();
    auto top = request_work_tree(git::git_of(*run), repo.str());
    ASSERT_TRUE(top.ok());
    auto range = resolve_range(git::git_of(*run), top.value(), std::string_view("HEAD~1..HEAD"));
    const double took = seconds_since(start);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(top.value(), plain_top.value());
    EXPECT_EQ(range->spec, plain_range->spec);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 3.6);
}

TEST(GitHostile, PathsBeyondALinkAreWithheldAndTheRestAnswered) {
    TempDir repo;
    testing::init_repo(repo.path());
    testing::write_file(repo.path() / ".gitignore", "*.log\n");
    testing::write_file(repo.path() / "real/f", "f\n");
    testing::write_file(repo.path() / "d/f", "f\n");
    testing::commit_all(repo.path(), "one");
    fs::remove_all(repo.path() / "d");
    fs::create_symlink("real", repo.path() / "d");
    auto map = check_ignore_paths(test_requests::own_git(), repo.str(), std::vector<std::string>{"a.txt", "d/f", "x.log", "real/f"}, false);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains("d/f"));
    EXPECT_TRUE(map.contains("x.log"));
}

TEST(GitHostile, AWorkTreeMovedByTheRepositoryIsRefused) {
    TempDir repo, outside;
    testing::init_repo(repo.path());
    testing::write_file(repo.path() / "a.txt", "a\n");
    testing::commit_all(repo.path(), "one");
    testing::sh(repo.path(), "git config core.worktree " + testing::shell_quote(outside.str()));
    auto opened = open_repository(test_requests::own_git(), repo.str(), {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), GitErrorKind::NotARepo);

    // A submodule's work tree is named by its repository's configuration too, and stays where it is.
    TempDir sub_src, super;
    testing::init_repo(sub_src.path());
    testing::commit_all(sub_src.path(), "s");
    testing::init_repo(super.path());
    testing::sh(super.path(), "git -c protocol.file.allow=always submodule add -q " +
                                  testing::shell_quote(sub_src.str()) + " sub && git commit -qm add");
    auto sub = open_repository(test_requests::own_git(), (super.path() / "sub").string(), {});
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    EXPECT_EQ(sub->root, (super.path() / "sub").string());
}

TEST(GitHostile, TheRepositoryARequestReads) {
    // One tree of shapes: which directory a request in each one reads, or that it is refused (NotARepo).
    TempDir base;
    const fs::path b = fs::canonical(base.path());
    auto q = [](const fs::path& p) { return testing::shell_quote(p.string()); };
    for (const char* d : {"plain", "repo", "moved", "super"}) fs::create_directories(b / d);
    testing::init_repo(b / "repo");
    testing::write_file(b / "repo" / "sub" / "a.txt", "a\n");
    testing::commit_all(b / "repo", "one");
    testing::sh(b / "repo", "git worktree add -q " + q(b / "linked") + " && git worktree add -q " + q(b / "other-linked"));
    testing::init_repo(b / "moved");
    testing::sh(b / "moved", "git config core.worktree " + q(b / "repo"));
    testing::sh(b, "git init -q --bare bare.git");
    testing::init_repo(b / "super");
    testing::sh(b / "super", "git -c protocol.file.allow=always submodule add -q " + q(b / "repo") + " mod && git commit -qm add");
    fs::create_directories(b / "gitfile");
    testing::write_file(b / "gitfile" / ".git", "gitdir: " + (b / "repo" / ".git").string() + "\n");
    fs::create_directories(b / "relative-gitfile");
    testing::write_file(b / "relative-gitfile" / ".git", "gitdir: ../repo/.git\n");
    fs::create_directories(b / "gitlink");
    fs::create_symlink(b / "repo" / ".git", b / "gitlink" / ".git");
    fs::create_directories(b / "stolen-admin");
    testing::write_file(b / "stolen-admin" / ".git", "gitdir: " + (b / "repo" / ".git" / "worktrees" / "linked").string() + "\n");
    fs::create_directories(b / "separate");
    testing::sh(b, "git init -q --separate-git-dir=" + q(b / "separate.git") + " separate");
    fs::create_directories(b / "separate-back");
    testing::sh(b, "git init -q --separate-git-dir=" + q(b / "separate-back.git") + " separate-back && git --git-dir=" +
                       q(b / "separate-back.git") + " config core.worktree " + q(b / "separate-back"));

    struct Case {
        fs::path dir;
        std::optional<fs::path> reads;  // none: refused
    };
    const Case cases[] = {
        {b / "repo", b / "repo"},
        {b / "repo" / "sub", b / "repo"},
        {b / "linked", b / "linked"},                 // a linked work tree: its admin directory names it back
        {b / "super" / "mod", b / "super" / "mod"},   // a submodule: its core.worktree names it back
        {b / "separate-back", b / "separate-back"},   // a separate repository whose core.worktree names it
        {b / "moved", std::nullopt},                  // core.worktree names another tree
        {b / "bare.git", std::nullopt},               // no work tree
        {b / "repo" / ".git", std::nullopt},          // inside the repository's own directory
        {b / "gitfile", std::nullopt},                // a .git file naming another repository
        {b / "relative-gitfile", std::nullopt},
        {b / "gitlink", std::nullopt},                // a link in place of .git
        {b / "stolen-admin", std::nullopt},           // another work tree's admin directory
        {b / "separate", std::nullopt},               // a separate repository that does not name this tree
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.string());
        auto found = find_work_tree(test_requests::own_git(), c.dir.string());
        if (c.reads) {
            ASSERT_TRUE(found.ok()) << found.error().message();
            EXPECT_EQ(found.value(), c.reads->string());
        } else {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().kind(), GitErrorKind::NotARepo);
        }
    }
    auto plain = find_work_tree(test_requests::own_git(), (b / "plain").string());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value(), std::nullopt);
}

TEST(GitHostile, AChildDiesWithTheThreadThatStartedIt) {
    GitChild child;
    std::thread starter([&] {
        GitCommand cmd;
        cmd.program = "/bin/sh";
        cmd.args = {"-c", "sleep 30"};
        auto spawned = spawn_git(test_requests::own_git(), cmd);
        ASSERT_TRUE(spawned.ok());
        child = std::move(spawned).value();
    });
    starter.join();
    auto exited = child.wait_for(10s);
    ASSERT_TRUE(exited.ok());
    ASSERT_TRUE(exited.value()) << "the child outlived the thread that started it";
    EXPECT_TRUE(WIFSIGNALED(child.wait_status()));
    EXPECT_EQ(WTERMSIG(child.wait_status()), SIGKILL);
}

}  // namespace
}  // namespace git_hostile_test
}  // namespace quarvel::git
