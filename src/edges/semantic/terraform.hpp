// Terraform and HCL: references to variables, locals, data sources, modules and resources linked to the
// fragments that define them, and local module sources linked to every file below the module directory.
// Discovery brings in the files of local modules that a changed file uses and the files beside a changed
// file that share a defined name with it.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// A Terraform or HCL file, variable files included (by the lower-cased extension).
[[nodiscard]] bool is_terraform_file(std::string_view path);
// The names assigned inside top-level locals blocks (nested map keys included).
[[nodiscard]] StringSet local_value_names(std::string_view text);
// Variables, resources and data sources (as type.name), locals and modules a text defines.
[[nodiscard]] StringSet defined_terraform_names(std::string_view text);
// Whether a text references one of the names.
[[nodiscard]] bool references_any_name(std::string_view text, const StringSet& names);

class TerraformEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "semantic"; }
    [[nodiscard]] std::string name() const override { return builder_name("TerraformEdgeBuilder"); }
};

}  // namespace quarvel::edges
