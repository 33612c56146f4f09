// The general builders' own rules that the declarative cases do not reach: test-file pairing, anchor
// slugs, the lexical term vectors and weights, the neighbour cap, and the co-change history reader.
#include <gtest/gtest.h>

#include <cmath>

#include "edges/document/anchorlink.hpp"
#include "edges/file_index.hpp"
#include "edges/history/cochange.hpp"
#include "edges/similarity/lexical.hpp"
#include "edges/similarity/term_vectors.hpp"
#include "edges/semantic/tags.hpp"
#include "edges/structural/test.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace builders_test {
namespace {

Fragment frag(std::string path, std::string content, uint32_t start = 1) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(std::move(path)), start, start + 1);
    f.content = make_shared_string(std::move(content));
    f.identifiers = identifier_set(f.content_view(), 3);
    return f;
}

TEST(TestEdges, Pairing) {
    for (std::string_view stem : {"FooTest", "FooTests", "FooSpec", "FooIT", "TestFoo", "test_foo", "foo_test",
                                  "Foo.test", "foo.spec.stories"}) {
        EXPECT_EQ(test_file_pairing(stem), "foo") << stem;
    }
    for (std::string_view stem : {"Test", "Spec", "Tests", "Testing", "FOOIT"}) {
        EXPECT_EQ(test_file_pairing(stem), std::nullopt) << stem;
    }
    EXPECT_EQ(test_file_pairing("test_"), "");
    EXPECT_TRUE(is_test_file("t/basic.t"));
    EXPECT_FALSE(is_test_file("src/FooIT.java"));
    EXPECT_TRUE(is_test_file("src/test/java/FooIT.java"));
}

// A subject beside its test is one whose parent directory is the same path as the test's, compared
// component by component (two paths without a parent count as the same). The table holds the spellings of
// a directory that compare equal and the ones that do not; nine subjects of the same stem elsewhere keep
// the builder from pairing the test with a remote one.
TEST(TestEdges, SubjectsBesideTheTestComparedAsPaths) {
    const RequestPtr run = unlimited_request();
    const auto same_parent = [](std::string_view a, std::string_view b) {
        const auto pa = util::parent_directory(a);
        const auto pb = util::parent_directory(b);
        if (!pa || !pb) return !pa && !pb;
        return same_path(*pa, *pb);
    };
    const std::vector<std::string> dirs = {"a/b", "a//b", "a/./b", "./a/b", "/a/b", "a/b/", "", ".", "/", "a",
                                           "a/c", "A/b", "a/b/.", "a/b/..", "//a/b"};
    size_t beside = 0;
    for (const std::string& test_dir : dirs) {
        for (const std::string& subject_dir : dirs) {
            const std::string test_path = test_dir.empty() ? "x.test.ts" : test_dir + "/x.test.ts";
            const std::string subject_path = subject_dir.empty() ? "x.ts" : subject_dir + "/x.ts";
            std::vector<Fragment> fragments = {frag(test_path, "import x\n"), frag(subject_path, "export const x = 1\n")};
            for (int i = 0; i < 9; ++i) fragments.push_back(frag("elsewhere" + std::to_string(i) + "/x.ts", "y\n"));
            const EdgeDict edges = TestEdgeBuilder().build(fragments, std::nullopt, run->stop, run->services).by_id(fragments);
            const bool linked = edges.contains(EdgeKey{fragments[0].id, fragments[1].id});
            EXPECT_EQ(linked, same_parent(test_path, subject_path)) << test_path << " | " << subject_path;
            beside += linked ? 1 : 0;
        }
    }
    EXPECT_GT(beside, dirs.size());
}

// Shared identifiers link fragments of different files, except a stop word of code in any case (the test is
// on the lower-cased identifier) and only in a code file. Every stop word is tried in capitals, and beside
// it the words of its length and first two letters that differ from it in one later letter.
TEST(TagsEdges, StopWordsOfCodeInAnyCase) {
    const RequestPtr run = unlimited_request();
    struct Case {
        std::string word;
        bool linked_in_code;
    };
    std::vector<Case> cases = {
        {"widget", true}, {"Function", false}, {"UNDEFINED", false}, {"Interface", false},
        {"functions", true}, {"Str", false}, {"\u212Aelvin", true},
    };
    for (const auto& entry : CODE_STOP_TOKENS()) {
        const std::string word(entry);
        if (word.size() < 3) continue;  // shorter identifiers are never filed
        std::string capitals = word;
        for (char& ch : capitals) ch = static_cast<char>(ch - 'a' + 'A');
        cases.push_back({capitals, false});
        for (size_t i = 2; i < word.size(); ++i) {
            std::string near = word;
            near[i] = near[i] == 'z' ? 'x' : 'z';
            cases.push_back({near, !CODE_STOP_TOKENS().contains(ascii_lower(near))});
        }
    }
    for (const auto& c : cases) {
        for (const std::string_view ext : {".py", ".md"}) {
            const std::string text = "x " + std::string(c.word) + " y";
            const std::vector<Fragment> fragments = {frag("a" + std::string(ext), text),
                                                     frag("b" + std::string(ext), text)};
            const EdgeDict edges = TagsEdgeBuilder{}.build(fragments, std::nullopt, run->stop, run->services).by_id(fragments);
            const bool want = ext == ".md" || c.linked_in_code;
            EXPECT_EQ(!edges.empty(), want) << c.word << ext;
        }
    }
}

TEST(AnchorLinks, Slugs) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Getting Started", "getting-started"}, {"API_Keys (beta)", "api-keys-beta"}, {"Q & A", "q--a"},
        {"-Intro-", "intro"},                   {"Straße Über", "straße-über"},     {"!!!", ""},
        {"Getting_Started", "getting-started"}, {"Ⅻ ٣", "ⅻ-٣"},
    };
    for (auto [text, slug] : cases) EXPECT_EQ(heading_anchor_slug(text), slug) << text;
}

TEST(LexicalTerms, Domains) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"README.md", "docs"},       {"docs/terms.md", "docs"},  {"LICENSE", "legal"},       {"EULA", "legal"},
        {"LICENSE-APACHE", "legal"}, {"settings.json", "data"},  {"prod.env", "data"},       {".env", "generic"},
        {"NOTICE", "generic"},       {".bashrc", "generic"},     {"src/a.py", "code"},       {"paper.tex", "docs"},
        {"x/Privacy.html", "legal"}, {"notes.markdown", "docs"}, {"terms_of_use", "legal"},
    };
    for (auto [path, domain] : cases) EXPECT_EQ(text_domain_for_path(path), domain) << path;
}

TEST(LexicalTerms, Filter) {
    auto filter = [](std::vector<std::string> tokens, std::string_view domain) {
        return lexical_token_filter(std::move(tokens), 3, domain);
    };
    EXPECT_EQ(filter({"self", "return", "import", "the", "zz", "Widget"}, "code"),
              (std::vector<std::string>{"the", "Widget"}));
    EXPECT_EQ(filter({"self", "the", "123"}, "docs"), (std::vector<std::string>{"self"}));
    EXPECT_EQ(filter({"self", "the", "123"}, "data"), (std::vector<std::string>{"self", "the"}));
    EXPECT_EQ(filter({"return"}, "generic"), std::vector<std::string>{});
}

TEST(LexicalTerms, DocumentFrequencyBounds) {
    const RequestPtr run = unlimited_request();
    EXPECT_EQ(lexical_max_df(0), 1u);
    EXPECT_EQ(lexical_max_df(10), 1u);
    EXPECT_EQ(lexical_max_df(13), 1u);
    EXPECT_EQ(lexical_max_df(14), 2u);
    EXPECT_EQ(lexical_max_df(20), 3u);
    EXPECT_EQ(lexical_max_df(673), 100u);

    auto fragments = [](size_t n, std::vector<std::pair<size_t, std::string>> extra) {
        std::vector<Fragment> out;
        for (size_t i = 0; i < n; ++i) out.push_back(frag("f" + std::to_string(i) + ".txt", "solo" + std::to_string(i) + "word"));
        for (auto& [i, text] : extra) out[i] = frag("f" + std::to_string(i) + ".txt", text);
        return out;
    };
    // 4 fragments: a token of one fragment has idf ln(5/2) + 1 < 2: every vector empty.
    for (const TermVector& v : lexical_term_vectors(fragments(4, {}), run->stop).vectors) EXPECT_TRUE(v.empty());
    // 5 fragments: it survives, alone, with weight 1.
    const TermVectors five = lexical_term_vectors(fragments(5, {}), run->stop);
    for (const TermVector& v : five.vectors) {
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].weight, 1.0f);
    }
    // 10 fragments: a token of two fragments is dropped from both; 14: it stays.
    const TermVectors ten =
        lexical_term_vectors(fragments(10, {{0, "pairword solo0word"}, {1, "pairword solo1word"}}), run->stop);
    EXPECT_EQ(ten.vectors[0].size(), 1u);
    const TermVectors fourteen =
        lexical_term_vectors(fragments(14, {{0, "pairword solo0word"}, {1, "pairword solo1word"}}), run->stop);
    ASSERT_EQ(fourteen.vectors[0].size(), 2u);
    EXPECT_EQ(fourteen.vectors[0][0].token, 0u);  // first-met order: "pairword" first
    // Two tokens: pairword (tf 1, idf ln(15/3)+1) and solo0word (idf ln(15/2)+1), unit length.
    const double a = std::log(15.0 / 3.0) + 1.0, b = std::log(15.0 / 2.0) + 1.0;
    EXPECT_NEAR(fourteen.vectors[0][0].weight, a / std::hypot(a, b), 1e-6);
    // Term frequency counts repeats; document frequency counts a fragment once.
    const TermVectors tf =
        lexical_term_vectors(fragments(14, {{0, "pairword pairword pairword other0word"}, {1, "pairword"}}), run->stop);
    ASSERT_EQ(tf.vectors[0].size(), 2u);
    EXPECT_GT(tf.vectors[0][0].weight, tf.vectors[0][1].weight);
}

TEST(LexicalEdges, WeightRanges) {
    EXPECT_EQ(lexical_edge_weight("a.py", "b.py", 0.29), 0.0);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.py", "b.py", 1.0), 0.2);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.py", "b.py", 0.3), 0.1);
    EXPECT_EQ(static_cast<float>(lexical_edge_weight("a.py", "b.py", 0.65)), 0.15f);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.py", "b.rs", 1.0), 0.2);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.rs", "b.py", 0.3), 0.1);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.lua", "b.lua", 0.3), 0.08);
    EXPECT_DOUBLE_EQ(lexical_edge_weight("a.sh", "b.zsh", 1.0), 0.18);
    EXPECT_GT(lexical_edge_weight("a.py", "b.py", 1.0000001), 0.2);  // no clamp
}

TEST(LexicalEdges, NeighbourCap) {
    const RequestPtr run = unlimited_request();
    // The hub holds seven rare tokens, each shared with one other fragment: seven neighbours of equal
    // similarity 1/sqrt(7). The hub keeps the five with the smallest indices; every neighbour keeps the hub.
    std::vector<Fragment> f = {frag("hub.py", "kaa kab kac kad kae kaf kag")};
    for (const char* t : {"kaa", "kab", "kac", "kad", "kae", "kaf", "kag"}) {
        f.push_back(frag(std::string("n_") + t + ".py", t));
    }
    for (int i = 0; i < 40; ++i) f.push_back(frag("fill" + std::to_string(i) + ".txt", "fillerword" + std::to_string(i)));
    const EdgeDict edges = LexicalEdgeBuilder().build(f, std::nullopt, run->stop, run->services).by_id(f);
    const float s = 1.0f / std::sqrt(7.0f);
    const auto w = static_cast<float>(lexical_edge_weight("hub.py", "n.py", s));
    size_t from_hub = 0, to_hub = 0;
    for (const auto& [key, weight] : edges) {
        if (key.source == f[0].id) {
            ++from_hub;
            EXPECT_LE(key.target.path_view(), "n_kae.py");
            EXPECT_NEAR(weight, w, 1e-6);
        } else {
            EXPECT_EQ(key.target, f[0].id);
            EXPECT_NEAR(weight, w * 0.5f, 1e-6);
            ++to_hub;
        }
    }
    EXPECT_EQ(from_hub, 5u);
    EXPECT_EQ(to_hub, 7u);
}

TEST(LexicalEdges, EmptyAndSmallLists) {
    const RequestPtr run = unlimited_request();
    EXPECT_TRUE(LexicalEdgeBuilder().build({}, std::nullopt, run->stop, run->services).empty());
    std::vector<Fragment> f;
    for (int i = 0; i < 13; ++i) f.push_back(frag("f" + std::to_string(i) + ".py", "sharedword"));
    EXPECT_TRUE(LexicalEdgeBuilder().build(f, std::nullopt, run->stop, run->services).empty());
}

TEST(CochangeEdges, LogParsingAndArguments) {
    EXPECT_EQ(cochange_git_args("main"),
              (std::vector<std::string>{"log", "--name-only", "-z", "--format=%x1e", "-n500", "--end-of-options", "main", "--"}));
    const std::string log = std::string("\x1e\n\na.py\0b.py\0\0\x1e\n\x1e\nc.py\0", 24);
    const auto commits = parse_cochange_log(log);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0], (std::vector<std::string_view>{"a.py", "b.py"}));
    EXPECT_EQ(commits[1], std::vector<std::string_view>{"c.py"});
}

TEST(CochangeEdges, HistoryRules) {
    git::testing::TempDir dir;
    const auto& root = dir.path();
    int n = 0;
    auto commit = [&](const std::vector<std::string>& paths) {
        std::string cmd;
        ++n;
        for (const std::string& p : paths) cmd += "echo " + std::to_string(n) + " >> " + p + " && ";
        git::testing::sh(root, cmd + "git add -A && git commit -q -m c" + std::to_string(n));
    };
    git::testing::sh(root, "git init -q -b main .");
    std::vector<std::string> wide;
    for (int i = 0; i < 31; ++i) wide.push_back("w" + std::to_string(i) + ".txt");
    const std::vector<std::string> thirty(wide.begin(), wide.begin() + 30);
    commit(wide);    // 31 files: not counted
    commit(thirty);  // 30 files: counted, once so far
    commit({"a.py", "b.py"});
    commit({"a.py", "b.py"});
    git::testing::sh(root, "git tag base");
    commit({"a.py", "b.py"});
    for (int i = 0; i < 10; ++i) commit({"c.py", "d.py"});

    const std::string r = root.string() + "/";
    std::vector<Fragment> f;
    for (std::string p : {"a.py", "b.py", "c.py", "d.py", "w0.txt", "w1.txt"}) f.push_back(frag(r + p, "x"));
    for (Fragment& x : f) x.token_count = 5;
    f.push_back(frag(r + "a.py", "more", 5));  // a.py's second fragment: fewer tokens, not its representative
    f.back().token_count = 1;

    auto weight = [](const EdgeDict& e, const Fragment& a, const Fragment& b) {
        auto it = e.find(EdgeKey{a.id, b.id});
        return it == e.end() ? 0.0 : it->second;
    };
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    const EdgeDict e = CochangeEdgeBuilder().build(f, root.string(), ctx->stop, ctx->services).by_id(f);
    EXPECT_DOUBLE_EQ(weight(e, f[0], f[1]), 0.1 * std::log(4.0));
    EXPECT_DOUBLE_EQ(weight(e, f[1], f[0]), 0.1 * std::log(4.0));
    EXPECT_DOUBLE_EQ(weight(e, f[2], f[3]), 0.1 * std::log(11.0));
    EXPECT_EQ(weight(e, f[4], f[5]), 0.0);
    EXPECT_EQ(weight(e, f[6], f[1]), 0.0);
    EXPECT_EQ(e.size(), 4u);

    // The stored history revision is read: at "base" a.py and b.py share two commits.
    ctx->services.set_history_revision("base");
    const EdgeDict at_base = CochangeEdgeBuilder().build(f, root.string(), ctx->stop, ctx->services).by_id(f);
    EXPECT_DOUBLE_EQ(weight(at_base, f[0], f[1]), 0.1 * std::log(3.0));
    EXPECT_EQ(weight(at_base, f[2], f[3]), 0.0);
    // A revision git does not know, or one that reads as an option, gives nothing.
    ctx->services.set_history_revision("no-such-revision");
    EXPECT_TRUE(CochangeEdgeBuilder().build(f, root.string(), ctx->stop, ctx->services).empty());
    ctx->services.set_history_revision("--output=" + r + "out");
    EXPECT_TRUE(CochangeEdgeBuilder().build(f, root.string(), ctx->stop, ctx->services).empty());
    EXPECT_FALSE(std::filesystem::exists(r + "out"));
    ctx->services.set_history_revision(std::nullopt);

    // A second 30-file commit makes its pairs count twice: all 435 of them are linked (seen by a new
    // request: a request keeps the answers git gave it).
    commit(thirty);
    const RequestPtr next = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    EXPECT_DOUBLE_EQ(weight(CochangeEdgeBuilder().build(f, root.string(), next->stop, next->services).by_id(f), f[4], f[5]),
                     0.1 * std::log(3.0));
    EXPECT_TRUE(CochangeEdgeBuilder().build(f, std::nullopt, next->stop, next->services).empty());
}

}  // namespace
}  // namespace builders_test
}  // namespace quarvel::edges
