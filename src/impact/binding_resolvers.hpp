// What the binding roads of caller classification share: the resolvers of one analysis and the base name
// of a definition's symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/bindings.hpp"
#include "impact/predicates.hpp"
#include "util/types.hpp"

namespace quarvel {
class GoResolver;
class KotlinResolver;
}

namespace quarvel::impact {

// What the Python and JavaScript road judges every caller of one definition against: the definition's
// name, path and owner, and the lines of the function that encloses it (a nested definition is seen only
// from inside that function). Read from the definition's file once per definition.
struct DefinitionTarget {
    BindingTarget target;
    std::optional<std::pair<uint32_t, uint32_t>> enclosing_function;
};

// A file of the run that the Python and JavaScript binding model reads: its path, its path relative to the
// root, its language, its fragments and, once read, its import table and the positions (ascending) of the
// fragments in which each word (a run of ASCII letters, digits, "_" and "$") stands.
struct BoundFile {
    std::string_view path;
    std::string relative;
    BindingLanguage language = BindingLanguage::None;
    std::span<const Fragment* const> fragments;
    std::optional<SharedFileImports> imports;
    std::optional<StringMap<std::vector<uint32_t>>> words;
};

// What resolving a caller's binding needs: the resolvers of the run, the root, and the fragments by file.
// A road whose resolver is absent sees no reference.
struct BindingResolvers {
    ImportResolver* python_js = nullptr;
    std::string root;
    const ImpactFileIndex* index = nullptr;
    KotlinResolver* kotlin = nullptr;
    GoResolver* go = nullptr;  // the Go road; null: no reference seen
    // The targets of the definitions judged so far, by definition.
    FragmentIdMap<DefinitionTarget> targets;
    // Per file of a definition judged so far: the lines of the function enclosing each of its fragments
    // (none for a fragment no function encloses).
    StringMap<FragmentIdMap<std::optional<std::pair<uint32_t, uint32_t>>>> enclosing_functions;
    // The run's files of the Python and JavaScript binding model, in the index's order: listed once, on the
    // first definition whose importers are looked for.
    std::optional<std::vector<BoundFile>> bound_files;
};

// The text before the first '[' of a symbol.
[[nodiscard]] inline std::string_view base_name_of(std::string_view symbol) noexcept {
    return symbol.substr(0, symbol.find('['));
}

}  // namespace quarvel::impact
