// The memory of syntax trees: a tree that outgrows the budget or finds no memory stops its parse and the process
// goes on; a parse waits for the trees before it to fit in the budget, and stops waiting with its run.
#include "parsers/tree_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "parsers/grammar_registry.hpp"
#include "support/forked_child.hpp"
#include "util/stop_token.hpp"

namespace quarvel {
namespace tree_memory_test {
namespace {

using namespace std::chrono_literals;

std::string go_text(size_t bytes) {
    std::string text = "package big\n\n";
    for (int i = 0; text.size() < bytes; ++i) text += "func F" + std::to_string(i) + "() int { return " + std::to_string(i) + " }\n";
    return text;
}

// A Python text: its grammar's scanner keeps state of its own, which lies in the parse's arena too.
std::string python_text(size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "def f" + std::to_string(i) + "(x):\n    if x:\n        return " + std::to_string(i) + "\n";
    return text;
}

struct BudgetScope {
    explicit BudgetScope(uint64_t bytes) { set_tree_budget_for_tests(bytes); }
    ~BudgetScope() {
        set_tree_budget_for_tests(std::nullopt);
        fail_tree_chunks_for_tests(0, 0);
    }
};

// Each way a tree runs out of memory ends its parse with no tree, counted as cut for memory (and abandoned,
// so that nothing keeps what it made of the text); the budget is all given back, and the next parse is whole.
// Once the arena has nothing held back either, the parse ends in the middle of the runtime's step that found
// no memory: nothing of it is left behind (the leak check of the sanitized suite sees the scanner's state).
TEST(TreeMemory, ATreeThatRunsOutOfMemoryEndsItsParseNotTheProcess) {
    struct Language {
        const char* key;
        std::string text;
    };
    const Language languages[] = {{"go", go_text(300 * 1024)}, {"python", python_text(300 * 1024)}};
    struct Case {
        const char* name;
        uint64_t budget;
        uint32_t chunks_before_failing;
        uint32_t failing_chunks;
        bool reserve_too = false;
    };
    const Case cases[] = {
        {"the tree outgrows the budget", 2u << 20, 0, 0},
        {"the system refuses the first chunk", TREE_MEMORY_BUDGET_BYTES, 0, 1},
        {"the system refuses a later chunk", TREE_MEMORY_BUDGET_BYTES, 3, 1},
        {"the system refuses every later chunk", TREE_MEMORY_BUDGET_BYTES, 2, 1000},
        {"the system refuses every later chunk, and nothing is held back", TREE_MEMORY_BUDGET_BYTES, 2, 1000, true},
        {"the system refuses the second chunk, and nothing is held back", TREE_MEMORY_BUDGET_BYTES, 1, 1000, true},
    };
    for (const Language& language : languages) {
        const TSLanguage* grammar = grammar_language(language.key);
        ASSERT_NE(grammar, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(language.key) + ": " + c.name);
            {
                BudgetScope budget(c.budget);
                fail_tree_chunks_for_tests(c.chunks_before_failing, c.failing_chunks, c.reserve_too);
                const uint64_t cut = memory_cut_parses_on_this_thread();
                const uint64_t abandoned = abandoned_parses_on_this_thread();
                EXPECT_EQ(parse_with_deadline(language.key, grammar, language.text), nullptr);
                EXPECT_EQ(memory_cut_parses_on_this_thread(), cut + 1);
                EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
                EXPECT_EQ(admitted_tree_bytes(), 0u);
            }
            TreePtr whole = parse_with_deadline(language.key, grammar, language.text);
            ASSERT_NE(whole, nullptr);
            EXPECT_GT(ts_node_child_count(ts_tree_root_node(whole.get())), 3000u);
            EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(whole.get())));
            EXPECT_GT(admitted_tree_bytes(), 0u);
            whole.reset();
            EXPECT_EQ(admitted_tree_bytes(), 0u);
        }
    }
}

// A parse that is abandoned once its tree outgrows the budget lets its parser go outside the arena: what the
// runtime then asks of the C allocator may find no memory either, and the parse still ends, not the process.
TEST(TreeMemory, AnAbandonedParseThatFindsNoMemoryToLetItsParserGoEndsItsParseNotTheProcess) {
    const std::string text = python_text(300 * 1024);
    const TSLanguage* grammar = grammar_language("python");
    ASSERT_NE(grammar, nullptr);
    {
        BudgetScope budget(2u << 20);
        fail_heap_blocks_for_tests(1000);
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        EXPECT_EQ(parse_with_deadline("python", grammar, text), nullptr);
        EXPECT_EQ(abandoned_parses_on_this_thread(), abandoned + 1);
        EXPECT_EQ(admitted_tree_bytes(), 0u);
        fail_heap_blocks_for_tests(0);
    }
    EXPECT_NE(parse_with_deadline("python", grammar, text), nullptr);
}

// A parse for a run waits while the trees alive fill the budget, and starts once they are dropped; a cancel
// ends the wait (an abandoned parse). A thread that holds a tree, or a parse for no run, never waits.
TEST(TreeMemory, AParseWaitsForTheBudgetAndStopsWaitingWithItsRun) {
    // The tree held takes more than half of the budget and the larger text is expected to need more than half.
    const std::string text = go_text(300 * 1024);
    const std::string large = go_text(600 * 1024);
    const TSLanguage* go = grammar_language("go");
    ASSERT_NE(go, nullptr);
    BudgetScope budget(expected_tree_bytes(large.size()) * 5 / 4);
    TreePtr held = parse_with_deadline("go", go, text);
    ASSERT_NE(held, nullptr);
    ASSERT_GT(admitted_tree_bytes() + expected_tree_bytes(large.size()), tree_budget());

    // Here, beside the tree this thread holds: admitted at once.
    StopToken here(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_NE(parse_with_deadline("go", go, text, here), nullptr);

    const auto parse_elsewhere = [&](StopToken& run) {
        return std::async(std::launch::async, [&] {
            TreePtr tree = parse_with_deadline("go", go, large, run);
            return tree != nullptr;
        });
    };
    auto cancel = std::make_shared<CancelState>();
    StopToken cancelled(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, cancel);
    auto waiting = parse_elsewhere(cancelled);
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    cancel->cancel();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());

    StopToken live(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, nullptr);
    auto admitted_later = parse_elsewhere(live);
    EXPECT_EQ(admitted_later.wait_for(200ms), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(admitted_later.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(admitted_later.get());
    EXPECT_EQ(admitted_tree_bytes(), 0u);
}

// A child forked while another thread's tree fills the budget parses at once: the trees of its parent are
// never dropped in the child, so they are not counted there.
TEST(TreeMemory, AForkedChildCountsNoTreeOfItsParent) {
    const std::string text = go_text(300 * 1024);
    const TSLanguage* go = grammar_language("go");
    ASSERT_NE(go, nullptr);
    BudgetScope budget(expected_tree_bytes(text.size()) * 5 / 4);
    // Parsed on a thread of its own: this thread holds no tree, and would wait for one held elsewhere.
    TreePtr held = std::async(std::launch::async, [&] { return parse_with_deadline("go", go, text); }).get();
    ASSERT_NE(held, nullptr);
    ASSERT_GT(admitted_tree_bytes() + expected_tree_bytes(text.size()), tree_budget());
    const testing::ForkedOutcome out = testing::run_forked(
        [&] {
            StopToken run(ResourceLimits::unlimited(), Instant::clock::now() + 5s, std::nullopt, std::nullopt, nullptr);
            return parse_with_deadline("go", go, text, run) != nullptr ? 0 : 1;
        },
        30s);
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
    EXPECT_LT(out.took, 5s);
    held.reset();
    EXPECT_EQ(admitted_tree_bytes(), 0u);
}

}  // namespace
}  // namespace tree_memory_test
}  // namespace quarvel
