// Java, Kotlin and Scala fragments linked by six relations: what their imports name, the supertypes they
// declare, the capitalised types they mention, the members they reach, the package they share and the
// annotations they carry. The facts come from edges/semantic/jvm_facts.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "edges/base.hpp"

namespace quarvel::edges {

class JVMEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    // The candidate JVM files tied to the changed ones by type names, up to two hops away.
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("JVMEdgeBuilder"); }

private:
    // The related files with the hop (1 or 2) that reached each and whether it names a changed file's types,
    // in the order found.
    [[nodiscard]] std::vector<RelatedFile> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, StopToken& run, RequestServices& services) const;
};

// The bytes of leading white space of the first line that is neither blank nor an annotation line; 0
// when there is none. Also used to find the class that owns a member fragment.
[[nodiscard]] size_t first_code_line_indent(std::string_view text);

// The path relative to the root with forward slashes; a path outside the root whole and unchanged.
[[nodiscard]] std::string slash_relative_path(RepoRoot root, std::string_view path);

}  // namespace quarvel::edges
