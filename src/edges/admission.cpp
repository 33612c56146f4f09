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

// The fragments within two hops of the seeds over the kept records, each record taken both ways. Each hop is
// one pass over the records: a record whose one end was reached at the hop before reaches its other end, so
// no neighbour lists are built.
template <class Keep>
FragmentIdSet walk(const AssembledEdges& edges, const std::vector<uint32_t>& seeds, Keep&& keep) {
    constexpr uint8_t UNREACHED = 0xFF;
    const size_t n = edges.nodes.size();
    std::vector<uint8_t> hop(n, UNREACHED);
    for (uint32_t s : seeds) hop[s] = 0;
    bool grew = !seeds.empty();
    for (uint8_t h = 1; h <= 2 && grew; ++h) {
        grew = false;
        const uint8_t before = h - 1;
        for (const EdgeRecord& r : edges.records) {
            const uint8_t at_source = hop[r.source];
            const uint8_t at_target = hop[r.target];
            if (at_source == before && at_target == UNREACHED) {
                if (!keep(r)) continue;
                hop[r.target] = h;
                grew = true;
            } else if (at_target == before && at_source == UNREACHED) {
                if (!keep(r)) continue;
                hop[r.source] = h;
                grew = true;
            }
        }
    }
    FragmentIdSet admitted;
    for (size_t i = 0; i < n; ++i)
        if (hop[i] != UNREACHED) admitted.insert(edges.nodes[i]);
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
