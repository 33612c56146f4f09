/*
 * Spends part of the unused token budget on files the selection has not reached yet. Control runs
 * from one score entry per pool position, to a threshold over the non-core scores, to a list of
 * candidates filtered by path, score and size, and ends in one greedy sweep from the best score
 * down. The work that does not depend on the selection sits in RescueGround, which rescue_pass
 * builds itself when given none. Its entries and place lists go by position in state_fragments, so
 * a ground fits only the same span in the same order.
 */
#include "postpass.hpp"

#include <algorithm>
#include <cmath>

#include "select/place_key.hpp"
#include "util/float_order.hpp"
#include "util/interval.hpp"

namespace quarvel {

namespace {

std::optional<double> score_entry(const ScoreMap& scores, const FragmentId& id) {
    auto it = scores.find(id);
    if (it == scores.end()) return std::nullopt;
    return it->second;
}

using PathSet = boost::unordered_flat_set<std::string_view, StringHash, StringEq>;

// An answer about a path, kept for the next question while the path is the same string: asked in fragment
// order, each file's answer is worked out once.
class SamePathAnswer {
public:
    template <class Ask>
    bool operator()(std::string_view path, Ask&& ask) {
        // Compares address and length, not characters: equal text at another address merely asks
        // again. The answer must depend on the path alone and stay fixed during the sweep. asked_
        // covers the first call, where an empty path could look like the default last_.
        if (path.data() != last_.data() || path.size() != last_.size() || !asked_) {
            last_ = path;
            answer_ = ask(path);
            asked_ = true;
        }
        return answer_;
    }

private:
    std::string_view last_;
    bool answer_ = false;
    bool asked_ = false;
};

struct RescueCandidate {
    double score = 0.0;
    const Fragment* fragment = nullptr;
};

}  // namespace

namespace {

// The k-th highest of the positive non-core scores, from each fragment's score entry.
std::optional<double> threshold_of(std::span<const Fragment> state_fragments, const FragmentIdSet& core_ids,
                                   std::span<const std::optional<double>> entries, double percentile) {
    std::vector<double> collected;
    for (size_t i = 0; i < state_fragments.size(); ++i) {
        if (core_ids.contains(state_fragments[i].id)) continue;
        // NaN fails the comparison and stays out; positive infinity passes, which is why
        // rescue_ground and rescue_pass test the threshold with isfinite.
        if (entries[i] && *entries[i] > 0.0) collected.push_back(*entries[i]);
    }
    if (collected.empty()) return std::nullopt;
    const size_t n = collected.size();
    // With percentile 0.8 and 11 scores this is trunc(2.2) = 2, the third highest. Ten scores give
    // 1, not 2, because 1.0 - 0.8 falls just under 0.2 in binary. Percentile 0 gives n, which the
    // cap below turns into the lowest score.
    double k_real = std::trunc((1.0 - percentile) * static_cast<double>(n));
    size_t k = k_real > 0.0 ? static_cast<size_t>(k_real) : 0;
    k = std::min(k, n - 1);
    // Only the k-th place is read; under the total order, values that tie are the same bits.
    std::nth_element(collected.begin(), collected.begin() + static_cast<std::ptrdiff_t>(k), collected.end(),
                     [](double a, double b) { return util::total_order_less(b, a); });
    return collected[k];
}

std::vector<std::optional<double>> score_entries(std::span<const Fragment> fragments, const ScoreMap& scores) {
    std::vector<std::optional<double>> out;
    out.reserve(fragments.size());
    for (const Fragment& f : fragments) out.push_back(score_entry(scores, f.id));
    return out;
}

}  // namespace

std::optional<double> rescue_threshold(std::span<const Fragment> state_fragments, const FragmentIdSet& core_ids,
                                       const ScoreMap& scores, double percentile) {
    return threshold_of(state_fragments, core_ids, score_entries(state_fragments, scores), percentile);
}

RescueGround rescue_ground(std::span<const Fragment> state_fragments, const FragmentIdSet& core_ids,
                           const ScoreMap& scores) {
    RescueGround out;
    out.entries = score_entries(state_fragments, scores);
    out.threshold = threshold_of(state_fragments, core_ids, out.entries,
                                 knob_f64(knob::OP_RESCUE_MIN_SCORE_PERCENTILE));
    // Without a usable threshold by_place stays empty; rescue_pass stops on the same test before
    // it looks anything up there.
    if (!out.threshold || !std::isfinite(*out.threshold)) return out;
    // Signature fragments are ranked by the best score of the definitions that start where they start:
    // the fragments at each signature's place, in fragment order. The fragments of a file come one after
    // another on one path string, so what is asked of a path is asked again only when the string changes.
    PathSet signature_paths;
    for (const Fragment& f : state_fragments) {
        if (!is_signature_kind(f.kind)) continue;
        // The signature places are entered before the next loop, so that loop collects positions
        // only where some signature starts. Each list includes the signature itself.
        out.by_place.try_emplace(place_of(f));
        signature_paths.insert(f.path());
    }
    SamePathAnswer has_signature;
    for (size_t i = 0; i < state_fragments.size(); ++i) {
        const Fragment& f = state_fragments[i];
        if (!has_signature(f.path(), [&](std::string_view p) { return signature_paths.contains(p); })) continue;
        if (auto it = out.by_place.find(place_of(f)); it != out.by_place.end()) it->second.push_back(i);
    }
    return out;
}

void rescue_pass(std::vector<Fragment>& selected, std::span<const Fragment> state_fragments,
                 const FragmentIdSet& core_ids, const ScoreMap& scores, const StringSet* admitted_paths,
                 uint32_t budget, const RescueGround* ground, const HeadIndex* heads) {
    uint64_t used = 0;
    for (const Fragment& f : selected) used += f.token_count;
    const uint64_t left = used >= budget ? 0 : budget - used;
    const double fraction = knob_f64(knob::OP_RESCUE_BUDGET_FRACTION);
    // The upper bound keeps the integer conversion defined for huge products, and a NaN product
    // becomes 0 because std::max keeps its first argument. With fraction 0.05, budget 8000 and 250
    // tokens left, the share is 400 and the slice 250.
    const auto share = static_cast<uint64_t>(std::min(std::max(0.0, fraction * static_cast<double>(budget)), 4294967295.0));
    const uint64_t rescue_budget = std::min(left, share);
    if (rescue_budget == 0) return;

    std::optional<RescueGround> made;
    if (ground == nullptr) ground = &made.emplace(rescue_ground(state_fragments, core_ids, scores));
    const std::vector<std::optional<double>>& entries = ground->entries;
    const std::optional<double>& threshold = ground->threshold;
    if (!threshold || !std::isfinite(*threshold)) return;
    const PlaceMap<std::vector<size_t>>& by_place = ground->by_place;

    FragmentIdSet selected_ids;
    StringSet selected_paths;
    StringSet core_paths;
    IntervalIndex index;
    for (const Fragment& f : selected) {
        selected_ids.insert(f.id);
        selected_paths.insert(std::string(f.path()));
        interval_index_insert(index, f.id);
    }
    for (const FragmentId& id : core_ids) core_paths.insert(std::string(id.path_view()));
    // While the selection holds nothing outside the core files, or is empty, admitted_paths is not
    // consulted; one selected fragment from another file puts the gate in force.
    const bool only_changed_files = std::all_of(selected.begin(), selected.end(),
                                                [&](const Fragment& f) { return core_paths.contains(f.path()); });
    const StringSet* gate = only_changed_files ? nullptr : admitted_paths;

    std::vector<RescueCandidate> candidates;
    SamePathAnswer path_taken;
    for (size_t i = 0; i < state_fragments.size(); ++i) {
        const Fragment& f = state_fragments[i];
        if (path_taken(f.path(), [&](std::string_view p) { return core_paths.contains(p) || selected_paths.contains(p); }) ||
            selected_ids.contains(f.id) || core_ids.contains(f.id) || names_nothing(f))
            continue;
        double score = entries[i].value_or(0.0);
        if (is_signature_kind(f.kind)) {
            for (size_t j : by_place.find(place_of(f))->second) {
                const Fragment& w = state_fragments[j];
                if (w.end_line() < f.end_line() || w.id == f.id) continue;
                score = std::fmax(score, entries[j].value_or(0.0));
            }
        }
        // Written as a negation so that a NaN score is refused as well.
        if (!(score >= *threshold) || f.token_count > rescue_budget) continue;
        if (gate != nullptr && !gate->contains(f.path())) continue;
        candidates.push_back(RescueCandidate{score, &f});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const RescueCandidate& a, const RescueCandidate& b) {
        if (auto c = util::total_order_compare(a.score, b.score); c != 0) return c > 0;
        bool sa = is_signature_kind(a.fragment->kind);
        bool sb = is_signature_kind(b.fragment->kind);
        // A signature that borrowed its definition's score ties with it. The definition is tried
        // first, and the signature still gets its turn when the definition does not fit.
        if (sa != sb) return !sa;
        return (a.fragment->id <=> b.fragment->id) < 0;
    });

    uint64_t spent = 0;
    for (const RescueCandidate& c : candidates) {
        const Fragment& f = *c.fragment;
        // Skips instead of stopping, since a smaller candidate further down may still fit.
        // selected_paths grows with each rescue, which is what limits a file to one.
        if (selected_paths.contains(f.path()) || spent + f.token_count > rescue_budget ||
            interval_index_overlaps(index, f.id))
            continue;
        // A piece of a definition's body comes with the definition's head: the two must fit together.
        const std::optional<HeadIndex::NeededHead> head =
            heads != nullptr ? heads->needed_head(f, index) : std::nullopt;
        // A needed head without a fragment rules the piece out. With a slice of 400 and 100 spent,
        // a piece of 200 and a head of 150 make 450, so neither is taken.
        if (head && (!head->fragment || spent + f.token_count + head->fragment->token_count > rescue_budget)) continue;
        const auto take = [&](const Fragment& taken) {
            selected.push_back(taken);
            interval_index_insert(index, taken.id);
            spent += taken.token_count;
        };
        take(f);
        if (head) take(*head->fragment);
        selected_paths.insert(std::string(f.path()));
    }
}

}  // namespace quarvel
