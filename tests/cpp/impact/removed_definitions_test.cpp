// Removed definitions over a small real repository: renamed-in-place, short names, repeats across files,
// publicity and owners, deleted and unreadable files, Kotlin files and additions only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/path_test_support.hpp"

#include "support/git_test_support.hpp"
#include "git/source.hpp"
#include "impact/removed_definitions.hpp"
#include "support/parse_deadline.hpp"

namespace quarvel::impact {
namespace removed_definitions_test {
namespace {

using namespace quarvel::test_paths;

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;

ChangeRun removal(std::string path) {
    ChangeRun run;
    run.path = std::move(path);
    run.removed_count = 1;
    run.removed_lines = {"x"};
    return run;
}

// A scored state of the repository at `root` whose change removed lines from each of `paths`.
ScoredState removals_in(const std::filesystem::path& root, std::initializer_list<const char*> paths) {
    ScoredState state;
    state.root = root.string();
    state.request = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    for (const char* p : paths) state.change.change_summaries.push_back(removal(p));
    return state;
}

TEST(ImpactRemovedDefinitions, FindsWhatDisappeared) {
    TempDir dir;
    const auto& root = dir.path();
    init_repo(root);
    write_file(root / "a.py", "def keep_me():\n    pass\n\ndef gone_fn():\n    pass\n\ndef old_name():\n    pass\n\ndef xy():\n    pass\n");
    write_file(root / "b.ts", "export class Api {\n  private hidden() {}\n  visible() {}\n  kept() {}\n}\n");
    write_file(root / "c.py", "def gone_fn():\n    pass\n");
    write_file(root / "d.py", "def whole_file_fn():\n    pass\n");
    write_file(root / "e.py", "def unread_fn():\n    pass\n");
    write_file(root / "k.kt", "fun kotlinFn() {}\n");
    write_file(root / "add.py", "def added_only():\n    pass\n");
    const std::string base = commit_all(root, "base");
    write_file(root / "a.py", "def keep_me():\n    pass\n\ndef new_name():\n    pass\n");
    write_file(root / "b.ts", "export class Api {\n  kept() {}\n}\n");
    write_file(root / "c.py", "\n");
    std::filesystem::remove(root / "d.py");
    write_file(root / "e.py", std::string("def other_fn():\n    x = '\xff'\n"));
    write_file(root / "k.kt", "\n");

    ScoredState state = removals_in(root, {"a.py", "b.ts", "a.py", "c.py", "d.py", "e.py", "k.kt"});
    state.change.deleted_files = repo_paths({"d.py"});
    ChangeRun added;
    added.path = "add.py";
    added.added_count = 1;
    state.change.change_summaries.push_back(added);

    const std::vector<RemovedDefinition> removed = removed_definitions(state, base);
    std::vector<std::string> seen;
    for (const RemovedDefinition& r : removed)
        seen.push_back(r.path + ":" + r.name + ":" + r.lines + (r.is_public ? ":public" : "") +
                       (r.owner ? ":" + *r.owner : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"a.py:gone_fn:4-5", "a.py:old_name:7-8", "b.ts:hidden:2-2:Api",
                                              "b.ts:visible:3-3:public:Api", "d.py:whole_file_fn:1-2"}));
    bool e_recorded = false;
    for (const auto& [path, reason] : limited_files_snapshot(state.request->stop))
        e_recorded = e_recorded || (path == "e.py" && reason == LimitReason::ReadFailed);
    EXPECT_TRUE(e_recorded);
}

TEST(ImpactRemovedDefinitions, RenamedFileComparesWithItsOldPath) {
    TempDir dir;
    const auto& root = dir.path();
    init_repo(root);
    write_file(root / "old.py", "def stays_put():\n    pass\n\ndef dropped_fn():\n    pass\n");
    const std::string base = commit_all(root, "base");
    std::filesystem::remove(root / "old.py");
    write_file(root / "new.py", "def stays_put():\n    pass\n");
    ScoredState state = removals_in(root, {"new.py"});
    state.change.renamed_files = {rename_pair("old.py", "new.py")};
    const std::vector<RemovedDefinition> removed = removed_definitions(state, base);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].name, "dropped_fn");
    EXPECT_EQ(removed[0].path, "new.py");
}

// A changed file above the read limit is named as too large, never as a file that could not be read.
TEST(ImpactRemovedDefinitions, OversizedFileIsTooLargeNotUnreadable) {
    TempDir dir;
    const auto& root = dir.path();
    init_repo(root);
    write_file(root / "big.py", "def small_fn():\n    pass\n");
    const std::string base = commit_all(root, "base");
    {
        const int fd = ::open((root / "big.py").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(SOURCE_READ_MAX_BYTES + 1)), 0);
        ::close(fd);
    }
    ScoredState state = removals_in(root, {"big.py"});
    EXPECT_TRUE(removed_definitions(state, base).empty());
    EXPECT_TRUE(state.request->stop.has_reason(LimitReason::FileTooLarge));
    EXPECT_FALSE(state.request->stop.has_reason(LimitReason::ReadFailed));
    EXPECT_EQ(limited_files_snapshot(state.request->stop),
              (std::vector<std::pair<std::string, LimitReason>>{{"big.py", LimitReason::FileTooLarge}}));
}

// A changed file read whole whose parse runs past the parser's time limit is not a file that could not be
// read: nothing is recorded as a failed read, and none of its old definitions counts as removed.
TEST(ImpactRemovedDefinitions, TimedOutParseIsNoReadFailure) {
    TempDir dir;
    const auto& root = dir.path();
    init_repo(root);
    write_file(root / "slow.py", "def was_here():\n    pass\n");
    const std::string base = commit_all(root, "base");
    std::string unclosed;
    for (int i = 0; i < 20000; ++i) unclosed += "x = {a: [b, (c, {d: e";
    write_file(root / "slow.py", "def was_here():\n    pass\n" + unclosed);
    const quarvel::testing::ScopedParseDeadline short_deadline(std::chrono::milliseconds(20));
    ScoredState state = removals_in(root, {"slow.py"});
    EXPECT_TRUE(removed_definitions(state, base).empty());
    EXPECT_FALSE(state.request->stop.has_reason(LimitReason::ReadFailed));
    EXPECT_TRUE(limited_files_snapshot(state.request->stop).empty());
}

// The definitions kept between requests are those of the very bytes and language asked: an edit, or the same
// bytes under another language, is parsed afresh.
TEST(ImpactRemovedDefinitions, KeptSymbolsFollowTheTextAndLanguage) {
    auto names = [](const KeptSymbols& symbols) {
        std::vector<std::string> out;
        if (symbols)
            for (const DefinitionSymbol& s : *symbols) out.push_back(s.name);
        return out;
    };
    const std::string two = "def first_one():\n    pass\n\ndef second_one():\n    pass\n";
    const std::string one = "def first_one():\n    pass\n";
    const std::string c_text = "struct first_one { int a; };\n";
    struct Case {
        const char* path;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a.py", two, {"first_one", "second_one"}},
        {"a.py", one, {"first_one"}},
        {"b.py", two, {"first_one", "second_one"}},
        {"a.c", c_text, {"first_one"}},
        {"a.py", c_text, {}},
        {"a.py", two, {"first_one", "second_one"}},
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            EXPECT_EQ(names(kept_definition_symbols(c.path, c.text)), c.expected) << c.path << " round " << round;
            const KeptSymbols kept = kept_definition_symbols(c.path, c.text);
            const auto fresh = definition_symbols(c.path, c.text);
            EXPECT_EQ(kept != nullptr, fresh.has_value()) << c.path;
            if (kept && fresh) {
                EXPECT_EQ(*kept, *fresh) << c.path;
            }
        }
    EXPECT_EQ(kept_definition_symbols("README", two), nullptr);
}

}  // namespace
}  // namespace removed_definitions_test
}  // namespace quarvel::impact
