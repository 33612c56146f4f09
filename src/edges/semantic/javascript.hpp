// The JavaScript/TypeScript builder of the semantic family (Vue and Svelte components included): calls
// and capitalised names of names other fragments define, and relative imports between files; and the
// files that import or are imported by a change, two steps deep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace quarvel::edges {

inline constexpr double JS_IMPORT_WEIGHT = 0.55;
inline constexpr double JS_REVERSE_FACTOR = 0.5;
inline constexpr size_t JS_MAX_DEFINING_FILES = 8;  // a name defined in more files links nothing

// A JavaScript or TypeScript file by its lower-cased extension, or a .vue or .svelte component.
[[nodiscard]] bool is_js_family_path(std::string_view path);
// The module specifiers of import clauses (over several lines too), require() and import() calls.
[[nodiscard]] StringSet js_import_specifiers(std::string_view text);
// The path among `known` (path keys) that a relative specifier written in `importer` names: the joined
// path itself, with its extension replaced by a JavaScript/TypeScript one, or its index file.
[[nodiscard]] std::optional<std::string> resolve_js_relative_import(std::string_view importer,
                                                                    std::string_view specifier,
                                                                    const StringSet& known);

class JavaScriptEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("JavaScriptEdgeBuilder"); }

private:
    // The related files with the hop (1 or 2) that reached each and whether it imports a changed file, in
    // the order found.
    [[nodiscard]] std::vector<RelatedFile> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, StopToken& run, RequestServices& services) const;
};

}  // namespace quarvel::edges
