// Static test links: the test file that references a fragment directly, or that reaches it backwards
// through semantic reference edges within two hops (with the caller it goes through).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/graph.hpp"
#include "impact/reachability.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

// The hop limit of the backward walk.
inline constexpr unsigned TEST_LINK_HOPS = 2;

struct TestLink {
    std::string tested_by;                  // the test file's path
    std::optional<std::string> tested_via;  // the symbol of the caller the test reaches the fragment through
    friend bool operator==(const TestLink&, const TestLink&) = default;
};

// Built once per analysis and used by one thread: the run's test fragments and the answers so far.
class TestLinkContext {
public:
    // The lookups stop when `run` (none: never stops) says stop.
    TestLinkContext(std::span<const Fragment> fragments, StopToken* run);

    [[nodiscard]] std::span<const Fragment* const> test_fragments() const noexcept { return tests_; }
    [[nodiscard]] StopToken* run() const noexcept { return run_; }
    [[nodiscard]] const std::optional<TestLink>* remembered(const FragmentId& id) const;
    void remember(const FragmentId& id, std::optional<TestLink> link);

    // Positions in test_fragments() of the tests whose text contains `base` (case-sensitive substring), in
    // order; none when `base` is not among the run's symbol bases (the caller then scans the texts itself).
    // The index is built on the first call: one pass over the test texts for every symbol base of the run.
    [[nodiscard]] const std::vector<uint32_t>* tests_containing(std::string_view base) const;

private:
    void build_index() const;

    StopToken* run_;
    std::vector<const Fragment*> tests_;
    std::vector<std::string> bases_;  // distinct symbol bases of the run's fragments, 3 bytes or more
    FragmentIdMap<std::optional<TestLink>> memo_;
    mutable bool indexed_ = false;
    mutable StringMap<uint32_t> base_index_;               // base -> position in bases_
    mutable std::vector<std::vector<uint32_t>> containing_;  // per base: test positions whose text contains it
};

// The path of a test that references the fragment directly (the fragment's own path when it is in a test
// file); none when its symbol is missing or shorter than 3 bytes before "[".
[[nodiscard]] std::optional<std::string> direct_test_link(const TestLinkContext& tests, const Fragment& fragment,
                                                          const ReachabilityContext& reach);

// The fragment's static test link, remembered for the rest of the analysis.
[[nodiscard]] std::optional<TestLink> static_test_links(TestLinkContext& tests, const Fragment& fragment,
                                                        const FragmentGraph& graph,
                                                        const FragmentIdMap<const Fragment*>& fragments_by_id,
                                                        const ReachabilityContext& reach);

}  // namespace quarvel::impact
