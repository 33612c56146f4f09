// The agent hook's entry point: the method record of hook_respond.
#pragma once

#include "pybridge/compat.hpp"

namespace quarvel::py {

extern PyMethodDef hook_respond_def;

}  // namespace quarvel::py
