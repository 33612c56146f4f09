// The structural family, in its fixed order.
#include "edges/mod.hpp"
#include "edges/structural/containment.hpp"
#include "edges/structural/sibling.hpp"
#include "edges/structural/test.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"containment", make_builder<ContainmentEdgeBuilder>},
    {"sibling",     make_builder<SiblingEdgeBuilder>},
    {"test",        make_builder<TestEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> structural_registry() { return ROWS; }

}  // namespace quarvel::edges
