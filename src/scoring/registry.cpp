#include "scoring/registry.hpp"

#include <array>
#include <cstddef>

#include "scoring/bm25.hpp"

namespace quarvel {
namespace {

std::unique_ptr<Scorer> make_bm25(const ScoringOptions&) { return std::make_unique<Bm25Scorer>(); }

constexpr std::array<ScorerEntry, SCORING_MODE_NAMES.size()> REGISTRY = {{
    {ScoringMode::Ppr, nullptr},
    {ScoringMode::Ego, nullptr},
    {ScoringMode::Bm25, make_bm25},
    {ScoringMode::Rrf, nullptr},
    {ScoringMode::Pit, nullptr},
}};

static_assert([] {
    for (size_t i = 0; i < REGISTRY.size(); ++i)
        if (static_cast<size_t>(REGISTRY[i].mode) != i) return false;
    return true;
}());

}  // namespace

std::span<const ScorerEntry> scorer_registry() noexcept { return REGISTRY; }

std::unique_ptr<Scorer> make_scorer(const ScoringOptions& options) {
    const auto i = static_cast<size_t>(options.mode);
    if (i >= REGISTRY.size() || REGISTRY[i].make == nullptr) return nullptr;
    return REGISTRY[i].make(options);
}

}  // namespace quarvel
