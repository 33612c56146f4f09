/*
 * Decides whether one file or fragment can reach a definition, going from cheap exclusions to
 * costlier evidence. Differing runtime families rule a pair out first. Pairs under a common
 * binding model are then settled by the resolvers, with no fallback to text, except that Go files
 * without a Go resolver are compared by directory. Remaining pairs need a common package scope and
 * the file index, and are judged by the names the caller's file mentions.
 */
#include "impact/reachability.hpp"

#include "impact/go_binding_road.hpp"
#include "impact/name_evidence.hpp"
#include "impact/name_hits.hpp"
#include "impact/vocabulary.hpp"
#include "util/languages.hpp"
#include "util/repo_path.hpp"
#include "util/path_text.hpp"

namespace quarvel::impact {

std::string nearest_listed_ancestor(std::string_view root, const StringSet& package_roots, std::string_view path) {
    const std::string relative = relative_path_lossy(std::string(root), std::string(path));
    // The walk begins at the file's directory and stops before the empty prefix. With the root
    // pkgs/a, the path pkgs/a/src/x.ts tries pkgs/a/src, then returns pkgs/a. A listed "" is not
    // matched and reads like no root at all.
    for (std::string_view prefix = util::directory_of(relative); !prefix.empty(); prefix = util::directory_of(prefix))
        if (package_roots.contains(prefix)) return std::string(prefix);
    return {};
}

bool same_package_scope(const PackageScope& scope, std::string_view a, std::string_view b) {
    static const StringSet no_roots;
    const StringSet& roots = scope.package_roots ? *scope.package_roots : no_roots;
    const std::string ra = nearest_listed_ancestor(scope.root, roots, a);
    const std::string rb = nearest_listed_ancestor(scope.root, roots, b);
    if (ra.empty() || rb.empty() || ra == rb) return true;
    // The added slash makes the prefix end at a directory: pkgs/a contains pkgs/a/lib but not
    // pkgs/ab.
    if (rb.starts_with(ra + "/") || ra.starts_with(rb + "/")) return true;
    const std::optional<std::string_view> la = language_for_file(a);
    // Two files of unknown language would compare equal as empty optionals, so the first is tested
    // by itself.
    if (!la || la != language_for_file(b)) return false;
    const std::string relative_b = relative_path_lossy(scope.root, std::string(b));
    const std::string_view directory_b = util::directory_of(relative_b);
    if (directory_b.empty() || !scope.index) return false;
    return any_path_component_matches(scope.index->identifiers_of(a), directory_b);
}

bool file_reaches_definition_file(const ReachabilityContext& ctx, std::string_view a, std::string_view b) {
    if (!same_runtime_family(a, b)) return false;
    const std::string root = ctx.scope.root;
    // Must come before the binding model test, which is also true for two Go files and would send
    // them to the Python and JavaScript resolver.
    if (is_go_path(a) && is_go_path(b)) {
        if (ctx.resolvers && ctx.resolvers->go) return go_file_reaches(*ctx.resolvers->go, root, a, b);
        return util::directory_of(relative_path_lossy(root, std::string(a))) ==
               util::directory_of(relative_path_lossy(root, std::string(b)));
    }
    if (same_binding_model(a, b)) {
        if (!ctx.resolvers || !ctx.resolvers->python_js) return false;
        return file_imports_file(*ctx.resolvers->python_js, relative_path_lossy(root, std::string(a)),
                                 relative_path_lossy(root, std::string(b)));
    }
    if (same_package_scope(ctx.scope, a, b) && ctx.scope.index)
        return caller_names_module(a, *ctx.scope.index, std::nullopt, b);
    return false;
}

bool fragment_references_definition(const ReachabilityContext& ctx, const Fragment& x, const Fragment& d) {
    if (!d.symbol) return false;
    const std::string_view base = base_name_of(*d.symbol);
    if (!same_runtime_family(x.path(), d.path())) return false;
    if (same_binding_model(x.path(), d.path())) {
        if (!ctx.resolvers) return false;
        // Only a Bound verdict counts; any other kind means no reference.
        return resolve_caller_binding(*ctx.resolvers, x, d, base).kind() == BindingKind::Bound;
    }
    if (!same_package_scope(ctx.scope, x.path(), d.path()) || !ctx.scope.index) return false;
    const std::optional<std::string> name{std::string(base)};
    // Both are required: the mention is looked for in the fragment itself, the module in the
    // identifiers of its whole file.
    return mentions_name_in_code(x, name, NameEvidence{}) && caller_names_module(x.path(), *ctx.scope.index, name, d.path());
}

}  // namespace quarvel::impact
