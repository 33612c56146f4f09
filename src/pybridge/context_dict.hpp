// The context result as the caller's dict: the document "quarvel.context.v1" built as an insertion-ordered
// JSON object, then turned into Python objects value by value, so the dict keeps the document's key order.
#pragma once

#include "pybridge/compat.hpp"

#include <boost/json/value.hpp>

#include "pipeline/context_result.hpp"

namespace quarvel::py {

// A new Python object for the JSON value: None, bool, int (an unsigned value above the signed 64-bit range
// stays positive), float, str, list, dict (keys in insertion order). nullptr with the interpreter's
// exception set when an object cannot be created.
[[nodiscard]] PyObject* json_to_python(const boost::json::value& value);

// The result (consumed) as a new dict. `has_elapsed` says whether the call's elapsed time is supplied; it
// reaches the dict only as "latency": {"total_ms": ...} of a result without stage timings.
[[nodiscard]] PyObject* context_result_to_dict(DiffContextResult result, bool has_elapsed, double elapsed_ms);

}  // namespace quarvel::py
