/*
 * Checks the dump that writes one JSON line per candidate fragment, and the two parts it rests on:
 * the hop count from the core fragments through the graph, and the file writer that shows its
 * content only on commit. The tests build fragments, a small graph, scores and incoming mass by
 * hand, write the dump to a temporary directory and compare the text, the permission bits and the
 * directory entries. The failure tests count entries to prove that no temporary file stays behind.
 */
#include "pipeline/provenance_dump.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/git_test_support.hpp"
#include "util/private_files.hpp"

namespace quarvel {
namespace provenance_dump_test {
namespace {

namespace fs = std::filesystem;
using git::testing::read_file;
using git::testing::TempDir;

// The id is made from path, start and end alone, so two calls with the same three values name the
// same fragment. The token count is simply set and has no relation to the content "x".
Fragment frag(const std::string& path, uint32_t start, uint32_t end, FragmentKind kind = FragmentKind::Function,
              uint32_t tokens = 50) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.content = make_shared_string("x");
    f.kind = kind;
    f.token_count = tokens;
    return f;
}

// A graph over the given ids with the given (source, target) edges; edges sorted as the graph keeps them.
FragmentGraph graph_of(const std::vector<FragmentId>& nodes, std::vector<EdgeTriple> edges) {
    FragmentGraph g;
    g.nodes = NodeList(nodes);
    // Source and target are positions in the node list, not ids. The pairs (2, 0) and (1, 0) come
    // out as (1, 0), (2, 0).
    std::sort(edges.begin(), edges.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
        return a.source != b.source ? a.source < b.source : a.target < b.target;
    });
    g.edges = std::move(edges);
    return g;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Each step moves past the newline it found, so a text that ends in one gives no empty last
    // element: "a\nb\n" yields two lines.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

TEST(SeedHops, UndirectedBreadthFirstFromTheCore) {
    // c -> a, b -> a, d isolated; e is core but not a graph node.
    auto a = frag("a", 1, 1).id, b = frag("b", 1, 1).id, c = frag("c", 1, 1).id, d = frag("d", 1, 1).id,
         e = frag("e", 1, 1).id;
    // Position 0 is a, 1 is b and 2 is c. From c the walk takes c -> a at hop 1, then reaches b
    // from a at hop 2.
    FragmentGraph g = graph_of({a, b, c, d}, {{2, 0, EdgeCategory::Semantic}, {1, 0, EdgeCategory::Structural}});
    FragmentIdSet core{c, e};
    auto hops = compute_seed_hops(core, g, nullptr);
    EXPECT_EQ(hops.at(c), 0u);
    // Core fragments start at 0 even when the graph does not know them.
    EXPECT_EQ(hops.at(e), 0u);
    EXPECT_EQ(hops.at(a), 1u);
    EXPECT_EQ(hops.at(b), 2u);  // against the edge direction
    // An unreachable node gets no entry here; the dump writes -1 for such a fragment.
    EXPECT_FALSE(hops.contains(d));
}

TEST(ProvenanceDump, LinesInPathOrderWithEveryKey) {
    TempDir tmp;
    std::vector<Fragment> candidates = {
        frag("src/b.py", 1, 9, FragmentKind::FunctionSignature, 60),
        frag("src/a.py", 10, 20),
        frag("src/a.py", 1, 5, FragmentKind::Class, 41),
        frag("src/c.py", 3, 4, FragmentKind::Chunk, 40),
    };
    const auto& b = candidates[0].id;
    const auto& a10 = candidates[1].id;
    const auto& a1 = candidates[2].id;
    const auto& c = candidates[3].id;
    // The edges run a1 -> a10 -> b, so their hops are 0, 1 and 2. Node c has no edge.
    FragmentGraph g = graph_of({a1, a10, b, c}, {{0, 1, EdgeCategory::Semantic}, {1, 2, EdgeCategory::Sibling}});
    ScoreMap scores;
    scores[a1] = 1.0;
    scores[a10] = 0.25;
    // JSON has no NaN, so this score is written as null. Fragment c has no score at all and is
    // written as 0.0.
    scores[b] = std::numeric_limits<double>::quiet_NaN();
    FragmentIdSet core{a1};
    FragmentIdMap<std::vector<std::pair<EdgeCategory, double>>> incoming;
    // Structural is given first, yet the expected line has semantic first: the output order does
    // not follow the input.
    incoming[a10] = {{EdgeCategory::Structural, 0.5}, {EdgeCategory::Semantic, 1.5e-7}};
    StringMap<std::string> sources;
    // The source is looked up by path; the other files have no entry and get null.
    sources["src/b.py"] = "lexical_bm25";
    ProvenanceDumpInput in{candidates, scores, core, g, incoming, sources};

    // Neither "deep" nor "er" exists yet, so the writer has to create both.
    const fs::path target = tmp.path() / "deep" / "er" / "dump.jsonl";
    std::vector<Fragment> selected = {candidates[2], candidates[0]};
    ASSERT_TRUE(write_provenance_dump(in, selected, target.string()).ok());
    EXPECT_EQ(lines_of(read_file(target)),
              (std::vector<std::string>{
                  R"({"path":"src/a.py","start":1,"end":5,"kind":"class","tokens":41,"relevance":1.0,"is_core":true,)"
                  R"("selected":true,"seed_hops":0,"discovery_source":null,"incoming_mass":{}})",
                  R"({"path":"src/a.py","start":10,"end":20,"kind":"function","tokens":50,"relevance":0.25,)"
                  R"("is_core":false,"selected":false,"seed_hops":1,"discovery_source":null,)"
                  R"("incoming_mass":{"semantic":1.5e-7,"structural":0.5}})",
                  R"({"path":"src/b.py","start":1,"end":9,"kind":"functionsignature","tokens":60,"relevance":null,)"
                  R"("is_core":false,"selected":true,"seed_hops":2,"discovery_source":"lexical_bm25",)"
                  R"("incoming_mass":{}})",
                  R"({"path":"src/c.py","start":3,"end":4,"kind":"chunk","tokens":40,"relevance":0.0,"is_core":false,)"
                  R"("selected":false,"seed_hops":-1,"discovery_source":null,"incoming_mass":{}})",
              }));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner only, for the file and
    // for the directory made for it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The next selection replaces the file; no temporary file is left beside it.
    ScoreMap none;
    FragmentIdSet no_core;
    std::vector<Fragment> one = {frag("z.py", 1, 2)};
    const FragmentGraph no_graph;
    ProvenanceDumpInput next{one, none, no_core, no_graph, incoming, sources};
    // The selection is empty, but the candidate is still listed, with "selected" false.
    ASSERT_TRUE(write_provenance_dump(next, {}, target.string()).ok());
    EXPECT_EQ(lines_of(read_file(target)).size(), 1u);
    EXPECT_NE(read_file(target).find("\"selected\":false"), std::string::npos);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // No candidates: an empty file.
    ProvenanceDumpInput empty{{}, none, no_core, no_graph, incoming, sources};
    ASSERT_TRUE(write_provenance_dump(empty, {}, target.string()).ok());
    EXPECT_EQ(read_file(target), "");
}

TEST(ProvenanceDump, FailuresLeaveNothingBehind) {
    TempDir tmp;
    ScoreMap none;
    FragmentIdSet no_core;
    FragmentIdMap<std::vector<std::pair<EdgeCategory, double>>> incoming;
    StringMap<std::string> sources;
    std::vector<Fragment> one = {frag("z.py", 1, 2)};
    const FragmentGraph no_graph;
    ProvenanceDumpInput in{one, none, no_core, no_graph, incoming, sources};
    // A regular file where a directory is needed.
    git::testing::write_file(tmp.path() / "file", "x");
    EXPECT_FALSE(write_provenance_dump(in, {}, (tmp.path() / "file" / "dump.jsonl").string()).ok());
    // The target is a directory: the rename fails and the temporary file is removed.
    fs::create_directory(tmp.path() / "dir");
    EXPECT_FALSE(write_provenance_dump(in, {}, (tmp.path() / "dir").string()).ok());
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // The two entries are "file" and "dir", so neither failed write added anything.
    EXPECT_EQ(entries, 2u);
    // A symbolic link at the target is replaced, never written through.
    git::testing::write_file(tmp.path() / "victim", "keep");
    fs::create_symlink(tmp.path() / "victim", tmp.path() / "link.jsonl");
    ASSERT_TRUE(write_provenance_dump(in, {}, (tmp.path() / "link.jsonl").string()).ok());
    EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "link.jsonl"));
}

TEST(AtomicFile, LargeWritesAndDroppedWriter) {
    TempDir tmp;
    const fs::path target = tmp.path() / "big.txt";
    {
        auto w = util::AtomicFileWriter::create(target);
        ASSERT_TRUE(w.ok());
        std::string chunk(3000, 'a');
        // Ten writes of 3000 bytes and one of 20000 make 50000 bytes, which must arrive in the
        // order they were written.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->write(chunk).ok());
        ASSERT_TRUE(w->write(std::string(20000, 'b')).ok());
        ASSERT_TRUE(w->commit().ok());
    }
    EXPECT_EQ(read_file(target), std::string(30000, 'a') + std::string(20000, 'b'));
    {
        auto w = util::AtomicFileWriter::create(target);
        ASSERT_TRUE(w.ok());
        // The writer goes out of scope without a commit, so the target keeps its earlier 50000
        // bytes and the temporary file disappears.
        ASSERT_TRUE(w->write("never committed").ok());
    }
    EXPECT_EQ(fs::file_size(target), 50000u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace provenance_dump_test
}  // namespace quarvel
