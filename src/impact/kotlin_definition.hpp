// The Kotlin side of a changed definition: the declaration its fragment stands for, the verdict of a Kotlin
// caller, whether two declarations are the same one across revisions, and whether its public API changed.
#pragma once

#include <optional>
#include <string_view>

#include "facts/bindings.hpp"
#include "facts/kotlin_bindings.hpp"
#include "impact/binding_resolvers.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// The innermost declaration of the fragment's file named like the fragment (its symbol before the first
// '[') whose lines hold the fragment's start line, with the file's relative path and package; none without
// a symbol or without facts for the file.
[[nodiscard]] std::optional<KotlinDefinition> kotlin_declaration_for(KotlinResolver& resolver, std::string_view root,
                                                                     const Fragment& definition);

// The verdict of a Kotlin caller fragment against a Kotlin definition; no reference seen when the run has no
// Kotlin resolver or the definition has no declaration.
[[nodiscard]] BindingVerdict resolve_kotlin_caller_binding(BindingResolvers& resolvers, const Fragment& caller,
                                                           const Fragment& definition);

// The same declaration on both sides of a change: owner chain, name, kind word and receiver text.
[[nodiscard]] bool same_kotlin_declaration(const KotlinDeclaration& a, const KotlinDeclaration& b) noexcept;

// A declaration that belongs to a type (it has an owner).
[[nodiscard]] inline bool is_kotlin_member(const KotlinDeclaration& d) noexcept { return !d.enclosing_names.empty(); }

// Whether a public Kotlin declaration's signature differs from the one at `base_revision`, or the declaration
// (or the old file) is not there. A definition without a public declaration has no API change.
[[nodiscard]] bool kotlin_public_api_changed(KotlinResolver& resolver, std::string_view root,
                                             std::string_view base_revision, const Fragment& definition);

}  // namespace quarvel::impact
