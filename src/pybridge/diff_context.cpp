// build_diff_context: the context of a change as a dict. Converts the arguments, runs the engine's
// diff-context request with the interpreter released and converts its result.
#include "pybridge/args.hpp"
#include "pybridge/context_dict.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/range_args.hpp"

#include "pipeline/diff_context.hpp"
#include "util/tokenizer.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

const char* const kParams[] = {"root_dir", "diff_range", "budget_tokens", "alpha",   "tau",
                               "no_content", "full",     "scoring_mode",  "timeout", "paths"};

PyObject* build_diff_context_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"build_diff_context()", kParams, 10, 2};
    PyObject* b[10];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    DiffContextRequest request;
    const bool read = read_range_request(b, 7, request, [&] {
        if (b[5] && !to_bool(b[5], "no_content", request.no_content)) return false;
        return !b[6] || to_bool(b[6], "full", request.full);
    });
    if (!read) return nullptr;
    // The answer goes back before the request's state is freed.
    request.release_state_later = true;
    const auto start = std::chrono::steady_clock::now();
    // The vocabulary loads beside git's first questions instead of in front of the first count.
    const VocabularyPreload vocabulary;
    PipelineResult<DiffContextResult> outcome = detached_request([&] { return build_diff_context(request); });
    if (!outcome.ok()) {
        const PipelineError& error = outcome.error();
        raise_engine_error(error.git ? *error.git : error.engine);
        return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_ms = now < start ? 0.0 : std::chrono::duration<double, std::milli>(now - start).count();
    return context_result_to_dict(std::move(outcome).value(), true, elapsed_ms);
}

}  // namespace

PyMethodDef build_diff_context_def = {
    "build_diff_context", fast_method<build_diff_context_body>(), METH_FASTCALL | METH_KEYWORDS,
    "build_diff_context(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, no_content=False, "
    "full=False, scoring_mode=..., timeout=..., paths=...)\n--\n\n"};

}  // namespace quarvel::py
