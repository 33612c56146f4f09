// A stand-in scorer for tests of the roads around scoring: every fragment is a candidate, changed fragments
// score 1 and the others 0.3.
#pragma once

#include <algorithm>
#include <memory>

#include "pipeline/score_stage.hpp"
#include "scoring/mod.hpp"

namespace quarvel::testing {

class PlainScorer final : public Scorer {
public:
    ScoringOutcome compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                  std::span<const git::Hunk>, const FragmentIdMap<double>*, ScoringGraph&&,
                                  const RequestPtr&) const override {
        ScoringOutcome out;
        out.candidates.assign(fragments.begin(), fragments.end());
        std::sort(out.candidates.begin(), out.candidates.end(),
                  [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
        for (const Fragment& f : fragments) out.scores.insert_or_assign(f.id, core.contains(f.id) ? 1.0 : 0.3);
        return out;
    }
};

// While alive, every scoring mode on this thread scores with PlainScorer.
struct PlainScoring {
    pipeline_detail::ScorerOverride guard{[](const ScoringOptions&) { return std::make_unique<PlainScorer>(); }};
};

}  // namespace quarvel::testing
