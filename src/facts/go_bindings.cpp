// Go package paths through go.mod, the resolver of per-file bindings, and the binding of uses to a definition.
#include "go_bindings.hpp"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>

#include "util/lines.hpp"
#include "util/path_text.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Package paths.

std::optional<std::string> go_mod_module_path(std::string_view text) {
    // The trailing space is part of the keyword, so a line such as `modules x` does not match.
    constexpr std::string_view KEYWORD = "module ";
    for (std::string_view raw : util::split_pieces(text)) {
        const std::string_view line = trim_unicode_white_space(raw);
        // The first matching line decides. If nothing but a comment follows the keyword, the
        // result is an empty path and not none.
        if (!line.starts_with(KEYWORD)) continue;
        std::string_view rest = line.substr(KEYWORD.size());
        // The comment goes first, or the closing quote would not be at the end: `module "shop/app"
        // // main` becomes `"shop/app"` and then shop/app.
        if (const size_t comment = rest.find("//"); comment != std::string_view::npos) rest = rest.substr(0, comment);
        rest = trim_unicode_white_space(rest);
        while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
        return std::string(rest);
    }
    return std::nullopt;
}

namespace {
// Names indexed between two polls of the run.
constexpr uint64_t NAME_INDEX_POLL_STRIDE = 4096;
}  // namespace

// Nothing is read here. The maps fill on first request, and later requests for the same key get
// the stored answer.
GoResolver::GoResolver(std::string root, const git::GitRun& git) : root_(std::move(root)), git_(git) {}

std::optional<std::string> GoResolver::read_bytes(std::string_view relative) const {
    return read_source_bytes(git_, join_repo_path(root_, relative).string(), root_);
}

// Climbs from the directory towards the root until a go.mod names a module, then appends the part
// below it. For svc/api/v1 with `module shop/svc` in svc/go.mod, current ends as svc, the rest is
// api/v1 and the result is shop/svc/api/v1.
const std::optional<std::string>& GoResolver::package_path(std::string_view directory) {
    if (auto it = package_paths_.find(directory); it != package_paths_.end()) return it->second;

    std::optional<std::string> package;
    std::string_view current = directory;
    for (;;) {
        const std::string go_mod = current.empty() ? std::string("go.mod") : std::string(current) + "/go.mod";
        ++go_mods_read_;
        std::optional<std::string> module;
        // A go.mod that cannot be read, is not UTF-8 or has no module line does not end the
        // search; the climb goes on to the parent.
        if (auto bytes = read_bytes(go_mod); bytes && is_valid_utf8(*bytes)) module = go_mod_module_path(*bytes);
        if (module) {
            // current is directory itself or one of its parents, hence a prefix of it, so cutting
            // by length leaves exactly the part below the module.
            std::string_view rest = directory.substr(current.size());
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            package = rest.empty() ? std::move(*module) : *module + "/" + std::string(rest);
            break;
        }
        // An empty current is the root, whose go.mod has just been tried, so there is no parent
        // left.
        if (current.empty()) break;
        current = util::directory_of(current);
    }
    // A search that found nothing is stored as none, which spares later calls the same climb.
    return package_paths_.insert_or_assign(std::string(directory), std::move(package)).first->second;
}

// With a known package path the import must equal it. Without one, the import may end in the
// directory on a segment boundary: for pkg/util, `shop/pkg/util` fits because a slash stands
// before the suffix, while `shop/mypkg/util` has a y there and does not.
bool GoResolver::go_module_path(std::string_view import_path, std::string_view directory) {
    const std::optional<std::string>& package = package_path(directory);
    if (package) return import_path == *package;
    // Any string ends with the empty one, so without this test the root directory would be
    // compared as a suffix of every import.
    if (directory.empty()) return false;
    if (import_path == directory) return true;
    // The size test comes first because the index computed after it would wrap around for an
    // import no longer than the directory.
    return import_path.size() > directory.size() && import_path.ends_with(directory) &&
           import_path[import_path.size() - directory.size() - 1] == '/';
}

SharedGoFileBindings GoResolver::go_file_bindings(std::string_view path) {
    if (auto it = file_bindings_.find(path); it != file_bindings_.end()) return it->second;
    SharedGoFileBindings result;
    if (auto bytes = read_bytes(path); bytes && is_valid_utf8(*bytes)) {
        // Counts texts handed to go_file_facts, including those it answers from the process-wide
        // cache without parsing.
        ++files_parsed_;
        result = go_file_facts(git_.stop, *bytes);
    }
    // A null result is stored too, so a file that could not be read or parsed is not tried again
    // by this resolver.
    file_bindings_.insert_or_assign(std::string(path), result);
    return result;
}

// Groups a file's declarations and use lines by name. The index holds pointers into the bindings,
// and keeps the shared bindings beside them so that clearing the process-wide cache cannot leave
// those pointers dangling.
const GoResolver::NameIndex& GoResolver::name_index(std::string_view path) {
    if (auto it = name_indexes_.find(path); it != name_indexes_.end()) return it->second;
    NameIndex index;
    index.bindings = go_file_bindings(path);
    // A file of many thousand names takes a while to index: a run that stops meanwhile keeps what was
    // indexed so far (its answers are cut short anyway).
    uint64_t step = 0;
    // Carries a stop in the first loop over to the second, which then ends before indexing a use.
    bool live = true;
    if (index.bindings) {
        for (const GoDeclaration& d : index.bindings->declarations) {
            if (!(live = poll_run(git_.stop, step++, NAME_INDEX_POLL_STRIDE))) break;
            index.declarations[d.name].push_back(&d);
        }
        for (const GoUse& use : index.bindings->uses) {
            if (!live || !(live = poll_run(git_.stop, step++, NAME_INDEX_POLL_STRIDE))) break;
            std::vector<uint32_t>& lines = index.use_lines[use.name];
            if (lines.empty() || lines.back() != use.line) lines.push_back(use.line);
        }
    }
    return name_indexes_.insert_or_assign(std::string(path), std::move(index)).first->second;
}

// The span views the resolver's stored index and copies nothing; a name the file does not declare
// gives an empty span.
std::span<const GoDeclaration* const> GoResolver::declarations_named(std::string_view path, std::string_view name) {
    const NameIndex& index = name_index(path);
    auto it = index.declarations.find(name);
    if (it == index.declarations.end()) return {};
    return it->second;
}

// Lines are ascending and without repeats, whatever qualifier stands before the name; whether a
// use really means a given definition is decided by go_selector_outcome.
std::span<const uint32_t> GoResolver::use_lines(std::string_view path, std::string_view name) {
    const NameIndex& index = name_index(path);
    auto it = index.use_lines.find(name);
    if (it == index.use_lines.end()) return {};
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Reference binding.

bool go_is_exported(std::string_view name) noexcept { return starts_with_uppercase(name); }

// Works out by which routes a caller file can reach the definition. None means that no route
// exists, so its uses need not be examined; otherwise go_selector_outcome tests single uses
// against the returned scope.
std::optional<GoReferenceScope> go_reference_binds(GoResolver& resolver, std::string_view caller_path,
                                                   const GoFileBindings& caller, const GoDefinition& definition) {
    const std::string_view definition_dir = util::directory_of(definition.path);
    GoReferenceScope scope;
    // The directory alone is not enough: Go lets an external test package such as `auth_test`
    // share a directory with `auth`, and it has to import it like any other package.
    scope.same_package = util::directory_of(caller_path) == definition_dir && caller.package == definition.package;
    for (const GoImport& import : caller.imports) {
        if (!resolver.go_module_path(import.path, definition_dir)) continue;
        if (!import.alias) {
            // Without an alias, Go code uses the name in the package clause and not the last path
            // segment: a package auth imported as `shop/go-auth` is written `auth.Login`.
            scope.qualifiers.push_back(definition.package);
        } else if (*import.alias == "_") {
        } else if (*import.alias == ".") {
            scope.dot_import = true;
        } else {
            scope.qualifiers.push_back(*import.alias);
        }
    }
    if (go_is_exported(definition.name)) {
        // An exported name needs one route at least. A blank import adds none, so a caller whose
        // sole link is `_` ends here.
        if (!scope.same_package && !scope.dot_import && scope.qualifiers.empty()) return std::nullopt;
        return scope;
    }
    // Go keeps unexported names inside their package, so imports do not help.
    if (!scope.same_package) return std::nullopt;
    return scope;
}

namespace {

bool listed(const GoReferenceScope& scope, std::string_view text) {
    return std::find(scope.qualifiers.begin(), scope.qualifiers.end(), text) != scope.qualifiers.end();
}

}  // namespace

// Decides one use whose name already equals the definition's. Without a receiver the answer is a
// clear yes or no; for a method it may stay unresolved, because the operand's type is not always
// known.
BindingOutcome go_selector_outcome(const GoReferenceScope& scope, const GoUse& use, const GoDefinition& definition) {
    const BindingOutcome receiver_unresolved = BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    if (!definition.receiver) {
        if (const auto* bare = std::get_if<GoUnqualified>(&use.qualifier)) {
            // A local variable or parameter of the same name hides the package-level one.
            if (bare->locally_bound) return BindingOutcome::not_bound();
            return scope.same_package || scope.dot_import ? BindingOutcome::bound() : BindingOutcome::not_bound();
        }
        if (const auto* qualified = std::get_if<GoQualified>(&use.qualifier)) {
            // The operand must be a qualifier of the import and not a local: after `auth := x`,
            // `auth.Login` refers to the variable.
            return !qualified->operand_is_local && listed(scope, qualified->operand) ? BindingOutcome::bound()
                                                                                     : BindingOutcome::not_bound();
        }
        return BindingOutcome::not_bound();
    }
    if (std::holds_alternative<GoUnqualified>(use.qualifier)) return BindingOutcome::not_bound();
    if (const auto* qualified = std::get_if<GoQualified>(&use.qualifier)) {
        // An operand that names the imported package selects a package member, which cannot be a
        // method.
        if (!qualified->operand_is_local && listed(scope, qualified->operand)) return BindingOutcome::not_bound();
        if (qualified->operand_type && qualified->operand_type->name == *definition.receiver) {
            if (!qualified->operand_type->package) {
                // A type written without a package normally belongs to the caller's own package,
                // so the match is certain only there. Elsewhere an equal type name proves nothing.
                return scope.same_package ? BindingOutcome::bound() : receiver_unresolved;
            }
            // For `var s auth.Server`, the use `s.Run` is bound when auth is one of the scope's
            // qualifiers.
            return listed(scope, *qualified->operand_type->package) ? BindingOutcome::bound() : receiver_unresolved;
        }
        // A differing or unknown type does not rule the method out, since Go can reach it through
        // embedding or an interface.
        return receiver_unresolved;
    }
    return receiver_unresolved;
}

BindingVerdict go_fragment_verdict(const GoReferenceScope& scope, std::string_view caller_path,
                                   const GoFileBindings& caller, const GoDefinition& definition, uint32_t first_line,
                                   uint32_t last_line) {
    BindingVerdict verdict;
    const bool own_file = caller_path == definition.path;
    auto it = std::lower_bound(caller.uses.begin(), caller.uses.end(), first_line,
                               [](const GoUse& use, uint32_t line) { return use.line < line; });
    for (; it != caller.uses.end() && it->line <= last_line; ++it) {
        const GoUse& use = *it;
        if (use.name != definition.name) continue;
        // Skips uses inside the definition itself, such as a recursive call. Byte offsets are
        // comparable only within one file, hence the own_file test.
        if (own_file && use.start_byte >= definition.start_byte && use.start_byte < definition.end_byte) continue;
        const BindingOutcome outcome = go_selector_outcome(scope, use, definition);
        if (use.is_call) {
            // A call counts when bound or unresolved, so a possible caller is not lost.
            if (outcome.kind != BindingKind::NotBound) merge_binding_outcome(verdict, outcome, false, use.line);
        } else if (outcome.kind == BindingKind::Bound) {
            // A use that is not a call counts only when bound; an unresolved `x.Run` without a
            // call leaves the verdict as it is.
            merge_binding_outcome(verdict, outcome, true, use.line);
        }
    }
    return verdict;
}

}  // namespace quarvel
