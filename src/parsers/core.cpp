#include "core.hpp"

#include <algorithm>

namespace quarvel {
namespace {

bool definition_like(FragmentKind kind) { return static_cast<uint8_t>(kind) < 14; }

bool container_kind(FragmentKind kind) {
    return kind == FragmentKind::Class || kind == FragmentKind::Struct || kind == FragmentKind::Interface;
}

uint64_t span_of(const Fragment& f) { return uint64_t{f.end_line()} - f.start_line() + 1; }

// Fragment positions by path text for the paths of the hunks (no other fragment can meet a hunk), each
// list in input order; paths in first-seen order.
struct PathIndex {
    StringMap<std::vector<size_t>> by_path;
    std::vector<std::string_view> order;

    PathIndex(std::span<const Fragment> fragments, std::span<const HunkLines> hunks) {
        for (const HunkLines& h : hunks) by_path.try_emplace(std::string(h.path));
        for (size_t i = 0; i < fragments.size(); ++i) {
            auto it = by_path.find(fragments[i].path());
            if (it == by_path.end()) continue;
            if (it->second.empty()) order.push_back(fragments[i].path());
            it->second.push_back(i);
        }
    }

    const std::vector<size_t>* find(std::string_view path) const {
        auto it = by_path.find(path);
        return it == by_path.end() ? nullptr : &it->second;
    }
};

// The hunk ranges of every indexed path, each list ordered by first line.
StringMap<std::vector<LineRange>> ranges_by_path(const PathIndex& index, std::span<const HunkLines> hunks) {
    StringMap<std::vector<LineRange>> out;
    for (const HunkLines& h : hunks) {
        if (index.find(h.path) == nullptr) continue;
        auto it = out.find(h.path);
        if (it == out.end()) it = out.emplace(std::string(h.path), std::vector<LineRange>{}).first;
        it->second.push_back(hunk_line_range(h.new_start, h.new_count, h.old_count));
    }
    for (auto& [path, ranges] : out)
        std::stable_sort(ranges.begin(), ranges.end(), [](const LineRange& a, const LineRange& b) { return a.lo < b.lo; });
    return out;
}

// One file's fragments swept by the first lines of its hunks in ascending order: the fragments holding the
// current first line (taken in as the sweep reaches their start, dropped once they end before it), and
// the ones starting after it, so a hunk meets only the fragments near it. Fragments are ordered by
// (start, end), ties in input order.
class HunkSweep {
public:
    HunkSweep(std::span<const Fragment> fragments, const std::vector<size_t>& list)
        : fragments_(fragments), by_start_(list) {
        std::stable_sort(by_start_.begin(), by_start_.end(), [&](size_t a, size_t b) {
            const Fragment& x = fragments_[a];
            const Fragment& y = fragments_[b];
            return x.start_line() != y.start_line() ? x.start_line() < y.start_line() : x.end_line() < y.end_line();
        });
    }

    // Moves to a hunk whose first line is `lo` (never less than the previous one).
    void advance(uint32_t lo) {
        while (next_ < by_start_.size() && fragments_[by_start_[next_]].start_line() <= lo) holding_.push_back(by_start_[next_++]);
        std::erase_if(holding_, [&](size_t i) { return fragments_[i].end_line() < lo; });
    }

    // The fragments with start <= lo <= end, in no particular order.
    [[nodiscard]] const std::vector<size_t>& holding() const { return holding_; }

    // Calls fn(i) for the fragments with lo < start <= hi, by start.
    template <class Fn>
    void each_starting_until(uint32_t hi, Fn&& fn) const {
        for (size_t k = next_; k < by_start_.size() && fragments_[by_start_[k]].start_line() <= hi; ++k) fn(by_start_[k]);
    }

    // The first fragment by (start, end) that starts after `hi`, or none.
    [[nodiscard]] const Fragment* first_starting_after(uint32_t hi) const {
        const auto it = std::partition_point(by_start_.begin(), by_start_.end(),
                                             [&](size_t i) { return fragments_[i].start_line() <= hi; });
        return it == by_start_.end() ? nullptr : &fragments_[*it];
    }

private:
    std::span<const Fragment> fragments_;
    std::vector<size_t> by_start_;
    size_t next_ = 0;
    std::vector<size_t> holding_;
};

}  // namespace

LineRange hunk_line_range(uint32_t new_start, uint32_t new_count, uint32_t old_count) noexcept {
    if (new_count > 0) {
        uint64_t hi = uint64_t{new_start} + new_count - 1;
        return {new_start, static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX))};
    }
    uint32_t line = (new_start == 0 && old_count > 0) ? 1 : new_start;
    return {line, line};
}

FragmentIdSet map_hunks_to_core_fragments(std::span<const HunkLines> hunks, std::span<const Fragment> fragments) {
    FragmentIdSet core;
    if (hunks.empty() || fragments.empty()) return core;
    PathIndex index(fragments, hunks);
    const StringMap<std::vector<LineRange>> ranges = ranges_by_path(index, hunks);

    // Definitions before chunks, then the smaller span, then the earlier lines. Fragments of one list
    // share their path.
    const auto better = [](const Fragment& a, const Fragment& b) {
        bool da = definition_like(a.kind), db = definition_like(b.kind);
        if (da != db) return da;
        if (span_of(a) != span_of(b)) return span_of(a) < span_of(b);
        if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
        return a.end_line() < b.end_line();
    };
    for (std::string_view path : index.order) {
        const auto found = ranges.find(path);
        if (found == ranges.end()) continue;
        const std::vector<size_t>& list = *index.find(path);
        HunkSweep sweep(fragments, list);
        // For the nearest fragment before a hunk: the greatest (end, start), ties the later in input order.
        std::vector<size_t> by_end = list;
        std::stable_sort(by_end.begin(), by_end.end(), [&](size_t a, size_t b) {
            const Fragment& x = fragments[a];
            const Fragment& y = fragments[b];
            return x.end_line() != y.end_line() ? x.end_line() < y.end_line() : x.start_line() < y.start_line();
        });
        for (const auto& [lo, hi] : found->second) {
            sweep.advance(lo);

            // a. The innermost covering fragment (start <= lo and hi <= end: among those holding lo).
            const Fragment* best = nullptr;
            for (size_t i : sweep.holding()) {
                const Fragment& f = fragments[i];
                if (f.end_line() >= hi && (best == nullptr || better(f, *best))) best = &f;
            }
            if (best != nullptr) {
                core.insert(best->id);
                continue;
            }

            // b. Every overlapping fragment: those holding lo, and those starting inside the hunk.
            bool any = false;
            for (size_t i : sweep.holding()) {
                core.insert(fragments[i].id);
                any = true;
            }
            sweep.each_starting_until(hi, [&](size_t i) {
                if (fragments[i].end_line() < lo) return;
                core.insert(fragments[i].id);
                any = true;
            });
            if (any) continue;

            // c. The nearest neighbours before and after.
            const auto past = std::partition_point(by_end.begin(), by_end.end(),
                                                   [&](size_t i) { return fragments[i].end_line() < lo; });
            if (past != by_end.begin()) core.insert(fragments[*std::prev(past)].id);
            if (const Fragment* after = sweep.first_starting_after(hi)) core.insert(after->id);
        }
    }

    // Container expansion, tested against the core set as it stands now: a container holds a core
    // fragment when, among the core fragments starting at or after its start, the earliest end is within it.
    std::vector<FragmentId> containers;
    for (std::string_view path : index.order) {
        const auto& list = *index.find(path);
        std::vector<const Fragment*> core_here;
        for (size_t i : list) {
            if (core.contains(fragments[i].id)) core_here.push_back(&fragments[i]);
        }
        if (core_here.empty()) continue;
        std::sort(core_here.begin(), core_here.end(),
                  [](const Fragment* a, const Fragment* b) { return a->start_line() < b->start_line(); });
        std::vector<uint32_t> least_end_from(core_here.size());
        for (size_t k = core_here.size(); k-- > 0;) {
            least_end_from[k] = core_here[k]->end_line();
            if (k + 1 < core_here.size()) least_end_from[k] = std::min(least_end_from[k], least_end_from[k + 1]);
        }
        for (size_t i : list) {
            const Fragment& f = fragments[i];
            if (!container_kind(f.kind) || core.contains(f.id)) continue;
            const auto from = std::partition_point(core_here.begin(), core_here.end(),
                                                   [&](const Fragment* c) { return c->start_line() < f.start_line(); });
            const size_t k = static_cast<size_t>(from - core_here.begin());
            if (k < core_here.size() && least_end_from[k] <= f.end_line()) containers.push_back(f.id);
        }
    }
    for (auto& id : containers) core.insert(std::move(id));
    return core;
}

FragmentIdMap<double> changed_lines_per_fragment(std::span<const HunkLines> hunks, const FragmentIdSet& core,
                                                 std::span<const Fragment> fragments, bool clip) {
    FragmentIdMap<double> counts;
    if (core.empty()) return counts;
    // Only the fragments of a hunk's own path can overlap it: walk those, in input order.
    PathIndex index(fragments, hunks);
    StringMap<uint64_t> longest;  // longest hunk per path
    for (const HunkLines& hunk : hunks) {
        const auto [lo, hi] = hunk_line_range(hunk.new_start, hunk.new_count, hunk.old_count);
        const uint64_t length = uint64_t{hi} - lo + 1;
        auto it = longest.find(hunk.path);
        if (it == longest.end()) {
            longest.emplace(std::string(hunk.path), length);
        } else {
            it->second = std::max(it->second, length);
        }
    }
    // Each hunk adds to the core fragments overlapping it: those holding its first line and those starting
    // inside it.
    const StringMap<std::vector<LineRange>> ranges = ranges_by_path(index, hunks);
    for (std::string_view path : index.order) {
        const auto found = ranges.find(path);
        if (found == ranges.end()) continue;
        HunkSweep sweep(fragments, *index.find(path));
        for (const auto& [lo, hi] : found->second) {
            sweep.advance(lo);
            const uint64_t length = uint64_t{hi} - lo + 1;
            const auto add = [&](size_t i) {
                const Fragment& f = fragments[i];
                if (f.end_line() < lo || !core.contains(f.id)) return;
                uint64_t lines = clip ? uint64_t{std::min(f.end_line(), hi)} - std::max(f.start_line(), lo) + 1 : length;
                counts[f.id] += static_cast<double>(lines);
            };
            for (size_t i : sweep.holding()) add(i);
            sweep.each_starting_until(hi, add);
        }
    }
    for (const FragmentId& id : core) {
        if (counts.contains(id)) continue;
        auto it = longest.find(id.path_view());
        if (it != longest.end()) counts.emplace(id, static_cast<double>(it->second));
    }
    return counts;
}

}  // namespace quarvel
