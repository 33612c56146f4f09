// build_locate: locate mode from Python, the ranked listing "quarvel.locate.v1" as JSON text.
#include "pybridge/args.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/range_args.hpp"

#include "pipeline/locate_mode.hpp"

#include <string>
#include <vector>

namespace quarvel::py {
namespace {

// Binds the Python arguments into a LocateRequest, builds the document with the interpreter
// released and returns its text as a str. The order of these names fixes the slots of the bound
// array, which read_range_request reads by position, so names, count and indexes must change
// together.
const char* const kParams[] = {"root_dir", "diff_range",   "budget_tokens", "alpha",
                               "tau",      "scoring_mode", "timeout",       "paths"};

PyObject* build_locate_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"build_locate()", kParams, 8, 2};
    PyObject* b[8];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    LocateRequest request;
    // 5 is the slot of scoring_mode, with timeout and paths after it. build_diff_context passes 7
    // because its two flags sit in between; here nothing does, so the callback just reports
    // success.
    if (!read_range_request(b, 5, request, [] { return true; })) return nullptr;
    // The answer goes back before the request's state is freed.
    request.release_state_later = true;
    PipelineResult<std::string> document = detached_request([&] { return build_locate_document(request); });
    if (!document.ok()) {
        // The git error, when there is one, takes precedence over the engine error.
        const PipelineError& error = document.error();
        raise_engine_error(error.git ? *error.git : error.engine);
        return nullptr;
    }
    return str_from_utf8(document.value());
}

}  // namespace

PyMethodDef build_locate_def = {
    "build_locate", fast_method<build_locate_body>(), METH_FASTCALL | METH_KEYWORDS,
    "build_locate(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, scoring_mode=..., timeout=..., "
    "paths=...)\n--\n\n"
    "The locate mode of the command line: the same pipeline and selection as the diff-context road,\n"
    "rendered as the compact \"quarvel.locate.v1\" JSON text (ranked items and provenance reasons, no\n"
    "source bodies)."};

}  // namespace quarvel::py
