// The Kotlin declaration search: a git grep index of declared type names, type names resolved through
// the file, its named imports, its package and its wildcard imports, and supertype chains.
#include <algorithm>

#include "facts/kotlin_decl.hpp"
#include "git/grep.hpp"
#include "kotlin_bindings.hpp"
#include "kotlin_resolver_state.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

// Maps a Kotlin type name, as one file writes it, to the file, name and enclosing types that
// declare it, and judges whether a caller's name is bound to a given definition. A git grep pass,
// run on the first lookup and kept in the resolver's state, gives candidate paths for a name; the
// parsed facts of those paths then confirm package and nesting. The supertype search repeats this
// lookup up the hierarchy. The import verdict does not use the index: it compares packages and
// qualified names directly.
void build_index(KotlinResolver& resolver) {
    auto& state = resolver.state();
    ++state.index_builds;
    std::vector<std::string> args{"grep", "-n", "-z", "-I", "-E", "-e",
                                  "(class|interface|object|typealias)[[:space:]]+[A-Za-z_]"};
    // A source pinned to a revision is searched at that revision; otherwise the grep runs without
    // one.
    std::optional<std::string> revision;
    if (const SourceSnapshotPtr source = resolver.git().services.source(); source && !source->revision().empty())
        revision = source->revision();
    // git grep of this git version takes no --end-of-options; grep_lines refuses a revision that could
    // be read as an option before git runs.
    if (revision) args.push_back(*revision);
    args.insert(args.end(), {"--", "*.kt", "*.kts"});
    StringMap<std::vector<std::string>> index;
    auto result = git::grep_lines(resolver.git(), resolver.root(), args, revision ? std::optional<std::string_view>(*revision)
                                                                  : std::nullopt);
    if (result.ok()) {
        for (const git::GrepHit& hit : result->hits) {
            // Hits are plain text, so prose such as "class of" is indexed too. That is harmless
            // because find_type_in_candidates checks the parsed declarations. For "sealed
            // interface Shape", the pair (interface, Shape) files the path under Shape.
            const std::vector<std::string_view> words = word_runs(hit.text, U"`");
            for (size_t i = 0; i + 1 < words.size(); ++i) {
                const std::string_view keyword = words[i];
                if (keyword != "class" && keyword != "interface" && keyword != "object" && keyword != "typealias") {
                    continue;
                }
                std::vector<std::string>& paths = index[std::string(strip_backticks(words[i + 1]))];
                // Comparing with the last path alone removes duplicates because git grep reports a
                // file's hits together. Paths past the cap are dropped, so a very common name may
                // have an incomplete list.
                if (paths.size() < KOTLIN_INDEX_MAX_PATHS && (paths.empty() || paths.back() != hit.path)) {
                    paths.push_back(hit.path);
                }
            }
        }
    }
    // Keeps the map non-empty even when the grep failed or found nothing; index_paths takes an
    // empty map to mean "not built" and would otherwise run the grep again on every lookup.
    index.try_emplace(std::string());
    state.declaration_index = std::move(index);
}

std::vector<std::string> index_paths(KotlinResolver& resolver, std::string_view name) {
    auto& state = resolver.state();
    if (state.declaration_index.empty()) build_index(resolver);
    if (auto it = state.declaration_index.find(name); it != state.declaration_index.end()) return it->second;
    return {};
}

// The alias if there is one, else the last segment: "a.b.C" gives "C". The view points into the
// import, which must outlive it.
std::string_view visible_name(const KotlinImport& import) {
    if (import.alias) return *import.alias;
    const size_t dot = import.path.rfind('.');
    return dot == std::string::npos ? std::string_view(import.path) : std::string_view(import.path).substr(dot + 1);
}

const KotlinImport* named_import(const KotlinFacts& facts, std::string_view name) {
    for (const auto& import : facts.imports) {
        if (!import.is_wildcard && visible_name(import) == name) return &import;
    }
    return nullptr;
}

// The first candidate, in index order, that declares a type with this exact package, name and
// chain of enclosing types. Candidates whose facts can't be had are skipped.
std::optional<KotlinTypeRef> find_type_in_candidates(KotlinResolver& resolver, std::span<const std::string> candidates,
                                                     std::string_view package, std::string_view name,
                                                     std::span<const std::string> enclosing) {
    for (const std::string& candidate : candidates) {
        const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, candidate);
        if (!facts) continue;
        // A file without a package compares as the empty package. The view may only be used inside
        // this expression, since it points at a temporary string.
        if (std::string_view(facts->package ? *facts->package : std::string()) != package) continue;
        for (const auto& d : facts->declarations) {
            if (is_kotlin_type_kind(d.kind) && d.name == name &&
                std::equal(d.enclosing_names.begin(), d.enclosing_names.end(), enclosing.begin(), enclosing.end())) {
                return KotlinTypeRef{candidate, d.name, d.enclosing_names};
            }
        }
    }
    return std::nullopt;
}

// The result holds at least one piece, even for empty text; the import lookup relies on that when
// it calls back() and subtracts one from the size.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        out.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> kotlin_index_paths(KotlinResolver& resolver, std::string_view name) {
    return index_paths(resolver, name);
}

// Scopes are tried in a fixed order: the file itself, a named import, the file's package, then
// wildcard imports. The first scope that answers wins, so reordering them changes which of two
// types with the same name is chosen.
std::optional<KotlinTypeRef> find_kotlin_type_declaration(KotlinResolver& resolver, std::string_view path,
                                                          const KotlinFacts& facts, std::string_view name) {
    const KotlinDeclaration* own = nullptr;
    for (const auto& d : facts.declarations) {
        if (!is_kotlin_type_kind(d.kind) || d.name != name) continue;
        // The least nested declaration wins, and the earlier one on a tie.
        if (own == nullptr || d.enclosing_names.size() < own->enclosing_names.size()) own = &d;
    }
    if (own != nullptr) return KotlinTypeRef{std::string(path), own->name, own->enclosing_names};

    const std::string file_package = facts.package.value_or(std::string());
    // A named import settles the question: if its target isn't found, the result is empty and the
    // package and wildcards are not tried.
    if (const KotlinImport* import = named_import(facts, name)) {
        const std::vector<std::string> segments = split_dots(import->path);
        // The first capitalised segment is taken as the outermost type. "a.b.Outer.Inner" gives
        // first_upper 2, package "a.b", enclosing [Outer] and name Inner. With no capitalised
        // segment, all but the last form the package.
        size_t first_upper = segments.size() - 1;
        for (size_t i = 0; i < segments.size(); ++i) {
            if (!segments[i].empty() && starts_with_uppercase(segments[i])) {
                first_upper = i;
                break;
            }
        }
        const std::span<const std::string> all(segments);
        const std::string package = join(all.subspan(0, first_upper), ".");
        const std::span<const std::string> enclosing = all.subspan(first_upper, segments.size() - 1 - first_upper);
        // Searches by the declared name, not by the name asked for, which may be an alias.
        const std::vector<std::string> candidates = index_paths(resolver, segments.back());
        return find_type_in_candidates(resolver, candidates, package, segments.back(), enclosing);
    }
    // The same candidates serve the package and the wildcards; the empty enclosing list admits
    // top-level types only.
    const std::vector<std::string> candidates = index_paths(resolver, name);
    if (auto found = find_type_in_candidates(resolver, candidates, file_package, name, {})) return found;
    for (const auto& import : facts.imports) {
        if (!import.is_wildcard) continue;
        if (auto found = find_type_in_candidates(resolver, candidates, import.path, name, {})) return found;
    }
    return std::nullopt;
}

KotlinTypeRef resolve_kotlin_type_name(KotlinResolver& resolver, std::string_view path, const KotlinFacts& facts,
                                       std::string_view name) {
    if (auto found = find_kotlin_type_declaration(resolver, path, facts, name)) return std::move(*found);
    // An empty path marks a type with no declaration found; kotlin_declarations_named relies on
    // this.
    return KotlinTypeRef{std::string(), std::string(name), {}};
}

// Depth-first search for target among the ancestors of type; type itself is not compared. The
// depth limit also ends cyclic hierarchies. False can also mean that the facts were unavailable.
bool kotlin_declarations_named(KotlinResolver& resolver, const KotlinTypeRef& type, const KotlinTypeRef& target,
                               uint32_t depth) {
    if (depth >= KOTLIN_SUPERTYPE_MAX_DEPTH || type.path.empty()) return false;
    const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, type.path);
    if (!facts) return false;
    const KotlinSupertypes* entry = nullptr;
    for (const auto& s : facts->supertypes) {
        if (s.type_name == type.name) {
            entry = &s;
            break;
        }
    }
    if (entry == nullptr) return false;
    for (const std::string& supertype : entry->supertype_names) {
        // Supertype names are resolved in the scope of the file that declares the type, whose
        // imports and package give them meaning.
        const auto declaration = find_kotlin_type_declaration(resolver, type.path, *facts, supertype);
        if (!declaration) {
            // Without a declaration only the written name is left to compare, and only against a
            // target that is unresolved as well.
            if (target.path.empty() && supertype == target.name) return true;
            continue;
        }
        if (*declaration == target || kotlin_declarations_named(resolver, *declaration, target, depth + 1)) return true;
    }
    return false;
}

std::optional<KotlinTypeRef> enclosing_type_ref(const KotlinDefinition& definition) {
    const auto& enclosing = definition.declaration.enclosing_names;
    if (enclosing.empty()) return std::nullopt;
    // The innermost enclosing name becomes the type and the rest its own nesting: [Outer, Inner]
    // gives Inner within [Outer].
    return KotlinTypeRef{definition.path, enclosing.back(), {enclosing.begin(), enclosing.end() - 1}};
}

std::string kotlin_qualified_name(const KotlinDefinition& definition) {
    std::vector<std::string> parts;
    if (definition.package) parts.push_back(*definition.package);
    parts.insert(parts.end(), definition.declaration.enclosing_names.begin(), definition.declaration.enclosing_names.end());
    parts.push_back(definition.declaration.name);
    return join(parts, ".");
}

BindingOutcome kotlin_import_outcome(KotlinResolver& resolver, std::string_view caller_path, const KotlinFacts& caller,
                                     std::string_view name, const KotlinDefinition& definition) {
    const std::string qualified = kotlin_qualified_name(definition);
    if (const KotlinImport* import = named_import(caller, name)) {
        // The whole path must agree, so importing the same simple name from another package rules
        // the definition out.
        return import->path == qualified ? BindingOutcome::bound() : BindingOutcome::not_bound();
    }
    if (caller_path == definition.path) return BindingOutcome::bound();
    for (const auto& d : caller.declarations) {
        // A top-level declaration of the same name and kind in the caller's file hides one from
        // elsewhere.
        if (d.enclosing_names.empty() && d.name == name && d.kind == definition.declaration.kind) {
            return BindingOutcome::not_bound();
        }
    }
    const auto& caller_package = caller.package;
    const auto& definition_package = definition.package;
    // Two files without a package also compare equal here.
    if (caller_package == definition_package) return project_dependency_outcome(resolver, caller_path, definition.path);
    std::vector<const std::string*> wildcards;
    for (const auto& import : caller.imports) {
        if (import.is_wildcard) wildcards.push_back(&import.path);
    }
    if (wildcards.empty()) return BindingOutcome::not_bound();
    // Past this line the definition has a package, since two absent ones were equal above.
    if (caller_package && !definition_package) return BindingOutcome::not_bound();
    const bool matches = std::any_of(wildcards.begin(), wildcards.end(), [&](const std::string* path) {
        return definition_package && *path == *definition_package;
    });
    if (!matches) return BindingOutcome::not_bound();
    // With several wildcards another one might supply the name too, so a match stays unresolved.
    return wildcards.size() == 1 ? BindingOutcome::bound()
                                 : BindingOutcome::unresolved(binding_reason::WILDCARD_IMPORT);
}

}  // namespace quarvel
