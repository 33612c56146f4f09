/*
 * Maps the changed line ranges of a diff onto source fragments and weighs each chosen fragment by
 * how much changed. The first public step turns a hunk into an inclusive line range; the other two
 * build on it and on a per-call index that limits the search to fragments sharing a hunk's path.
 * Selection yields a set of core fragment ids, which the counting step then takes with the same
 * hunks and fragments. Nothing is kept between calls.
 */
#include "core.hpp"

#include <algorithm>

namespace quarvel {
namespace {

// Depends on the numeric order of FragmentKind: values 0 to 13 pass, so inserting or reordering
// enumerators changes which fragment wins a hunk.
bool definition_like(FragmentKind kind) { return static_cast<uint8_t>(kind) < 14; }

bool container_kind(FragmentKind kind) {
    return kind == FragmentKind::Class || kind == FragmentKind::Struct || kind == FragmentKind::Interface;
}

uint64_t span_of(const Fragment& f) { return uint64_t{f.end_line()} - f.start_line() + 1; }

// Fragment positions by path text for the paths of the hunks (no other fragment can meet a hunk), each
// list in input order; paths in first-seen order.
struct PathIndex {
    StringMap<std::vector<size_t>> by_path;
    // Views rather than copies, so the index must not outlive the fragments it was built from.
    std::vector<std::string_view> order;

    PathIndex(std::span<const Fragment> fragments, std::span<const HunkLines> hunks) {
        // Keys come from hunks first, so a hunk path without fragments has an empty list, not a
        // missing one. Repeated paths share one entry.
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

    for (const HunkLines& hunk : hunks) {
        const auto* list = index.find(hunk.path);
        if (list == nullptr) continue;
        const auto [lo, hi] = hunk_line_range(hunk.new_start, hunk.new_count, hunk.old_count);

        // a. The innermost covering fragment.
        const Fragment* best = nullptr;
        auto better = [](const Fragment& a, const Fragment& b) {
            bool da = definition_like(a.kind), db = definition_like(b.kind);
            if (da != db) return da;
            if (span_of(a) != span_of(b)) return span_of(a) < span_of(b);
            if (int c = a.path().compare(b.path()); c != 0) return c < 0;
            if (a.start_line() != b.start_line()) return a.start_line() < b.start_line();
            return a.end_line() < b.end_line();
        };
        for (size_t i : *list) {
            const Fragment& f = fragments[i];
            if (f.start_line() <= lo && f.end_line() >= hi && (best == nullptr || better(f, *best))) best = &f;
        }
        if (best != nullptr) {
            core.insert(best->id);
            continue;
        }

        // b. Every overlapping fragment.
        bool any = false;
        for (size_t i : *list) {
            const Fragment& f = fragments[i];
            // Reached only when no single fragment covers the hunk. A hunk on 8 to 12 between
            // fragments 1 to 9 and 11 to 20 selects both.
            if (f.start_line() <= hi && f.end_line() >= lo) {
                core.insert(f.id);
                any = true;
            }
        }
        if (any) continue;

        // c. The nearest neighbours before and after.
        const Fragment* before = nullptr;
        const Fragment* after = nullptr;
        // Nothing overlaps the hunk here, so it sits in a gap. For a hunk on 20 to 21 and
        // fragments 1 to 10, 12 to 18 and 30 to 40, the last two are picked. At a file's edge one
        // side may stay null.
        for (size_t i : *list) {
            const Fragment& f = fragments[i];
            if (f.end_line() < lo) {
                // Greatest end; ties: greater path, greater start, later in the list.
                if (before == nullptr || f.end_line() > before->end_line() ||
                    (f.end_line() == before->end_line() &&
                     (f.path() > before->path() ||
                      (f.path() == before->path() && f.start_line() >= before->start_line())))) {
                    before = &f;
                }
            }
            if (f.start_line() > hi) {
                // Smallest start; ties: smaller path, smaller end, earlier in the list.
                if (after == nullptr || f.start_line() < after->start_line() ||
                    (f.start_line() == after->start_line() &&
                     (f.path() < after->path() ||
                      (f.path() == after->path() && f.end_line() < after->end_line())))) {
                    after = &f;
                }
            }
        }
        if (before != nullptr) core.insert(before->id);
        if (after != nullptr) core.insert(after->id);
    }

    // Container expansion, tested against the core set as it stands now.
    std::vector<FragmentId> containers;
    for (std::string_view path : index.order) {
        const auto& list = *index.find(path);
        std::vector<const Fragment*> core_here;
        for (size_t i : list) {
            if (core.contains(fragments[i].id)) core_here.push_back(&fragments[i]);
        }
        if (core_here.empty()) continue;
        for (size_t i : list) {
            const Fragment& f = fragments[i];
            if (!container_kind(f.kind) || core.contains(f.id)) continue;
            // Nested containers each qualify directly: a core fragment on 10 to 20 brings in a
            // class on 5 to 50 and a struct around it on 1 to 60.
            bool holds = std::any_of(core_here.begin(), core_here.end(), [&](const Fragment* c) {
                return c->start_line() >= f.start_line() && c->end_line() <= f.end_line();
            });
            if (holds) containers.push_back(f.id);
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
        const auto* list = index.find(hunk.path);
        if (list == nullptr) continue;
        for (size_t i : *list) {
            const Fragment& f = fragments[i];
            if (f.start_line() > hi || f.end_line() < lo || !core.contains(f.id)) continue;
            // For a hunk on 10 to 19 and a fragment on 15 to 30, clipping adds 19 - 15 + 1 = 5,
            // while no clipping adds the full 10. The overlap test above keeps the subtraction
            // from going below zero.
            uint64_t add = clip ? uint64_t{std::min(f.end_line(), hi)} - std::max(f.start_line(), lo) + 1 : length;
            // Several hunks in one fragment add up, and nested core fragments each receive the
            // count.
            counts[f.id] += static_cast<double>(add);
        }
    }
    // Core fragments that no hunk overlaps, such as neighbours of a gap, take the longest hunk
    // length of their path: hunks of 2 and 7 lines give 7. An id whose path has no hunk gets no
    // entry, so a lookup can miss.
    for (const FragmentId& id : core) {
        if (counts.contains(id)) continue;
        auto it = longest.find(id.path_view());
        if (it != longest.end()) counts.emplace(id, static_cast<double>(it->second));
    }
    return counts;
}

}  // namespace quarvel
