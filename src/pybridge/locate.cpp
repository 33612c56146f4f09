// build_locate: locate mode from Python, the ranked listing "quarvel.locate.v1" as JSON text.
#include "pybridge/args.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"

#include "pipeline/locate_mode.hpp"
#include "util/knobs.hpp"

#include <string>
#include <vector>

namespace quarvel::py {
namespace {

const char* const kParams[] = {"root_dir", "diff_range",   "budget_tokens", "alpha",
                               "tau",      "scoring_mode", "timeout",       "paths"};

PyObject* build_locate_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"build_locate()", kParams, 8, 2};
    PyObject* b[8];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    LocateRequest request;
    std::string diff_range, scoring_mode = "ego";
    request.alpha = DEFAULT_ALPHA;
    request.timeout = DEFAULT_TIMEOUT_SECS;
    if (!to_path_text(b[0], "root_dir", request.root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_opt_u32(b[2], "budget_tokens", request.budget_tokens)) return nullptr;
    if (b[3] && !to_f64(b[3], "alpha", request.alpha)) return nullptr;
    if (b[4] && !to_opt_f64(b[4], "tau", request.tau)) return nullptr;
    if (b[5] && !to_text(b[5], "scoring_mode", scoring_mode)) return nullptr;
    if (b[6] && !to_u64(b[6], "timeout", request.timeout)) return nullptr;
    if (b[7] && !to_path_list(b[7], "paths", request.paths)) return nullptr;
    auto mode = parse_scoring_mode(scoring_mode);
    if (!mode.ok()) {
        PyErr_SetString(PyExc_ValueError, mode.error().c_str());
        return nullptr;
    }
    request.mode = mode.value();
    if (!diff_range.empty()) request.diff_range = std::move(diff_range);
    PipelineResult<std::string> document = detached([&] { return build_locate_document(request); });
    if (!document.ok()) {
        const PipelineError& error = document.error();
        raise_engine_error(error.git ? *error.git : error.engine);
        return nullptr;
    }
    return str_from_utf8(document.value());
}

#define QUARVEL_FAST(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>))

}  // namespace

PyMethodDef build_locate_def = {
    "build_locate", QUARVEL_FAST(build_locate_body), METH_FASTCALL | METH_KEYWORDS,
    "build_locate(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, scoring_mode=..., timeout=..., "
    "paths=...)\n--\n\n"
    "The locate mode of the command line: the same pipeline and selection as the diff-context road,\n"
    "rendered as the compact \"quarvel.locate.v1\" JSON text (ranked items and provenance reasons, no\n"
    "source bodies)."};

}  // namespace quarvel::py
