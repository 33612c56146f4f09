// Swift fragments linked to the files of the modules they import and to the Swift fragments that define
// the types they conform to, extend or name. Text and patterns only; no syntax tree.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class SwiftEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("SwiftEdgeBuilder"); }
};

// The module names of the text's import lines, as written ("import class Kit.Button" gives Kit).
[[nodiscard]] StringSet swift_imported_modules(std::string_view text);
// The type and function names the text declares, case kept.
[[nodiscard]] StringSet swift_declared_names(std::string_view text);
// Whether the path's extension is ".swift", in any case.
[[nodiscard]] bool is_swift_path(std::string_view path);

}  // namespace quarvel::edges
