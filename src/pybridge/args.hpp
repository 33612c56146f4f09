// Argument binding and conversion of the module's functions: parameters by position or keyword with the
// interpreter's own messages, then one converter per parameter kind. A failed conversion carries the
// exception note "while processing '<parameter>'".
#pragma once

#include "pybridge/compat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::py {

// One function's parameter description.
struct Signature {
    const char* display;        // "count_tokens()", "CancelToken.__new__()"
    const char* const* names;   // parameter names in order
    Py_ssize_t count;           // number of parameters
    Py_ssize_t required;        // leading parameters that are required
};

// Fills out[0..count) with borrowed references (nullptr for an omitted parameter). On a binding error sets
// TypeError and returns false.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out);

// The same for a call made with an argument tuple and a keyword dict (either may be nullptr), as a type's
// constructor receives them. `out` holds borrowed references valid while `args` and `kwargs` live.
bool bind_tuple_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Adds the note "while processing '<param>'" to the exception being raised.
void note_parameter(const char* param);

// Sets TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is not ..." for None).
void raise_wrong_type(PyObject* obj, const char* expected);

// Converters (each returns false with an exception, noted with the parameter, set). Omitted parameters
// (nullptr) are handled by the caller, which keeps its default.
bool to_text(PyObject* obj, const char* param, std::string& out);
// The same without a copy: a view of the str's UTF-8 form, valid while the object lives (a borrowed
// argument lives for the whole call).
bool to_text_view(PyObject* obj, const char* param, std::string_view& out);
// A file-system path (every path argument of the module: `root_dir`, `path`) as its bytes: a str encoded as
// os.fsencode does, bytes, or an os.PathLike of either; anything else is the TypeError of to_text, and a NUL
// inside is ValueError "embedded null character in <param>".
bool to_path_text(PyObject* obj, const char* param, std::string& out);
// A list of such paths (`paths`, `rel_paths`): as to_text_list, each item checked as to_path_text does.
bool to_path_list(PyObject* obj, const char* param, std::vector<std::string>& out);
bool to_opt_u32(PyObject* obj, const char* param, std::optional<uint32_t>& out);
// None or a signed 64-bit integer (anything with __index__); beyond that range the interpreter's OverflowError.
bool to_opt_i64(PyObject* obj, const char* param, std::optional<int64_t>& out);
bool to_u64(PyObject* obj, const char* param, uint64_t& out);
bool to_f64(PyObject* obj, const char* param, double& out);
bool to_opt_f64(PyObject* obj, const char* param, std::optional<double>& out);
bool to_bool(PyObject* obj, const char* param, bool& out);
bool to_text_list(PyObject* obj, const char* param, std::vector<std::string>& out);
bool to_opt_text_list(PyObject* obj, const char* param, std::optional<std::vector<std::string>>& out);
// An instance of `type` or of a subclass.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* param);

}  // namespace quarvel::py
