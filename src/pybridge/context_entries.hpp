// The context road's functions and classes: the method records of build_diff_context, compute_scored_state,
// select_with_params and build_locate, and the classes PyScoredState and CancelToken.
#pragma once

#include "pybridge/compat.hpp"

namespace quarvel::py {

extern PyMethodDef build_diff_context_def;
extern PyMethodDef compute_scored_state_def;
extern PyMethodDef select_with_params_def;
extern PyMethodDef build_locate_def;
extern PyMethodDef build_impact_def;

// The class objects (borrowed; created once per process on first need, nullptr with an exception set when
// that fails).
[[nodiscard]] PyObject* scored_state_type();
[[nodiscard]] PyObject* cancel_token_type();

}  // namespace quarvel::py
