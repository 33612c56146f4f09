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
// What the starts of a text's lines say (each after white space, which may span lines): the type names
// `struct|enum|trait|type|union Name` defines and the function names `fn name` defines (both after an
// optional `pub` or `pub(...)`, functions also after `async`), the declared modules (as
// rust_declared_modules), the (trait, type) of every `impl<...> Trait for Type` in text order, the paths
// of `pub use` lines in text order (repeats kept), and the use paths (as rust_use_paths). All as written.
struct RustLineFacts {
    StringSet type_definitions;
    StringSet function_definitions;
    StringSet declared_modules;
    std::vector<std::pair<std::string, std::string>> impl_pairs;
    std::vector<std::string> reexports;
    StringSet use_paths;
};
[[nodiscard]] RustLineFacts rust_line_facts(std::string_view text);

// The names a text uses: capitalized words that are no keyword (type references); words of two or more
// characters starting with a lower-case letter or "_" and followed by "(" or "<" that are no keyword, not
// right after "::" and not right after "fn" (calls, or method calls when right after "."); and the
// distinct (segment, next segment) pairs of every `a::b::c` chain, in text order.
struct RustNameUses {
    StringSet type_refs;
    StringSet calls;
    StringSet method_calls;
    std::vector<std::pair<std::string, std::string>> path_pairs;
};
[[nodiscard]] RustNameUses rust_name_uses(std::string_view text);

// The module a file stands for: its lower-cased stem, or for lib.rs and mod.rs the lower-cased name of
// the directory holding it (when the parent ends in an ordinary directory name).
[[nodiscard]] std::string rust_module_name(std::string_view path);

class RustEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("RustEdgeBuilder"); }

private:
    // The related files with the hop (1 or 2) that reached each and whether it names a changed module. At each
    // hop, first the files of the modules the frontier names (the modules more frontier files name first,
    // then by name; a module's files in candidate order), then the files that name a frontier module, in
    // candidate order.
    [[nodiscard]] std::vector<RelatedFile> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, StopToken& run, RequestServices& services) const;
};

}  // namespace quarvel::edges
