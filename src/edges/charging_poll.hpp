// The strided poll of an edge builder that charges its edges as it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "edges/base.hpp"

namespace quarvel::edges {

// Entries a builder's map may gain between two charges: a poll falls due at the latest when the map has
// grown this much since the previous one, however few loop steps that took. A builder overruns the edge
// budget by at most this many entries (plus what one add between two calls stores).
inline constexpr size_t EDGE_CHARGE_STRIDE = 1024;

// Each due poll charges the entries the map gained since the previous one to the run, so the edge budget
// can stop a long pass before the driver charges the rest. True means go on.
class ChargingPoll {
public:
    explicit ChargingPoll(StopToken& run) : run_(run) {}

    // Due every `stride` counts (every call for a stride of 1) and whenever the map has gained
    // EDGE_CHARGE_STRIDE entries since the last due poll.
    [[nodiscard]] bool operator()(uint64_t counter, uint64_t stride, const EdgeDict& edges);

    // For inner loops that add edges: due only when the map has grown by EDGE_CHARGE_STRIDE entries, so
    // it may be called after every add.
    [[nodiscard]] bool after_adds(const EdgeDict& edges) {
        return edges.size() < charged_size_ + EDGE_CHARGE_STRIDE || charge(edges);
    }

    // The same two for a positioned list, charging its entries.
    [[nodiscard]] bool operator()(uint64_t counter, uint64_t stride, const PositionedEdges& edges);
    [[nodiscard]] bool after_adds(const PositionedEdges& edges) {
        return edges.entries() < charged_size_ + EDGE_CHARGE_STRIDE || charge(edges.entries());
    }

private:
    [[nodiscard]] bool charge(const EdgeDict& edges) { return charge(edges.size()); }
    [[nodiscard]] bool charge(size_t entries);

    StopToken& run_;
    size_t charged_size_ = 0;
};

}  // namespace quarvel::edges
