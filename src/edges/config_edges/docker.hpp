// Dockerfiles and compose files linked to what they use: the files COPY and ADD copy, the env files of a
// Dockerfile that declares build arguments or environment variables, the Dockerfiles beside a compose file,
// and the build directories, host paths and build contexts a compose file names.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

[[nodiscard]] bool is_dockerfile(std::string_view path);
[[nodiscard]] bool is_compose_file(std::string_view path);
[[nodiscard]] bool is_env_file(std::string_view path);

// The sources of the COPY and ADD lines of a Dockerfile text.
[[nodiscard]] StringSet dockerfile_references(std::string_view text);
// The build values and host paths of a compose text.
[[nodiscard]] StringSet compose_references(std::string_view text);

class DockerEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("DockerEdgeBuilder"); }
};

}  // namespace quarvel::edges
