#include "scoring/ego.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "candidate_filter.hpp"
#include "ego_walk.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

// Fragments per pool task when the identifiers they share with the change are counted.
constexpr size_t OVERLAP_GRAIN = 512;

}  // namespace

const EgoParams& ego_params() {
    static const EgoParams params = [] {
        EgoParams p;
        p.identifier_overlap_epsilon = kept_f64(knob::EGO_LEXICAL_EPS);
        p.per_hop_decay = kept_f64(knob::EGO_PER_HOP_DECAY);
        return p;
    }();
    return params;
}

ScoreMap ego_propagation_scores(const FragmentGraph& graph, const ScoreMap& seeds, uint64_t depth,
                                double per_hop_decay, StopToken* run) {
    ScoreMap scores;
    if (!graph.forward || graph.forward->node_count == 0) return scores;
    const CsrAdjacency& forward = *graph.forward;

    std::vector<std::pair<uint32_t, double>> seed_nodes;
    seed_nodes.reserve(seeds.size());
    for (const auto& [id, weight] : seeds) {
        if (auto it = forward.node_index.find(id); it != forward.node_index.end())
            seed_nodes.emplace_back(it->second, weight);
    }
    std::sort(seed_nodes.begin(), seed_nodes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // The decay of each hop count, computed once: a walk never goes further than the hop limit nor than
    // the number of nodes.
    const size_t n = forward.node_count;
    std::vector<double> decay(static_cast<size_t>(std::min<uint64_t>(depth, n)) + 1);
    for (size_t h = 0; h < decay.size(); ++h) decay[h] = std::pow(per_hop_decay, static_cast<double>(h));

    // Summed seed by seed in seed order: the same additions on every run.
    std::vector<double> sum(n, 0.0);
    std::vector<uint8_t> reached(n, 0);
    sum_ego_walks(seed_nodes, forward, graph.reverse, depth, decay, sum, reached, run);
    size_t count = 0;
    for (const uint8_t r : reached) count += r;
    scores.reserve(count);
    for (size_t i = 0; i < n; ++i) {
        if (reached[i] != 0) scores.insert_or_assign(forward.nodes[i], sum[i]);
    }
    return scores;
}

void add_identifier_overlap_bonus(ScoreMap& scores, std::span<const Fragment> fragments, const FragmentIdSet& core,
                                  const EgoParams& params, StopToken* run) {
    if (fragments.empty() || core.empty()) return;
    uint64_t polled = 0;
    IdentifierSet core_identifiers;
    {
        // Each distinct set of the change's fragments once.
        boost::unordered_flat_set<const void*> merged;
        for (const Fragment& f : fragments) {
            if (!poll_run(run, polled++, OVERLAP_GRAIN)) return;
            if (!f.identifiers.empty() && core.contains(f.id) && merged.insert(f.identifiers.identity()).second) {
                for (const std::string_view name : f.identifiers) {
                    if (!core_identifiers.contains(name)) core_identifiers.emplace(name);
                }
            }
        }
    }
    if (core_identifiers.empty()) return;
    // The shared identifiers are counted once for each distinct set that a scored fragment holds (copies of
    // a fragment share theirs), side by side; the bonuses are then added in fragment order, as a fragment
    // listed twice gets its bonus twice. The bonus grows up to the cap only, so a set's count stops there (at
    // one when the cap is 0: the bonus still tells none from some).
    const uint64_t enough = std::max<uint64_t>(params.identifier_overlap_cap, 1);
    constexpr uint32_t UNSCORED = UINT32_MAX;
    std::vector<uint32_t> set_of(fragments.size(), UNSCORED);
    pool::parallel_chunks(fragments.size(), OVERLAP_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const Fragment& f = fragments[i];
            if (!f.identifiers.empty() && !core.contains(f.id) && scores.contains(f.id)) set_of[i] = 0;
        }
    });
    std::vector<const SharedIdentifiers*> sets;
    {
        boost::unordered_flat_map<const void*, uint32_t> index_of_set;
        index_of_set.reserve(fragments.size());
        for (size_t i = 0; i < fragments.size(); ++i) {
            if (!poll_run(run, i, OVERLAP_GRAIN)) return;
            if (set_of[i] == UNSCORED) continue;
            const SharedIdentifiers& set = fragments[i].identifiers;
            auto [it, fresh] = index_of_set.try_emplace(set.identity(), static_cast<uint32_t>(sets.size()));
            if (fresh) sets.push_back(&set);
            set_of[i] = it->second;
        }
    }
    std::vector<uint64_t> shared_by_set(sets.size(), 0);
    pool::parallel_chunks(sets.size(), OVERLAP_GRAIN, [&](size_t begin, size_t end) {
        for (size_t s = begin; s < end; ++s) {
            uint64_t n = 0;
            for (const std::string_view identifier : *sets[s]) {
                if (core_identifiers.contains(identifier) && ++n == enough) break;
            }
            shared_by_set[s] = n;
        }
    });
    if (!poll_run(run, 0, 1)) return;
    const double cap = static_cast<double>(params.identifier_overlap_cap);
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (set_of[i] == UNSCORED) continue;
        const uint64_t shared = shared_by_set[set_of[i]];
        if (shared == 0) continue;
        const double k = static_cast<double>(std::min(shared, params.identifier_overlap_cap));
        scores.find(fragments[i].id)->second += params.identifier_overlap_epsilon * k / cap;
    }
}

ScoreMap seeds_with_representatives(const FragmentIdSet& core, const StringMap<FragmentId>& representatives,
                                    double containment_weight) {
    ScoreMap seeds;
    seeds.reserve(core.size() * 2);
    for (const FragmentId& id : core) seeds.insert_or_assign(id, 1.0);
    // Every representative enters at the same weight, so the order of the core set does not matter.
    for (const FragmentId& id : core) {
        auto it = representatives.find(id.path_view());
        if (it != representatives.end()) seeds.try_emplace(it->second, containment_weight);
    }
    return seeds;
}

ScoringOutcome score_ego(uint64_t graph_depth, std::span<const Fragment> fragments, const FragmentIdSet& core,
                         ScoringGraph&& graph, const RequestPtr& run) {
    const EgoParams& params = ego_params();
    ScoringOutcome outcome;
    outcome.admitted_files = std::move(graph.admitted_files);
    outcome.graph = std::move(graph.graph);
    outcome.graph_build_ms = graph.build_ms;
    outcome.scores = ego_propagation_scores(outcome.graph, graph.seeds, graph_depth, params.per_hop_decay, stop_of(run));
    add_identifier_overlap_bonus(outcome.scores, fragments, core, params, stop_of(run));
    outcome.candidates = filter_candidate_fragments(fragments, core, outcome.scores, outcome.graph);
    return outcome;
}

ScoringOutcome EgoScorer::compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                         std::span<const git::Hunk>, const FragmentIdMap<double>*,
                                         ScoringGraph&& graph, const RequestPtr& run) const {
    return score_ego(graph_depth_, fragments, core, std::move(graph), run);
}

}  // namespace quarvel
