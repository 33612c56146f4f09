/*
 * Swaps the services' lookup for a scope's lifetime and restores the earlier one, so nested scopes
 * must end in reverse order.
 */
#include "edges/include_lookup.hpp"

#include <utility>

namespace quarvel::edges {

IncludeLookupScope::IncludeLookupScope(RequestServices& services, IncludeLookupPtr lookup)
    : services_(services), previous_(services.include_lookup()) {
    services_.set_include_lookup(std::move(lookup));
}

IncludeLookupScope::~IncludeLookupScope() { services_.set_include_lookup(std::move(previous_)); }

}  // namespace quarvel::edges
