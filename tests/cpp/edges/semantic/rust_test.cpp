// The Rust builder's readings of a text against the patterns that define them: the byte scans that
// read ASCII text must find exactly what the Unicode-aware patterns find, on hand-picked lines and on
// many random texts made of the pieces those patterns turn on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "edges/resolve.hpp"
#include "edges/semantic/rust.hpp"
#include "support/random_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace rust_test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the set into a sorted vector, so two sets compare by content whatever order they iterate
// in, and a failed comparison prints lists that can be read side by side.
std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The defining patterns, matched one after another over the whole text.
struct Reference {
    // The visibility's bracket must touch `pub`, so `pub(crate) enum Kind` gives Kind while `pub
    // (crate) trait Skipped` gives nothing. The name needs an ASCII capital first, which leaves
    // out `type lower`. Since `\s` takes in newlines, `struct\nFoo;` still counts as a definition.
    util::Regex type_def{R"re((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|type|union)\s+([A-Z]\w*))re"};
    // Only `async` may stand between the visibility and `fn`, so `pub unsafe fn skipped` is not
    // found, and neither is `fn Upper`, whose name starts with a capital.
    util::Regex fn_def{R"re((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+([a-z_]\w*))re"};
    // A semicolon or brace must follow the name, if need be on a later line: `mod c\n;` gives c,
    // `mod g h;` nothing. Unlike the two patterns above, this one accepts plain `pub` only, so
    // `pub(crate) mod e;` is passed over.
    util::Regex mod{R"re((?m)^\s*(?:pub\s+)?mod\s+(\w+)\s*[;{])re"};
    // The generics end at the first `>`, and white space must come next. So `impl<T: Clone> Show
    // for Wrap<T>` gives (Show, Wrap), while the nested `impl<T: Into<String>> A for B` and the
    // unspaced `impl<>G for H` give nothing.
    util::Regex impl_for{R"re((?m)^\s*impl(?:<[^>]*>)?\s+(\w+)\s+for\s+(\w+))re"};
    util::Regex pub_use{R"re((?m)^\s*pub\s+use\s+([\w:]+))re"};
    // Anchored at a line start with no visibility allowed, so a `pub use` line is left to the
    // pattern above, and in `use a::b;  use c::d;` only the first path is read.
    util::Regex use{R"re((?m)^\s*use\s+([\w:]+(?:::\{[^}]+\})?))re"};
    util::Regex type_ref{R"re(\b([A-Z]\w*)\b)re"};
    // The name takes at least two characters, so `__(d)` is a call but `_(c)` and `x (` are not.
    // An opening `<` counts as well as a bracket, which lets `other_call<T>(x)` through.
    util::Regex call{R"re(\b([a-z_]\w+)\s*[(<])re"};
    util::Regex path{R"re(\b\w+(?:::\w+)+)re"};

    // Words that never count as a use. The capitalized ones (Some, None, Ok, Err) matter to the
    // type references, the lower-case ones to the calls.
    static bool keyword(std::string_view w) {
        static const std::vector<std::string_view> words = {
            "if", "else", "for", "while", "loop", "match", "return", "break", "continue", "let", "mut", "ref",
            "fn", "pub", "mod", "use", "struct", "enum", "trait", "impl", "type", "where", "as", "in", "self",
            "super", "crate", "extern", "async", "await", "move", "unsafe", "const", "static", "dyn", "box",
            "true", "false", "Some", "None", "Ok", "Err", "vec", "println", "eprintln", "format", "write",
            "writeln", "panic", "assert", "assert_eq", "assert_ne", "debug_assert", "todo", "unimplemented",
            "unreachable", "cfg", "derive", "allow", "deny", "warn"};
        return std::find(words.begin(), words.end(), w) != words.end();
    }

    // Reads the text once with the builder's scan and once with each line pattern, then compares
    // kind by kind. The text is streamed into each message because it is the only clue to which
    // input failed.
    void expect_line_facts(const std::string& text) const {
        const RustLineFacts got = rust_line_facts(text);
        EXPECT_EQ(sorted(got.type_definitions), sorted(capture_group1_set(type_def, text))) << text;
        EXPECT_EQ(sorted(got.function_definitions), sorted(capture_group1_set(fn_def, text))) << text;
        EXPECT_EQ(sorted(got.declared_modules), sorted(capture_group1_set(mod, text))) << text;
        Pairs impls;
        CapturePairs reader(impl_for, text);
        while (auto pair = reader.next()) impls.push_back(*pair);
        // Compared unsorted: the scan must report the pairs in text order, repeats included.
        EXPECT_EQ(got.impl_pairs, impls) << text;
        EXPECT_EQ(got.reexports, collect_capture_group1(pub_use, text)) << text;
        EXPECT_EQ(sorted(got.use_paths), sorted(capture_group1_set(use, text))) << text;
        // The two single-purpose readers must agree with the combined reading, so a change to one
        // of them has to be made in the other too.
        EXPECT_EQ(sorted(rust_use_paths(text)), sorted(got.use_paths)) << text;
        EXPECT_EQ(sorted(rust_declared_modules(text)), sorted(got.declared_modules)) << text;
    }

    // Rebuilds the name uses from the raw pattern matches plus the filters applied here, so these
    // lambdas are part of the definition that the scan is held to.
    void expect_name_uses(const std::string& text) const {
        const RustNameUses got = rust_name_uses(text);
        StringSet type_refs, calls, method_calls;
        type_ref.for_each(text, [&](const util::Match& m) {
            if (!keyword(m.str(text, 1))) type_refs.emplace(m.str(text, 1));
            return true;
        });
        call.for_each(text, [&](const util::Match& m) {
            const std::string_view n = m.str(text, 1);
            // Byte offset of the name, needed because the filters below look at what stands just
            // before it.
            const size_t s = m.groups[1]->begin;
            // Drops keywords, names reached through a path (`bar::baz(2)`) and names being defined
            // (`fn defined(`). The check on `s` must come before `s - 2`, which would wrap around
            // for a name at the start of the text. What remains is a method call if a dot precedes
            // it, as in `self.method(3)`, and otherwise a plain call.
            if (keyword(n) || (s >= 2 && text.substr(s - 2, 2) == "::") ||
                trim_end_unicode_white_space(std::string_view(text).substr(0, s)).ends_with("fn"))
                return true;
            (s >= 1 && text[s - 1] == '.' ? method_calls : calls).emplace(n);
            return true;
        });
        Pairs pairs;
        path.for_each(text, [&](const util::Match& m) {
            const std::string chain(m.str(text, 0));
            std::vector<std::string> parts;
            // Cuts the chain at each `::`; the last part has no separator after it and ends the
            // loop. `a::b::c::d` becomes a, b, c, d.
            for (size_t at = 0;;) {
                const size_t sep = chain.find("::", at);
                parts.push_back(chain.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
                if (sep == std::string::npos) break;
                at = sep + 2;
            }
            // Neighbouring parts form the pairs, here (a, b), (b, c) and (c, d).
            for (size_t k = 0; k + 1 < parts.size(); ++k) {
                std::pair<std::string, std::string> pair(parts[k], parts[k + 1]);
                // Keeps the first appearance only, so a later `a::b` adds nothing. A linear search
                // serves instead of a set because the order of the pairs is compared below.
                if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
            }
            return true;
        });
        EXPECT_EQ(sorted(got.type_refs), sorted(type_refs)) << text;
        EXPECT_EQ(sorted(got.calls), sorted(calls)) << text;
        EXPECT_EQ(sorted(got.method_calls), sorted(method_calls)) << text;
        EXPECT_EQ(got.path_pairs, pairs) << text;
    }
};

// Compiles the patterns once, on first use, and shares them among the tests, which call this for
// tens of thousands of texts.
const Reference& reference() {
    static const Reference r;
    return r;
}

// No expected values are listed: the patterns supply them, so covering a new case takes only
// another text in the list.
TEST(RustReadingTest, LineFactsAndNameUsesOnHandPickedTexts) {
    const std::vector<std::string> texts = {
        "pub struct Foo;\nstruct Bar<T>(T);\npub(crate) enum Kind {}\npub (crate) trait Skipped {}\n",
        "pub(in crate::a) type Alias = u8;\nunion U { a: u8 }\nstructs Nope;\ntype lower = u8;\n",
        "pub async fn go() {}\nasync fn run(x: u8) {}\npub(super) fn helper<T>() {}\nasyncfn no() {}\n",
        "fn Upper() {}\nfn _private() {}\n  \n\t\v\f\r  fn spaced() {}\npub unsafe fn skipped() {}\n",
        "mod a;\npub mod b {\n}\nmod c\n;\nmod d {}\npub(crate) mod e;\nmodx f;\nmod g h;\n",
        "impl Trait for Type {}\nimpl<T: Clone> Show for Wrap<T> {}\nimpl<T: Into<String>> A for B {}\n",
        "impl<> E for F {}\nimpl<>G for H {}\nimpl Foo {}\nimpl dyn Trait for X {}\nimpl A for\n  B {}\nimpl<T\n> Multi for Line {}\nimpl A forB {}\n",
        "use a::b::{C, D};\nuse std::io;\npub use crate::x::Y;\npub use z;\nuse ::root::Item;\nusefoo x;\n",
        "  use a::b;  use c::d;\n\n\n   pub use p::Q;\npub use p::Q;\n",
        "struct\nFoo;\nfn\n\nbar() {}\npub\nfn split() {}\n",
        "let x = foo(1) + bar::baz(2) + Type::new() + self.method(3) + v.iter().map(f);\n",
        "fn defined(a: A) -> B { other_call<T>(x) }\nconst X: u8 = _x(1);\nx (\n) ; y\t<z>\n",
        "a::b::c::d; a::b; ::e::f; g:::h; i::j:: k; Some(x) None Ok(()) Err(e) vec![1] println!(\"\")\n",
        "9abc(x) _a(b) _(c) __(d) x::y::z(w) crate::a::B::c()\n",
        "pub struct Caf\xc3\xa9;\nfn caf\xc3\xa9() {}\nmod \xc3\xa9t\xc3\xa9;\nuse a::\xc3\xa9;\nimpl T for \xc3\x89 {}\n",
        "",
        "\n",
        "fn",
        "pub",
        "impl<",
        "pub(",
        "mod x",
        "use ",
    };
    for (const std::string& text : texts) {
        reference().expect_line_facts(text);
        reference().expect_name_uses(text);
    }
}

TEST(RustReadingTest, LineFactsAndNameUsesOnRandomTexts) {
    // Pieces the patterns turn on, with words, white space of every kind, and now and then a non-ASCII
    // letter (which sends the text to the patterns themselves).
    const std::vector<std::string> pieces = {
        "pub", "pub(crate)", "pub(", ")", "async", "fn", "struct", "enum", "trait", "type", "union", "mod", "impl",
        "impl<T>", "<", ">", "for", "use", "::", ":", "{", "}", ";", "(", ".", "self", "super", "Foo", "Bar",
        "foo", "bar", "_x", "x", "T", "9", "Some", "None", "vec", "\n", "\n", "\n", " ", " ", " ", "\t", "\r", "\v",
        "\f", "a::b", "A::new", "crate", "\xc3\xa9",
    };
    // A fixed seed repeats the same texts on every run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(20240611);
    // Both ends are inclusive, hence the `- 1`. Pieces listed three times, such as the newline,
    // are drawn three times as often, which gives the line patterns more line starts to match.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t n = length(rng);
        for (size_t k = 0; k < n; ++k) {
            const std::string& piece = pieces[pick(rng)];
            // The letter survives only in rounds 0, 4, 8 and so on; elsewhere the draw is spent
            // and the text comes out shorter.
            if (piece == "\xc3\xa9" && round % 4 != 0) continue;  // most texts stay ASCII
            text += piece;
            // About two pieces in three get no space after them, so words also run together, as in
            // `pubfn`, and test the word boundaries.
            if (rng() % 3 == 0) text += ' ';
        }
        reference().expect_line_facts(text);
        reference().expect_name_uses(text);
        // Stops after the first round with a mismatch, once both comparisons have reported, so
        // that one bad text does not flood the log.
        if (HasFailure()) break;
    }
}

// Texts with characters that are not ASCII, of every kind the pattern engine tells apart (letters, marks,
// Unicode white space, ill-formed bytes) among the pieces the patterns turn on: one reading of every text.
TEST(RustReadingTest, LineFactsAndNameUsesOfTextsThatAreNotAscii) {
    const std::string_view pieces[] = {
        "pub", "pub(crate)", "pub(", ")", "async", "fn", "struct", "enum", "trait", "type", "union", "mod", "impl",
        "impl<T>", "<", ">", "for", "use", "::", ":", "{", "}", ";", "(", ".", "Foo", "foo", "_x", "x", "T", "9",
        "Some", "\n", "\n", " ", " ", "\t", "a::b", "A::new"};
    // Seeded with a constant, so that the failing text of one run turns up again in the next.
    test_random::XorShift rng(0x6C62272E07BB0142ULL);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, pieces, round % 32, 4);
        reference().expect_line_facts(text);
        reference().expect_name_uses(text);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace rust_test
}  // namespace quarvel::edges
