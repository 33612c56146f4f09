/*
 * Scores fragments by graph diffusion from the core and by closeness to the changed lines. Two
 * PageRank runs, one per edge direction, are blended and normalised to sum 1; the proximity scores
 * then act as a floor under that result. The candidate filter runs last, on the final scores. With
 * an empty graph or no core the diffusion is skipped and proximity alone supplies the scores.
 */
#include "scoring/ppr.hpp"

#include <algorithm>
#include <optional>

#include "candidate_filter.hpp"
#include "pagerank.hpp"
#include "scoring/ego.hpp"
#include "util/knobs.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

ChangedLineRanges changed_line_ranges(std::span<const git::Hunk> hunks) {
    ChangedLineRanges ranges;
    for (const git::Hunk& h : hunks) {
        const std::string_view path = h.path ? std::string_view(*h.path) : std::string_view{};
        ranges[std::string(path)].push_back(hunk_line_range(h.new_start, h.new_count, h.old_count));
    }
    return ranges;
}

std::vector<std::pair<FragmentId, double>> proximity_scores(std::span<const Fragment> fragments,
                                                            const FragmentIdSet& core,
                                                            const ChangedLineRanges& ranges) {
    const FilteringParams& params = filtering_params();
    // Each index has its own slot, so the parallel chunks write without locking and the output
    // follows fragment order however the chunks are scheduled. An empty slot means the fragment is
    // core or its file has no changed range.
    std::vector<std::optional<double>> slots(fragments.size());
    pool::parallel_chunks(fragments.size(), 256, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Fragment& f = fragments[i];
            if (!core.empty() && core.contains(f.id)) continue;
            auto it = ranges.find(f.path());
            if (it == ranges.end() || it->second.empty()) continue;
            const uint32_t s = f.start_line();
            const uint32_t e = f.end_line();
            uint32_t distance = UINT32_MAX;
            for (const LineRange& r : it->second) {
                uint32_t gap = 0;
                if (e < r.lo)
                    gap = r.lo - e;
                else if (s > r.hi)
                    gap = s - r.hi;
                distance = std::min(distance, gap);
            }
            const double half = f.kind == FragmentKind::Definition ? params.definition_proximity_half_decay
                                                                   : params.proximity_half_decay;
            // The full scale applies at distance 0 and half of it at a distance equal to the half
            // decay.
            slots[i] = params.proximity_scale / (static_cast<double>(distance) / half + 1.0);
        }
    });
    std::vector<std::pair<FragmentId, double>> out;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (slots[i]) out.emplace_back(fragments[i].id, *slots[i]);
    }
    return out;
}

ScoringOutcome score_ppr(double alpha, std::span<const Fragment> fragments, const FragmentIdSet& core,
                         std::span<const git::Hunk> hunks, const FragmentIdMap<double>* seed_weights,
                         ScoringGraph&& built, const RequestPtr& run) {
    const PprParams& params = ppr_params();
    ScoringOutcome outcome;
    outcome.admitted_files = std::move(built.admitted_files);
    outcome.graph = std::move(built.graph);
    outcome.graph_build_ms = built.build_ms;

    FragmentGraph& graph = outcome.graph;
    if (graph.node_count() > 0 && !core.empty()) {
        ensure_edges_sorted(graph);
        // The rows must be complete before the two runs start, since both read the graph at the
        // same time and `forward` is dereferenced here.
        ensure_adjacency_rows(graph);
        const CsrAdjacency& forward = *graph.forward;

        PprResult a;
        PprResult b;
        pool::invoke([&] { a = personalized_pagerank(graph.reverse, core, seed_weights, alpha, params.epsilon, stop_of(run)); },
                     [&] { b = personalized_pagerank(forward, core, seed_weights, alpha, params.epsilon, stop_of(run)); });

        const size_t n = forward.node_count;
        const double f = params.forward_blend;
        std::vector<double> combined(n, 0.0);
        double sum = -0.0;
        // Scores are combined by index, so both directions must number the nodes alike. With a
        // forward blend of 0.4, 0.5 from the reverse rows and 0.2 from the forward rows give 0.2 +
        // 0.12 = 0.32.
        for (size_t i = 0; i < n; ++i) {
            const double av = i < a.scores.size() ? a.scores[i] : 0.0;
            const double bv = i < b.scores.size() ? b.scores[i] : 0.0;
            combined[i] = av * f + bv * (1.0 - f);
            sum += combined[i];
        }
        // Dividing by the sum makes up for mass the runs left unsettled or dropped at nodes
        // without outgoing weight.
        if (sum > 0.0) {
            for (double& v : combined) v /= sum;
        }
        for (size_t i = 0; i < n; ++i) {
            if (combined[i] > 0.0) outcome.scores.insert_or_assign(forward.nodes[i], combined[i]);
        }
        outcome.ppr_forward_pushes = a.pushes;
        outcome.ppr_backward_pushes = b.pushes;
        outcome.ppr_truncated = a.truncated || b.truncated;
        if (outcome.ppr_truncated) {
            if (run) record_limit_reason(run->stop, LimitReason::DiffusionTruncated);
        }
    }

    const ChangedLineRanges ranges = changed_line_ranges(hunks);
    for (const auto& [id, p] : proximity_scores(fragments, core, ranges)) {
        auto it = outcome.scores.find(id);
        const double current = it != outcome.scores.end() ? it->second : 0.0;
        // The larger score wins rather than the sum, so proximity can lift a fragment the
        // diffusion missed but never lowers one. After this step the scores need not sum to 1.
        if (p > current) outcome.scores.insert_or_assign(id, p);
    }

    outcome.candidates = filter_candidate_fragments(fragments, core, outcome.scores, graph);
    return outcome;
}

ScoringOutcome PprScorer::compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                         std::span<const git::Hunk> hunks,
                                         const FragmentIdMap<double>* changed_line_counts, ScoringGraph&& graph,
                                         const RequestPtr& run) const {
    // The changed-line counts serve as seed weights, so a core fragment with more changed lines
    // starts with more mass; when they are not given, the seeds share equally.
    return score_ppr(alpha_, fragments, core, hunks, changed_line_counts, std::move(graph), run);
}

}  // namespace quarvel
