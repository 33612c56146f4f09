// The Go text scan of the context road, the syntax-tree walk of the name-binding road, and the facts caches.
#include "facts/go.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "facts/content_cache.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/syntax_nodes.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// The context road.

namespace {

// One import spec at the start of the searched text: an optional alias, "." or "_", then the quoted path.
const util::Regex& import_spec_re() {
    // Without the multi-line flag, ^ fits just the start of the piece handed in. For `str
    // "strings"` the optional group takes `str ` and group 1 yields strings; a backquoted path
    // does not match.
    static const util::Regex re(R"re(^\s*(?:\w+\s+|\.\s+|_\s+)?"([^"]+)")re");
    return re;
}
const util::Regex& package_re() {
    static const util::Regex re(R"re((?m)^\s*package\s+(\w+))re");
    return re;
}
const util::Regex& type_decl_re() {
    // The name must follow the keyword directly, so names inside a `type ( ... )` group are not
    // picked up here.
    static const util::Regex re(R"re((?m)^\s*type\s+([A-Z]\w*))re");
    return re;
}
const util::Regex& func_decl_re() {
    // The optional group steps over a receiver: `func (s *Server) Run(` yields Run. The closing
    // `\(` ensures that a parameter list follows the name.
    static const util::Regex re(R"re((?m)^\s*func\s+(?:\([^)]*\)\s+)?([A-Z]\w*)\s*\()re");
    return re;
}
const util::Regex& init_func_re() {
    // No receiver group is allowed here, so a method called init does not count as a package
    // initialiser.
    static const util::Regex re(R"re((?m)^\s*func\s+init\s*\()re");
    return re;
}

// A piece that holds no spec adds nothing, which lets the caller pass blank lines, comment lines
// and empty remainders without checking them first.
void add_spec(std::string_view piece, StringSet& out) {
    if (auto m = import_spec_re().find(piece)) out.emplace(m->str(piece, 1));
}

// Scans the text line by line with one piece of state, in_block, which says that an import list
// opened earlier is still open. The scan runs to the end of the text instead of stopping at the
// first declaration, since a fragment may start anywhere.
StringSet import_paths_of(std::string_view text) {
    StringSet out;
    bool in_block = false;
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view raw; reader.next(raw);) {
        const std::string_view line = trim_start_unicode_white_space(raw);
        if (in_block) {
            // A list left open by an earlier line ends at a line that begins with the parenthesis;
            // until then a line is read as one spec.
            if (line.starts_with(')')) in_block = false;
            else add_spec(line, out);
            continue;
        }
        if (!line.starts_with("import")) continue;
        // 6 is the length of "import". What remains is either one spec or an opened list.
        std::string_view rest = trim_start_unicode_white_space(line.substr(6));
        if (!rest.starts_with('(')) {
            add_spec(rest, out);
            continue;
        }
        // A spec list opened on the import line: the specs written on it are read, and only a list that
        // this line does not close goes on over the following lines.
        std::string_view inner = rest.substr(1);
        const size_t close = inner.find(')');
        if (close == std::string_view::npos) in_block = true;
        else inner = inner.substr(0, close);
        size_t at = 0;
        // Cuts the list at semicolons and reads the last piece too. For `import ("a"; b "c")`,
        // inner is `"a"; b "c"`, the pieces are `"a"` and ` b "c"`, and the paths a and c are
        // added. A bare `import (` gives one empty piece, which adds nothing.
        for (;;) {
            const size_t semicolon = inner.find(';', at);
            add_spec(inner.substr(at, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - at), out);
            if (semicolon == std::string_view::npos) break;
            at = semicolon + 1;
        }
    }
    return out;
}

// Collects group 1 of the matches in the text; a name declared twice is kept once because the
// result is a set.
StringSet group1_set(const util::Regex& re, std::string_view text) {
    StringSet out;
    re.for_each(text, [&](const util::Match& m) {
        out.emplace(m.str(text, 1));
        return true;
    });
    return out;
}

// A function-local static is built on the first call, and the language makes that construction
// safe between threads.
facts::ContentCache<GoTextFacts>& text_cache() {
    static facts::ContentCache<GoTextFacts> cache(GO_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

// Kept apart from text_cache because the two roads store different facts under the same text;
// filling or emptying one leaves the other as it was.
facts::ContentCache<GoFileBindings>& tree_cache() {
    static facts::ContentCache<GoFileBindings> cache(GO_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

// Runs independent passes over the same text, so the order of the steps does not matter. Without a
// package clause, package stays unset rather than empty.
GoTextFacts read_go_text_facts(std::string_view text) {
    GoTextFacts facts;
    if (auto m = package_re().find(text)) facts.package = std::string(m->str(text, 1));
    facts.import_paths = import_paths_of(text);
    facts.type_names = group1_set(type_decl_re(), text);
    facts.func_names = group1_set(func_decl_re(), text);
    facts.declares_init = init_func_re().find(text).has_value();
    return facts;
}

// Reading a text cannot fail, so this result is not null, unlike that of go_file_facts, which has
// to cope with failed parses and stopped runs.
SharedGoTextFacts go_text_facts(std::string_view text) { return text_cache().get(text, read_go_text_facts); }

// ---------------------------------------------------------------------------------------------
// The name-binding road.

namespace {

using GoLocalScope = StringMap<std::optional<GoTypeName>>;
using SharedScope = std::shared_ptr<const GoLocalScope>;

// The node's text; empty when its bytes are not valid UTF-8.
std::string node_text(TSNode node, std::string_view text) {
    const std::string_view bytes = node_bytes(node, text);
    return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
}

uint32_t node_line(TSNode node) { return ts_node_start_point(node).row + 1; }

std::optional<TSNode> field(TSNode node, std::string_view name) { return node_field(node, name); }

// The children of `node` that carry the grammar field `name`, in child order.
std::vector<TSNode> field_children(TSNode node, std::string_view name) {
    // A field may repeat: in `var a, b int` both a and b carry the field "name", and a single
    // lookup would give just one of them.
    std::vector<TSNode> out;
    const uint32_t count = ts_node_child_count(node);
    for (uint32_t i = 0; i < count; ++i) {
        const char* field_name = ts_node_field_name_for_child(node, i);
        // Children without a field, such as commas, report a null name, which must be ruled out
        // before the comparison reads it as a string.
        if (field_name != nullptr && name == field_name) out.push_back(ts_node_child(node, i));
    }
    return out;
}

bool same_node(std::optional<TSNode> a, TSNode b) { return a && ts_node_eq(*a, b); }

// Reduces a type expression to the name that methods hang on, dropping pointers, parentheses and
// type arguments. `*pkg.List[int]` goes from pointer_type to generic_type to qualified_type and
// ends as name List, package pkg. Slices, maps, function types and other kinds give none.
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

// Infers a type from a value only where the literal spells it out: `T{}` and `&pkg.T{}` give T and
// pkg.T. A call, a constant or another variable gives none, as its type would need more than this
// text.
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
    // Copied, because the outer map is shared with entries still waiting on the walk's stack. The
    // copy is also what lets a closure see the names of the function around it.
    auto scope = std::make_shared<GoLocalScope>(outer);
    std::vector<TSNode> stack{function};
    while (!stack.empty()) {
        const TSNode node = stack.back();
        stack.pop_back();
        const std::string_view kind = node_kind(node);
        // A receiver is a parameter_declaration too, so `func (s *Server)` binds s to Server; this
        // is what later gives `s.Run()` an operand type.
        if (kind == "var_spec" || kind == "const_spec" || kind == "parameter_declaration" ||
            kind == "variadic_parameter_declaration") {
            std::optional<GoTypeName> declared;
            // A written type holds for every name of the spec: `var a, b T` gives both T.
            if (auto type = field(node, "type")) declared = go_type_name(*type, text);
            std::vector<TSNode> values;
            if (auto value = field(node, "value")) values = node_named_children(*value);
            const std::vector<TSNode> names = field_children(node, "name");
            for (size_t i = 0; i < names.size(); ++i) {
                std::optional<GoTypeName> type = declared;
                // Without a usable written type, names and values are paired by position: `var a,
                // b = X{}, &Y{}` gives a the type X and b the type Y.
                if (!type && i < values.size()) type = go_value_type(values[i], text);
                // A name of unknown type is still stored, with none as its type. It has to hide an
                // outer binding of the same name, and its presence alone marks a use as local.
                scope->insert_or_assign(node_text(names[i], text), std::move(type));
            }
        } else if (kind == "short_var_declaration" || kind == "range_clause") {
            std::vector<TSNode> values;
            // A range clause leaves values empty, so its targets are bound without a type.
            if (kind == "short_var_declaration") {
                if (auto right = field(node, "right")) values = node_named_children(*right);
            }
            if (auto left = field(node, "left")) {
                const std::vector<TSNode> targets = node_named_children(*left);
                for (size_t i = 0; i < targets.size(); ++i) {
                    // A target such as `x.f` in a range clause with plain assignment binds no new
                    // name.
                    if (node_kind(targets[i]) != "identifier") continue;
                    std::optional<GoTypeName> type;
                    // In `a, b := f()` there is one value for two targets: a gets no type because
                    // the value is a call, b because no value stands at its position. Both names
                    // are bound all the same.
                    if (i < values.size()) type = go_value_type(values[i], text);
                    scope->insert_or_assign(node_text(targets[i], text), std::move(type));
                }
            }
        }
        for (TSNode child : node_named_children(node)) {
            // The test is on children, not on the popped node, so a function literal passed in as
            // the start is itself walked while those nested in it are skipped.
            if (node_kind(child) != "func_literal") stack.push_back(child);
        }
    }
    return scope;
}

// How many nodes the walk visits between two polls of the run.
constexpr uint64_t WALK_POLL_STRIDE = 4096;

// A node waiting to be visited, with the context it inherits from its ancestors. Siblings point to
// one scope map, so the map is copied per function and not per node.
struct Pending {
    TSNode node;
    TSNode parent;          // null for the root
    SharedScope scope;
    bool file_scope;        // the nearest source_file / function ancestor is a source_file
    bool method_receiver;   // the nearest parameter_list ancestor is a method's receiver list
};

// Parents under which an identifier is not recorded as a use of its own. Under a
// selector_expression it is the operand, which the selector branch of the walk keeps as the
// qualifier of the field's use.
const std::string_view UNRECORDED_IDENTIFIER_PARENTS[] = {
    "var_spec", "const_spec", "labeled_statement", "selector_expression", "function_declaration",
    "parameter_declaration", "variadic_parameter_declaration"};

bool identifier_recorded(TSNode parent) {
    const std::string_view parent_kind = node_kind(parent);
    for (std::string_view kind : UNRECORDED_IDENTIFIER_PARENTS) {
        if (parent_kind == kind) return false;
    }
    // The key of a keyed element in a composite literal.
    if (parent_kind == "literal_element" && ts_node_is_null(ts_node_prev_named_sibling(parent)) &&
        node_kind(ts_node_parent(parent)) == "keyed_element") {
        // In `T{Name: v}`, Name is the first element under keyed_element and is skipped, while v
        // has an element before it and is recorded. In `T{v}` the element's parent is not a
        // keyed_element, so v is recorded too.
        return false;
    }
    return true;
}

// True for f in `f(x)` but not for x, whose parent is the argument list. For `s.Run()` the caller
// passes the whole selector, since that is the node in the function position.
bool is_call_function(TSNode node, TSNode parent) {
    return node_kind(parent) == "call_expression" && same_node(field(parent, "function"), node);
}

// The span is the whole declaring node, not just the name. The end byte is exclusive, while the
// end line is the line holding the end point.
GoDeclaration declaration_at(std::string name, std::optional<std::string> receiver, TSNode span) {
    return {std::move(name),
            std::move(receiver),
            ts_node_start_byte(span),
            ts_node_end_byte(span),
            ts_node_start_point(span).row + 1,
            ts_node_end_point(span).row + 1};
}

}  // namespace

namespace {

// Puts the uses in line order, then by start byte, keeping the walk's order among equals. The positions are
// sorted, not the uses (each holds strings): a file of a hundred thousand functions has several hundred
// thousand uses, whose own sort took a fifth of a second without a poll. False once the run stopped.
bool order_uses(StopToken& stop, std::vector<GoUse>& uses) {
    struct Position {
        uint32_t line;
        uint64_t start_byte;
        size_t index;
    };
    // The sort below runs without a poll, so the run is checked once before it starts.
    if (!poll_run(stop, 0, 1)) return false;
    std::vector<Position> order;
    order.reserve(uses.size());
    for (size_t i = 0; i < uses.size(); ++i) order.push_back({uses[i].line, uses[i].start_byte, i});
    std::sort(order.begin(), order.end(), [](const Position& a, const Position& b) {
        // The index as last key keeps the walk's order among equal positions, which std::sort
        // alone does not promise.
        return std::tie(a.line, a.start_byte, a.index) < std::tie(b.line, b.start_byte, b.index);
    });
    std::vector<GoUse> sorted;
    sorted.reserve(uses.size());
    for (const Position& p : order) {
        if (!poll_run(stop, sorted.size(), WALK_POLL_STRIDE)) return false;
        // Moves strings out of the input, so a stop in mid-loop leaves uses partly emptied; a
        // caller that gets false must drop them, as walk_go_tree does.
        sorted.push_back(std::move(uses[p.index]));
    }
    uses = std::move(sorted);
    return true;
}

}  // namespace

// Visits the tree with an explicit stack, so deep nesting costs heap rather than call stack. The
// last child is popped first, which gives imports and declarations their last-to-first order; uses
// are sorted at the end. A null root yields empty bindings, whereas none is kept for a stopped
// run.
std::optional<GoFileBindings> walk_go_tree(StopToken& stop, TSNode root, std::string_view text) {
    GoFileBindings out;
    if (ts_node_is_null(root)) return out;
    std::vector<Pending> stack{{root, TSNode{}, std::make_shared<GoLocalScope>(), false, false}};
    for (uint64_t visited = 0; !stack.empty(); ++visited) {
        if (!poll_run(stop, visited, WALK_POLL_STRIDE)) return std::nullopt;
        Pending entry = std::move(stack.back());
        stack.pop_back();
        const TSNode node = entry.node;
        const TSNode parent = entry.parent;
        const std::string_view kind = node_kind(node);
        const std::string_view parent_kind = node_kind(parent);
        // A function node swaps this handle for a new scope below, which then goes to its
        // children; siblings still on the stack keep the old one.
        SharedScope scope = entry.scope;

        if (kind == "package_clause") {
            if (ts_node_named_child_count(node) > 0) out.package = node_text(ts_node_named_child(node, 0), text);
        } else if (kind == "import_spec") {
            if (auto path = field(node, "path")) {
                std::string_view quoted = node_bytes(*path, text);
                // An import whose path is not valid UTF-8 is still listed, with an empty path.
                if (!is_valid_utf8(quoted)) quoted = {};
                while (!quoted.empty() && (quoted.front() == '"' || quoted.front() == '`')) quoted.remove_prefix(1);
                while (!quoted.empty() && (quoted.back() == '"' || quoted.back() == '`')) quoted.remove_suffix(1);
                GoImport import{std::string(quoted), std::nullopt};
                if (auto name = field(node, "name")) import.alias = node_text(*name, text);
                out.imports.push_back(std::move(import));
            }
        } else if (kind == "var_spec" || kind == "const_spec") {
            // Variables inside a function are not declarations of the file; open_function_scope
            // has already bound them as local names.
            if (entry.file_scope) {
                // The names of `var a, b = 1, 2` become two declarations that share the span of
                // the whole spec.
                for (TSNode name : field_children(node, "name")) {
                    out.declarations.push_back(declaration_at(node_text(name, text), std::nullopt, node));
                }
            }
        } else if (kind == "type_spec" || kind == "type_alias") {
            auto name = field(node, "name");
            if (entry.file_scope && name) {
                std::string type_name = node_text(*name, text);
                out.declarations.push_back(declaration_at(type_name, std::nullopt, node));
                // Interface methods are stored with the interface's name as receiver, in the same
                // form as the methods of a concrete type.
                if (auto type = field(node, "type"); type && node_kind(*type) == "interface_type") {
                    for (TSNode member : node_named_children(*type)) {
                        // Embedded interfaces and type constraints are not methods and add no
                        // declaration.
                        if (node_kind(member) != "method_elem") continue;
                        if (auto method = field(member, "name")) {
                            out.declarations.push_back(declaration_at(node_text(*method, text), type_name, member));
                        }
                    }
                }
            }
        } else if (is_function_kind(kind)) {
            // The scope is complete before the children are visited, because they come off the
            // stack in reverse order and could not collect it in time.
            scope = open_function_scope(node, *scope, text);
            // A function literal has no name: it opens a scope but adds no declaration.
            if (auto name = field(node, "name")) {
                std::optional<std::string> receiver;
                if (parent_kind == "source_file") {
                    if (auto list = field(node, "receiver"); list && ts_node_named_child_count(*list) > 0) {
                        // For `func (s *Server) Run()` the first entry of the list has type
                        // `*Server`, so the receiver becomes Server without the pointer.
                        if (auto type = field(ts_node_named_child(*list, 0), "type")) {
                            if (auto type_name = go_type_name(*type, text)) receiver = std::move(type_name->name);
                        }
                    }
                }
                out.declarations.push_back(declaration_at(node_text(*name, text), std::move(receiver), node));
            }
        } else if (kind == "identifier") {
            if (identifier_recorded(parent)) {
                std::string name = node_text(node, text);
                // The scope covers the whole function, so a name bound anywhere in it counts as
                // local at each of its uses there, whatever the line order.
                const bool local = scope->contains(name);
                out.uses.push_back({std::move(name), GoUnqualified{local}, ts_node_start_byte(node), node_line(node),
                                    is_call_function(node, parent)});
            }
        } else if (kind == "type_identifier") {
            // The name in `pkg.T` is left to the qualified_type branch, which records it together
            // with its package; taking it here as well would list it twice. A method's receiver
            // type belongs to the declaration and is not a use.
            if (parent_kind != "qualified_type" && parent_kind != "type_alias" && parent_kind != "type_spec" &&
                !entry.method_receiver) {
                out.uses.push_back(
                    {node_text(node, text), GoUnqualified{false}, ts_node_start_byte(node), node_line(node), false});
            }
        } else if (kind == "qualified_type") {
            auto package = field(node, "package");
            auto name = field(node, "name");
            if (!entry.method_receiver && package && name) {
                // Placed at the name rather than the package, so in `pkg.T` the use starts at T.
                out.uses.push_back({node_text(*name, text), GoQualified{node_text(*package, text), std::nullopt, false},
                                    ts_node_start_byte(*name), node_line(*name), false});
            }
        } else if (kind == "selector_expression") {
            auto field_node = field(node, "field");
            auto operand = field(node, "operand");
            if (field_node && operand) {
                // Stays in place when the operand is not a plain identifier. In `a.b.c` the outer
                // selector records c with a complex operand, and the inner one, visited later,
                // records b with operand a.
                GoQualifier qualifier = GoComplexOperand{};
                if (node_kind(*operand) == "identifier") {
                    std::string operand_text = node_text(*operand, text);
                    GoQualified qualified{operand_text, std::nullopt, false};
                    // An operand missing from the scope may be an import or a package-level name.
                    // One that is found is local even when its type is none.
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
            child_file_scope = false;
        }
        bool child_receiver = entry.method_receiver;
        if (kind == "parameter_list") {
            // Each parameter list sets the flag afresh, so the ordinary parameters of a method, or
            // a function type nested in its receiver list, do not inherit true.
            child_receiver = parent_kind == "method_declaration" && same_node(field(parent, "receiver"), node);
        }
        for (TSNode child : node_named_children(node)) {
            stack.push_back({child, node, scope, child_file_scope, child_receiver});
        }
    }
    // Line order is a contract: go_fragment_verdict searches the uses by binary search, and
    // GoResolver::name_index drops repeated lines by looking at the last one.
    if (!order_uses(stop, out.uses)) return std::nullopt;
    return out;
}

// Uses find and put instead of ContentCache::get because the work may fail, and a failure must not
// be stored: a later run with more time can then try again. Two threads that miss together may
// both parse the text.
SharedGoFileBindings go_file_facts(StopToken& stop, std::string_view text) {
    if (SharedGoFileBindings hit = tree_cache().find(text)) return hit;
    const TSLanguage* language = grammar_language("go");
    if (language == nullptr) return nullptr;
    TreePtr tree = parse_with_deadline("go", language, text, stop);
    if (!tree) return nullptr;
    // The nodes refer into the tree, so it must outlive the walk. The bindings hold their own
    // strings and outlive both tree and text.
    std::optional<GoFileBindings> walked = walk_go_tree(stop, ts_tree_root_node(tree.get()), text);
    if (!walked) return nullptr;
    auto facts = std::make_shared<const GoFileBindings>(std::move(*walked));
    tree_cache().put(text, facts);
    return facts;
}

// A text read by both roads counts twice, so the sum can exceed the limit of a single cache.
size_t go_facts_cache_size() { return text_cache().size() + tree_cache().size(); }
// Facts already handed out stay valid, because their holders share ownership.
void clear_go_facts_cache() {
    text_cache().clear();
    tree_cache().clear();
}

}  // namespace quarvel
