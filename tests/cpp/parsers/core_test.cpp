/*
 * Checks which fragments diff hunks mark as core and how many changed lines each core fragment is
 * credited with. Small builders make fragments and hunks from bare line numbers, and hand-written
 * cases pin one rule at a time. A second, plain implementation compares each hunk with each
 * fragment, and 3000 random rounds hold the real functions to it. The line counts take a core set
 * as input, so those rounds settle the mapping before they compare counts.
 */
#include "git/changes.hpp"
#include "parsers/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quarvel {
namespace core_test {
namespace {

const std::string kPath = "/repo/a.py";

// The id comes from path, start and end but not from the kind, so two fragments over the same
// lines of one file share an id and fill one place in a set.
Fragment frag(uint32_t start, uint32_t end, FragmentKind kind, const std::string& path = kPath) {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.content = make_shared_string("x\n");
    f.kind = kind;
    return f;
}

// The fourth field stays 1 because the range is worked out from new_start, new_count and old_count
// alone. The path arrives as a view, so callers pass text that outlives the hunks.
HunkLines hunk(uint32_t start, uint32_t count, uint32_t old_count = 1, std::string_view path = kPath) {
    return HunkLines{path, start, count, 1, old_count};
}

using Lines = std::vector<std::pair<uint32_t, uint32_t>>;

// Sorting gives the set a fixed order to compare in. Paths are dropped, so the result speaks of
// line ranges only.
Lines sorted_lines(const FragmentIdSet& set) {
    Lines out;
    for (const auto& id : set) out.emplace_back(id.start_line, id.end_line);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CoreTest, HunkLineRange) {
    auto r = hunk_line_range(10, 3, 0);
    EXPECT_EQ(std::tie(r.lo, r.hi), std::make_tuple(10u, 12u));
    r = hunk_line_range(0, 0, 3);  // deletion at the top of the file
    EXPECT_EQ(std::tie(r.lo, r.hi), std::make_tuple(1u, 1u));
    r = hunk_line_range(9, 0, 2);
    EXPECT_EQ(std::tie(r.lo, r.hi), std::make_tuple(9u, 9u));
    r = hunk_line_range(0, 0, 0);
    EXPECT_EQ(std::tie(r.lo, r.hi), std::make_tuple(0u, 0u));
}

// The expected core must be listed by start, then end, since it is compared with the output of
// sorted_lines.
struct MapCase {
    const char* name;
    std::vector<Fragment> fragments;
    std::vector<HunkLines> hunks;
    Lines core;
};

TEST(CoreTest, MappingTable) {
    using K = FragmentKind;
    const MapCase cases[] = {
        {"innermost function, then its class",
         {frag(1, 50, K::Class), frag(5, 20, K::Function)},
         {hunk(10, 3)},
         {{1, 50}, {5, 20}}},
        {"definitions before spans",
         {frag(8, 12, K::Chunk), frag(1, 40, K::Function)},
         {hunk(10, 3)},
         {{1, 40}}},
        {"only the class covers a hunk across two methods",
         {frag(1, 50, K::Class), frag(5, 20, K::Function), frag(22, 30, K::Function)},
         {hunk(18, 8)},
         {{1, 50}}},
        {"without the class every overlapping fragment",
         {frag(5, 20, K::Function), frag(21, 21, K::Chunk), frag(22, 30, K::Function), frag(40, 50, K::Function)},
         {hunk(18, 8)},
         {{5, 20}, {21, 21}, {22, 30}}},
        {"between fragments: both neighbours",
         {frag(1, 9, K::Function), frag(15, 20, K::Function), frag(30, 40, K::Function), frag(2, 3, K::Chunk)},
         {hunk(11, 2)},
         {{1, 9}, {15, 20}}},
        {"beyond the last fragment: only the one before",
         {frag(1, 9, K::Function), frag(3, 9, K::Chunk)},
         {hunk(30, 1)},
         {{3, 9}}},  // same end line: the greater start wins
        {"deletion at the top maps to line 1",
         {frag(1, 4, K::Function), frag(5, 9, K::Function)},
         {hunk(0, 0, 3)},
         {{1, 4}}},
        {"pure deletion inside a function",
         {frag(1, 4, K::Function), frag(5, 12, K::Function)},
         {hunk(9, 0, 2)},
         {{5, 12}}},
        {"hunk of another file contributes nothing",
         {frag(1, 4, K::Function)},
         {hunk(2, 1, 1, "/repo/b.py")},
         {}},
        {"struct and interface containers, a chunk is no container",
         {frag(1, 30, K::Struct), frag(1, 30, K::Chunk), frag(2, 10, K::Function), frag(40, 60, K::Interface),
          frag(41, 45, K::Function)},
         {hunk(3, 1), hunk(42, 1)},
         {{1, 30}, {2, 10}, {40, 60}, {41, 45}}},
        {"equal spans: the smaller start",
         {frag(6, 10, K::Function), frag(5, 9, K::Function)},
         {hunk(7, 1)},
         {{5, 9}}},
    };
    for (const auto& c : cases) {
        auto core = map_hunks_to_core_fragments(std::span<const HunkLines>(c.hunks), c.fragments);
        EXPECT_EQ(sorted_lines(core), c.core) << c.name;
    }
}

TEST(CoreTest, ContainerExpansionUsesTheSetAfterTheHunks) {
    // The outer class holds the core function and is added; the inner class 2..50 holds no core
    // fragment and is not.
    using K = FragmentKind;
    std::vector<Fragment> fragments = {frag(1, 100, K::Class), frag(2, 50, K::Class), frag(60, 70, K::Function)};
    std::vector<HunkLines> hunks = {hunk(62, 1)};
    auto core = map_hunks_to_core_fragments(std::span<const HunkLines>(hunks), fragments);
    EXPECT_EQ(sorted_lines(core), (Lines{{1, 100}, {60, 70}}));
}

TEST(CoreTest, ChangedLinesPerFragment) {
    using K = FragmentKind;
    std::vector<Fragment> fragments = {frag(5, 20, K::Function), frag(30, 40, K::Function),
                                       frag(1, 3, K::Function, "/repo/b.py")};
    FragmentIdSet core;
    for (const auto& f : fragments) core.insert(f.id);
    std::vector<HunkLines> hunks = {hunk(18, 8), hunk(3, 2), hunk(50, 2)};

    auto whole = changed_lines_per_fragment(std::span<const HunkLines>(hunks), core, fragments, false);
    auto clipped = changed_lines_per_fragment(std::span<const HunkLines>(hunks), core, fragments, true);
    EXPECT_EQ(whole.at(fragments[0].id), 8.0);
    EXPECT_EQ(clipped.at(fragments[0].id), 3.0);
    // Untouched core fragment: the longest hunk of its file.
    EXPECT_EQ(whole.at(fragments[1].id), 8.0);
    // Clipping does not shorten the fallback: there is no overlap to clip to, so the full 8 lines
    // stand.
    EXPECT_EQ(clipped.at(fragments[1].id), 8.0);
    // A core fragment of a file without hunks gets no entry.
    EXPECT_FALSE(whole.contains(fragments[2].id));

    // With no core fragments there is nothing to credit, not even through the longest-hunk
    // fallback.
    EXPECT_TRUE(changed_lines_per_fragment(std::span<const HunkLines>(hunks), FragmentIdSet{}, fragments, false).empty());
}

// The core mapping and the changed-line counts as direct readings: every hunk checked against every
// fragment of its file. The sweep over each file's hunks must answer as they do.
namespace direct {

// Depends on the order of the FragmentKind enumerators: adding or moving one across the value 14
// changes which kinds outrank the rest.
bool definition_like(FragmentKind kind) { return static_cast<uint8_t>(kind) < 14; }
bool container_kind(FragmentKind kind) {
    return kind == FragmentKind::Class || kind == FragmentKind::Struct || kind == FragmentKind::Interface;
}
// Widened before the subtraction, so the added 1 cannot wrap in 32 bits. The end must not lie
// before the start.
uint64_t span_of(const Fragment& f) { return uint64_t{f.end_line()} - f.start_line() + 1; }

// Each hunk tries three rules in turn and stops at the first that yields something: the best
// fragment covering it whole, then all fragments overlapping it, then the nearest one on either
// side. Containers are added once all hunks are done, so the order of the hunks does not matter.
FragmentIdSet core_of(std::span<const HunkLines> hunks, std::span<const Fragment> fragments) {
    FragmentIdSet core;
    for (const HunkLines& h : hunks) {
        const auto [lo, hi] = hunk_line_range(h.new_start, h.new_count, h.old_count);
        const Fragment* best = nullptr;
        for (const Fragment& f : fragments) {
            if (f.path() != h.path || f.start_line() > lo || f.end_line() < hi) continue;
            // Smaller is better, and false sorts before true, so definitions beat other kinds
            // whatever their size. Function 1..40 has the key (false, 40, 1, 40) and beats chunk
            // 8..12 with (true, 5, 8, 12). Among equals the shorter span wins, then the smaller
            // start.
            const auto key = [](const Fragment& x) {
                return std::make_tuple(!definition_like(x.kind), span_of(x), x.start_line(), x.end_line());
            };
            if (best == nullptr || key(f) < key(*best)) best = &f;
        }
        if (best != nullptr) {
            core.insert(best->id);
            continue;
        }
        bool any = false;
        for (const Fragment& f : fragments)
            if (f.path() == h.path && f.start_line() <= hi && f.end_line() >= lo) {
                core.insert(f.id);
                any = true;
            }
        if (any) continue;
        const Fragment* before = nullptr;
        const Fragment* after = nullptr;
        for (const Fragment& f : fragments) {
            if (f.path() != h.path) continue;
            if (f.end_line() < lo && (before == nullptr || std::make_pair(f.end_line(), f.start_line()) >=
                                                               std::make_pair(before->end_line(), before->start_line())))
                before = &f;
            if (f.start_line() > hi && (after == nullptr || std::make_pair(f.start_line(), f.end_line()) <
                                                                std::make_pair(after->start_line(), after->end_line())))
                after = &f;
        }
        if (before != nullptr) core.insert(before->id);
        if (after != nullptr) core.insert(after->id);
    }
    // Gathered apart so that core does not change while the inner loop walks it. Nothing is lost
    // by this: a container around another container also encloses the core fragment inside it. An
    // id may be gathered several times, and the set drops the repeats.
    std::vector<FragmentId> containers;
    for (const Fragment& f : fragments) {
        if (!container_kind(f.kind) || core.contains(f.id)) continue;
        for (const FragmentId& c : core)
            if (c.path_view() == f.path() && c.start_line >= f.start_line() && c.end_line <= f.end_line())
                containers.push_back(f.id);
    }
    for (const FragmentId& id : containers) core.insert(id);
    return core;
}

// Sums over the hunks that touch a core fragment. Core fragments that no hunk touches get no entry
// here, unlike in the real function, which gives them the longest hunk of their file.
FragmentIdMap<double> changed_lines(std::span<const HunkLines> hunks, const FragmentIdSet& core,
                                    std::span<const Fragment> fragments, bool clip) {
    FragmentIdMap<double> counts;
    for (const HunkLines& h : hunks) {
        const auto [lo, hi] = hunk_line_range(h.new_start, h.new_count, h.old_count);
        FragmentIdSet seen;  // a fragment listed twice counts once per hunk
        for (const Fragment& f : fragments) {
            if (f.path() != h.path || f.start_line() > hi || f.end_line() < lo || !core.contains(f.id)) continue;
            if (!seen.insert(f.id).second) continue;
            // The overlap check above keeps the clipped difference from going below zero. Hunk
            // 18..25 on fragment 5..20 gives 20 - 18 + 1 = 3 clipped and 25 - 18 + 1 = 8 whole.
            counts[f.id] += static_cast<double>(clip ? uint64_t{std::min(f.end_line(), hi)} - std::max(f.start_line(), lo) + 1
                                                     : uint64_t{hi} - lo + 1);
        }
    }
    return counts;
}

}  // namespace direct

TEST(CoreTest, SweepAgreesWithTheDirectReading) {
    const std::string other = "/repo/b.py";
    const std::vector<FragmentKind> kinds = {FragmentKind::Function, FragmentKind::Class, FragmentKind::Struct,
                                             FragmentKind::Chunk, FragmentKind::Section, FragmentKind::Interface};
    // A fixed seed lets a build draw the same rounds on each run, so a reported round number can
    // be reproduced.
    std::mt19937 random(5);
    const auto draw = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int round = 0; round < 3000; ++round) {
        std::vector<Fragment> fragments;
        FragmentIdSet ids;
        const uint32_t count = draw(14);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t start = 1 + draw(60);
            // About half the fragments have 1 to 4 lines and the others up to 40, which gives both
            // nesting and gaps.
            Fragment f = frag(start, start + draw(draw(2) == 0 ? 4 : 40), kinds[draw(kinds.size())],
                              draw(5) == 0 ? other : kPath);
            // Keeps the first fragment of each id, since a second one over the same lines could
            // differ in kind yet not be told apart in the result.
            if (ids.insert(f.id).second) fragments.push_back(std::move(f));
        }
        std::vector<HunkLines> hunks;
        // Hunks come unsorted and may overlap. Counts of 0 bring in deletions, and starts run from
        // 0 to 69, so some hunks fall before or after the fragments.
        const uint32_t hunk_count = 1 + draw(6);
        for (uint32_t h = 0; h < hunk_count; ++h)
            hunks.push_back(hunk(draw(70), draw(6), draw(3), draw(6) == 0 ? std::string_view(other) : std::string_view(kPath)));
        const FragmentIdSet core = map_hunks_to_core_fragments(hunks, fragments);
        ASSERT_EQ(sorted_lines(core), sorted_lines(direct::core_of(hunks, fragments))) << "round " << round;
        for (bool clip : {false, true}) {
            const FragmentIdMap<double> want = direct::changed_lines(hunks, core, fragments, clip);
            const FragmentIdMap<double> got = changed_lines_per_fragment(hunks, core, fragments, clip);
            // Walks the expected entries only, because the real function may hold more: its
            // fallback entries for untouched core fragments.
            for (const auto& [id, lines] : want) {
                ASSERT_TRUE(got.contains(id)) << "round " << round;
                EXPECT_EQ(got.at(id), lines) << "round " << round;
            }
        }
    }
}

// The same two functions also take git::Hunk records, which carry a shared string as path. One
// changed line at 4 falls inside 1..10, so the clipped count is 1.
TEST(CoreTest, AcceptsChangeSetHunkRecords) {
    std::vector<Fragment> fragments = {frag(1, 10, FragmentKind::Function)};
    std::vector<git::Hunk> hunks = {{make_shared_string(kPath), 4, 1, 4, 1}};
    auto core = map_hunks_to_core_fragments(hunks, fragments);
    EXPECT_EQ(sorted_lines(core), (Lines{{1, 10}}));
    auto counts = changed_lines_per_fragment(hunks, core, fragments, true);
    EXPECT_EQ(counts.at(fragments[0].id), 1.0);
}

}  // namespace
}  // namespace core_test
}  // namespace quarvel
