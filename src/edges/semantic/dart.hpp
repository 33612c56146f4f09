// Dart fragments linked to the files their import, export, part and part-of directives name, and to the
// Dart fragments that define the type names, called names and identifiers they use. Text and patterns only.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class DartEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("DartEdgeBuilder"); }
};

// The URIs of the text's import, export, part and part-of directives, exactly as written.
[[nodiscard]] StringSet dart_directive_uris(std::string_view text);
// Whether the path's extension is ".dart", in any case.
[[nodiscard]] bool is_dart_path(std::string_view path);

}  // namespace quarvel::edges
