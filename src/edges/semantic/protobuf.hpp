// Protocol Buffers schema files linked to the files they import and to the declarations of the message,
// enum and service names they use as field types and as rpc request and response types.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class ProtobufEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("ProtobufEdgeBuilder"); }
};

}  // namespace quarvel::edges
