// The JSON object "quarvel.provenance.v1" of a provenance record, stored under "provenance" in the
// document being built (the context document and the locate document).
#pragma once

#include <boost/json/object.hpp>

#include "provenance.hpp"

namespace quarvel {

// Keys in order: schema, engine, input, effective_config_hash, then effective_config (full mode),
// selection (when present) and resource_limits (full mode). Absent optional fields are left out.
void write_provenance_field(boost::json::object& parent, const Provenance& provenance);

}  // namespace quarvel
