// Locate mode: the diff-context scoring pass, a budgeted selection, the locate assembly and the trimming of
// the document to its budget.
#include "pipeline/locate_mode.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/diff_context.hpp"
#include "pipeline/locate_assembly.hpp"
#include "pipeline/selection_driver.hpp"
#include "types.hpp"
#include "util/result.hpp"

namespace quarvel {
namespace {

constexpr double kEmptySelectionTau = 0.05;

// The selection of a state without candidates: nothing selected, the commit messages whole.
BudgetedSelection empty_selection(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                  std::optional<double> tau) {
    BudgetedSelection s;
    s.commit_messages = state.commit_messages;
    s.budget_requested = budget_tokens;
    s.tau = tau.value_or(kEmptySelectionTau);
    s.budget = budget_tokens.value_or(0);
    s.selection_budget = s.budget;
    return s;
}

// The victim of one removal: the last item without a role; else the last item (not the first) whose
// path an earlier item shares; else none.
std::optional<size_t> choose_victim(const std::vector<LocateItem>& items) {
    for (size_t i = items.size(); i-- > 0;)
        if (!items[i].role) return i;
    if (items.size() < 2) return std::nullopt;
    StringMap<size_t> first_of;  // path -> index of its first item
    for (size_t i = 0; i < items.size(); ++i) first_of.try_emplace(items[i].path, i);
    for (size_t i = items.size() - 1; i >= 1; --i)
        if (first_of.at(items[i].path) < i) return i;
    return std::nullopt;
}

}  // namespace

void trim_locate_document(LocateDocument& doc) {
    const uint32_t budget = doc.budget_tokens;
    if (budget == 0) return;
    while (true) {
        const uint32_t total = locate_document_tokens(doc);
        if (total <= budget) return;
        uint64_t excess = total - budget;
        const size_t before = doc.items.size();
        while (auto victim = choose_victim(doc.items)) {
            const uint32_t t = locate_item_tokens(doc.items[*victim]);
            doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(*victim));
            if (excess <= t) break;
            excess -= t;
        }
        const size_t removed = before - doc.items.size();
        if (removed == 0) return;
        doc.overflow_count += removed;
        doc.summary = recount_locate_summary(doc.items);
        doc.item_count = doc.items.size();
        auto& reasons = doc.coverage.limit_reasons;
        if (std::find(reasons.begin(), reasons.end(), LimitReason::SelectionBudgetExceeded) == reasons.end()) {
            reasons.push_back(LimitReason::SelectionBudgetExceeded);
            std::sort(reasons.begin(), reasons.end());
        }
    }
}

PipelineResult<std::string> build_locate_document(const LocateRequest& request) {
    std::optional<std::string> range = request.diff_range;
    if (range && range->empty()) range.reset();
    if (request.tau)
        if (auto t = check_tau(*request.tau); !t.ok()) return PipelineError::from_engine(std::move(t).error());

    auto state = compute_diff_scored_state(request.root_dir, std::move(range), request.paths, request.alpha,
                                           request.mode, request.timeout);
    if (!state.ok()) return std::move(state).error();
    const ScoredState& s = state.value();

    const BudgetedSelection selection = has_selection_candidates(s)
                                            ? select_for_budget(s, request.budget_tokens, request.tau)
                                            : empty_selection(s, request.budget_tokens, request.tau);
    LocateDocument doc = assemble_locate(s, selection);
    trim_locate_document(doc);
    return write_locate_document(doc);
}

}  // namespace quarvel
