// PHP files linked to the scripts they require or include, the names they import with use, the classes they extend or implement and the capitalised names other PHP fragments define; the fragments of a class's body linked to the parents its declaration names, resolved through the file's namespace and use statements.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class PhpEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("PhpEdgeBuilder"); }
};

}  // namespace quarvel::edges
