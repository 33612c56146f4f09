/*
 * Places the core fragments of a change into a selection within a token budget, in four stages.
 * The first gives files one unit each, the second adds units within the core and per-file
 * allowances, the third spends what remains on units held back, and the fourth swaps cut-down
 * forms for fuller ones. All stages work on one Phase, where state.selected, state.index and
 * state.remaining have to change together and `covered` collects the core fragments dealt with.
 * select_core_units sets the allowances, runs the stages in order, the last two once per file
 * rank, and returns `covered`.
 */
#include "select/core_phase.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "util/float_order.hpp"
#include "util/lines.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {

namespace {

// truncated_excerpt writes this at the end of a cut text, and upgrades and is_truncated_excerpt_of
// recognise such an excerpt by it, so they have to share the one constant.
constexpr std::string_view TRUNCATION_MARK_END = "more lines of this change]";

// Clamps before the cast, because converting a double outside the range of uint32_t is undefined.
// The fraction is cut off, not rounded: 0.7 of 1001 gives 700.
uint32_t fraction_of(double fraction, uint32_t budget) {
    double v = std::min(4294967295.0, std::max(0.0, fraction * static_cast<double>(budget)));
    return static_cast<uint32_t>(v);
}

// Stops at UINT32_MAX, since a wrapped total would look small and let further units pass the
// allowances.
uint32_t saturating_add(uint32_t a, uint64_t b) {
    uint64_t s = a + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

struct Phase {
    const CoreUnitsInput& in;
    SelectionState& state;
    uint32_t core_allowance = 0;
    uint32_t per_file_allowance = 0;
    uint32_t unit_cap = 0;
    // Tokens charged to placed units and their heads. Only the allowance pass tests it; the later
    // stages go by state.remaining.
    uint32_t core_tokens = 0;
    StringMap<uint32_t> file_core_tokens;
    // Core fragments that need no further placing: placed themselves, placed in another form, or
    // already shown by selected lines.
    FragmentIdSet covered;

    Representative rep(const Fragment& c) const { return representative_for(c, in.alternatives, in.excerpts); }
    const Fragment* alternative(const Fragment& c) const {
        auto it = in.alternatives.find(c.id);
        return it == in.alternatives.end() ? nullptr : it->second;
    }
    uint32_t file_tokens(std::string_view path) const {
        auto it = file_core_tokens.find(path);
        return it == file_core_tokens.end() ? 0 : it->second;
    }
    // A file with nothing charged yet may exceed the per-file allowance, but not the core
    // allowance. With 100 per file, a first unit of 150 can pass, and a second one of 10 then
    // cannot.
    bool fits_allowances(uint32_t f, uint32_t tokens) const {
        return uint64_t{core_tokens} + tokens <= core_allowance &&
               (f == 0 || uint64_t{f} + tokens <= per_file_allowance);
    }

    // Places `f` in place of the fragments placed before inside its lines (a head, a nested fragment of the
    // change, at the first one's position): it shows them, and is charged only the tokens it adds.
    void place(const Fragment& f, double score) {
        uint64_t freed = 0;
        size_t position = state.selected.size();
        auto& ft = file_core_tokens[std::string(f.path())];
        // Walks backwards so that an erase leaves the indexes still to visit valid, and `position`
        // ends at the first fragment removed.
        for (size_t i = state.selected.size(); i-- > 0;) {
            const Fragment& s = state.selected[i];
            if (s.id == f.id || s.path() != f.path() || s.start_line() < f.start_line() || s.end_line() > f.end_line())
                continue;
            freed += s.token_count;
            core_tokens = core_tokens >= s.token_count ? core_tokens - s.token_count : 0;
            ft = ft >= s.token_count ? ft - s.token_count : 0;
            interval_index_remove(state.index, s.id);
            state.selected.erase(state.selected.begin() + static_cast<std::ptrdiff_t>(i));
            position = i;
        }
        state.selected.insert(state.selected.begin() + static_cast<std::ptrdiff_t>(position), f);
        interval_index_insert(state.index, f.id);
        // With 40 tokens remaining, a fragment of 60 that replaces one of 30 sees 70 and leaves
        // 10. If it costs more than is left, the remainder stops at zero instead of wrapping.
        const uint64_t left = uint64_t{state.remaining} + freed;
        state.remaining = f.token_count >= left ? 0 : static_cast<uint32_t>(std::min<uint64_t>(left - f.token_count, UINT32_MAX));
        core_tokens = saturating_add(core_tokens, f.token_count);
        ft = saturating_add(ft, f.token_count);
        commit_fragment(f, in.needs, state.utility, score);
    }

    // Places a unit, and the head of the definition it is a piece of while the budget left holds it.
    void commit_unit(const Fragment& unit, double score) {
        place(unit, score);
        if (in.heads == nullptr) return;
        const std::optional<HeadIndex::NeededHead> head = in.heads->needed_head(unit, state.index);
        // The unit stays placed even when its head has no fragment or costs more than is left.
        if (!head || !head->fragment || head->fragment->token_count > state.remaining) return;
        state.substitute_ids.insert(head->fragment->id);
        place(*head->fragment, score);
    }

    // The selection order (compare_fragments_for_selection), with each fragment's file rank and density
    // looked up once rather than in every comparison: tens of thousands of core fragments sort in a moment.
    void by_order(std::vector<const Fragment*>& list) const {
        struct Keyed {
            const Fragment* fragment;
            uint8_t rank;
            double density;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(list.size());
        for (const Fragment* c : list) {
            const uint32_t tokens = rep(*c).representative->token_count;
            keyed.push_back(Keyed{c, file_rank(in.file_ranks, c->path()),
                                  fragment_score(in.order_scores, *c) / static_cast<double>(std::max<uint32_t>(tokens, 1))});
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            // Lower rank first, then higher score per token, then id, so that equal densities
            // still have a fixed order. Within a rank, 0.9 over 30 tokens (0.03) goes before 1.0
            // over 50 (0.02).
            if (a.rank != b.rank) return a.rank < b.rank;
            if (auto c = util::total_order_compare(b.density, a.density); c != 0) return c < 0;
            return (a.fragment->id <=> b.fragment->id) < 0;
        });
        for (size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].fragment;
    }

    void anchors();
    std::vector<const Fragment*> allowance_pass();
    void deferred_units(const std::vector<const Fragment*>& deferred, uint8_t rank);
    void upgrades(uint8_t rank);
};

// Stage 1: one anchor unit per changed file, limited by the remaining budget only.
void Phase::anchors() {
    // The map iterates by rank and then by path, so files of a lower rank draw on the budget first
    // and the order does not depend on that of core_list.
    std::map<std::pair<uint8_t, std::string_view>, std::vector<const Fragment*>> groups;
    for (const Fragment* c : in.core_list) groups[{file_rank(in.file_ranks, c->path()), c->path()}].push_back(c);
    for (auto& [key, members] : groups) {
        std::vector<Representative> reps;
        reps.reserve(members.size());
        uint32_t cheapest = UINT32_MAX;
        for (const Fragment* c : members) {
            reps.push_back(rep(*c));
            cheapest = std::min(cheapest, reps.back().representative->token_count);
        }
        // Keeps big units out unless the file has nothing smaller. With a unit_cap of 120, costs
        // of 80, 110 and 400 leave the first two in the running; costs of 300 and 500 raise the
        // threshold to 300 and leave only the first.
        const uint32_t threshold = std::max(cheapest, unit_cap);
        size_t best = SIZE_MAX;
        for (size_t i = 0; i < members.size(); ++i) {
            const Fragment& r = *reps[i].representative;
            if (r.token_count > threshold) continue;
            if (best != SIZE_MAX) {
                const Fragment& br = *reps[best].representative;
                // The higher score wins, then the cheaper representative, then the one that starts
                // earlier. The operands of the two tie-breaks are swapped so that a negative
                // result means the current best stays.
                auto c = util::total_order_compare(fragment_score(in.order_scores, *members[i]),
                                                   fragment_score(in.order_scores, *members[best]));
                if (c == 0) c = br.token_count <=> r.token_count;
                if (c == 0) c = br.start_line() <=> r.start_line();
                if (c < 0) continue;  // on a complete tie the later member wins
            }
            best = i;
        }
        if (best == SIZE_MAX) continue;
        const Fragment& c = *members[best];
        const Fragment& r = *reps[best].representative;
        const Fragment* a = reps[best].alternative;
        // Declared outside the branches because `unit` may point into it until the unit is
        // committed.
        std::optional<Fragment> truncated;
        const Fragment* unit = nullptr;
        if (r.token_count <= state.remaining) {
            unit = &r;
        } else if (a != nullptr && a->token_count <= state.remaining) {
            // Falls back from the representative to the alternative and then to an excerpt cut
            // from the core fragment itself. If none fits what is left, the file gets no anchor
            // and its fragments stay open for the later stages.
            unit = a;
        } else if ((truncated = truncated_excerpt(c, std::min(state.remaining, unit_cap), state.remaining))) {
            unit = &*truncated;
        }
        if (unit == nullptr) continue;
        commit_unit(*unit, fragment_score(in.scores, c));
        if (!(unit->id == c.id)) state.substitute_ids.insert(unit->id);
        covered.insert(c.id);
    }
}

// Stage 2: every core fragment in the selection order, within the core and per-file allowances.
std::vector<const Fragment*> Phase::allowance_pass() {
    std::vector<const Fragment*> order(in.core_list.begin(), in.core_list.end());
    by_order(order);
    std::vector<const Fragment*> deferred;
    for (const Fragment* c : order) {
        if (covered.contains(c->id)) continue;
        const Fragment& u = *rep(*c).representative;
        // Lines that the selection already shows cost nothing more, so the fragment counts as
        // covered without a charge.
        if (interval_index_covers(state.index, u.id)) {
            covered.insert(c->id);
            continue;
        }
        const double score = fragment_score(in.scores, *c);
        const uint32_t f = file_tokens(u.path());
        if (fits_allowances(f, u.token_count)) {
            commit_unit(u, score);
            covered.insert(c->id);
            continue;
        }
        // A representative that breaks an allowance gives way to the alternative, tested against
        // the same two limits. If that fails too, or the alternative is already selected, the
        // fragment is left to the deferred stage.
        const Fragment* a = alternative(*c);
        if (a != nullptr && !already_selected(state.index, a->id) && fits_allowances(f, a->token_count)) {
            commit_unit(*a, score);
            covered.insert(c->id);
            continue;
        }
        deferred.push_back(c);
    }
    return deferred;
}

// Stage 3 for one rank: the deferred units, in two passes against the remaining budget.
void Phase::deferred_units(const std::vector<const Fragment*>& deferred, uint8_t rank) {
    std::vector<const Fragment*> pass1;
    for (const Fragment* c : deferred) {
        if (file_rank(in.file_ranks, c->path()) == rank) pass1.push_back(c);
    }
    std::vector<const Fragment*> carried;
    // The first pass keeps to the per-file allowance so that one file does not take everything;
    // the second drops that limit. With 200 per file and 180 charged, a unit of 50 is carried
    // over, then placed if 50 tokens still remain.
    for (int pass = 1; pass <= 2; ++pass) {
        const auto& units = pass == 1 ? pass1 : carried;
        std::vector<const Fragment*> next;
        for (const Fragment* c : units) {
            if (state.remaining == 0) break;
            const Fragment& u = *rep(*c).representative;
            if (interval_index_covers(state.index, u.id)) {
                covered.insert(c->id);
                continue;
            }
            const uint32_t rem = state.remaining;
            // Taken before this unit is placed. Zero means that the file has nothing charged yet,
            // and its unit may then exceed the per-file allowance even in the first pass.
            const uint32_t f = file_tokens(u.path());
            const double score = fragment_score(in.scores, *c);
            auto place_or_carry = [&](const Fragment& unit) {
                if (f == 0 || pass == 2 || uint64_t{f} + unit.token_count <= per_file_allowance) {
                    commit_unit(unit, score);
                    covered.insert(c->id);
                } else {
                    next.push_back(c);
                }
            };
            if (u.token_count <= rem) {
                place_or_carry(u);
                continue;
            }
            const Fragment* a = alternative(*c);
            // Nothing affordable stands in for the unit, so the fragment stays uncovered and is
            // not carried over.
            if (a == nullptr) continue;
            if (already_selected(state.index, a->id)) {
                covered.insert(c->id);
            } else if (a->token_count <= rem) {
                place_or_carry(*a);
            }
        }
        if (pass == 1) carried = std::move(next);
    }
}

// Stage 4 for one rank: a core fragment placed as its alternative or a truncated excerpt is upgraded to
// its representative when the budget allows, replacing the stand-ins inside it.
void Phase::upgrades(uint8_t rank) {
    std::vector<const Fragment*> leftovers;
    for (const Fragment* c : in.core_list) {
        if (file_rank(in.file_ranks, c->path()) == rank && !interval_index_contains(state.index, c->id)) {
            leftovers.push_back(c);
        }
    }
    by_order(leftovers);
    // What the trigger looks for among the selected fragments (an alternative by id, a truncated excerpt
    // by its file and first line), indexed afresh whenever an upgrade changes the selection: a walk of the
    // selection per leftover was quadratic in a change of thousands of fragments.
    FragmentIdSet selected_ids;
    StringMap<std::vector<uint32_t>> excerpt_starts;
    bool indexed = false;
    for (const Fragment* c : leftovers) {
        const Fragment& r = *rep(*c).representative;
        if (interval_index_contains(state.index, r.id)) continue;
        const Fragment* alt = alternative(*c);
        if (!indexed) {
            selected_ids.clear();
            excerpt_starts.clear();
            for (const Fragment& s : state.selected) {
                selected_ids.insert(s.id);
                if (s.kind == FragmentKind::Excerpt && s.content_view().ends_with(TRUNCATION_MARK_END)) {
                    auto it = excerpt_starts.find(s.path());
                    if (it == excerpt_starts.end()) it = excerpt_starts.emplace(std::string(s.path()), std::vector<uint32_t>{}).first;
                    it->second.push_back(s.start_line());
                }
            }
            indexed = true;
        }
        // A selected fragment of c's file that is c's alternative or a truncated excerpt of c.
        bool trigger = alt != nullptr && alt->path() == c->path() && selected_ids.contains(alt->id);
        if (!trigger) {
            auto it = excerpt_starts.find(c->path());
            // A truncated excerpt begins on its fragment's first line, so an equal first line in
            // the same file ties the two together.
            trigger = it != excerpt_starts.end() &&
                      std::find(it->second.begin(), it->second.end(), c->start_line()) != it->second.end();
        }
        if (!trigger) continue;
        std::vector<size_t> inside;
        uint64_t freed = 0;
        for (size_t i = 0; i < state.selected.size(); ++i) {
            const Fragment& s = state.selected[i];
            if (s.path() == r.path() && s.start_line() >= r.start_line() && s.end_line() <= r.end_line() &&
                !(s.id == r.id)) {
                inside.push_back(i);
                freed += s.token_count;
            }
        }
        // Only the difference has to be paid: a representative of 300 tokens that replaces 120
        // needs 180. One no bigger than what it replaces needs nothing.
        uint64_t need = r.token_count > freed ? r.token_count - freed : 0;
        if (need > state.remaining) continue;
        for (size_t i : inside) interval_index_remove(state.index, state.selected[i].id);
        if (interval_index_overlaps(state.index, r.id)) {
            for (size_t i : inside) interval_index_insert(state.index, state.selected[i].id);
            continue;
        }
        // The representative takes the place of the first fragment it replaces; SIZE_MAX is later
        // cut to the list's size, which appends it. The erase runs from the back so that the
        // stored indexes stay valid.
        size_t position = inside.empty() ? SIZE_MAX : inside.front();
        for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
            state.selected.erase(state.selected.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // Cannot go below zero, because `need` was checked against the remaining budget above.
        uint64_t remaining = uint64_t{state.remaining} + freed - r.token_count;
        state.remaining = remaining > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(remaining);
        interval_index_insert(state.index, r.id);
        indexed = false;
        if (!(r.id == c->id)) state.substitute_ids.insert(r.id);
        commit_fragment(r, in.needs, state.utility, fragment_score(in.scores, *c));
        position = std::min(position, state.selected.size());
        state.selected.insert(state.selected.begin() + static_cast<std::ptrdiff_t>(position), r);
    }
}

}  // namespace

// Also true when a selected fragment has the same path and the same first and last line under a
// different id. The binary search needs the ranges of a path to be sorted.
bool already_selected(const IntervalIndex& index, const FragmentId& id) {
    if (interval_index_contains(index, id)) return true;
    auto it = index.by_path.find(id.path_view());
    if (it == index.by_path.end()) return false;
    const auto& ranges = it->second.ranges;
    return std::binary_search(ranges.begin(), ranges.end(), IntervalIndex::Range{id.start_line, id.end_line});
}

// Paths are not compared, so the caller has to pass two fragments of the same file.
bool is_truncated_excerpt_of(const Fragment& selected, const Fragment& core) {
    return selected.kind == FragmentKind::Excerpt && selected.start_line() == core.start_line() &&
           selected.content_view().ends_with(TRUNCATION_MARK_END);
}

// Cuts a fragment to its leading lines. `allowance` limits how many lines are kept, while
// `max_tokens` limits the finished text with its closing mark; a text above that gives nullopt, as
// does a fragment without lines.
std::optional<Fragment> truncated_excerpt(const Fragment& fragment, uint32_t allowance, uint32_t max_tokens) {
    std::vector<std::string_view> lines = util::split_lines(fragment.content_view());
    uint64_t sum = 0;
    size_t kept = 0;
    uint32_t first_line_tokens = 0;
    for (std::string_view line : lines) {
        const uint32_t tokens = estimate_tokens(line);
        if (kept == 0) first_line_tokens = tokens;
        // Each line costs one token more than its estimate. Lines of 10, 20 and 30 with an
        // allowance of 40 give sums of 11, 32 and 63, so two are kept. The first line is kept
        // whatever it costs.
        sum += uint64_t{tokens} + 1;
        if (kept > 0 && sum > allowance) break;
        ++kept;
    }
    if (kept == 0) return std::nullopt;
    std::string text;
    for (size_t i = 0; i < kept; ++i) {
        if (i > 0) text.push_back('\n');
        text.append(lines[i]);
    }
    if (size_t left = lines.size() - kept; left > 0) {
        text.append("\n\u2026 [").append(std::to_string(left)).append(" ").append(TRUNCATION_MARK_END);
    }
    // An excerpt that is the fragment's one line was counted as that line. Its cost is known before its
    // identifiers are read: a line of megabytes (a minified file's) that does not fit is not read again.
    const uint32_t token_count = lines.size() == 1 ? first_line_tokens : estimate_tokens(text);
    if (token_count > max_tokens) return std::nullopt;
    Fragment out;
    out.symbol = fragment.symbol;
    const uint32_t start = fragment.start_line();
    const uint64_t end = uint64_t{start} + kept - 1;
    out.id = fragment_id_for(fragment.id.path, start, end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end));
    out.identifiers = identifier_set(text, FRAGMENT_IDENTIFIER_MIN_LEN);
    out.token_count = token_count;
    out.kind = FragmentKind::Excerpt;
    out.content = make_shared_string(std::move(text));
    return out;
}

// Fills `state` in place and returns the ids of the core fragments that ended up covered; those
// that found no room are absent from the result.
FragmentIdSet select_core_units(const CoreUnitsInput& in, SelectionState& state) {
    Phase p{in, state, 0, 0, 0, 0, {}, {}};
    const double core_fraction = knob_f64(knob::OP_SELECTION_CORE_BUDGET_FRACTION);
    const double per_file_fraction = knob_f64(knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION);
    if (in.core_list.empty()) return {};
    p.core_allowance = fraction_of(core_fraction, in.budget);
    p.per_file_allowance = fraction_of(per_file_fraction, in.budget);
    // A twelfth of the budget, but at least 120: a budget of 6000 gives 500, and one of 1000 gives
    // 83 and so 120.
    p.unit_cap = std::max<uint32_t>(in.budget / 12, 120);

    p.anchors();
    std::vector<const Fragment*> deferred = p.allowance_pass();
    p.by_order(deferred);
    std::vector<uint8_t> ranks;
    for (const Fragment* c : in.core_list) ranks.push_back(file_rank(in.file_ranks, c->path()));
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    // Each rank finishes its deferred units and its upgrades before the next one starts, so a
    // lower rank can use up the budget that a higher one would have had.
    for (uint8_t rank : ranks) {
        p.deferred_units(deferred, rank);
        p.upgrades(rank);
    }
    return std::move(p.covered);
}

}  // namespace quarvel
