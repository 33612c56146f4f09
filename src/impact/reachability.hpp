// Whether a file, or a fragment, can reach a changed definition at all: by package scope, by imports in
// languages with a binding model, by Go package directories, or by textual evidence.
#pragma once

#include <string>
#include <string_view>

#include "impact/classify.hpp"
#include "impact/predicates.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// The package roots of the repository (directories holding a package manifest, relative to the root; ""
// for the root itself), with what the scope test reads.
struct PackageScope {
    std::string root;
    const StringSet* package_roots = nullptr;
    const ImpactFileIndex* index = nullptr;
};

// The nearest strict ancestor directory of the path (made relative to the root) that is a package root;
// "" when none is.
[[nodiscard]] std::string nearest_listed_ancestor(std::string_view root, const StringSet& package_roots,
                                                  std::string_view path);

// Whether two files belong to one package: either has no package root, the roots nest, or (in one
// language) a directory name of B's path is an identifier of A.
[[nodiscard]] bool same_package_scope(const PackageScope& scope, std::string_view a, std::string_view b);

// What the reachability tests read: the binding resolvers (with the fragments by file) and the scope.
struct ReachabilityContext {
    BindingResolvers* resolvers = nullptr;
    PackageScope scope;
};

// Whether file A can reach the definition's file B (runtime, Go directory, imports, package scope with
// module naming).
[[nodiscard]] bool file_reaches_definition_file(const ReachabilityContext& context, std::string_view a,
                                                std::string_view b);

// Whether fragment X references definition D: a bound verdict where a binding model applies, else within
// one package scope a whole-word mention and module reach.
[[nodiscard]] bool fragment_references_definition(const ReachabilityContext& context, const Fragment& x,
                                                  const Fragment& d);

}  // namespace quarvel::impact
