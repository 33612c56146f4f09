#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <sys/stat.h>

#include "git/listing.hpp"
#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace listing_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

std::map<std::string, bool> sorted(const IgnoreMap& m) {
    std::map<std::string, bool> by_git;
    for (const auto& [path, answer] : m) by_git.emplace(path, answer.by_git);
    return by_git;
}

// Points TMPDIR at a private directory for the test, so leftovers can be seen.
class ScopedTmpdir {
public:
    ScopedTmpdir() {
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        ::setenv("TMPDIR", dir_.str().c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Scratch repositories and temporary files left in the directory.
    [[nodiscard]] size_t entries() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            std::string name = e.path().filename().string();
            if (name.starts_with("quarvel-scratch-git-") || name.starts_with("quarvel-ignore-")) ++n;
        }
        return n;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

TEST(GitListingTest, RewritingIgnoreLines) {
    struct Case {
        std::string dir, line;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"src", "*.log", "src/**/*.log"},  {"src", "build/", "src/**/build/"},  {"src", "/gen", "/src/gen"},
        {"src", "docs/tmp", "/src/docs/tmp"}, {"src", "!keep.log", "!src/**/keep.log"}, {"", "*.log", "*.log"},
        {"", "a/b", "/a/b"},               {"src", "# note", std::nullopt},     {"src", "   ", std::nullopt},
        {"a/b", "x.txt  ", "a/b/**/x.txt"}, {"src", "/", "src/**//"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_ignore_line(c.dir, c.line), c.want) << c.dir << " | " << c.line;
}

// A run past its deadline does not look at every folder of every path of a long check (a change of many deep
// paths made that a system call and a lookup a folder a path): the check answers fail-closed, every path
// withheld, and says why. A check of the bounded part of a change a stopped run keeps is answered whole.
TEST(GitListingTest, ALongCheckPastTheDeadlineFailsClosed) {
    TempDir dir;
    testing::init_repo(dir.path());
    testing::write_file(dir.path() / ".gitignore", "*.log\n");
    std::string deep;
    for (int i = 0; i < 12; ++i) deep += "d" + std::to_string(i) + "/";
    V long_check;
    for (int i = 0; i < 6000; ++i) long_check.push_back(deep + "a" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt");
    long_check.emplace_back("b.log");
    struct Case {
        V paths;
        std::map<std::string, bool> want;
        bool deadline;
    };
    std::map<std::string, bool> all_withheld;
    for (const std::string& p : long_check) all_withheld.emplace(p, false);
    V bounded(long_check.end() - 2000, long_check.end());
    const std::vector<Case> cases = {{V{"a.txt", "b.log"}, {{"b.log", true}}, false},
                                     {bounded, {{"b.log", true}}, false},
                                     {long_check, all_withheld, true}};
    for (const Case& c : cases) {
        const auto past = std::make_shared<Request>(ResourceLimits::unlimited(),
                                                    std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                                    std::nullopt, std::nullopt, nullptr);
        EXPECT_EQ(sorted(check_ignore_paths(git_of(*past), dir.str(), c.paths, false)), c.want) << c.paths.size();
        EXPECT_EQ(past->stop.has_reason(LimitReason::Deadline), c.deadline) << c.paths.size();
    }
}

TEST(GitListingTest, GitRulesAndQuarvelIgnoreFiles) {
    TempDir dir;
    const auto& r = dir.path();
    testing::init_repo(r);
    EXPECT_TRUE(check_ignore_paths(test_requests::own_git(), dir.str(), {}, false).empty());

    testing::write_file(r / ".gitignore", "*.log\nbuild\n");
    V paths{"a/b.log", "a/b.txt", "build", "build/x.o"};
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), dir.str(), paths, false)),
              (std::map<std::string, bool>{{"a/b.log", true}, {"build", true}, {"build/x.o", true}}));
    // Collapse: build/x.o is ignored by the same rule as its directory.
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), dir.str(), paths, true)),
              (std::map<std::string, bool>{{"a/b.log", true}, {"build", true}}));
    EXPECT_EQ(ignored_path_set(test_requests::own_git(), dir.str(), paths).size(), 3u);
    // A path that cannot be asked (it holds a NUL) counts as ignored.
    V odd{std::string("a.txt\0b.log", 11), "b.log"};
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), dir.str(), odd, false)),
              (std::map<std::string, bool>{{odd[0], false}, {"b.log", true}}));

    // Per-directory rules apply below their directory only, and are flagged false.
    testing::write_file(r / ".gitignore", "");
    testing::write_file(r / "a" / ".quarvel" / "ignore", "*.log\n");
    testing::write_file(r / "src" / ".quarvel" / "ignore", "# keep logs named keep\n*.log\n!keep.log\n/gen\n");
    testing::write_file(r / ".quarvel" / "ignore", "docs/private\n");
    testing::commit_all(r, "rules");  // tracked and untracked ignore files are both found
    testing::write_file(r / "src" / ".quarvel" / "ignore", "*.log\n!keep.log\n/gen\n");
    V more{"a/b.log", "c/d.log", "src/x/keep.log", "src/x/other.log", "src/gen", "src/x/gen", "docs/private/k.txt"};
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), dir.str(), more, false)),
              (std::map<std::string, bool>{{"a/b.log", false},
                                           {"src/x/other.log", false},
                                           {"src/gen", false},
                                           {"docs/private/k.txt", false}}));
}

// A path either set of rules ignores is withheld: the .quarvel/ignore rules are matched where no line of a
// ".gitignore" (a whitelist's "!*.py", "!*/") can take back what they name, and a directory rule matches the
// directory itself as well as what lies below it. In a plain folder too, and without case where the
// repository's rules match without case.
TEST(GitListingTest, AWhitelistNeverTakesBackWhatTheRepositorysRulesName) {
    ScopedTmpdir tmp;
    TempDir repo_dir, plain_dir;
    testing::init_repo(repo_dir.path());
    for (const fs::path& r : {repo_dir.path(), plain_dir.path()}) {
        testing::write_file(r / ".gitignore", "*\n!*/\n!*.py\n!.quarvel/ignore\n");
        testing::write_file(r / ".quarvel" / "ignore", "app/secret_config.py\n/root_secret.py\ngen/\n");
        for (const char* f : {"app/secret_config.py", "app/main.py", "root_secret.py", "gen/g.py", "app/data.bin"})
            testing::write_file(r / f, "x = 1\n");
    }
    const V paths{"app/secret_config.py", "app/main.py", "root_secret.py", "gen/g.py", "gen", "app/data.bin", "ROOT_SECRET.py"};
    const std::map<std::string, bool> want{{"app/secret_config.py", false}, {"root_secret.py", false},
                                           {"gen/g.py", false},             {"gen", false},
                                           {"app/data.bin", true}};
    for (const TempDir* d : {&repo_dir, &plain_dir}) {
        SCOPED_TRACE(d == &repo_dir ? "repository" : "plain folder");
        EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), d->str(), paths, false)), want);
    }
    testing::sh(repo_dir.path(), "git config core.ignoreCase true");
    std::map<std::string, bool> without_case = want;
    without_case.emplace("ROOT_SECRET.py", false);
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), repo_dir.str(), paths, false)), without_case);
    EXPECT_EQ(tmp.entries(), 0u);
}

// The checks of one request share its scratch repositories (a plain folder's, and the one the .quarvel/ignore
// rules are asked in), which go when the request ends.
TEST(GitListingTest, TheChecksOfARequestShareItsScratchRepositories) {
    ScopedTmpdir tmp;
    TempDir plain;
    testing::write_file(plain.path() / ".gitignore", "*.log\n");
    testing::write_file(plain.path() / ".quarvel" / "ignore", "secret.py\n");
    {
        const test_requests::OwnGit git;
        EXPECT_EQ(sorted(check_ignore_paths(git, plain.str(), V{"secret.py", "a.log", "a.py"}, false)),
                  (std::map<std::string, bool>{{"secret.py", false}, {"a.log", true}}));
        EXPECT_EQ(sorted(check_ignore_paths(git, plain.str(), V{"app/secret.py", "app/b.log", "app/b.py"}, false)),
                  (std::map<std::string, bool>{{"app/secret.py", false}, {"app/b.log", true}}));
        EXPECT_EQ(tmp.entries(), 2u);
    }
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(GitListingTest, AnswersAreTheSameWithOneWorkerAndWithMany) {
    // Enough paths for several pooled pieces: files of many directories, some under ignored directories,
    // some below a symbolic link to a directory inside the root (withheld without asking), some matched
    // by a .quarvel/ignore rule, asked with and without collapsing.
    TempDir dir;
    const auto& r = dir.path();
    testing::init_repo(r);
    testing::write_file(r / ".gitignore", "*.log\nout\n");
    testing::write_file(r / "lib" / ".quarvel" / "ignore", "*.tmp\n");
    testing::write_file(r / "real" / "x.c", "int x;\n");
    fs::create_directory_symlink(r / "real", r / "linked");
    V paths;
    for (int d = 0; d < 60; ++d)
        for (const char* name : {"a.c", "b.log", "c.tmp", "out/d.o", "e.h"}) {
            const std::string base = (d % 3 == 0 ? "lib/" : "src/") + std::to_string(d) + "/";
            paths.push_back(base + name);
        }
    for (int i = 0; i < 300; ++i) paths.push_back("linked/sub/f" + std::to_string(i) + ".c");
    paths.push_back("real/x.c");
    for (bool collapse : {false, true}) {
        const auto answers_with = [&](int workers) {
            tbb::task_arena arena(workers);
            IgnoreMap answer;
            arena.execute([&] { answer = check_ignore_paths(test_requests::own_git(), dir.str(), paths, collapse); });
            return sorted(answer);
        };
        const auto one = answers_with(1);
        EXPECT_EQ(one.at("src/1/b.log"), true);
        EXPECT_EQ(one.at("lib/3/c.tmp"), false);
        EXPECT_EQ(one.at("linked/sub/f7.c"), false) << "below a link: withheld without asking";
        EXPECT_FALSE(one.contains("real/x.c"));
        EXPECT_FALSE(one.contains("src/1/a.c"));
        EXPECT_EQ(one.contains("src/1/out/d.o"), !collapse) << "collapsed into its ignored directory";
        EXPECT_EQ(answers_with(4), one) << "collapse " << collapse;
    }
}

TEST(GitListingTest, PlainDirectoryUsesAScratchRepository) {
    ScopedTmpdir tmp;
    TempDir dir;
    testing::write_file(dir.path() / ".gitignore", "tmp/\n");
    fs::create_directories(dir.path() / "tmp");
    V paths{"tmp/a", "keep.txt"};
    // The scratch "init" is scrubbed like every git child: an inherited GIT_DIR does not redirect it.
    TempDir elsewhere;
    ::setenv("GIT_DIR", (elsewhere.path() / "hijacked.git").c_str(), 1);
    auto answer = check_ignore_paths(test_requests::own_git(), dir.str(), paths, false);
    ::unsetenv("GIT_DIR");
    EXPECT_EQ(sorted(answer), (std::map<std::string, bool>{{"tmp/a", true}}));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "hijacked.git"));
    EXPECT_EQ(tmp.entries(), 0u);  // scratch repository and temporary files are gone
}

// Folders whose names are not UTF-8 are still answered for: a plain folder (asked through a scratch
// repository) and a .quarvel/ignore file below such a folder. Were either named to git lossily, git could not
// answer and every path would count as ignored.
TEST(GitListingTest, FoldersWhoseNamesAreNotUtf8AreAnswered) {
    TempDir dir;
    const fs::path plain = dir.path() / "caf\xe9";
    testing::write_file(plain / ".gitignore", "*.log\n");
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), plain.string(), V{"a.log", "a.txt"}, false)),
              (std::map<std::string, bool>{{"a.log", true}}));

    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo);
    testing::init_repo(repo);
    testing::write_file(repo / "caf\xe9" / ".quarvel" / "ignore", "*.log\n");
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), repo.string(), V{"caf\xe9/a.log", "caf\xe9/a.txt", "b.log"}, false)),
              (std::map<std::string, bool>{{"caf\xe9/a.log", false}}));

    // Lines that are not UTF-8 (and a byte order mark) in an ignore file are read as git reads them: each
    // line matches the names of its bytes, and the other lines are rules as before.
    testing::write_file(repo / "caf\xe9" / ".quarvel" / "ignore",
                        "\xEF\xBB\xBFna\xefve.txt\n# r\xe9sum\xe9\n\xFF\xFE*.txt\n*.log\n");
    const std::string named = "caf\xe9/\xFF\xFE" "a.txt";
    const V asked{"caf\xe9/na\xefve.txt", named, "caf\xe9/a.txt", "caf\xe9/a.log", "na\xefve.txt"};
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), repo.string(), asked, false)),
              (std::map<std::string, bool>{{"caf\xe9/na\xefve.txt", false}, {named, false}, {"caf\xe9/a.log", false}}));
}

TEST(GitListingTest, FailsClosedWhenGitCannotAnswer) {
    ScopedTmpdir tmp;
    TempDir dir;
    const auto& r = dir.path();
    testing::init_repo(r);
    V paths{"x.txt", "y/z.txt"};
    const std::map<std::string, bool> all_false{{"x.txt", false}, {"y/z.txt", false}};

    // An ignore file that leads out of the repository.
    TempDir outside;
    testing::write_file(outside.path() / "ignore", "*.txt\n");
    fs::create_directories(r / "y" / ".quarvel");
    fs::create_symlink(outside.path() / "ignore", r / "y" / ".quarvel" / "ignore");
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), dir.str(), paths, true)), all_false);
    fs::remove(r / "y" / ".quarvel" / "ignore");
    // A link is never read through, also when it leads to a file of the tree (an ignored ".env", the
    // repository's configuration) or when the folder of a tracked ignore file became one.
    testing::write_file(r / ".env", "TOKEN=1\nx.txt\n");
    testing::write_file(r / "rules" / "ignore", "x.txt\n");
    const std::pair<fs::path, fs::path> links[] = {
        {r / "y" / ".quarvel" / "ignore", "../../.env"},
        {r / "y" / ".quarvel" / "ignore", "../../.git/config"},
        {r / "y" / ".quarvel", "../rules"},
    };
    for (const auto& [link, target] : links) {
        SCOPED_TRACE(link.string() + " -> " + target.string());
        fs::remove_all(r / "y" / ".quarvel");
        if (link.filename() == ".quarvel") {
            testing::write_file(link / "ignore", "x.txt\n");
            testing::sh(r, "git add y/.quarvel/ignore");
            fs::remove_all(link);
        }
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        auto ctx = new_request(read_resource_limits(300), 300);
        EXPECT_EQ(sorted(check_ignore_paths(test_requests::git_of(*ctx), dir.str(), paths, true)), all_false);
        EXPECT_TRUE(ctx->stop.has_reason(LimitReason::ReadFailed));
    }
    fs::remove_all(r / "y" / ".quarvel");
    testing::sh(r, "git rm -q --cached y/.quarvel/ignore");

    // A time-out (with and without ignore files) and a cancellation, recorded on the run.
    {
        auto ctx = new_request(read_resource_limits(300), 0);
        const GitRun git = test_requests::git_of(*ctx);
        EXPECT_EQ(sorted(check_ignore_paths(git, dir.str(), paths, false)), all_false);
        EXPECT_EQ(ignored_path_set(git, dir.str(), paths).size(), 2u);
        EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Deadline));
    }
    {
        auto state = std::make_shared<CancelState>();
        CancelStateGuard cancel_guard(state);
        auto ctx = new_request(read_resource_limits(300), 300);
        state->cancel();
        EXPECT_EQ(sorted(check_ignore_paths(test_requests::git_of(*ctx), dir.str(), paths, false)), all_false);
        EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Cancelled));
    }
    // A directory that does not exist.
    EXPECT_EQ(sorted(check_ignore_paths(test_requests::own_git(), (r / "missing").string(), paths, false)), all_false);
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(GitListingTest, ShowFileAtARevision) {
    TempDir dir;
    const auto& r = dir.path();
    testing::init_repo(r);
    const std::string binary("\x00\x01\xFF\r\n\xC3", 6);
    testing::write_file(r / "bin.dat", binary);
    testing::write_file(r / "t.txt", "text\n");
    testing::write_file(r / ".gitattributes", "*.txt diff=conv\n");
    testing::commit_all(r, "files");
    testing::sh(r, "git config diff.conv.textconv 'touch ran; cat'");

    auto b = show_file(test_requests::own_git(), dir.str(), "HEAD", "bin.dat");
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b.value(), binary);
    auto t = show_file_text(test_requests::own_git(), dir.str(), "HEAD", "t.txt");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value(), "text\n");
    EXPECT_FALSE(fs::exists(r / "ran"));

    auto missing = show_file(test_requests::own_git(), dir.str(), "HEAD", "nope.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message().starts_with("git show failed: fatal:")) << missing.error().message();
    for (std::string_view bad : {"-p", "--output=stolen.txt", ""}) {
        auto inj = show_file(test_requests::own_git(), dir.str(), bad, "t.txt");
        ASSERT_FALSE(inj.ok());
        EXPECT_EQ(inj.error().kind(), GitErrorKind::InvalidRange);
    }
    EXPECT_FALSE(fs::exists(r / "stolen.txt"));
}

TEST(GitListingTest, TempFilesArePrivateAndDistinct) {
    ScopedTmpdir tmp;
    auto a = TempFile::write("alpha");
    auto b = TempFile::write("");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().filename().string().starts_with("quarvel-ignore-"));
    EXPECT_EQ(testing::read_file(a->path()), "alpha");
    struct stat st {};
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tmp.entries(), 2u);
    a.reset();
    b.reset();
    EXPECT_EQ(tmp.entries(), 0u);
    EXPECT_EQ(git_dir_args(std::nullopt, "/r"), V{});
    EXPECT_EQ(git_dir_args(fs::path("/s"), "/r"), (V{"--git-dir=/s/.git", "--work-tree=/r"}));
}

}  // namespace
}  // namespace listing_test
}  // namespace quarvel::git
