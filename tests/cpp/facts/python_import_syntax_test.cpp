// The one reader of Python import syntax, against the pattern each of its readings stands for: the import
// lines and from-import lines of the facts, the imported names of the test pairing, the from-imports of a
// changed line and the statements of the name-binding road. Random texts of the patterns' words and
// separators, with characters that are not ASCII of every kind the pattern engine tells apart.
#include "facts/python_import_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/random_text.hpp"
#include "util/regex.hpp"

namespace quarvel::facts {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view WORDS[] = {"import", "from", "m.n", ".", "x", "_9", "(", ",", "#", " ", "  ", "\n",
                                      "\n", "\r", "\t", "\v", "\f", "\x1c", "importer", "fromage", "*", "import("};

Strings group_by_pattern(const util::Regex& pattern, std::string_view text, size_t group) {
    Strings out;
    pattern.for_each(text, [&](const util::Match& m) {
        out.emplace_back(m.has(group) ? m.str(text, group) : std::string_view());
        return true;
    });
    return out;
}

TEST(PythonImportSyntax, LineReadingsAreThoseThePatternsFind) {
    const util::Regex imports(R"re((?m)^\s*import\s+([\w.]+))re");
    const util::Regex froms(R"re((?m)^\s*from\s+([\w.]+)\s+import\s+(.+))re");
    const util::Regex names(R"re((?m)^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))re");
    using Match = std::tuple<std::string, std::string, size_t>;
    test_random::XorShift rng(0xA0761D6478BD642FULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, WORDS, round % 24, 4);
        Strings imported;
        for_each_python_import_line(text, [&](std::string_view module) { imported.emplace_back(module); });
        ASSERT_EQ(imported, group_by_pattern(imports, text, 1)) << text;

        std::vector<Match> from, from_by_pattern;
        for_each_python_from_import_line(text, [&](std::string_view module, std::string_view list, size_t end) {
            from.emplace_back(module, list, end);
        });
        froms.for_each(text, [&](const util::Match& m) {
            from_by_pattern.emplace_back(m.str(text, 1), m.str(text, 2), m.whole().end);
            return true;
        });
        ASSERT_EQ(from, from_by_pattern) << text;

        Strings named, named_by_pattern;
        for_each_python_imported_name(text, [&](std::string_view name) { named.emplace_back(name); });
        names.for_each(text, [&](const util::Match& m) {
            named_by_pattern.emplace_back(m.has(1) ? m.str(text, 1) : m.str(text, 2));
            return true;
        });
        ASSERT_EQ(named, named_by_pattern) << text;
    }
}

// A changed line's from-imports are found anywhere in it, the module any run of characters other than white
// space; the list is the rest of the line (an ill-formed character ends it, and another from-import may
// follow).
TEST(PythonImportSyntax, FromImportsOfALineAreThoseThePatternFinds) {
    const util::Regex pattern(R"re(from\s+(\S+)\s+import\s+(.+))re");
    const std::string_view words[] = {"from", "import", "'m'", "-", ".x", "y", "(a, b)", " ", "  ", "\t", "\n",
                                      "xfrom", "importing", "#"};
    using Pair = std::pair<std::string, std::string>;
    const auto read = [](std::string_view text) {
        std::vector<Pair> out;
        for_each_python_from_import_in_line(text, [&](std::string_view module, std::string_view list) {
            out.emplace_back(module, list);
        });
        return out;
    };
    const auto by_pattern = [&](std::string_view text) {
        std::vector<Pair> out;
        pattern.for_each(text, [&](const util::Match& m) {
            out.emplace_back(m.str(text, 1), m.str(text, 2));
            return true;
        });
        return out;
    };
    const std::string_view table[] = {"if x: from .a import b, c  # d", "from a-b import c", "from a import \xff",
                                      "from a import b\xff from c import d", "from a import  \t", "from\n\n"};
    for (std::string_view text : table) EXPECT_EQ(read(text), by_pattern(text)) << text;
    test_random::XorShift rng(0xE7037ED1A0B428DBULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, words, round % 16, 4);
        ASSERT_EQ(read(text), by_pattern(text)) << text;
    }
}

// A statement of the name-binding road (joined, trimmed) reads as a from-import of a dotted module or else
// as an import, its list running to the statement's end.
TEST(PythonImportSyntax, StatementsAreThoseThePatternsFind) {
    const util::Regex from_statement(R"re(^from\s+([.\w]+)\s+import\s+(.+)$)re");
    const util::Regex import_statement(R"re(^import\s+(.+)$)re");
    using Reading = std::tuple<bool, std::string, std::string>;  // from, module, list
    const auto read = [](std::string_view stmt) -> std::optional<Reading> {
        const auto clause = read_python_import_clause(stmt, 0);
        if (!clause || (clause->from && !clause->dotted)) return std::nullopt;
        const auto list = read_python_import_list(stmt, clause->keyword_end, true);
        if (!list) return std::nullopt;
        const std::string module = clause->from ? std::string(span_text(stmt, clause->module)) : std::string();
        return Reading{clause->from, module, std::string(span_text(stmt, *list))};
    };
    const auto by_pattern = [&](std::string_view stmt) -> std::optional<Reading> {
        if (const auto m = from_statement.find(stmt))
            return Reading{true, std::string(m->str(stmt, 1)), std::string(m->str(stmt, 2))};
        if (const auto m = import_statement.find(stmt)) return Reading{false, "", std::string(m->str(stmt, 1))};
        return std::nullopt;
    };
    test_random::XorShift rng(0x8EBC6AF09C88C6E3ULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces_and_others(rng, WORDS, round % 16, 4);
        ASSERT_EQ(read(text), by_pattern(text)) << text;
        const std::string statement = (round % 2 == 0 ? "from " : "import ") + text;
        ASSERT_EQ(read(statement), by_pattern(statement)) << statement;
    }
}

}  // namespace
}  // namespace quarvel::facts
