// C# and F# fragments (with Visual Basic sources, project and solution files) linked by the namespaces
// they import and declare, their base types, the type names and attributes they mention, the members they
// access in related files, and the other parts of their partial types. Text and patterns only.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class DotNetEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("DotNetEdgeBuilder"); }
};

// Whether the path is one of the builder's files: C#, F# or Visual Basic sources, project files or
// solutions (by the lower-cased extension).
[[nodiscard]] bool is_dotnet_builder_path(std::string_view path);
// The namespaces a C# file's using directives or an F# file's open directives import; none for other files.
[[nodiscard]] StringSet dotnet_imported_namespaces(std::string_view text, std::string_view path);
// The namespaces the text declares.
[[nodiscard]] StringSet dotnet_declared_namespaces(std::string_view text);
// The type names of the text's base lists, generic arguments cut off.
[[nodiscard]] StringSet dotnet_base_type_names(std::string_view text);

}  // namespace quarvel::edges
