// The whole-file road on small real repositories.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/env_guard.hpp"
#include "support/repo_fixture.hpp"
#include "pipeline/whole_file.hpp"

namespace quarvel {
namespace whole_file_test {
namespace {

using namespace quarvel::repo_fixture;

const char* kPy = "import os\n\n\ndef alpha(x):\n    y = x + 1\n    z = y * 2\n    w = z - 3\n    return w\n\n\ndef beta():\n    return 2\n";

// A failed call is recorded with its error message but does not stop the test: the caller gets a
// default-built result and its own checks still run.
DiffContextResult run_full(const TempDir& d, std::optional<std::string> range, bool no_content = false,
                           const V& paths = {}) {
    // The view points into `range`, which is this function's own copy and outlives the call below.
    // Without a range the optional stays unset, which is different from passing an empty text.
    std::optional<std::string_view> rv;
    if (range) rv = *range;
    auto r = whole_file_context(d.str(), rv, paths, no_content, 60);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : DiffContextResult{};
}

// Joins path and line range with a colon, such as "a.py:4-8" if the lines are written that way, so
// that a prefix ending in the colon matches one exact path.
std::vector<std::string> entry_keys(const DiffContextResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.fragments) out.push_back(f.path + ":" + f.lines);
    return out;
}

TEST(WholeFileTest, CleanTreeGivesAnEmptyResult) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", kPy);
    commit_all(d.path(), "init");
    auto r = run_full(d, std::nullopt);
    EXPECT_TRUE(r.fragments.empty());
    EXPECT_TRUE(r.changed_files.empty());
    EXPECT_TRUE(r.changes.empty());
    // With nothing changed the optional reports are absent altogether, not present with empty
    // contents.
    EXPECT_FALSE(r.coverage.has_value());
    EXPECT_FALSE(r.provenance.has_value());
    EXPECT_FALSE(r.latency.has_value());
}

TEST(WholeFileTest, ChangedUntrackedLockAndDeletedFiles) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", kPy);
    write_file(d.path() / "gone.py", "x = 1\n");
    write_file(d.path() / "Cargo.lock", "[[package]]\nname = \"a\"\n");
    commit_all(d.path(), "init");
    std::string changed = kPy;
    changed.replace(changed.find("y * 2"), 5, "y * 7");
    write_file(d.path() / "a.py", changed);
    write_file(d.path() / "Cargo.lock", "[[package]]\nname = \"b\"\n");
    write_file(d.path() / "new.py", "def fresh():\n    return 1\n");
    std::filesystem::remove(d.path() / "gone.py");

    auto r = run_full(d, std::nullopt);
    // The comparison includes the order: "Cargo.lock" comes first because upper-case letters sort
    // before lower-case ones in byte order. The untracked new.py is listed with the tracked files,
    // while the deleted file appears only in its own list.
    EXPECT_EQ(r.changed_files, (V{"Cargo.lock", "a.py", "new.py"}));
    EXPECT_EQ(r.deleted_files, V{"gone.py"});
    EXPECT_TRUE(r.lockfile_changes.empty());  // presented like any other file on this road
    const auto keys = entry_keys(r);
    // The added colon keeps "a.py" from matching a longer name that merely starts with it.
    auto has = [&](const std::string& p) {
        return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.starts_with(p + ":"); });
    };
    EXPECT_TRUE(has("a.py"));
    EXPECT_TRUE(has("new.py"));
    EXPECT_TRUE(has("Cargo.lock"));
    EXPECT_FALSE(has("gone.py"));
    // The changed function and the untracked file's fragments are the changed entries.
    bool changed_alpha = false, changed_new = false;
    for (const auto& f : r.fragments) {
        if (f.path == "a.py" && f.role && f.symbol && f.symbol->find("alpha") != std::string::npos) changed_alpha = true;
        if (f.path == "new.py" && f.role) changed_new = true;
        EXPECT_TRUE(f.content != nullptr);
    }
    EXPECT_TRUE(changed_alpha);
    EXPECT_TRUE(changed_new);
    // Four files were touched, but three changes are expected, as many as there are changed files.
    ASSERT_EQ(r.changes.size(), 3u);
    for (const auto& c : r.changes) EXPECT_TRUE(c.represented) << c.path;
    EXPECT_FALSE(r.coverage.has_value());

    auto bare = run_full(d, std::nullopt, /*no_content=*/true);
    // Must hold before the loop, which would pass on an empty list without checking anything.
    ASSERT_FALSE(bare.fragments.empty());
    for (const auto& f : bare.fragments) EXPECT_TRUE(f.content == nullptr);
}

TEST(WholeFileTest, RangeMessageAndPathFilter) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/a.py", kPy);
    write_file(d.path() / "docs/b.py", "b = 1\n");
    const std::string base = commit_all(d.path(), "init");
    write_file(d.path() / "src/a.py", std::string(kPy) + "\n\ndef gamma():\n    return 3\n");
    write_file(d.path() / "docs/b.py", "b = 2\n");
    // The message starts with a blank line, pads its subject with spaces and carries a body; the
    // result should hold just the trimmed subject, "Add gamma".
    const std::string head = commit_all(d.path(), "\n  Add gamma  \n\nbody");
    write_file(d.path() / "untracked.py", "u = 1\n");  // not part of a two-dot range

    auto r = run_full(d, base + ".." + head);
    EXPECT_EQ(r.changed_files, (V{"docs/b.py", "src/a.py"}));
    EXPECT_EQ(r.commit_message, "Add gamma");
    // The range spans one commit, yet its message is expected in the single field alone, with the
    // list empty and the count at zero.
    EXPECT_TRUE(r.commit_messages.empty());
    EXPECT_EQ(r.commit_count, 0u);
    // The filter names a directory: src/a.py lies below it and stays, docs/b.py drops out of the
    // same range.
    auto only_src = run_full(d, base + ".." + head, false, V{"src"});
    EXPECT_EQ(only_src.changed_files, V{"src/a.py"});
}

TEST(WholeFileTest, IgnoredChangesEndInAnEmptyResult) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "gen.py", "g = 1\n");
    write_file(d.path() / "vendor/v.py", "v = 1\n");
    // Both files are committed before any rule exists. Git goes on reporting edits to tracked
    // files even when an ignore pattern matches them, so the later edits do reach the filter.
    commit_all(d.path(), "init");
    write_file(d.path() / ".gitignore", "gen.py\n");
    write_file(d.path() / ".quarvel/ignore", "vendor/\n");
    // Committing the rules separately keeps the two rule files themselves out of the changes under
    // test.
    commit_all(d.path(), "rules");
    write_file(d.path() / "gen.py", "g = 2\n");
    write_file(d.path() / "vendor/v.py", "v = 2\n");
    auto r = run_full(d, std::nullopt);
    EXPECT_TRUE(r.fragments.empty());
    // The two rule sources are reported differently: a file matched by .gitignore is named, one
    // matched by .quarvel/ignore is only counted.
    EXPECT_EQ(r.ignored_changes, V{"gen.py"});
    EXPECT_EQ(r.policy_excluded_count, 1u);
    EXPECT_TRUE(r.changed_files.empty());
    EXPECT_FALSE(r.coverage.has_value());
}

TEST(WholeFileTest, UnansweredIgnoreQueryIsReportedNotComplete) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", kPy);
    write_file(d.path() / ".quarvel/ignore", "ok\n");
    commit_all(d.path(), "init");
    write_file(d.path() / "a.py", std::string(kPy) + "x = 1\n");
    write_file(d.path() / ".quarvel/ignore", "other\n");
    // Git cannot answer the ignore check: nothing is analysed.
    const GitStandIn failing_git(R"(case " $* " in *" check-ignore "*) exit 128;; esac)");
    auto r = run_full(d, std::nullopt);
    EXPECT_TRUE(r.fragments.empty());
    // Left out as files not read (the coverage says why), not as files a rule withheld.
    EXPECT_EQ(r.policy_excluded_count, 0u);
    // Stops the test here if the report is missing, since the next lines dereference it.
    ASSERT_TRUE(r.coverage.has_value());
    EXPECT_EQ(r.coverage->status, "partial");
    EXPECT_NE(std::find(r.coverage->limit_reasons.begin(), r.coverage->limit_reasons.end(), LimitReason::ReadFailed),
              r.coverage->limit_reasons.end());
}

TEST(WholeFileTest, BinaryNameWithoutHunksPassesTheIgnoreFilter) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", kPy);
    // The explicit length is needed: built from the bare literal, the string would end at the
    // leading NUL and be empty, here and in the later edit, leaving no change to detect.
    write_file(d.path() / "blob.dat", std::string("\0\1", 2));
    commit_all(d.path(), "init");
    write_file(d.path() / ".gitignore", "blob.dat\n");
    commit_all(d.path(), "rules");
    write_file(d.path() / "a.py", std::string(kPy) + "x = 1\n");
    write_file(d.path() / "blob.dat", std::string("\0\2", 2));
    auto r = run_full(d, std::nullopt);
    EXPECT_EQ(r.changed_files, V{"a.py"});
    EXPECT_EQ(r.ignored_changes, V{"blob.dat"});
}

TEST(WholeFileTest, PastItsDeadlineTheRoadReturnsWhatItHas) {
    TempDir d;
    init_repo(d.path());
    for (int i = 0; i < 40; ++i) write_file(d.path() / ("m" + std::to_string(i) + ".py"), kPy);
    commit_all(d.path(), "init");
    for (int i = 0; i < 40; ++i) write_file(d.path() / ("m" + std::to_string(i) + ".py"), std::string(kPy) + "x = 1\n");
    // Set only once the repository is ready, and in force until the test ends, so it covers the
    // run below.
    testing::ScopedEnv expired("QUARVEL_TEST_DEADLINE_EXPIRED", "1");
    auto r = run_full(d, std::nullopt);
    // An expired deadline does not shorten the list of changes: all 40 edited files are still
    // named, and the shortfall shows in the coverage.
    EXPECT_EQ(r.changed_files.size(), 40u);
    ASSERT_TRUE(r.coverage.has_value());
    EXPECT_EQ(r.coverage->status, "partial");
    EXPECT_NE(std::find(r.coverage->limit_reasons.begin(), r.coverage->limit_reasons.end(), LimitReason::Deadline),
              r.coverage->limit_reasons.end());
    // Every limited file the coverage names is a changed file.
    for (const auto& [path, reason] : r.coverage->limited_files)
        EXPECT_NE(std::find(r.changed_files.begin(), r.changed_files.end(), path), r.changed_files.end()) << path;
}

TEST(WholeFileTest, FragmentsOfPathsOrder) {
    // Fills in just the id (path, start and end line) and the kind.
    auto f = [](const std::string& p, uint32_t s, uint32_t e, FragmentKind k) {
        Fragment x;
        x.id = fragment_id_for(make_shared_string(p), s, e);
        x.kind = k;
        return x;
    };
    const std::vector<Fragment> all = {f("/r/b.py", 1, 9, FragmentKind::Function), f("/r/a.py", 5, 9, FragmentKind::Function),
                                       f("/r/a.py", 1, 3, FragmentKind::Chunk),    f("/r/z.py", 1, 2, FragmentKind::Chunk),
                                       f("/r/b.py", 1, 2, FragmentKind::FunctionSignature),
                                       f("/r/a/x.py", 1, 2, FragmentKind::Chunk)};
    const std::vector<AbsPath> paths = abs_paths({"/r/b.py", "/r/a.py", "/r/a/x.py"});
    // '.' is one byte below '/', so a.py precedes a/x.py. Comparing component by component would
    // put the directory "a" first.
    auto got = fragments_of_paths(all, paths);
    std::vector<std::string> keys;
    for (const auto& g : got) keys.push_back(std::string(g.path()) + ":" + std::to_string(g.start_line()) + ":" +
                                             std::string(fragment_kind_name(g.kind)));
    // Byte order of the path texts ("/r/a.py" < "/r/a/x.py"), then start line; the definition keeps its
    // place before its signature.
    EXPECT_EQ(keys, (V{"/r/a.py:1:chunk", "/r/a.py:5:function", "/r/a/x.py:1:chunk", "/r/b.py:1:function",
                       "/r/b.py:1:function_signature"}));
}

}  // namespace
}  // namespace whole_file_test
}  // namespace quarvel
