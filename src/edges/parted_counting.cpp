/*
 * Turns per-part counts into offsets in place, with one running sum per key.
 */
#include "edges/parted_counting.hpp"

namespace quarvel::edges {

std::vector<uint64_t> parted_first_places(std::span<std::vector<uint32_t>> counts, size_t keys) {
    std::vector<uint64_t> starts(keys + 1, 0);
    for (size_t k = 0; k < keys; ++k) {
        uint32_t at = 0;
        for (std::vector<uint32_t>& part : counts) {
            // Read before being overwritten: counts 2, 3 become 0, 2, total 5.
            const uint32_t c = part[k];
            part[k] = at;
            at += c;
        }
        starts[k + 1] = starts[k] + at;
    }
    return starts;
}

}  // namespace quarvel::edges
