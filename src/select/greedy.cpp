#include "select/greedy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "select/core_phase.hpp"
#include "select/entries.hpp"
#include "select/place_key.hpp"
#include "select/utility.hpp"
#include "util/float_order.hpp"
#include "util/interval.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

constexpr uint32_t UNCOUNTED_TOKENS = 1000000000;

uint32_t saturate_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Fragments per pool task when the seeded fragments are prepared.
constexpr size_t PREPARE_GRAIN = 32;
// Fragments per pool task when prepared fragments are weighed.
constexpr size_t WEIGH_GRAIN = 512;

// What a fragment's gain needs that does not change during the run: the needs it matches and its score.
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

// The change's own fragments, cheapest first (uncounted last, then the shorter span, then the earlier
// start), and the other fragments in input order.
struct CoreSplit {
    std::vector<const Fragment*> core;
    std::vector<const Fragment*> rest;
};

CoreSplit split_core(std::span<const Fragment> fragments, const FragmentIdSet& core_ids) {
    CoreSplit out;
    for (const Fragment& f : fragments) (core_ids.contains(f.id) ? out.core : out.rest).push_back(&f);
    std::stable_sort(out.core.begin(), out.core.end(), [](const Fragment* a, const Fragment* b) {
        auto tokens = [](const Fragment* f) { return f->token_count == 0 ? UNCOUNTED_TOKENS : f->token_count; };
        if (tokens(a) != tokens(b)) return tokens(a) < tokens(b);
        uint64_t span_a = uint64_t{a->end_line()} - a->start_line() + 1;
        uint64_t span_b = uint64_t{b->end_line()} - b->start_line() + 1;
        if (span_a != span_b) return span_a < span_b;
        return a->start_line() < b->start_line();
    });
    return out;
}

// What may stand in for a core fragment: the signature starting on its first line, else its change excerpt.
FragmentIdMap<const Fragment*> core_substitutes(std::span<const Fragment> fragments,
                                                std::span<const Fragment* const> core,
                                                const FragmentIdMap<Fragment>& excerpts) {
    PlaceMap<const Fragment*> signature_by_start;
    for (const Fragment& f : fragments) {
        if (is_signature_kind(f.kind)) signature_by_start[place_of(f)] = &f;
    }
    FragmentIdMap<const Fragment*> substitutes;
    for (const Fragment* c : core) {
        if (auto it = signature_by_start.find(place_of(*c)); it != signature_by_start.end()) {
            substitutes[c->id] = it->second;
        } else if (auto ex = excerpts.find(c->id); ex != excerpts.end()) {
            substitutes[c->id] = &ex->second;
        }
    }
    return substitutes;
}

// The candidates the loop may seed: none on lines already selected.
std::vector<const Fragment*> loop_candidates(std::span<const Fragment* const> candidates, const IntervalIndex& selected) {
    std::vector<const Fragment*> out;
    for (const Fragment* f : candidates) {
        if (!interval_index_overlaps(selected, f->id)) out.push_back(f);
    }
    return out;
}

// Each input fragment's matches and score, computed once, when first needed. A fragment's matches read the
// table and what the utility says of its path, which no commit changes.
class Preparer {
public:
    Preparer(std::span<const Fragment> fragments, const NeedTable& table, const UtilityState& utility,
             const ScoreMap& scores, StopToken* run)
        : fragments_(fragments), table_(table), utility_(utility), scores_(scores), run_(run),
          prepared_(fragments.size()) {}

    const Prepared& operator()(const Fragment* f) {
        Prepared& p = prepared_[index_of(*f)];
        if (!p.ready) {
            p.matches = match_needs(*f, table_, utility_);
            p.score = fragment_score(scores_, *f);
            p.ready = true;
        }
        return p;
    }

    // Prepares side by side the fragments `wants` names that are not prepared yet. Only an empty table,
    // which numbers identifiers as it meets them, must be prepared in order, one fragment at a time.
    template <class Wants>
    void side_by_side(Wants&& wants) {
        if (table_.empty()) return;
        std::vector<const Fragment*> to_prepare;
        for (const Fragment& f : fragments_) {
            if (!prepared_[index_of(f)].ready && wants(f)) to_prepare.push_back(&f);
        }
        pool::parallel_chunks(to_prepare.size(), PREPARE_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (!poll_run(run_, i - begin, 64)) return;
                (void)(*this)(to_prepare[i]);
            }
        });
    }

    [[nodiscard]] size_t index_of(const Fragment& f) const { return static_cast<size_t>(&f - fragments_.data()); }
    [[nodiscard]] size_t size() const { return fragments_.size(); }

private:
    std::span<const Fragment> fragments_;
    const NeedTable& table_;
    const UtilityState& utility_;
    const ScoreMap& scores_;
    StopToken* run_;
    std::vector<Prepared> prepared_;
};

// What taking a fragment costs beside the selection: the tokens it adds, and the fragments the loop took
// that it replaces (their lines lie inside it). None when it repeats lines it cannot replace.
struct Charge {
    uint64_t tokens = 0;  // at least 1 (see `adds`)
    std::vector<FragmentId> replaced;
    uint64_t replaced_tokens = 0;
    int64_t adds = 0;  // what the entries grow by, which is below 1 where `f` joins two entries into one
};

// The files of the selection and the tokens each holds, for the admission gate and the per-file cap.
struct FileTally {
    StringSet paths;
    StringMap<uint64_t> tokens;

    void add(const Fragment& f) {
        paths.insert(std::string(f.path()));
        tokens[std::string(f.path())] += f.token_count;
    }
    // Whether taking the fragment at its charge, with `head` tokens of its head, would lift its file above the
    // per-file budget while the file holds tokens beside what the fragment replaces.
    [[nodiscard]] bool over_cap_with(const Fragment& f, uint64_t per_file_budget, const Charge& charge,
                                     uint64_t head) const {
        auto it = tokens.find(f.path());
        return it != tokens.end() && it->second > charge.replaced_tokens &&
               it->second + charge.tokens + head > per_file_budget;
    }
    // A fragment leaves the selection (its file stays among the paths).
    void remove(const Fragment& f) {
        auto it = tokens.find(f.path());
        if (it != tokens.end()) it->second = f.token_count >= it->second ? 0 : it->second - f.token_count;
    }
};

// The selected fragments of each file in the order the assembly cuts their entries (start ascending, end
// descending), so that what a take changes in the entry tokens the assembly saves is read from the fragments
// beside it in place of a sort of the whole file (see entry_tokens_merged_away).
class FileOrder {
public:
    void insert(const Fragment& f) {
        Lines& lines = lines_of(f.path());
        const auto it = lines.order.insert(f);
        const Fragment* prev = it == lines.order.begin() ? nullptr : &*std::prev(it);
        const Fragment* next = std::next(it) == lines.order.end() ? nullptr : &*std::next(it);
        lines.overlapping += overlap(prev, &f) + overlap(&f, next) - overlap(prev, next);
        ++versions_[lines.file];
    }

    void erase(const Fragment& f) {
        const auto found = lines_.find(f.path());
        if (found == lines_.end()) return;
        Lines& lines = found->second;
        auto [it, end] = lines.order.equal_range(f);
        while (it != end && !(it->id == f.id)) ++it;
        if (it == end) return;
        const Fragment* prev = it == lines.order.begin() ? nullptr : &*std::prev(it);
        const Fragment* next = std::next(it) == lines.order.end() ? nullptr : &*std::next(it);
        lines.overlapping -= overlap(prev, &*it) + overlap(&*it, next) - overlap(prev, next);
        lines.order.erase(it);
        ++versions_[lines.file];
    }

    // The number `version` knows the file of `path` by.
    [[nodiscard]] uint32_t file_of(std::string_view path) { return lines_of(path).file; }

    // Grows whenever a fragment of the file (see file_of) is selected or leaves the selection.
    [[nodiscard]] uint64_t version(uint32_t file) const { return versions_[file]; }

    // Whether a selected fragment of `f`'s file other than `replaced` repeats a line of `f`: it starts by `f`'s
    // last line and ends below its first, or has `f`'s very lines. Where the file's fragments share no line,
    // their ends grow with their starts, and the look stops at the first fragment ending by `f`'s first line.
    [[nodiscard]] bool repeats_a_line(const Fragment& f, std::span<const FragmentId> replaced) const {
        const auto found = lines_.find(f.path());
        if (found == lines_.end()) return false;
        const Lines& lines = found->second;
        const auto repeats = [&](const Fragment& s) {
            const bool collides = s.end_line() > f.start_line() ||
                                  (s.start_line() == f.start_line() && s.end_line() == f.end_line());
            return collides && std::find(replaced.begin(), replaced.end(), s.id) == replaced.end();
        };
        const auto last = lines.order.upper_bound(StartLine{f.end_line()});
        if (lines.overlapping != 0) return std::any_of(lines.order.begin(), last, repeats);
        for (auto it = last; it != lines.order.begin();) {
            --it;
            if (repeats(*it)) return true;
            if (it->end_line() <= f.start_line()) break;
        }
        return false;
    }

    // How many more fragments join an entry once `f` is selected in place of `replaced` (fewer where negative),
    // read from the fragments beside `f`. None where the file's fragments, before or after, share lines (their
    // entries are then cut as the whole file's order says), or `replaced` is not the file's fragments inside `f`.
    template <class SameRole>
    [[nodiscard]] std::optional<int64_t> joins_gained(const Fragment& f, std::span<const FragmentId> replaced,
                                                      const SameRole& same_role) const {
        const auto found = lines_.find(f.path());
        if (found == lines_.end()) return replaced.empty() ? std::optional<int64_t>(0) : std::nullopt;
        const Lines& lines = found->second;
        if (lines.overlapping != 0) return std::nullopt;
        const auto joins = [&](const Fragment* a, const Fragment* b) -> int64_t {
            return a != nullptr && b != nullptr && same_role(*a, *b) &&
                   uint64_t{b->start_line()} == uint64_t{a->end_line()} + 1;
        };
        auto it = lines.order.lower_bound(StartLine{f.start_line()});
        const Fragment* prev = it == lines.order.begin() ? nullptr : &*std::prev(it);
        if (prev != nullptr && prev->end_line() >= f.start_line()) return std::nullopt;
        int64_t before = 0;
        const Fragment* last = prev;
        size_t inside = 0;
        for (; it != lines.order.end() && it->start_line() <= f.end_line(); ++it) {
            if (it->end_line() > f.end_line() || std::find(replaced.begin(), replaced.end(), it->id) == replaced.end())
                return std::nullopt;
            before += joins(last, &*it);
            last = &*it;
            ++inside;
        }
        if (inside != replaced.size()) return std::nullopt;
        const Fragment* next = it == lines.order.end() ? nullptr : &*it;
        before += joins(last, next);
        return joins(prev, &f) + joins(&f, next) - before;
    }

private:
    struct StartLine {
        uint32_t line;
    };
    struct EntryOrder {
        using is_transparent = void;
        bool operator()(const Fragment& a, const Fragment& b) const {
            if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
            return a.end_line() > b.end_line();
        }
        bool operator()(const Fragment& a, StartLine b) const { return a.start_line() < b.line; }
        bool operator()(StartLine a, const Fragment& b) const { return a.line < b.start_line(); }
    };
    struct Lines {
        std::multiset<Fragment, EntryOrder> order;
        int64_t overlapping = 0;  // neighbours in `order` that share a line
        uint32_t file = 0;        // see file_of()
    };
    Lines& lines_of(std::string_view path) {
        auto found = lines_.find(path);
        if (found == lines_.end()) {
            Lines fresh;
            fresh.file = static_cast<uint32_t>(versions_.size());
            found = lines_.emplace(std::string(path), std::move(fresh)).first;
            versions_.push_back(0);
        }
        return found->second;
    }
    static int64_t overlap(const Fragment* a, const Fragment* b) {
        return a != nullptr && b != nullptr && b->start_line() <= a->end_line();
    }
    StringMap<Lines> lines_;
    std::vector<uint64_t> versions_;  // by file (see file_of)
};

using NeededHead = HeadIndex::NeededHead;

// The head `f` needs beside the index (see HeadIndex::needed_head); none without a head index.
std::optional<NeededHead> needed_head(const HeadIndex* heads, const Fragment& f, const IntervalIndex& index) {
    return heads != nullptr ? heads->needed_head(f, index) : std::nullopt;
}

// Adds a piece's head to the selection and to the utility, weighed at the better of its own score and its
// definition's.
void take_head(const NeededHead& head, const NeedTable& table, const ScoreMap& scores, SelectionState& state) {
    const Fragment& f = *head.fragment;
    const double score = std::fmax(fragment_score(scores, f), fragment_score(scores, *head.of.definition));
    state.selected.push_back(f);
    interval_index_insert(state.index, f.id);
    state.remaining = f.token_count >= state.remaining ? 0 : state.remaining - f.token_count;
    commit_fragment(f, table, state.utility, score);
}

// The pieces of a body the core phase placed (chunks, excerpts, anonymous functions) come with their heads
// before any other fragment competes, as far as the budget left holds them (the change's own pieces stay
// without when it does not); such a head belongs to the changed definition and is marked as the change's own
// stand-ins are.
void take_heads_of_core_pieces(const HeadIndex* heads, const NeedTable& table, const ScoreMap& scores,
                               SelectionState& state) {
    if (heads == nullptr) return;
    const size_t placed = state.selected.size();
    for (size_t i = 0; i < placed; ++i) {
        const std::optional<NeededHead> head = needed_head(heads, state.selected[i], state.index);
        if (head && head->fragment && head->fragment->token_count <= state.remaining) {
            state.substitute_ids.insert(head->fragment->id);
            take_head(*head, table, scores, state);
        }
    }
}

// What the loop leaves for the result: the largest gain it met (the tau rule's reference) and its rounds.
struct LoopOutcome {
    double max_gain = 0.0;
    uint64_t iterations = 0;
};


// The lazy-greedy loop: the candidate of the highest current gain is taken while its gain is positive, its
// file admitted and within tau of the largest gain met (a signature standing in for a definition that still
// fits sets no such gain). In a first pass a fragment that would lift its file above the per-file budget
// waits; a second pass, when budget is left, weighs those without the cap.
// A signature waits beside the heap while its definition can still be taken whole, and competes like any
// fragment once it cannot. A definition taken after its signature, or after a piece of its
// body and that piece's head, replaces them: it is weighed and charged for the tokens it adds, and its file
// grows by those only. One that did not fit when its signature was taken is taken as soon as the budget left
// holds what it adds, so that no signature the loop took stays alone beside room for its definition. A piece
// of a definition's body is taken together with the definition's head when no selected fragment shows it (the
// two must fit together), and not at all when no head can be shown.
class GreedyLoop {
public:
    GreedyLoop(const GreedyInput& in, const NeedTable& table, Preparer& prepare, SelectionState& state)
        : in_(in), table_(table), prepare_(prepare), state_(state), heap_(slots_) {
        const double per_file_fraction = knob_f64(knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION);
        per_file_budget_ = static_cast<uint64_t>(
            std::min(4294967295.0, std::max(0.0, per_file_fraction * static_cast<double>(in.budget))));
        for (const Fragment& f : state.selected) {
            files_.add(f);
            order_.insert(f);
        }
    }

    // Seeds the heap with every counted candidate at its gain in the current state (the seeded fragments are
    // prepared side by side first, and weighed side by side once every slot is settled).
    void seed(const std::vector<const Fragment*>& candidates) {
        {
            std::vector<uint8_t> seeded(prepare_.size(), 0);
            for (const Fragment* f : candidates) {
                if (f->token_count != 0) seeded[prepare_.index_of(*f)] = 1;
            }
            prepare_.side_by_side([&](const Fragment& f) { return seeded[prepare_.index_of(f)] != 0; });
        }
        struct Seed {
            const Fragment* fragment;
            const Prepared* prepared;
            double proximity;
            uint32_t slot;
        };
        std::vector<Seed> seeds;
        seeds.reserve(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!poll_run(in_.run, i, 64)) break;
            const Fragment* f = candidates[i];
            if (f->token_count == 0) continue;
            const uint32_t slot = slot_for(*f, &prepare_(f));
            seeds.push_back(Seed{f, slots_[slot].prepared, slots_[slot].proximity, slot});
        }
        std::vector<double> gains(seeds.size());
        pool::parallel_chunks(seeds.size(), WEIGH_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const Seed& seed = seeds[i];
                gains[i] = marginal_gain_from(seed.prepared->matches, seed.proximity, seed.fragment->token_count,
                                              table_, state_.utility, seed.prepared->score);
            }
        });
        for (size_t i = 0; i < seeds.size(); ++i) heap_.add(Entry{-gains[i], 0, seeds[i].slot});
        heap_.build();
        mark_stand_ins(candidates);
        find_signed_definitions();
    }

    LoopOutcome run() {
        LoopOutcome out;
        std::vector<Entry> overflow;
        for (;;) {
            for (;;) {
                offer_signatures();
                if (heap_.empty() || state_.remaining == 0) break;
                ++out.iterations;
                if (!poll_run(in_.run, out.iterations, 16)) break;
                std::optional<Charge> charge;
                const std::optional<Entry> e = pop_current_best(charge);
                if (!e) continue;  // the heap ran out: the signatures its last entries let go are offered
                const Slot& s = slots_[e->slot];
                const Fragment& f = *s.fragment;
                const double gain = -e->key;
                if (gain <= 0.0) break;
                ++stamp_;
                if (in_.admitted_paths != nullptr && !files_.paths.contains(f.path()) &&
                    !in_.admitted_paths->contains(f.path())) {
                    finish(e->slot);
                    continue;
                }
                // A signature waits while its definition can still be taken whole.
                if (definition_takeable(e->slot)) {
                    waiting_.push_back(Entry{e->key, 0, e->slot});
                    continue;
                }
                // A piece of a definition's body comes with the definition's head, or not at all.
                const std::optional<NeededHead> head = needed_head(in_.heads, f, state_.index);
                const uint64_t head_tokens = head && head->fragment ? head->fragment->token_count : 0;
                if (head && (!head->fragment || charge->tokens + head_tokens > state_.remaining)) {
                    finish(e->slot);
                    continue;
                }
                // A fragment that replaces what the loop took inside it is worth much per token for what it adds:
                // no measure of what the budget buys. One that joins a shown entry is measured at its own tokens.
                if (stand_in_[e->slot] == 0 && charge->replaced.empty()) {
                    const double own = charge->tokens >= f.token_count
                                           ? gain
                                           : gain * static_cast<double>(charge->tokens) / static_cast<double>(f.token_count);
                    out.max_gain = std::max(out.max_gain, own);
                }
                if (first_pass_ && files_.over_cap_with(f, per_file_budget_, *charge, head_tokens)) {
                    overflow.push_back(Entry{-gain, stamp_, e->slot});
                    continue;
                }
                if (out.max_gain > 0.0 && in_.tau * out.max_gain > gain) break;
                take_replacing(f, *s.prepared, *charge);
                finish(e->slot);
                if (head) take_head_of_piece(*head);
                if (is_signature_kind(f.kind) && e->slot < definition_of_.size() && definition_of_[e->slot] != NO_SLOT)
                    wait_for_room(definition_of_[e->slot]);
                take_unshown_that_fit();
            }
            if (first_pass_ && !overflow.empty() && state_.remaining > 0) {
                for (const Entry& e : overflow) heap_.push(e);
                overflow.clear();
                first_pass_ = false;
                continue;
            }
            break;
        }
        return out;
    }

    [[nodiscard]] bool heap_empty() const { return heap_.empty(); }

private:
    static constexpr uint32_t NO_SLOT = UINT32_MAX;

    // The definition each seeded signature stands for: the widest other candidate starting on its line and
    // ending below it.
    void find_signed_definitions() {
        PlaceMap<uint32_t> widest;
        for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
            const Fragment& f = *slots_[slot].fragment;
            if (is_signature_kind(f.kind)) continue;
            auto [it, fresh] = widest.try_emplace(place_of(f), slot);
            if (!fresh && slots_[it->second].fragment->end_line() < f.end_line()) it->second = slot;
        }
        definition_of_.assign(slots_.size(), NO_SLOT);
        for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
            const Fragment& f = *slots_[slot].fragment;
            if (!is_signature_kind(f.kind)) continue;
            const auto it = widest.find(place_of(f));
            if (it != widest.end() && slots_[it->second].fragment->end_line() > f.end_line())
                definition_of_[slot] = it->second;
        }
    }

    // Whether the slot is a signature whose definition the loop may still take whole: the definition is
    // still weighed (in the heap or set aside by the per-file cap) and what taking it adds fits the budget
    // left.
    [[nodiscard]] bool definition_takeable(uint32_t slot) const {
        const uint32_t d = slot < definition_of_.size() ? definition_of_[slot] : NO_SLOT;
        if (d == NO_SLOT || finished_[d] != 0) return false;
        const Fragment& definition = *slots_[d].fragment;
        if (definition.token_count <= state_.remaining && !interval_index_overlaps(state_.index, definition.id))
            return true;
        const std::optional<Charge> charge = charge_of(definition);
        return charge && charge->tokens <= state_.remaining;
    }

    // Puts back into the heap the waiting signatures whose definition can no longer be taken (a take left
    // too little for it, or it left the heap), at the gain they were set aside with, weighed again when
    // popped. A signature whose lines were shown meanwhile (as a piece's head) leaves.
    void offer_signatures() {
        if (waiting_.empty()) return;
        if (offered_at_.first == state_.remaining && offered_at_.second == finished_count()) return;
        std::erase_if(waiting_, [&](const Entry& e) {
            if (finished_[e.slot] != 0) return true;
            if (definition_takeable(e.slot)) return false;
            heap_.push(e);
            return true;
        });
        offered_at_ = {state_.remaining, finished_count()};
    }

    // Sets `slot` aside until what taking it adds fits (see unshown_), after those of its score or better.
    void wait_for_room(uint32_t slot) {
        const double score = slots_[slot].prepared->score;
        const auto at = std::upper_bound(unshown_.begin(), unshown_.end(), score, [&](double s, const Unshown& u) {
            return s > slots_[u.slot].prepared->score;
        });
        unshown_.insert(at, Unshown{slot, order_.file_of(slots_[slot].fragment->path())});
    }

    // Takes, best score first, the fragments of `unshown_` whose charge the budget left now holds, each in place
    // of what it replaces; those that would repeat a selected line (taken meanwhile) leave the list. A charge
    // is reckoned anew only where its file's selection changed since it last did not fit, or the budget left
    // grew beyond it.
    void take_unshown_that_fit() {
        for (size_t i = 0; i < unshown_.size();) {
            Unshown& u = unshown_[i];
            const Slot& s = slots_[u.slot];
            const uint64_t version = order_.version(u.file);
            if (u.checked && u.version == version && u.tokens > state_.remaining) {
                ++i;
                continue;
            }
            const std::optional<Charge> charge = charge_of(*s.fragment);
            if (charge && charge->tokens > state_.remaining) {
                u.checked = true;
                u.version = version;
                u.tokens = charge->tokens;
                ++i;
                continue;
            }
            if (charge) take_replacing(*s.fragment, *s.prepared, *charge);
            unshown_.erase(unshown_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Changes whenever a slot is finished (taken, or out of the heap for good).
    [[nodiscard]] size_t finished_count() const { return finished_total_; }
    void finish(uint32_t slot) {
        if (finished_[slot] == 0) ++finished_total_;
        finished_[slot] = 1;
    }

    // The slot of a fragment (a later fragment of the same id takes it over), made on first sight.
    uint32_t slot_for(const Fragment& f, const Prepared* prepared) {
        auto [it, fresh] = slot_of_.try_emplace(f.id, static_cast<uint32_t>(slots_.size()));
        if (fresh) {
            slots_.emplace_back();
            finished_.push_back(0);
            stand_in_.push_back(0);
        }
        Slot& s = slots_[it->second];
        s.fragment = &f;
        s.prepared = prepared;
        auto [prox, fresh_path] = proximity_of_path_.try_emplace(f.path(), 1.0);
        if (fresh_path) prox->second = proximity_weight(f.path(), state_.utility);
        s.proximity = prox->second;
        return it->second;
    }

    // Marks the signatures that stand in for a definition the budget left after the core phase still holds
    // whole (the largest other candidate starting on the signature's line). Such a signature is worth much
    // per token for the little it shows, and taking it is a step towards its definition, which replaces it:
    // its gain is no measure of what the budget can still buy, so it does not set the best gain the tau
    // rule compares with. A signature whose definition no longer fits is weighed as any fragment.
    void mark_stand_ins(const std::vector<const Fragment*>& candidates) {
        PlaceMap<uint32_t> full_tokens;
        for (const Fragment* f : candidates) {
            if (is_signature_kind(f->kind)) continue;
            auto [it, fresh] = full_tokens.try_emplace(place_of(*f), f->token_count);
            if (!fresh) it->second = std::max(it->second, f->token_count);
        }
        for (const Fragment* f : candidates) {
            if (!is_signature_kind(f->kind)) continue;
            const auto it = full_tokens.find(place_of(*f));
            const auto slot = slot_of_.find(f->id);
            if (it != full_tokens.end() && it->second <= state_.remaining && slot != slot_of_.end())
                stand_in_[slot->second] = 1;
        }
    }

    // What taking `f` costs now: its tokens, less those of the fragments the loop took inside its lines (a
    // signature, a head, a piece of its body), which it replaces. None when it repeats a line of anything
    // else (the change's own fragments, a fragment reaching outside it) or adds nothing.
    [[nodiscard]] std::optional<Charge> charge_of(const Fragment& f) const {
        Charge out{f.token_count, {}, 0};
        if (auto it = replaceable_.find(f.path()); it != replaceable_.end()) {
            for (const Fragment& r : it->second) {
                if (r.start_line() >= f.start_line() && r.end_line() <= f.end_line() && !(r.id == f.id)) {
                    out.replaced.push_back(r.id);
                    out.replaced_tokens += r.token_count;
                }
            }
        }
        if (out.replaced.empty()) {
            if (interval_index_overlaps(state_.index, f.id)) return std::nullopt;
            return charged_as_shown(f, std::move(out));
        }
        // Beside what it replaces, it must repeat no selected line.
        if (order_.repeats_a_line(f, out.replaced)) return std::nullopt;
        return charged_as_shown(f, std::move(out));
    }

    // What the entry tokens the assembly saves on `f`'s file grow by once `f` is selected in place of
    // `replaced`: read from the fragments beside `f` where the file's fragments share no line, else from the
    // file's selected fragments as a whole.
    [[nodiscard]] int64_t saved_once_taken(const Fragment& f, std::span<const FragmentId> replaced) const {
        const auto same_role = [&](const Fragment& a, const Fragment& b) {
            return is_core_fragment(a, in_.core_ids, state_.substitute_ids) ==
                   is_core_fragment(b, in_.core_ids, state_.substitute_ids);
        };
        if (const std::optional<int64_t> joins = order_.joins_gained(f, replaced, same_role))
            return *joins * static_cast<int64_t>(fixed_limits().fragment_token_overhead);
        std::vector<const Fragment*> before;
        std::vector<const Fragment*> after;
        for (const Fragment& s : state_.selected) {
            if (s.path() != f.path()) continue;
            before.push_back(&s);
            if (std::find(replaced.begin(), replaced.end(), s.id) == replaced.end()) after.push_back(&s);
        }
        after.push_back(&f);
        return static_cast<int64_t>(entry_tokens_merged_away(after, in_.core_ids, state_.substitute_ids)) -
               static_cast<int64_t>(entry_tokens_merged_away(before, in_.core_ids, state_.substitute_ids));
    }

    // The charge as the entries show it: `f`'s tokens less those of what it replaces, and less the entry
    // tokens the assembly saves once `f` joins its file's selected fragments (a fragment that follows a shown
    // one line by line, with the same role, is shown in the same entry; see entry_tokens_merged_away), or
    // plus those it no longer saves once what `f` replaces leaves. None when it replaces as much as it adds.
    [[nodiscard]] std::optional<Charge> charged_as_shown(const Fragment& f, Charge charge, bool head = false) const {
        const int64_t saved = saved_once_taken(f, charge.replaced);
        const int64_t adds = int64_t{f.token_count} - static_cast<int64_t>(charge.replaced_tokens) - saved;
        if (adds <= 0 && !charge.replaced.empty()) return std::nullopt;
        charge.tokens = adds <= 0 ? 1 : static_cast<uint64_t>(adds);
        charge.adds = adds;
        // A signature (other than the head a piece just taken needs) is charged as an entry of its own: one-line
        // heads that follow one another would else cost next to nothing and crowd out what they stand for.
        if (is_signature_kind(f.kind) && charge.replaced.empty() && !head) {
            charge.tokens = std::max<uint64_t>(charge.tokens, f.token_count);
            charge.adds = std::max<int64_t>(adds, int64_t{f.token_count});
        }
        return charge;
    }

    // The heap's best entry whose gain is current, with what taking it costs: entries that no longer fit or
    // that repeat lines they cannot replace leave, and stale entries are weighed again (on the tokens they
    // add) and pushed back. None when the heap runs out.
    std::optional<Entry> pop_current_best(std::optional<Charge>& charge) {
        while (!heap_.empty()) {
            const Entry e = heap_.pop();
            const Slot& s = slots_[e.slot];
            const Fragment& f = *s.fragment;
            charge = charge_of(f);
            if (!charge || charge->tokens > state_.remaining) {
                if (charge && !charge->replaced.empty() && finished_[e.slot] == 0) wait_for_room(e.slot);
                finish(e.slot);
                continue;
            }
            if (e.stamp < stamp_) {
                const double gain = marginal_gain_from(s.prepared->matches, s.proximity, saturate_u32(charge->tokens),
                                                       table_, state_.utility, s.prepared->score);
                heap_.push(Entry{-gain, stamp_, e.slot});
                continue;
            }
            return e;
        }
        return std::nullopt;
    }

    // Takes `f`, in place of the fragments its charge replaces (at the first one's position).
    void take_replacing(const Fragment& f, const Prepared& p, const Charge& charge) {
        if (!charge.replaced.empty()) {
            std::vector<Fragment>& selected = state_.selected;
            std::vector<Fragment>& in_file = replaceable_.find(f.path())->second;
            size_t position = selected.size();
            for (size_t i = selected.size(); i-- > 0;) {
                if (std::find(charge.replaced.begin(), charge.replaced.end(), selected[i].id) == charge.replaced.end())
                    continue;
                interval_index_remove(state_.index, selected[i].id);
                files_.remove(selected[i]);
                order_.erase(selected[i]);
                selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(i));
                position = i;
            }
            std::erase_if(in_file, [&](const Fragment& r) {
                return std::find(charge.replaced.begin(), charge.replaced.end(), r.id) != charge.replaced.end();
            });
            selected.insert(selected.begin() + static_cast<std::ptrdiff_t>(position), f);
        } else {
            state_.selected.push_back(f);
        }
        interval_index_insert(state_.index, f.id);
        order_.insert(f);
        spend(charge.adds);
        commit_matches(p.matches, table_, state_.utility, p.score);
        files_.add(f);
        replaceable(f.path()).push_back(f);
    }

    // Takes from the budget left what the entries grow by (gives back what they shrink by).
    void spend(int64_t adds) {
        const int64_t left = int64_t{state_.remaining} - adds;
        state_.remaining = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
    }

    std::vector<Fragment>& replaceable(std::string_view path) {
        auto it = replaceable_.find(path);
        if (it == replaceable_.end()) it = replaceable_.emplace(std::string(path), std::vector<Fragment>{}).first;
        return it->second;
    }

    // Takes the head a piece just taken needs.
    void take_head_of_piece(const NeededHead& head) {
        files_.add(*head.fragment);
        const std::optional<Charge> charge = charged_as_shown(*head.fragment, Charge{head.fragment->token_count, {}, 0}, true);
        const uint32_t remaining = state_.remaining;
        take_head(head, table_, in_.scores, state_);
        order_.insert(*head.fragment);
        // Charged as the entries show it (the head joins the piece's entry when the piece follows it).
        if (charge) {
            state_.remaining = remaining;
            spend(charge->adds);
        }
        replaceable(head.fragment->path()).push_back(*head.fragment);
        // The definition's signature, when it is not the head itself, would repeat the head's lines.
        for (const Fragment* shown : {&*head.fragment, head.of.signature}) {
            if (shown == nullptr) continue;
            if (auto seeded = slot_of_.find(shown->id); seeded != slot_of_.end()) finish(seeded->second);
        }
    }

    const GreedyInput& in_;
    const NeedTable& table_;
    Preparer& prepare_;
    SelectionState& state_;
    std::vector<Slot> slots_;
    std::vector<uint8_t> finished_;  // by slot: taken, or out of the heap for good
    std::vector<uint8_t> stand_in_;  // by slot: a signature whose definition fits (see mark_stand_ins)
    std::vector<uint32_t> definition_of_;  // by slot: the definition a signature stands for (NO_SLOT: none)
    std::vector<Entry> waiting_;           // signatures set aside while their definition can be taken
    // Definitions the budget left did not hold when the loop took their signature, and fragments that did not
    // fit when they would have replaced what the loop took inside them: each is taken once its charge fits
    // (a later take can join entries, which gives tokens back or makes its charge smaller).
    // Kept by score, best first (stable: among equal scores, in the order they were set aside); each with the
    // charge it last did not fit with and its file's selection then (FileOrder::version).
    struct Unshown {
        uint32_t slot = 0;
        uint32_t file = 0;  // FileOrder::file_of
        bool checked = false;
        uint64_t version = 0;
        uint64_t tokens = 0;
    };
    std::vector<Unshown> unshown_;
    size_t finished_total_ = 0;
    std::pair<uint32_t, size_t> offered_at_{UINT32_MAX, SIZE_MAX};  // the state offer_signatures last saw
    FragmentIdMap<uint32_t> slot_of_;
    boost::unordered_flat_map<std::string_view, double, StringHash, StringEq> proximity_of_path_;
    Heap heap_;
    FileTally files_;
    // What the loop took, by file, which a definition holding it may replace.
    StringMap<std::vector<Fragment>> replaceable_;
    FileOrder order_;  // the selected fragments by file, as their entries are cut
    uint64_t per_file_budget_ = 0;
    bool first_pass_ = true;
    uint32_t stamp_ = 0;
};

struct CoreOutcome {
    std::vector<Fragment> selection;
    uint32_t remaining = 0;
    UtilityState utility;
};

// A fragment and what it is worth.
struct Pick {
    const Fragment* fragment = nullptr;
    double value = 0.0;
};

const Fragment& fragment_of(const Fragment& f) { return f; }
const Fragment& fragment_of(const Fragment* f) { return *f; }

// The fragment of `fragments` that `accept` takes and that is worth most in the utility state `utility`
// (the first of equal worth); none when none is worth more than nothing. The fragments are weighed side by
// side in chunks when the table is not empty (an empty table numbers identifiers as it meets them), and the
// chunks' picks are compared in order, so the first of equal worth still wins.
template <class Fragments, class Accept>
Pick most_valuable(const Fragments& fragments, Accept&& accept, const UtilityState& utility, const NeedTable& table,
                   Preparer& prepare) {
    const auto best_of = [&](size_t begin, size_t end) {
        Pick best;
        for (size_t i = begin; i < end; ++i) {
            const Fragment& f = fragment_of(fragments[i]);
            if (!accept(f)) continue;
            const Prepared& p = prepare(&f);
            const double v = evaluate_matches(p.matches, table, utility, p.score, false).total();
            if (v > best.value) best = Pick{&f, v};
        }
        return best;
    };
    const size_t n = fragments.size();
    if (table.empty() || n <= WEIGH_GRAIN) return best_of(0, n);
    const size_t chunks = (n + WEIGH_GRAIN - 1) / WEIGH_GRAIN;
    std::vector<Pick> picks(chunks);
    pool::parallel_for(chunks, [&](size_t c) { picks[c] = best_of(c * WEIGH_GRAIN, std::min(n, (c + 1) * WEIGH_GRAIN)); });
    Pick best;
    for (const Pick& p : picks) {
        if (p.fragment != nullptr && p.value > best.value) best = p;
    }
    return best;
}

// A single-fragment alternative: the fragment, the value of the selection it makes, and the head it brings
// when it is a piece of a definition's body.
struct Alternative {
    const Fragment* fragment = nullptr;
    double value = 0.0;
    std::optional<Fragment> head;
};

// The single-fragment alternatives to the greedy result: the core selection plus the candidate worth most on
// top of it, and the core selection plus the fragment worth most on its own. The alternative that beats
// `greedy_value`, with its value; none when the greedy result stands. `fresh` is the utility state before
// anything was selected.
Alternative best_alternative(const GreedyInput& in, const NeedTable& table, Preparer& prepare,
                             std::span<const Fragment* const> candidates, const CoreOutcome& core,
                             const UtilityState& fresh, double greedy_value) {
    StringSet core_paths;
    IntervalIndex core_index;
    for (const Fragment& f : core.selection) {
        core_paths.insert(std::string(f.path()));
        interval_index_insert(core_index, f.id);
    }
    const auto admitted = [&](const Fragment& f) {
        return in.second_admitted_paths == nullptr || core_paths.contains(f.path()) ||
               in.second_admitted_paths->contains(f.path());
    };
    // A piece of a definition's body fits beside the core selection only with the head it needs.
    const auto fits_with_head = [&](const Fragment& f, std::optional<Fragment>& head) {
        const std::optional<NeededHead> needed = needed_head(in.heads, f, core_index);
        if (!needed) return true;
        if (!needed->fragment || uint64_t{f.token_count} + needed->fragment->token_count > core.remaining) return false;
        head = needed->fragment;
        return true;
    };
    // A signature is no alternative while its definition (the widest other fragment starting on its line and
    // ending below it) fits beside the core selection: the definition is weighed instead.
    PlaceMap<const Fragment*> widest;
    for (const Fragment& f : in.fragments) {
        if (is_signature_kind(f.kind)) continue;
        auto [it, fresh] = widest.try_emplace(place_of(f), &f);
        if (!fresh && it->second->end_line() < f.end_line()) it->second = &f;
    }
    const auto stands_in = [&](const Fragment& f) {
        if (!is_signature_kind(f.kind)) return false;
        const auto it = widest.find(place_of(f));
        if (it == widest.end() || it->second->end_line() <= f.end_line()) return false;
        const Fragment& definition = *it->second;
        return definition.token_count <= core.remaining && !interval_index_overlaps(core_index, definition.id);
    };
    const auto addition_candidate = [&](const Fragment& f) {
        return f.token_count <= core.remaining && !interval_index_overlaps(core_index, f.id) && admitted(f) &&
               !stands_in(f);
    };
    const auto single_candidate = [&](const Fragment& f) {
        return f.token_count >= 1 && f.token_count <= in.budget && admitted(f) &&
               (!names_nothing(f) || in.core_ids.contains(f.id)) && !stands_in(f);
    };
    // Every fragment either alternative weighs is prepared before they are weighed.
    std::vector<uint8_t> addition(prepare.size(), 0);
    for (const Fragment* f : candidates) {
        std::optional<Fragment> head;
        if (addition_candidate(*f) && fits_with_head(*f, head)) addition[prepare.index_of(*f)] = 1;
    }
    prepare.side_by_side([&](const Fragment& f) { return addition[prepare.index_of(f)] != 0 || single_candidate(f); });

    const Pick addition_pick = most_valuable(
        candidates, [&](const Fragment& f) { return addition[prepare.index_of(f)] != 0; }, core.utility, table, prepare);
    const Pick single = most_valuable(in.fragments, single_candidate, fresh, table, prepare);

    Alternative chosen{nullptr, greedy_value, std::nullopt};
    if (addition_pick.fragment != nullptr) {
        const double v1 = addition_pick.value + utility_value(core.utility);
        if (v1 > chosen.value) {
            chosen = Alternative{addition_pick.fragment, v1, std::nullopt};
            (void)fits_with_head(*addition_pick.fragment, chosen.head);
        }
    }
    // The best single fragment is weighed on its own, against a fresh state; it is returned on top of the
    // core selection, so it must fit beside it (with its head) and must not repeat its lines.
    std::optional<Fragment> single_head;
    if (single.fragment != nullptr && single.fragment->token_count <= core.remaining &&
        !interval_index_overlaps(core_index, single.fragment->id) && fits_with_head(*single.fragment, single_head)) {
        const double v2 = single.value + utility_value(fresh);
        if (v2 > chosen.value) chosen = Alternative{single.fragment, v2, std::move(single_head)};
    }
    return chosen;
}

// The result when the core phase spent the whole budget.
SelectionResult core_only_result(SelectionState& state, uint32_t budget) {
    SelectionResult r;
    r.objective_value = utility_value(state.utility);
    r.selected = std::move(state.selected);
    r.substitute_ids = std::move(state.substitute_ids);
    r.tokens_used = budget;
    r.stop = SelectionStop::BudgetExhausted;
    return r;
}

// The result of the core selection plus the chosen alternative.
SelectionResult alternative_result(SelectionState& state, const CoreOutcome& core, const Alternative& chosen,
                                   uint64_t iterations, const FragmentIdSet& in_core) {
    SelectionResult r;
    r.substitute_ids = std::move(state.substitute_ids);
    r.greedy_iters = iterations;
    r.selected = core.selection;
    r.selected.push_back(*chosen.fragment);
    if (chosen.head) r.selected.push_back(*chosen.head);
    r.objective_value = chosen.value;
    r.tokens_used = saturate_u32(shown_tokens(r.selected, in_core, r.substitute_ids));
    r.stop = SelectionStop::Alternative;
    return r;
}

// The greedy selection as the result, with why the loop ended (and, for the tau rule, the bound on what
// the budget left could have added).
SelectionResult greedy_result(SelectionState& state, const CoreOutcome& core, const LoopOutcome& loop,
                              bool heap_empty, double greedy_value, const GreedyInput& in) {
    const double certificate_base = in.tau * loop.max_gain;
    SelectionResult r;
    r.substitute_ids = std::move(state.substitute_ids);
    r.greedy_iters = loop.iterations;
    r.objective_value = greedy_value;
    r.tokens_used = in.budget - state.remaining;
    if (state.remaining == 0) {
        r.stop = SelectionStop::BudgetExhausted;
    } else if (greedy_value <= 0.0) {
        r.stop = SelectionStop::NoPositiveUtility;
    } else if (state.selected.empty() || state.selected.size() <= core.selection.size() ||
               !(certificate_base > 0.0) || heap_empty) {
        r.stop = SelectionStop::Exhausted;
    } else {
        r.stop = SelectionStop::TauStop;
        r.stopping_certificate = certificate_base * static_cast<double>(state.remaining);
    }
    r.selected = std::move(state.selected);
    return r;
}

}  // namespace

SelectionResult select_fragments_greedy(const GreedyInput& in) {
    if (in.fragments.empty()) return SelectionResult{};
    const NeedTable table(in.needs);
    const CoreSplit split = split_core(in.fragments, in.core_ids);
    const FragmentIdMap<const Fragment*> substitutes = core_substitutes(in.fragments, split.core, in.excerpts);

    SelectionState state = select_utility_setup(in.core_ids, in.scores, in.budget, in.path_demotion_factors);
    const UtilityState fresh = state.utility;
    for (const auto& [core, substitute] : substitutes) state.substitute_ids.insert(substitute->id);
    const FragmentIdSet covered = select_core_units(
        CoreUnitsInput{split.core, in.scores, table, in.budget, substitutes, in.excerpts, in.file_ranks,
                       in.order_scores, in.heads},
        state);
    take_heads_of_core_pieces(in.heads, table, in.scores, state);
    const CoreOutcome core{state.selected, state.remaining, state.utility};

    // A piece that names nothing is no candidate (the change's own pieces are).
    std::vector<const Fragment*> candidates;
    candidates.reserve(split.rest.size());
    for (const Fragment* f : split.rest) {
        if (!names_nothing(*f)) candidates.push_back(f);
    }
    for (const Fragment* c : split.core) {
        if (!covered.contains(c->id)) candidates.push_back(c);
    }
    if (state.remaining == 0) return core_only_result(state, in.budget);

    Preparer prepare(in.fragments, table, state.utility, in.scores, in.run);
    GreedyLoop greedy(in, table, prepare, state);
    greedy.seed(loop_candidates(candidates, state.index));
    const LoopOutcome loop = greedy.run();

    const double greedy_value = utility_value(state.utility);
    const Alternative alternative = best_alternative(in, table, prepare, candidates, core, fresh, greedy_value);
    if (alternative.fragment != nullptr) return alternative_result(state, core, alternative, loop.iterations, in.core_ids);
    return greedy_result(state, core, loop, greedy.heap_empty(), greedy_value, in);
}

}  // namespace quarvel
