// Kubernetes manifests linked to one another: references by name to ConfigMaps, Secrets, Services and
// claims reach the documents that define them, Services reach the workloads their selectors match, and
// documents sharing a container image are linked.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class KubernetesEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("KubernetesEdgeBuilder"); }
};

}  // namespace quarvel::edges
