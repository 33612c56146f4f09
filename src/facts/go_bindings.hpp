// Name binding for Go: whether a use of a name in a caller file refers to one given definition.
//
// The pieces, from the bottom up:
//  - package paths: the import path of a repository directory, composed from the module line of the
//    nearest go.mod at or above it;
//  - file bindings: the package, imports, top-level declarations and qualified uses of one Go file,
//    read from its syntax tree (facts/go.hpp, shared by every reader of the same text);
//  - reference binding: whether a caller file can reach a definition at all (same package, an import
//    of its package, a dot import, the exported-name rule) and the outcome of each of its uses.
//
// A GoResolver belongs to one analysis and to the thread that created it; its caches are plain maps
// that keep every answer, negative ones included, for the resolver's life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tree_sitter/api.h>

#include "bindings.hpp"
#include "facts/go.hpp"
#include "git/source.hpp"
#include "util/types.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// The resolver.

class GoResolver {
public:
    // `root`: the repository root; `git`: the request it reads for (through its source: its snapshot, or
    // the working tree), whose run also bounds its parses.
    GoResolver(std::string root, const git::GitRun& git);

    GoResolver(GoResolver&&) noexcept = default;
    GoResolver& operator=(GoResolver&&) = delete;
    GoResolver(const GoResolver&) = delete;
    GoResolver& operator=(const GoResolver&) = delete;

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] const git::GitRun& git() const noexcept { return git_; }

    // Whether the import path designates the Go package of the repository directory ("" the root).
    [[nodiscard]] bool go_module_path(std::string_view import_path, std::string_view directory);
    // The import path of the directory's package; none when no go.mod owns it. Cached per directory.
    [[nodiscard]] const std::optional<std::string>& package_path(std::string_view directory);

    // The bindings of a repository-relative Go file, read, parsed and walked once; none when the file is
    // unreadable, not UTF-8 or does not parse (also cached).
    [[nodiscard]] SharedGoFileBindings go_file_bindings(std::string_view path);

    // What one file's bindings hold under a name, indexed at the first question about the file, so that
    // the definitions of a large file cost one pass over its declarations and uses, not one each: its
    // declarations of that name in walk order, and the lines of its uses of that name, each line once in
    // increasing order. Empty when the file has no bindings.
    [[nodiscard]] std::span<const GoDeclaration* const> declarations_named(std::string_view path,
                                                                           std::string_view name);
    [[nodiscard]] std::span<const uint32_t> use_lines(std::string_view path, std::string_view name);

    // Numbers of go.mod files and Go files read (not served from cache).
    [[nodiscard]] size_t go_mods_read() const noexcept { return go_mods_read_; }
    [[nodiscard]] size_t files_parsed() const noexcept { return files_parsed_; }

private:
    [[nodiscard]] std::optional<std::string> read_bytes(std::string_view relative) const;

    // A file's bindings by name.
    struct NameIndex {
        SharedGoFileBindings bindings;  // keeps what the declarations point into
        StringMap<std::vector<const GoDeclaration*>> declarations;
        StringMap<std::vector<uint32_t>> use_lines;
    };
    [[nodiscard]] const NameIndex& name_index(std::string_view path);

    std::string root_;
    git::GitRun git_;
    StringMap<SharedGoFileBindings> file_bindings_;
    StringMap<NameIndex> name_indexes_;
    StringMap<std::optional<std::string>> package_paths_;
    size_t go_mods_read_ = 0;
    size_t files_parsed_ = 0;
};

// The module path of a go.mod text: the first line (trimmed) that begins with "module ", cut before
// "//", trimmed and stripped of quotes. None when there is no such line.
[[nodiscard]] std::optional<std::string> go_mod_module_path(std::string_view text);

// Exported: the first character is Unicode Uppercase (the ASCII capitals included).
[[nodiscard]] bool go_is_exported(std::string_view name) noexcept;

// ---------------------------------------------------------------------------------------------
// Reference binding.

struct GoDefinition {
    std::string path;  // the definition's file
    std::string package;
    std::string name;
    std::optional<std::string> receiver;
    uint64_t start_byte = 0;
    uint64_t end_byte = 0;
    uint32_t start_line = 0;
    uint32_t end_line = 0;
};

struct GoReferenceScope {
    std::vector<std::string> qualifiers;  // the caller's names for the definition's package
    bool same_package = false;
    bool dot_import = false;
    friend bool operator==(const GoReferenceScope&, const GoReferenceScope&) = default;
};

// None when no use in the caller file can refer to the definition.
[[nodiscard]] std::optional<GoReferenceScope> go_reference_binds(GoResolver& resolver, std::string_view caller_path,
                                                                 const GoFileBindings& caller,
                                                                 const GoDefinition& definition);

// The outcome of one use named like the definition, under the caller file's scope.
[[nodiscard]] BindingOutcome go_selector_outcome(const GoReferenceScope& scope, const GoUse& use,
                                                 const GoDefinition& definition);

// The verdict of a caller fragment (lines first..last of the caller file): its uses named like the
// definition, judged under `scope` and folded by line. When the caller file is the definition's file,
// uses inside the definition's byte span are left out. A call is merged when unresolved or bound (mark
// false); any other use only when bound (mark true).
[[nodiscard]] BindingVerdict go_fragment_verdict(const GoReferenceScope& scope, std::string_view caller_path,
                                                 const GoFileBindings& caller, const GoDefinition& definition,
                                                 uint32_t first_line, uint32_t last_line);

}  // namespace quarvel
