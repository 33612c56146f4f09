// The text scanners of the Go and Rust builders (their edges and discovery are covered by the declarative
// cases under tests/fixtures/edges/go and rust).
#include <gtest/gtest.h>

#include <algorithm>

#include "edges/semantic/go.hpp"
#include "edges/semantic/rust.hpp"
#include "support/random_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace go_rust_test {
namespace {

// Checks the text scanners in two ways: against small tables of expected values, and, for the Go
// name uses, against other readings of the same text. One such reading is a second run with a
// non-ASCII comment added, the other a plain regex model run over 20,000 generated texts. Set
// results pass through this helper first, so no comparison depends on a set's iteration order.
// Qualified names are compared unsorted, since their order of first appearance is part of the
// result.
std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

using Words = std::vector<std::string>;

TEST(GoScannerTest, ImportPaths) {
    struct Case {
        const char* text;
        Words want;
    };
    // Every want list is in sorted order, because the scanner's set is sorted before the
    // comparison. The rows also pin that only the first string of a block line counts ("a", not
    // "b"), that a semicolon separates specs, and that "imports" is not the keyword.
    const Case cases[] = {
        {"import \"fmt\"\n", {"fmt"}},
        {"import f \"fmt\"\nimport . \"os\"\nimport _ \"embed\"\n", {"embed", "fmt", "os"}},
        {"import (\n\t\"fmt\"\n\n\t// c\n\tyaml \"corp/x/yaml\"\n)\nfoo \"bar\"\n", {"corp/x/yaml", "fmt"}},
        {"import (\r\n\t\"a\" \"b\"\r\n)\r\n", {"a"}},
        // A list closed on the import line opens no block: the line after it is not a spec.
        {"import ( \"fmt\" )\nfoo \"bar\"\n", {"fmt"}},
        {"import (\"fmt\"; \"os\")\n", {"fmt", "os"}},
        {"import (\"fmt\"\n\t\"os\"\n)\nfoo \"bar\"\n", {"fmt", "os"}},
        {"imports := 1\nx := \"y\"\n", {}},
        {"  import   \"indented\"", {"indented"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(go_import_paths(c.text)), c.want) << c.text;
}

TEST(GoScannerTest, PackageAndNameUses) {
    // The first package clause wins: "store" is returned although "package other" follows, and the
    // comments around it are not read as part of the name.
    EXPECT_EQ(go_package_name("// doc\npackage store // x\npackage other\n"), std::optional<std::string>("store"));
    EXPECT_EQ(go_package_name("func main() {}"), std::nullopt);

    const GoNameUses uses = go_name_uses(
        "x := NewServer(cfg)\n"
        "srv.Start()\n"
        "r := bytes.NewReader(b)\n"
        "func Handle(w W) {}\n"
        "func (s *Server) Serve() {}\n"
        "type Config struct{}\n");
    // Handle follows "func" directly, so it is no call. Serve follows the receiver's ")" instead
    // and therefore counts as one, although the line declares it.
    EXPECT_EQ(sorted(uses.calls), (Words{"NewServer", "Serve"}));
    EXPECT_EQ(sorted(uses.method_calls), (Words{"NewReader", "Start"}));
    // Names after a dot (Start, NewReader) and after "type" (Config) are left out, while a name
    // after "func" stays in, which is why Handle appears here but not among the calls.
    EXPECT_EQ(sorted(uses.capitalized_words), (Words{"Handle", "NewServer", "Serve", "Server", "W"}));
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(uses.qualified_names, (std::vector<Pair>{{"srv", "Start"}, {"bytes", "NewReader"}}));
    EXPECT_TRUE(is_go_path("x.GO"));
    EXPECT_FALSE(is_go_path("go.mod"));
    EXPECT_FALSE(is_go_path(".go"));
}

// A trailing comment holding one non-ASCII character adds no use: the one walk over the words reads the text
// with it as without it.
TEST(GoScannerTest, NameUsesOfTheWordWalkAreThePatterns) {
    const char* texts[] = {
        "x := NewServer(cfg)\nsrv.Start()\nr := bytes.NewReader(b)\nfunc Handle(w W) {}\n",
        "func (s *Server) Serve() {}\ntype Config struct{}\ntypeName Foo\nmyfunc Bar()\n",
        "a.B.C(x)\nab.Cd.Ef\nx.y.Z\npkg.Type.field\n_x.Y\nx9.Y\nq.r\na1b.C2\n",
        "Call\t\n (1)\nCall \v\f(2)\n.Method (3)\n. Spaced(4)\nfunc\tNamed(5)\ntype\nT\n",
        "X(Y(Z(1)))\n9Abc(x)\nA_b(x)\n_C(x)\nfoo.Bar.Baz()\nfoo.Bar; foo.Bar\nzz.Q\nzz.Q\n",
        "Trailing",
        "",
    };
    using Pair = std::pair<std::string, std::string>;
    for (const char* text : texts) {
        const GoNameUses walk = go_name_uses(text);
        // The added text starts with a line break so that it cannot lengthen the last word:
        // "Trailing" must still end where it did.
        const GoNameUses patterns = go_name_uses(std::string(text) + "\n// \xc3\xa9");
        EXPECT_EQ(sorted(walk.calls), sorted(patterns.calls)) << text;
        EXPECT_EQ(sorted(walk.method_calls), sorted(patterns.method_calls)) << text;
        EXPECT_EQ(sorted(walk.capitalized_words), sorted(patterns.capitalized_words)) << text;
        EXPECT_EQ(walk.qualified_names, patterns.qualified_names) << text;
    }
    // The part before the dot needs two characters and a lower-case start. "ab.Cd" uses up Cd, so
    // Cd.Ef gives no pair; "x.y.Z" gives none as y is too short; "x.yy.Z" gives yy and Z.
    const GoNameUses uses = go_name_uses("ab.Cd.Ef()\nx.y.Z\nx.yy.Z\n");
    EXPECT_EQ(uses.qualified_names, (std::vector<Pair>{{"ab", "Cd"}, {"yy", "Z"}}));
}

// The name uses are what the three patterns find, with the same reading of what precedes a use, on random
// texts of the pieces the patterns turn on and characters that are not ASCII of every kind.
TEST(GoScannerTest, NameUsesAreThoseThePatternsFind) {
    const util::Regex call(R"re(\b([A-Z]\w*)\s*\()re");
    const util::Regex capitalized(R"re(\b([A-Z]\w*)\b)re");
    const util::Regex qualified(R"re(\b([a-z]\w+)\.([A-Z]\w*))re");
    // Trimming lets a use see past white space to what precedes it, so ". Spaced(4)" is a method
    // call and "func\tNamed(5)" a declaration.
    const auto before = [](std::string_view text, size_t begin) {
        return trim_end_unicode_white_space(text.substr(0, begin));
    };
    const std::string_view pieces[] = {"A", "Bc", "x", "yy", "a1", "_", "9", ".", "(", " ", "\n", "\t", "func",
                                       "type", "New", "pkg"};
    // The seed is fixed so that a failing text comes up again on the next run.
    test_random::XorShift rng(0xBF58476D1CE4E5B9ULL);
    using Pair = std::pair<std::string, std::string>;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, pieces, round % 24, 4);
        StringSet calls, method_calls, words;
        call.for_each(text, [&](const util::Match& m) {
            const std::string_view p = before(text, m.groups[1]->begin);
            // This is a test on the ending, not on a whole word: "myfunc Bar()" drops Bar just as
            // "func Bar()" does. The "func" check comes first, so such a name enters neither set.
            if (!p.ends_with("func")) (p.ends_with('.') ? method_calls : calls).emplace(m.str(text, 1));
            return true;
        });
        capitalized.for_each(text, [&](const util::Match& m) {
            const std::string_view p = before(text, m.groups[1]->begin);
            if (!p.ends_with('.') && !p.ends_with("type")) words.emplace(m.str(text, 1));
            return true;
        });
        std::vector<Pair> pairs;
        qualified.for_each(text, [&](const util::Match& m) {
            Pair pair(m.str(text, 1), m.str(text, 2));
            // A repeated pair keeps its first place only: "foo.Bar; foo.Bar" gives one entry.
            if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
            return true;
        });
        const GoNameUses uses = go_name_uses(text);
        // ASSERT ends the test at the first differing text, where EXPECT could report thousands of
        // them.
        ASSERT_EQ(sorted(uses.calls), sorted(calls)) << text;
        ASSERT_EQ(sorted(uses.method_calls), sorted(method_calls)) << text;
        ASSERT_EQ(sorted(uses.capitalized_words), sorted(words)) << text;
        ASSERT_EQ(uses.qualified_names, pairs) << text;
    }
}

TEST(RustScannerTest, ModulesUsesAndModuleNames) {
    const std::string text =
        "use crate::net::{Socket, Addr};\n"
        "use std::io;\n"
        "pub use a::b::C;\n"
        "pub mod shapes;\n"
        "mod inner {\n"
        "pub(crate) mod hidden;\n"
        "    mod net;\n";
    // A braced list is cut at its brace, which leaves the path with its trailing "::". The "pub
    // use" line adds nothing.
    EXPECT_EQ(sorted(rust_use_paths(text)), (Words{"crate::net::", "std::io"}));
    // A module with a body (inner) counts like one ending in a semicolon, and indentation does not
    // matter. The "pub(crate)" form is not read, so hidden is absent.
    EXPECT_EQ(sorted(rust_declared_modules(text)), (Words{"inner", "net", "shapes"}));

    struct Case {
        const char* path;
        const char* want;
    };
    // lib.rs and mod.rs take the name of their directory, as a/b/mod.rs gives "b". With no
    // directory, or only ".", ".." or the root, the file's own stem is used. Other files, main.rs
    // included, keep their stem, and the result is lower-cased.
    const Case cases[] = {
        {"src/lib.rs", "src"}, {"a/b/mod.rs", "b"}, {"Net.rs", "net"},  {"src/main.rs", "main"},
        {"lib.rs", "lib"},     {"mod.rs", "mod"},   {"./mod.rs", "mod"}, {"../lib.rs", "lib"},
        {"/lib.rs", "lib"},    {"/r/Src/LIB.RS", "src"},
    };
    for (const Case& c : cases) EXPECT_EQ(rust_module_name(c.path), c.want) << c.path;
    EXPECT_TRUE(is_rust_path("lib.RS"));
    EXPECT_FALSE(is_rust_path(".rs"));
}

}  // namespace
}  // namespace go_rust_test
}  // namespace quarvel::edges
