#include "parsers/grammar_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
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

// --- Per-thread parsers.

struct ParserDeleter {
    void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;

struct ThreadParsers {
    std::vector<std::pair<std::string, ParserPtr>> parsers;  // few keys per thread: linear search

    TSParser* find(std::string_view key) {
        for (auto& [k, p] : parsers) {
            if (k == key) return p.get();
        }
        return nullptr;
    }
};

ThreadParsers& thread_parsers() {
    thread_local ThreadParsers parsers;
    return parsers;
}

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

// When a parse is abandoned: at its deadline, or (when it follows a run) once the run's token stops, polled
// every few of the runtime's progress calls.
struct ParseStops {
    std::chrono::steady_clock::time_point deadline;
    StopToken* run = nullptr;  // the run it follows, if any
    uint64_t calls = 0;
};
constexpr uint64_t RUN_POLL_STRIDE = 16;

bool stop_at_deadline(TSParseState* state) {
    auto* stops = static_cast<ParseStops*>(state->payload);
    if (stops->run != nullptr && !poll_run(*stops->run, stops->calls++, RUN_POLL_STRIDE)) return true;
    return std::chrono::steady_clock::now() >= stops->deadline;
}

thread_local uint64_t t_abandoned_parses = 0;

// --- Frees off a stopped request's road.

// The text size from which what a parse built is freed on the pool once the run it was parsed for has
// stopped (a cancel it has not polled yet included), so that the stopped request answers first; below it the
// free is short and stays where it is.
constexpr size_t FREE_LATER_MIN_BYTES = 256 * 1024;

bool free_later(const StopToken* run, size_t text_bytes) {
    return text_bytes >= FREE_LATER_MIN_BYTES && run != nullptr && run->stop_due();
}

// An abandoned parse's state (its stack, and the tree it was balancing) belongs to its parser alone: the
// parser leaves the thread and is reset and deleted on the pool; the thread makes a new one when it next
// parses with this grammar.
void release_parser_later(ThreadParsers& parsers, TSParser* parser) {
    auto it = std::find_if(parsers.parsers.begin(), parsers.parsers.end(),
                           [&](const auto& entry) { return entry.second.get() == parser; });
    TSParser* leaving = it->second.release();
    parsers.parsers.erase(it);
    pool::release_later(std::shared_ptr<TSParser>(leaving, [](TSParser* p) {
        ts_parser_reset(p);
        ts_parser_delete(p);
    }));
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
    if (language == nullptr) return nullptr;
    // tree-sitter addresses bytes with 32-bit offsets.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return nullptr;

    auto& parsers = thread_parsers();
    TSParser* parser = parsers.find(key);
    if (parser == nullptr) {
        if (!abi_supported(language)) return nullptr;
        ParserPtr created(ts_parser_new());
        if (!created || !ts_parser_set_language(created.get(), language)) return nullptr;
        parser = created.get();
        parsers.parsers.emplace_back(std::string(key), std::move(created));
    }

    const int64_t test_ms = g_test_deadline_ms.load(std::memory_order_relaxed);
    ParseStops stops{std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(test_ms < 0 ? PARSE_DEADLINE_MS : test_ms),
                     follow_run ? run : nullptr};
    InputText input{text.data(), static_cast<uint32_t>(text.size())};
    TSInput ts_input{};
    ts_input.payload = &input;
    ts_input.read = &read_text_chunk;
    ts_input.encoding = TSInputEncodingUTF8;
    ts_input.decode = nullptr;
    TSParseOptions options{};
    options.payload = &stops;
    options.progress_callback = &stop_at_deadline;

    TSTree* tree = ts_parser_parse_with_options(parser, nullptr, ts_input, options);
    if (tree == nullptr) {
        ++t_abandoned_parses;
        if (follow_run && free_later(run, text.size())) {
            release_parser_later(parsers, parser);
        } else {
            ts_parser_reset(parser);
        }
        return nullptr;
    }
    return TreePtr(tree, TreeDeleter{run});
}

}  // namespace

void TreeDeleter::operator()(TSTree* tree) const noexcept {
    if (tree == nullptr) return;
    if (!free_later(run, ts_node_end_byte(ts_tree_root_node(tree)))) {
        ts_tree_delete(tree);
        return;
    }
    try {
        pool::release_later(std::shared_ptr<TSTree>(tree, [](TSTree* t) { ts_tree_delete(t); }));
    } catch (...) {
        // The shared pointer (or its control block's failed allocation) has deleted the tree here.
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
    TreePtr tree = stop != nullptr ? parse_with_deadline(spec->name, language.get(), text, *stop)
                                   : parse_with_deadline(spec->name, language.get(), text);
    if (tree) {
        outcome = ParseOutcome::of_tree(tree.get());
    } else if (stop != nullptr && stop->stopped()) {
        return std::nullopt;
    }
    store_parse_outcome(spec->name, text, outcome);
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
