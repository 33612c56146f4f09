#include "edges/admission.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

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

// The fragments within two hops of the seeds over the records each walk keeps (the strong records for one,
// those counts_for_weighted_walk takes for the other), each record taken both ways. Each hop is one pass over
// the records serving both walks: a record whose one end was reached at the hop before reaches its other end,
// so no neighbour lists are built. A node's hop is the same whatever order the records come in (reached at
// hop h when a kept record joins it to a node of hop h - 1), so the records of one pass are read in parallel
// chunks; a node two records reach at once gets the same hop from both.
struct Walks {
    FragmentIdSet strong;
    FragmentIdSet weighted;
};

std::optional<Walks> walk_both(const AssembledEdges& edges, const std::vector<uint32_t>& seeds, const StopToken* stop) {
    // Each node's hops as bits, three for each walk: bit 3 * w + h when walk w reached it at hop h.
    constexpr size_t WALKS = 2;
    constexpr size_t RECORDS_PER_CHUNK = size_t{1} << 16;
    const auto bit = [](size_t w, size_t h) { return static_cast<uint8_t>(1u << (3 * w + h)); };
    const auto walk_bits = [](size_t w) { return static_cast<uint8_t>(7u << (3 * w)); };
    const size_t n = edges.nodes.size();
    std::vector<uint8_t> hops(n, 0);
    for (uint32_t s : seeds) hops[s] = bit(0, 0) | bit(1, 0);
    const auto load = [&](uint32_t node) { return std::atomic_ref<uint8_t>(hops[node]).load(std::memory_order_relaxed); };
    const std::vector<EdgeRecord>& records = edges.records;
    bool grew = !seeds.empty();
    for (size_t h = 1; h <= 2 && grew; ++h) {
        const uint8_t frontier = bit(0, h - 1) | bit(1, h - 1);
        std::atomic<bool> grew_in_pass{false};
        std::atomic<bool> stopped{false};
        pool::parallel_chunks(records.size(), RECORDS_PER_CHUNK, [&](size_t begin, size_t end) {
            if (stopped.load(std::memory_order_relaxed) || (stop != nullptr && stop->stop_due())) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            bool grew_here = false;
            for (size_t i = begin; i < end; ++i) {
                const EdgeRecord& r = records[i];
                const uint8_t at_source = load(r.source);
                const uint8_t at_target = load(r.target);
                if (((at_source | at_target) & frontier) == 0) continue;
                for (size_t w = 0; w < WALKS; ++w) {
                    const uint8_t before = bit(w, h - 1);
                    uint32_t reached = 0;
                    if ((at_source & before) != 0 && (at_target & walk_bits(w)) == 0) {
                        reached = r.target;
                    } else if ((at_target & before) != 0 && (at_source & walk_bits(w)) == 0) {
                        reached = r.source;
                    } else {
                        continue;
                    }
                    if (!(w == 0 ? r.strong : counts_for_weighted_walk(r))) continue;
                    std::atomic_ref<uint8_t>(hops[reached]).fetch_or(bit(w, h), std::memory_order_relaxed);
                    grew_here = true;
                }
            }
            if (grew_here) grew_in_pass.store(true, std::memory_order_relaxed);
        });
        if (stopped.load(std::memory_order_relaxed)) return std::nullopt;
        grew = grew_in_pass.load(std::memory_order_relaxed);
    }
    Walks walks;
    const auto admitted = [&](size_t w, FragmentIdSet& out) {
        for (size_t i = 0; i < n; ++i)
            if ((hops[i] & walk_bits(w)) != 0) out.insert(edges.nodes[i]);
    };
    pool::invoke([&] { admitted(0, walks.strong); }, [&] { admitted(1, walks.weighted); });
    return walks;
}

}  // namespace

AdmissionSets admit_files_by_edges(const AssembledEdges& edges, const ScoreMap& seed_weights, const StopToken* stop) {
    AdmissionSets sets;
    if (admission_switched_off() || (stop != nullptr && stop->stop_due())) return sets;
    std::vector<uint32_t> seeds;
    for (size_t i = 0; i < edges.nodes.size(); ++i) {
        if (seed_weights.contains(edges.nodes[i])) seeds.push_back(static_cast<uint32_t>(i));
    }
    std::optional<Walks> walks = walk_both(edges, seeds, stop);
    if (!walks) return sets;
    sets.strong_admitted = std::move(walks->strong);
    sets.weighted_admitted = std::move(walks->weighted);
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
