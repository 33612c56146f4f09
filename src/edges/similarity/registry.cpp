// The similarity family.
#include "edges/mod.hpp"
#include "edges/similarity/lexical.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"lexical", make_builder<LexicalEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> similarity_registry() { return ROWS; }

}  // namespace quarvel::edges
