// The change-set pieces on small real repositories: changed and untracked files, removed files, commit
// texts, the changed-path filters, change notes and the whole change-set stage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "git/ignore_answers.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "support/env_guard.hpp"
#include "support/repo_fixture.hpp"
#include "pipeline/change_notes.hpp"
#include "pipeline/change_set.hpp"
#include "pipeline/changed_files.hpp"
#include "pipeline/commit_texts.hpp"
#include "pipeline/git_interruption.hpp"
#include "pipeline/path_filters.hpp"
#include "pipeline/removed_files.hpp"
#include "util/file_stamp.hpp"
#include "util/path_compare.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace change_set_test {
namespace {

using namespace quarvel::repo_fixture;
namespace fs = std::filesystem;

std::string J(const TempDir& d, const std::string& rel) { return d.str() + "/" + rel; }

struct HunkTuple {
    std::string path;
    uint32_t ns, nc, os, oc;
    friend bool operator==(const HunkTuple&, const HunkTuple&) = default;
};
std::vector<HunkTuple> tuples(const std::vector<git::Hunk>& hunks) {
    std::vector<HunkTuple> out;
    for (const auto& h : hunks) out.push_back({*h.path, h.new_start, h.new_count, h.old_start, h.old_count});
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Changed files with hunks and untracked files.

TEST(ChangedFilesTest, UntrackedFilesBecomeWholeFileHunks) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "tracked.py", "a\nb\n");
    write_file(d.path() / ".gitignore", "*.log\n");
    commit_all(d.path(), "init");
    write_file(d.path() / "tracked.py", "a\nB\n");
    write_file(d.path() / "a.txt", "x\ny");
    write_file(d.path() / "b.txt", "x\ny\n");
    write_file(d.path() / "c.txt", "\n");
    write_file(d.path() / "empty.txt", "");
    write_file(d.path() / "skip.log", "ignored\n");
    write_file(d.path() / "bin.dat", std::string("ab\0cd\n", 6));
    write_file(d.path() / "late_nul.txt", std::string(9000, 'x') + std::string("\0\n", 2));
    TempDir outside;
    write_file(outside.path() / "secret.txt", "outside\n");
    fs::create_symlink(outside.path() / "secret.txt", d.path() / "link.txt");
    ASSERT_EQ(::mkfifo((d.path() / "pipe.txt").c_str(), 0600), 0);  // must not block the listing

    auto r = changed_files_with_hunks(test_requests::own_git(), d.str(), std::nullopt, {}, true, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<HunkTuple> want = {{J(d, "tracked.py"), 2, 1, 2, 1},
                                   {J(d, "a.txt"), 1, 2, 0, 0},
                                   {J(d, "b.txt"), 1, 2, 0, 0},
                                   {J(d, "c.txt"), 1, 1, 0, 0},
                                   {J(d, "late_nul.txt"), 1, 1, 0, 0}};
    auto got = tuples(r->hunks);
    std::sort(got.begin() + 1, got.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(got, want);
    V untracked = bytes_of(r->untracked_files);
    std::sort(untracked.begin(), untracked.end());
    EXPECT_EQ(untracked, (V{J(d, "a.txt"), J(d, "b.txt"), J(d, "c.txt"), J(d, "empty.txt"), J(d, "late_nul.txt")}));

    auto without = changed_files_with_hunks(test_requests::own_git(), d.str(), std::nullopt, {}, false, nullptr);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->hunks.size(), 1u);
    EXPECT_TRUE(without->untracked_files.empty());
}

TEST(ChangedFilesTest, FailuresAndPathFilter) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/a.py", "a\n");
    commit_all(d.path(), "init");
    write_file(d.path() / "src/new.py", "n\n");
    write_file(d.path() / "other.py", "o\n");
    const V only_src{"src"};
    auto r = changed_files_with_hunks(test_requests::own_git(), d.str(), std::nullopt, only_src, true, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(bytes_of(r->untracked_files), V{J(d, "src/new.py")});
    // An invalid path is refused before git runs; a bad range fails the hunk listing.
    const V bad{"../up"};
    auto invalid = changed_files_with_hunks(test_requests::own_git(), d.str(), std::nullopt, bad, true, nullptr);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().kind(), git::GitErrorKind::InvalidPath);
    auto bad_range = changed_files_with_hunks(test_requests::own_git(), d.str(), "nope..HEAD", {}, false, nullptr);
    ASSERT_FALSE(bad_range.ok());

    // A stopped git listing is absorbed only when a request can record why.
    auto ctx = request_for_timeout(60);
    EXPECT_TRUE(absorb_git_interruption(stop_of(ctx), git::GitError::timeout(5)));
    EXPECT_TRUE(absorb_git_interruption(stop_of(ctx), git::GitError::cancelled()));
    EXPECT_FALSE(absorb_git_interruption(stop_of(ctx), git::GitError::command_failed("x")));
    EXPECT_FALSE(absorb_git_interruption(nullptr, git::GitError::timeout(5)));
    EXPECT_EQ(ctx->stop.reasons_snapshot(), (std::vector<LimitReason>{LimitReason::Deadline, LimitReason::Cancelled}));
}

// ---------------------------------------------------------------------------------------------------
// Removed, deleted and renamed files.

TEST(RemovedFilesTest, DeletionsAndRenames) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/a.py", "alpha\n");
    write_file(d.path() / "b.py", "def beta():\n    return 1\n# long enough to be seen as a rename\n");
    write_file(d.path() / "z.py", "zeta\n");
    write_file(d.path() / "k.txt", "-----BEGIN-----\nkeymaterial line one\nkeymaterial line two\n");
    write_file(d.path() / "id_rsa", "private\n");
    const std::string base = commit_all(d.path(), "init");
    sh(d.path(), "git rm -q src/a.py z.py id_rsa && git mv b.py c.py && git mv k.txt k.pem");
    const std::string head = commit_all(d.path(), "change");
    const std::string range = base + ".." + head;

    auto removed = removed_paths(test_requests::own_git(), d.str(), range, {}, nullptr);
    ASSERT_TRUE(removed.ok());
    StringSet want{J(d, "src/a.py"), J(d, "z.py"), J(d, "id_rsa"), J(d, "b.py"), J(d, "k.txt")};
    EXPECT_EQ(removed.value(), want);

    auto dr = deleted_and_renamed_files(test_requests::own_git(), d.str(), range, {}, nullptr);
    ASSERT_TRUE(dr.ok());
    // Sorted; the deleted secret file and the rename onto a secret name are withheld.
    EXPECT_EQ(bytes_of(dr->deleted_files), (V{"src/a.py", "z.py"}));
    ASSERT_EQ(dr->renamed_files.size(), 1u);
    EXPECT_EQ(dr->renamed_files[0], rename_pair("b.py", "c.py"));

    auto bad = deleted_and_renamed_files(test_requests::own_git(), d.str(), "missing..HEAD", {}, stop_of(request_for_timeout(60)));
    EXPECT_FALSE(bad.ok());
}

// ---------------------------------------------------------------------------------------------------
// Commit texts.

TEST(CommitTextsTest, MessagesCountAndCuts) {
    TempDir d;
    init_repo(d.path());
    const std::string base = commit_all(d.path(), "base");
    for (int i = 0; i < 22; ++i) commit_all(d.path(), "commit " + std::to_string(i));
    // A message holding the record separator 0x1E stays one message.
    commit_all(d.path(), "split\x1Ehere");
    sh(d.path(), "git commit -q --allow-empty --cleanup=verbatim -m '   '");
    const std::string long_msg = std::string(1999, 'x') + " " + "tail";
    commit_all(d.path(), long_msg);
    const std::string head = git::testing::trimmed(sh(d.path(), "git rev-parse HEAD"));

    EXPECT_EQ(count_commits_in_range(test_requests::own_git(), CommitRange{base, head}, d.str()), 25u);
    auto msgs = commit_messages_in_range(test_requests::own_git(), d.str(), CommitRange{base, head});
    ASSERT_TRUE(msgs.has_value());
    ASSERT_EQ(msgs->size(), 19u);  // 20 listed, the blank one skipped
    // Cut after 2000 characters (the 2000th is the blank), right-trimmed, then the ellipsis.
    EXPECT_EQ((*msgs)[0], std::string(1999, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ((*msgs)[1], "split\x1Ehere");
    EXPECT_EQ((*msgs)[2], "commit 21");

    const std::string exact(2000, 'y');
    commit_all(d.path(), exact);
    auto one = commit_messages_in_range(test_requests::own_git(), d.str(), CommitRange{head, "HEAD"});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, V{exact});

    EXPECT_EQ(count_commits_in_range(test_requests::own_git(), std::nullopt, d.str()), 0u);
    EXPECT_EQ(count_commits_in_range(test_requests::own_git(), CommitRange{"-x", "HEAD"}, d.str()), 0u);
    EXPECT_EQ(count_commits_in_range(test_requests::own_git(), CommitRange{"nope", "HEAD"}, d.str()), 0u);
    EXPECT_FALSE(commit_messages_in_range(test_requests::own_git(), d.str(), CommitRange{"a b", "HEAD"}).has_value());
    EXPECT_FALSE(commit_messages_in_range(test_requests::own_git(), d.str(), CommitRange{"nope", "HEAD"}).has_value());
    EXPECT_EQ(commit_message_of(test_requests::own_git(), d.str(), "HEAD"), exact);
}

TEST(CommitTextsTest, FirstNonemptyLine) {
    EXPECT_EQ(first_nonempty_line("\n   \r\n   subject  \nbody"), "subject");
    EXPECT_EQ(first_nonempty_line("one"), "one");
    EXPECT_FALSE(first_nonempty_line("").has_value());
    EXPECT_FALSE(first_nonempty_line(" \n\t\n").has_value());
}

// ---------------------------------------------------------------------------------------------------
// Changed-path filters.

TEST(PathFiltersTest, IgnoreKindsAndNames) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "b.py", "b\n");
    write_file(d.path() / "a/c.py", "c\n");
    write_file(d.path() / "gen.py", "g\n");
    write_file(d.path() / "vendor/v.py", "v\n");
    write_file(d.path() / "Cargo.lock", "x\n");
    write_file(d.path() / "gone.py", "x\n");
    write_file(d.path() / ".netrc", "machine\n");
    commit_all(d.path(), "init");
    write_file(d.path() / ".gitignore", "gen.py\n");
    write_file(d.path() / ".quarvel/ignore", "vendor/\n");
    commit_all(d.path(), "rules");
    write_file(d.path() / "b.py", "b2\n");
    write_file(d.path() / "a/c.py", "c2\n");
    write_file(d.path() / "gen.py", "g2\ng3\n");
    write_file(d.path() / "vendor/v.py", "v2\n");
    write_file(d.path() / "Cargo.lock", "y\n");
    write_file(d.path() / ".netrc", "machine2\n");
    fs::remove(d.path() / "gone.py");

    auto hunks = git::diff_hunks(test_requests::own_git(), d.str(), std::nullopt, {});
    ASSERT_TRUE(hunks.ok());
    std::vector<git::Hunk> kept = hunks.value();
    std::optional<HunkFilter> filtered = filter_changed_hunks(test_requests::own_git(), d.str(), kept, nullptr);
    ASSERT_TRUE(filtered.has_value());
    const IgnoredSplit& split = filtered->split;
    const git::IgnoreMap& map = filtered->ignore_map;
    EXPECT_EQ(bytes_of(split.ignored), V{"gen.py"});  // two hunks, listed once
    EXPECT_EQ(split.policy_ignored, StringSet{"vendor/v.py"});
    EXPECT_TRUE(relpath_in_set(d.str(), J(d, "vendor/v.py"), map));
    EXPECT_TRUE(relpath_in_set(d.str(), J(d, "gen.py"), map));
    EXPECT_FALSE(relpath_in_set(d.str(), J(d, "b.py"), map));
    EXPECT_EQ(filtered->secret, StringSet{".netrc"});
    EXPECT_FALSE(filtered->asked.contains(".netrc"));  // a secret file is never asked about
    EXPECT_TRUE(filtered->asked.contains("gen.py"));
    std::vector<std::string> left;
    for (const git::Hunk& h : kept) left.push_back(relative_to_root(d.str(), *h.path)->bytes());
    EXPECT_EQ(left, (V{"Cargo.lock", "a/c.py", "b.py", "gone.py"}));  // in the diff's order

    auto names = changed_paths_by_name(test_requests::own_git(), d.str(), std::nullopt, {}, {}, nullptr);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(bytes_of(names.value()), (V{J(d, "a/c.py"), J(d, "b.py")}));
    CanonicalPaths resolved;
    EXPECT_TRUE(canonical_path_in_set(StringSet{J(d, "gone.py")}, J(d, "gone.py"), resolved));
}

// A cancel that lands while the filter goes through a large change's hunks ends it within a stride; a run
// past its deadline filters the whole of the first files of the change (as many as the changed names it
// keeps), with every hunk of each.
TEST(PathFiltersTest, CancelLeavesTheHunkFilterDeadlineDoesNot) {
    TempDir d;
    std::vector<git::Hunk> hunks;
    for (int i = 0; i < 5000; ++i)
        hunks.push_back(git::Hunk{make_shared_string(J(d, "p" + std::to_string(i) + ".py")), 1, 1, 1, 1});
    hunks.push_back(git::Hunk{make_shared_string(J(d, ".netrc")), 1, 1, 1, 1});

    std::vector<git::Hunk> cancelled_hunks = hunks;
    const auto cancelled = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt,
                                                        std::nullopt, nullptr);
    cancelled->stop.cancel_state()->cancel();
    EXPECT_FALSE(filter_changed_hunks(test_requests::own_git(), d.str(), cancelled_hunks, stop_of(cancelled)).has_value());
    EXPECT_TRUE(cancelled->stop.has_reason(LimitReason::Cancelled));

    const auto expired = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt,
                                                      std::optional<uint64_t>(0), nullptr);
    // A secret file among the first files is still found; the files past them go with their hunks (the
    // first file has two).
    std::vector<git::Hunk> first_secret = hunks;
    std::rotate(first_secret.begin(), first_secret.end() - 1, first_secret.end());
    first_secret.insert(first_secret.begin() + 1, first_secret[1]);
    std::optional<HunkFilter> filtered =
        filter_changed_hunks(test_requests::own_git(), d.str(), first_secret, stop_of(expired));
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(filtered->secret, StringSet{".netrc"});
    ASSERT_EQ(first_secret.size(), CHANGED_NAMES_AFTER_STOP);  // the secret file's hunk went, the other file's two stay
    EXPECT_EQ(*first_secret[0].path, *first_secret[1].path);
    EXPECT_EQ(*first_secret.back().path, J(d, "p" + std::to_string(CHANGED_NAMES_AFTER_STOP - 2) + ".py"));
    filtered = filter_changed_hunks(test_requests::own_git(), d.str(), hunks, stop_of(expired));
    ASSERT_TRUE(filtered.has_value());
    EXPECT_TRUE(filtered->secret.empty());
    EXPECT_EQ(hunks.size(), CHANGED_NAMES_AFTER_STOP);
}

// Past its deadline a run goes on with the first changed names of a large change (each is looked up on the
// file system and asked about), in their order; a smaller change, or a run still live, keeps every name.
TEST(PathFiltersTest, APastRunKeepsTheFirstNamesOfALargeChange) {
    const auto names_of = [](size_t count) {
        std::vector<AbsPath> names;
        for (size_t i = 0; i < count; ++i) names.emplace_back("/r/d/f" + std::to_string(i) + ".py");
        return names;
    };
    struct Case {
        size_t names;
        bool past;
        size_t kept;
    };
    for (const Case c : {Case{3000, true, CHANGED_NAMES_AFTER_STOP}, Case{CHANGED_NAMES_AFTER_STOP, true, CHANGED_NAMES_AFTER_STOP},
                         Case{3000, false, 3000}}) {
        const auto run = std::make_shared<Request>(
            ResourceLimits::unlimited(),
            std::chrono::steady_clock::now() + (c.past ? -std::chrono::seconds(1) : std::chrono::seconds(600)),
            std::nullopt, std::nullopt, nullptr);
        std::vector<AbsPath> names = names_of(c.names);
        keep_names_after_stop(names, stop_of(run));
        ASSERT_EQ(names.size(), c.kept) << c.names << " " << c.past;
        EXPECT_EQ(names.back().bytes(), "/r/d/f" + std::to_string(c.kept - 1) + ".py");
        EXPECT_EQ(run->stop.has_reason(LimitReason::Deadline), c.past && c.names > CHANGED_NAMES_AFTER_STOP);
    }
    std::vector<AbsPath> names = names_of(3000);
    keep_names_after_stop(names, nullptr);
    EXPECT_EQ(names.size(), 3000u);
}

TEST(PathFiltersTest, PathOrder) {
    EXPECT_TRUE(path_order_less("/r/a/c.py", "/r/b.py"));
    EXPECT_TRUE(path_order_less("/r/a", "/r/a.b"));
    EXPECT_TRUE(path_order_less("/r/a/z", "/r/a.b"));  // "a" < "a.b" decides before "z"
    EXPECT_FALSE(path_order_less("/r/b", "/r/b"));
}

// ---------------------------------------------------------------------------------------------------
// Change notes.

git::Hunk H(const std::string& path, uint32_t ns, uint32_t nc, uint32_t os, uint32_t oc) {
    return git::Hunk{make_shared_string(path), ns, nc, os, oc};
}

TEST(ChangeNotesTest, RulesInOrder) {
    const std::string root = "/r";
    const std::vector<AbsPath> files = abs_paths({"/r/none.py", "/r/multi.py", "/r/shrink.py", "/r/ver.toml",
                                                  "/r/prose.md", "/r/gen.py", "/r/bare.py", "/r/layout.py"});
    const std::vector<git::Hunk> hunks = {H("/r/multi.py", 1, 3, 1, 1), H("/r/shrink.py", 4, 1, 4, 2),
                                          H("/r/ver.toml", 2, 1, 2, 1), H("/r/prose.md", 3, 1, 2, 0),
                                          H("/r/gen.py", 1, 1, 1, 1),   H("/r/bare.py", 9, 1, 9, 1),
                                          H("/r/layout.py", 5, 1, 5, 1)};
    const std::vector<ChangeRun> runs = [] {
        std::vector<ChangeRun> v(3);
        v[0].path = "ver.toml";
        v[0].removed_lines = {"version = \"1.2.3\""};
        v[0].added_lines = {"version = \"1.2.4\""};
        v[1].path = "prose.md";
        v[1].added_lines = {"A sentence about the project."};
        v[2].path = "layout.py";
        v[2].removed_lines = {"x = 1"};
        v[2].added_lines = {"x  =  1"};
        return v;
    }();
    Fragment gen;
    gen.id = fragment_id_for(make_shared_string("/r/gen.py"), 1, 3);
    gen.content = make_shared_string("# @generated by a tool\nx = 1\n");
    const std::vector<Fragment> frags = {gen};
    auto notes = ignored_change_notes(root, files, hunks, runs, frags);
    ASSERT_EQ(notes.size(), files.size());
    struct Want {
        const char* path;
        const char* cls;
        const char* reason;
    };
    const Want want[] = {
        {"none.py", "unknown", "no hunks"},
        {"multi.py", "content", "multi-line hunks"},
        {"shrink.py", "content", "multi-line hunks"},
        {"ver.toml", "mechanical", "single-line version/tag/digest edits"},
        {"prose.md", "unknown", "single-line hunks"},
        {"gen.py", "generated", "generated-file header"},
        {"bare.py", "unknown", "single-line hunks, no diff text"},
        {"layout.py", "layout", "whitespace, comments, quotes or import order only"},
    };
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].path, want[i].path);
        EXPECT_EQ(change_class_name(notes[i].change.number), want[i].cls) << want[i].path;
        EXPECT_EQ(notes[i].change.text, want[i].reason) << want[i].path;
    }
}

// ---------------------------------------------------------------------------------------------------
// The change-set stage.

ChangeSetOutcome collect(const TempDir& d, std::optional<std::string> text, const RequestPtr& ctx,
                         const V& paths = {}) {
    std::optional<std::string_view> tv;
    if (text) tv = *text;
    auto resolved = git::resolve_range(git::git_of(*ctx), d.str(), tv);
    EXPECT_TRUE(resolved.ok()) << (resolved.ok() ? "" : resolved.error().message());
    std::optional<std::string_view> spec;
    if (resolved->spec) spec = *resolved->spec;
    const bool untracked = !resolved->spec || resolved->window || resolved->spec->find("..") == std::string::npos;
    return collect_change_set(d.str(), spec, resolved->staged, paths, untracked, ctx, std::chrono::steady_clock::now());
}

const ChangeSet& full(const ChangeSetOutcome& o) {
    EXPECT_TRUE(o.ok());
    EXPECT_TRUE(std::holds_alternative<ChangeSet>(o.value())) << "expected a change set";
    return std::get<ChangeSet>(o.value());
}
const EmptyChangeSet& empty(const ChangeSetOutcome& o) {
    EXPECT_TRUE(o.ok());
    EXPECT_TRUE(std::holds_alternative<EmptyChangeSet>(o.value())) << "expected an empty change set";
    return std::get<EmptyChangeSet>(o.value());
}

TEST(ChangeSetTest, PolicyOnlyChangesGiveEmptySets) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / ".netrc", "machine a\n");
    write_file(d.path() / "Cargo.lock", "a\n");
    write_file(d.path() / "package-lock.json", "{}\n");
    write_file(d.path() / "img.bin", std::string("\0\1\2", 3));
    commit_all(d.path(), "init");
    // Each reading is a request of its own: its request keeps git's answers for that request only.
    std::vector<RequestPtr> requests;
    auto request = [&requests] { return requests.emplace_back(request_for_timeout(60)); };

    write_file(d.path() / ".netrc", "machine b\n");
    {
        auto o = collect(d, std::nullopt, request());
        if (!o.ok() || !std::holds_alternative<EmptyChangeSet>(o.value())) FAIL();
        const auto& e = empty(o);
        EXPECT_EQ(e.policy_excluded_count, 1u);
        EXPECT_TRUE(e.ignored_paths.empty());
        EXPECT_TRUE(e.changed_files.empty());  // the secret file is filtered from the names too
    }
    sh(d.path(), "git checkout -q .netrc");
    write_file(d.path() / "Cargo.lock", "b\n");
    write_file(d.path() / "package-lock.json", "{\"a\":1}\n");
    {
        auto o = collect(d, std::nullopt, request());
        if (!o.ok() || !std::holds_alternative<EmptyChangeSet>(o.value())) FAIL();
        EXPECT_EQ(bytes_of(empty(o).lockfile_changes), (V{"Cargo.lock", "package-lock.json"}));
        EXPECT_EQ(empty(o).policy_excluded_count, 0u);
    }
    sh(d.path(), "git checkout -q .");
    write_file(d.path() / "img.bin", std::string("\0\3\4", 3));
    {
        // A binary file has no hunks: the set is empty but names it.
        auto o = collect(d, std::nullopt, request());
        if (!o.ok() || !std::holds_alternative<EmptyChangeSet>(o.value())) FAIL();
        EXPECT_EQ(bytes_of(empty(o).changed_files), V{J(d, "img.bin")});
    }
    for (const RequestPtr& ctx : requests) EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());
}

TEST(ChangeSetTest, FiltersAndLists) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "main.py", "def main():\n    return 1\n");
    write_file(d.path() / "gen.py", "g\n");
    write_file(d.path() / "vendor/v.py", "v\n");
    write_file(d.path() / "old.py", "o\n");
    write_file(d.path() / "img.bin", std::string("\0\1", 2));
    write_file(d.path() / "blob.dat", std::string("\0\5", 2));
    write_file(d.path() / "Cargo.lock", "a\n");
    commit_all(d.path(), "init");
    write_file(d.path() / ".gitignore", "gen.py\nblob.dat\n");
    write_file(d.path() / ".quarvel/ignore", "vendor/\n");
    const std::string base = commit_all(d.path(), "rules");
    write_file(d.path() / "main.py", "def main():\n    return 2\n");
    write_file(d.path() / "gen.py", "g2\n");
    write_file(d.path() / "vendor/v.py", "v2\n");
    write_file(d.path() / "img.bin", std::string("\0\2", 2));
    write_file(d.path() / "blob.dat", std::string("\0\6", 2));
    write_file(d.path() / "Cargo.lock", "b\n");
    fs::remove(d.path() / "old.py");
    const std::string head = commit_all(d.path(), "Change main\n\nbody text");

    auto ctx = request_for_timeout(60);
    auto o = collect(d, base + ".." + head, ctx);
    if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
    const ChangeSet& cs = full(o);
    // The binary file without hunks stays among the names; the deleted, ignored, policy and lock files
    // do not -- also the binary that .gitignore matches, which has no hunk to be asked for.
    EXPECT_EQ(bytes_of(cs.changed_files), (V{J(d, "img.bin"), J(d, "main.py")}));
    EXPECT_EQ(bytes_of(cs.ignored_paths), (V{"blob.dat", "gen.py"}));
    EXPECT_EQ(cs.policy_excluded_count, 1u);  // vendor/v.py
    EXPECT_EQ(bytes_of(cs.lockfile_changes), V{"Cargo.lock"});
    EXPECT_EQ(bytes_of(cs.deleted_files), V{"old.py"});
    EXPECT_TRUE(cs.untracked_files.empty());
    // The deletion's hunk stays (its old path); the filtered files' hunks do not.
    for (const auto& h : cs.hunks) EXPECT_TRUE(*h.path == J(d, "main.py") || *h.path == J(d, "old.py")) << *h.path;
    EXPECT_NE(cs.diff_text.find("return 2"), std::string::npos);
    EXPECT_EQ(cs.revisions, (V{head, base}));
    EXPECT_EQ(cs.commit_message, "Change main");
    EXPECT_EQ(cs.commit_messages, V{"Change main\n\nbody text"});
    EXPECT_EQ(cs.commit_count, 1u);
    EXPECT_EQ(cs.message_revision, head);
    EXPECT_EQ(cs.history_revision, base);
    EXPECT_GE(cs.pre_phase_ms, 0.0);
    EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());
}

// The ignore rules' answers for the changed names are asked beside the diffs, once: the filters of the
// hunks, of the names without hunks (a binary file) and of the deleted and renamed files find them kept, and
// answer as git would.
TEST(ChangeSetTest, TheFiltersFindTheIgnoreAnswersAskedBesideTheDiffs) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "main.py", "def main():\n    return 1\n");
    write_file(d.path() / "gen.py", "g\n");
    write_file(d.path() / "img.bin", std::string("\0\1", 2));
    write_file(d.path() / "logo.bin", std::string("\0\3", 2));
    write_file(d.path() / "gone.py", "x = 1\n");
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += "line_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    write_file(d.path() / "before.py", long_text);
    commit_all(d.path(), "init");
    write_file(d.path() / ".gitignore", "gen.py\nlogo.bin\n");  // tracked files that the rules now ignore
    const std::string base = commit_all(d.path(), "rules");
    write_file(d.path() / "main.py", "def main():\n    return 2\n");
    write_file(d.path() / "gen.py", "g2\n");
    write_file(d.path() / "img.bin", std::string("\0\2", 2));
    write_file(d.path() / "logo.bin", std::string("\0\4", 2));
    fs::remove(d.path() / "gone.py");
    sh(d.path(), "git mv before.py after.py");
    const std::string head = commit_all(d.path(), "change");

    TempDir calls_dir;
    const fs::path calls = calls_dir.path() / "calls";
    const GitStandIn logging_git("printf '%s\\n' \"$*\" >> " + shell_quote(calls.string()));
    // The rule files were written a moment ago: every stamp is trusted, so that answers are kept.
    struct TrustedStamps {
        int64_t recent = set_unsettled_file_nanos(0);
        TrustedStamps() { git::forget_ignore_matches(); }
        ~TrustedStamps() {
            set_unsettled_file_nanos(recent);
            git::forget_ignore_matches();
        }
    } trusted;

    auto o = collect(d, base + ".." + head, request_for_timeout(60));
    if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
    const ChangeSet& cs = full(o);
    EXPECT_EQ(bytes_of(cs.changed_files), (V{J(d, "after.py"), J(d, "img.bin"), J(d, "main.py")}));
    EXPECT_EQ(bytes_of(cs.ignored_paths), (V{"gen.py", "logo.bin"}));
    EXPECT_EQ(bytes_of(cs.deleted_files), V{"gone.py"});
    ASSERT_EQ(cs.renamed_files.size(), 1u);
    EXPECT_EQ(cs.renamed_files[0].from.bytes(), "before.py");
    std::ifstream in(calls);
    int checks = 0;
    for (std::string line; std::getline(in, line);) checks += line.find(" check-ignore ") != std::string::npos;
    EXPECT_EQ(checks, 1);
}

TEST(ChangeSetTest, RevisionsByRangeForm) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", "a = 1\n");
    const std::string c0 = commit_all(d.path(), "zero");
    write_file(d.path() / "a.py", "a = 2\n");
    const std::string c1 = commit_all(d.path(), "one");
    write_file(d.path() / "a.py", "a = 3\n");
    const std::string c2 = commit_all(d.path(), "two");
    auto ctx = request_for_timeout(60);

    {
        // A.. as the stage is given it: the head is HEAD.
        auto o = collect_change_set(d.str(), c0 + "..", std::nullopt, {}, false, ctx, std::chrono::steady_clock::now());
        if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
        const ChangeSet& cs = full(o);
        EXPECT_EQ(cs.revisions, (V{"HEAD", c0}));
        EXPECT_EQ(cs.commit_message, "two");
        EXPECT_EQ(cs.commit_count, 2u);
        EXPECT_EQ(cs.message_revision, "HEAD");
        EXPECT_EQ(cs.history_revision, c0);
    }
    {
        auto o = collect(d, c1, ctx);  // one revision: the working tree against it
        if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
        const ChangeSet& cs = full(o);
        EXPECT_TRUE(cs.revisions.empty());
        EXPECT_FALSE(cs.commit_message.has_value());
        EXPECT_EQ(cs.commit_count, 1u);  // c1..HEAD
        EXPECT_EQ(cs.commit_messages, V{"two"});
        EXPECT_FALSE(cs.message_revision.has_value());
        EXPECT_EQ(cs.history_revision, c1);
    }
    write_file(d.path() / "a.py", "a = 4\n");
    write_file(d.path() / "new.py", "n = 1\n");
    {
        // A new request after the files changed.
        auto o = collect(d, std::nullopt, request_for_timeout(60));  // working tree: untracked files included
        if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
        const ChangeSet& cs = full(o);
        EXPECT_EQ(bytes_of(cs.changed_files), (V{J(d, "a.py"), J(d, "new.py")}));
        EXPECT_EQ(bytes_of(cs.untracked_files), V{J(d, "new.py")});
        EXPECT_TRUE(cs.revisions.empty());
        EXPECT_EQ(cs.commit_count, 0u);
        EXPECT_TRUE(cs.commit_messages.empty());
        EXPECT_EQ(cs.history_revision, c2);  // HEAD's commit, which the working tree is compared with
    }
    sh(d.path(), "git add a.py");
    {
        const RequestPtr staged = request_for_timeout(60);
        auto o = collect(d, "--cached", staged);  // staged: base..tree, no untracked files
        if (!o.ok() || !std::holds_alternative<ChangeSet>(o.value())) FAIL();
        const ChangeSet& cs = full(o);
        EXPECT_EQ(bytes_of(cs.changed_files), V{J(d, "a.py")});
        EXPECT_TRUE(cs.untracked_files.empty());
        ASSERT_EQ(cs.revisions.size(), 2u);
        EXPECT_EQ(cs.revisions[1], c2);
        EXPECT_FALSE(cs.commit_message.has_value());
        EXPECT_EQ(cs.message_revision, c2);
        EXPECT_EQ(cs.history_revision, c2);
        EXPECT_EQ(cs.commit_count, 0u);
        // The base's message, which discovery reads later, was asked beside the diffs: it is kept.
        const uint64_t before = git::spawned_git_children();
        EXPECT_EQ(git::log_commit_message(git::git_of(*staged), d.str(), c2), "two");
        EXPECT_EQ(git::spawned_git_children(), before);
    }
    EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());
}

TEST(ChangeSetTest, UnansweredIgnoreQueryExcludesEverythingAndSaysWhy) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", "a = 1\n");
    write_file(d.path() / "b.py", "b = 1\n");
    write_file(d.path() / ".quarvel/ignore", "ok\n");
    commit_all(d.path(), "init");
    write_file(d.path() / "a.py", "a = 2\n");
    write_file(d.path() / "b.py", "b = 2\n");
    write_file(d.path() / ".quarvel/ignore", "other\n");
    // Git cannot answer the ignore check: its answer cannot be trusted, so nothing is analysed.
    const GitStandIn failing_git(R"(case " $* " in *" check-ignore "*) exit 128;; esac)");
    auto ctx = request_for_timeout(60);
    auto o = collect(d, std::nullopt, ctx);
    if (!o.ok() || !std::holds_alternative<EmptyChangeSet>(o.value())) FAIL();
    // a.py, b.py and the ignore file itself are left out as files not read, not as files a rule withheld.
    EXPECT_EQ(empty(o).policy_excluded_count, 0u);
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::ReadFailed));
    const std::vector<std::pair<std::string, LimitReason>> unread{
        {".quarvel/ignore", LimitReason::ReadFailed}, {"a.py", LimitReason::ReadFailed}, {"b.py", LimitReason::ReadFailed}};
    EXPECT_EQ(limited_files_snapshot(ctx->stop), unread);
}

}  // namespace
}  // namespace change_set_test
}  // namespace quarvel
