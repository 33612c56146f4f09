/*
 * Translates fragments into Go resolver lookups. Each function first turns stored paths into
 * root-relative ones, since the resolver is asked by relative path, then fetches the file's
 * bindings; a file without them ends the lookup with no definition, a default verdict or false. A
 * caller holding one definition for many callers can resolve it once and reuse it for each
 * verdict, while go_caller_binding does both steps per call.
 */
#include "impact/go_binding_road.hpp"

#include "impact/binding_resolvers.hpp"
#include "util/repo_path.hpp"
#include "util/path_text.hpp"

namespace quarvel::impact {

std::optional<GoDefinition> go_definition_for(GoResolver& resolver, std::string_view root, const Fragment& def) {
    if (!def.symbol) return std::nullopt;
    std::string_view name = base_name_of(*def.symbol);
    // Cuts at the last dot, so a symbol "Server.Close" is looked up as "Close"; the receiver is
    // later taken from the record, not from the symbol.
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    const std::string rel = relative_path_lossy(std::string(root), std::string(def.path()));
    const SharedGoFileBindings bindings = resolver.go_file_bindings(rel);
    if (!bindings) return std::nullopt;
    const uint32_t start = def.start_line();
    const std::span<const GoDeclaration* const> named = resolver.declarations_named(rel, name);
    const GoDeclaration* chosen = nullptr;
    for (const GoDeclaration* d : named) {
        // Both ends are inclusive, and the first record that holds the line wins, so the order
        // given by the resolver decides between overlapping ones.
        if (d->start_line <= start && start <= d->end_line) {
            chosen = d;
            break;
        }
    }
    if (!chosen) {
        for (const GoDeclaration* d : named)
            if (d->start_line >= start && (!chosen || d->start_line < chosen->start_line)) chosen = d;
    }
    if (!chosen) return std::nullopt;
    return GoDefinition{rel,
                        bindings->package,
                        chosen->name,
                        chosen->receiver,
                        chosen->start_byte,
                        chosen->end_byte,
                        chosen->start_line,
                        chosen->end_line};
}

BindingVerdict go_caller_verdict(GoResolver& resolver, std::string_view root, const Fragment& caller,
                                 const GoDefinition& definition) {
    const std::string rel = relative_path_lossy(std::string(root), std::string(caller.path()));
    const SharedGoFileBindings bindings = resolver.go_file_bindings(rel);
    if (!bindings) return {};
    const std::optional<GoReferenceScope> scope = go_reference_binds(resolver, rel, *bindings, definition);
    if (!scope) return {};
    return go_fragment_verdict(*scope, rel, *bindings, definition, caller.start_line(), caller.end_line());
}

BindingVerdict go_caller_binding(GoResolver& resolver, std::string_view root, const Fragment& caller,
                                 const Fragment& definition) {
    const std::optional<GoDefinition> def = go_definition_for(resolver, root, definition);
    if (!def) return {};
    return go_caller_verdict(resolver, root, caller, *def);
}

bool go_file_reaches(GoResolver& resolver, std::string_view root, std::string_view a, std::string_view b) {
    const std::string ra = relative_path_lossy(std::string(root), std::string(a));
    const std::string rb = relative_path_lossy(std::string(root), std::string(b));
    const std::string_view dir_b = util::directory_of(rb);
    // Checked before the bindings are fetched, so two files of one directory reach each other even
    // when A has no bindings.
    if (util::directory_of(ra) == dir_b) return true;
    const SharedGoFileBindings bindings = resolver.go_file_bindings(ra);
    if (!bindings) return false;
    for (const GoImport& import : bindings->imports)
        if (resolver.go_module_path(import.path, dir_b)) return true;
    return false;
}

}  // namespace quarvel::impact
