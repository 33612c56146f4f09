// Edge pruning: the percentile, hub and fan-out damping, the strong flag, the per-source cap with its
// ties, the merge across builders and the cap knob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "edges/graph.hpp"
#include "edges/prune.hpp"
#include "support/env_guard.hpp"
#include "util/request_services.hpp"

namespace quarvel::edges {
namespace prune_test {
namespace {

using quarvel::testing::ScopedEnv;

// Records by source ascending and each source's by target ascending, as pruning hands them over, with each
// source's records put best first (higher weight, then smaller target).
std::vector<EdgeRecord> best_first(std::vector<EdgeRecord> records) {
    // The order is checked before the sort below, which would otherwise hide records handed over
    // in the wrong order.
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
        return a.source != b.source ? a.source < b.source : a.target < b.target;
    }));
    // Once the list is sorted, a pair that was left unmerged would stand next to its twin, so
    // comparing neighbours is enough.
    EXPECT_TRUE(std::adjacent_find(records.begin(), records.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
                    return a.source == b.source && a.target == b.target;
                }) == records.end());
    // No pair occurs twice, so the target settles every tie within a source and the result is the
    // same on each run, even with an unstable sort.
    std::sort(records.begin(), records.end(), [](const EdgeRecord& x, const EdgeRecord& y) {
        if (x.source != y.source) return x.source < y.source;
        if (x.weight != y.weight) return x.weight > y.weight;
        return x.target < y.target;
    });
    return records;
}

// Inputs of one pruning.
struct PruneCase {
    // Entry i of outputs belongs to entry i of settings, and a builder's place in the list decides
    // whose category a shared pair takes.
    std::vector<std::vector<BuilderEdge>> outputs;
    std::vector<BuilderSetting> settings;
    // The degree and file counts are set by hand and not derived from the outputs, so a test can
    // make a node a hub without adding the edges that would make it one.
    std::vector<uint32_t> in_degree;
    std::vector<uint32_t> semantic_files;
    RequestPtr request = unlimited_request();  // the run the pruning polls

    PruneCase(size_t nodes) : in_degree(nodes, 0), semantic_files(nodes, 0) {}

    // Adds to both lists together, which keeps them in step. The multiplier of 1.0 leaves the
    // given weights as they are.
    void add_output(EdgeCategory c, std::vector<BuilderEdge> edges) {
        outputs.push_back(std::move(edges));
        settings.push_back(BuilderSetting{c, 1.0});
    }
    // The records come back best first, so a test can read out[0] as the best edge of the lowest
    // source.
    std::vector<EdgeRecord> run(uint64_t k = 64) {
        return best_first(prune_edges(PruneInputs{outputs, settings, in_degree, semantic_files}, k, request->stop));
    }
};

// With no in-degree, or with zeros only, the percentile is 0. Otherwise the result is one of the
// given values: 1 to 100 gives 95, where interpolating between neighbours would give 95.05. The
// input needs no order, as the falling list shows.
TEST(EdgePrune, Percentile) {
    EXPECT_EQ(p95_in_degree(std::vector<uint32_t>{}), 0.0);
    EXPECT_EQ(p95_in_degree(std::vector<uint32_t>{0, 0}), 0.0);
    EXPECT_EQ(p95_in_degree(std::vector<uint32_t>{0, 7}), 7.0);
    std::vector<uint32_t> twenty;
    for (uint32_t d = 20; d >= 1; --d) twenty.push_back(d);
    twenty.push_back(0);
    EXPECT_EQ(p95_in_degree(twenty), 19.0);
    std::vector<uint32_t> hundred;
    for (uint32_t d = 1; d <= 100; ++d) hundred.push_back(d);
    EXPECT_EQ(p95_in_degree(hundred), 95.0);
}

TEST(EdgePrune, HubAndFanOutDamping) {
    // 40 nodes: node 0 is a hub with in-degree 30; 19 others have in-degree 1.
    const double raw = 0.35;
    for (EdgeCategory c : {EdgeCategory::Config, EdgeCategory::Structural, EdgeCategory::TestEdge,
                           EdgeCategory::Semantic, EdgeCategory::Similarity}) {
        PruneCase s(40);
        // The nineteen nodes of in-degree 1 keep the percentile below 30, so node 0 stands out as
        // a hub.
        s.in_degree[0] = 30;
        for (uint32_t i = 1; i < 20; ++i) s.in_degree[i] = 1;
        // An edge is written as weight, source, target, so this one runs from node 39 into the
        // hub.
        s.add_output(c, {{raw, 39, 0}});
        auto out = s.run();
        ASSERT_EQ(out.size(), 1u);
        // Only Config and Similarity are damped here, to 0.35 / ln 31, about 0.102. Semantic,
        // Structural and TestEdge edges into a hub keep their weight.
        const bool damped = c == EdgeCategory::Config || c == EdgeCategory::Similarity;
        EXPECT_DOUBLE_EQ(out[0].weight, damped ? raw / std::log(31.0) : raw) << edge_category_name(c);
    }
    // In-degree 1 never damps (ln 2 < 1), even above the percentile.
    {
        PruneCase s(3);
        s.in_degree[1] = 1;
        s.add_output(EdgeCategory::Document, {{0.3, 0, 1}});
        EXPECT_EQ(s.run()[0].weight, 0.3);
    }
    // Fan-out: a source whose semantic pairs reach 4 files has every semantic edge halved; 2 files, none.
    for (uint32_t files : {2u, 3u, 4u}) {
        // The damping starts at 3 files: 0.8 stays at 2, falls to about 0.462 at 3 and to 0.4 at
        // 4.
        PruneCase s(5);
        s.semantic_files[0] = files;
        s.add_output(EdgeCategory::Semantic, {{0.8, 0, 1}});
        EXPECT_DOUBLE_EQ(s.run()[0].weight, files >= 3 ? 0.8 / std::sqrt(files) : 0.8) << files;
    }
}

TEST(EdgePrune, StrongFlagAndFirstCategory) {
    PruneCase s(6);
    // The flag needs a weight above 0.3, and exactly 0.3 is not enough.
    s.add_output(EdgeCategory::TestEdge, {{0.6, 0, 1}, {0.3, 1, 0}});  // test_direct strong; test_reverse not
    s.add_output(EdgeCategory::ConfigGeneric, {{0.35, 2, 3}});         // config_code: not a strong category
    s.add_output(EdgeCategory::Semantic, {{0.5, 4, 5}});
    // The pair 4 to 5 already belongs to Semantic, so this record only joins the merge: the weight
    // stays at the larger 0.5 and the flag stays set. The pair 5 to 4 is new and becomes a Sibling
    // edge.
    s.add_output(EdgeCategory::Sibling, {{0.05, 4, 5}, {0.05, 5, 4}});  // the semantic builder came first
    auto out = s.run();
    auto find = [&](uint32_t a, uint32_t b) {
        return *std::find_if(out.begin(), out.end(), [&](const EdgeRecord& r) { return r.source == a && r.target == b; });
    };
    EXPECT_TRUE(find(0, 1).strong);
    EXPECT_FALSE(find(1, 0).strong);
    EXPECT_FALSE(find(2, 3).strong);
    const EdgeRecord merged = find(4, 5);
    EXPECT_EQ(merged.category, EdgeCategory::Semantic);
    EXPECT_EQ(merged.weight, 0.5);
    EXPECT_TRUE(merged.strong);
    const EdgeRecord sibling_only = find(5, 4);
    EXPECT_EQ(sibling_only.category, EdgeCategory::Sibling);
    EXPECT_FALSE(sibling_only.strong);
    // Six edges were given, and the shared pair 4 to 5 counts once.
    EXPECT_EQ(out.size(), 5u);
}

// The best weight comes from the middle output, so keeping the first or the last would fail. The
// first record is too light to be strong, so the flag must come from a later one.
TEST(EdgePrune, MergeTakesMaxAndOrsStrong) {
    PruneCase s(2);
    s.add_output(EdgeCategory::Semantic, {{0.25, 0, 1}});
    s.add_output(EdgeCategory::Semantic, {{0.6, 0, 1}});
    s.add_output(EdgeCategory::Semantic, {{0.4, 0, 1}});
    auto out = s.run();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].weight, 0.6);
    EXPECT_TRUE(out[0].strong);
}

TEST(EdgePrune, CapKeepsBestWithSmallerTargetsOnTies) {
    PruneCase s(300);
    std::vector<BuilderEdge> equal;
    // Targets are given from 100 down to 1 at equal weight, so keeping the first 64 seen would
    // leave 37 to 100 instead of 1 to 64.
    for (uint32_t t = 100; t > 0; --t) equal.push_back({0.2, 0, t});
    s.add_output(EdgeCategory::Similarity, equal);
    auto out = s.run(64);
    ASSERT_EQ(out.size(), 64u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].target, i + 1);

    // Several outputs each keep K different targets; the final cut still leaves K, best first.
    PruneCase m(300);
    for (uint32_t o = 0; o < 3; ++o) {
        std::vector<BuilderEdge> edges;
        // Output o covers ten targets from 1 + 10 * o, and weights rise with both o and t. The
        // last output holds the heaviest edges, up to target 30 at 0.1 + 0.02 + 0.009 = 0.129.
        for (uint32_t t = 0; t < 10; ++t) edges.push_back({0.1 + 0.01 * o + 0.001 * t, 0, 1 + o * 10 + t});
        m.add_output(EdgeCategory::Document, edges);
    }
    // A cap of 5 on each output alone could leave 15 edges for source 0, so the merged list has to
    // be cut once more.
    auto capped = m.run(5);
    ASSERT_EQ(capped.size(), 5u);
    for (size_t i = 1; i < capped.size(); ++i) EXPECT_GT(capped[i - 1].weight, capped[i].weight);
    EXPECT_EQ(capped[0].target, 30u);

    // Sources ascend; a source's records, put best first, are its best.
    PruneCase o(4);
    // Source 0 comes first although its edge is the lightest of all, because weights are compared
    // within one source only. For source 1, target 0 leads with 0.5 and the tie at 0.2 puts 2
    // before 3.
    o.add_output(EdgeCategory::Document, {{0.2, 1, 3}, {0.2, 1, 2}, {0.5, 1, 0}, {0.1, 0, 3}});
    auto ordered = o.run();
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].source, 0u);
    EXPECT_EQ(ordered[1].target, 0u);
    EXPECT_EQ(ordered[2].target, 2u);
    EXPECT_EQ(ordered[3].target, 3u);
}

// Covers both ways to have nothing: no builder at all, and a builder that found no edge.
TEST(EdgePrune, NoEdges) {
    PruneCase s(3);
    EXPECT_TRUE(s.run().empty());
    s.add_output(EdgeCategory::Semantic, {});
    EXPECT_TRUE(s.run().empty());
}

// The assembly as one sequential pass (a set of seen pairs, one sort per output, one merge of everything),
// the plain form the grouped, per-source assembly must agree with.
struct SequentialAssembly {
    std::vector<EdgeTriple> pairs;
    std::vector<uint32_t> in_degree;
    std::vector<uint32_t> out_degree;
    std::vector<uint32_t> semantic_files;
    // Indexed by the category's number; each distinct pair is counted once, under the first
    // builder that named it.
    std::vector<uint64_t> deduped;  // per category
    std::vector<EdgeRecord> records;
};

// Works in four passes: count the distinct pairs, weigh and cap each output, merge by pair, then
// cap each source again. The counting must be complete before any weighing, because the percentile
// and the damping need the final degrees.
SequentialAssembly assemble_sequentially(const std::vector<std::vector<BuilderEdge>>& outputs,
                                         const std::vector<BuilderSetting>& settings,
                                         const std::vector<uint32_t>& path_number, uint64_t k) {
    const size_t n = path_number.size();
    SequentialAssembly a;
    a.in_degree.assign(n, 0);
    a.out_degree.assign(n, 0);
    a.semantic_files.assign(n, 0);
    a.deduped.assign(EDGE_CATEGORY_COUNT, 0);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const BuilderEdge& e : outputs[i]) {
            // Only the first builder to name a pair counts it and gives it its category. A pair
            // named by builders 0 and 2 adds one to each degree and takes the category of builder
            // 0.
            if (!seen.emplace(e.source, e.target).second) continue;
            ++a.in_degree[e.target];
            ++a.out_degree[e.source];
            ++a.deduped[static_cast<size_t>(settings[i].category)];
            a.pairs.push_back(EdgeTriple{e.source, e.target, settings[i].category});
        }
    }
    // The binary search in the weighing pass relies on this order.
    std::sort(a.pairs.begin(), a.pairs.end(), [](const EdgeTriple& x, const EdgeTriple& y) {
        return x.source != y.source ? x.source < y.source : x.target < y.target;
    });
    // A set of source and file, so several targets in one file count as one file: targets 4 and 5
    // with the same path number add 1 to their source, not 2.
    std::set<std::pair<uint32_t, uint32_t>> files;
    for (const EdgeTriple& p : a.pairs)
        if (p.category == EdgeCategory::Semantic) files.emplace(p.source, path_number[p.target]);
    for (const auto& [source, file] : files) ++a.semantic_files[source];

    const double p95 = p95_in_degree(a.in_degree);
    std::vector<EdgeRecord> all;
    for (size_t i = 0; i < outputs.size(); ++i) {
        std::vector<EdgeRecord> records;
        for (const BuilderEdge& e : outputs[i]) {
            // Every edge of every output had its pair recorded above, so the search lands on the
            // pair itself and the result can be read without a check.
            auto it = std::lower_bound(a.pairs.begin(), a.pairs.end(), e, [](const EdgeTriple& p, const BuilderEdge& x) {
                return p.source != x.source ? p.source < x.source : p.target < x.target;
            });
            // This is the category of the pair, taken from its first builder, and it decides the
            // damping; the strong flag further down goes by the category of the builder at hand.
            const EdgeCategory c = it->category;
            double w = settings[i].multiplier * e.weight;
            const bool hub = c != EdgeCategory::Semantic && c != EdgeCategory::Structural && c != EdgeCategory::TestEdge;
            // The divisor is at least 1, so damping never raises a weight: at in-degree 1 the
            // logarithm is only 0.69.
            if (static_cast<double>(a.in_degree[e.target]) > p95 && hub)
                w /= std::max(std::log(1.0 + static_cast<double>(a.in_degree[e.target])), 1.0);
            if (c == EdgeCategory::Semantic && a.semantic_files[e.source] >= MIN_SEMANTIC_FAN_OUT)
                w /= std::sqrt(static_cast<double>(a.semantic_files[e.source]));
            const EdgeCategory own = settings[i].category;
            // The flag looks at the weight as the builder gave it, before multiplier and damping,
            // so a weight of 0.5 into a hub stays strong however far it is reduced.
            const bool strong =
                (own == EdgeCategory::Semantic || own == EdgeCategory::Config || own == EdgeCategory::TestEdge) &&
                e.weight > 0.3;
            records.push_back(EdgeRecord{w, e.source, e.target, c, strong});
        }
        const auto by_source_best = [](const EdgeRecord& x, const EdgeRecord& y) {
            if (x.source != y.source) return x.source < y.source;
            if (x.weight != y.weight) return x.weight > y.weight;
            return x.target < y.target;
        };
        std::sort(records.begin(), records.end(), by_source_best);
        // Here run is the record's place within its source, starting again at 0 when the source
        // changes. With k = 2 the places 0 and 1 are kept, which are the best two because of the
        // sort before.
        for (size_t j = 0, run = 0; j < records.size(); ++j) {
            run = j > 0 && records[j].source == records[j - 1].source ? run + 1 : 0;
            if (run < k) all.push_back(records[j]);
        }
    }
    // The map brings together what the outputs say about one pair. Its records already share the
    // pair's category, so only the weight and the flag need combining.
    std::map<std::pair<uint32_t, uint32_t>, EdgeRecord> merged;
    for (const EdgeRecord& r : all) {
        auto [it, added] = merged.emplace(std::make_pair(r.source, r.target), r);
        if (!added) {
            it->second.weight = std::max(it->second.weight, r.weight);
            it->second.strong = it->second.strong || r.strong;
        }
    }
    std::vector<EdgeRecord> list;
    for (const auto& [key, r] : merged) list.push_back(r);
    std::sort(list.begin(), list.end(), [](const EdgeRecord& x, const EdgeRecord& y) {
        if (x.source != y.source) return x.source < y.source;
        if (x.weight != y.weight) return x.weight > y.weight;
        return x.target < y.target;
    });
    // Each output may have contributed up to k edges for a source, so the cap is applied again to
    // the merged and newly sorted list.
    for (size_t j = 0, run = 0; j < list.size(); ++j) {
        run = j > 0 && list[j].source == list[j - 1].source ? run + 1 : 0;
        if (run < k) a.records.push_back(list[j]);
    }
    return a;
}

TEST(EdgePrune, GroupedAssemblyAgreesWithTheSequentialOne) {
    const EdgeCategory categories[] = {EdgeCategory::Semantic, EdgeCategory::Structural, EdgeCategory::TestEdge,
                                       EdgeCategory::Config,   EdgeCategory::Document,   EdgeCategory::Similarity};
    std::mt19937 random(7);
    const RequestPtr run = unlimited_request();
    const double multipliers[] = {0.5, 1.0, 1.0, 2.0};
    // Small rounds put many builders on few pairs; large ones spread sources over many chunks and workers.
    for (int round = 0; round < 48; ++round) {
        // Forty small rounds use 2 to 61 nodes; the last eight use 500 to 4499.
        const bool large = round >= 40;
        const uint32_t n = large ? 500 + random() % 4000 : 2 + random() % 60;
        std::vector<uint32_t> path_number(n, 0);
        // File numbers rise by one at about every third node, so neighbouring nodes often share a
        // file and the file count differs from the plain number of targets.
        for (uint32_t i = 1; i < n; ++i) path_number[i] = path_number[i - 1] + (random() % 3 == 0 ? 1 : 0);
        const size_t builders = 1 + random() % 6;
        std::vector<std::vector<BuilderEdge>> outputs(builders);
        std::vector<BuilderSetting> settings;
        for (size_t b = 0; b < builders; ++b) {
            settings.push_back(BuilderSetting{categories[random() % 6], multipliers[random() % 4]});
            std::set<std::pair<uint32_t, uint32_t>> used;  // a builder names a pair once
            const size_t m = large ? random() % 20000 : random() % 400;
            for (size_t e = 0; e < m; ++e) {
                const uint32_t s = random() % n;
                // Large rounds draw targets near the source too, so that many sources pass the cap.
                const uint32_t t = large && random() % 2 == 0 ? (s + random() % 100) % n : random() % n;
                if (s == t || !used.emplace(s, t).second) continue;
                // Only twelve different weights, from 0.05 to 0.6, so ties at the cap are common
                // and the threshold of the strong flag is met from both sides.
                outputs[b].push_back(BuilderEdge{0.05 * (1 + random() % 12), s, t});
            }
        }
        // A cap of 1 to 8 is low enough to cut many sources, where the default of 64 would seldom
        // do so in small rounds.
        const uint64_t k = 1 + random() % 8;
        const SequentialAssembly want = assemble_sequentially(outputs, settings, path_number, k);

        // The staged form runs in this order: grouping feeds the pair counts, and both feed the
        // pruning. Each stage returns an optional, which is checked before the next one reads it.
        std::optional<EdgesBySource> grouped = group_edges_by_source(outputs, n, run->stop);
        ASSERT_TRUE(grouped);
        std::optional<PairCounts> pairs = count_distinct_pairs(*grouped, settings, path_number, run->stop);
        ASSERT_TRUE(pairs);
        // The counts are compared before the records, so a failure shows whether counting or
        // weighing went wrong.
        EXPECT_EQ(pairs->pairs, want.pairs.size()) << round;
        EXPECT_EQ(pairs->deduped, want.deduped) << round;
        EXPECT_EQ(pairs->in_degree, want.in_degree) << round;
        EXPECT_EQ(pairs->out_degree, want.out_degree) << round;
        EXPECT_EQ(pairs->semantic_target_files, want.semantic_files) << round;
        std::optional<std::vector<EdgeRecord>> records =
            prune_grouped_edges(*grouped, settings, pairs->in_degree, pairs->out_degree, pairs->semantic_target_files,
                                k, run->stop);
        ASSERT_TRUE(records);
        EXPECT_EQ(best_first(*records), want.records) << round;
        // The single call gets its degree and file counts from the sequential form and must reach
        // the same records as the stages above.
        EXPECT_EQ(best_first(prune_edges(PruneInputs{outputs, settings, want.in_degree, want.semantic_files}, k, run->stop)),
                  want.records)
            << round;
    }
}

// A run told to stop gets no records.
TEST(EdgePrune, StoppedRunGetsNothing) {
    // The edge is a good one that would be kept in a normal run, so the empty result can only come
    // from the cancelled request.
    PruneCase s(3);
    s.add_output(EdgeCategory::Semantic, {{0.5, 0, 1}});
    s.request->stop.cancel_state()->cancel();
    EXPECT_TRUE(s.run().empty());
}

// The thirty-digit value does not fit in 64 bits and falls back to 64, as do text, a negative
// number and a leading space. Values below the default, such as 7, are taken as given.
TEST(EdgePrune, CapKnob) {
    const std::pair<std::optional<std::string>, uint64_t> cases[] = {
        {std::nullopt, 64}, {"0", 64}, {"-5", 64}, {"abc", 64}, {"", 64}, {"123456789012345678901234567890", 64},
        {"+10", 10},        {"7", 7},  {" 7", 64},
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv env("QUARVEL_MAX_EDGES_PER_NODE", value);
        EXPECT_EQ(read_max_edges_per_node(), want) << value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace prune_test
}  // namespace quarvel::edges
