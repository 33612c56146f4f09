// Locate mode: the scoring pass, a budgeted selection and the locate assembly give a ranked listing with
// reasons ("quarvel.locate.v1"), trimmed until its own JSON text fits the token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/locate_document.hpp"
#include "pipeline/scoring_pass.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel {

struct LocateRequest {
    std::string root_dir;
    std::optional<std::string> diff_range;  // none (or empty): the working tree
    std::optional<uint32_t> budget_tokens;
    double alpha = 0.6;
    std::optional<double> tau;
    ScoringMode mode = ScoringMode::Ego;  // parsed by the caller before any work
    uint64_t timeout = 300;               // seconds
    std::vector<std::string> paths;
    // The scored state is freed on the pool after the document is written (pool::release_later) instead of
    // before the call returns: for a caller that answers first.
    bool release_state_later = false;
};

// The compact JSON text of the document, or the failure of the request: a tau that is negative or not
// finite ("tau must be a finite value >= 0, got <value>"), or any failure of the scoring pass. Runs on the
// calling thread; the caller releases the interpreter around it.
[[nodiscard]] PipelineResult<std::string> build_locate_document(const LocateRequest& request);

// Trims the document until its own token count fits its budget (a budget of 0 trims nothing). The
// overflow entries go first, weakest first; then the context items from the end. A changed item is never
// removed. Each round removes pieces until their own counts cover the excess, and only then is the whole
// document counted again; removed items join the overflow count and the coverage names
// selection_budget_exceeded. A budget below what remains with nothing left to remove (the header, the
// counts and the changed items) leaves the document over it, with that reason named.
void trim_locate_document(LocateDocument& document);

}  // namespace quarvel
