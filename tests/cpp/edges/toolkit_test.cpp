// The builders' toolkit: the edge map, file indexes and representatives, path texts, reference linkers,
// module names, discovery matching and the weight tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "edges/base.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "support/random_text.hpp"

namespace quarvel::edges {
namespace toolkit_test {
namespace {

// Only the id and the token count are set; every other field keeps its default. Because the token
// counts are equal unless given, a choice between fragments of one file then falls to their line
// numbers.
Fragment frag(std::string_view path, uint32_t start, uint32_t end, uint32_t tokens = 10) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(std::string(path)), start, end);
    f.token_count = tokens;
    return f;
}

// Two calls with the same arguments give ids that compare equal, so an id built here can look up
// edges made from a separately built one.
FragmentId id_of(std::string_view path, uint32_t start = 1, uint32_t end = 1) {
    return fragment_id_for(make_shared_string(std::string(path)), start, end);
}

// A missing edge reads as 0.0, which looks the same as a stored weight of zero; the tests
// therefore also check the size of the map where absence matters.
double weight_of(const EdgeDict& edges, const FragmentId& a, const FragmentId& b) {
    auto it = edges.find(EdgeKey{a, b});
    return it == edges.end() ? 0.0 : it->second;
}

// Each direction is merged on its own: the stored weight changes only when the new one is larger.
// The reverse weight is the forward weight times the factor, so one call can raise one direction
// and leave the other alone.
TEST(EdgeToolkit, AddEdgePairMaxMerges) {
    const FragmentId a = id_of("a.py"), b = id_of("b.py");
    EdgeDict edges;
    add_edge_pair(edges, a, b, 0.4, 0.5);
    EXPECT_EQ(weight_of(edges, a, b), 0.4);
    // 0.4 x 0.5 = 0.2 for the way back.
    EXPECT_EQ(weight_of(edges, b, a), 0.2);
    add_edge_pair(edges, a, b, 0.3, 0.5);  // lower: nothing changes
    EXPECT_EQ(weight_of(edges, a, b), 0.4);
    add_edge_pair(edges, a, b, 0.6, 0.1);  // forward raised, reverse 0.06 < 0.2 kept
    EXPECT_EQ(weight_of(edges, a, b), 0.6);
    EXPECT_EQ(weight_of(edges, b, a), 0.2);
    EXPECT_EQ(edges.size(), 2u);

    // Zero, negative and NaN weights leave the map without even an empty entry. A NaN that got in
    // would spoil later merges, as every ordered comparison with it is false.
    EdgeDict none;
    add_edge_pair(none, a, b, 0.0, 0.5);
    add_edge_pair(none, a, b, -1.0, 0.5);
    add_edge_pair(none, a, b, std::nan(""), 0.5);
    EXPECT_TRUE(none.empty());
    // A reverse factor of 0 makes the reverse weight 0, which is not stored, so only the forward
    // edge appears.
    add_edge_pair(none, a, b, 0.4, 0.0);
    EXPECT_EQ(none.size(), 1u);

    // For an edge from a fragment to itself both directions share one key: the reverse 0.4 x 0.5 =
    // 0.2 meets the forward 0.4 and the larger one stays.
    EdgeDict self;
    add_edge_pair(self, a, a, 0.4, 0.5);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(weight_of(self, a, a), 0.4);

    // The single-direction form merges by the same rule and adds nothing for the way back.
    EdgeDict one_way;
    add_edge(one_way, a, b, 0.3);
    add_edge(one_way, a, b, 0.2);
    EXPECT_EQ(one_way.size(), 1u);
    EXPECT_EQ(weight_of(one_way, a, b), 0.3);
}

TEST(EdgeToolkit, PathTexts) {
    // The extension starts at the last dot of the last component and is lower-cased. A dot that
    // opens the name does not start one, a closing dot gives ".", and a trailing slash is passed
    // over, so "dir/Main.JAVA/" still yields ".java".
    const std::pair<std::string_view, std::string_view> ext[] = {
        {"README", ""},          {".gitignore", ""}, {"Dockerfile.prod", ".prod"}, {"x/Y.TSX", ".tsx"},
        {"archive.tar.gz", ".gz"}, {"notes.", "."},  {"a/b/..", ""},               {"", ""},
        {"dir/Main.JAVA/", ".java"},
    };
    for (auto [path, want] : ext) EXPECT_EQ(util::lowercase_dot_extension(path), want) << path;

    // The stem keeps its case and loses only the last extension, so "Foo.test.ts" becomes
    // "Foo.test". Paths that end in no file name, such as "/" and "a/..", give an empty stem.
    const std::pair<std::string_view, std::string_view> stems[] = {
        {"src/Foo.test.ts", "Foo.test"}, {".bashrc", ".bashrc"}, {"Makefile", "Makefile"}, {"/", ""}, {"a/..", ""},
    };
    for (auto [path, want] : stems) EXPECT_EQ(file_stem_string(path), want) << path;

    // A path outside the root falls back to its bare file name. The root is compared by whole
    // components: "/repository" begins with the text "/repo" but does not lie under it.
    EXPECT_EQ(relative_path_lower("/repo/Src/Main.go", "/repo"), "src/main.go");
    EXPECT_EQ(relative_path_lower("/repo/Src/Main.go", "/elsewhere"), "main.go");
    EXPECT_EQ(relative_path_lower("/repository/a.py", "/repo"), "a.py");
    // The one rule of relative_to_root: the remaining components joined by single separators.
    EXPECT_EQ(relative_path_lower("/repo//x/./Y.py", "/repo/"), "x/y.py");
    // This form gives the same cleaned path with its letter case kept.
    EXPECT_EQ(path_relative_to_root("/repo//x/./Y.py", "/repo/"), "x/Y.py");
    // Here a path outside the root gives no value instead of its file name, while the root itself
    // gives an empty text; a caller has to tell these two results apart.
    EXPECT_EQ(relative_path_under_root("/repo/a//b.py", "/repo"), "a/b.py");
    EXPECT_EQ(relative_path_under_root("/repo", "/repo"), "");
    EXPECT_EQ(relative_path_under_root("a/b.py", ""), std::nullopt);  // nothing removed
    EXPECT_EQ(relative_path_under_root("/repository/a.py", "/repo"), std::nullopt);
    // With no root only the file name remains. A capital sigma becomes "ς" at the end of a word
    // and "σ" elsewhere, so lower-casing has to look at the neighbouring characters and cannot map
    // each one by itself.
    EXPECT_EQ(relative_path_lower("/repo/ΟΔΟΣ", std::nullopt), "οδος");  // final sigma
    EXPECT_EQ(relative_path_lower("/repo/ΣΑΣ.md", std::nullopt), "σασ.md");  // "." and a letter follow

    // Paths are compared by components, so doubled separators and "." make no difference.
    EXPECT_TRUE(same_path("a//b/./c", "a/b/c"));
    EXPECT_FALSE(same_path("a/b", "a/c"));
}

TEST(EdgeToolkit, FileIndexAndRepresentatives) {
    // Five fragments in four files: the first two share a path and so share one entry. From there
    // on entry numbers and fragment numbers differ, and fragment 3 belongs to entry 2.
    std::vector<Fragment> fragments = {frag("/repo/src/a/util.py", 1, 5), frag("/repo/src/a/util.py", 6, 9),
                                       frag("/repo/lib/Util.PY", 1, 3), frag("/other/x.py", 1, 2),
                                       frag("/repo/a/b/a/c.py", 1, 2)};
    const FileIndex index = build_file_index(fragments, "/repo", nullptr, FragmentsByName::Listed);
    // Entries stand in the order in which their files first appear. Unlike relative_path_lower,
    // the index keeps the full text of a path outside the root, so "/other/x.py" is not cut down
    // to "x.py".
    ASSERT_EQ(index.entries.size(), 4u);
    EXPECT_EQ(index.entries[0].rel_path_lower, "src/a/util.py");
    EXPECT_EQ(index.entries[1].rel_path_lower, "lib/util.py");
    EXPECT_EQ(index.entries[2].rel_path_lower, "/other/x.py");
    EXPECT_EQ(index.root, "/repo");
    EXPECT_EQ(index.fragments_by_file_name.at("util.py").size(), 3u);
    // Unless asked for, the fragments are not listed by file name; the rest of the index is the same.
    const FileIndex unnamed = build_file_index(fragments, "/repo");
    EXPECT_TRUE(unnamed.fragments_by_file_name.empty());
    ASSERT_EQ(unnamed.entries.size(), index.entries.size());
    for (size_t i = 0; i < index.entries.size(); ++i) {
        EXPECT_EQ(unnamed.entries[i].rel_path_lower, index.entries[i].rel_path_lower);
        EXPECT_EQ(unnamed.entries[i].representative, index.entries[i].representative);
    }
    EXPECT_EQ(unnamed.entries_by_segment, index.entries_by_segment);
    // A path outside the root keeps its whole text: its segments are "", "other" and "x.py".
    EXPECT_EQ(index.entries_by_segment.at("").size(), 1u);
    // The lists hold positions in entries, not in the fragments given to the builder.
    EXPECT_EQ(index.entries_by_segment.at("other"), std::vector<uint32_t>{2});
    // "a" occurs twice in a/b/a/c.py but lists the entry once.
    EXPECT_EQ(index.entries_by_segment.at("a"), (std::vector<uint32_t>{0, 3}));
    // The look-up gives one representative for each matching file, not each fragment, so the three
    // fragments named util.py yield two hits.
    auto hits = find_by_name_or_suffix(index, "util.py");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(*hits[0], fragments[0].id);  // equal tokens: the smaller start line
    EXPECT_EQ(*hits[1], fragments[2].id);

    // No fragments and no root are valid input: the index is empty and its root stays unset.
    const FileIndex empty = build_file_index({}, std::nullopt);
    EXPECT_TRUE(empty.entries.empty() && empty.entries_by_segment.empty() && !empty.root);

    // Representative: tokens 10, 30, 30 at lines 40 and 5 -> the 30 at line 5; then the smaller end line.
    std::vector<Fragment> one = {frag("f.py", 1, 9, 10), frag("f.py", 40, 50, 30), frag("f.py", 5, 20, 30),
                                 frag("f.py", 5, 8, 30)};
    EXPECT_EQ(representative_fragments_by_path(one).at("f.py"), one[3].id);
    // The overload over pointers chooses by the same rule: of the two fragments offered, 30 tokens
    // win over 10.
    std::vector<const Fragment*> refs = {&one[0], &one[1]};
    EXPECT_EQ(representative_fragments_by_path_refs(refs).at("f.py"), one[1].id);

    // Names are folded to lower case, so "Foo" and "FOO" share a key. A later call appends its id
    // and does not replace the earlier one, which leaves the ids in call order.
    DefinedNames names;
    index_defined_names(names, StringSet{"Foo", "bar"}, one[0].id);
    index_defined_names(names, StringSet{"FOO"}, one[1].id);
    EXPECT_EQ(names.at("foo"), (std::vector<FragmentId>{one[0].id, one[1].id}));
}

TEST(EdgeToolkit, LinkReference) {
    std::vector<Fragment> fragments = {frag("/repo/app.py", 1, 1),        frag("/repo/src/utils.py", 1, 1),
                                       frag("/repo/tests/utils.py", 1, 1), frag("/repo/app/models/a.rb", 1, 1),
                                       frag("/repo/app/models/b.rb", 1, 1), frag("/repo/include/foo.h", 1, 1),
                                       frag("/repo/pkg/util.py", 1, 1),    frag("/repo/charts/web/values.yaml", 1, 1)};
    const FileIndex index = build_file_index(fragments, "/repo");
    const FragmentId& src = fragments[0].id;
    // Keeps only the edges that leave src, since each link also stores an edge back. Sorting the
    // edges first gives the lists a fixed order to compare with.
    auto linked = [&](std::string_view ref) {
        EdgeDict edges;
        link_reference(src, ref, index, edges, 0.6, 0.5);
        std::vector<std::string> out;
        for (const EdgeEntry& e : sorted_edges(edges)) {
            if (e.source == src) out.emplace_back(e.target.path_view());
        }
        return out;
    };
    // A file name shared by several files links to each of them, up to the limit tested at the
    // end.
    EXPECT_EQ(linked("utils.py"), (std::vector<std::string>{"/repo/src/utils.py", "/repo/tests/utils.py"}));
    // No file is called "models", so the reference is matched against path segments and reaches
    // both files in that directory.
    EXPECT_EQ(linked("models"), (std::vector<std::string>{"/repo/app/models/a.rb", "/repo/app/models/b.rb"}));
    // The case of the reference does not matter.
    EXPECT_EQ(linked("Foo.H"), std::vector<std::string>{"/repo/include/foo.h"});
    // Slashes at either end are dropped before matching, which leaves "charts/web", a run of whole
    // segments in the path of values.yaml.
    EXPECT_EQ(linked("/charts/web/"), std::vector<std::string>{"/repo/charts/web/values.yaml"});
    // Nothing is left once the slashes are dropped; an empty reference must not match every file.
    EXPECT_TRUE(linked("///").empty());
    // Segments match whole or not at all: "util" is not the segment "util.py", so the extension is
    // needed.
    EXPECT_TRUE(linked("pkg/util").empty());
    EXPECT_EQ(linked("pkg/util.py"), std::vector<std::string>{"/repo/pkg/util.py"});
    EXPECT_TRUE(linked("app.py").empty());  // only the source itself

    // The reverse direction carries weight x reverse factor.
    EdgeDict edges;
    link_reference(src, "foo.h", index, edges, 0.6, 0.5);
    EXPECT_EQ(weight_of(edges, fragments[5].id, src), 0.3);

    // Ambiguity: 8 files of one name are linked, 9 are not (and the name does not fall back to paths).
    for (size_t n : {8u, 9u}) {
        // The source file has a different name, so it does not count towards the n candidates.
        std::vector<Fragment> many = {frag("/repo/main.c", 1, 1)};
        for (size_t i = 0; i < n; ++i) many.push_back(frag("/repo/d" + std::to_string(i) + "/common.h", 1, 1));
        const FileIndex big = build_file_index(many, "/repo");
        EdgeDict e;
        link_reference(many[0].id, "common.h", big, e, 0.6, 0.4);
        // Eight targets with an edge in each direction make 16 edges; with nine the reference is
        // dropped whole, not cut to the first eight.
        EXPECT_EQ(e.size(), n == 8 ? 16u : 0u) << n;
        EdgeDict p;
        link_path_reference(many[0].id, "common.h", big, p, 0.6, 0.4);
        EXPECT_EQ(p.size(), n == 8 ? 16u : 0u) << n;
    }
}

TEST(EdgeToolkit, RelativeImports) {
    // The order of the suffixes is the order of the attempts: "x.rb" is tried before a bare "x".
    const std::string_view rb[] = {".rb", ""};
    // The folder of the importing file comes first and the root second, each with every suffix: 2
    // bases x 2 suffixes = 4 candidates, best first.
    EXPECT_EQ(relative_import_candidates("lib/app/main.rb", "./models/user", rb),
              (std::vector<std::string>{"lib/app/models/user.rb", "lib/app/models/user", "models/user.rb", "models/user"}));
    // Three steps up from lib/app leave the root, and from the root itself even one step does, so
    // neither base yields a candidate.
    EXPECT_TRUE(relative_import_candidates("lib/app/main.rb", "../../../x", rb).empty());
    // Spaces around the reference are trimmed, and lib/app with one step up gives lib/x.
    EXPECT_EQ(relative_import_candidates("lib/app/main.rb", " ../x ", rb),
              (std::vector<std::string>{"lib/x.rb", "lib/x"}));  // the root base climbs above the root
    const std::string_view nix[] = {"", "/default.nix"};
    // The importing file lies at the root, so both bases are the same folder and its two
    // candidates are listed once, not twice.
    EXPECT_EQ(relative_import_candidates("default.nix", "./lib", nix), (std::vector<std::string>{"lib", "lib/default.nix"}));
    // A leading slash means the path starts at the root; the folder "a" of the importing file is
    // not tried.
    EXPECT_EQ(relative_import_candidates("a/b.nim", "/abs/x", std::vector<std::string_view>{".nim"}),
              (std::vector<std::string>{"abs/x.nim"}));

    std::vector<Fragment> fragments = {frag("/repo/lib/app/main.rb", 1, 3), frag("/repo/lib/app/models/user.rb", 1, 3),
                                       frag("/repo/models/user.rb", 1, 3)};
    const FileIndex index = build_file_index(fragments, "/repo");
    EdgeDict edges;
    // Candidates are looked up without regard to case, so "User" finds user.rb.
    EXPECT_TRUE(link_relative_import(fragments[0].id, "./models/User", rb, index, 0.65, 0.4, edges));
    EXPECT_EQ(weight_of(edges, fragments[0].id, fragments[1].id), 0.65);  // only the first candidate found
    // The two edges are the forward and the reverse one to lib/app/models/user.rb. The file
    // models/user.rb is also a candidate and also exists, but the search stops at the first hit.
    EXPECT_EQ(edges.size(), 2u);
    EdgeDict own;
    // The result says that a file was found, not that an edge was added: here the import leads
    // back to the source itself, which gives true and no edges.
    EXPECT_TRUE(link_relative_import(fragments[0].id, "./main", rb, index, 0.65, 0.4, own));
    EXPECT_TRUE(own.empty());
    EXPECT_FALSE(link_relative_import(fragments[0].id, "./missing", rb, index, 0.65, 0.4, own));
}

TEST(EdgeToolkit, ModuleNames) {
    // The path loses the root, everything up to a source folder, its extension, and a last part
    // that only stands for its folder, such as __init__, index or mod. So
    // app/src/main/kotlin/com/acme/Foo.kt becomes com.acme.Foo. A file that has nothing else left
    // gets an empty name. The folder src/main/java counts as a prefix only when something follows
    // it, and ".PY" stays because extensions are compared with their case.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/repo/src/pkg/mod/__init__.py", "pkg.mod"},
        {"/repo/app/src/main/kotlin/com/acme/Foo.kt", "com.acme.Foo"},
        {"/repo/app/src/test/java/com/acme/FooTest.java", "com.acme.FooTest"},
        {"/repo/packages/ui/index.ts", "ui"},
        {"/repo/scripts/run.py", "scripts.run"},
        {"/repo/src/lib/x.py", "lib.x"},
        {"/repo/src/__init__.py", ""},
        {"/repo/src/main/java", "main.java"},
        {"/repo/src/Foo.PY", "Foo.PY"},
        {"/repo/crate/src/mod.rs", ""},
    };
    for (auto [path, want] : cases) EXPECT_EQ(module_name_for_path(path, "/repo"), want) << path;
    // Without a root the path is taken as it stands.
    EXPECT_EQ(module_name_for_path("pkg/a.py", std::nullopt), "pkg.a");
}

TEST(EdgeToolkit, MatchCandidatesByNames) {
    // The repeated parser.h shows that the result keeps the order and the repeats of the
    // candidates.
    const std::vector<std::string> candidates = {"/repo/src/core/parser.h", "/repo/src/db", "/repo/lib/db.py",
                                                 "/repo/changed.py", "/repo/src/core/parser.h"};
    // Written with "./" and therefore different as text from the candidate it must exclude.
    const std::vector<std::string> changed = {"/repo/./changed.py"};
    auto match = [&](StringSet names) { return match_candidates_by_names(names, changed, candidates, "/repo"); };
    // A name with a slash matches the end of a candidate's path, ignoring case.
    EXPECT_EQ(match({"core/Parser.h"}), (std::vector<std::string>{candidates[0], candidates[4]}));
    // The candidate's extension may be left out of the name.
    EXPECT_EQ(match({"core/parser"}), (std::vector<std::string>{candidates[0], candidates[4]}));
    // The match has to begin at a component: "ore/parser" is only the tail of "core/parser".
    EXPECT_TRUE(match({"ore/parser"}).empty());
    EXPECT_EQ(match({"DB"}), std::vector<std::string>{"/repo/src/db"});  // 2 bytes: file names only
    // The only candidate of that name is the changed file itself, which is never proposed.
    EXPECT_TRUE(match({"changed.py"}).empty());
    EXPECT_TRUE(match({}).empty());
}

TEST(EdgeToolkit, Captures) {
    const util::Regex pair(R"((\w+)=(\w+))");
    // Pairs are drawn one at a time, each call going on from the end of the last match; a missing
    // value marks the end.
    CapturePairs pairs(pair, "a=1 b=2");
    EXPECT_EQ(pairs.next(), std::make_pair(std::string("a"), std::string("1")));
    EXPECT_EQ(pairs.next(), std::make_pair(std::string("b"), std::string("2")));
    EXPECT_EQ(pairs.next(), std::nullopt);
    const util::Regex one(R"(use (\w+))");
    // The list keeps text order and repeats, unlike the set form used further down.
    EXPECT_EQ(collect_capture_group1(one, "use a; use b; use a"), (std::vector<std::string>{"a", "b", "a"}));
    StringSet out{"x"};
    // The sets are added to what the target already holds: x, a and b make three, as the second x
    // is a duplicate.
    extend_name_set_from_sets(out, StringSet{"a"}, StringSet{"b", "x"});
    EXPECT_EQ(out.size(), 3u);
}

// Gives a set a fixed order for comparison. The order is by byte value, so capitals come before
// "_" and "_" before small letters; expected lists have to be written that way.
std::vector<std::string> sorted_words(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The words the walk over a text names, filed into the two sets it says they belong to.
CalledAndCapitalizedWords walked_word_sets(std::string_view text) {
    CalledAndCapitalizedWords out;
    // The two flags are independent: the word in "Foo (1)" is both called and capitalized and goes
    // into both sets.
    for_each_called_or_capitalized_word(text, [&](std::string_view word, bool called, bool capitalized) {
        if (called) out.called.emplace(word);
        if (capitalized) out.capitalized.emplace(word);
    });
    return out;
}

// The word walk classifies whole blocks of bytes: its runs must be those the pattern engine's `\w+` finds,
// at every length and place around the blocks' edges, with the bytes next to each class's range, bytes of
// 0x80 and above (well-formed letters and symbols among them, and ill-formed bytes) in and across blocks.
TEST(EdgeToolkit, WordWalkFindsTheRunsOfWordBytes) {
    const util::Regex word_run(R"re(\w+)re");
    const auto pattern_runs = [&](std::string_view text) {
        std::vector<std::pair<size_t, size_t>> runs;
        word_run.for_each(text, [&](const util::Match& m) {
            runs.emplace_back(m.whole().begin, m.whole().end);
            // Returning true asks for the next match; false would end the search after the first
            // run.
            return true;
        });
        return runs;
    };
    const auto walked_runs = [](std::string_view text) {
        std::vector<std::pair<size_t, size_t>> runs;
        util::for_each_pattern_word(text, [&](size_t begin, size_t end) { runs.emplace_back(begin, end); });
        return runs;
    };
    // The alphabet holds the neighbours of each word range: "/" and ":" around the digits, "@" and
    // "[" around the capitals, "`" and "{" around the small letters. The zero byte is appended
    // separately because a string built from a literal ends at its first zero.
    const std::string alphabet = std::string("aAzZ09_/:@[`{ \n\x7f\x80\xc3\xff") + std::string(1, '\0');
    // The seed is fixed, so a failing round number leads back to the same text on the next run.
    test_random::XorShift rng(0x9E3779B97F4A7C15ULL);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = test_random::text_of_bytes(rng, alphabet, static_cast<size_t>(round % 200));
        ASSERT_EQ(walked_runs(text), pattern_runs(text)) << round;
    }
    // Besides whole characters of two to four bytes there are ill-formed pieces: "\xe2\x82" lacks
    // its third byte, "\xc3" its second, "\xff" never occurs in UTF-8, and "\xed\xa0\x80" encodes
    // a surrogate.
    const std::string_view pieces[] = {"a", "Z", "_", "9", " ", "\n", "\u00e9", "\u4e2d", "\u20ac", "\u00a0",
                                       "\u0301", "\U0001d400", "\xe2\x82", "\xc3", "\xff", "\xed\xa0\x80"};
    for (int round = 0; round < 3000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, pieces, static_cast<size_t>(round % 120));
        ASSERT_EQ(walked_runs(text), pattern_runs(text)) << round;
    }
    // Long runs across block edges, and a text ending exactly at a block's end.
    for (size_t length : {63U, 64U, 65U, 127U, 128U, 129U, 200U}) {
        const std::string word(length, 'w');
        EXPECT_EQ(walked_runs(word), pattern_runs(word)) << length;
        // The leading space moves the word by one byte, so a run of 63 ends exactly at byte 64.
        const std::string spaced = " " + word + " x";
        EXPECT_EQ(walked_runs(spaced), pattern_runs(spaced)) << length;
        // With a length of 63 the first "é" takes bytes 63 and 64 and is split by a 64-byte edge;
        // the run must still come out as one.
        const std::string letters = std::string(length, 'w') + "\u00e9\u00e9" + std::string(length, 'v');
        EXPECT_EQ(walked_runs(letters), pattern_runs(letters)) << length;
    }
    // A word byte in the middle makes one run of three, any other byte two runs of one. Bytes from
    // 0x80 up stand alone here and are therefore ill-formed.
    for (unsigned c = 0; c < 256; ++c) {
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
        EXPECT_EQ(walked_runs(text), pattern_runs(text)) << c;
    }
}

// The word sets (and the walk over the same words) read ASCII texts without the regex engine; they must find
// what their patterns find.
TEST(EdgeToolkit, WordSetsFindWhatTheirPatternsFind) {
    using Words = std::vector<std::string>;
    // Both lists hold each word once, in the order sorted_words gives.
    struct Case {
        std::string_view text;
        Words called;
        Words capitalized;
    };
    // A match must start at a word boundary, so "9bar(2)" gives nothing, and neither does "éa(1)",
    // where "é" is a word character before the "a". White space, line ends included, may stand
    // between word and bracket. In the last case the ill-formed byte ends "Bad" and also keeps it
    // from the bracket, so it is capitalized but not called.
    const Case cases[] = {
        {"f(x) + g (y)\n", {"f", "g"}, {}},
        {"Foo\n\t (1) 9bar(2) _x(3) a.b(4)", {"Foo", "_x", "b"}, {"Foo"}},
        {"call\v\f\r( end", {"call"}, {}},
        {"A1B_c2 x1y aZ Q", {}, {"A1B_c2", "Q"}},
        {"tail(", {"tail"}, {}},
        {"tail   ", {}, {}},
        {"", {}, {}},
        // Not ASCII: the patterns' own Unicode reading.
        {"éa(1) Éb(2) xé(3) Zé", {"xé"}, {"Zé"}},
        {"caf\xc3\xa9 Bad\xff(1)", {}, {"Bad"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted_words(called_word_set(c.text)), c.called) << c.text;
        EXPECT_EQ(sorted_words(capitalized_word_set(c.text)), c.capitalized) << c.text;
    }

    // Random texts over the bytes that decide a match, against the patterns themselves.
    const util::Regex called(R"re(\b([A-Za-z_]\w*)\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    constexpr std::string_view ALPHABET = "aZq_09 (\t\n\v\f\r.)";
    test_random::XorShift rng(0x2545F4914F6CDD1DULL);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = test_random::text_of_bytes(rng, ALPHABET, round % 40);
        ASSERT_EQ(sorted_words(called_word_set(text)), sorted_words(capture_group1_set(called, text))) << text;
        ASSERT_EQ(sorted_words(capitalized_word_set(text)), sorted_words(capture_group1_set(capitalized, text))) << text;
        // The combined function and the walk must agree with the separate functions on the same
        // text, so callers can pick any of them.
        const CalledAndCapitalizedWords both = called_and_capitalized_word_sets(text);
        ASSERT_EQ(both.called, called_word_set(text)) << text;
        ASSERT_EQ(both.capitalized, capitalized_word_set(text)) << text;
        const CalledAndCapitalizedWords walked = walked_word_sets(text);
        ASSERT_EQ(walked.called, both.called) << text;
        ASSERT_EQ(walked.capitalized, both.capitalized) << text;
    }
    // The random alphabet above is pure ASCII; these cases also take the combined function and the
    // walk through text that is not.
    for (const Case& c : cases) {
        const CalledAndCapitalizedWords both = called_and_capitalized_word_sets(c.text);
        EXPECT_EQ(sorted_words(both.called), c.called) << c.text;
        EXPECT_EQ(sorted_words(both.capitalized), c.capitalized) << c.text;
        const CalledAndCapitalizedWords walked = walked_word_sets(c.text);
        EXPECT_EQ(sorted_words(walked.called), c.called) << c.text;
        EXPECT_EQ(sorted_words(walked.capitalized), c.capitalized) << c.text;
    }
}

// The script call words take a "$" where a word character stands before it, in place of the word after it.
TEST(EdgeToolkit, ScriptWordSetsFindWhatTheirPatternFinds) {
    using Words = std::vector<std::string>;
    // A "$" starts a word only where a boundary stands before it, that is, after a word character.
    // So "a$b(2)" gives "$b", while "$el(1)" after a space gives "el" and "$(x)" at the start
    // gives nothing. In "a$$c(5)" the first "$" is not followed by a bracket and the second has no
    // boundary before it, which leaves "c".
    const std::pair<std::string_view, Words> cases[] = {
        {"$(x) $el(1) a$b(2) a$1 (3) a$ (4) a$$c(5) x$y.z$w z$v", {"$", "$1", "$b", "c", "el"}},
        {"jQuery.$get(1) this.$emit (2) _$(3)", {"$", "emit", "get"}},
        {"Foo$Bar( é$x(1) Ω$(2)", {"$", "$Bar", "$x"}},
    };
    for (const auto& [text, called] : cases)
        EXPECT_EQ(sorted_words(script_called_and_capitalized_word_sets(text).called), called) << text;

    const util::Regex pattern(R"re(\b([A-Za-z_$]\w*)\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    // "$" is listed twice, which gives it two places among the bytes to draw from.
    constexpr std::string_view ALPHABET = "aZq_09$$ (\t\n\v.)";
    test_random::XorShift rng(0x9E3779B97F4A7C15ULL);
    for (int round = 0; round < 8000; ++round) {
        const std::string text = test_random::text_of_bytes(rng, ALPHABET, round % 24);
        const CalledAndCapitalizedWords both = script_called_and_capitalized_word_sets(text);
        ASSERT_EQ(sorted_words(both.called), sorted_words(capture_group1_set(pattern, text))) << text;
        ASSERT_EQ(sorted_words(both.capitalized), sorted_words(capture_group1_set(capitalized, text))) << text;
    }
}

// Text that is not ASCII is read character by character by the pattern's Unicode classes: letters and
// numbers of every kind are word characters (marks and connector punctuation are not), the Unicode
// spaces are white space, and ill-formed bytes leave the text to the pattern itself.
TEST(EdgeToolkit, ScriptWordSetsOfTextThatIsNotAsciiAreThoseThePatternFinds) {
    const util::Regex pattern(R"re(\b([A-Za-z_$]\w*)\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    // The numbers include a digit of another script, a Roman numeral and a fraction, and the
    // letters include a title-case one. Only "Z" can open a capitalized word, since the pattern
    // names A to Z and no other capitals.
    const std::string_view pieces[] = {
        "a", "Z", "_", "$", "0", " ", "(", ".", "\n", "\u00e9", "\u03a9", "\u0663", "\u216b", "\u00bd", "\u4e2d",
        "\u02b0", "\u01c5", "\u0301", "\u203f", "\u2014", "\u20ac", "\u00a0", "\u2028", "\u3000", "\u180e", "\u0085",
        "\xff", "\xc3"};
    test_random::XorShift rng(0xD1B54A32D192ED03ULL);
    for (int round = 0; round < 12000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, pieces, round % 20);
        const CalledAndCapitalizedWords both = script_called_and_capitalized_word_sets(text);
        // The expected set comes from the pattern engine itself, so the hand-written reading has
        // to follow the Unicode tables of that engine, not newer ones.
        ASSERT_EQ(sorted_words(both.called), sorted_words(capture_group1_set(pattern, text))) << text;
        ASSERT_EQ(sorted_words(both.capitalized), sorted_words(capture_group1_set(capitalized, text))) << text;
    }
}

// Every word reading, on texts of every kind of character the pattern engine tells apart: the sets and the
// walks find what the patterns find. A letter the engine's Unicode version does not know ends a word.
TEST(EdgeToolkit, WordReadingsOfAnyTextAreThoseThePatternsFind) {
    const util::Regex called(R"re(\b([A-Za-z_]\w*)\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    const util::Regex script_called(R"re(\b([A-Za-z_$]\w*)\s*\()re");
    using Words = std::vector<std::string>;
    const std::string later_letter = "\U00031350";
    // The unknown letter is no word character. It ends "Z", stands between "a" and its bracket,
    // and separates the first "$" from its bracket too; only the "$" in "y$(3)" is called.
    const std::string later = "Z" + later_letter + " a" + later_letter + "(1) x$" + later_letter + "(2) y$(3)";
    EXPECT_EQ(sorted_words(capitalized_word_set(later)), Words{"Z"});
    // The plain pattern has no "$", so even "y" is not followed directly by a bracket.
    EXPECT_EQ(sorted_words(called_word_set(later)), Words{});
    EXPECT_EQ(sorted_words(script_called_and_capitalized_word_sets(later).called), Words{"$"});
    EXPECT_EQ(sorted_words(script_called_and_capitalized_word_sets(later).capitalized), Words{"Z"});
    const std::string_view pieces[] = {"a", "Z", "q", "_", "0", "9", "$", " ", "  ", "(", ".", "\n", "\t"};
    test_random::XorShift rng(0x9FB21C651E98DF25ULL);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, pieces, round % 24, 3);
        const CalledAndCapitalizedWords both = called_and_capitalized_word_sets(text);
        ASSERT_EQ(sorted_words(both.called), sorted_words(capture_group1_set(called, text))) << text;
        ASSERT_EQ(sorted_words(both.capitalized), sorted_words(capture_group1_set(capitalized, text))) << text;
        ASSERT_EQ(both.called, called_word_set(text)) << text;
        ASSERT_EQ(both.capitalized, capitalized_word_set(text)) << text;
        const CalledAndCapitalizedWords walked = walked_word_sets(text);
        ASSERT_EQ(walked.called, both.called) << text;
        ASSERT_EQ(walked.capitalized, both.capitalized) << text;
        const CalledAndCapitalizedWords script = script_called_and_capitalized_word_sets(text);
        ASSERT_EQ(sorted_words(script.called), sorted_words(capture_group1_set(script_called, text))) << text;
        // "$" changes only the called words; the capitalized set is the same for scripts and other
        // text.
        ASSERT_EQ(script.capitalized, both.capitalized) << text;
    }
}

TEST(EdgeToolkit, AsciiTextIsFoundAtEveryLengthAndPosition) {
    // Every length around the eight-byte steps, with one byte above 0x7F at each position in turn.
    for (size_t n = 0; n <= 25; ++n) {
        // 0x7F is the highest ASCII byte and 0x80 the lowest above it, so a limit that is off by
        // one fails here. At n = 0 the empty text counts as ASCII.
        const std::string ascii(n, '\x7f');
        EXPECT_TRUE(is_ascii_text(ascii)) << n;
        for (size_t at = 0; at < n; ++at)
            for (const char high : {'\x80', '\xc3', '\xff'}) {
                std::string text = ascii;
                text[at] = high;
                EXPECT_FALSE(is_ascii_text(text)) << n << " " << at;
            }
    }
}

TEST(EdgeWeights, Tables) {
    EXPECT_EQ(edge_kind_rows().size(), 119u);
    // As many distinct names as rows means no kind is listed twice; adding a row means changing
    // both counts.
    StringSet kinds;
    for (const EdgeKindRow& row : edge_kind_rows()) kinds.emplace(row.kind);
    EXPECT_EQ(kinds.size(), 119u);
    // The order of the rows is part of the contract, since a kind's index is its row position.
    EXPECT_EQ(edge_kind_rows().front().kind, "containment");
    EXPECT_EQ(edge_kind_rows().back().kind, "prisma_client");
    EXPECT_EQ(edge_weight("containment").weight, 0.5);
    EXPECT_EQ(edge_weight("containment").reverse_factor, 0.7);
    EXPECT_EQ(edge_weight("config_code").weight, 0.35);
    EXPECT_EQ(edge_weight("shell_call").reverse_factor, 0.35);
    // A factor of 1.0 gives both directions the same weight.
    for (std::string_view k : {"sibling", "cochange", "citation", "test_reverse"}) EXPECT_EQ(edge_weight_named(k).reverse_factor, 1.0);
    for (std::string_view k : {"sibling", "go_same_package", "rust_same_crate", "jvm_same_package", "dotnet_same_namespace"}) {
        EXPECT_EQ(edge_weight_named(k).weight, 0.05);
    }
    // This look-up reports an unknown kind with a null pointer, where edge_weight_named throws.
    EXPECT_EQ(find_edge_weight("no_such_kind"), nullptr);

    EXPECT_EQ(language_weight_rows().size(), 18u);
    // The table key is "csharp"; the other spelling has no row and gives null.
    EXPECT_EQ(language_weights("c_sharp"), nullptr);
    // Compared by value: these languages have equal numbers, which does not mean that they share a
    // row.
    EXPECT_EQ(*language_weights("jsx"), *language_weights("javascript"));
    EXPECT_EQ(*language_weights("tsx"), *language_weights("typescript"));
    EXPECT_EQ(*language_weights("kotlin"), *language_weights("go"));
    EXPECT_EQ(*language_weights("c"), *language_weights("ruby"));
    EXPECT_EQ(*language_weights("csharp"), *language_weights("swift"));
    EXPECT_EQ(language_weights_for_path("x/Prog.cs"), *language_weights("csharp"));
    // A path whose extension has no language, or that has no extension, gets the default weights
    // and not an error.
    EXPECT_EQ(language_weights_for_path("a.lua"), DEFAULT_LANGUAGE_WEIGHTS);
    EXPECT_EQ(language_weights_for_path("run.zsh"), *language_weights("shell"));
    EXPECT_EQ(language_weights_for_path("Makefile"), DEFAULT_LANGUAGE_WEIGHTS);
    EXPECT_EQ(required_language_weights("python", "python weights").call, 0.65);
}

// A kind the table lacks: written as a literal it stops the build (checked here by the index the literal
// would get); named at run time it is an error that names the kind, and the process goes on.
static_assert(edge_kind_index("no_such_kind") == EDGE_KIND_COUNT);
// An empty kind is allowed at compile time, whether made from "" or by default; it names no row.
static_assert(EdgeKind("go_import").name() == "go_import" && EdgeKind("").empty() && EdgeKind().empty());
static_assert(EdgeKind("prisma_client").index() == EDGE_KIND_COUNT - 1);
// As with kinds, the count itself stands for "not found", one past the last valid index, so it
// must be checked before it is used to index the table.
static_assert(language_weight_index("c_sharp") == LANGUAGE_WEIGHT_COUNT);

TEST(EdgeWeights, MissingKindIsReportedByName) {
    try {
        (void)edge_weight_named("no_such_kind");
        // Reached only when the call above returns without throwing.
        ADD_FAILURE() << "no error for a missing kind";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "no entry found for key \"no_such_kind\"");
    }
    // An empty kind passes the compiler, so its missing row shows only at run time, as the same
    // type of error.
    EXPECT_THROW((void)edge_weight(EdgeKind()), std::logic_error);
    // Every row is reached by its own name, and the checked kinds agree with the run-time look-up.
    for (const EdgeKindRow& row : edge_kind_rows()) EXPECT_EQ(&edge_weight_named(row.kind), &row.weight) << row.kind;
    // Addresses are compared, not values: the look-ups hand out the table's own entry, not a copy.
    EXPECT_EQ(&edge_weight("cochange"), find_edge_weight("cochange"));
    EXPECT_EQ(&required_language_weights("swift", "swift weights"), language_weights("swift"));
}

TEST(EdgeWeights, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes only its own
    // slot, so no lock is needed and nothing is reallocated under a running thread.
    std::vector<const EdgeWeight*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] { seen[i] = &edge_weight_named("cochange"); });
    }
    // Joining makes the writes visible to the checks below; a thread destroyed while still
    // joinable would end the process.
    for (auto& t : threads) t.join();
    for (const EdgeWeight* w : seen) EXPECT_EQ(w, seen[0]);
}

}  // namespace
}  // namespace toolkit_test
}  // namespace quarvel::edges
