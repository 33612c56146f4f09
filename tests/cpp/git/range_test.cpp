/*
 * Checks how a user's text for a diff range becomes the spec handed to git: nothing at all, a time
 * window, a two-sided range, a single revision or the staged changes. Most tests share a fixture
 * repository whose commits have chosen ages and a known fork point, so the expected commit ids
 * follow from its history. The staged tests also check what is left behind: the real index keeps
 * its bytes, scratch files disappear, and new objects stay in a private folder that lives as long
 * as its holder. The remaining tests cover repositories without commits, SHA-256 repositories,
 * plain folders and the parsing helpers. Failures of git must surface as errors and must not turn
 * into an empty answer.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace range_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Builds a date in git's raw form, seconds since the epoch and a zone. Commit ages are relative to
// the moment of the call, so the window tests do not depend on the calendar.
std::string ago(int64_t secs) { return std::to_string(static_cast<int64_t>(std::time(nullptr)) - secs) + " +0000"; }

// Looks at the direct entries of the git folder only, which is where a leftover scratch file with
// this prefix would be found.
bool has_scratch_index(const fs::path& git_dir) {
    for (const auto& e : fs::directory_iterator(git_dir))
        if (e.path().filename().string().starts_with("quarvel-plan-")) return true;
    return false;
}

// main: c1 (3 days old), c2 (2 hours old), c3 (now); feature forks at c1; orphan has no common history.
class GitRangeTest : public ::testing::Test {
protected:
    // The order of steps makes the history. `feature` is branched before c2 exists, so its merge
    // base with main is c1.
    void SetUp() override {
        root = dir.str();
        testing::init_repo(dir.path());
        testing::write_file(dir.path() / "a.txt", "one\n");
        c1 = testing::commit_all(dir.path(), "c1", ago(3 * 86400));
        testing::sh(dir.path(), "git branch feature");
        testing::write_file(dir.path() / "a.txt", "two\n");
        c2 = testing::commit_all(dir.path(), "c2", ago(2 * 3600));
        testing::write_file(dir.path() / "a.txt", "three\n");
        c3 = testing::commit_all(dir.path(), "c3", ago(10));
        testing::sh(dir.path(), "git checkout -q feature");
        testing::write_file(dir.path() / "b.txt", "feature\n");
        f1 = testing::commit_all(dir.path(), "f1", ago(3600));
        // Clearing the index and the files keeps main's content out of the orphan commit.
        testing::sh(dir.path(), "git checkout -q --orphan orphan && git rm -rfq . && echo x > o.txt");
        o1 = testing::commit_all(dir.path(), "o1", ago(60));
        // Ends on main, so HEAD is c3 when a test starts. The window cases and the open-ended
        // range rely on that.
        testing::sh(dir.path(), "git checkout -q main");
    }
    TempDir dir;
    std::string root, c1, c2, c3, f1, o1;
};

// Annotated tags are objects with ids of their own, so the tag case passes only if the tags are
// followed to their commits.
TEST_F(GitRangeTest, ResolutionTable) {
    testing::sh(dir.path(), "git tag -a v-main -m m main && git tag -a v-feature -m f feature");
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> spec;
        bool window;
    };
    const std::string empty_tree(EMPTY_TREE_SHA1);
    // A window picks the newest commit of HEAD that is older than the window. For `1h30m`, 5400
    // seconds, c3 is 10 seconds old and c2 is 7200, so c2 is the base; for `24h` it is c1 at three
    // days. Nothing is older than two weeks, which gives the empty tree. A range starts at the
    // merge base, hence c1 and not c3 for `main..feature`. Without a left side or a common
    // ancestor the text stays as it is, and `Staged` with a capital is not the keyword.
    const Case cases[] = {
        {std::nullopt, c3, false},  // the working tree against HEAD, pinned to HEAD's commit
        {"24h", c1, true},
        {"  1h30m ", c2, true},
        {"90MIN", c2, true},
        {"2 weeks", empty_tree, true},
        {"0h", c3, true},
        {"main..feature", c1 + ".." + f1, false},
        {"main...feature", c1 + ".." + f1, false},
        {"feature..", c1 + ".." + c3, false},
        {"v-main..v-feature", c1 + ".." + f1, false},  // annotated tags name their commits
        {c3.substr(0, 12) + ".." + f1.substr(0, 12), c1 + ".." + f1, false},
        {"..feature", "..feature", false},
        {"main..orphan", "main..orphan", false},
        {"HEAD~1", "HEAD~1", false},
        {"HEAD", "HEAD", false},
        {"Staged", "Staged", false},
        {"   ", "", false},
    };
    // Without a request the questions are asked one after another; within one, those that wait on no other
    // answer are asked side by side first (the merge base by the sides' names among them).
    for (const bool in_request : {false, true}) {
        // The request is created once per pass and shared by the cases, so an answer it kept from
        // an earlier case must not spoil a later one.
        const RequestPtr request = unlimited_request();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text.value_or("<none>") + (in_request ? " in a request" : ""));
            auto r = resolve_range(in_request ? test_requests::git_of(*request) : GitRun(test_requests::own_git()), root, c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->spec, c.spec);
            EXPECT_EQ(r->window, c.window);
            // Only an absent text means the working tree. The blank text of the last case is a
            // given text with an empty spec.
            EXPECT_EQ(r->working_tree, !c.text.has_value());
            EXPECT_FALSE(r->staged.has_value());
        }
    }
}

// A resolved range's sides are commit ids whose commit questions the request then answers without git.
TEST_F(GitRangeTest, TheResolvedSidesAnswerTheirCommitQuestionsWithinTheRequest) {
    const RequestPtr request = unlimited_request();
    const GitRun git = test_requests::git_of(*request);
    auto r = resolve_range(git, root, std::string_view("main..feature"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->spec, c1 + ".." + f1);
    TempDir bin;
    testing::write_file(bin.path() / "git", "#!/bin/sh\nexit 2\n");
    fs::permissions(bin.path() / "git", fs::perms::owner_all);
    // Declared after the folder, so PATH is restored before the folder is removed.
    const quarvel::testing::ScopedEnv path("PATH", bin.str());
    EXPECT_EQ(resolve_commit(git, root, c1), c1);
    EXPECT_EQ(resolve_commit(git, root, f1), f1);
    EXPECT_EQ(resolve_commit(git, root, c3), std::nullopt);  // any other question goes to git
}

// A text that looks like a duration but cannot be read as one gets its own error kind, and a text
// that starts with a dash is refused as a range, since git would take it as an option.
TEST_F(GitRangeTest, ErrorsAndRefusals) {
    struct Case {
        std::string text;
        GitErrorKind kind;
        std::string message;
    };
    // An empty message means that only the error kind is checked.
    const Case cases[] = {
        {"1.5h", GitErrorKind::InvalidDuration,
         "invalid duration '1.5h': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m"},
        {"1234567890s", GitErrorKind::InvalidDuration, ""},
        {"-p", GitErrorKind::InvalidRange, "invalid diff range: -p"},
        {"--output=stolen.txt", GitErrorKind::InvalidRange, "invalid diff range: --output=stolen.txt"},
        {"-O/bin/sh", GitErrorKind::InvalidRange, ""},
        {"--exec=touch pwned", GitErrorKind::InvalidRange, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = resolve_range(test_requests::own_git(), root, c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
    // Commands run in this repository, so an option that had reached git would have left its file
    // here.
    EXPECT_FALSE(fs::exists(dir.path() / "stolen.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// A revision that exists is preferred to a window. Without the branches, `24h` would be a window
// and `1.5h` an invalid duration. The spec stays the name as typed and is not turned into an id.
TEST_F(GitRangeTest, BranchNamedLikeAWindowWins) {
    testing::sh(dir.path(), "git branch 24h feature && git branch 1.5h feature");
    for (std::string text : {"24h", "1.5h"}) {
        auto r = resolve_range(test_requests::own_git(), root, text);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->spec, text);
        EXPECT_FALSE(r->window);
    }
}

TEST_F(GitRangeTest, StagedChangesBecomeATreeWithoutTouchingTheIndex) {
    testing::write_file(dir.path() / "a.txt", "staged\n");
    testing::sh(dir.path(), "git add a.txt");
    // Gives the expected id, and also stores the tree in the repository, which the range with a
    // tree on its right needs further down.
    std::string tree = testing::trimmed(testing::sh(dir.path(), "git write-tree"));
    // Read only after `git add` and `git write-tree`, since both can rewrite the index file. An
    // earlier copy could differ for reasons that have nothing to do with resolve_range.
    std::string index_before = testing::read_file(dir.path() / ".git" / "index");
    for (std::string text : {"staged", "--cached"}) {
        auto r = resolve_range(test_requests::own_git(), root, text);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->spec, c3 + ".." + tree);
        ASSERT_TRUE(r->staged.has_value());
        EXPECT_EQ(r->staged->base, c3);
        EXPECT_EQ(r->staged->tree, tree);
        EXPECT_EQ(r->staged->base_commit, c3);
        EXPECT_FALSE(r->window);
    }
    EXPECT_EQ(testing::read_file(dir.path() / ".git" / "index"), index_before);
    EXPECT_FALSE(has_scratch_index(dir.path() / ".git"));

    // A tree on the right of a range.
    auto t = resolve_range(test_requests::own_git(), root, "HEAD.." + tree);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->spec, "HEAD.." + tree);
    ASSERT_TRUE(t->staged.has_value());
    // The base keeps the text as typed, while base_commit holds the id it stands for.
    EXPECT_EQ(t->staged->base, "HEAD");
    EXPECT_EQ(t->staged->base_commit, c3);
}

TEST_F(GitRangeTest, ExtraIndexCommandsAndConcurrentStaging) {
    testing::write_file(dir.path() / "sub" / "new.txt", "new\n");
    std::string index_before = testing::read_file(dir.path() / ".git" / "index");
    // A command run from a subdirectory against the scratch index.
    std::vector<IndexCommand> extra{{(dir.path() / "sub").string(), {"add", "--", "new.txt"}}};
    // The sorted list of object files is a fingerprint of the store: one object written there by
    // the staging would change it.
    const std::string store_before = testing::sh(dir.path(), "find .git/objects -type f | sort");
    auto staged = stage_index_tree(test_requests::own_git(), root, extra);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    ASSERT_TRUE(staged->objects.has_value());
    // The tree and the blob the extra command added are in the private folder, not in the repository's store.
    const std::string with_folder = "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + staged->objects->path + " ";
    auto listing = testing::sh(dir.path(), with_folder + "git ls-tree -r --name-only " + staged->tree);
    EXPECT_NE(listing.find("sub/new.txt"), std::string::npos);
    EXPECT_EQ(testing::sh(dir.path(), "find .git/objects -type f | sort"), store_before);
    EXPECT_NE(testing::sh(dir.path(), "git cat-file -e " + staged->tree + " || echo missing", false).find("missing"),
              std::string::npos);
    EXPECT_EQ(testing::read_file(dir.path() / ".git" / "index"), index_before);
    // The folder goes with its last holder.
    const fs::path folder = staged->objects->path;
    // Assigning an error replaces the successful result, and with it goes the last holder of the
    // folder.
    staged = GitError::cancelled();
    EXPECT_FALSE(fs::exists(folder));

    // Four runs stage the same repository at once. Each thread writes only its own slot of a
    // vector that is sized beforehand, so no lock is needed, and the slots are read after the
    // joins.
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> trees(4);
    for (size_t i = 0; i < trees.size(); ++i)
        threads.emplace_back([&, i] {
            auto r = stage_index_tree(test_requests::own_git(), root, {});
            if (r.ok()) trees[i] = r->tree;
        });
    for (auto& t : threads) t.join();
    for (const auto& t : trees) EXPECT_TRUE(t.has_value());
    EXPECT_FALSE(has_scratch_index(dir.path() / ".git"));

    // A failing extra command is returned, and the scratch files are gone.
    std::vector<IndexCommand> bad{{root, {"add", "--", "no-such-file"}}};
    auto failed = stage_index_tree(test_requests::own_git(), root, bad);
    ASSERT_FALSE(failed.ok());
    // The message names the subcommand, `add`, followed by git's own fatal line.
    EXPECT_TRUE(failed.error().message().starts_with("git add failed: fatal:")) << failed.error().message();
    EXPECT_FALSE(has_scratch_index(dir.path() / ".git"));
}

// The copy has three ways to stop: the size bound, the deadline and a cancel. None of them may
// leave a partial file behind.
TEST(GitIndexCopy, IsBoundedAndStopsAtTheDeadlineOrACancel) {
    TempDir d;
    const fs::path index = d.path() / "index";
    const std::string bytes(300000, 'i');
    testing::write_file(index, bytes);
    // Builds a request that is already over when the copy starts: either its token is cancelled
    // and it has no deadline, or its deadline passed a second ago. The final 3 is the git
    // time-out, which shows up in the expected `timeout after 3s`.
    auto stopped_run = [](bool cancelled) {
        auto cancel = std::make_shared<CancelState>();
        if (cancelled) cancel->cancel();
        const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        return std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt,
                                            cancelled ? std::nullopt : std::optional<Instant>(past), std::nullopt,
                                            std::move(cancel), 3);
    };
    struct Case {
        const char* name;
        RequestPtr run;
        uint64_t max_bytes;
        std::optional<std::string> error;  // the message, none: copied
    };
    // The bound is inclusive: 300000 bytes pass with a bound of 300000 and fail with 299999. A
    // null run stands for an ordinary request with the default time-out.
    const std::vector<Case> cases{
        {"copied", nullptr, STAGED_INDEX_MAX_BYTES, std::nullopt},
        {"exactly the bound", nullptr, bytes.size(), std::nullopt},
        {"over the bound", nullptr, bytes.size() - 1,
         "io error: the index (300000 bytes) is larger than the 299999 bytes that the staged changes may copy of it"},
        {"cancelled", stopped_run(true), STAGED_INDEX_MAX_BYTES, "cancelled"},
        {"past the deadline", stopped_run(false), STAGED_INDEX_MAX_BYTES, "timeout after 3s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path to = d.path() / "copy";
        const RequestPtr run = c.run ? c.run : git_request(DEFAULT_GIT_TIMEOUT_SECS);
        auto r = copy_index_file(git_bound(run->stop), index, to, c.max_bytes);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), *c.error);
            EXPECT_FALSE(fs::exists(to));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_TRUE(r.value());
            EXPECT_EQ(testing::read_file(to), bytes);
            // The cases share one target path, so a copy left here would break the check for a
            // missing file in the cases that fail.
            fs::remove(to);
        }
    }
    // A missing index is not an error. The result is ok with the value false, and no target file
    // is created.
    auto missing = copy_index_file(git_bound(test_requests::own_git().stop()), d.path() / "none", d.path() / "copy");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing.value());
    EXPECT_FALSE(fs::exists(d.path() / "copy"));
}

// Both branches change the same line of `a.txt` after c1, so the merge stops with a conflict and
// leaves unmerged entries in the index. `git write-tree` refuses such an index, and the error has
// to explain that and still carry git's own message.
TEST_F(GitRangeTest, StagedFailsOnUnmergedEntriesAndCleansUp) {
    testing::sh(dir.path(), "git checkout -q -b side " + c1 + " && echo side > a.txt && git commit -qam side");
    testing::sh(dir.path(), "git checkout -q main && git merge -q side", /*expect_ok=*/false);
    auto r = resolve_range(test_requests::own_git(), root, "staged");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::CommandFailed);
    EXPECT_TRUE(r.error().message().starts_with(
        "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve them "
        "and stage the result) \xE2\x80\x94 git write-tree failed: "))
        << r.error().message();
    EXPECT_FALSE(has_scratch_index(dir.path() / ".git"));
}

// With a time-out of zero the history lookup cannot finish. Reading that as "no commit is old
// enough" would give the empty tree and show the whole history as changed.
TEST_F(GitRangeTest, WindowLookupFailureIsAnErrorNotTheEmptyTree) {
    const RequestPtr zero = git_request(0);
    auto r = resolve_range(test_requests::git_of(*zero), root, "24h");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::Timeout);
}

TEST(GitRangeStandaloneTest, UnbornAndSha256Repositories) {
    TempDir unborn;
    testing::init_repo(unborn.path());
    auto r = resolve_range(test_requests::own_git(), unborn.str(), "24h");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->spec, std::string(EMPTY_TREE_SHA1));
    EXPECT_TRUE(r->window);
    // The working tree of an unborn branch is compared with the empty tree: all that is staged is added.
    auto wt = resolve_range(test_requests::own_git(), unborn.str(), std::nullopt);
    ASSERT_TRUE(wt.ok()) << wt.error().message();
    EXPECT_EQ(wt->spec, std::string(EMPTY_TREE_SHA1));
    EXPECT_TRUE(wt->working_tree);
    // An explicit HEAD is replaced by the empty tree as well, since the branch has no commit that
    // it could name.
    auto unborn_head = resolve_range(test_requests::own_git(), unborn.str(), "HEAD");
    ASSERT_TRUE(unborn_head.ok()) << unborn_head.error().message();
    EXPECT_EQ(unborn_head->spec, std::string(EMPTY_TREE_SHA1));

    TempDir sha;
    testing::init_repo(sha.path(), "--object-format=sha256");
    testing::write_file(sha.path() / "x.txt", "x\n");
    std::string head = testing::commit_all(sha.path(), "x", ago(60));
    // The id of the empty tree depends on the object format of the repository, so it has to be
    // asked for per repository.
    EXPECT_EQ(empty_tree_id(test_requests::own_git(), sha.str()), std::string(EMPTY_TREE_SHA256));
    EXPECT_EQ(empty_tree_id(test_requests::own_git(), unborn.str()), std::string(EMPTY_TREE_SHA1));
    // The only commit is a minute old, so nothing precedes the window of a week.
    auto w = resolve_range(test_requests::own_git(), sha.str(), "1w");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->spec, std::string(EMPTY_TREE_SHA256));
    auto s = resolve_range(test_requests::own_git(), sha.str(), "staged");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->staged->base, head);
    // A SHA-256 id is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(s->staged->tree.size(), 64u);
    EXPECT_EQ(resolve_commit(test_requests::own_git(), sha.str(), "HEAD"), head);
}

TEST(GitRangeStandaloneTest, OutsideARepositoryEveryResolutionFails) {
    // git's refusal is no answer about the revision: never "no commit", so never the empty tree.
    TempDir plain;
    // This path is never created, so git cannot even enter the folder, while the other root exists
    // without being a repository.
    const std::string missing = (plain.path() / "missing").string();
    for (const std::string& root : {plain.str(), missing}) {
        for (std::optional<std::string_view> text :
             {std::optional<std::string_view>(), std::optional<std::string_view>("24h"),
              std::optional<std::string_view>("HEAD~1..HEAD")}) {
            SCOPED_TRACE(root + " " + std::string(text.value_or("<none>")));
            auto r = resolve_range(test_requests::own_git(), root, text);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), GitErrorKind::CommandFailed);
        }
    }
}

TEST(GitRangeStandaloneTest, RevisionChecksAndSplitting) {
    for (std::string_view ok : {"HEAD~3", "origin/main", "v1.0^{}", "a..b"}) EXPECT_TRUE(validate_revision(ok).ok()) << ok;
    // Besides the empty text and leading dashes, whitespace and control characters are refused,
    // also when they are UTF-8 encoded, such as the no-break space C2 A0. Its literal is split in
    // two because a `b` right after `\xA0` would be read as another hex digit.
    for (std::string_view bad : {"", "-p", "--output=x", "HEAD x", "a\tb", "a\xC2\xA0" "b", "a\x7F", "a\xC2\x85"}) {
        auto r = validate_revision(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "invalid diff range: " + std::string(bad));
    }
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(split_range("A..B"), (P{"A", "B"}));
    // Three dots must be recognised as one separator. A split at the first two would leave `.B` on
    // the right.
    EXPECT_EQ(split_range("A...B"), (P{"A", "B"}));
    // An empty right side means HEAD, but an empty left side gives no split at all.
    EXPECT_EQ(split_range(" A.. "), (P{"A", "HEAD"}));
    EXPECT_EQ(split_range("..B"), std::nullopt);
    EXPECT_EQ(split_range("HEAD"), std::nullopt);

    // Components add up: 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(parse_duration_window("1h30m"), 5400u);
    EXPECT_EQ(parse_duration_window("2 weeks"), 2u * 604800u);
    EXPECT_EQ(parse_duration_window("90MIN"), 5400u);
    EXPECT_EQ(parse_duration_window("1h 30m"), 5400u);
    EXPECT_EQ(parse_duration_window("0h"), 0u);
    EXPECT_EQ(parse_duration_window("1.5h"), std::nullopt);
    // Ten digits are too many for a component, although this number would still fit into 32 bits.
    EXPECT_EQ(parse_duration_window("1234567890s"), std::nullopt);
    EXPECT_EQ(parse_duration_window("24hx"), std::nullopt);
    // The pattern is wider than the parser: it accepts `1.5h`, which parse_duration_window
    // rejects. Such a text can then be reported as a bad duration instead of an unknown revision.
    EXPECT_TRUE(duration_text_pattern().is_match("1.5h"));
    EXPECT_FALSE(duration_text_pattern().is_match("main"));
}

// The probe has three outcomes: true, false for a folder outside any repository, and an error for
// a path that does not exist, where the question has no answer.
TEST(GitRangeStandaloneTest, RepositoryProbes) {
    TempDir plain;
    auto r = is_git_repository(test_requests::own_git(), plain.str());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r.value());
    auto missing = is_git_repository(test_requests::own_git(), (plain.path() / "missing").string());
    EXPECT_FALSE(missing.ok());

    TempDir repo;
    testing::init_repo(repo.path());
    fs::create_directories(repo.path() / "sub" / "dir");
    EXPECT_TRUE(is_git_repository(test_requests::own_git(), repo.str()).value());
    EXPECT_EQ(show_toplevel(test_requests::own_git(), (repo.path() / "sub" / "dir").string()), repo.path());
    EXPECT_EQ(show_toplevel(test_requests::own_git(), plain.str()), std::nullopt);
}

}  // namespace
}  // namespace range_test
}  // namespace quarvel::git
