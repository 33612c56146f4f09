// Static test links: the test file that references a fragment directly, or that reaches it backwards
// through semantic reference edges within two hops (with the caller it goes through).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "graph.hpp"
#include "impact/reachability.hpp"
#include "types.hpp"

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
    explicit TestLinkContext(std::span<const Fragment> fragments);

    [[nodiscard]] std::span<const Fragment* const> test_fragments() const noexcept { return tests_; }
    [[nodiscard]] const std::optional<TestLink>* remembered(const FragmentId& id) const;
    void remember(const FragmentId& id, std::optional<TestLink> link);

private:
    std::vector<const Fragment*> tests_;
    FragmentIdMap<std::optional<TestLink>> memo_;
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
