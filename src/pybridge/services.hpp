// The method records of the module's single-service functions, in registration order.
#pragma once

#include "pybridge/compat.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::py {

extern PyMethodDef get_raw_diff_text_def;
extern PyMethodDef resolve_diff_range_def;
extern PyMethodDef get_language_for_file_def;
extern PyMethodDef count_tokens_def;
extern PyMethodDef is_secret_path_def;
extern PyMethodDef sanitize_text_def;
extern PyMethodDef withheld_paths_def;

// The text-with-redactions triple: (str, int, list of str).
PyObject* redactions_triple(std::string_view text, uint64_t count, const std::vector<std::string>& rules);

}  // namespace quarvel::py
