// Erlang sources and headers linked to the headers they include, the behaviours they implement, the modules they import and call, and the local functions they call.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class ErlangEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("ErlangEdgeBuilder"); }
};

}  // namespace quarvel::edges
