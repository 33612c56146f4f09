// Go package paths through go.mod, the per-file bindings walk, and the binding of uses to a definition.
#include "go_bindings.hpp"

#include <algorithm>
#include <utility>

#include <unicode/uchar.h>

#include "parsers/grammar_registry.hpp"
#include "util/lines.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Package paths.

std::string_view go_directory_of(std::string_view path) noexcept {
    // A path without a slash lies in the repository root, which is written as the empty string:
    // "svc/api/a.go" gives "svc/api", "main.go" gives "". The result is a view into `path`, so it
    // must not outlive it.
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Takes the first line that starts with the keyword and ignores the rest of the text. None means
// no such line was found; a line holding just the keyword and a comment yields an empty string
// instead.
std::optional<std::string> go_mod_module_path(std::string_view text) {
    constexpr std::string_view KEYWORD = "module ";
    for (std::string_view raw : util::split_pieces(text)) {
        const std::string_view line = trim_unicode_white_space(raw);
        if (!line.starts_with(KEYWORD)) continue;
        std::string_view rest = line.substr(KEYWORD.size());
        // The comment goes first, then the blanks, then the quotes. In `module "example.com/x" //
        // note` the closing quote is at the end only once the other two are gone.
        if (const size_t comment = rest.find("//"); comment != std::string_view::npos) rest = rest.substr(0, comment);
        rest = trim_unicode_white_space(rest);
        while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
        return std::string(rest);
    }
    return std::nullopt;
}

GoResolver::GoResolver(std::string root, SourceSnapshotPtr source) : root_(std::move(root)), source_(std::move(source)) {}

std::optional<std::string> GoResolver::read_bytes(std::string_view relative) const {
    return read_source_bytes(source_, join_repo_path(root_, relative).string(), root_);
}

// Walks up from `directory` to the repository root and stops at the nearest go.mod that yields a
// module path, then appends the remaining directories. With module example.com/svc declared in
// "svc", the directory "svc/api/v1" becomes "example.com/svc/api/v1". The answer is kept per
// directory, and the returned reference points into that cache.
const std::optional<std::string>& GoResolver::package_path(std::string_view directory) {
    if (auto it = package_paths_.find(directory); it != package_paths_.end()) return it->second;

    std::optional<std::string> package;
    std::string_view current = directory;
    for (;;) {
        // The root is the empty string, so it gets no leading slash; the path stays relative to
        // root_.
        const std::string go_mod = current.empty() ? std::string("go.mod") : std::string(current) + "/go.mod";
        ++go_mods_read_;
        std::optional<std::string> module;
        // A go.mod that cannot be read, is not UTF-8 or has no module line does not end the
        // search: `module` stays empty and the parent directory is tried next.
        if (auto bytes = read_bytes(go_mod); bytes && is_valid_utf8(*bytes)) module = go_mod_module_path(*bytes);
        if (module) {
            // Below a nested module the remainder starts with a slash ("/api/v1"), while below the
            // root it does not, so slashes are stripped before one is put back.
            std::string_view rest = directory.substr(current.size());
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            package = rest.empty() ? std::move(*module) : *module + "/" + std::string(rest);
            break;
        }
        // go_directory_of("") is again "", so without this exit a repository with no usable go.mod
        // would loop forever.
        if (current.empty()) break;
        current = go_directory_of(current);
    }
    // None is stored as well, so a directory outside any module is not searched a second time.
    return package_paths_.insert_or_assign(std::string(directory), std::move(package)).first->second;
}

// Whether `import_path` can mean the package in `directory`. With a known module the full paths
// must be equal. Without one, the directory has to be the whole import path or its tail on a
// segment boundary: "pkg/util" matches "example.com/x/pkg/util" but not "example.com/mypkg/util".
// The root directory without a module matches nothing, since an empty tail would fit every import.
bool GoResolver::go_module_path(std::string_view import_path, std::string_view directory) {
    const std::optional<std::string>& package = package_path(directory);
    if (package) return import_path == *package;
    if (directory.empty()) return false;
    if (import_path == directory) return true;
    // The size test comes first because it keeps the index of the preceding character from
    // wrapping below zero.
    return import_path.size() > directory.size() && import_path.ends_with(directory) &&
           import_path[import_path.size() - directory.size() - 1] == '/';
}

// ---------------------------------------------------------------------------------------------
// File bindings.

namespace {

using GoLocalScope = StringMap<std::optional<GoTypeName>>;
using SharedScope = std::shared_ptr<const GoLocalScope>;

// The node's text; empty when its bytes are not valid UTF-8.
std::string node_text(TSNode node, std::string_view text) {
    const std::string_view bytes = node_bytes(node, text);
    return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

// Tree-sitter counts rows from 0; the lines recorded here count from 1.
uint32_t node_line(TSNode node) { return ts_node_start_point(node).row + 1; }

std::optional<TSNode> field(TSNode node, std::string_view name) { return node_field(node, name); }

// The children of `node` that carry the grammar field `name`, in child order.
std::vector<TSNode> field_children(TSNode node, std::string_view name) {
    std::vector<TSNode> out;
    const uint32_t count = ts_node_child_count(node);
    for (uint32_t i = 0; i < count; ++i) {
        const char* field_name = ts_node_field_name_for_child(node, i);
        if (field_name != nullptr && name == field_name) out.push_back(ts_node_child(node, i));
    }
    return out;
}

bool same_node(std::optional<TSNode> a, TSNode b) { return a && ts_node_eq(*a, b); }

// Reduces a type to its bare name and optional package by unwrapping pointers, parentheses and
// type arguments: `*store.Box[T]` becomes Box in package store. Types without one name of their
// own, such as slices, maps and function types, give none.
std::optional<GoTypeName> go_type_name(TSNode node, std::string_view text) {
    const std::string_view kind = node_kind(node);
    if (kind == "type_identifier") return GoTypeName{node_text(node, text), std::nullopt};
    if (kind == "qualified_type") {
        auto package = field(node, "package");
        auto name = field(node, "name");
        if (!package || !name) return std::nullopt;
        return GoTypeName{node_text(*name, text), node_text(*package, text)};
    }
    if (kind == "pointer_type" || kind == "parenthesized_type") {
        if (ts_node_named_child_count(node) == 0) return std::nullopt;
        return go_type_name(ts_node_named_child(node, 0), text);
    }
    if (kind == "generic_type") {
        auto type = field(node, "type");
        return type ? go_type_name(*type, text) : std::nullopt;
    }
    return std::nullopt;
}

// Reads a value's type off the expression alone: `T{}` and `&T{}` give T. Anything else, such as
// the call `NewT()`, gives none, because its type is not written there.
std::optional<GoTypeName> go_value_type(TSNode node, std::string_view text) {
    const std::string_view kind = node_kind(node);
    if (kind == "unary_expression") {
        auto op = field(node, "operator");
        auto operand = field(node, "operand");
        if (op && node_kind(*op) == "&" && operand) return go_value_type(*operand, text);
        return std::nullopt;
    }
    if (kind == "composite_literal") {
        auto type = field(node, "type");
        return type ? go_type_name(*type, text) : std::nullopt;
    }
    return std::nullopt;
}

bool is_function_kind(std::string_view kind) {
    return kind == "function_declaration" || kind == "method_declaration" || kind == "func_literal";
}

// The scope a function node opens: `outer` with the bindings of its subtree (nested function literals
// left to their own scopes). Later siblings are visited first and a later binding replaces an earlier
// one, so of several bindings of a name the first in the source stays.
SharedScope open_function_scope(TSNode function, const GoLocalScope& outer, std::string_view text) {
    // Works on a copy, because `outer` is shared with nodes still waiting on the walk's stack. The
    // result is one flat map for the whole function, without block scopes: a name bound inside an
    // `if` counts as local throughout the function.
    auto scope = std::make_shared<GoLocalScope>(outer);
    // The start node is pushed unconditionally, so a function literal is read when it is the one
    // being opened; the check on children below skips only literals nested in it. A method's
    // receiver is a parameter declaration too, so `s` in `func (s *Server) Run()` is bound to
    // Server.
    std::vector<TSNode> stack{function};
    while (!stack.empty()) {
        const TSNode node = stack.back();
        stack.pop_back();
        const std::string_view kind = node_kind(node);
        if (kind == "var_spec" || kind == "const_spec" || kind == "parameter_declaration" ||
            kind == "variadic_parameter_declaration") {
            // A written type applies to every name of the declaration, as in `var a, b T`. Without
            // one, names and values are paired by position, so `var a, b = X{}, &Y{}` gives X and
            // Y.
            std::optional<GoTypeName> declared;
            if (auto type = field(node, "type")) declared = go_type_name(*type, text);
            std::vector<TSNode> values;
            if (auto value = field(node, "value")) values = node_named_children(*value);
            const std::vector<TSNode> names = field_children(node, "name");
            for (size_t i = 0; i < names.size(); ++i) {
                std::optional<GoTypeName> type = declared;
                if (!type && i < values.size()) type = go_value_type(values[i], text);
                // A name whose type is unknown is still inserted, with none as its type. Its
                // presence alone marks it as local and lets it hide a package of the same name.
                scope->insert_or_assign(node_text(names[i], text), std::move(type));
            }
        } else if (kind == "short_var_declaration" || kind == "range_clause") {
            // Stays empty for a range clause, so loop variables become locals of unknown type.
            std::vector<TSNode> values;
            if (kind == "short_var_declaration") {
                if (auto right = field(node, "right")) values = node_named_children(*right);
            }
            if (auto left = field(node, "left")) {
                const std::vector<TSNode> targets = node_named_children(*left);
                for (size_t i = 0; i < targets.size(); ++i) {
                    // Targets such as `p.x` or `a[i]` assign to something that exists and
                    // introduce no name.
                    if (node_kind(targets[i]) != "identifier") continue;
                    std::optional<GoTypeName> type;
                    // `a, b := f()` has two targets and one value; the bound check leaves `b`
                    // without a type.
                    if (i < values.size()) type = go_value_type(values[i], text);
                    scope->insert_or_assign(node_text(targets[i], text), std::move(type));
                }
            }
        }
        for (TSNode child : node_named_children(node)) {
            if (node_kind(child) != "func_literal") stack.push_back(child);
        }
    }
    return scope;
}

// One step of walk_go_tree still to be done, with what the node inherits from its ancestors.
// Siblings share one scope map through the pointer instead of copying it.
struct Pending {
    TSNode node;
    TSNode parent;          // null for the root
    SharedScope scope;
    bool file_scope;        // the nearest source_file / function ancestor is a source_file
    bool method_receiver;   // the nearest parameter_list ancestor is a method's receiver list
};

const std::string_view UNRECORDED_IDENTIFIER_PARENTS[] = {
    "var_spec", "const_spec", "labeled_statement", "selector_expression", "function_declaration",
    "parameter_declaration", "variadic_parameter_declaration"};

// Tells a use from an identifier that declares a name or is recorded elsewhere: selectors are
// handled as a whole by their own branch of the walk. In `Point{X: y}` the key X is left out,
// being the first element of its pair, while y is recorded.
bool identifier_recorded(TSNode parent) {
    const std::string_view parent_kind = node_kind(parent);
    for (std::string_view kind : UNRECORDED_IDENTIFIER_PARENTS) {
        if (parent_kind == kind) return false;
    }
    // The key of a keyed element in a composite literal.
    if (parent_kind == "literal_element" && ts_node_is_null(ts_node_prev_named_sibling(parent)) &&
        node_kind(ts_node_parent(parent)) == "keyed_element") {
        return false;
    }
    return true;
}

// Compares with the grammar's function field, so in `run(stop)` only `run` counts as called and
// `stop` is a plain use.
bool is_call_function(TSNode node, TSNode parent) {
    return node_kind(parent) == "call_expression" && same_node(field(parent, "function"), node);
}

// `span` is the node whose extent is recorded, which can be wider than the name. Bytes are a
// half-open range from 0; lines count from 1.
GoDeclaration declaration_at(std::string name, std::optional<std::string> receiver, TSNode span) {
    return {std::move(name),
            std::move(receiver),
            ts_node_start_byte(span),
            ts_node_end_byte(span),
            ts_node_start_point(span).row + 1,
            ts_node_end_point(span).row + 1};
}

}  // namespace

// Collects package, imports, declarations and uses in one pass. An explicit stack replaces
// recursion, so deep nesting does not use up the call stack. Later siblings are popped first; only
// the uses are sorted afterwards, so imports and declarations must not be taken to be in source
// order.
GoFileBindings walk_go_tree(TSNode root, std::string_view text) {
    GoFileBindings out;
    if (ts_node_is_null(root)) return out;
    std::vector<Pending> stack{{root, TSNode{}, std::make_shared<GoLocalScope>(), false, false}};
    while (!stack.empty()) {
        // The entry is moved out before the pop because the pushes at the end of the loop may
        // reallocate the stack.
        Pending entry = std::move(stack.back());
        stack.pop_back();
        const TSNode node = entry.node;
        const TSNode parent = entry.parent;
        const std::string_view kind = node_kind(node);
        const std::string_view parent_kind = node_kind(parent);
        SharedScope scope = entry.scope;

        if (kind == "package_clause") {
            if (ts_node_named_child_count(node) > 0) out.package = node_text(ts_node_named_child(node, 0), text);
        } else if (kind == "import_spec") {
            if (auto path = field(node, "path")) {
                std::string_view quoted = node_bytes(*path, text);
                if (!is_valid_utf8(quoted)) quoted = {};
                while (!quoted.empty() && (quoted.front() == '"' || quoted.front() == '`')) quoted.remove_prefix(1);
                while (!quoted.empty() && (quoted.back() == '"' || quoted.back() == '`')) quoted.remove_suffix(1);
                GoImport import{std::string(quoted), std::nullopt};
                // The alias keeps the forms "_" and "." as plain text; go_reference_binds gives
                // them their meaning.
                if (auto name = field(node, "name")) import.alias = node_text(*name, text);
                out.imports.push_back(std::move(import));
            }
        } else if (kind == "var_spec" || kind == "const_spec") {
            // Only package-level names are declarations here; those inside functions reach the
            // scope through open_function_scope. In `var a, b int` both names get the extent of
            // the whole spec.
            if (entry.file_scope) {
                for (TSNode name : field_children(node, "name")) {
                    out.declarations.push_back(declaration_at(node_text(name, text), std::nullopt, node));
                }
            }
        } else if (kind == "type_spec" || kind == "type_alias") {
            auto name = field(node, "name");
            if (entry.file_scope && name) {
                std::string type_name = node_text(*name, text);
                out.declarations.push_back(declaration_at(type_name, std::nullopt, node));
                // Interface methods are declared with the interface as receiver: `type Reader
                // interface { Read() }` yields Reader, and Read with receiver Reader.
                if (auto type = field(node, "type"); type && node_kind(*type) == "interface_type") {
                    for (TSNode member : node_named_children(*type)) {
                        if (node_kind(member) != "method_elem") continue;
                        if (auto method = field(member, "name")) {
                            out.declarations.push_back(declaration_at(node_text(*method, text), type_name, member));
                        }
                    }
                }
            }
        } else if (is_function_kind(kind)) {
            // Replaces the scope before the children are pushed, so parameters and body see this
            // function's bindings on top of the enclosing ones.
            scope = open_function_scope(node, *scope, text);
            // Function literals have no name; they open a scope but declare nothing.
            if (auto name = field(node, "name")) {
                std::optional<std::string> receiver;
                if (parent_kind == "source_file") {
                    if (auto list = field(node, "receiver"); list && ts_node_named_child_count(*list) > 0) {
                        if (auto type = field(ts_node_named_child(*list, 0), "type")) {
                            // go_type_name drops the pointer and the type arguments, so `func (s
                            // *Stack[T]) Push()` gets the receiver Stack, the form that
                            // go_selector_outcome compares with.
                            if (auto type_name = go_type_name(*type, text)) receiver = std::move(type_name->name);
                        }
                    }
                }
                out.declarations.push_back(declaration_at(node_text(*name, text), std::move(receiver), node));
            }
        } else if (kind == "identifier") {
            if (identifier_recorded(parent)) {
                std::string name = node_text(node, text);
                const bool local = scope->contains(name);
                out.uses.push_back({std::move(name), GoUnqualified{local}, ts_node_start_byte(node), node_line(node),
                                    is_call_function(node, parent)});
            }
        } else if (kind == "type_identifier") {
            // The name inside a qualified type is recorded by the next branch together with its
            // package; recording it here too would count it twice. The type in a method's receiver
            // list belongs to the declaration and is no use.
            if (parent_kind != "qualified_type" && parent_kind != "type_alias" && parent_kind != "type_spec" &&
                !entry.method_receiver) {
                // The local flag is always false: scopes collect variables, constants and
                // parameters, not types.
                out.uses.push_back(
                    {node_text(node, text), GoUnqualified{false}, ts_node_start_byte(node), node_line(node), false});
            }
        } else if (kind == "qualified_type") {
            auto package = field(node, "package");
            auto name = field(node, "name");
            if (!entry.method_receiver && package && name) {
                out.uses.push_back({node_text(*name, text), GoQualified{node_text(*package, text), std::nullopt, false},
                                    ts_node_start_byte(*name), node_line(*name), false});
            }
        } else if (kind == "selector_expression") {
            auto field_node = field(node, "field");
            auto operand = field(node, "operand");
            if (field_node && operand) {
                // Stays in place when the operand is more than one identifier, as in `a.b.Run` or
                // `f().Run`.
                GoQualifier qualifier = GoComplexOperand{};
                if (node_kind(*operand) == "identifier") {
                    std::string operand_text = node_text(*operand, text);
                    GoQualified qualified{operand_text, std::nullopt, false};
                    // Separates a variable from a package: after `s := &Server{}`, the operand of
                    // `s.Run()` is local with type Server. A name missing from the scope may be an
                    // import.
                    if (auto it = scope->find(operand_text); it != scope->end()) {
                        qualified.operand_type = it->second;
                        qualified.operand_is_local = true;
                    }
                    qualifier = std::move(qualified);
                }
                out.uses.push_back({node_text(*field_node, text), std::move(qualifier), ts_node_start_byte(*field_node),
                                    node_line(*field_node), is_call_function(node, parent)});
            }
        }

        // Flags the children inherit from this node.
        bool child_file_scope = entry.file_scope;
        if (kind == "source_file") {
            child_file_scope = true;
        } else if (is_function_kind(kind)) {
            // A literal assigned to a package-level variable also ends file scope, so the
            // variables in its body are not declared as the package's.
            child_file_scope = false;
        }
        bool child_receiver = entry.method_receiver;
        if (kind == "parameter_list") {
            // Every parameter list sets the flag anew, so only types below the receiver list carry
            // it, not those of ordinary parameters.
            child_receiver = parent_kind == "method_declaration" && same_node(field(parent, "receiver"), node);
        }
        for (TSNode child : node_named_children(node)) {
            stack.push_back({child, node, scope, child_file_scope, child_receiver});
        }
    }
    // go_fragment_verdict does a binary search on the line, so this order is required.
    std::stable_sort(out.uses.begin(), out.uses.end(), [](const GoUse& a, const GoUse& b) {
        return a.line != b.line ? a.line < b.line : a.start_byte < b.start_byte;
    });
    return out;
}

// Null when the file cannot be read, is not UTF-8, has no grammar or yields no tree, so callers
// must test the pointer. Null is cached too: a file that failed once is not parsed again by this
// resolver.
SharedGoFileBindings GoResolver::go_file_bindings(std::string_view path) {
    if (auto it = file_bindings_.find(path); it != file_bindings_.end()) return it->second;
    SharedGoFileBindings result;
    if (auto bytes = read_bytes(path); bytes && is_valid_utf8(*bytes)) {
        if (const TSLanguage* language = grammar_language("go")) {
            // Counts attempts, including those that end without a tree.
            ++files_parsed_;
            if (TreePtr tree = parse_with_deadline("go", language, *bytes)) {
                result = std::make_shared<const GoFileBindings>(walk_go_tree(ts_tree_root_node(tree.get()), *bytes));
            }
        }
    }
    file_bindings_.insert_or_assign(std::string(path), result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Reference binding.

bool go_is_exported(std::string_view name) noexcept { return starts_with_uppercase(name); }

// Works out by which names the caller file can reach the definition; none means it cannot. An
// import written `u "example.com/x/util"` contributes the qualifier u. Several imports of one
// package add up, and a blank import contributes nothing.
std::optional<GoReferenceScope> go_reference_binds(GoResolver& resolver, std::string_view caller_path,
                                                   const GoFileBindings& caller, const GoDefinition& definition) {
    const std::string_view definition_dir = go_directory_of(definition.path);
    GoReferenceScope scope;
    // The directory alone is not enough: Go allows an external test package, such as util_test,
    // beside util in one directory.
    scope.same_package = go_directory_of(caller_path) == definition_dir && caller.package == definition.package;
    for (const GoImport& import : caller.imports) {
        if (!resolver.go_module_path(import.path, definition_dir)) continue;
        if (!import.alias) {
            // Without an alias, code uses the name from the package clause, which may differ from
            // the last segment of the import path.
            scope.qualifiers.push_back(definition.package);
        } else if (*import.alias == "_") {
        } else if (*import.alias == ".") {
            scope.dot_import = true;
        } else {
            scope.qualifiers.push_back(*import.alias);
        }
    }
    if (go_is_exported(definition.name)) {
        if (!scope.same_package && !scope.dot_import && scope.qualifiers.empty()) return std::nullopt;
        return scope;
    }
    // An unexported name is visible only inside its own package, whatever the file imports.
    if (!scope.same_package) return std::nullopt;
    return scope;
}

namespace {

bool listed(const GoReferenceScope& scope, std::string_view text) {
    return std::find(scope.qualifiers.begin(), scope.qualifiers.end(), text) != scope.qualifiers.end();
}

}  // namespace

// Decides a single use whose name already matches the definition. Functions, types and variables
// end as bound or not bound; unresolved arises only for methods, where the operand's type may be
// unknown.
BindingOutcome go_selector_outcome(const GoReferenceScope& scope, const GoUse& use, const GoDefinition& definition) {
    const BindingOutcome receiver_unresolved = BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    if (!definition.receiver) {
        if (const auto* bare = std::get_if<GoUnqualified>(&use.qualifier)) {
            if (bare->locally_bound) return BindingOutcome::not_bound();
            return scope.same_package || scope.dot_import ? BindingOutcome::bound() : BindingOutcome::not_bound();
        }
        if (const auto* qualified = std::get_if<GoQualified>(&use.qualifier)) {
            // A local variable named like the import hides it, so `util.Run` is then a selector on
            // that variable.
            return !qualified->operand_is_local && listed(scope, qualified->operand) ? BindingOutcome::bound()
                                                                                     : BindingOutcome::not_bound();
        }
        return BindingOutcome::not_bound();
    }
    // Go has no bare call of a method; an unqualified name must mean something else.
    if (std::holds_alternative<GoUnqualified>(use.qualifier)) return BindingOutcome::not_bound();
    if (const auto* qualified = std::get_if<GoQualified>(&use.qualifier)) {
        // `util.Run` on an imported package names a package-level item, never a method.
        if (!qualified->operand_is_local && listed(scope, qualified->operand)) return BindingOutcome::not_bound();
        // For receiver Server, a variable of type `Server` binds only in the same package, and one
        // of type `srv.Server` only if srv is a qualifier of the definition's package. A different
        // type name gives unresolved, not a refusal, since Go promotes methods of embedded types.
        if (qualified->operand_type && qualified->operand_type->name == *definition.receiver) {
            if (!qualified->operand_type->package) {
                return scope.same_package ? BindingOutcome::bound() : receiver_unresolved;
            }
            return listed(scope, *qualified->operand_type->package) ? BindingOutcome::bound() : receiver_unresolved;
        }
        return receiver_unresolved;
    }
    return receiver_unresolved;
}

// Merges the outcomes of all matching uses from `first_line` to `last_line`, both included.
// `caller.uses` must be sorted by line, as walk_go_tree leaves it.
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
        // Uses inside the definition's own bytes, such as a recursive call, are no references to
        // it. The end byte is exclusive.
        if (own_file && use.start_byte >= definition.start_byte && use.start_byte < definition.end_byte) continue;
        const BindingOutcome outcome = go_selector_outcome(scope, use, definition);
        if (use.is_call) {
            // A call is kept even when unresolved, whereas a plain mention counts only when bound.
            if (outcome.kind != BindingKind::NotBound) merge_binding_outcome(verdict, outcome, false, use.line);
        } else if (outcome.kind == BindingKind::Bound) {
            merge_binding_outcome(verdict, outcome, true, use.line);
        }
    }
    return verdict;
}

}  // namespace quarvel
