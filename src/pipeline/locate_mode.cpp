// Locate mode: the diff-context scoring pass, a budgeted selection, the locate assembly and the trimming of
// the document to its budget.
#include "pipeline/locate_mode.hpp"

#include <algorithm>
#include <cmath>

#include "git/source.hpp"
#include "pipeline/diff_context.hpp"
#include "pipeline/locate_assembly.hpp"
#include "pipeline/selection_driver.hpp"
#include "util/pool.hpp"
#include "util/result.hpp"
#include "util/types.hpp"

namespace quarvel {
namespace {

constexpr double kEmptySelectionTau = 0.05;

// The selection of a state without candidates: nothing selected, the commit messages whole.
BudgetedSelection empty_selection(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                  std::optional<double> tau) {
    BudgetedSelection s;
    s.commit_messages = state.change.commit_messages;
    s.budget_requested = budget_tokens;
    s.tau = tau.value_or(kEmptySelectionTau);
    s.budget = budget_tokens.value_or(0);
    s.selection_budget = s.budget;
    return s;
}

// The item to remove next: the last item without a role (a context item). A changed item is never removed:
// the changed items are what the document is for, so a budget below them leaves the document over it.
std::optional<size_t> choose_victim(const std::vector<LocateItem>& items) {
    for (size_t i = items.size(); i-- > 0;)
        if (!items[i].role) return i;
    return std::nullopt;
}

// Removes the next piece of the document: the last overflow entry while any is left, then the item
// choose_victim names. Returns its own token count, or none when nothing is left to remove.
std::optional<uint32_t> remove_one(LocateDocument& doc) {
    if (!doc.overflow.empty()) {
        const uint32_t t = locate_overflow_entry_tokens(doc.overflow.back());
        doc.overflow.pop_back();
        return t;
    }
    const std::optional<size_t> victim = choose_victim(doc.items);
    if (!victim) return std::nullopt;
    const uint32_t t = locate_item_tokens(doc.items[*victim]);
    doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(*victim));
    return t;
}

void note_budget_cut(LocateCoverage& coverage) {
    auto& reasons = coverage.limit_reasons;
    if (std::find(reasons.begin(), reasons.end(), LimitReason::SelectionBudgetExceeded) != reasons.end()) return;
    reasons.push_back(LimitReason::SelectionBudgetExceeded);
    std::sort(reasons.begin(), reasons.end());
}

}  // namespace

void trim_locate_document(LocateDocument& doc) {
    const uint32_t budget = doc.budget_tokens;
    if (budget == 0) return;
    for (uint32_t total = locate_document_tokens(doc); total > budget; total = locate_document_tokens(doc)) {
        uint64_t excess = total - budget;
        const size_t items_before = doc.items.size();
        const size_t overflow_before = doc.overflow.size();
        while (const std::optional<uint32_t> t = remove_one(doc)) {
            if (excess <= *t) break;
            excess -= *t;
        }
        if (doc.items.size() == items_before && doc.overflow.size() == overflow_before) {
            // Nothing is left to remove: the budget is below what the header, the counts, the coverage,
            // the provenance and the changed items take. The document stays over its budget and says that
            // the budget cut it.
            note_budget_cut(doc.coverage);
            return;
        }
        if (const size_t removed = items_before - doc.items.size(); removed > 0) {
            doc.overflow_count += removed;
            doc.summary = recount_locate_summary(doc.items);
            doc.item_count = doc.items.size();
            note_budget_cut(doc.coverage);
        }
    }
}

PipelineResult<std::string> build_locate_document(const LocateRequest& request) {
    std::optional<std::string> range = request.diff_range;
    if (range && range->empty()) range.reset();
    if (auto t = check_tau(request.tau); !t.ok()) return PipelineError::from_engine(std::move(t).error());

    auto state = compute_diff_scored_state(request.root_dir, std::move(range), request.paths, request.alpha,
                                           request.mode, request.timeout);
    if (!state.ok()) return std::move(state).error();
    const ScoredState& s = state.value();

    const BudgetedSelection selection = has_selection_candidates(s)
                                            ? select_for_budget(s, request.budget_tokens, request.tau)
                                            : empty_selection(s, request.budget_tokens, request.tau);
    LocateDocument doc = assemble_locate(s, selection);
    trim_locate_document(doc);
    auto written = write_locate_document(doc);
    if (request.release_state_later) {
        if (state.value().request) {
            if (const SourceSnapshotPtr source = state.value().request->services.source())
                source->release_listings_later();
            state.value().request->services.end_git_work();
        }
        pool::release_later_moved(std::move(state).value());
    }
    return written;
}

}  // namespace quarvel
