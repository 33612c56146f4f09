#include "edges/admission.hpp"

#include <cstdint>
#include <vector>

#include "util/knobs.hpp"
#include "util/pool.hpp"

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

// The kept records as undirected neighbour lists: each record adds its target to its source's list and its
// source to its target's, in record order.
struct Neighbours {
    std::vector<uint32_t> starts;  // node count + 1
    std::vector<uint32_t> nodes;
};

template <class Keep>
Neighbours neighbours_of(const AssembledEdges& edges, Keep&& keep) {
    const size_t n = edges.nodes.size();
    Neighbours out;
    out.starts.assign(n + 1, 0);
    for (const EdgeRecord& r : edges.records) {
        if (!keep(r)) continue;
        ++out.starts[r.source + 1];
        ++out.starts[r.target + 1];
    }
    for (size_t i = 0; i < n; ++i) out.starts[i + 1] += out.starts[i];
    out.nodes.resize(out.starts[n]);
    std::vector<uint32_t> next(out.starts.begin(), out.starts.end() - 1);
    for (const EdgeRecord& r : edges.records) {
        if (!keep(r)) continue;
        out.nodes[next[r.source]++] = r.target;
        out.nodes[next[r.target]++] = r.source;
    }
    return out;
}

template <class Keep>
FragmentIdSet walk(const AssembledEdges& edges, const std::vector<uint32_t>& seeds, Keep&& keep) {
    const size_t n = edges.nodes.size();
    const Neighbours adjacency = neighbours_of(edges, keep);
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
            for (uint32_t k = adjacency.starts[u]; k < adjacency.starts[u + 1]; ++k) {
                const uint32_t v = adjacency.nodes[k];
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
    if (admission_switched_off()) return sets;
    // The two walks share nothing but their input.
    pool::invoke([&] { sets.strong_admitted = walk(edges, seeds, [](const EdgeRecord& r) { return r.strong; }); },
                 [&] { sets.weighted_admitted = walk(edges, seeds, counts_for_weighted_walk); });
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
