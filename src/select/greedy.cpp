#include "select/greedy.hpp"

#include <algorithm>
#include <cmath>

#include "select/core_phase.hpp"
#include "select/place_key.hpp"
#include "select/utility.hpp"
#include "util/float_order.hpp"
#include "util/interval.hpp"
#include "util/knobs.hpp"
#include "util/pool.hpp"
#include "util/resource.hpp"

namespace quarvel {

namespace {

constexpr uint32_t UNCOUNTED_TOKENS = 1000000000;

uint32_t saturate_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// What a fragment's gain needs that does not change during the run: the needs it matches and its score.
// Fragments per pool task when the seeded fragments are prepared.
constexpr size_t PREPARE_GRAIN = 32;

struct Prepared {
    FragmentMatches matches;
    double score = 0.0;
    bool ready = false;
};

// One distinct candidate of the heap: the fragment (the latest one seeded under its id).
struct Slot {
    const Fragment* fragment = nullptr;
    const Prepared* prepared = nullptr;
    double proximity = 1.0;
};

struct Entry {
    double key = 0.0;  // negated gain
    uint32_t stamp = 0;
    uint32_t slot = 0;
};

// Pops the highest gain first: the smallest key in IEEE totalOrder, ties by path bytes, start line, end line.
class Heap {
public:
    explicit Heap(const std::vector<Slot>& slots) : after_{&slots} {}
    // Adds without ordering; `build` orders everything added so far.
    void add(Entry e) { entries_.push_back(e); }
    void build() { std::make_heap(entries_.begin(), entries_.end(), after_); }
    void push(Entry e) {
        entries_.push_back(e);
        std::push_heap(entries_.begin(), entries_.end(), after_);
    }
    Entry pop() {
        std::pop_heap(entries_.begin(), entries_.end(), after_);
        Entry e = entries_.back();
        entries_.pop_back();
        return e;
    }
    [[nodiscard]] bool empty() const { return entries_.empty(); }

private:
    struct After {
        const std::vector<Slot>* slots;
        bool operator()(const Entry& a, const Entry& b) const {
            if (auto c = util::total_order_compare(a.key, b.key); c != 0) return c > 0;
            return ((*slots)[a.slot].fragment->id <=> (*slots)[b.slot].fragment->id) > 0;
        }
    };
    After after_;
    std::vector<Entry> entries_;
};

SelectionResult empty_result() { return SelectionResult{}; }

}  // namespace

SelectionResult select_fragments_greedy(const GreedyInput& in) {
    if (in.fragments.empty()) return empty_result();
    const NeedTable table(in.needs);

    // Core list (cheapest first, uncounted last) and the other fragments in input order.
    std::vector<const Fragment*> core_list;
    std::vector<const Fragment*> non_core;
    for (const Fragment& f : in.fragments) (in.core_ids.contains(f.id) ? core_list : non_core).push_back(&f);
    std::stable_sort(core_list.begin(), core_list.end(), [](const Fragment* a, const Fragment* b) {
        auto tokens = [](const Fragment* f) { return f->token_count == 0 ? UNCOUNTED_TOKENS : f->token_count; };
        if (tokens(a) != tokens(b)) return tokens(a) < tokens(b);
        uint64_t span_a = uint64_t{a->end_line()} - a->start_line() + 1;
        uint64_t span_b = uint64_t{b->end_line()} - b->start_line() + 1;
        if (span_a != span_b) return span_a < span_b;
        return a->start_line() < b->start_line();
    });

    // Substitutes: the signature starting on a core fragment's first line, else its change excerpt.
    PlaceMap<const Fragment*> signature_by_start;
    for (const Fragment& f : in.fragments) {
        if (is_signature_kind(f.kind)) signature_by_start[place_of(f)] = &f;
    }
    FragmentIdMap<const Fragment*> alternatives;
    for (const Fragment* c : core_list) {
        if (auto it = signature_by_start.find(place_of(*c)); it != signature_by_start.end()) {
            alternatives[c->id] = it->second;
        } else if (auto ex = in.excerpts.find(c->id); ex != in.excerpts.end()) {
            alternatives[c->id] = &ex->second;
        }
    }

    SelectionState state = select_utility_setup(in.core_ids, in.scores, in.budget, in.path_demotion_factors);
    for (const auto& [core, alt] : alternatives) state.substitute_ids.insert(alt->id);

    const FragmentIdSet covered = select_core_units(
        CoreUnitsInput{core_list, in.scores, table, in.budget, alternatives, in.excerpts, in.file_ranks,
                       in.order_scores},
        state);
    const std::vector<Fragment> core_selection = state.selected;
    const uint32_t remaining_after_core = state.remaining;
    const UtilityState snapshot = state.utility;

    std::vector<const Fragment*> candidates = non_core;
    for (const Fragment* c : core_list) {
        if (!covered.contains(c->id)) candidates.push_back(c);
    }

    if (state.remaining == 0) {
        SelectionResult r;
        r.objective_value = utility_value(state.utility);
        r.selected = std::move(state.selected);
        r.substitute_ids = std::move(state.substitute_ids);
        r.tokens_used = in.budget;
        r.stop = SelectionStop::BudgetExhausted;
        return r;
    }

    // Filters: lines already selected; a signature only where the full definition no longer fits.
    std::vector<const Fragment*> filtered;
    for (const Fragment* f : candidates) {
        if (!interval_index_overlaps(state.index, f->id)) filtered.push_back(f);
    }
    PlaceMap<uint32_t> full_tokens;
    for (const Fragment* f : filtered) {
        if (is_signature_kind(f->kind)) continue;
        auto [it, fresh] = full_tokens.try_emplace(place_of(*f), f->token_count);
        if (!fresh) it->second = std::max(it->second, f->token_count);
    }
    std::erase_if(filtered, [&](const Fragment* f) {
        if (!is_signature_kind(f->kind)) return false;
        auto it = full_tokens.find(place_of(*f));
        uint32_t full = it == full_tokens.end() ? UNCOUNTED_TOKENS : it->second;
        return !(full > remaining_after_core);
    });

    // Matches and scores, computed once per input fragment when first needed.
    std::vector<Prepared> prepared(in.fragments.size());
    auto prepare = [&](const Fragment* f) -> const Prepared& {
        Prepared& p = prepared[static_cast<size_t>(f - in.fragments.data())];
        if (!p.ready) {
            p.matches = match_needs(*f, table, state.utility);
            p.score = fragment_score(in.scores, *f);
            p.ready = true;
        }
        return p;
    };

    // Prepares side by side the fragments `wants` names that are not prepared yet. A fragment's matches
    // read the table and what the utility says of its path, which no commit changes; only an empty table,
    // which numbers identifiers as it meets them, must be prepared in order, one fragment at a time.
    const auto prepare_side_by_side = [&](auto&& wants) {
        if (table.empty()) return;
        std::vector<const Fragment*> to_prepare;
        for (const Fragment& f : in.fragments) {
            if (!prepared[static_cast<size_t>(&f - in.fragments.data())].ready && wants(f)) to_prepare.push_back(&f);
        }
        pool::parallel_chunks(to_prepare.size(), PREPARE_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (!poll_run(in.run, i - begin, 64)) return;
                (void)prepare(to_prepare[i]);
            }
        });
    };

    // The seeded fragments first.
    {
        std::vector<uint8_t> seeded(in.fragments.size(), 0);
        for (const Fragment* f : filtered) {
            if (f->token_count != 0) seeded[static_cast<size_t>(f - in.fragments.data())] = 1;
        }
        prepare_side_by_side([&](const Fragment& f) { return seeded[static_cast<size_t>(&f - in.fragments.data())] != 0; });
    }

    // Seeding.
    std::vector<Slot> slots;
    FragmentIdMap<uint32_t> slot_of;
    boost::unordered_flat_map<std::string_view, double, StringHash, StringEq> proximity_of_path;
    Heap heap(slots);
    for (size_t i = 0; i < filtered.size(); ++i) {
        if (!poll_run(in.run, i, 64)) break;
        const Fragment* f = filtered[i];
        if (f->token_count == 0) continue;
        auto [it, fresh] = slot_of.try_emplace(f->id, static_cast<uint32_t>(slots.size()));
        if (fresh) slots.emplace_back();
        Slot& s = slots[it->second];
        s.fragment = f;
        s.prepared = &prepare(f);
        auto [prox, fresh_path] = proximity_of_path.try_emplace(f->path(), 1.0);
        if (fresh_path) prox->second = proximity_weight(f->path(), state.utility);
        s.proximity = prox->second;
        double gain = marginal_gain_from(s.prepared->matches, s.proximity, f->token_count, table, state.utility,
                                         s.prepared->score);
        heap.add(Entry{-gain, 0, it->second});
    }
    heap.build();

    // The loop.
    const double per_file_fraction = knob_f64(knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION);
    const uint64_t per_file_budget = static_cast<uint64_t>(
        std::min(4294967295.0, std::max(0.0, per_file_fraction * static_cast<double>(in.budget))));
    StringSet selected_paths;
    StringMap<uint64_t> file_tokens;
    for (const Fragment& f : state.selected) {
        selected_paths.insert(std::string(f.path()));
        file_tokens[std::string(f.path())] += f.token_count;
    }
    bool first_pass = true;
    double max_gain = 0.0;
    uint32_t stamp = 0;
    uint64_t greedy_iters = 0;
    std::vector<Entry> overflow;

    for (;;) {
        // One pass.
        for (;;) {
            if (heap.empty() || state.remaining == 0) break;
            ++greedy_iters;
            if (!poll_run(in.run, greedy_iters, 16)) break;
            bool have = false;
            Entry e;
            while (!heap.empty()) {
                e = heap.pop();
                const Slot& s = slots[e.slot];
                const Fragment& f = *s.fragment;
                if (f.token_count > state.remaining) continue;
                if (interval_index_overlaps(state.index, f.id)) continue;
                if (e.stamp < stamp) {
                    double gain = marginal_gain_from(s.prepared->matches, s.proximity, f.token_count, table,
                                                     state.utility, s.prepared->score);
                    heap.push(Entry{-gain, stamp, e.slot});
                    continue;
                }
                have = true;
                break;
            }
            if (!have) break;
            const Slot& s = slots[e.slot];
            const Fragment& f = *s.fragment;
            const double gain = -e.key;
            if (gain <= 0.0) break;
            ++stamp;
            if (in.admitted_paths != nullptr && !selected_paths.contains(f.path()) &&
                !in.admitted_paths->contains(f.path())) {
                continue;
            }
            if (gain > max_gain) max_gain = gain;
            if (first_pass) {
                auto ft = file_tokens.find(f.path());
                if (ft != file_tokens.end() && ft->second != 0 && ft->second + f.token_count > per_file_budget) {
                    overflow.push_back(Entry{-gain, stamp, e.slot});
                    continue;
                }
            }
            if (max_gain > 0.0 && in.tau * max_gain > gain) break;
            selected_paths.insert(std::string(f.path()));
            file_tokens[std::string(f.path())] += f.token_count;
            state.selected.push_back(f);
            interval_index_insert(state.index, f.id);
            state.remaining = f.token_count >= state.remaining ? 0 : state.remaining - f.token_count;
            commit_matches(s.prepared->matches, table, state.utility, s.prepared->score);
        }
        if (first_pass && !overflow.empty() && state.remaining > 0) {
            for (const Entry& e : overflow) heap.push(e);
            overflow.clear();
            first_pass = false;
            continue;
        }
        break;
    }

    // Single-fragment alternatives: the core selection plus one fragment.
    const double v_greedy = utility_value(state.utility);
    const double certificate_base = in.tau * max_gain;
    StringSet core_paths;
    IntervalIndex core_index;
    for (const Fragment& f : core_selection) {
        core_paths.insert(std::string(f.path()));
        interval_index_insert(core_index, f.id);
    }
    auto admitted_for_alternative = [&](const Fragment& f) {
        return in.second_admitted_paths == nullptr || core_paths.contains(f.path()) ||
               in.second_admitted_paths->contains(f.path());
    };
    auto value = [&](const Fragment& f, const UtilityState& u) {
        const Prepared& p = prepare(&f);
        return evaluate_matches(p.matches, table, u, p.score, false).total();
    };

    const auto addition_candidate = [&](const Fragment& f) {
        return f.token_count <= remaining_after_core && !interval_index_overlaps(core_index, f.id) &&
               admitted_for_alternative(f);
    };
    const auto single_candidate = [&](const Fragment& f) {
        return f.token_count >= 1 && f.token_count <= in.budget && admitted_for_alternative(f);
    };
    // Every fragment either alternative weighs is prepared before they are weighed.
    {
        std::vector<uint8_t> addition(in.fragments.size(), 0);
        for (const Fragment* f : candidates) {
            if (addition_candidate(*f)) addition[static_cast<size_t>(f - in.fragments.data())] = 1;
        }
        prepare_side_by_side([&](const Fragment& f) {
            return addition[static_cast<size_t>(&f - in.fragments.data())] != 0 || single_candidate(f);
        });
    }

    const Fragment* best_addition = nullptr;
    double best_addition_value = 0.0;
    for (const Fragment* f : candidates) {
        if (!addition_candidate(*f)) continue;
        double v = value(*f, snapshot);
        if (v > best_addition_value) {
            best_addition_value = v;
            best_addition = f;
        }
    }
    const SelectionState fresh = select_utility_setup(in.core_ids, in.scores, in.budget, in.path_demotion_factors);
    const Fragment* best_single = nullptr;
    double best_single_value = 0.0;
    for (const Fragment& f : in.fragments) {
        if (!single_candidate(f)) continue;
        double v = value(f, fresh.utility);
        if (v > best_single_value) {
            best_single_value = v;
            best_single = &f;
        }
    }

    double best = v_greedy;
    const Fragment* chosen = nullptr;
    const double core_value = utility_value(snapshot);
    if (best_addition != nullptr) {
        double v1 = best_addition_value + core_value;
        if (v1 > best) {
            best = v1;
            chosen = best_addition;
        }
    }
    // The best single fragment is weighed on its own, against a fresh state; it is returned on top of the
    // core selection, so it must fit beside it and must not repeat its lines.
    if (best_single != nullptr && best_single->token_count <= remaining_after_core &&
        !interval_index_overlaps(core_index, best_single->id)) {
        double v2 = best_single_value + utility_value(fresh.utility);
        if (v2 > best) {
            best = v2;
            chosen = best_single;
        }
    }

    SelectionResult r;
    r.substitute_ids = std::move(state.substitute_ids);
    r.greedy_iters = greedy_iters;
    if (chosen != nullptr) {
        r.selected = core_selection;
        r.selected.push_back(*chosen);
        uint64_t tokens = 0;
        for (const Fragment& f : r.selected) tokens += f.token_count;
        r.objective_value = best;
        r.tokens_used = saturate_u32(tokens);
        r.stop = SelectionStop::Alternative;
        return r;
    }
    r.objective_value = v_greedy;
    r.tokens_used = in.budget - state.remaining;
    if (state.remaining == 0) {
        r.stop = SelectionStop::BudgetExhausted;
    } else if (v_greedy <= 0.0) {
        r.stop = SelectionStop::NoPositiveUtility;
    } else if (state.selected.empty() || state.selected.size() <= core_selection.size() ||
               !(certificate_base > 0.0) || heap.empty()) {
        r.stop = SelectionStop::Exhausted;
    } else {
        r.stop = SelectionStop::TauStop;
        r.stopping_certificate = certificate_base * static_cast<double>(state.remaining);
    }
    r.selected = std::move(state.selected);
    return r;
}

}  // namespace quarvel
