// The compiled grammars, the deadline-bounded parse, error lines and the parse-outcome cache.
#include "parsers/grammar_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parsers/language_specs.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/text_keyed_cache.hpp"

namespace quarvel {
namespace grammar_registry_test {
namespace {

TEST(GrammarRegistry, EverySpecHasACompiledGrammarOfASupportedAbi) {
    ASSERT_EQ(grammar_registry().size(), LANGUAGE_SPECS.size());
    for (const auto& spec : LANGUAGE_SPECS) {
        const TSLanguage* language = grammar_language(spec.name);
        ASSERT_NE(language, nullptr) << spec.name;
        uint32_t abi = ts_language_abi_version(language);
        EXPECT_GE(abi, 13u) << spec.name;
        EXPECT_LE(abi, 15u) << spec.name;
        // Every grammar really parses.
        TreePtr tree = parse_with_deadline(spec.name, language, "x\n");
        EXPECT_NE(tree, nullptr) << spec.name;
    }
    EXPECT_EQ(grammar_language("jsx"), grammar_language("javascript"));
    EXPECT_NE(grammar_language("typescript"), grammar_language("tsx"));
    EXPECT_EQ(grammar_language("markdown"), nullptr);
    EXPECT_FALSE(grammar_handle("nope"));
    LanguageHandle handle = grammar_handle("python");
    ASSERT_TRUE(handle);
    LanguageHandle copy = handle;
    EXPECT_EQ(ts_language_abi_version(copy.get()), ts_language_abi_version(handle.get()));
}

TEST(GrammarRegistry, ErrorLinesAreTheThreeSmallestDistinctErrorSites) {
    // Syntax errors on lines 9, 2 (twice), 40 and 7.
    std::string text;
    for (int line = 1; line <= 41; ++line) {
        if (line == 2) text += "def f(:\n";
        else if (line == 7 || line == 9 || line == 40) text += "x = = 1\n";
        else text += "y = 1\n";
    }
    TreePtr tree = parse_with_deadline("python", grammar_language("python"), text);
    ASSERT_NE(tree, nullptr);
    auto lines = error_lines(tree.get());
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, (std::vector<uint32_t>{2, 7, 9}));

    TreePtr clean = parse_with_deadline("python", grammar_language("python"), "def f():\n    return 1\n");
    ASSERT_NE(clean, nullptr);
    EXPECT_FALSE(error_lines(clean.get()).has_value());
    EXPECT_EQ(ParseOutcome::of_tree(clean.get()), ParseOutcome::clean());
}

TEST(GrammarRegistry, OutcomeCacheIsKeyedByGrammarAndText) {
    clear_parse_outcome_cache();
    EXPECT_FALSE(parse_outcome_cached("README", "text").has_value());
    EXPECT_FALSE(parse_outcome_cached("notes.md", "# x\n").has_value());

    auto first = parse_outcome_cached("a.py", "def f():\n    return 1\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, ParseOutcome::Kind::Clean);
    EXPECT_EQ(parse_outcome_cache_size(), 1u);
    // Asked again: answered from the cache (a planted outcome shows it was not parsed again).
    store_parse_outcome("python", "def f():\n    return 1\n", ParseOutcome::with_errors({4}));
    auto again = parse_outcome_cached("b.py", "def f():\n    return 1\n");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, ParseOutcome::with_errors({4}));

    // The same bytes read with another grammar are a separate entry with their own outcome.
    const std::string text = "function f() { return 1; }\n";
    auto as_js = parse_outcome_cached("a.js", text);
    auto as_py = parse_outcome_cached("a.py", text);
    ASSERT_TRUE(as_js && as_py);
    EXPECT_EQ(as_js->kind, ParseOutcome::Kind::Clean);
    EXPECT_EQ(as_py->kind, ParseOutcome::Kind::ErrorLines);
    EXPECT_EQ(parse_outcome_cache_size(), 3u);
}

// A parse that follows a run is abandoned once the run stops: the answer is none and nothing is kept, so a
// later request parses the text in full; a run that goes on gets the outcome, which is kept.
TEST(GrammarRegistry, OutcomeParseFollowsTheRunItIsHanded) {
    clear_parse_outcome_cache();
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + "\n";
    auto cancel = std::make_shared<CancelState>();
    cancel->cancel();
    StopToken stopped(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, cancel);
    EXPECT_FALSE(parse_outcome_cached("a.py", text, &stopped).has_value());
    EXPECT_TRUE(stopped.has_reason(LimitReason::Cancelled));
    EXPECT_FALSE(stored_parse_outcome("a.py", text).has_value());

    StopToken live(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt,
                   std::make_shared<CancelState>());
    const auto outcome = parse_outcome_cached("a.py", text, &live);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, ParseOutcome::Kind::Clean);
    EXPECT_EQ(stored_parse_outcome("a.py", text), outcome);
    clear_parse_outcome_cache();
}

// Texts on one cache key: each gets the outcome of its own parse.
TEST(GrammarRegistry, OutcomeCacheTellsTextsOnOneKeyApart) {
    const util::text_cache_detail::ForcedKeyHash forced(+[](std::string_view) noexcept -> uint64_t { return 3; });
    clear_parse_outcome_cache();
    const std::string clean = "def f():\n    return 1\n";
    const std::string broken = "def f():\n    return (\n";
    ASSERT_EQ(clean.size(), broken.size());
    for (int round = 0; round < 2; ++round) {
        auto first = parse_outcome_cached("a.py", clean);
        auto second = parse_outcome_cached("a.py", broken);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->kind, ParseOutcome::Kind::Clean);
        EXPECT_EQ(second->kind, ParseOutcome::Kind::ErrorLines);
    }
    clear_parse_outcome_cache();
}

TEST(GrammarRegistry, OutcomeCacheIsEmptiedAboveItsBound) {
    clear_parse_outcome_cache();
    for (size_t i = 0; i < PARSE_CACHE_MAX_ENTRIES; ++i) {
        store_parse_outcome("python", "text " + std::to_string(i), ParseOutcome::clean());
    }
    EXPECT_EQ(parse_outcome_cache_size(), 16383u);
    store_parse_outcome("python", "one more", ParseOutcome::clean());
    EXPECT_EQ(parse_outcome_cache_size(), 16384u);
    store_parse_outcome("python", "one more", ParseOutcome::timed_out());
    EXPECT_EQ(parse_outcome_cache_size(), 1u);
    clear_parse_outcome_cache();
}

// Once the run a tree was parsed for has stopped, a large tree is freed on the pool, not by the thread that
// drops it. A small tree, any tree while the run is live, a tree parsed for no run, or the little that a parse
// the stop cut short at its first check had built is freed in place.
TEST(GrammarRegistry, AStoppedRunLeavesTheFreeOfALargeParseToThePool) {
    std::string large = "package big\n\n";
    for (int i = 0; large.size() < 300 * 1024; ++i) large += "func F" + std::to_string(i) + "() int { return 1 }\n";
    const TSLanguage* go = grammar_language("go");
    ASSERT_NE(go, nullptr);
    // The first poll says stop.
    StopToken run(ResourceLimits::unlimited(), std::nullopt, std::nullopt, 0, nullptr);
    const uint64_t handed = pool::handoffs();

    TreePtr live = parse_with_deadline("go", go, large, run, false);
    ASSERT_NE(live, nullptr);
    live.reset();
    EXPECT_EQ(pool::handoffs(), handed);

    TreePtr finished = parse_with_deadline("go", go, large, run, false);
    TreePtr small = parse_with_deadline("go", go, "package small\n", run, false);
    TreePtr for_no_run = parse_with_deadline("go", go, large);
    ASSERT_TRUE(finished && small && for_no_run);
    EXPECT_FALSE(poll_run(run, 0, 1));
    small.reset();
    for_no_run.reset();
    EXPECT_EQ(pool::handoffs(), handed);
    finished.reset();
    EXPECT_EQ(pool::handoffs(), handed + 1);

    const uint64_t abandoned = abandoned_parses_on_this_thread();
    EXPECT_EQ(parse_with_deadline("go", go, large, run), nullptr);
    EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
    EXPECT_EQ(pool::handoffs(), handed + 1);
    for (int i = 0; i < 2; ++i) {
        TreePtr again = parse_with_deadline("go", go, large, run, false);
        ASSERT_NE(again, nullptr);
        EXPECT_GT(ts_node_child_count(ts_tree_root_node(again.get())), 10000u);
        EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(again.get())));
    }
    EXPECT_EQ(pool::handoffs(), handed + 3);

    // A cancel that no poll has seen yet counts as the stop it is about to be.
    auto cancel = std::make_shared<CancelState>();
    StopToken cancelled(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, cancel);
    TreePtr before_cancel = parse_with_deadline("go", go, large, cancelled, false);
    ASSERT_NE(before_cancel, nullptr);
    cancel->cancel();
    before_cancel.reset();
    EXPECT_EQ(pool::handoffs(), handed + 4);
    pool::wait_for_releases();
}

TEST(GrammarRegistry, StatusMessages) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"parse_timeout", "parse timed out"},  {"parse_partial", "parsed with errors"},
        {"no_grammar", "no grammar in this build"}, {"unreadable", "could not be read"},
        {"too_large", "over the size cap"},    {"parse_failed", "parse failed"},
        {"", "parse failed"},                  {"anything", "parse failed"},
    };
    for (auto [word, message] : cases) EXPECT_EQ(parse_status_message(word), message) << word;
}

// Texts nested or delimited so deep that a scanner's state outgrows the parser's buffer of 1,024 bytes: the
// parse is given up (the file then goes to the fallback parsers) instead of the scanner writing past the
// buffer or the runtime ending the process; one level less still parses.
std::string nested_lines(size_t n, std::string_view line, std::string_view bottom) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string(i, ' ') + std::string(line) + std::to_string(i) + ":\n";
    return out + std::string(n, ' ') + std::string(bottom) + "\n";
}

std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(GrammarRegistry, ScannerStateBeyondTheParsersBufferGivesTheParseUp) {
    const auto python_blocks = [](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += std::string(i, ' ') + "if x:\n";
        return out + std::string(n, ' ') + "f\"{x}\"\n";
    };
    struct Case {
        std::string_view grammar;
        std::string fits;
        std::string too_deep;
    };
    const Case cases[] = {
        // Block mappings one level a line: 253 levels fill 1,022 bytes, the 254th took 4 more.
        {"yaml", nested_lines(253, "k", "v"), nested_lines(254, "k", "v")},
        // Indentation behind an odd-length head (an f-string's delimiter).
        {"python", python_blocks(510), python_blocks(511)},
        // A heredoc word longer than its one length byte.
        {"ruby", "x = <<" + std::string(255, 'A') + "\nbody\n" + std::string(255, 'A') + "\n",
         "x = <<" + std::string(256, 'A') + "\nbody\n" + std::string(256, 'A') + "\n"},
        // String templates nested past the scanner's stack (it called abort()).
        {"kotlin", "val x = " + repeated("\"${", 1000) + "1" + repeated("}\"", 1000) + "\n",
         "val x = " + repeated("\"${", 1100) + "1" + repeated("}\"", 1100) + "\n"},
    };
    for (const Case& c : cases) {
        const TSLanguage* language = grammar_language(c.grammar);
        ASSERT_NE(language, nullptr) << c.grammar;
        EXPECT_NE(parse_with_deadline(c.grammar, language, c.fits), nullptr) << c.grammar;
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        EXPECT_EQ(parse_with_deadline(c.grammar, language, c.too_deep), nullptr) << c.grammar;
        EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1) << c.grammar;
        // The next parse of the thread starts afresh.
        EXPECT_NE(parse_with_deadline(c.grammar, language, c.fits), nullptr) << c.grammar;
    }
}

TEST(GrammarRegistry, HashesAreFixed) {
    EXPECT_EQ(stable_hash64("abc"), stable_hash64(std::string("abc")));
    EXPECT_NE(stable_hash64("abc"), stable_hash64("abd"));
}

}  // namespace
}  // namespace grammar_registry_test
}  // namespace quarvel
