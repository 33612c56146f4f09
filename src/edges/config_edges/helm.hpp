// Helm charts: templates linked to the values files that define the keys their ".Values" actions read,
// to the named templates they include, and to their chart's chart file. A chart is found through its
// chart root, the nearest directory above a file that holds Chart.yaml (never above the repository root).
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// File roles, judged on the path (relative to the root when it lies under it).
[[nodiscard]] bool is_helm_template(std::string_view path, RepoRoot root);
[[nodiscard]] bool is_values_file(std::string_view path);
[[nodiscard]] bool is_chart_file(std::string_view path);

// The nearest of the file's directory and up to four ancestors holding a readable Chart.yaml (or
// chart.yaml), read through the run's source; the walk does not leave the root when one is given.
[[nodiscard]] std::optional<std::string> find_chart_root(const git::GitRun& git, std::string_view path, RepoRoot root);

class HelmEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("HelmEdgeBuilder"); }
};

}  // namespace quarvel::edges
