/*
 * Ties Kotlin fragments to declarations and answers two questions with them: how a caller refers
 * to the definition, and whether its public API moved since a base revision. Both start with
 * kotlin_declaration_for and treat a missing declaration as nothing to report. Paths are made
 * relative to the root before the resolver sees them.
 */
#include "impact/kotlin_definition.hpp"
#include "util/repo_path.hpp"

#include <algorithm>

namespace quarvel::impact {

std::optional<KotlinDefinition> kotlin_declaration_for(KotlinResolver& resolver, std::string_view root,
                                                       const Fragment& definition) {
    if (!definition.symbol) return std::nullopt;
    const std::string rel = relative_path_lossy(root, std::string(definition.path()));
    return kotlin_declaration_at(resolver, rel, base_name_of(*definition.symbol), definition.start_line());
}

BindingVerdict resolve_kotlin_caller_binding(BindingResolvers& resolvers, const Fragment& caller,
                                             const Fragment& definition) {
    if (!resolvers.kotlin) return BindingVerdict{};
    const std::optional<KotlinDefinition> declaration =
        kotlin_declaration_for(*resolvers.kotlin, resolvers.root, definition);
    // The default verdict has the Empty kind that callers compare against to decide whether a
    // reference was seen.
    if (!declaration) return BindingVerdict{};
    const std::string caller_path = relative_path_lossy(resolvers.root, std::string(caller.path()));
    return resolve_kotlin_reference(*resolvers.kotlin, caller_path, caller.start_line(), caller.end_line(),
                                    *declaration);
}

// The signature is left out on purpose of matching: a function that gained a parameter still
// counts as the same declaration, so kotlin_public_api_changed can find it in the old file and
// compare signatures.
bool same_kotlin_declaration(const KotlinDeclaration& a, const KotlinDeclaration& b) noexcept {
    return a.name == b.name && a.kind == b.kind && a.enclosing_names == b.enclosing_names &&
           a.receiver_type == b.receiver_type;
}

bool kotlin_public_api_changed(KotlinResolver& resolver, std::string_view root, std::string_view base_revision,
                               const Fragment& definition) {
    const std::optional<KotlinDefinition> current = kotlin_declaration_for(resolver, root, definition);
    // Only the current visibility is looked at, so a declaration that is not public now reports no
    // change whatever it was before.
    if (!current || current->declaration.effective_visibility != KotlinVisibility::Public) return false;
    const SharedKotlinFacts old = kotlin_facts_at_revision(resolver, base_revision, current->path);
    // No facts for the old file means the public declaration has no earlier counterpart, which
    // counts as a change.
    if (!old) return true;
    const auto same = std::find_if(old->declarations.begin(), old->declarations.end(),
                                   [&](const KotlinDeclaration& d) { return same_kotlin_declaration(d, current->declaration); });
    // The end test must come first, since the iterator may not be dereferenced when nothing
    // matched.
    return same == old->declarations.end() || same->signature != current->declaration.signature;
}

}  // namespace quarvel::impact
