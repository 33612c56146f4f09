// The strided charging poll of edge builders.
#include "edges/charging_poll.hpp"

#include "util/pool.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

// Feeds the growth of an edge container into the run's budget through pool::add_charged and
// poll_run, with charged_size_ carrying the size at the last charge from one call to the next.
bool ChargingPoll::operator()(uint64_t counter, uint64_t stride, const EdgeDict& edges) {
    if (stride > 1 && counter % stride != 0) return after_adds(edges);
    return charge(edges);
}

bool ChargingPoll::operator()(uint64_t counter, uint64_t stride, const PositionedEdges& edges) {
    const size_t entries = edges.entries();
    if (stride > 1 && counter % stride != 0 && entries < charged_size_ + EDGE_CHARGE_STRIDE) return true;
    return charge(entries);
}

bool ChargingPoll::charge(size_t entries) {
    // A container that shrank counts as no gain, since the unsigned difference would wrap.
    const uint64_t gained = entries > charged_size_ ? entries - charged_size_ : 0;
    charged_size_ = entries;
    pool::add_charged(gained);
    return poll_run(run_, 0, 1, gained);
}

}  // namespace quarvel::edges
