// The document family, in its fixed order.
#include "edges/mod.hpp"
#include "edges/document/anchorlink.hpp"
#include "edges/document/citation.hpp"
#include "edges/document/documentstructure.hpp"

namespace quarvel::edges {

namespace {

// A builder belongs to this family only through its row here, which pairs its name with its
// factory.
const RegistryRow ROWS[] = {
    {"documentstructure", make_builder<DocumentStructureEdgeBuilder>},
    {"anchorlink",        make_builder<AnchorLinkEdgeBuilder>},
    {"citation",          make_builder<CitationEdgeBuilder>},
};

}  // namespace

// The rows have static storage, so the span stays valid.
std::span<const RegistryRow> document_registry() { return ROWS; }

}  // namespace quarvel::edges
