// Co-change edges: the files committed together in the recent history, linked through their
// representative fragments with a weight that grows with the logarithm of the shared commits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"

namespace quarvel::edges {

struct CochangeParams {
    uint64_t min_pair_count = 2;
    uint64_t max_files_per_commit = 30;
    uint64_t max_commits = 500;
    double weight_scale = 0.1;
};
[[nodiscard]] const CochangeParams& cochange_params();

// The git arguments of the history read for `revision` (already validated).
[[nodiscard]] std::vector<std::string> cochange_git_args(std::string_view revision);

// Commits of `git log --name-only -z --format=%x1e` output: each commit's non-empty paths, commits without
// paths dropped.
[[nodiscard]] std::vector<std::vector<std::string_view>> parse_cochange_log(std::string_view output);

class CochangeEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("CochangeEdgeBuilder"); }
};

}  // namespace quarvel::edges
