/*
 * Chooses fragments under a token budget by weight, and looks for the temperature that suits the
 * budget. select_fragments_boltzmann takes core fragments first and then the rest, both passes
 * sharing one token count and one interval index. calibrate_temperature repeats that whole
 * selection for each temperature it tries and compares only the tokens used, so its cost grows
 * with bisect_iters.
 */
#include "select/boltzmann.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/interval.hpp"

namespace quarvel {

BoltzmannCalibration boltzmann_calibration_settings() {
    BoltzmannCalibration b;
    b.tolerance = knob_f64(knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE);
    b.bisect_iters = static_cast<uint32_t>(knob_u64(knob::OP_BOLTZMANN_BISECT_ITERS));
    return b;
}

SelectionResult select_fragments_boltzmann(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                           const ScoreMap& scores, uint32_t budget, double temperature) {
    SelectionResult r;
    if (fragments.empty()) return r;
    IntervalIndex index;
    uint64_t used = 0;
    double objective = 0.0;
    bool refused = false;
    // `absent` stands in for a missing score: 1.0 keeps an unscored core fragment weighted, 0.0
    // makes other unscored fragments drop out. Temperature 0.01, 100 tokens and score 0.5 give
    // exp(-1) x 0.5, about 0.18.
    auto weight_of = [&](const Fragment& f, double absent) {
        auto it = scores.find(f.id);
        double score = it == scores.end() ? absent : it->second;
        return std::exp(-temperature * static_cast<double>(f.token_count)) * score;
    };
    auto accept = [&](const Fragment& f, double weight) {
        objective += weight;
        used += f.token_count;
        interval_index_insert(index, f.id);
        r.selected.push_back(f);
    };

    std::vector<const Fragment*> core;
    for (const Fragment& f : fragments) {
        if (core_ids.contains(f.id)) core.push_back(&f);
    }
    std::stable_sort(core.begin(), core.end(),
                     [](const Fragment* a, const Fragment* b) { return a->token_count < b->token_count; });
    for (const Fragment* f : core) {
        if (used + f->token_count > budget) continue;
        if (interval_index_overlaps(index, f->id)) continue;
        accept(*f, weight_of(*f, 1.0));
    }

    std::vector<std::pair<double, const Fragment*>> candidates;
    for (const Fragment& f : fragments) {
        if (core_ids.contains(f.id) || f.token_count == 0) continue;
        double w = weight_of(f, 0.0);
        if (w > 0.0) candidates.emplace_back(w, &f);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [w, f] : candidates) {
        // Tested before the overlap, so a candidate too big for what is left sets `refused` even
        // if its lines are already selected. Core fragments skipped above do not set it.
        if (used + f->token_count > budget) {
            refused = true;
            continue;
        }
        if (interval_index_overlaps(index, f->id)) continue;
        accept(*f, w);
    }

    r.objective_value = objective;
    r.greedy_iters = r.selected.size();
    r.tokens_used = static_cast<uint32_t>(used);  // never above the budget
    r.stop = refused ? SelectionStop::BudgetExhausted : SelectionStop::Complete;
    return r;
}

double calibrate_temperature(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                             const ScoreMap& scores, uint32_t budget) {
    const BoltzmannCalibration settings = boltzmann_calibration_settings();
    double lo = settings.lower_bound;
    double hi = settings.upper_bound;
    auto used = [&](double t) {
        return static_cast<double>(select_fragments_boltzmann(fragments, core_ids, scores, budget, t).tokens_used);
    };
    const double b = static_cast<double>(budget);
    // A budget of 1000 with tolerance 0.05 gives slack 50 and target 950; a budget of 10 gets the
    // minimum slack of 1 and target 9.
    const double slack = std::max(settings.tolerance * b, 1.0);
    const double target = b - slack;
    if (target > used(lo)) return lo;
    if (used(hi) >= target) return hi;
    for (uint32_t i = 0; i < settings.bisect_iters; ++i) {
        // The bounds lie orders of magnitude apart, so the geometric mean halves the range of
        // exponents: 1e-6 and 1 give 1e-3. Throughout the loop `lo` has reached the target and
        // `hi` has missed it, which is why `lo` is returned.
        double mid = std::sqrt(lo * hi);
        if (used(mid) >= target) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace quarvel
