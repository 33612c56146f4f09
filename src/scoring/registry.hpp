// The scorer registry: the one place that turns a request's scoring options into the scorer of its mode.
// Also the scoring options themselves, read at every request.
#pragma once

#include <memory>
#include <span>

#include "scoring/mod.hpp"
#include "scoring/pagerank.hpp"
#include "util/knobs.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob BM25_DISCOVERY_TOP_K = integer_knob("QUARVEL_BM25_DISCOVERY_TOP_K", KnobParse::Usize, 1);
inline constexpr Knob OBJECTIVE = text_knob("QUARVEL_OBJECTIVE", KnobParse::Objective, "");
inline constexpr Knob OP_GRAPH_DEPTH = integer_knob("QUARVEL_OP_GRAPH_DEPTH", KnobParse::Usize, 2);
}  // namespace knob

struct ScoringOptions {
    uint64_t bm25_top_k = knob::BM25_DISCOVERY_TOP_K.integer;
    uint64_t graph_depth = knob::OP_GRAPH_DEPTH.integer;
    double alpha = knob::OP_PPR_ALPHA.real;
    ScoringMode mode = DEFAULT_SCORING_MODE;
    bool boltzmann = false;
};
// The options of a request in `mode`: the knobs read now (the "ppr" and "bm25" modes walk one hop, and
// "bm25" proposes no lexical files of its own), the alpha the PageRank keeps.
[[nodiscard]] ScoringOptions scoring_options(ScoringMode mode);

// Makes the scorer of one mode from the request's options.
using ScorerMaker = std::unique_ptr<Scorer> (*)(const ScoringOptions& options);

struct ScorerEntry {
    ScoringMode mode;
    ScorerMaker make;
};

// One entry per mode, in the order of the mode values.
[[nodiscard]] std::span<const ScorerEntry> scorer_registry() noexcept;

// The scorer of the options' mode; null only for a value outside the modes.
[[nodiscard]] std::unique_ptr<Scorer> make_scorer(const ScoringOptions& options);

}  // namespace quarvel
