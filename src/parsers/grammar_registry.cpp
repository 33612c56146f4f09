#include "parsers/grammar_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "parsers/language_specs.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/text_keyed_cache.hpp"

extern "C" {
#define QV_GRAMMAR(key, function) const TSLanguage* function(void);
#include "quarvel_grammars.inc"
#undef QV_GRAMMAR
}

namespace quarvel {
namespace {

struct CompiledGrammar {
    std::string_view key;
    const TSLanguage* (*function)();
};

constexpr CompiledGrammar COMPILED_GRAMMARS[] = {
#define QV_GRAMMAR(key, function) {#key, &function},
#include "quarvel_grammars.inc"
#undef QV_GRAMMAR
};

const TSLanguage* compiled_language(std::string_view key) {
    for (const auto& g : COMPILED_GRAMMARS) {
        if (g.key == key) return g.function();
    }
    return nullptr;
}

const std::vector<GrammarEntry>& registry_entries() {
    static const std::vector<GrammarEntry> entries = [] {
        std::vector<GrammarEntry> out;
        for (const auto& spec : LANGUAGE_SPECS) {
            if (const TSLanguage* language = compiled_language(spec.grammar_source())) {
                out.push_back({spec.name, language});
            }
        }
        return out;
    }();
    return entries;
}

// --- Parsers.

struct ParserDeleter {
    void operator()(TSParser* parser) const noexcept {
        try {
            ts_parser_delete(parser);
        } catch (const std::bad_alloc&) {
            // Letting go of a parse's stack grows a list of the runtime outside the arena, and that found no
            // memory: the parser is left as it is. What it still holds lies in its arena, which goes too, but
            // for the few lists it had copied out of it.
        }
    }
};

bool abi_supported(const TSLanguage* language) {
    uint32_t abi = ts_language_abi_version(language);
    return abi >= 13 && abi <= 15;
}

struct InputText {
    const char* data;
    uint32_t size;
};

const char* read_text_chunk(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
    const auto* input = static_cast<const InputText*>(payload);
    if (byte_index >= input->size) {
        *bytes_read = 0;
        return "";
    }
    *bytes_read = input->size - byte_index;
    return input->data + byte_index;
}

// When a parse is abandoned: at its deadline, once its arena is exhausted, or (when it follows a run) once
// the run's token stops, polled every few of the runtime's progress calls.
struct ParseStops {
    std::chrono::steady_clock::time_point deadline;
    const TreeArena* arena;
    StopToken* run = nullptr;  // the run it follows, if any
    uint64_t calls = 0;
};
constexpr uint64_t RUN_POLL_STRIDE = 16;

bool stop_at_deadline(TSParseState* state) {
    auto* stops = static_cast<ParseStops*>(state->payload);
    if (stops->arena->exhausted()) return true;
    if (stops->run != nullptr && !poll_run(*stops->run, stops->calls++, RUN_POLL_STRIDE)) return true;
    return std::chrono::steady_clock::now() >= stops->deadline;
}

thread_local uint64_t t_abandoned_parses = 0;
thread_local uint64_t t_memory_cut_parses = 0;
// Set by a grammar's scanner (through quarvel_scanner_state_too_large, below) when the state it keeps between
// tokens outgrew the parser's buffer and was cut short or refused: the tree no longer matches the text.
thread_local bool t_scanner_state_too_large = false;

// --- Frees off a stopped request's road.

// The arena size from which what a parse built is freed on the pool once the run it was parsed for has
// stopped (a cancel it has not polled yet included), so that the stopped request answers first; below it the
// free is short and stays where it is.
constexpr uint64_t FREE_LATER_MIN_BYTES = uint64_t{4} << 20;

bool free_later(const StopToken* run, uint64_t arena_bytes) {
    return arena_bytes >= FREE_LATER_MIN_BYTES && run != nullptr && run->stop_due();
}

// A parser and the arena it allocates in, dropped together: the parser first (its external scanner's state
// is the grammar's own), outside the arena, whose blocks then need no freeing one by one.
struct ParseMemory {
    std::unique_ptr<TreeArena> arena;
    std::unique_ptr<TSParser, ParserDeleter> parser;  // declared last: dropped first
};

// Drops an abandoned parse's state: in place, or on the pool once its run has stopped (letting go of a large
// parse's stack releases every node it had built).
void drop_parse(ParseMemory memory, const StopToken* run) {
    if (!free_later(run, memory.arena->bytes())) return;
    try {
        pool::release_later_moved(std::move(memory));
    } catch (...) {
        // Not handed over: freed here as the handover's storage unwinds.
    }
}

// The deadline tests set, in milliseconds; negative: the fixed one.
std::atomic<int64_t> g_test_deadline_ms{-1};

// --- Parse-outcome cache.

util::TextKeyedCache<ParseOutcome>& outcome_cache() {
    static util::TextKeyedCache<ParseOutcome> cache(PARSE_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::span<const GrammarEntry> grammar_registry() { return registry_entries(); }

const TSLanguage* grammar_language(std::string_view key) {
    for (const auto& entry : registry_entries()) {
        if (entry.key == key) return entry.language;
    }
    return nullptr;
}

LanguageHandle grammar_handle(std::string_view key) { return LanguageHandle(grammar_language(key)); }

namespace {

// `run`: the run the tree is parsed for (none: it is freed in place), which the parse also follows (is
// abandoned once it stops) with `follow_run`.
TreePtr parse_stopping(std::string_view key, const TSLanguage* language, std::string_view text, StopToken* run,
                       bool follow_run) {
    (void)key;
    if (language == nullptr || !abi_supported(language)) return nullptr;
    // tree-sitter addresses bytes with 32-bit offsets.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return nullptr;

    StopToken* followed = follow_run ? run : nullptr;
    const uint64_t expected = expected_tree_bytes(text.size());
    if (!admit_tree(expected, followed)) {
        ++t_abandoned_parses;
        return nullptr;
    }
    ParseMemory memory;
    memory.arena = TreeArena::make(tree_budget(), expected);
    if (!memory.arena) {
        ++t_abandoned_parses;
        ++t_memory_cut_parses;
        return nullptr;
    }
    TSTree* tree = nullptr;
    try {
        const TreeArenaScope in_arena(memory.arena.get());
        memory.parser.reset(ts_parser_new());
        if (!ts_parser_set_language(memory.parser.get(), language)) return nullptr;

        const int64_t test_ms = g_test_deadline_ms.load(std::memory_order_relaxed);
        ParseStops stops{std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(test_ms < 0 ? PARSE_DEADLINE_MS : test_ms),
                         memory.arena.get(), followed};
        InputText input{text.data(), static_cast<uint32_t>(text.size())};
        TSInput ts_input{};
        ts_input.payload = &input;
        ts_input.read = &read_text_chunk;
        ts_input.encoding = TSInputEncodingUTF8;
        ts_input.decode = nullptr;
        TSParseOptions options{};
        options.payload = &stops;
        options.progress_callback = &stop_at_deadline;
        t_scanner_state_too_large = false;
        tree = ts_parser_parse_with_options(memory.parser.get(), nullptr, ts_input, options);
    } catch (const std::bad_alloc&) {
        // The arena found no memory past what it held back, in the middle of one of the runtime's steps: the
        // parser is left as that step left it, so it is never called again (not even to be deleted), and all
        // it holds lies in the arena, which goes with it.
        (void)memory.parser.release();
        ++t_abandoned_parses;
        ++t_memory_cut_parses;
        drop_parse(std::move(memory), follow_run ? run : nullptr);
        return nullptr;
    }
    // A tree finished after its memory ran out may miss what the failed allocations were for; one whose
    // scanner could not keep its state was parsed from a state that does not match the text.
    if (tree != nullptr && t_scanner_state_too_large) {
        // The tree lies in the arena, which goes with `memory`.
        memory.parser.reset();
        ++t_abandoned_parses;
        return nullptr;
    }
    if (tree == nullptr || memory.arena->exhausted()) {
        ++t_abandoned_parses;
        if (memory.arena->exhausted()) ++t_memory_cut_parses;
        drop_parse(std::move(memory), follow_run ? run : nullptr);
        return nullptr;
    }
    memory.parser.reset();
    hold_tree_here();
    return TreePtr(tree, TreeDeleter{run, std::move(memory.arena)});
}

}  // namespace

void TreeDeleter::operator()(TSTree* tree) noexcept {
    if (tree == nullptr || !arena) return;
    drop_tree_here();
    std::unique_ptr<TreeArena> owned = std::move(arena);
    // The tree is all in its arena: dropping the arena frees it.
    if (!free_later(run, owned->bytes())) return;
    try {
        pool::release_later(std::shared_ptr<TreeArena>(std::move(owned)));
    } catch (...) {
        // The shared pointer (or its control block's failed allocation) has freed the arena here.
    }
}

TreePtr parse_with_deadline(std::string_view key, const TSLanguage* language, std::string_view text) {
    return parse_stopping(key, language, text, nullptr, false);
}

TreePtr parse_with_deadline(std::string_view key, const TSLanguage* language, std::string_view text,
                            StopToken& stop, bool follow_run) {
    return parse_stopping(key, language, text, &stop, follow_run);
}

uint64_t abandoned_parses_on_this_thread() noexcept { return t_abandoned_parses; }
uint64_t memory_cut_parses_on_this_thread() noexcept { return t_memory_cut_parses; }
void count_abandoned_parse() noexcept { ++t_abandoned_parses; }

void set_parse_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) noexcept {
    g_test_deadline_ms.store(deadline ? std::max<int64_t>(0, deadline->count()) : -1, std::memory_order_relaxed);
}

std::optional<std::vector<uint32_t>> error_lines(const TSTree* tree) {
    if (tree == nullptr) return std::nullopt;
    TSNode root = ts_tree_root_node(tree);
    if (!ts_node_has_error(root)) return std::nullopt;
    std::vector<uint32_t> lines;
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        if (ts_node_is_error(node) || ts_node_is_missing(node)) {
            lines.push_back(ts_node_start_point(node).row + 1);
            continue;
        }
        if (!ts_node_has_error(node)) continue;
        uint32_t count = ts_node_child_count(node);
        for (uint32_t i = 0; i < count; ++i) stack.push_back(ts_node_child(node, i));
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    if (lines.size() > 3) lines.resize(3);
    return lines;
}

ParseOutcome ParseOutcome::of_tree(const TSTree* tree) {
    if (auto lines = error_lines(tree)) return with_errors(std::move(*lines));
    return clean();
}

std::optional<ParseOutcome> parse_outcome_cached(std::string_view path, std::string_view text, StopToken* stop) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) return std::nullopt;
    LanguageHandle language = grammar_handle(spec->name);
    if (!language) return std::nullopt;

    if (auto hit = outcome_cache().find(text, spec->name)) return hit;

    ParseOutcome outcome = ParseOutcome::timed_out();
    const uint64_t memory_cut = t_memory_cut_parses;
    TreePtr tree = stop != nullptr ? parse_with_deadline(spec->name, language.get(), text, *stop)
                                   : parse_with_deadline(spec->name, language.get(), text);
    if (tree) {
        outcome = ParseOutcome::of_tree(tree.get());
    } else if (stop != nullptr && stop->stopped()) {
        return std::nullopt;
    }
    // A parse that ran out of memory says nothing lasting about the text.
    if (t_memory_cut_parses == memory_cut) store_parse_outcome(spec->name, text, outcome);
    return outcome;
}

std::optional<ParseOutcome> stored_parse_outcome(std::string_view path, std::string_view text) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) return std::nullopt;
    return outcome_cache().find(text, spec->name);
}

void store_parse_outcome(std::string_view grammar_key, std::string_view text, const ParseOutcome& outcome) {
    outcome_cache().store(text, outcome, grammar_key);
}

size_t parse_outcome_cache_size() { return outcome_cache().size(); }

void clear_parse_outcome_cache() { outcome_cache().clear(); }

std::string_view parse_status_message(std::string_view word) noexcept {
    if (word == PARSE_STATUS_TIMEOUT) return "parse timed out";
    if (word == PARSE_STATUS_PARTIAL) return "parsed with errors";
    if (word == PARSE_STATUS_NO_GRAMMAR) return "no grammar in this build";
    if (word == PARSE_STATUS_UNREADABLE) return "could not be read";
    if (word == PARSE_STATUS_TOO_LARGE) return "over the size cap";
    return "parse failed";
}

}  // namespace quarvel

// The grammars' scanners report here (scripts/grammar_patches) that their state did not fit: a file nested or
// delimited that deep is given up by its parse and taken by the fallback parsers.
extern "C" void quarvel_scanner_state_too_large(void) { quarvel::t_scanner_state_too_large = true; }
