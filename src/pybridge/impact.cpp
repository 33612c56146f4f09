// build_impact: impact mode from Python. Runs the diff road or the symbol road, leaves the record of the
// reviewed change for the agent hook, fits the report to a token budget and returns the impact JSON
// document or its markdown.
#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hook/review_record.hpp"
#include "impact/budget_fit.hpp"
#include "impact/markdown.hpp"
#include "impact/run_impact.hpp"
#include "scoring/pagerank.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel::py {
namespace {

const char* const kParams[] = {"root_dir", "diff_range", "alpha",    "scoring_mode", "timeout",
                               "paths",    "markdown",   "symbol",   "budget"};

PyObject* build_impact_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"build_impact()", kParams, 9, 2};
    PyObject* b[9];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range, scoring_mode = "ego";
    double alpha = DEFAULT_ALPHA;
    uint64_t timeout = DEFAULT_TIMEOUT_SECS;
    std::vector<std::string> paths;
    bool markdown = false;
    std::optional<std::string> symbol;
    std::optional<int64_t> budget;  // read signed, then taken as unsigned and capped (below)
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_f64(b[2], "alpha", alpha)) return nullptr;
    if (b[3] && !to_text(b[3], "scoring_mode", scoring_mode)) return nullptr;
    if (b[4] && !to_u64(b[4], "timeout", timeout)) return nullptr;
    if (b[5] && !to_path_list(b[5], "paths", paths)) return nullptr;
    if (b[6] && !to_bool(b[6], "markdown", markdown)) return nullptr;
    if (b[7] && b[7] != Py_None) {
        std::string text;
        if (!to_text(b[7], "symbol", text)) return nullptr;
        symbol = std::move(text);
    }
    if (b[8] && !to_opt_i64(b[8], "budget", budget)) return nullptr;
    auto mode = parse_scoring_mode(scoring_mode);
    if (!mode.ok()) {
        PyErr_SetString(PyExc_ValueError, mode.error().c_str());
        return nullptr;
    }
    std::optional<std::string> range;
    if (!diff_range.empty()) range = diff_range;
    // Only a plain diff road over the whole change leaves a record for the hook.
    std::optional<std::string> marker_base;
    if (!symbol && paths.empty()) marker_base = range ? *range : std::string("HEAD");

    PipelineResult<impact::ImpactReport> report = detached_request([&]() -> PipelineResult<impact::ImpactReport> {
        // One request for the whole call: the change's identity, the analysis and the review record
        // answer to its one deadline and its cancel (a git that hangs in any of them ends with the request).
        RequestPtr run = request_for_timeout(timeout);
        std::optional<impact::ChangeUnderReview> reviewed;
        if (marker_base) reviewed = impact::change_under_review(git::git_of(*run), root_dir, *marker_base);
        PipelineResult<impact::ImpactReport> r =
            symbol ? impact::run_symbol_impact(run, root_dir, *symbol, paths, alpha, mode.value(), timeout)
                   : impact::run_impact(run, root_dir, range, paths, alpha, mode.value(), timeout);
        if (r.ok() && reviewed) impact::record_reviewed_change(*reviewed, r.value(), stop_of(run));
        // A stopped request answers before it frees what it kept (git's answers, a large change's diff).
        if (run->stop.stop_due()) pool::release_later(std::move(run));
        return r;
    });
    if (!report.ok()) {
        const PipelineError& error = report.error();
        raise_engine_error(error.git ? *error.git : error.engine);
        return nullptr;
    }
    impact::ImpactReport& r = report.value();
    // A given budget counts as unsigned and is capped at the largest 32-bit count: a negative one is no limit.
    const uint32_t limit =
        budget ? static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(*budget), UINT32_MAX))
               : impact::DEFAULT_IMPACT_BUDGET;
    if (markdown) {
        impact::fit_impact_to_budget(r, limit, impact::cli_markdown_tokens);
        return str_from_utf8(impact::render_impact_markdown(r, impact::MarkdownMode::Cli));
    }
    impact::fit_impact_to_budget(r, limit, impact::impact_json_tokens);
    return str_from_utf8(impact::write_impact_json(r));
}

}  // namespace

PyMethodDef build_impact_def = {
    "build_impact", fast_method<build_impact_body>(), METH_FASTCALL | METH_KEYWORDS,
    "build_impact(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=..., paths=..., markdown=False, "
    "symbol=None, budget=None)\n--\n\n"
    "Impact mode: the callers of the changed definitions outside the diff, their tests and the range's\n"
    "cross-commit overlap, as the \"quarvel.impact.v1\" JSON text or, with markdown=True, as markdown,\n"
    "fitted to a token budget (2000 tokens by default)."};

}  // namespace quarvel::py
