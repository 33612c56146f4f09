// Configuration keys linked to the code that reads them: a fragment of a YAML, JSON, TOML, INI, .env,
// properties or XML file gets an edge to every code fragment that names one of its specific keys, as a
// whole word without regard to ASCII case, or through the words the key is made of.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// A configuration file by extension (the configuration extensions and ".env"; a file named ".env" has none).
[[nodiscard]] bool is_config_file(std::string_view path);
// A source-code file by extension.
[[nodiscard]] bool is_code_file(std::string_view path);

class ConfigToCodeEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "config_generic"; }
    [[nodiscard]] std::string name() const override { return builder_name("ConfigToCodeEdgeBuilder"); }
};

}  // namespace quarvel::edges
