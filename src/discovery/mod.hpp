// Related-file discovery: the strategy contract, the read-only context of one discovery run, the tagged
// result, the ensemble that runs the strategies in parallel and merges their answers (first finder wins),
// and the small helpers and constant records the strategies share.
//
// Paths in discovery are compared as paths, component by component: "a//b" equals "a/b", and an interior
// "." component does not make two paths different.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


#include "discovery/ranking.hpp"
#include "edges/base.hpp"
#include "git/changes.hpp"
#include "util/pool.hpp"
#include "git/source.hpp"
#include "util/path_compare.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

class CorpusFacts;

// ---------------------------------------------------------------------------------------------
// Process-wide constant records (built once, changed by no knob).

struct IdentifierLengths {
    size_t token_list = 3;  // identifier token lists and query terms
};
[[nodiscard]] const IdentifierLengths& identifier_lengths();

struct EngineConstants {
    uint64_t walk_candidate_cap = 10000;  // candidates after which the directory walk stops
};
[[nodiscard]] const EngineConstants& engine_constants();

// ---------------------------------------------------------------------------------------------
// The context of one discovery run.

struct DiscoveryContext;
struct TokenCorpusDoc;

// The build-once cell of the token corpus: the first asker builds it, concurrent askers wait (helping the
// pool while they wait) and then share the same list. Built by discovery/token_corpus.cpp, which loads the corpus.
class CorpusCell {
public:
    CorpusCell();
    ~CorpusCell();
    CorpusCell(const CorpusCell&) = delete;
    CorpusCell& operator=(const CorpusCell&) = delete;

    [[nodiscard]] const std::vector<TokenCorpusDoc>& get(const DiscoveryContext& context) const;
    [[nodiscard]] bool built() const noexcept { return built_.load(std::memory_order_acquire); }
    // Keeps only these terms in the documents built later (see load_token_corpus); call before any get.
    void keep_only(StringSet terms) const { terms_ = std::move(terms); }
    // Counts these names as written too (exact_corpus_term), those of the corpus's term length or longer,
    // when only some terms are kept; call after keep_only and before any get.
    void count_as_written(const StringSet& names) const;
    // The positions in `names` (ascending) of the names the corpus's document of `path` holds as written:
    // what the file uses, told by the counts the corpus took or found kept, without reading the file. None
    // when the counts cannot tell: the corpus is not built, a name was not counted as written, or it holds
    // no document of the path.
    [[nodiscard]] std::optional<std::vector<uint32_t>> names_used(std::string_view path,
                                                                  std::span<const std::string> names) const;

private:
    mutable std::optional<StringSet> terms_;
    mutable pool::OnceCell flag_;
    mutable std::vector<TokenCorpusDoc> docs_;
    mutable std::atomic<bool> built_{false};
    // The built documents by path key, made when first asked for.
    mutable pool::OnceCell index_flag_;
    mutable StringMap<uint32_t> index_;
};

// Bytes of a revision's candidates the corpus reads from git in one run while another is counted.
inline constexpr uint64_t CORPUS_READ_AHEAD_BYTES = uint64_t{4} << 20;

// Read-only input of one discovery run (the corpus cell aside), made by the pipeline.
struct DiscoveryContext {
    std::string root;
    std::vector<std::string> changed;     // root-joined paths
    std::vector<std::string> candidates;  // root-joined paths
    std::string change_text;
    StringSet query_terms;                  // lower-cased identifiers of 3 bytes or more
    // The names the change defines (those of its changed definitions, as written): of the files the
    // allowance has to choose between, those that use one come first.
    StringSet changed_names;
    // change_identifier_tokens(change_text, change_tokens_min_len, run) when the pipeline read them for the
    // query already (a strategy asking for that length takes them instead of reading the change again).
    std::optional<std::vector<std::string>> change_tokens;
    size_t change_tokens_min_len = 0;
    edges::FileTextCache candidate_texts;  // path -> text loaded before discovery
    CorpusCell corpus;
    SourceSnapshotPtr source;  // the range's head revision; none for the working tree
    RequestPtr run;         // the request's run (none: no limits)
    DiscoveryAllowance allowance;  // what the ensemble admits (default: everything)
    // What the request gathered about its candidates before discovery, when it did: the corpus documents
    // of the candidates it knows are made from it instead of the files.
    std::shared_ptr<const CorpusFacts> corpus_facts;
    // Bytes of a revision's candidates the corpus reads from git in one run (0: each file on its own).
    uint64_t corpus_read_ahead_bytes = CORPUS_READ_AHEAD_BYTES;

    // The corpus, built now when no strategy built it before.
    [[nodiscard]] const std::vector<TokenCorpusDoc>& token_corpus() const { return corpus.get(*this); }
};

// The text of a file for a strategy: the loaded candidate text (borrowed from the context), else the file
// read through the context's source when it is valid UTF-8 (kept in `storage`); none otherwise.
[[nodiscard]] std::optional<std::string_view> read_context_text(const DiscoveryContext& context,
                                                                std::string_view path, std::string& storage);

// The names the change defines: those of the changed files' fragments that hold changed lines (the core
// fragments of the hunks), each symbol's own name (its last identifier, a piece's "[n]" left out).
[[nodiscard]] StringSet changed_definition_names(std::span<const Fragment> changed_fragments,
                                                 std::span<const git::Hunk> hunks);

// util::file_stem of the path, lower-cased (full Unicode mapping of its lossy text).
[[nodiscard]] std::string lowercase_file_stem(std::string_view path);


// ---------------------------------------------------------------------------------------------
// Strategies.

struct TaggedDiscovery {
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string_view>> tagged;  // (path, strategy name), as paths
    uint64_t proposed = 0;  // distinct paths the strategies proposed
    uint64_t left_out = 0;  // proposed paths the context's allowance left out
};

class DiscoveryStrategy {
public:
    virtual ~DiscoveryStrategy() = default;
    // The strategy's related files in its own order (duplicates allowed).
    [[nodiscard]] virtual std::vector<std::string> discover(const DiscoveryContext& context) const = 0;
    [[nodiscard]] virtual std::string_view name() const noexcept = 0;
    // Every path of discover paired with the strategy's name, nothing merged.
    [[nodiscard]] virtual TaggedDiscovery discover_tagged(const DiscoveryContext& context) const;
    // The strategy's related files with the evidence that found each, in its own order (duplicates
    // allowed). Default: the paths of discover, each with default_evidence at one hop.
    [[nodiscard]] virtual std::vector<DiscoveredPath> discover_ranked(const DiscoveryContext& context) const;
    [[nodiscard]] virtual Evidence default_evidence() const noexcept { return Evidence::Association; }
    // Adds the terms the strategy looks up in the token corpus; false when it may look up any term.
    // Default: true, adding none (the strategy does not read the corpus).
    virtual bool add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const;
};
using DiscoveryStrategyPtr = std::shared_ptr<const DiscoveryStrategy>;

// Runs its strategies in parallel, each handed the context (and so its request and source), merges their answers in list order
// (the first strategy that names a path wins its tag) and admits the best-ranked paths up to the context's
// allowance (see rank_discoveries).
class EnsembleDiscovery final : public DiscoveryStrategy {
public:
    explicit EnsembleDiscovery(std::vector<DiscoveryStrategyPtr> strategies) : strategies_(std::move(strategies)) {}
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "ensemble"; }
    [[nodiscard]] TaggedDiscovery discover_tagged(const DiscoveryContext& context) const override;
    [[nodiscard]] const std::vector<DiscoveryStrategyPtr>& strategies() const noexcept { return strategies_; }

private:
    std::vector<DiscoveryStrategyPtr> strategies_;
};


// The poll of discovery loops on the request's run (none: never stops): false when the request must stop
// (the run records why, and "discovery_truncated" is recorded once the stop cuts discovery short).
[[nodiscard]] bool discovery_poll(StopToken* run, uint64_t counter, uint64_t stride);
[[nodiscard]] inline bool discovery_poll(const DiscoveryContext& context, uint64_t counter, uint64_t stride) {
    return discovery_poll(stop_of(context.run), counter, stride);
}
// Query terms a discovery loop handles between two polls: a change of many distinct names has hundreds of
// thousands of them.
inline constexpr uint64_t TERM_POLL_STRIDE = 4096;

}  // namespace quarvel
