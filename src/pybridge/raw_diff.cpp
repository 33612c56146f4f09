// get_raw_diff_text and resolve_diff_range: argument conversion around the engine's roads (pipeline/mod.hpp).
#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/services.hpp"

#include "pipeline/mod.hpp"
#include "util/request_services.hpp"
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

// Positions here are the indexes into the bound array, so reordering the names means renumbering
// the b[...] reads in the body as well.
const char* const kRawDiffParams[] = {"root_dir", "diff_range", "timeout", "paths"};
const char* const kResolveParams[] = {"root_dir", "diff_range"};

// Converts arguments in parameter order, so with several bad ones the leftmost is reported, then
// runs the diff detached and returns a triple of text, redaction count and categories.
PyObject* get_raw_diff_text_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Four parameters, of which the first two are required. That is why b[0] and b[1] are used
    // unchecked, while b[2] and b[3] are null when omitted.
    static const Signature sig{"get_raw_diff_text()", kRawDiffParams, 4, 2};
    PyObject* b[4];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range;
    // The default stays in force unless a timeout is passed; likewise `paths` stays empty when
    // omitted.
    uint64_t timeout = DEFAULT_TIMEOUT_SECS;
    std::vector<std::string> paths;
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_u64(b[2], "timeout", timeout)) return nullptr;
    if (b[3] && !to_path_list(b[3], "paths", paths)) return nullptr;
    // Only C++ copies of the arguments are used while detached, and the error is raised once the
    // interpreter is held again.
    auto result = detached_request([&] { return raw_diff_text(root_dir, diff_range, timeout, paths); });
    if (!result.ok()) {
        raise_engine_error(result.error());
        return nullptr;
    }
    return redactions_triple(result->text, result->redactions.count, result->redactions.categories);
}

// Takes no timeout from the caller: the lookup always runs with DEFAULT_GIT_TIMEOUT_SECS. Both
// parameters are required, so neither slot needs a null check.
PyObject* resolve_diff_range_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"resolve_diff_range()", kResolveParams, 2, 2};
    PyObject* b[2];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range;
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    auto resolved = detached_request([&] { return resolved_range_text(root_dir, diff_range, DEFAULT_GIT_TIMEOUT_SECS); });
    if (!resolved.ok()) {
        raise_engine_error(resolved.error());  // a repository-layer error: GitError
        return nullptr;
    }
    return str_from_utf8(resolved.value());
}

}  // namespace

// The signature shows `...` for defaults that are C++ constants; their values are set in the body.
PyMethodDef get_raw_diff_text_def = {
    "get_raw_diff_text", fast_method<get_raw_diff_text_body>(), METH_FASTCALL | METH_KEYWORDS,
    "get_raw_diff_text(root_dir, diff_range, timeout=..., paths=...)\n--\n\n"
    "The disclosable patch and what the sanitizer replaced in it; a secret on a removed line exists\n"
    "nowhere else in the output, so the caller merges this count into the document's own redactions."};

PyMethodDef resolve_diff_range_def = {
    "resolve_diff_range", fast_method<resolve_diff_range_body>(), METH_FASTCALL | METH_KEYWORDS,
    "resolve_diff_range(root_dir, diff_range)\n--\n\n"
    "The commit that a duration window (24h, 8d, 1h30m) resolves to, or the range verbatim when it is an\n"
    "ordinary revision; exported so that the host phrases its messages in terms of the window the\n"
    "pipeline actually diffed."};

}  // namespace quarvel::py
