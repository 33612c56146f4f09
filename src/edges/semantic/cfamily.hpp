// C, C++ and Objective-C fragments linked by the files their include and import directives name, the
// functions they call, the capitalised types they use and the base classes they derive from; headers are
// paired with the sources of the same stem in the same directory. Text and patterns only.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

class CFamilyEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("CFamilyEdgeBuilder"); }
};

// The targets of the text's #include and #import directives as written, and for a target with "/" also
// the part after its last "/".
[[nodiscard]] StringSet c_include_targets(std::string_view text);
// The targets of the text's #include and #import directives as written, each once, in text order.
[[nodiscard]] std::vector<std::string> c_written_includes(std::string_view text);
// Whether the path's extension is a C, C++ or Objective-C one, in any case.
[[nodiscard]] bool is_c_family_path(std::string_view path);
// The function names the text defines: keywords, names under 3 bytes, calls written as statements
// ("return value(x);") and names inside comments left out.
[[nodiscard]] StringSet c_defined_function_names(std::string_view text);

}  // namespace quarvel::edges
