// The history family.
#include "edges/mod.hpp"
#include "edges/history/cochange.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"cochange", make_builder<CochangeEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> history_registry() { return ROWS; }

}  // namespace quarvel::edges
