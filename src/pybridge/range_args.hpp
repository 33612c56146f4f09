// The arguments every road over a diff range takes from Python (the diff context and locate mode), read
// into the road's request in their parameter order, so both roads default, check and report them alike.
#pragma once

#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"

#include "scoring/pagerank.hpp"
#include "util/request_services.hpp"
#include <cstddef>
#include <string>
#include <utility>

namespace quarvel::py {

// Reads root_dir, diff_range, budget_tokens, alpha and tau from b[0..5), then the road's own parameters
// (`between`, false when one failed), then scoring_mode, timeout and paths from b[tail..tail+3); omitted
// ones keep their defaults. An unknown scoring mode is ValueError, raised after every conversion; an empty
// diff_range leaves the request on the working tree. False with the exception set on any failure.
template <class Request, class Between>
bool read_range_request(PyObject* const* b, size_t tail, Request& request, Between&& between) {
    std::string diff_range, scoring_mode = "ego";
    request.alpha = DEFAULT_ALPHA;
    request.timeout = DEFAULT_TIMEOUT_SECS;
    if (!to_path_text(b[0], "root_dir", request.root_dir)) return false;
    if (!to_text(b[1], "diff_range", diff_range)) return false;
    if (b[2] && !to_opt_u32(b[2], "budget_tokens", request.budget_tokens)) return false;
    if (b[3] && !to_f64(b[3], "alpha", request.alpha)) return false;
    if (b[4] && !to_opt_f64(b[4], "tau", request.tau)) return false;
    if (!std::forward<Between>(between)()) return false;
    if (b[tail] && !to_text(b[tail], "scoring_mode", scoring_mode)) return false;
    if (b[tail + 1] && !to_u64(b[tail + 1], "timeout", request.timeout)) return false;
    if (b[tail + 2] && !to_path_list(b[tail + 2], "paths", request.paths)) return false;
    auto mode = parse_scoring_mode(scoring_mode);
    if (!mode.ok()) {
        PyErr_SetString(PyExc_ValueError, mode.error().c_str());
        return false;
    }
    request.mode = mode.value();
    if (!diff_range.empty()) request.diff_range = std::move(diff_range);
    return true;
}

}  // namespace quarvel::py
