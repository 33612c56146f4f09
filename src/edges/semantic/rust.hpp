// The Rust builder of the semantic family: module declarations, use lines and qualified paths, type
// references and trait implementations, calls, and the tie of a crate root or module file to its
// directory; and the Rust files a change reaches through module names, two hops deep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace quarvel::edges {

inline constexpr size_t RUST_MAX_NAME_FILES = 8;  // a name carried by more files is not followed

// Whether the lower-cased extension of the path is ".rs".
[[nodiscard]] bool is_rust_path(std::string_view path);
// The names of the modules a text declares (`mod x;`, `pub mod x {`), as written.
[[nodiscard]] StringSet rust_declared_modules(std::string_view text);
// The paths of the text's use lines up to the first character that is neither a word character nor
// ":" (`use a::{B, C};` gives "a::"), as written.
[[nodiscard]] StringSet rust_use_paths(std::string_view text);
// The module a file stands for: its lower-cased stem, or for lib.rs and mod.rs the lower-cased name of
// the directory holding it (when the parent ends in an ordinary directory name).
[[nodiscard]] std::string rust_module_name(std::string_view path);

class RustEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] EdgeDict build(std::span<const Fragment> fragments, RepoRoot root, RunContext& run) const override;
    [[nodiscard]] bool build_positioned(std::span<const Fragment> fragments, RepoRoot root, RunContext& run,
                                        PositionedEdges& out) const override;
    [[nodiscard]] std::vector<std::string> discover_related_files(std::span<const std::string> changed,
                                                                  std::span<const std::string> candidates,
                                                                  RepoRoot root,
                                                                  const FileTextCache* file_cache,
                                                                  RunContext& run) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_ranked_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root,
                                                                    const FileTextCache* file_cache,
                                                                    RunContext& run) const override;
    [[nodiscard]] std::string name() const override { return builder_name("RustEdgeBuilder"); }

private:
    // The edges into `positioned` when given (the map returned is then empty), else into the map.
    [[nodiscard]] EdgeDict build_into(std::span<const Fragment> fragments, RunContext& run,
                                      PositionedEdges* positioned) const;
    // The related files with the hop (1 or 2) that reached each. At each hop, first the files of the modules
    // the frontier names (the modules more frontier files name first, then by name; a module's files in
    // candidate order), then the files that name a frontier module, in candidate order.
    [[nodiscard]] std::vector<std::pair<std::string, uint8_t>> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, RunContext& run) const;
};

}  // namespace quarvel::edges
