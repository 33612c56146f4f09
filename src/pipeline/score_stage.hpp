// The fragment scoring stage: the finish of a stopped request, token counts, the core set, change excerpts
// and signature fragments, the graph stage for a scorer that reads the graph, the scorer of the requested
// mode, and the needs of the change capped by the run's limit.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "pipeline/finish_bound.hpp"
#include "scoring/mod.hpp"
#include "select/needs.hpp"
#include "scoring/registry.hpp"
#include "util/request_services.hpp"
#include "util/result.hpp"
#include "util/types.hpp"

namespace quarvel {

struct FragmentScoring {
    std::vector<Fragment> fragments;  // the input with every count filled, then the signature fragments
    ScoringOutcome scoring;
    std::vector<Need> needs;  // at most max_needs
    FragmentIdSet core;
    FragmentIdMap<Fragment> excerpts;
    ScoreMap changed_line_counts;  // clipped to each fragment's span
    double tokenization_ms = 0.0;
};

// The scorer of the options' mode; an error only for a value outside the modes.
[[nodiscard]] Result<std::unique_ptr<Scorer>> scorer_for(const ScoringOptions& options);

namespace pipeline_detail {
// Makes the scorer of a mode.
using ScorerFactory = std::function<std::unique_ptr<Scorer>(const ScoringOptions&)>;
// For tests: while alive, scorer_for on this thread gives what `factory` makes, for every mode.
class ScorerOverride {
public:
    explicit ScorerOverride(ScorerFactory factory);
    ~ScorerOverride();
    ScorerOverride(const ScorerOverride&) = delete;
    ScorerOverride& operator=(const ScorerOverride&) = delete;

private:
    ScorerFactory previous_;
};
}  // namespace pipeline_detail

// Fails only for a mode value outside the modes: a stopped run first takes its finish (finish_after_stop,
// which cuts `hunks` and `finish`'s changed files with the fragments), then makes the parallel steps and the
// scorer return early with what they have. The graph is built once, and only for a scorer that reads it.
[[nodiscard]] Result<FragmentScoring> score_fragments(std::vector<Fragment> fragments, std::vector<git::Hunk>& hunks,
                                                      std::string_view diff_text, const ScoringOptions& options,
                                                      std::string_view root, const RequestPtr& run,
                                                      const StopFinish& finish = {});

}  // namespace quarvel
