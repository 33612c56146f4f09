#include "edges/admission.hpp"

#include <cstdint>
#include <vector>

#include "util/knobs.hpp"

namespace quarvel::edges {

namespace {

bool admission_switched_off() { return knob_on(knob::FILE_ADMISSION); }

bool counts_for_weighted_walk(const EdgeRecord& r) {
    if (!(r.weight > ADMISSION_MIN_WEIGHT)) return false;
    switch (r.category) {
        case EdgeCategory::Semantic:
        case EdgeCategory::Config:
        case EdgeCategory::ConfigGeneric:
        case EdgeCategory::Document:
        case EdgeCategory::TestEdge:
            return true;
        default:
            return false;
    }
}

template <class Keep>
FragmentIdSet walk(const AssembledEdges& edges, const std::vector<uint32_t>& seeds, Keep&& keep) {
    const size_t n = edges.nodes.size();
    std::vector<std::vector<uint32_t>> adjacency(n);
    for (const EdgeRecord& r : edges.records) {
        if (!keep(r)) continue;
        adjacency[r.source].push_back(r.target);
        adjacency[r.target].push_back(r.source);
    }
    FragmentIdSet admitted;
    std::vector<uint8_t> visited(n, 0);
    std::vector<uint32_t> frontier;
    for (uint32_t s : seeds) {
        visited[s] = 1;
        frontier.push_back(s);
        admitted.insert(edges.nodes[s]);
    }
    for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
        std::vector<uint32_t> next;
        for (uint32_t u : frontier) {
            for (uint32_t v : adjacency[u]) {
                if (visited[v]) continue;
                visited[v] = 1;
                admitted.insert(edges.nodes[v]);
                next.push_back(v);
            }
        }
        frontier = std::move(next);
    }
    return admitted;
}

}  // namespace

AdmissionSets admit_files_by_edges(const AssembledEdges& edges, const ScoreMap& seed_weights) {
    std::vector<uint32_t> seeds;
    for (size_t i = 0; i < edges.nodes.size(); ++i) {
        if (seed_weights.contains(edges.nodes[i])) seeds.push_back(static_cast<uint32_t>(i));
    }
    AdmissionSets sets;
    if (!admission_switched_off()) sets.strong_admitted = walk(edges, seeds, [](const EdgeRecord& r) { return r.strong; });
    if (!admission_switched_off()) sets.weighted_admitted = walk(edges, seeds, counts_for_weighted_walk);
    return sets;
}

AdmittedFiles admitted_files(const AdmissionSets& sets) {
    auto paths = [](const std::optional<FragmentIdSet>& ids) -> std::optional<SharedPathSet> {
        if (!ids) return std::nullopt;
        SharedPathSet out;
        for (const FragmentId& id : *ids) out.insert(id.path);
        return out;
    };
    return AdmittedFiles{paths(sets.strong_admitted), paths(sets.weighted_admitted)};
}

}  // namespace quarvel::edges
