#include "pipeline/context_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/git_test_support.hpp"
#include "util/stop_token.hpp"

namespace quarvel {
namespace context_result_test {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = "/repo";

Fragment frag(const std::string& rel, uint32_t start, uint32_t end, std::string content,
              FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = "sym") {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(kRoot + "/" + rel), start, end);
    f.content = make_shared_string(std::move(content));
    f.kind = kind;
    f.symbol = std::move(symbol);
    return f;
}

// "path lines role kind" per entry, role "-" when absent.
std::vector<std::string> shape(const DiffContextResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.fragments)
        out.push_back(e.path + " " + e.lines + " " + std::string(e.role.value_or("-")) + " " + std::string(e.kind));
    return out;
}

DiffContextResult assemble(const std::vector<Fragment>& selected, const FragmentIdSet& core = {},
                           const ScoreMap& scores = {}, ContextChangeLists lists = {}, bool no_content = false,
                           const FragmentIdSet& extra = {}) {
    return assemble_context_result(kRoot, selected, no_content, core, extra, scores, std::move(lists));
}

TEST(ContextAssembly, MergeAndNestingTable) {
    struct Case {
        const char* name;
        std::vector<Fragment> fragments;
        std::vector<size_t> core;  // indices into fragments
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {"adjacent same kind merge",
         {frag("a.py", 10, 20, "A\n\n"), frag("a.py", 21, 30, "B\n")},
         {},
         {"a.py 10-30 - function"}},
        {"adjacent different kinds merge into a chunk",
         {frag("a.py", 10, 20, "A\n", FragmentKind::Function), frag("a.py", 21, 30, "B\n", FragmentKind::Class)},
         {},
         {"a.py 10-30 - chunk"}},
        {"a changed fragment and a context one that follow each other: two entries",
         {frag("a.py", 10, 20, "A"), frag("a.py", 21, 30, "B")},
         {0},
         {"a.py 10-20 changed function", "a.py 21-30 - function"}},
        {"a one-line gap keeps two entries",
         {frag("a.py", 10, 20, "A"), frag("a.py", 22, 30, "B")},
         {},
         {"a.py 10-20 - function", "a.py 22-30 - function"}},
        {"nested, same core flag: one entry",
         {frag("a.py", 15, 20, "inner"), frag("a.py", 10, 30, "outer\n")},
         {},
         {"a.py 10-30 - function"}},
        {"nested, inner core: its own changed entry among the core entries",
         {frag("a.py", 10, 30, "outer"), frag("a.py", 15, 20, "inner")},
         {1},
         {"a.py 15-20 changed function", "a.py 10-30 - function"}},
        {"overlapping, not nested: two entries whose lines overlap",
         {frag("a.py", 10, 20, "A"), frag("a.py", 15, 30, "B")},
         {},
         {"a.py 10-20 - function", "a.py 15-30 - function"}},
        {"a core fragment between two context ones stops the walk",
         {frag("a.py", 10, 30, "outer"), frag("a.py", 15, 20, "core"), frag("a.py", 21, 25, "tail")},
         {1},
         {"a.py 15-20 changed function", "a.py 10-30 - function", "a.py 21-25 - function"}},
        {"core entries first, by path then line",
         {frag("b.py", 5, 6, "b"), frag("a.py", 40, 41, "a"), frag("c.py", 1, 2, "c")},
         {0, 1},
         {"a.py 40-41 changed function", "b.py 5-6 changed function", "c.py 1-2 - function"}},
    };
    for (auto& c : cases) {
        FragmentIdSet core;
        for (size_t i : c.core) core.insert(c.fragments[i].id);
        EXPECT_EQ(shape(assemble(c.fragments, core)), c.want) << c.name;
        // Each fragment that makes no entry of its own saves the tokens of one.
        EXPECT_EQ(entry_tokens_merged_away(c.fragments, core, {}),
                  (c.fragments.size() - c.want.size()) * fixed_limits().fragment_token_overhead)
            << c.name;
    }
}

// The lines of a text as parsers count them: split at every "\n", a text ending in "\n" has an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out(1);
    for (const char c : text) {
        if (c == '\n') out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

// Lines FIRST..LAST (1-based, inclusive) of the text, joined with "\n".
std::string text_at(const std::vector<std::string>& lines, uint32_t first, uint32_t last) {
    std::string out;
    for (uint32_t n = first; n <= last; ++n) {
        if (n != first) out.push_back('\n');
        out += lines[n - 1];
    }
    return out;
}

// A fragment's content as parsers cut it: its lines joined with "\n", one "\n" added when that text is
// empty or does not end in one (a fragment whose last line is blank ends in the "\n" before that line).
std::string fragment_text(const std::vector<std::string>& lines, uint32_t first, uint32_t last) {
    std::string out = text_at(lines, first, last);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

TEST(ContextAssembly, AMergedEntryShowsTheFileAtItsLines) {
    // Each case: a file, the line ranges of its selected fragments (each fragment's content cut as parsers
    // cut it), and the one entry they make. The entry's content is the file's text at the entry's lines,
    // blank lines at the ends of the pieces included.
    const std::string java =
        "class Store {\n    private int limit = 10;\n\n    static class Inner {\n    }\n\n"
        "    void save() {\n    }\n}\n";
    const std::string crlf = "a = 1\r\n\r\nb = 2\r\n";
    const std::string python = "def f():\n    return 1\n\n\ndef g():\n    pass\n";
    struct Case {
        const char* name;
        const std::string& file;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t first, last;
    };
    const std::vector<Case> cases = {
        {"a field and its blank line, then a nested class", java, {{2, 3}, {4, 5}}, 2, 5},
        {"three pieces, blank lines after two of them", java, {{2, 3}, {4, 6}, {7, 8}}, 2, 8},
        {"a piece that is one blank line", java, {{2, 2}, {3, 3}, {4, 5}}, 2, 5},
        {"blank lines closing the last piece", java, {{4, 5}, {6, 6}}, 4, 6},
        {"a piece holding only blank lines, then the end of the file", java, {{9, 9}, {10, 10}}, 9, 10},
        {"an inner fragment ending on a blank line is folded into its parent", java, {{1, 9}, {2, 3}}, 1, 9},
        {"a parent ending on a blank line, nothing else shown", java, {{4, 6}, {4, 5}}, 4, 6},
        {"two blank lines closing a piece, and the blank end of the file", python, {{1, 4}, {5, 7}}, 1, 7},
        {"a blank line as the first piece", python, {{3, 3}, {4, 4}, {5, 6}}, 3, 6},
        {"carriage returns stay in their lines", crlf, {{1, 2}, {3, 3}}, 1, 3},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = lines_of(c.file);
        std::vector<Fragment> fragments;
        for (const auto& [a, b] : c.ranges) fragments.push_back(frag("A.java", a, b, fragment_text(lines, a, b)));
        const DiffContextResult r = assemble(fragments);
        ASSERT_EQ(r.fragments.size(), 1u) << c.name;
        EXPECT_EQ(r.fragments[0].lines, std::to_string(c.first) + "-" + std::to_string(c.last)) << c.name;
        ASSERT_TRUE(r.fragments[0].content) << c.name;
        EXPECT_EQ(*r.fragments[0].content, text_at(lines, c.first, c.last)) << c.name;
    }
}

TEST(ContextAssembly, MergedAndSingleContent) {
    // Merged: each piece loses its own final "\n" ("\r" kept), joined by one "\n", none at the end.
    auto merged = assemble({frag("a.py", 10, 20, "def a():\r\n\n"), frag("a.py", 21, 30, "def b():\n")});
    ASSERT_EQ(merged.fragments.size(), 1u);
    EXPECT_EQ(*merged.fragments[0].content, "def a():\r\n\ndef b():");
    EXPECT_EQ(merged.fragments[0].symbol, "sym");

    // Nested: the outer text without its final "\n"; the inner text is not shown.
    auto nested = assemble({frag("a.py", 10, 30, "outer\n"), frag("a.py", 15, 20, "inner\n")});
    EXPECT_EQ(*nested.fragments[0].content, "outer");

    // A single fragment keeps its exact text and shares it.
    std::vector<Fragment> one = {frag("a.py", 1, 3, "x = 1\n")};
    auto single = assemble(one);
    EXPECT_EQ(single.fragments[0].content, one[0].content);

    // Empty content is absent; so is every content with no_content.
    auto empty = assemble({frag("a.py", 1, 1, "")});
    EXPECT_FALSE(empty.fragments[0].content);
    auto none = assemble({frag("a.py", 1, 3, "ghp_" + std::string(36, 'a'))}, {}, {}, {}, /*no_content=*/true);
    EXPECT_FALSE(none.fragments[0].content);
    EXPECT_FALSE(none.redactions);
}

TEST(ContextAssembly, SymbolFromTheFirstFragmentOnly) {
    auto r = assemble({frag("a.py", 1, 2, "# note\ndef first():\n", FragmentKind::Function, std::nullopt),
                       frag("a.py", 3, 4, "def second():\n", FragmentKind::Function, "second")});
    ASSERT_EQ(r.fragments.size(), 1u);
    EXPECT_EQ(r.fragments[0].symbol, "first");
    auto excerpt = assemble({frag("b.py", 1, 2, "def x():\n", FragmentKind::Excerpt, std::nullopt)});
    EXPECT_FALSE(excerpt.fragments[0].symbol);
    EXPECT_EQ(excerpt.fragments[0].role, "changed");  // an excerpt is always core
}

TEST(ContextAssembly, ContextOrderBestFileFirstWithNaNScores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Fragment> fs = {
        frag("z.py", 1, 2, "z"),   // 0.9
        frag("a.py", 1, 2, "a1"),  // 0.5
        frag("a.py", 9, 9, "a2"),  // NaN: passed over, the file keeps 0.5
        frag("m.py", 5, 6, "m"),   // NaN only: the file scores 0
        frag("b.py", 3, 4, "b"),   // no score: 0
        frag("c.py", 1, 1, "c"),   // 0.5, ties with a.py: path order
    };
    ScoreMap scores;
    scores[fs[0].id] = 0.9;
    scores[fs[1].id] = 0.5;
    scores[fs[2].id] = nan;
    scores[fs[3].id] = nan;
    scores[fs[5].id] = 0.5;
    auto r = assemble(fs, {}, scores);
    EXPECT_EQ(shape(r), (std::vector<std::string>{"z.py 1-2 - function", "a.py 1-2 - function", "a.py 9-9 - function",
                                                  "c.py 1-1 - function", "b.py 3-4 - function",
                                                  "m.py 5-6 - function"}));
    EXPECT_EQ(r.fragment_count, 6u);

    // Without scores every file scores 0: path and line order.
    auto plain = assemble({frag("b.py", 1, 2, "b"), frag("a.py", 7, 8, "a2"), frag("a.py", 1, 2, "a1")});
    EXPECT_EQ(shape(plain),
              (std::vector<std::string>{"a.py 1-2 - function", "a.py 7-8 - function", "b.py 1-2 - function"}));
}

TEST(ContextAssembly, PathsOutsideTheRootKeepTheirWholeText) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string("/elsewhere/x.py"), 1, 2);
    f.content = make_shared_string("x");
    auto r = assemble({f});
    EXPECT_EQ(r.fragments[0].path, "/elsewhere/x.py");
}

TEST(ContextAssembly, RedactionsAcrossFragmentsAndCommitMessages) {
    const std::string token = "ghp_" + std::string(36, 'a');
    ContextChangeLists lists;
    lists.commit_message = "leak AKIAIOSFODNN7EXAMPLE";
    lists.commit_messages = {"clean", "again " + token};
    auto r = assemble({frag("a.py", 1, 2, "t = '" + token + "'\n"), frag("b.py", 1, 1, "clean")}, {}, {},
                      std::move(lists));
    ASSERT_TRUE(r.redactions);
    EXPECT_EQ(r.redactions->count, 3u);
    EXPECT_EQ(r.redactions->categories, (std::vector<std::string>{"github_token", "aws_access_key"}));
    EXPECT_EQ(r.fragments[0].content->find(token), std::string::npos);
    EXPECT_NE(r.fragments[0].content->find("[REDACTED:github_token]"), std::string::npos);
    EXPECT_EQ(*r.commit_message, "leak [REDACTED:aws_access_key]");
    EXPECT_EQ(r.commit_messages[1], "again [REDACTED:github_token]");

    auto clean = assemble({frag("a.py", 1, 2, "nothing")});
    EXPECT_FALSE(clean.redactions);

    // A symbol read off a heading is disclosed too, also without content.
    auto heading = assemble({frag("README.md", 1, 2, "# key " + token + "\n", FragmentKind::Section, std::nullopt)},
                            {}, {}, {}, /*no_content=*/true);
    EXPECT_EQ(heading.fragments[0].symbol, "key [REDACTED:github_token]");
    ASSERT_TRUE(heading.redactions);
    EXPECT_EQ(heading.redactions->count, 1u);
}

TEST(ContextAssembly, ChangeEntriesAndLists) {
    ContextChangeLists lists;
    lists.change_notes = {{"a.py", change_classes::kMultiLine},
                          {"b.py", change_classes::kMechanical},
                          {"gen.py", change_classes::kGeneratedHeader}};
    lists.no_fragment_files.insert("gen.py");
    lists.commit_messages = {"one", "two"};
    lists.commit_count = 2;
    lists.changed_files = {"a.py", "b.py", "gen.py"};
    lists.renamed_files = {{"old.py", "new.py"}};
    lists.policy_excluded_count = 4;
    auto r = assemble({frag("a.py", 1, 2, "a")}, {}, {}, std::move(lists));
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_TRUE(r.changes[0].represented);
    EXPECT_FALSE(r.changes[0].no_fragments);
    EXPECT_EQ(r.changes[0].change_class, 0);
    EXPECT_FALSE(r.changes[1].represented);  // its fragments were not selected
    EXPECT_FALSE(r.changes[1].no_fragments);
    EXPECT_EQ(r.changes[1].change_class, 4);
    EXPECT_TRUE(r.changes[2].no_fragments);
    EXPECT_EQ(r.commit_count, 0u);  // equal to the number of messages
    EXPECT_EQ(r.changed_files.size(), 3u);
    EXPECT_EQ(r.renamed_files[0].second, "new.py");
    EXPECT_EQ(r.policy_excluded_count, 4u);

    ContextChangeLists more;
    more.commit_messages = {"one"};
    more.commit_count = 5;
    EXPECT_EQ(assemble({}, {}, {}, std::move(more)).commit_count, 5u);
}

TEST(ContextAssembly, RepositoryName) {
    git::testing::TempDir tmp;
    fs::create_directory(tmp.path() / "project");
    fs::create_directory_symlink(tmp.path() / "project", tmp.path() / "link");
    EXPECT_EQ(repository_display_name((tmp.path() / "link").string()), "project");
    EXPECT_EQ(repository_display_name((tmp.path() / "project" / ".").string()), "project");
    EXPECT_EQ(repository_display_name("/"), "/");
    EXPECT_EQ(repository_display_name("/no/such/dir/.."), "/no/such/dir/..");
    EXPECT_EQ(repository_display_name("/no/such/name"), "name");
    auto empty = empty_context_result("/");
    EXPECT_EQ(empty.name, "/");
    EXPECT_EQ(empty.schema, "quarvel.context.v1");
    EXPECT_EQ(empty.type, "diff_context");
    EXPECT_EQ(empty.fragment_count, 0u);
    EXPECT_FALSE(empty.provenance || empty.coverage || empty.redactions || empty.latency);
}

}  // namespace
}  // namespace context_result_test
}  // namespace quarvel
