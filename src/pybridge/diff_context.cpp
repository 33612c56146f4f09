// build_diff_context: the context of a change as a dict. The scored road runs the scoring pass, then
// selection and assembly under the budget; the full road presents every disclosable changed file whole.
#include "pybridge/args.hpp"
#include "pybridge/context_dict.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"

#include "knobs.hpp"
#include "pipeline/result_assembly.hpp"
#include "pipeline/scoring_pass.hpp"
#include "pipeline/whole_file.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

using Outcome = Result<DiffContextResult, Error>;

Outcome scored_road(const std::string& root_dir, std::optional<std::string> range,
                    std::span<const std::string> paths, std::optional<uint32_t> budget_tokens, double alpha,
                    std::optional<double> tau, bool no_content, ScoringMode mode, uint64_t timeout) {
    if (tau)  // before any git command
        if (Status<> checked = check_tau(*tau); !checked.ok()) return std::move(checked).error();
    PipelineResult<ScoredState> pass = compute_scored_state_pass(
        root_dir, AnalysisTarget::diff_range(std::move(range)), paths, alpha, mode, timeout, false);
    if (!pass.ok()) return pass.error().git ? *pass.error().git : pass.error().engine;
    const ScoredState& state = pass.value();
    if (state.fragments.empty()) return assemble_without_selection(state);
    return select_and_assemble(state, budget_tokens, tau, no_content);
}

Outcome full_road(const std::string& root_dir, const std::optional<std::string>& range,
                  std::span<const std::string> paths, bool no_content, uint64_t timeout) {
    std::optional<std::string_view> range_view;
    if (range) range_view = *range;
    git::GitResult<DiffContextResult> result = whole_file_context(root_dir, range_view, paths, no_content, timeout);
    if (!result.ok()) return std::move(result).error();
    return std::move(result).value();
}

const char* const kParams[] = {"root_dir", "diff_range", "budget_tokens", "alpha",   "tau",
                               "no_content", "full",     "scoring_mode",  "timeout", "paths"};

PyObject* build_diff_context_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"build_diff_context()", kParams, 10, 2};
    PyObject* b[10];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range, scoring_mode = "ego";
    std::optional<uint32_t> budget_tokens;
    double alpha = DEFAULT_ALPHA;
    std::optional<double> tau;
    bool no_content = false, full = false;
    uint64_t timeout = DEFAULT_TIMEOUT_SECS;
    std::vector<std::string> paths;
    if (!to_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_opt_u32(b[2], "budget_tokens", budget_tokens)) return nullptr;
    if (b[3] && !to_f64(b[3], "alpha", alpha)) return nullptr;
    if (b[4] && !to_opt_f64(b[4], "tau", tau)) return nullptr;
    if (b[5] && !to_bool(b[5], "no_content", no_content)) return nullptr;
    if (b[6] && !to_bool(b[6], "full", full)) return nullptr;
    if (b[7] && !to_text(b[7], "scoring_mode", scoring_mode)) return nullptr;
    if (b[8] && !to_u64(b[8], "timeout", timeout)) return nullptr;
    if (b[9] && !to_text_list(b[9], "paths", paths)) return nullptr;
    auto mode = parse_scoring_mode(scoring_mode);
    if (!mode.ok()) {
        PyErr_SetString(PyExc_ValueError, mode.error().c_str());
        return nullptr;
    }
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = detached([&]() -> Outcome {
        std::optional<std::string> range;
        if (!diff_range.empty()) range = diff_range;  // a blank text is still a range
        if (full) return full_road(root_dir, range, paths, no_content, timeout);
        return scored_road(root_dir, std::move(range), paths, budget_tokens, alpha, tau, no_content, mode.value(),
                           timeout);
    });
    if (!outcome.ok()) {
        raise_engine_error(outcome.error());
        return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_ms = now < start ? 0.0 : std::chrono::duration<double, std::milli>(now - start).count();
    return context_result_to_dict(std::move(outcome).value(), true, elapsed_ms);
}

#define QUARVEL_FAST(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>))

}  // namespace

PyMethodDef build_diff_context_def = {
    "build_diff_context", QUARVEL_FAST(build_diff_context_body), METH_FASTCALL | METH_KEYWORDS,
    "build_diff_context(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, no_content=False, "
    "full=False, scoring_mode=..., timeout=..., paths=...)\n--\n\n"};

}  // namespace quarvel::py
