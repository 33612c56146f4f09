/*
 * Fuses the ego and bm25 rankings on a common scale. Each component's scores are turned into
 * comparable values, the two are blended per fragment with a bonus for agreement, and the result
 * is shaped either onto the ego scores' own distribution or by its maximum. Core fragments stay
 * out of ranking and blending and get their scores only in the shaping step. Rankings point into
 * the score maps they were made from, so those maps must stay in place while a ranking is in use.
 */
#include "scoring/pit.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "util/float_order.hpp"
#include "util/request_services.hpp"

namespace quarvel {

const PitParams& pit_params() {
    static const PitParams params = [] {
        PitParams p;
        p.blend = kept_f64(knob::PIT_BLEND);
        p.agreement_bonus = kept_f64(knob::PIT_AGREEMENT_BONUS);
        p.agreement_top_k = kept_u64(knob::PIT_AGREEMENT_TOP_K);
        return p;
    }();
    return params;
}

namespace {

// Comparing bits matches the total order used for sorting, so equal entries are adjacent in a
// sorted ranking, which the tie grouping relies on.
bool same_bits(double a, double b) noexcept { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Calls f(first, last) for every maximal run of entries whose scores have identical bit patterns.
template <class F>
void for_each_tie_group(const Ranking& ranking, F&& f) {
    // Scores 0.9, 0.5, 0.5, 0.2 give the groups (0, 0), (1, 2) and (3, 3); both ends are
    // inclusive.
    size_t first = 0;
    while (first < ranking.size()) {
        size_t last = first;
        while (last + 1 < ranking.size() && same_bits(ranking[last + 1].score, ranking[first].score)) ++last;
        f(first, last);
        first = last + 1;
    }
}

ScoreMap flat_shape(ScoreMap&& blended, const FragmentIdSet& core) {
    double m = 0.0;
    for (const auto& [id, v] : blended) m = std::max(m, v);
    if (!blended.empty() && m > 0.0) {
        for (auto& [id, v] : blended) v /= m;
    }
    // Core ids are set after the division so that their fixed 1 has no part in the maximum.
    for (const FragmentId& id : core) blended.insert_or_assign(id, 1.0);
    return std::move(blended);
}

ScoreMap quantile_shape(const ScoreMap& blended, const ComponentRuns& runs, const FragmentIdSet& core) {
    const Ranking ego_ranking = candidate_ranking(runs.ego.scores, runs.ego_candidate_ids, core);
    std::vector<double> x;
    x.reserve(ego_ranking.size());
    for (const RankedEntry& e : ego_ranking) x.push_back(e.score);
    // Ascending order puts the best ego score at index m - 1, where the quantile 1 must land.
    std::sort(x.begin(), x.end(), util::total_order_less);
    const size_t m = x.size();

    Ranking positive;
    for (const auto& [id, v] : blended) {
        if (v > 0.0) positive.push_back(RankedEntry{&id, v});
    }
    const size_t c = positive.size();

    ScoreMap shaped;
    // Without ranked ego candidates there is no distribution to map onto, so the blended scores
    // pass through as they are.
    if (c > 0 && m == 0) {
        for (const RankedEntry& e : positive) shaped.insert_or_assign(*e.id, e.score);
    } else if (c > 0) {
        std::sort(positive.begin(), positive.end(), ranking_order);
        for_each_tie_group(positive, [&](size_t first, size_t last) {
            // A single positive entry takes the top ego score; the formula below would divide by c
            // - 1 = 0.
            size_t index = m - 1;
            if (c > 1) {
                const double denominator = static_cast<double>(c - 1);
                // The quantile is 1 for the first position and 0 for the last, and a tie group
                // uses its midpoint. With c = 5, m = 3 and a group at 1 to 2, q is (-1.5 + 4) / 4
                // = 0.625, t is round(1.25) = 1, and both entries get x[1].
                const double q = (static_cast<double>(first + last) * -0.5 + denominator) / denominator;
                const double t = std::round(q * static_cast<double>(m - 1));
                index = t > 0.0 ? std::min(static_cast<size_t>(t), m - 1) : 0;
            }
            for (size_t i = first; i <= last; ++i) shaped.insert_or_assign(*positive[i].id, x[index]);
        });
    }
    // Core fragments keep their raw ego score here; one that the ego component did not score gets
    // no entry, whereas the flat shape puts every core id at 1.
    for (const FragmentId& id : core) {
        if (auto it = runs.ego.scores.find(id); it != runs.ego.scores.end()) shaped.insert_or_assign(id, it->second);
    }
    return shaped;
}

}  // namespace

Ranking scored_ranking(const ScoreMap& scores, const FragmentIdSet& core) {
    Ranking ranking;
    for (const auto& [id, score] : scores) {
        if (score > 0.0 && !core.contains(id)) ranking.push_back(RankedEntry{&id, score});
    }
    std::sort(ranking.begin(), ranking.end(), ranking_order);
    return ranking;
}

TransformedComponent pit_transform_scores(const ScoreMap& scores, const FragmentIdSet& candidate_ids,
                                          const FragmentIdSet& core, uint64_t top_k) {
    TransformedComponent out;
    const Ranking ranking = scored_ranking(scores, core);
    if (ranking.empty()) return out;
    const size_t n = ranking.size();

    if (knob_text(knob::PIT_TRANSFORM) == "maxnorm") {
        double m = 0.0;
        for (const RankedEntry& e : ranking) m = std::max(m, e.score);
        const double d = std::max(m, DBL_MIN);
        for (const RankedEntry& e : ranking) {
            if (candidate_ids.contains(*e.id)) out.values.insert_or_assign(*e.id, e.score / d);
        }
    } else {
        for_each_tie_group(ranking, [&](size_t first, size_t last) {
            // With n = 4, an untied best entry gets 1, a tie at positions 1 to 2 gets 1 - 3/8 =
            // 0.625 and an untied last entry gets 0.25. The lowest possible value is 1/n, so a
            // ranked candidate never drops to 0.
            const double v = 1.0 + (-0.5 * static_cast<double>(first + last)) / static_cast<double>(n);
            for (size_t i = first; i <= last; ++i) {
                if (candidate_ids.contains(*ranking[i].id)) out.values.insert_or_assign(*ranking[i].id, v);
            }
        });
    }

    // Entries that are not candidates are passed over without using up top_k, and ties at the cut
    // are settled by the ranking order.
    for (const RankedEntry& e : ranking) {
        if (out.top_ids.size() >= top_k) break;
        if (candidate_ids.contains(*e.id)) out.top_ids.insert(*e.id);
    }
    return out;
}

ScoreMap pit_fused_scores(const ComponentRuns& runs, const FragmentIdSet& core, const PitParams& params) {
    const TransformedComponent e = pit_transform_scores(runs.ego.scores, runs.ego_candidate_ids, core,
                                                        params.agreement_top_k);
    const TransformedComponent b = pit_transform_scores(runs.bm25.scores, runs.bm25_candidate_ids, core,
                                                        params.agreement_top_k);
    ScoreMap blended;
    const auto blend_id = [&](const FragmentId& id) {
        const auto ei = e.values.find(id);
        const auto bi = b.values.find(id);
        const double ev = ei != e.values.end() ? ei->second : 0.0;
        const double bv = bi != b.values.end() ? bi->second : 0.0;
        // A fragment missing from one component counts as 0 there. With blend 0.65, values 1.0 and
        // 0.5 give 0.65 + 0.175 = 0.825, and a bonus of 0.1 lifts that to 0.925.
        double v = ev * params.blend + bv * (1.0 - params.blend);
        if (e.top_ids.contains(id) && b.top_ids.contains(id)) v += params.agreement_bonus;
        blended.insert_or_assign(id, v);
    };
    for (const auto& [id, v] : e.values) blend_id(id);
    for (const auto& [id, v] : b.values) {
        // Ids present in both maps were already blended in the first loop, which looks up both
        // values.
        if (!e.values.contains(id)) blend_id(id);
    }

    if (knob_text(knob::PIT_SHAPE) == "flat") return flat_shape(std::move(blended), core);
    return quantile_shape(blended, runs, core);
}

ScoringOutcome score_pit(uint64_t ego_depth, const PitParams& params, std::span<const Fragment> fragments,
                         const FragmentIdSet& core, ScoringGraph&& graph, const RequestPtr& run) {
    ComponentRuns runs = run_component_scorers(ego_depth, fragments, core, std::move(graph), run);
    // Fusion must read the runs before the next line moves them into the outcome.
    ScoreMap fused = pit_fused_scores(runs, core, params);
    return assemble_fused_outcome(std::move(runs), std::move(fused), fragments, core);
}

ScoringOutcome PitScorer::compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                         std::span<const git::Hunk>, const FragmentIdMap<double>*,
                                         ScoringGraph&& graph, const RequestPtr& run) const {
    return score_pit(graph_depth_, params_, fragments, core, std::move(graph), run);
}

}  // namespace quarvel
