// Continuous-integration definitions linked to what their commands run: the scripts and files named in
// the shell commands of GitHub workflows, GitLab pipelines, Jenkins files and other CI files, the files a
// GitLab pipeline includes, and the nearest package.json when a pipeline runs npm, yarn or pnpm.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// CI file kinds, judged on the path relative to the root (when it lies under it) and on the file name.
[[nodiscard]] bool is_github_workflow(std::string_view path, RepoRoot root);
[[nodiscard]] bool is_gitlab_ci_file(std::string_view path);
[[nodiscard]] bool is_jenkins_file(std::string_view path);
[[nodiscard]] bool is_noxfile(std::string_view path);
[[nodiscard]] bool is_ci_file(std::string_view path, RepoRoot root);

// The first arguments of known command words and the names after script-like directory prefixes.
[[nodiscard]] StringSet command_references(std::string_view text);
// The references of one CI file's text, read by its kind.
[[nodiscard]] StringSet ci_references(std::string_view path, std::string_view text, RepoRoot root);

class CICDEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("CICDEdgeBuilder"); }
};

}  // namespace quarvel::edges
