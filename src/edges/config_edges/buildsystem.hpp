// Makefiles and CMake files linked to what they use: the files they include, the subdirectories they add
// and the source files they name (in a Makefile, only on recipe lines).
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

[[nodiscard]] bool is_cmake_file(std::string_view path);
[[nodiscard]] bool is_build_system_file(std::string_view path);
[[nodiscard]] StringSet build_system_references(std::string_view path, std::string_view text);

class BuildSystemEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("BuildSystemEdgeBuilder"); }
};

}  // namespace quarvel::edges
