// The Go builder of the semantic family: imports by package name and by directory, exported types,
// functions, methods and qualified names, and same-package ties between files; and the Go files a change
// reaches through its directory and its import relations, two hops deep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"

namespace quarvel::edges {

inline constexpr double GO_INIT_PACKAGE_WEIGHT = 0.15;  // same-package tie from a file with an init function
inline constexpr size_t GO_MAX_NAME_FILES = 8;          // a name or package declared by more files is not followed
inline constexpr size_t GO_MAX_REFERENCING_FILES = 64;  // a name used in more files links only nearby

struct GoNameUses {
    StringSet calls;              // capitalised names called without a "." before them
    StringSet method_calls;       // capitalised names called after a "."
    StringSet capitalized_words;  // capitalised words, not after "." nor "type"
    std::vector<std::pair<std::string, std::string>> qualified_names;  // (qualifier, name), distinct, in text order
};

// Whether the lower-cased extension of the path is ".go".
[[nodiscard]] bool is_go_path(std::string_view path);
// The import paths of a Go text: single imports and the spec lines of import blocks. A parenthesised list
// closed on the line of its "import" (`import ("fmt"; "os")`) is read there and opens no block.
[[nodiscard]] StringSet go_import_paths(std::string_view text);
// The name of the text's first package clause.
[[nodiscard]] std::optional<std::string> go_package_name(std::string_view text);
[[nodiscard]] GoNameUses go_name_uses(std::string_view text);

class GoEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("GoEdgeBuilder"); }

private:
    // The related files with the hop (1 or 2) that reached each and whether it imports a changed file's package,
    // in the order found.
    [[nodiscard]] std::vector<RelatedFile> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, StopToken& run, RequestServices& services) const;
};

}  // namespace quarvel::edges
