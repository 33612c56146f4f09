// The strided poll of an edge builder that charges its edges as it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "edges/base.hpp"

namespace quarvel::edges {

// Each due poll charges the entries the map gained since the previous one, so the edge budget can stop a
// long pass before the driver charges the rest. True means go on.
class ChargingPoll {
public:
    [[nodiscard]] bool operator()(uint64_t counter, uint64_t stride, const EdgeDict& edges);

private:
    size_t charged_size_ = 0;
};

}  // namespace quarvel::edges
