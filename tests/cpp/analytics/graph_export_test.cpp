/*
 * Tests how a project graph becomes an export, from the node and edge records to the JSON and
 * GraphML text. Tests of the records build a small project with project_of from fragments and
 * edges that name them by index, pass it through export_of and compare ids, order, weights and
 * counts. Tests of the text fill a GraphExport by hand instead, so a wrong byte there points at a
 * writer and not at the graph. One test joins the two paths: it streams the project through a sink
 * and expects the same text that the finished records give. The last one hands the files to
 * Python's parser as an outside check of the GraphML.
 */
#include "analytics/graph_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "analytics/graphml.hpp"
#include "analytics/quotient.hpp"
#include "analytics/summary.hpp"
#include "support/credential_check.hpp"
#include "support/project_fixture.hpp"

namespace quarvel {
namespace graph_export_test {
namespace {

using testing::FixtureEdge;
using testing::make_fragment;
using testing::project_of;

// Tests that expect success go through this helper. It returns a value, so it can't use ASSERT,
// which needs a void function; a failed build is recorded and an empty export comes back. Callers
// therefore assert the sizes before they index into nodes or edges.
GraphExport export_of(const ProjectGraph& p, std::string_view level) {
    auto r = build_graph_export(p, level, nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : GraphExport{};
}

// Level names are matched exactly: a capital, a plural, an empty string and a trailing space are
// each refused, and the message repeats the text as given. A project with no fragments is no
// error, and gives an empty export at the three known levels.
TEST(GraphExportTest, UnknownLevelAndEmptyGraph) {
    auto p = project_of({}, {});
    for (const char* level : {"Fragment", "files", "", "directory "}) {
        auto r = build_graph_export(p, level, nullptr);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("unknown quotient level: ") + level);
    }
    for (const char* level : {"fragment", "file", "directory"}) {
        auto e = export_of(p, level);
        EXPECT_TRUE(e.nodes.empty());
        EXPECT_TRUE(e.edges.empty());
        EXPECT_EQ(e.node_count, 0u);
        EXPECT_EQ(e.edge_count, 0u);
        // The name comes from the root directory, not from the fragments, so an empty project
        // still has one.
        EXPECT_EQ(e.name, "repo");
        EXPECT_EQ(e.type, "project_graph");
    }
}

// The name is the last component of the root, with a trailing slash ignored. A root that yields no
// usable component falls back to "unknown": "/" has none, ".." names no directory of its own, and
// a byte that is not UTF-8 can't go into the output text.
TEST(GraphExportTest, Names) {
    EXPECT_EQ(export_of(project_of({}, {}, "/"), "file").name, "unknown");
    EXPECT_EQ(export_of(project_of({}, {}, "/srv/a/.."), "file").name, "unknown");
    EXPECT_EQ(export_of(project_of({}, {}, "/srv/bad\xff"), "file").name, "unknown");
    EXPECT_EQ(export_of(project_of({}, {}, "/srv/proj/"), "file").name, "proj");
}

TEST(GraphExportTest, FragmentLevelRecords) {
    auto p = project_of({make_fragment("/repo/src/app.py", 12, 40, FragmentKind::Function, 33, "parse"),
                         make_fragment("/repo/src/app.py", 9, 9, FragmentKind::MethodSignature, 5, ""),
                         make_fragment("/repo/src/app.py", 10, 20, FragmentKind::Chunk, 7),
                         make_fragment("/elsewhere/lib.py", 1, 2, FragmentKind::Variable, 1)},
                        {{2, 0, 0.123456, EdgeCategory::Semantic},
                         {1, 0, 2.0, EdgeCategory::Sibling},
                         {0, 3, 0.00004, EdgeCategory::History},
                         {2, 0, 0.5, EdgeCategory::TestEdge}});
    auto e = export_of(p, "fragment");
    ASSERT_EQ(e.nodes.size(), 4u);
    // Id order: /elsewhere/lib.py first, then src/app.py by start line.
    EXPECT_EQ(e.nodes[0].id, "/elsewhere/lib.py:1-2");  // outside the root: the whole path
    // Nodes compare start lines as numbers, so 9 comes before 10 and 12. The edges further down
    // compare text, where "10-20" comes before "9-9" because '1' is less than '9'.
    EXPECT_EQ(e.nodes[1].id, "src/app.py:9-9");
    EXPECT_EQ(e.nodes[1].label, "app.py:9-9");  // an empty symbol gives no symbol label
    EXPECT_EQ(e.nodes[1].kind, "method_signature");
    const ExportNode& parse = e.nodes[3];
    EXPECT_EQ(parse.id, "src/app.py:12-40");
    EXPECT_EQ(parse.label, "parse (app.py:12-40)");
    EXPECT_EQ(parse.path, "src/app.py");
    EXPECT_EQ(parse.lines, "12-40");
    EXPECT_EQ(parse.kind, "function");
    EXPECT_EQ(parse.symbol, "parse");
    EXPECT_EQ(parse.token_count, 33u);
    EXPECT_EQ(e.nodes[2].label, "app.py:10-20");

    // Edges by the text of their ends: 10-20 sorts before 9-9; repeats in list order, each weighing the
    // first row entry of its pair.
    ASSERT_EQ(e.edges.size(), 4u);
    EXPECT_EQ(e.edges[0].source, "src/app.py:10-20");
    EXPECT_EQ(e.edges[0].target, "src/app.py:12-40");
    EXPECT_EQ(e.edges[0].target_symbol, "parse");
    EXPECT_EQ(e.edges[0].source_symbol, "");
    // At the fragment level weights are rounded to four decimals: 0.123456 becomes 0.1235.
    EXPECT_EQ(e.edges[0].weight, 0.1235);
    EXPECT_EQ(e.edges[0].category, "semantic");
    EXPECT_EQ(e.edges[1].category, "test_edge");
    // This edge was given 0.5, but it takes the weight of the first entry for the pair 2 to 0,
    // which is 0.123456 before rounding. Its category stays its own.
    EXPECT_EQ(e.edges[1].weight, 0.1235);
    EXPECT_EQ(e.edges[2].source, "src/app.py:12-40");
    EXPECT_EQ(e.edges[2].target, "/elsewhere/lib.py:1-2");
    EXPECT_EQ(e.edges[2].weight, 0.0);  // 0.00004 rounds to 0
    EXPECT_EQ(e.edges[3].source, "src/app.py:9-9");
    EXPECT_EQ(e.edges[3].weight, 2.0);
    EXPECT_EQ(e.node_count, 4u);
    EXPECT_EQ(e.edge_count, 4u);
}

// Fragments of equal ids are one node, shown by the later fragment: its symbol, kind and token count, in the
// export and the summary alike.
TEST(GraphExportTest, TheLaterOfFragmentsWithOneIdStandsForTheirNode) {
    // Fragments 0 and 2 share a path and a line range and so an id. They differ in kind, token
    // count and symbol, which shows the one that was picked.
    auto p = project_of({make_fragment("/repo/a.py", 1, 4, FragmentKind::Function, 3, "early"),
                         make_fragment("/repo/b.py", 1, 2, FragmentKind::Chunk, 2),
                         make_fragment("/repo/a.py", 1, 4, FragmentKind::Class, 9, "late")},
                        {{1, 0, 1.0, EdgeCategory::Semantic}});
    // Compares addresses: the lookup must return the element at index 2 itself, even when asked
    // with the id taken from index 0.
    EXPECT_EQ(p.fragment_by_id(p.fragments[0].id), &p.fragments[2]);
    EXPECT_EQ(p.fragment_by_id(make_fragment("/repo/c.py", 1, 2).id), nullptr);
    auto e = export_of(p, "fragment");
    ASSERT_EQ(e.nodes.size(), 2u);
    EXPECT_EQ(e.nodes[0].symbol, "late");
    EXPECT_EQ(e.nodes[0].kind, "class");
    // The token count is 9, that of the later fragment, and not the sum 3 + 9.
    EXPECT_EQ(e.nodes[0].token_count, 9u);
    ASSERT_EQ(e.edges.size(), 1u);
    // The edge was attached to index 0, "early", yet its end shows the symbol of the fragment that
    // stands for the node.
    EXPECT_EQ(e.edges[0].target_symbol, "late");
    const GraphSummary summary = graph_summary(p, 5, QuotientLevel::Fragment, nullptr);
    ASSERT_FALSE(summary.top_in_degree.empty());
    EXPECT_EQ(summary.top_in_degree[0].label, "late");
    EXPECT_EQ(summary.file_count, 2u);
}

// Edges run in the byte order of the text "(<source id>, <target id>)", ids as stored path, ":", lines: where
// one id's text begins another's, the separators decide, not the ids' own order.
TEST(GraphExportTest, EdgeOrderIsThatOfTheJoinedIdText) {
    // The paths are chosen so that one id's text is the start of another's: "x:1-2" begins both
    // "x:1-20" and "x:1-2!:5-5", and "y:1-1" begins "y:1-1 :2-2". The edges are listed out of
    // order, so the expected order must come from the export.
    auto p = project_of({make_fragment("/repo/x", 1, 2), make_fragment("/repo/x", 1, 20),
                         make_fragment("/repo/x:1-2!", 5, 5), make_fragment("/repo/t", 1, 1),
                         make_fragment("/repo/y", 1, 1), make_fragment("/repo/y:1-1 ", 2, 2)},
                        {{1, 3, 1.0, EdgeCategory::Semantic},
                         {0, 3, 1.0, EdgeCategory::Semantic},
                         {2, 3, 1.0, EdgeCategory::Semantic},
                         {3, 4, 1.0, EdgeCategory::Semantic},
                         {3, 5, 1.0, EdgeCategory::Semantic}});
    std::vector<std::string> order;
    // The loop binds to a member of the temporary export, which keeps the whole temporary alive
    // until the loop ends.
    for (const ExportEdge& e : export_of(p, "fragment").edges) order.push_back(e.source + " > " + e.target);
    // "(t:1-1, y:1-1 :2-2)" before "(t:1-1, y:1-1)" (' ' < ')'); "(x:1-2!:5-5, " before "(x:1-2, " ('!' < ',')
    // before "(x:1-20, " (',' < '0').
    EXPECT_EQ(order, (std::vector<std::string>{"t:1-1 > y:1-1 :2-2", "t:1-1 > y:1-1", "x:1-2!:5-5 > t:1-1",
                                               "x:1-2 > t:1-1", "x:1-20 > t:1-1"}));
}

// The writers append to text pieces record by record: whatever the piece size, the pieces join to the text of
// the whole records, and each ends where a record does.
TEST(GraphExportTest, WrittenAsMadeInPieces) {
    // The symbol of the first fragment ends in a two-byte character, so a piece cut inside it
    // would fail the UTF-8 check below.
    auto p = project_of({make_fragment("/repo/a/x.py", 1, 5, FragmentKind::Function, 10, "f\xC3\xBC"),
                         make_fragment("/repo/a/x.py", 6, 9, FragmentKind::Function, 20, "g"),
                         make_fragment("/repo/b/y.py", 1, 5, FragmentKind::Class, 5, "C"),
                         make_fragment("/repo/top.md", 1, 5, FragmentKind::Section, 2)},
                        {{0, 2, 0.123456, EdgeCategory::Semantic},
                         {1, 2, 0.1, EdgeCategory::Semantic},
                         {0, 1, 0.7, EdgeCategory::Sibling},
                         {3, 0, 1.0, EdgeCategory::Document}});
    for (const char* level : {"fragment", "file", "directory"}) {
        const GraphExport records = export_of(p, level);
        for (const bool json : {true, false}) {
            // A size of 1 is passed by any record, so each one closes its piece; 300 makes pieces
            // of several records or few; PIECE_BYTES is larger than this whole text, which stays
            // in one piece.
            for (const size_t piece_bytes : {size_t{1}, size_t{300}, PieceText::PIECE_BYTES}) {
                PieceText text(piece_bytes);
                // Both writers are made over the same text, but just one is driven. Making a
                // writer must add nothing to the text, or the comparison with the whole would
                // fail.
                JsonExportWriter json_writer(text);
                GraphmlExportWriter graphml_writer(text);
                // The cast gives both arms of the conditional a common type; two unrelated derived
                // types would not compile.
                ExportSink& writer = json ? static_cast<ExportSink&>(json_writer) : graphml_writer;
                ASSERT_TRUE(make_graph_export(p, level, writer, nullptr).ok());
                std::vector<std::string> pieces = text.take();
                // The reference text is made from finished records, while the pieces came straight
                // from the project, so this also holds the two routes to the same records in the
                // same order.
                const std::string whole = json ? graph_export_json(records) : write_graphml(records);
                SCOPED_TRACE(std::string(level) + (json ? " json " : " graphml ") + std::to_string(piece_bytes));
                // One piece a record, the head and the end included; or the whole text in one.
                const size_t records_and_ends = 2 + records.nodes.size() + records.edges.size();
                // For the size 300 the count is compared with itself, as it depends on the record
                // lengths; the loop below checks those pieces instead.
                EXPECT_EQ(pieces.size(), piece_bytes == 1 ? records_and_ends
                                         : piece_bytes == PieceText::PIECE_BYTES ? 1u : pieces.size());
                for (size_t i = 0; i < pieces.size(); ++i) {
                    EXPECT_TRUE(is_valid_utf8(pieces[i]));
                    // A piece is closed only once it has reached the size, so each one but the
                    // last holds at least piece_bytes. The last takes what is left.
                    EXPECT_TRUE(i + 1 == pieces.size() || pieces[i].size() >= piece_bytes) << pieces[i];
                }
                EXPECT_EQ(joined_text(std::move(pieces)), whole);
            }
        }
    }
    // A level the parser refuses reaches no writer.
    PieceText text;
    JsonExportWriter writer(text);
    EXPECT_FALSE(make_graph_export(p, "files", writer, nullptr).ok());
    EXPECT_TRUE(text.take().empty());
}

TEST(GraphExportTest, FileAndDirectoryLevels) {
    // Edges 0 to 1 stay inside a/x.py, the others cross files. Between a and b there are four
    // edges, two semantic and two config, which fold differently at the two levels.
    auto p = project_of({make_fragment("/repo/a/x.py", 1, 5, FragmentKind::Function, 10),
                         make_fragment("/repo/a/x.py", 6, 9, FragmentKind::Function, 20),
                         make_fragment("/repo/b/y.py", 1, 5, FragmentKind::Function, 5),
                         make_fragment("/repo/b/z.py", 1, 5, FragmentKind::Function, 1),
                         make_fragment("/repo/top.md", 1, 5, FragmentKind::Section, 2)},
                        {{0, 2, 0.123456, EdgeCategory::Semantic},
                         {1, 2, 0.1, EdgeCategory::Semantic},
                         {0, 3, 0.2, EdgeCategory::Config},
                         {1, 3, 0.3, EdgeCategory::Config},
                         {0, 1, 0.7, EdgeCategory::Sibling},
                         {4, 0, 1.0, EdgeCategory::Document}});
    auto f = export_of(p, "file");
    ASSERT_EQ(f.nodes.size(), 4u);
    EXPECT_EQ(f.nodes[0].id, "a/x.py");
    EXPECT_EQ(f.nodes[0].label, "x.py");
    EXPECT_EQ(f.nodes[0].path, "a/x.py");
    EXPECT_EQ(f.nodes[0].kind, "file");
    EXPECT_EQ(f.nodes[0].lines, "");
    EXPECT_EQ(f.nodes[0].symbol, "");
    // The two fragments of a/x.py add up: 10 + 20 = 30.
    EXPECT_EQ(f.nodes[0].token_count, 30u);
    EXPECT_EQ(f.nodes[3].id, "top.md");
    ASSERT_EQ(f.edges.size(), 3u);
    EXPECT_EQ(f.edges[0].source, "a/x.py");
    EXPECT_EQ(f.edges[0].target, "b/y.py");
    EXPECT_EQ(f.edges[0].weight, 0.123456 + 0.1);  // summed, not rounded
    EXPECT_EQ(f.edges[0].category, "semantic");
    EXPECT_EQ(f.edges[2].source, "top.md");
    EXPECT_EQ(f.edges[2].category, "document");
    EXPECT_EQ(f.node_count, 4u);
    EXPECT_EQ(f.edge_count, 3u);

    auto d = export_of(p, "directory");
    ASSERT_EQ(d.nodes.size(), 3u);
    // A file directly under the root belongs to the directory ".", which sorts before the letters.
    EXPECT_EQ(d.nodes[0].id, ".");
    EXPECT_EQ(d.nodes[0].label, ".");
    EXPECT_EQ(d.nodes[1].id, "a");
    EXPECT_EQ(d.nodes[2].id, "b");
    // b holds y.py with 5 tokens and z.py with 1.
    EXPECT_EQ(d.nodes[2].token_count, 6u);
    EXPECT_EQ(d.nodes[2].kind, "directory");
    ASSERT_EQ(d.edges.size(), 2u);
    EXPECT_EQ(d.edges[0].source, ".");
    EXPECT_EQ(d.edges[1].source, "a");
    EXPECT_EQ(d.edges[1].target, "b");
    EXPECT_EQ(d.edges[1].category, "config");  // two semantic and two config: the smaller name
    // The four weights add up to 0.123456 + 0.1 + 0.2 + 0.3. The order of addition can change the
    // last bits, so the comparison allows for a few units of rounding.
    EXPECT_DOUBLE_EQ(d.edges[1].weight, 0.723456);
}

// Token totals stop at the largest 32-bit value. The two fragments add up to 6000000000, which
// would wrap to 1705032704. The call to at(0) throws if the export is empty, instead of reading
// past the end.
TEST(GraphExportTest, TokenTotalsSaturate) {
    auto p = project_of({make_fragment("/repo/big.py", 1, 5, FragmentKind::Function, 3000000000u),
                         make_fragment("/repo/big.py", 6, 9, FragmentKind::Function, 3000000000u)},
                        {});
    EXPECT_EQ(export_of(p, "file").nodes.at(0).token_count, 4294967295u);
}

TEST(GraphExportTest, QuotientGraphFoldsEntries) {
    // Internal weights, both directions, the filter and fragments the graph does not hold.
    std::vector<Fragment> frags = {make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/a.py", 3, 4),
                                   make_fragment("/repo/b.py", 1, 2)};
    // The graph is made from the first three fragments; c.py joins the list only afterwards. The
    // edges are one inside a.py, one from a.py to b.py and one back.
    auto g = testing::graph_of(frags, {{0, 1, 0.5, EdgeCategory::Sibling},
                                       {0, 2, 0.25, EdgeCategory::Semantic},
                                       {2, 0, 0.75, EdgeCategory::Generic}});
    frags.push_back(make_fragment("/repo/c.py", 1, 1));
    auto q = build_quotient_graph(g, frags, QuotientLevel::File, "/repo", std::nullopt, nullptr);
    // Three nodes: a.py, b.py and c.py. A fragment from the list gets its node even though the
    // graph does not hold it.
    ASSERT_EQ(q.nodes.size(), 3u);
    const auto& a = q.nodes.at(make_shared_string("a.py"));
    EXPECT_EQ(a.fragment_count, 2u);
    // The sibling edge has both ends in a.py, so its 0.5 counts as weight inside the node and not
    // as an edge.
    EXPECT_DOUBLE_EQ(a.internal_weight, 0.5);
    // Direction is kept: a.py to b.py and b.py to a.py are two edges and are not merged.
    EXPECT_EQ(q.edges.size(), 2u);

    // The braces set each category to false, so that only the one switched on next passes the
    // filter.
    std::array<bool, EDGE_CATEGORY_COUNT> generic_only{};
    generic_only[static_cast<size_t>(EdgeCategory::Generic)] = true;
    // This assignment replaces the graph that the reference a points into, so a must not be read
    // from here on.
    q = build_quotient_graph(g, frags, QuotientLevel::File, std::nullopt, generic_only, nullptr);
    ASSERT_EQ(q.edges.size(), 1u);
    EXPECT_EQ(*q.edges.begin()->second.source, "/repo/b.py");  // no root: keys are the stored paths
    // The filter also applies to edges inside a node: the sibling edge is left out and the weight
    // is 0, while the node itself remains.
    EXPECT_EQ(q.nodes.at(make_shared_string("/repo/a.py")).internal_weight, 0.0);

    q = build_quotient_graph(g, frags, QuotientLevel::Fragment, "/repo", std::nullopt, nullptr);
    // At the fragment level nothing is folded, so the four fragments give four nodes, c.py
    // included.
    EXPECT_EQ(q.nodes.size(), 4u);
    EXPECT_EQ(q.nodes.at(make_shared_string("a.py:3-4")).label, "a.py:3-4");
}

// Compares the JSON byte for byte, which fixes the order of the keys, the indentation and the
// newline at the end. Consumers that compare or hash the text depend on these, so a change here
// changes the format.
TEST(GraphExportTest, JsonText) {
    GraphExport e;
    e.name = "repo";
    e.node_count = 1;
    e.edge_count = 2;
    e.nodes.push_back(ExportNode{"a.py:1-2", "f (a.py:1-2)", "a.py", "1-2", "function", "f", 7});
    // The quotes in the target must come out escaped, and the weight 2.0 keeps its ".0" in JSON,
    // whereas GraphML drops it.
    e.edges.push_back(ExportEdge{"a.py:1-2", "f", "b \"q\".py:1-1", "", 2.0, "semantic"});
    // JSON has no number for infinity, so the weight is written as null and the document still
    // parses.
    e.edges.push_back(ExportEdge{"x", "", "y", "", std::numeric_limits<double>::infinity(), ""});
    const std::string expected =
        "{\n"
        "  \"name\": \"repo\",\n"
        "  \"type\": \"project_graph\",\n"
        "  \"node_count\": 1,\n"
        "  \"edge_count\": 2,\n"
        "  \"nodes\": [\n"
        "    {\n"
        "      \"id\": \"a.py:1-2\",\n"
        "      \"label\": \"f (a.py:1-2)\",\n"
        "      \"path\": \"a.py\",\n"
        "      \"lines\": \"1-2\",\n"
        "      \"kind\": \"function\",\n"
        "      \"symbol\": \"f\",\n"
        "      \"token_count\": 7\n"
        "    }\n"
        "  ],\n"
        "  \"edges\": [\n"
        "    {\n"
        "      \"source\": \"a.py:1-2\",\n"
        "      \"source_symbol\": \"f\",\n"
        "      \"target\": \"b \\\"q\\\".py:1-1\",\n"
        "      \"target_symbol\": \"\",\n"
        "      \"weight\": 2.0,\n"
        "      \"category\": \"semantic\"\n"
        "    },\n"
        "    {\n"
        "      \"source\": \"x\",\n"
        "      \"source_symbol\": \"\",\n"
        "      \"target\": \"y\",\n"
        "      \"target_symbol\": \"\",\n"
        "      \"weight\": null,\n"
        "      \"category\": \"\"\n"
        "    }\n"
        "  ]\n"
        "}\n";
    EXPECT_EQ(graph_export_json(e), expected);

    // Empty lists are written as [] on one line, without the line break that a list with records
    // has. The type was not set here, so its text is the default.
    GraphExport empty;
    empty.name = "r";
    EXPECT_EQ(graph_export_json(empty),
              "{\n  \"name\": \"r\",\n  \"type\": \"project_graph\",\n  \"node_count\": 0,\n  \"edge_count\": 0,\n"
              "  \"nodes\": [],\n  \"edges\": []\n}\n");
}

// Both writers screen every text of the export as they write it, whichever field holds it.
TEST(GraphExportTest, TheWritersScreenEveryText) {
    // Each text field is passed through with_credential, so a field that a writer forgot to screen
    // lowers the count of redactions below.
    const auto t = testing::with_credential;
    GraphExport e;
    e.name = t("repo");
    e.type = t("project_graph");
    e.nodes = {ExportNode{t("a.py:1-3"), t("run"), t("a.py"), t("1-3"), t("function"), t("run"), 5}};
    e.edges = {ExportEdge{t("a.py:1-3"), t("run"), t("b.py:2-4"), t("go"), 0.5, t("semantic")}};
    e.node_count = 1;
    e.edge_count = 1;
    // name, type, the node's six texts and the edge's five.
    EXPECT_EQ(testing::redacted_strings(graph_export_json(e)), 13u);
    // The graph's id, the node's id, path, lines, kind and symbol, the edge's source, target and category
    // (the type, the label and the edge's symbols are not part of a GraphML document).
    EXPECT_EQ(testing::redaction_markers(write_graphml(e)), 9u);
}

TEST(GraphExportTest, ShownPathKeysStayDistinct) {
    // The two tokens differ only in their body, so both names redact to the same visible text.
    // Only what follows the "~" can keep their keys apart.
    const std::string token_a = "ghp_" + std::string(36, 'a');
    const std::string token_b = "ghp_" + std::string(36, 'b');
    // Ordinary names, a backslash and a literal U+FFFD included, byte for byte.
    for (const std::string name : {"src/app.py", "plain \xC3\xBC.py", "bad\\xff.py", "odd\xEF\xBF\xBD.py", "."})
        EXPECT_EQ(shown_path_key(name), name);
    // Names that can't be shown as they are: tokens, control characters including tab and newline,
    // bytes that are never valid in UTF-8, and 0xC0 0xAF, an overlong form that a decoder must
    // refuse.
    const std::vector<std::string> unshowable = {
        token_a + ".py", token_b + ".py", "c\x01x.py", "c\x02x.py", "bad\xff.py", "bad\xfe.py", "t\tab.py",
        "n\nl.py", "\xC0\xAF.py"};
    std::vector<std::string> shown;
    for (const std::string& name : unshowable) {
        shown.push_back(shown_path_key(name));
        EXPECT_TRUE(is_valid_utf8(shown.back())) << shown.back();
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and fail the check.
        for (const char c : shown.back()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << shown.back();
        EXPECT_EQ(shown_path_key(name), shown.back());  // fixed
    }
    // rfind with position 0 tests for a prefix. The part after "~" is left open, as only the
    // distinctness checks below depend on it.
    EXPECT_EQ(shown[0].rfind("[REDACTED:github_token].py~", 0), 0u) << shown[0];
    EXPECT_EQ(shown[2].rfind("c\\x01x.py~", 0), 0u) << shown[2];
    EXPECT_EQ(shown[4].rfind("bad\\xff.py~", 0), 0u) << shown[4];
    // A file may really be named with a backslash and "xff". That name is shown unchanged, so the
    // name with the raw byte needs its suffix to stay different.
    EXPECT_NE(shown_path_key("bad\xff.py"), shown_path_key("bad\\xff.py"));
    std::vector<std::string> sorted = shown;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, equal keys would be neighbours; finding none proves that all the keys differ.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(GraphmlTest, Document) {
    GraphExport e;
    e.name = "a&b";
    e.nodes.push_back(ExportNode{"s.py:1-2", "x", "s.py", "1-2", "function", "List<T>", 12});
    // The empty symbol leaves out the whole d_symbol element, whereas empty lines and an empty
    // edge category still write an element with no text.
    e.nodes.push_back(ExportNode{"dir", "dir", "dir", "", "directory", "", 3});
    // Edge ids are e0, e1 and so on, by position in the list, as an ExportEdge carries no id of
    // its own.
    e.edges.push_back(ExportEdge{"s.py:1-2", "", "dir", "", 0.1, "semantic"});
    e.edges.push_back(ExportEdge{"dir", "", "s.py:1-2", "", 3.0, ""});
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<graphml xmlns=\"http://graphml.graphdrawing.org/graphml\"\n"
        "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/graphml "
        "http://graphml.graphdrawing.org/dtds/graphml.dtd\">\n"
        "  <key id=\"d_path\" for=\"node\" attr.name=\"path\" attr.type=\"string\"/>\n"
        "  <key id=\"d_lines\" for=\"node\" attr.name=\"lines\" attr.type=\"string\"/>\n"
        "  <key id=\"d_kind\" for=\"node\" attr.name=\"kind\" attr.type=\"string\"/>\n"
        "  <key id=\"d_symbol\" for=\"node\" attr.name=\"symbol\" attr.type=\"string\"/>\n"
        "  <key id=\"d_tokens\" for=\"node\" attr.name=\"token_count\" attr.type=\"int\"/>\n"
        "  <key id=\"d_weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n"
        "  <key id=\"d_category\" for=\"edge\" attr.name=\"category\" attr.type=\"string\"/>\n"
        "  <graph id=\"a&amp;b\" edgedefault=\"directed\">\n"
        "    <node id=\"s.py:1-2\">\n"
        "      <data key=\"d_path\">s.py</data>\n"
        "      <data key=\"d_lines\">1-2</data>\n"
        "      <data key=\"d_kind\">function</data>\n"
        "      <data key=\"d_symbol\">List&lt;T&gt;</data>\n"
        "      <data key=\"d_tokens\">12</data>\n"
        "    </node>\n"
        "    <node id=\"dir\">\n"
        "      <data key=\"d_path\">dir</data>\n"
        "      <data key=\"d_lines\"></data>\n"
        "      <data key=\"d_kind\">directory</data>\n"
        "      <data key=\"d_tokens\">3</data>\n"
        "    </node>\n"
        "    <edge id=\"e0\" source=\"s.py:1-2\" target=\"dir\">\n"
        "      <data key=\"d_weight\">0.1</data>\n"
        "      <data key=\"d_category\">semantic</data>\n"
        "    </edge>\n"
        "    <edge id=\"e1\" source=\"dir\" target=\"s.py:1-2\">\n"
        "      <data key=\"d_weight\">3</data>\n"
        "      <data key=\"d_category\"></data>\n"
        "    </edge>\n"
        "  </graph>\n"
        "</graphml>\n";
    EXPECT_EQ(write_graphml(e), expected);

    GraphExport empty;
    empty.name = "r";
    // Without nodes or edges the graph element is still opened and closed, so the document stays
    // well formed.
    const std::string text = write_graphml(empty);
    EXPECT_NE(text.find("  <graph id=\"r\" edgedefault=\"directed\">\n  </graph>\n</graphml>\n"), std::string::npos);
}

TEST(GraphmlTest, NumbersAndEscapes) {
    // Weights are written in plain decimals without an exponent, however small or large: 1e-7
    // becomes 0.0000001 and 1e21 its full 22 digits. A whole number has no decimal point.
    const std::vector<std::pair<double, std::string>> numbers = {
        {2.0, "2"}, {0.1235, "0.1235"}, {1e-7, "0.0000001"}, {-1.5, "-1.5"}, {0.0, "0"},
        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"}, {1e21, "1000000000000000000000"},
    };
    for (const auto& [value, text] : numbers) {
        GraphExport e;
        e.edges.push_back(ExportEdge{"a", "", "b", "", value, "x"});
        // The search includes the tags on both sides, so "2" can't pass by matching the start of a
        // longer number.
        EXPECT_NE(write_graphml(e).find("<data key=\"d_weight\">" + text + "</data>"), std::string::npos) << text;
    }
    EXPECT_EQ(xml_escape(""), "");
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // An XML parser turns a bare or paired carriage return into a newline, so it is written as a
    // character reference to survive reading. Newline and tab stay as they are.
    EXPECT_EQ(xml_escape("x\r\ny\tz"), "x&#xD;\ny\tz");
    // The length 7 is given because the text holds a zero byte, which would otherwise end it. The
    // literal is split after \x01 and \x1f since the following b and c are hex digits and would be
    // read as part of the escape.
    EXPECT_EQ(xml_escape(std::string("a\x01" "b\x1f" "c\0d", 7)), "a\uFFFDb\uFFFDc\uFFFDd");
    // 0x7F is a control character, but XML 1.0 allows it, so it passes unchanged like the
    // multi-byte characters.
    EXPECT_EQ(xml_escape("ü€😀\x7f"), "ü€😀\x7f");
    // A byte that can't start a character and a lead byte with nothing after it are each replaced
    // by one U+FFFD.
    EXPECT_EQ(xml_escape("bad\xff\xc3"), "bad\uFFFD\uFFFD");
    // U+FFFE and U+FFFF are valid UTF-8 but not allowed in XML, so each three-byte character gives
    // one replacement.
    EXPECT_EQ(xml_escape("\xef\xbf\xbe\xef\xbf\xbf"), "\uFFFD\uFFFD");
    // Unlike those, a surrogate is not valid UTF-8 at all, so its three bytes are replaced one by
    // one.
    EXPECT_EQ(xml_escape("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

// Python's XML parser reads the document of a graph whose names hold control characters.
TEST(GraphmlTest, PythonParsesTheDocument) {
    // The names mix control characters, a carriage return, quotes and markup. The edges run both
    // ways between two files in different directories, so neither edge is folded into a node at
    // any level. The weight 1e-9 rounds to 0 at the fragment level, but its edge is kept and
    // counted.
    auto p = project_of({make_fragment("/repo/we\x01ird\x1b[0m\rname&<>.py", 1, 3, FragmentKind::Function, 4,
                                       "sym\x02\"'"),
                         make_fragment("/repo/dir\x7f/b.py", 1, 1)},
                        {{0, 1, 0.5, EdgeCategory::Semantic}, {1, 0, 1e-9, EdgeCategory::History}}, "/repo");
    // The process id in the name keeps test runs at the same time from writing into each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("quarvel-graphml-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* level : {"fragment", "file", "directory"}) {
        const auto file = dir / (std::string(level) + ".graphml");
        {
            // The inner block closes the stream, which flushes the file before Python opens it.
            std::ofstream out(file, std::ios::binary);
            out << write_graphml(export_of(p, level));
        }
        // The script goes between double quotes in a shell command, so it uses only single quotes
        // itself. With -c the first argument is the file and the second the expected number of
        // nodes. A wrong count exits with 3, while a document that can't be parsed raises and
        // exits with 1.
        const std::string script =
            "import sys, xml.etree.ElementTree as ET; "
            "root = ET.parse(sys.argv[1]).getroot(); "
            "ns = '{http://graphml.graphdrawing.org/graphml}'; "
            "g = root.find(ns + 'graph'); "
            "sys.exit(0 if len(g.findall(ns + 'node')) == int(sys.argv[2]) and len(g.findall(ns + 'edge')) == 2 "
            "else 3)";
        // Two nodes and two edges at every level: the files lie in two directories.
        const std::string command = "python3 -c \"" + script + "\" '" + file.string() + "' 2";
        // A zero status means the parser ran and both counts matched. If python3 can't be found,
        // the shell returns a nonzero status and the test fails too.
        EXPECT_EQ(std::system(command.c_str()), 0) << level;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace graph_export_test
}  // namespace quarvel
