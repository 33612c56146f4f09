// The grammar registry, the deadline-bounded tree-sitter parse, error lines, the process-wide
// parse-outcome cache and the parse status words.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsers/tree_memory.hpp"
#include "util/stable_hash.hpp"
#include "util/stop_token.hpp"
#include "util/syntax_nodes.hpp"  // node helpers, for the walks that include this header

namespace quarvel {

// --- Grammar registry --------------------------------------------------------------------------

// One compiled grammar: its key (a name of LANGUAGE_SPECS) and its language.
struct GrammarEntry {
    std::string_view key;
    const TSLanguage* language;
};

// Every key of the registry, in table order ("jsx" shares the javascript grammar).
std::span<const GrammarEntry> grammar_registry();

// The language of a grammar key; null when the key is not compiled into this build. The handle is
// process-wide and never released; use LanguageHandle where a copy is wanted.
const TSLanguage* grammar_language(std::string_view key);

// A copied language handle, released when it goes out of scope.
class LanguageHandle {
public:
    LanguageHandle() = default;
    explicit LanguageHandle(const TSLanguage* language)
        : language_(language ? ts_language_copy(language) : nullptr) {}
    LanguageHandle(const LanguageHandle& other) : LanguageHandle(other.language_) {}
    LanguageHandle(LanguageHandle&& other) noexcept : language_(other.language_) { other.language_ = nullptr; }
    LanguageHandle& operator=(LanguageHandle other) noexcept {
        std::swap(language_, other.language_);
        return *this;
    }
    ~LanguageHandle() {
        if (language_) ts_language_delete(language_);
    }
    [[nodiscard]] const TSLanguage* get() const noexcept { return language_; }
    explicit operator bool() const noexcept { return language_ != nullptr; }

private:
    const TSLanguage* language_ = nullptr;
};

// A copy of the registry's handle for `key`; empty when the key is absent.
LanguageHandle grammar_handle(std::string_view key);

// --- Parsing -----------------------------------------------------------------------------------

// A tree stays with the thread that parsed it: it is read there and never copied with ts_tree_copy to be
// shared, since the runtime is built to count its subtrees' references without atomic operations
// (cmake/grammars). It lives in the arena of its parse (parsers/tree_memory.hpp), which goes with it. It is
// freed there too, except a large tree dropped once the run it was parsed for has stopped: that one is freed
// on the pool, so that the stopped request answers first. A tree does not outlive the run it was parsed for.
struct TreeDeleter {
    const StopToken* run = nullptr;  // the run the tree was parsed for (none: freed in place)
    std::unique_ptr<TreeArena> arena;
    void operator()(TSTree* tree) noexcept;
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Every parse is abandoned after this long.
inline constexpr int PARSE_DEADLINE_MS = 2000;

// Parses `text` from scratch with a parser of its own for `key` set to `language`, under the fixed 2-second
// deadline, in an arena of the parse's own once the tree budget admits it. Null when the language's ABI is not
// 13..15, when the deadline passed, when the tree ran out of memory (counted: memory_cut_parses_on_this_thread),
// or when the text is too long for tree-sitter's 32-bit offsets.
TreePtr parse_with_deadline(std::string_view key, const TSLanguage* language, std::string_view text);
// The same for the run of `stop`: once that run has stopped, a large tree is freed on the pool (TreeDeleter).
// With `follow_run`, the parse is also abandoned (and counted so) once the run stops, while it waits for the
// budget as well as while it runs: for a caller that keeps nothing of an abandoned parse; what such a parse of
// a large text had built is then freed on the pool too.
TreePtr parse_with_deadline(std::string_view key, const TSLanguage* language, std::string_view text,
                            StopToken& stop, bool follow_run = true);

// How many parses the calling thread has abandoned so far (a count that only grows). A parse cut short by
// its deadline depends on the machine's load, not on the text: whoever keeps what it made of a text beyond
// the request compares the count before and after, and keeps nothing when it moved.
[[nodiscard]] uint64_t abandoned_parses_on_this_thread() noexcept;
// Counts a parse whose tree the caller stopped reading part-way (the run stopped) as abandoned.
void count_abandoned_parse() noexcept;
// How many parses the calling thread has given up because their tree outgrew the tree budget or found no
// memory (a count that only grows; each is also counted as abandoned): the file is then as good as too large.
[[nodiscard]] uint64_t memory_cut_parses_on_this_thread() noexcept;

// Replaces the fixed deadline of every parse from now on (none: the fixed one again), so that a test can
// make parses miss it.
void set_parse_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) noexcept;

// The smallest distinct 1-based lines of the tree's error and missing nodes, ascending, at most 3;
// none when the tree has no error.
std::optional<std::vector<uint32_t>> error_lines(const TSTree* tree);

// --- Parse outcomes ----------------------------------------------------------------------------

struct ParseOutcome {
    enum class Kind : uint8_t { Clean, ErrorLines, TimedOut };
    Kind kind = Kind::Clean;
    std::vector<uint32_t> lines;  // ErrorLines only: 1 to 3 line numbers

    static ParseOutcome clean() { return {}; }
    static ParseOutcome timed_out() { return {Kind::TimedOut, {}}; }
    static ParseOutcome with_errors(std::vector<uint32_t> lines) { return {Kind::ErrorLines, std::move(lines)}; }
    // Clean or error lines, as `error_lines` of the tree says.
    static ParseOutcome of_tree(const TSTree* tree);

    friend bool operator==(const ParseOutcome&, const ParseOutcome&) = default;
};

// Bound of the parse-outcome cache: a store that finds more entries than this empties it first.
inline constexpr size_t PARSE_CACHE_MAX_ENTRIES = 16383;

// The outcome for `text` parsed with the grammar of the path's spec (by path only): the cached one,
// else a fresh parse, which is then stored. None when the path has no spec or its grammar is not in
// this build. The cache is keyed by the grammar key and the exact text together. With `stop`, the parse
// follows that token's run: once the run stops it is abandoned, nothing is stored and the answer is none.
std::optional<ParseOutcome> parse_outcome_cached(std::string_view path, std::string_view text,
                                                 StopToken* stop = nullptr);

// The outcome stored for `text` with the grammar of the path's spec, without parsing it; none when none is
// stored (or the path has no spec).
std::optional<ParseOutcome> stored_parse_outcome(std::string_view path, std::string_view text);

// Stores `outcome` for (grammar key, text), replacing an older entry for the same pair.
void store_parse_outcome(std::string_view grammar_key, std::string_view text, const ParseOutcome& outcome);

// Number of entries in the parse-outcome cache (for tests and diagnostics).
size_t parse_outcome_cache_size();
// Empties the parse-outcome cache (for tests).
void clear_parse_outcome_cache();

// --- Parse status words ------------------------------------------------------------------------

inline constexpr std::string_view PARSE_STATUS_TIMEOUT = "parse_timeout";
inline constexpr std::string_view PARSE_STATUS_PARTIAL = "parse_partial";
inline constexpr std::string_view PARSE_STATUS_NO_GRAMMAR = "no_grammar";
inline constexpr std::string_view PARSE_STATUS_UNREADABLE = "unreadable";
inline constexpr std::string_view PARSE_STATUS_TOO_LARGE = "too_large";
inline constexpr std::string_view PARSE_STATUS_FAILED = "parse_failed";

// The message of a status word; "parse failed" for "parse_failed" and for any unknown word.
std::string_view parse_status_message(std::string_view word) noexcept;

}  // namespace quarvel
