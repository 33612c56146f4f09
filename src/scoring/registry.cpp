/*
 * Turns a request's options into the scorer that will run it. scoring_options reads the knobs and
 * fixes the values a mode does not leave open, and make_scorer then uses the mode's numeric value
 * as the index into REGISTRY. The row's maker builds a fresh scorer that the caller owns.
 */
#include "scoring/registry.hpp"

#include <array>
#include <cstddef>

#include "scoring/bm25.hpp"
#include "scoring/ego.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pit.hpp"
#include "scoring/ppr.hpp"

namespace quarvel {
namespace {

std::unique_ptr<Scorer> make_ppr(const ScoringOptions& o) { return std::make_unique<PprScorer>(o.alpha); }
std::unique_ptr<Scorer> make_ego(const ScoringOptions& o) { return std::make_unique<EgoScorer>(o.graph_depth); }
std::unique_ptr<Scorer> make_bm25(const ScoringOptions&) { return std::make_unique<Bm25Scorer>(); }
// The fusion scorers copy their process-wide settings (read on first use) when they are made.
std::unique_ptr<Scorer> make_rrf(const ScoringOptions& o) { return std::make_unique<RrfScorer>(o.graph_depth, rrf_k()); }
std::unique_ptr<Scorer> make_pit(const ScoringOptions& o) {
    return std::make_unique<PitScorer>(o.graph_depth, pit_params());
}

constexpr std::array<ScorerEntry, SCORING_MODE_NAMES.size()> REGISTRY = {{
    {ScoringMode::Ppr, make_ppr},
    {ScoringMode::Ego, make_ego},
    {ScoringMode::Bm25, make_bm25},
    {ScoringMode::Rrf, make_rrf},
    {ScoringMode::Pit, make_pit},
}};

// make_scorer goes by position alone, so a row out of place would build the wrong scorer; here it
// stops the build. A forgotten row does too, since its maker stays null.
static_assert([] {
    for (size_t i = 0; i < REGISTRY.size(); ++i)
        if (static_cast<size_t>(REGISTRY[i].mode) != i || REGISTRY[i].make == nullptr) return false;
    return true;
}());

}  // namespace

ScoringOptions scoring_options(ScoringMode mode) {
    ScoringOptions o;
    o.graph_depth = knob_u64(knob::OP_GRAPH_DEPTH);
    o.bm25_top_k = knob_u64(knob::BM25_DISCOVERY_TOP_K);
    if (mode == ScoringMode::Ppr) {
        o.graph_depth = 1;
    } else if (mode == ScoringMode::Bm25) {
        o.graph_depth = 1;
        // Replaces the knob's value just read, so setting that knob changes nothing in this mode.
        o.bm25_top_k = 0;
    }
    o.boltzmann = knob_on(knob::OBJECTIVE);
    o.alpha = ppr_params().alpha;
    o.mode = mode;
    return o;
}

std::span<const ScorerEntry> scorer_registry() noexcept { return REGISTRY; }

std::unique_ptr<Scorer> make_scorer(const ScoringOptions& options) {
    const auto i = static_cast<size_t>(options.mode);
    // A value cast from outside the enum gives null instead of reading past the table.
    if (i >= REGISTRY.size()) return nullptr;
    return REGISTRY[i].make(options);
}

}  // namespace quarvel
