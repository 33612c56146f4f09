/*
 * Fuses two scorers by rank instead of by raw score, whose scales need not match. The ego and BM25
 * scorers run over the same fragments, and each outcome's positively scored candidates outside the
 * core are ranked. Reciprocal ranks are summed per fragment, scaled so that the best is 1, and
 * core fragments are then set to 1. The fused scores drive a second pass of the candidate filter
 * over the union of both candidate lists. The graph travels through the ego outcome into the final
 * one.
 */
#include "scoring/fusion.hpp"

#include <algorithm>
#include <utility>

#include "candidate_filter.hpp"
#include "scoring/bm25.hpp"
#include "scoring/ego.hpp"
#include "util/float_order.hpp"
#include "util/request_services.hpp"

namespace quarvel {

double rrf_k() {
    static const double k = kept_f64(knob::RRF_K);
    return k;
}

namespace {

FragmentIdSet candidate_ids(const ScoringOutcome& outcome) {
    FragmentIdSet ids;
    ids.reserve(outcome.candidates.size());
    for (const Fragment& f : outcome.candidates) ids.insert(f.id);
    return ids;
}

}  // namespace

ComponentRuns component_runs(ScoringOutcome ego, ScoringOutcome bm25) {
    ComponentRuns runs{std::move(ego), std::move(bm25), {}, {}};
    // Reads the members of `runs`, as the parameters have already been moved from.
    runs.ego_candidate_ids = candidate_ids(runs.ego);
    runs.bm25_candidate_ids = candidate_ids(runs.bm25);
    return runs;
}

// Ids break ties between equal scores, so the ranks do not depend on the iteration order of the
// score map.
bool ranking_order(const RankedEntry& a, const RankedEntry& b) noexcept {
    if (auto c = util::total_order_compare(a.score, b.score); c != 0) return c > 0;
    return *a.id < *b.id;
}

Ranking candidate_ranking(const ScoreMap& scores, const FragmentIdSet& candidate_ids, const FragmentIdSet& core) {
    Ranking ranking;
    if (candidate_ids.empty()) return ranking;
    for (const auto& [id, score] : scores) {
        // The negated test also drops a NaN score.
        if (!(score > 0.0) || core.contains(id) || !candidate_ids.contains(id)) continue;
        // The entry points at the map's own key, so `scores` must outlive the ranking and stay
        // unmodified.
        ranking.push_back(RankedEntry{&id, score});
    }
    std::sort(ranking.begin(), ranking.end(), ranking_order);
    return ranking;
}

ScoreMap rrf_fused_scores(const ComponentRuns& runs, const FragmentIdSet& core, double k) {
    ScoreMap fused;
    const auto add_ranking = [&](const ScoringOutcome& component, const FragmentIdSet& ids) {
        const Ranking ranking = candidate_ranking(component.scores, ids, core);
        for (size_t i = 0; i < ranking.size(); ++i) {
            const double rank = static_cast<double>(i + 1);
            // With k = 9, a fragment first in both rankings gets 1/10 + 1/10 = 0.2, and one second
            // in a single ranking gets 1/11; after scaling they stand at 1 and about 0.45.
            fused[*ranking[i].id] += 1.0 / (rank + k);
        }
    };
    add_ranking(runs.ego, runs.ego_candidate_ids);
    add_ranking(runs.bm25, runs.bm25_candidate_ids);

    double m = 0.0;
    for (const auto& [id, v] : fused) m = std::max(m, v);
    if (!fused.empty() && m > 0.0) {
        for (auto& [id, v] : fused) v /= m;
    }
    // Done after the scaling, so core fragments do not influence it; they get an entry even if
    // neither scorer scored them.
    for (const FragmentId& id : core) fused.insert_or_assign(id, 1.0);
    return fused;
}

ScoringOutcome assemble_fused_outcome(ComponentRuns&& runs, ScoreMap&& fused, std::span<const Fragment> fragments,
                                      const FragmentIdSet& core) {
    std::vector<Fragment> pool;
    for (const Fragment& f : fragments) {
        if (runs.ego_candidate_ids.contains(f.id) || runs.bm25_candidate_ids.contains(f.id)) pool.push_back(f);
    }
    ScoringOutcome outcome;
    // The union can hold more fragments of a file than either list, so the per-file limit is
    // applied again, by fused score. This must precede the moves of the graph and the scores
    // below.
    outcome.candidates = filter_candidate_fragments(pool, core, fused, runs.ego.graph);
    outcome.graph = std::move(runs.ego.graph);
    outcome.scores = std::move(fused);
    outcome.admitted_files = runs.ego.admitted_files;
    outcome.graph_build_ms = runs.ego.graph_build_ms;
    runs = ComponentRuns{};
    return outcome;
}

ComponentRuns run_component_scorers(uint64_t ego_depth, std::span<const Fragment> fragments,
                                    const FragmentIdSet& core, ScoringGraph&& graph, const RequestPtr& run) {
    // The ego scorer consumes the graph.
    ScoringOutcome ego = score_ego(ego_depth, fragments, core, std::move(graph), run);
    ScoringOutcome bm25 = score_bm25(fragments, core);
    return component_runs(std::move(ego), std::move(bm25));
}

ScoringOutcome score_rrf(uint64_t ego_depth, double k, std::span<const Fragment> fragments,
                         const FragmentIdSet& core, ScoringGraph&& graph, const RequestPtr& run) {
    ComponentRuns runs = run_component_scorers(ego_depth, fragments, core, std::move(graph), run);
    ScoreMap fused = rrf_fused_scores(runs, core, k);
    return assemble_fused_outcome(std::move(runs), std::move(fused), fragments, core);
}

ScoringOutcome RrfScorer::compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                         std::span<const git::Hunk>, const FragmentIdMap<double>*,
                                         ScoringGraph&& graph, const RequestPtr& run) const {
    return score_rrf(graph_depth_, rrf_k_, fragments, core, std::move(graph), run);
}

}  // namespace quarvel
