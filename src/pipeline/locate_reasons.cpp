/*
 * Explains why fragments rank where they do. The edge reason table turns the incoming edge masses
 * of the scoring pass into rows per target fragment, strongest first. The overflow builder ranks
 * the candidates that were neither selected nor core, estimates how many a somewhat larger budget
 * would have admitted, and describes the best of them, taking the first table row as the main
 * reason. That use of the first row makes the row order part of the contract between the two.
 */
#include "pipeline/locate_reasons.hpp"

#include <algorithm>

#include "pipeline/token_math.hpp"
#include "scoring/incoming_categories.hpp"
#include "util/float_order.hpp"
#include "util/json.hpp"
#include "util/repo_path.hpp"

namespace quarvel {
namespace {

double score_of(const ScoreMap& scores, const FragmentId& id) {
    // A fragment without a score ranks as 0.0 instead of failing the lookup.
    auto it = scores.find(id);
    return it == scores.end() ? 0.0 : it->second;
}

}  // namespace

// Gives, for example, "12-30"; a fragment of one line repeats its number, as in "7-7".
std::string fragment_lines_text(const Fragment& fragment) {
    return std::to_string(fragment.start_line()) + "-" + std::to_string(fragment.end_line());
}

EdgeReasonTable build_edge_reason_table(const ScoredState& state) {
    EdgeReasonTable table;
    for (auto& [target, masses] : incoming_edge_masses(state.scored.outcome)) {
        std::vector<EdgeReasonRow> rows;
        rows.reserve(masses.size());
        for (const auto& [category, mass] : masses)
            rows.push_back({category, std::string(mass.strongest_source.path_view()), mass.total});
        // Greater mass first; equal masses by name. A NaN compares as neither, so such rows keep their order.
        std::stable_sort(rows.begin(), rows.end(), [](const EdgeReasonRow& a, const EdgeReasonRow& b) {
            if (a.mass > b.mass) return true;
            if (a.mass == b.mass) return a.category < b.category;
            return false;
        });
        table.emplace(target, std::move(rows));
    }
    return table;
}

LocateOverflow build_overflow(const ScoredState& state, const BudgetedSelection& selection,
                              const FragmentIdSet& selected_ids, const EdgeReasonTable& table,
                              const FragmentIdMap<uint32_t>& hops) {
    const ScoreMap& scores = state.scored.outcome.scores;
    // Only references are sorted; each candidate's score is looked up once.
    std::vector<std::pair<double, const Fragment*>> keyed;
    for (const Fragment& f : state.scored.outcome.candidates)
        if (!selected_ids.contains(f.id) && !state.scored.core.contains(f.id))
            keyed.emplace_back(score_of(scores, f.id), &f);
    // Higher scores come first; equal scores fall back to path, start line and end line, so the
    // ranking does not hinge on the order of the candidates. Trimming drops entries from the back
    // and relies on the weakest being there.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        if (auto c = util::total_order_compare(x.first, y.first); c != 0) return c > 0;
        const Fragment& a = *x.second;
        const Fragment& b = *y.second;
        if (auto c = a.path() <=> b.path(); c != 0) return c < 0;
        if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
        return a.end_line() < b.end_line();
    });
    std::vector<const Fragment*> candidates;
    candidates.reserve(keyed.size());
    for (const auto& k : keyed) candidates.push_back(k.second);

    LocateOverflow out;
    out.count = candidates.size();

    // The selected tokens are summed without wrapping: a sum past the 32-bit range leaves nothing remaining.
    uint32_t used = 0;
    for (const Fragment& f : selection.selected) used = sat_add(used, f.token_count);
    const uint32_t remaining = sat_sub(selection.selection_budget, used);
    if (!candidates.empty()) {
        uint32_t smallest = UINT32_MAX;
        for (const Fragment* f : candidates) smallest = std::min(smallest, f->token_count);
        // Near misses are counted only when not even the smallest candidate still fits; otherwise
        // next_up stays 0. The slack is what remains plus a quarter of the budget: with a budget
        // of 1000 and 950 used it is 50 + 250 = 300, so ranked candidates of 120, 100 and 90
        // tokens leave 180, then 80, and next_up is 2.
        if (remaining < smallest) {
            uint32_t slack = sat_add(remaining, selection.selection_budget / 4);
            for (const Fragment* f : candidates) {
                // Stops at the first candidate that does not fit, even if a smaller one follows,
                // so next_up counts an unbroken run from the top of the ranking.
                if (slack < f->token_count) break;
                slack -= f->token_count;
                ++out.next_up;
            }
        }
    }

    // Only the entries are capped; the count set above still covers all the candidates.
    const size_t shown = std::min(candidates.size(), LOCATE_OVERFLOW_MAX_ENTRIES);
    out.entries.reserve(shown);
    for (size_t i = 0; i < shown; ++i) {
        const Fragment& f = *candidates[i];
        LocateOverflowEntry e;
        e.path = relative_path_lossy(state.root, f.path());
        e.lines = fragment_lines_text(f);
        // The candidates were copied from keyed in order, so index i names the same fragment in
        // both. Rounding happens after the sort and cannot create ties in it.
        e.score = json::round_to_decimals(keyed[i].first, 4);
        e.tokens = f.token_count;
        // The most specific reason wins: the strongest incoming edge, then the hop distance, as in
        // "2 hop(s) from a change", then a fixed text when neither is known.
        if (auto it = table.find(f.id); it != table.end() && !it->second.empty()) {
            const EdgeReasonRow& row = it->second.front();
            e.why = std::string(row.category) + " from " + relative_path_lossy(state.root, row.from);
        } else if (auto h = hops.find(f.id); h != hops.end()) {
            e.why = std::to_string(h->second) + " hop(s) from a change";
        } else {
            e.why = "post-pass candidate";
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

}  // namespace quarvel
