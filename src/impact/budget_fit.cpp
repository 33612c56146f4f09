#include "impact/budget_fit.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "impact/markdown.hpp"
#include "util/float_order.hpp"
#include "util/tokenizer.hpp"

namespace quarvel::impact {
namespace {

constexpr size_t FILE_LIST_KEEP = 24;
constexpr size_t LAYOUT_KEEP = 8;
constexpr size_t UNANALYSED_KEEP = 6;
// Cuts measured one by one before the fit goes over to strides.
constexpr size_t SINGLE_CUTS = 8;

bool is_possible(const CallerEntry& c) { return c.evidence == Evidence::Candidate; }
bool is_untested(const CallerEntry& c) { return !is_possible(c) && !c.tested_by && !c.registered_by; }
bool is_bare(const ChangedDefinition& d) { return d.callers.empty() && !d.unresolved && d.compatible_callers == 0; }

// A definition's weakest caller: the weight of its last caller, and its position (earlier wins on equal
// weights).
struct Tail {
    double weight = 0.0;
    size_t position = 0;
};
// Heap order: the weakest tail on top.
struct StrongerTail {
    bool operator()(const Tail& a, const Tail& b) const {
        if (util::total_order_less(a.weight, b.weight)) return false;
        if (util::total_order_less(b.weight, a.weight)) return true;
        return a.position > b.position;
    }
};
bool same_weight(double a, double b) { return !util::total_order_less(a, b) && !util::total_order_less(b, a); }

// Makes the cuts of the fit one after the other, in this order: the tails of the untracked, changed,
// layout-only and unanalysed lists; possible callers (the first definition's, from its last caller back);
// contracts and stale references from the end; definitions without callers from the end; then the weakest
// last caller of the definitions with two or more, and once none has two, the definition whose only caller
// is weakest (the fit stops when that one is unresolved). Each cut costs about a constant: cursors over
// the walked lists, the weakest callers in heaps, removed definitions left in place until finish().
class Cutter {
public:
    explicit Cutter(ImpactReport& r) : r_(r), removed_(r.changed.size(), 0) {}

    // One cut; false when nothing more may be cut.
    bool cut() {
        cut_tail(r_.untracked_files, FILE_LIST_KEEP, r_.untracked_files_omitted);
        if (cut_tail(r_.changed_files, FILE_LIST_KEEP, r_.changed_files_omitted)) return true;
        if (cut_tail(r_.layout_only, LAYOUT_KEEP, r_.layout_only_omitted)) return true;
        if (cut_tail(r_.unanalysed_files, UNANALYSED_KEEP, r_.unanalysed_files_omitted)) return true;
        if (remove_possible_caller()) return true;
        if (!r_.contracts.empty()) {
            r_.contracts.pop_back();
            ++r_.contracts_omitted;
            return true;
        }
        if (!r_.stale_references.empty()) {
            r_.stale_references.pop_back();
            ++r_.stale_references_omitted;
            return true;
        }
        if (remove_bare_definition()) return true;
        return remove_weakest_caller();
    }

    // Drops the removed definitions; the report is then whole again.
    void finish() {
        size_t i = 0;
        std::erase_if(r_.changed, [&](const ChangedDefinition&) { return removed_[i++] != 0; });
        removed_.assign(r_.changed.size(), 0);
    }

private:
    template <class T>
    static bool cut_tail(std::vector<T>& list, size_t keep, uint64_t& omitted) {
        if (list.size() <= keep) return false;
        omitted += list.size() - keep;
        list.resize(keep);
        return true;
    }

    // Definitions only lose possible callers, so the walk resumes where it stopped.
    bool remove_possible_caller() {
        for (; possible_from_ < r_.changed.size(); ++possible_from_) {
            std::vector<CallerEntry>& callers = r_.changed[possible_from_].callers;
            for (size_t i = callers.size(); i-- > 0;) {
                if (!is_possible(callers[i])) continue;
                callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
                ++r_.truncated;
                ++r_.candidate_callers_omitted;
                return true;
            }
        }
        return false;
    }

    // No definition loses its last caller once these cuts start, so the bare ones are listed once, from
    // the end.
    bool remove_bare_definition() {
        if (!bare_) {
            bare_.emplace();
            for (size_t i = r_.changed.size(); i-- > 0;)
                if (!removed_[i] && is_bare(r_.changed[i])) bare_->push_back(i);
            std::reverse(bare_->begin(), bare_->end());
        }
        if (bare_->empty()) return false;
        removed_[bare_->back()] = 1;
        bare_->pop_back();
        ++r_.omitted_definitions;
        return true;
    }

    bool remove_weakest_caller() {
        if (!several_) {
            several_.emplace();
            for (size_t i = 0; i < r_.changed.size(); ++i) push_tail(*several_, i, 2);
        }
        while (!several_->empty()) {
            const Tail top = several_->front();
            std::pop_heap(several_->begin(), several_->end(), StrongerTail{});
            several_->pop_back();
            ChangedDefinition& d = r_.changed[top.position];
            if (removed_[top.position] || d.callers.size() < 2 || !same_weight(d.callers.back().weight, top.weight))
                continue;  // outdated
            if (is_untested(d.callers.back())) ++r_.omitted_untested_callers;
            d.callers.pop_back();
            ++r_.truncated;
            push_tail(*several_, top.position, 2);
            return true;
        }
        if (!single_) {
            single_.emplace();
            for (size_t i = 0; i < r_.changed.size(); ++i)
                if (r_.changed[i].callers.size() == 1) push_tail(*single_, i, 1);
        }
        while (!single_->empty()) {
            const Tail top = single_->front();
            if (removed_[top.position]) {
                std::pop_heap(single_->begin(), single_->end(), StrongerTail{});
                single_->pop_back();
                continue;
            }
            ChangedDefinition& d = r_.changed[top.position];
            if (d.unresolved) return false;
            std::pop_heap(single_->begin(), single_->end(), StrongerTail{});
            single_->pop_back();
            if (is_untested(d.callers.back())) ++r_.omitted_untested_callers;
            ++r_.truncated;
            ++r_.omitted_definitions;
            removed_[top.position] = 1;
            return true;
        }
        return false;
    }

    void push_tail(std::vector<Tail>& heap, size_t i, size_t at_least) {
        if (removed_[i] || r_.changed[i].callers.size() < at_least) return;
        heap.push_back(Tail{r_.changed[i].callers.back().weight, i});
        std::push_heap(heap.begin(), heap.end(), StrongerTail{});
    }

    ImpactReport& r_;
    std::vector<uint8_t> removed_;
    size_t possible_from_ = 0;
    std::optional<std::vector<size_t>> bare_;          // positions, the next to remove last
    std::optional<std::vector<Tail>> several_;         // definitions with two or more callers
    std::optional<std::vector<Tail>> single_;          // definitions with one caller
};

// Makes up to `count` cuts; the number made.
size_t make_cuts(ImpactReport& r, size_t count) {
    Cutter cutter(r);
    size_t made = 0;
    while (made < count && cutter.cut()) ++made;
    cutter.finish();
    return made;
}

// The fit of a report still over budget after a few single cuts. Measuring after every cut costs a render
// per cut, so the cuts go in doubling strides until one fits (or nothing more may be cut), and the first
// fitting count inside that stride is found by halving from its start: a number of measures that grows with
// the logarithm of the cuts. Each cut shrinks the text, so this is the count the single cuts would stop at.
void fit_in_strides(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure) {
    for (size_t stride = 1;; stride *= 2) {
        ImpactReport trial = report;
        const size_t made = make_cuts(trial, stride);
        const bool fits = measure(trial) <= budget;
        if (!fits) {
            report = std::move(trial);
            if (made == stride) continue;
            return;  // nothing more may be cut
        }
        // The first fitting count lies in (0, made]: halve, keeping the over-budget start in `report`.
        for (size_t span = made; span > 1;) {
            const size_t half = span / 2;
            ImpactReport probe = report;
            make_cuts(probe, half);
            if (measure(probe) <= budget) {
                span = half;
            } else {
                report = std::move(probe);
                span -= half;
            }
        }
        make_cuts(report, 1);
        return;
    }
}

}  // namespace

bool impact_report_is_empty(const ImpactReport& r) noexcept {
    return r.changed.empty() && r.contracts.empty() && r.stale_references.empty() && r.stale_references_omitted == 0 &&
           r.truncated == 0 && r.contracts_omitted == 0 && r.limits.empty() && r.unanalysed_files.empty() &&
           r.lockfile_changes.empty();
}

void fit_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure) {
    report.budget = budget;
    for (size_t cuts = 0; measure(report) > budget; ++cuts) {
        if (cuts == SINGLE_CUTS) {
            fit_in_strides(report, budget, measure);
            break;
        }
        if (make_cuts(report, 1) == 0) break;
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
