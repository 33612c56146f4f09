#include "impact/budget_fit.hpp"

#include "impact/markdown.hpp"
#include "tokenizer.hpp"
#include "util/float_order.hpp"

namespace quarvel::impact {
namespace {

constexpr size_t FILE_LIST_KEEP = 24;
constexpr size_t LAYOUT_KEEP = 8;
constexpr size_t UNANALYSED_KEEP = 6;

template <class T>
bool cut_tail(std::vector<T>& list, size_t keep, uint64_t& omitted) {
    if (list.size() <= keep) return false;
    omitted += list.size() - keep;
    list.resize(keep);
    return true;
}

bool is_possible(const CallerEntry& c) { return c.evidence == Evidence::Candidate; }
bool is_untested(const CallerEntry& c) { return !is_possible(c) && !c.tested_by && !c.registered_by; }

bool remove_possible_caller(ImpactReport& r) {
    for (ChangedDefinition& d : r.changed) {
        for (size_t i = d.callers.size(); i-- > 0;) {
            if (!is_possible(d.callers[i])) continue;
            d.callers.erase(d.callers.begin() + static_cast<std::ptrdiff_t>(i));
            ++r.truncated;
            ++r.candidate_callers_omitted;
            return true;
        }
    }
    return false;
}

bool remove_bare_definition(ImpactReport& r) {
    for (size_t i = r.changed.size(); i-- > 0;) {
        const ChangedDefinition& d = r.changed[i];
        if (!d.callers.empty() || d.unresolved || d.compatible_callers != 0) continue;
        r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(i));
        ++r.omitted_definitions;
        return true;
    }
    return false;
}

// The definition, among those with caller counts accepted by `eligible`, whose last caller is weakest;
// the earlier one on equal weights.
template <class Pred>
ChangedDefinition* weakest_tail(ImpactReport& r, Pred eligible) {
    ChangedDefinition* best = nullptr;
    for (ChangedDefinition& d : r.changed) {
        if (!eligible(d.callers.size())) continue;
        if (!best || util::total_order_less(d.callers.back().weight, best->callers.back().weight)) best = &d;
    }
    return best;
}

// False when fitting must stop.
bool remove_weakest_caller(ImpactReport& r) {
    if (ChangedDefinition* d = weakest_tail(r, [](size_t n) { return n >= 2; })) {
        if (is_untested(d->callers.back())) ++r.omitted_untested_callers;
        d->callers.pop_back();
        ++r.truncated;
        return true;
    }
    ChangedDefinition* d = weakest_tail(r, [](size_t n) { return n == 1; });
    if (!d || d->unresolved) return false;
    if (is_untested(d->callers.back())) ++r.omitted_untested_callers;
    ++r.truncated;
    ++r.omitted_definitions;
    r.changed.erase(r.changed.begin() + (d - r.changed.data()));
    return true;
}

// One trimming pass; false when nothing could be cut.
bool trim_once(ImpactReport& r) {
    cut_tail(r.untracked_files, FILE_LIST_KEEP, r.untracked_files_omitted);
    if (cut_tail(r.changed_files, FILE_LIST_KEEP, r.changed_files_omitted)) return true;
    if (cut_tail(r.layout_only, LAYOUT_KEEP, r.layout_only_omitted)) return true;
    if (cut_tail(r.unanalysed_files, UNANALYSED_KEEP, r.unanalysed_files_omitted)) return true;
    if (remove_possible_caller(r)) return true;
    if (!r.contracts.empty()) {
        r.contracts.pop_back();
        ++r.contracts_omitted;
        return true;
    }
    if (!r.stale_references.empty()) {
        r.stale_references.pop_back();
        ++r.stale_references_omitted;
        return true;
    }
    if (remove_bare_definition(r)) return true;
    return remove_weakest_caller(r);
}

}  // namespace

bool impact_report_is_empty(const ImpactReport& r) noexcept {
    return r.changed.empty() && r.contracts.empty() && r.stale_references.empty() && r.stale_references_omitted == 0 &&
           r.truncated == 0 && r.contracts_omitted == 0 && r.limits.empty() && r.unanalysed_files.empty() &&
           r.lockfile_changes.empty();
}

void fit_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure) {
    report.budget = budget;
    while (measure(report) > budget) {
        if (!trim_once(report)) break;
    }
    report.empty = impact_report_is_empty(report);
}

uint32_t estimate_text_tokens(std::string_view text) { return estimate_tokens(text); }

uint32_t cli_markdown_tokens(const ImpactReport& report) {
    return estimate_text_tokens(render_impact_markdown(report, MarkdownMode::Cli));
}

uint32_t hook_markdown_tokens(const ImpactReport& report) {
    return estimate_text_tokens(render_impact_markdown(report, MarkdownMode::Hook));
}

}  // namespace quarvel::impact
