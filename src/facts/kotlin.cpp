// The Kotlin facts walk, the lookups over facts, and the process-wide facts cache.
#include "facts/kotlin.hpp"

#include <algorithm>

#include "facts/content_cache.hpp"
#include "util/regex.hpp"
#include "util/types.hpp"

namespace quarvel {

// The match is exact and case-sensitive. Walk relies on this set to decide which declarations open
// a naming scope and which names count as known types. "typealias" is included, so a caller that
// wants types with members must exclude it, as Walk::declaration does.
bool is_kotlin_type_kind(std::string_view kind) noexcept {
    return kind == "class" || kind == "interface" || kind == "object" || kind == "companion" || kind == "typealias";
}

const KotlinDeclaration* innermost_declaration_at_line(std::span<const KotlinDeclaration> declarations,
                                                       std::string_view name, uint32_t line) {
    const KotlinDeclaration* best = nullptr;
    uint64_t best_span = 0;
    for (const auto& d : declarations) {
        if (d.name != name || d.start_line > line || line > d.end_line) continue;
        // The test keeps the unsigned subtraction from wrapping. A declaration whose end is not
        // past its start gets span 0 instead of a huge value.
        const uint64_t span = d.end_byte > d.start_byte ? d.end_byte - d.start_byte : 0;
        if (best == nullptr || span < best_span) {
            best = &d;
            best_span = span;
        }
    }
    return best;
}

// A binding counts when the offset lies in its half-open scope and is not before visible_from. The
// two limits differ for a local `val`, which is in scope from the block's start but visible after
// its own end. The result points into the caller's span.
const KotlinLocalBinding* innermost_local_binding(std::span<const KotlinLocalBinding> bindings, std::string_view name,
                                                  uint64_t offset) {
    const KotlinLocalBinding* best = nullptr;
    uint64_t best_span = 0;
    for (const auto& b : bindings) {
        if (b.name != name || b.visible_from > offset || b.scope_start > offset || offset >= b.scope_end) continue;
        const uint64_t span = b.scope_end > b.scope_start ? b.scope_end - b.scope_start : 0;
        if (best == nullptr || span < best_span) {
            best = &b;
            best_span = span;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// The walk.

namespace {

using namespace kotlin_receiver;

// Class headers the tree may have failed to yield. Compiled once; a pattern that does not compile is a
// programming error that the tests catch, and at run time the header search is then skipped. The annotations
// and modifiers are taken whole (neither can begin the keyword after them), so a line of thousands of them
// keeps no backtracking state.
const util::Regex* type_line_regex() {
    // Group 1 is the type's name, which missed_headers reads by number, so any new group must be
    // non-capturing or come later. Because the pattern is anchored at a line start, the keyword
    // may follow blanks, annotations and the listed modifiers and nothing else.
    static const std::optional<util::Regex> regex = util::Regex::try_compile(
        R"((?m)^[ \t]*(?:@\w+(?:\([^)\n]*\))?[ \t]+)*+(?:(?:public|private|internal|protected|abstract|open|sealed|data|enum|annotation|inner|value|final|fun|expect|actual)[ \t]+)*+(?:class|interface|object)[ \t]+([A-Za-z_]\w*))");
    return regex ? &*regex : nullptr;
}

// Copies the text, because the facts are kept in the cache and can outlive the source buffer that
// the views point into.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Tree-sitter rows count from 0, while lines in the facts count from 1.
uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

struct ChainEntry {
    size_t depth;  // depth of the declaration node; its descendants are deeper
    std::string name;
    KotlinVisibility visibility;
};

// Takes the lowest enumerator along the chain, so the result depends on the order of the
// enumerators in KotlinVisibility. Types without a visibility modifier are skipped, and an empty
// chain gives Public.
KotlinVisibility enclosing_visibility(const std::vector<ChainEntry>& chain) {
    KotlinVisibility out = KotlinVisibility::Public;
    for (const auto& entry : chain) {
        if (entry.visibility != KotlinVisibility::Unspecified) out = std::min(out, entry.visibility);
    }
    return out;
}

// An override without a modifier takes its visibility from the member it overrides, which this
// walk does not look up. It therefore stays Unspecified under a public chain, and otherwise takes
// the chain's visibility as its limit. Any other declaration without a modifier counts as Public,
// Kotlin's default, before it is limited by the chain.
KotlinVisibility effective_visibility(KotlinVisibility enclosing, KotlinVisibility declared, bool is_override) {
    if (is_override && declared == KotlinVisibility::Unspecified) {
        return enclosing == KotlinVisibility::Public ? KotlinVisibility::Unspecified : enclosing;
    }
    const KotlinVisibility own = declared == KotlinVisibility::Unspecified ? KotlinVisibility::Public : declared;
    return std::min(enclosing, own);
}

std::vector<std::string> chain_names(const std::vector<ChainEntry>& chain) {
    std::vector<std::string> out;
    out.reserve(chain.size());
    for (const auto& entry : chain) out.push_back(entry.name);
    return out;
}

// The nearest ancestor (parent first) of one of the kinds.
std::optional<TSNode> nearest_ancestor(std::span<const TSNode> ancestors, std::initializer_list<std::string_view> kinds) {
    // Ancestors are stored root first, so the reverse loop meets the parent first. The order of
    // the wanted kinds has no effect, since the closest node of any of them wins.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        const std::string_view kind = node_kind(*it);
        for (std::string_view want : kinds) {
            if (kind == want) return *it;
        }
    }
    return std::nullopt;
}

// The extension receiver of a function or property: the type written before its name (`fun
// Repo.save()`, `val Repo.size`). The grammar gives it no field of its own, so it is the type child that
// comes before the name; a function's result type and a property's type come after it.
std::optional<std::string_view> extension_receiver(TSNode node, std::string_view text) {
    const std::string_view node_kind_word = node_kind(node);
    if (node_kind_word != "function_declaration" && node_kind_word != "property_declaration") return std::nullopt;
    for (TSNode child : node_children(node)) {
        const std::string_view kind = node_kind(child);
        // Stopping at the name or the parameter list keeps later types out: for `fun load(): Repo`
        // the loop ends at `load`, so the result type is not taken for a receiver.
        if (kind == "simple_identifier" || kind == "variable_declaration" || kind == "function_value_parameters" ||
            kind == "multi_variable_declaration") {
            break;
        }
        if (kind == "user_type" || kind == "nullable_type" || kind == "parenthesized_type") {
            return first_user_type_name(child, text);
        }
    }
    return std::nullopt;
}

// Lists the parents under which a bare identifier is recorded as a mention whatever its position.
// Walk::references decides by position for value arguments, navigation and assignment targets.
// Call callees get their own branch there, so adding "call_expression" here would record them
// twice.
bool simple_identifier_parent_records(std::string_view kind) {
    static constexpr std::string_view KINDS[] = {
        "statements", "assignment", "range_test", "type_test", "when_subject", "function_body", "if_expression",
        "as_expression", "when_condition", "indexing_suffix", "jump_expression", "elvis_expression",
        "infix_expression", "range_expression", "check_expression", "prefix_expression", "property_delegate",
        "postfix_expression", "collection_literal", "additive_expression", "equality_expression",
        "indexing_expression", "explicit_delegation", "property_declaration", "comparison_expression",
        "control_structure_body", "disjunction_expression", "conjunction_expression", "interpolated_expression",
        "parenthesized_expression", "multiplicative_expression"};
    return std::find(std::begin(KINDS), std::end(KINDS), kind) != std::end(KINDS);
}

// Collects the facts during one preorder walk. visit must see a parent before its children, with
// the ancestors listed root first, because chain_ is kept up from the ancestor count alone. finish
// then orders the results and takes them out, so a Walk serves one tree.
class Walk {
public:
    explicit Walk(std::string_view text) : text_(text) {}

    // A type on the chain encloses just the nodes deeper than itself, so entries at the current
    // depth or below are dropped first. With a class at depth 1, its members at depth 3 keep it,
    // and the next class at depth 1 removes it. The result says whether to go on into the node's
    // children.
    bool visit(TSNode node, std::span<const TSNode> ancestors) {
        while (!chain_.empty() && chain_.back().depth >= ancestors.size()) chain_.pop_back();
        // Error and missing nodes mark their line and are then handled like any other node, so
        // whatever can be read below them still yields facts.
        if (ts_node_is_error(node) || ts_node_is_missing(node)) facts_.suspect_lines.push_back(line_of(node));

        const std::string_view kind = node_kind(node);
        if (kind == "line_comment" || kind == "multiline_comment") {
            facts_.non_code_spans.emplace_back(ts_node_start_byte(node), ts_node_end_byte(node));
            return false;
        }
        // Returning false keeps the parts of the import path from being recorded as references. A
        // header without an identifier adds no import.
        if (kind == "import_header") {
            if (auto identifier = child_of_kind(node, "identifier")) {
                KotlinImport import;
                import.path = dotted_identifier_text(*identifier, text_);
                if (auto alias = child_of_kind(node, "import_alias")) import.alias = owned(kotlin_simple_name(*alias, text_));
                import.is_wildcard = child_of_kind(node, "wildcard_import").has_value();
                import.line = line_of(node);
                facts_.imports.push_back(std::move(import));
            }
            return false;
        }
        if (kind == "package_header") {
            auto identifier = child_of_kind(node, "identifier");
            facts_.package = identifier ? std::optional<std::string>(dotted_identifier_text(*identifier, text_))
                                        : std::nullopt;
            return false;
        }
        // The walk still goes into the literal, because interpolated parts hold code whose names
        // must be recorded.
        if (kind == "string_literal" || kind == "character_literal") literal_spans(node);

        // declaration puts a type on the chain before its children are visited. In `class Repo(val
        // db: Db)` the property `db` is met later, in bindings, and so gets `Repo` as its
        // enclosing name.
        declaration(node, ancestors);
        bindings(node, ancestors);
        references(node, ancestors);
        return true;
    }

    KotlinFacts finish() && {
        // Among declarations that start at the same byte, the longer comes first, so a container
        // precedes what it holds. Equal ranges keep walk order.
        std::stable_sort(facts_.declarations.begin(), facts_.declarations.end(),
                         [](const KotlinDeclaration& a, const KotlinDeclaration& b) {
                             if (a.start_byte != b.start_byte) return a.start_byte < b.start_byte;
                             return a.end_byte > b.end_byte;
                         });
        // Walk order is not offset order: for `a.b` the navigation node records `b` at offset 2
        // before the walk reaches `a` at offset 0.
        std::stable_sort(facts_.references.begin(), facts_.references.end(),
                         [](const KotlinReference& a, const KotlinReference& b) { return a.offset < b.offset; });
        // This must run before the sort below, since it appends to suspect_lines, and std::unique
        // removes just adjacent duplicates.
        missed_headers();
        std::sort(facts_.suspect_lines.begin(), facts_.suspect_lines.end());
        facts_.suspect_lines.erase(std::unique(facts_.suspect_lines.begin(), facts_.suspect_lines.end()),
                                   facts_.suspect_lines.end());
        return std::move(facts_);
    }

private:
    // Records the literal's text around its interpolated parts. A literal at bytes 10 to 30 with
    // an interpolated child at 15 to 20 gives [10, 15) and [20, 30). Empty pieces are left out,
    // and a literal without such children gives one span, quotes included.
    void literal_spans(TSNode node) {
        uint64_t cursor = ts_node_start_byte(node);
        for (TSNode child : node_children(node)) {
            const std::string_view kind = node_kind(child);
            if (kind != "interpolated_expression" && kind != "interpolated_identifier") continue;
            if (cursor < ts_node_start_byte(child)) facts_.non_code_spans.emplace_back(cursor, ts_node_start_byte(child));
            cursor = ts_node_end_byte(child);
        }
        if (cursor < ts_node_end_byte(node)) facts_.non_code_spans.emplace_back(cursor, ts_node_end_byte(node));
    }

    void declaration(TSNode node, std::span<const TSNode> ancestors) {
        const auto kind = kotlin_declaration_kind(node);
        if (!kind) return;
        // A declaration that passes this test becomes a binding with a scope and does not enter
        // the declarations, the supertypes or the chain. One without a name or an enclosing block
        // is dropped.
        if (kotlin_ancestor_test(ancestors)) {
            auto name = kotlin_declaration_name(node, text_);
            if (!name) return;
            auto scope = nearest_ancestor(ancestors, {"statements", "function_body", "lambda_literal",
                                                      "anonymous_initializer", "control_structure_body"});
            if (!scope) return;
            KotlinLocalBinding binding;
            binding.name = std::string(*name);
            binding.declared_type = owned(kotlin_declared_type(node, text_));
            binding.initializer_call = kotlin_initializer_call(node, text_);
            // A property becomes visible at its end, so in `val x = x + 1` the `x` on the right
            // finds an outer binding. Other kinds are visible from their start, so a local
            // function can call itself.
            binding.visible_from =
                node_kind(node) == "property_declaration" ? ts_node_end_byte(node) : ts_node_start_byte(node);
            binding.scope_start = ts_node_start_byte(*scope);
            binding.scope_end = ts_node_end_byte(*scope);
            facts_.local_bindings.push_back(std::move(binding));
            return;
        }

        KotlinDeclaration d;
        d.name = std::string(kotlin_declaration_name(node, text_).value_or(std::string_view{}));
        d.kind = *kind;
        const auto modifiers = child_of_kind(node, "modifiers");
        apply_modifiers(d, modifiers);

        std::optional<TSNode> body;
        for (TSNode child : node_children(node)) {
            // The first body-like child is taken. It decides below whether a function can be
            // abstract and where the signature ends.
            const std::string_view k = node_kind(child);
            if (k == "class_body" || k == "enum_class_body" || k == "statements" || k == "function_body") {
                body = child;
                break;
            }
        }
        // A function's parent is the body node, so the declaration that owns it is the second
        // ancestor from the end. An interface function without a body is abstract with no
        // modifier, while elsewhere the word `abstract` is needed. Types and properties keep
        // is_abstract false.
        if (d.kind == "fun" && !body) {
            if (ancestors.size() >= 2 && kotlin_declaration_kind(ancestors[ancestors.size() - 2]) == "interface") {
                d.is_abstract = true;
            } else if (modifiers) {
                d.is_abstract = contains_word(*modifiers, text_, "abstract");
            }
        }
        const KotlinDeclarationEnd end = kotlin_declaration_lines(node);
        d.start_byte = ts_node_start_byte(node);
        d.start_line = line_of(node);
        d.end_byte = end.end_byte;
        d.end_line = end.end_line;

        // The counts stay unset when there is no parameter list, which differs from a list with
        // zero parameters. A default shows up as a `=` sibling right after its parameter: `(a:
        // Int, b: Int = 1)` gives total 2, defaults 1 and required 1.
        if (auto params = child_of_kind(node, "function_value_parameters")) {
            uint64_t total = 0;
            uint64_t defaults = 0;
            const std::vector<TSNode> children = node_children(*params);
            for (size_t i = 0; i < children.size(); ++i) {
                if (node_kind(children[i]) != "parameter") continue;
                if (ts_node_is_named(children[i])) ++total;
                if (i + 1 < children.size() && node_kind(children[i + 1]) == "=") ++defaults;
            }
            d.total_params = total;
            // The comparison prevents unsigned wrap-around if more defaults than named parameters
            // were counted in a damaged list.
            d.required_params = defaults > total ? 0 : total - defaults;
        }
        // Read before the type is pushed below, so a type does not list itself among its enclosing
        // names.
        d.enclosing_names = chain_names(chain_);
        d.receiver_type = owned(extension_receiver(node, text_));
        d.declared_type = owned(kotlin_declared_type(node, text_));
        d.initializer_call = kotlin_initializer_call(node, text_);

        d.signature_start = ts_node_start_byte(node);
        d.signature_end = ts_node_end_byte(node);
        // The signature stops before the body, or without one before the initializer or delegate,
        // so `val size: Int = 3` gives `val size: Int`. With neither, it runs to the node's end.
        if (body) {
            d.signature_end = ts_node_start_byte(*body);
        } else {
            for (TSNode child : node_children(node)) {
                const std::string_view k = node_kind(child);
                if (k == "=" || k == "property_delegate") {
                    d.signature_end = ts_node_start_byte(child);
                    break;
                }
            }
        }
        d.signature = normalized_source_text(text_, d.signature_start, d.signature_end);

        // A type alias has no members, so it neither joins the chain nor gets a supertype entry.
        // The other type kinds get an entry even when their supertype list is empty. The chain
        // stores the declared visibility, because enclosing_visibility combines the levels itself.
        // All this must come before `d` is moved away.
        if (is_kotlin_type_kind(d.kind) && d.kind != "typealias") {
            KotlinSupertypes supertypes{d.name, {}};
            for (TSNode child : node_children(node)) {
                if (node_kind(child) != "delegation_specifier") continue;
                if (auto name = first_user_type_name(child, text_)) supertypes.supertype_names.emplace_back(*name);
            }
            facts_.supertypes.push_back(std::move(supertypes));
            chain_.push_back({ancestors.size(), d.name, d.declared_visibility});
        }
        facts_.declarations.push_back(std::move(d));
    }

    // The effective visibility is computed even without modifiers, from the fields set just above
    // it and the current chain. It must therefore run before the declaration itself is pushed, or
    // a type would count as its own enclosure.
    void apply_modifiers(KotlinDeclaration& d, std::optional<TSNode> modifiers) const {
        if (modifiers) {
            d.declared_visibility = kotlin_visibility_of_modifiers(*modifiers, text_);
            d.is_override = contains_word(*modifiers, text_, "override");
            d.is_inner = contains_word(*modifiers, text_, "inner");
            for (std::string_view name : kotlin_annotation_names(*modifiers, text_)) d.annotations.emplace_back(name);
        }
        d.effective_visibility = effective_visibility(enclosing_visibility(chain_), d.declared_visibility, d.is_override);
    }

    // For names that hold throughout their scope: visible_from equals the scope's start, and no
    // initializer call is kept.
    void push_binding(std::string name, std::optional<std::string_view> type, TSNode scope) {
        const uint64_t start = ts_node_start_byte(scope);
        facts_.local_bindings.push_back(
            {std::move(name), owned(type), std::nullopt, start, start, ts_node_end_byte(scope)});
    }

    void bindings(TSNode node, std::span<const TSNode> ancestors) {
        const std::string_view kind = node_kind(node);
        if (kind == "parameter") {
            // The whole function or constructor node is the scope, so a parameter is also in
            // effect inside the parameter list, where default values may use it.
            auto scope = nearest_ancestor(ancestors, {"anonymous_function", "secondary_constructor", "function_declaration"});
            if (!scope) return;
            if (auto name = kotlin_simple_name(node, text_)) {
                push_binding(std::string(*name), kotlin_child_type_name(node, text_), *scope);
            }
            return;
        }
        if (kind == "lambda_parameters" || kind == "for_statement" || kind == "catch_block") {
            TSNode scope = node;
            // The parameter list covers just itself, so the scope is its parent, which also holds
            // the lambda's body. For loops and catch blocks, the node already contains the body.
            if (kind == "lambda_parameters") {
                if (ancestors.empty()) return;
                scope = ancestors.back();
            }
            for (TSNode child : node_children(node)) {
                if (node_kind(child) != "variable_declaration") continue;
                if (auto name = kotlin_simple_name(child, text_)) {
                    push_binding(std::string(*name), kotlin_child_type_name(child, text_), scope);
                }
            }
            // The caught exception's name and type are direct children of the catch block, not
            // wrapped in a variable_declaration, so the loop above does not find them.
            if (kind == "catch_block") {
                if (auto identifier = child_of_kind(node, "simple_identifier")) {
                    if (auto name = node_source_text(*identifier, text_)) {
                        push_binding(std::string(*name), kotlin_child_type_name(node, text_), scope);
                    }
                }
            }
            return;
        }
        if (kind == "class_parameter") {
            // A constructor parameter is a property when it is written with `val` or `var`, which
            // is what binding_pattern_kind marks. Plain parameters add nothing here.
            if (!child_of_kind(node, "binding_pattern_kind") || kotlin_ancestor_test(ancestors)) return;
            auto name = kotlin_simple_name(node, text_);
            if (!name) return;
            KotlinDeclaration d;
            d.name = std::string(*name);
            d.kind = "property";
            apply_modifiers(d, child_of_kind(node, "modifiers"));
            d.is_inner = false;
            d.enclosing_names = chain_names(chain_);
            d.declared_type = owned(kotlin_child_type_name(node, text_));
            d.start_byte = d.signature_start = ts_node_start_byte(node);
            d.end_byte = d.signature_end = ts_node_end_byte(node);
            d.start_line = line_of(node);
            d.end_line = ts_node_end_point(node).row + 1;
            // Here the signature is the whole parameter, including any default value, unlike that
            // of a property in a class body.
            d.signature = normalized_source_text(text_, d.start_byte, d.end_byte);
            facts_.declarations.push_back(std::move(d));
        }
    }

    // Dropping missing and empty names here upholds the rule that KotlinReference::name is never
    // empty. The offset and line come from the node passed in, so callers hand over the identifier
    // and not the whole expression.
    void push_reference(std::optional<std::string_view> name, KotlinReferenceKind kind, KotlinReceiver receiver,
                        TSNode node) {
        if (!name || name->empty()) return;
        facts_.references.push_back(
            {std::move(receiver), std::string(*name), ts_node_start_byte(node), line_of(node), kind});
    }

    std::optional<std::string_view> text_of(TSNode node) const { return node_source_text(node, text_); }

    // Describes what stands before the last dot: `repo.save` gives Named `repo`, `this.save` gives
    // This, and `load().save` gives CallResult `load`. A call whose callee is itself qualified, as
    // in `a.b().c`, gives Expression.
    KotlinReceiver navigation_receiver(TSNode navigation) const {
        if (ts_node_named_child_count(navigation) == 0) return Absent{};
        const TSNode first = ts_node_named_child(navigation, 0);
        const std::string_view kind = node_kind(first);
        if (kind == "simple_identifier" || kind == "type_identifier") {
            if (auto name = text_of(first)) return Named{std::string(*name)};
            return Expression{};
        }
        if (kind == "this_expression") return This{};
        if (kind == "call_expression") {
            if (ts_node_named_child_count(first) > 0) {
                const TSNode callee = ts_node_named_child(first, 0);
                if (node_kind(callee) == "simple_identifier") {
                    if (auto name = text_of(callee)) return CallResult{std::string(*name)};
                }
            }
            return Expression{};
        }
        if (kind == "navigation_expression") {
            std::vector<std::string> collected;
            TSNode current = first;
            // Collects names from the inside out, hence the reverse at the end. For `this.a.b.c`
            // the receiver is `this.a.b`: the loop gathers `b`, `a`, `this` and returns the path
            // `this`, `a`, `b`. A link that is not a plain name turns the whole receiver into
            // Expression, so no partial path is returned.
            for (;;) {
                auto suffix = child_of_kind(current, "navigation_suffix");
                if (!suffix) return Expression{};
                auto identifier = child_of_kind(*suffix, "simple_identifier");
                if (!identifier) return Expression{};
                auto name = text_of(*identifier);
                if (!name) return Expression{};
                collected.emplace_back(*name);
                if (ts_node_named_child_count(current) == 0) return Expression{};
                current = ts_node_named_child(current, 0);
                const std::string_view inner = node_kind(current);
                if (inner == "navigation_expression") continue;
                if (inner == "simple_identifier") {
                    auto head = text_of(current);
                    if (!head) return Expression{};
                    collected.emplace_back(*head);
                } else if (inner == "this_expression") {
                    collected.emplace_back("this");
                } else {
                    return Expression{};
                }
                break;
            }
            std::reverse(collected.begin(), collected.end());
            return Path{std::move(collected)};
        }
        return Expression{};
    }

    void references(TSNode node, std::span<const TSNode> ancestors) {
        const std::string_view kind = node_kind(node);
        if (kind == "user_type") {
            std::vector<TSNode> types;
            for (TSNode child : node_children(node)) {
                if (node_kind(child) == "type_identifier") types.push_back(child);
            }
            if (types.empty()) return;
            KotlinReceiver receiver = Absent{};
            // For `Map.Entry` one reference is recorded, `Entry` with the path `Map`; the
            // qualifier gets no reference of its own. Type arguments are separate user_type nodes
            // that the walk reaches later.
            if (types.size() >= 2) {
                std::vector<std::string> segments;
                for (size_t i = 0; i + 1 < types.size(); ++i) {
                    if (auto t = text_of(types[i])) segments.emplace_back(*t);
                }
                receiver = Path{std::move(segments)};
            }
            push_reference(text_of(types.back()), KotlinReferenceKind::Type, std::move(receiver), types.back());
            return;
        }
        if (kind == "call_expression") {
            if (ts_node_named_child_count(node) == 0) return;
            const TSNode callee = ts_node_named_child(node, 0);
            // Handles just unqualified calls such as `save()`. For `repo.save()` the callee is a
            // navigation expression, which the last branch records as a call.
            if (node_kind(callee) == "simple_identifier") {
                push_reference(text_of(callee), KotlinReferenceKind::Call, Absent{}, callee);
            }
            return;
        }
        if (kind == "simple_identifier") {
            if (ancestors.empty()) return;
            const TSNode parent = ancestors.back();
            const std::string_view parent_kind = node_kind(parent);
            bool record = simple_identifier_parent_records(parent_kind);
            const bool first_named =
                ts_node_named_child_count(parent) > 0 && ts_node_eq(ts_node_named_child(parent, 0), node);
            // In `f(name = value)` the argument has two named children and the first is a
            // parameter label, not a mention, so it is skipped. In `f(x)` the first is the sole
            // child and is recorded.
            if (parent_kind == "value_argument") record = !(first_named && ts_node_named_child_count(parent) >= 2);
            // Just the head of the chain is recorded here. The name after the dot sits in a
            // navigation_suffix and is recorded by the navigation branch with its receiver.
            if (parent_kind == "navigation_expression" || parent_kind == "directly_assignable_expression") {
                record = first_named;
            }
            if (record) push_reference(text_of(node), KotlinReferenceKind::Name, Absent{}, node);
            return;
        }
        if (kind == "callable_reference") {
            const std::vector<TSNode> named = node_named_children(node);
            if (named.empty()) return;
            KotlinReceiver receiver = Absent{};
            // `Repo::save` gives two references: `Repo` as a name, and `save` as a callable
            // reference with receiver `Repo`. `::save` has one named child and gives the second
            // with no receiver.
            if (named.size() >= 2) {
                push_reference(text_of(named.front()), KotlinReferenceKind::Name, Absent{}, named.front());
                if (auto first = text_of(named.front())) receiver = Named{std::string(*first)};
            }
            push_reference(text_of(named.back()), KotlinReferenceKind::CallableReference, std::move(receiver),
                           named.back());
            return;
        }
        if (kind == "interpolated_identifier") {
            push_reference(text_of(node), KotlinReferenceKind::Name, Absent{}, node);
            return;
        }
        if (kind == "navigation_expression" || kind == "directly_assignable_expression") {
            auto suffix = child_of_kind(node, "navigation_suffix");
            if (!suffix) return;
            auto identifier = child_of_kind(*suffix, "simple_identifier");
            if (!identifier) return;
            KotlinReferenceKind reference_kind = KotlinReferenceKind::Name;
            if (!ancestors.empty()) {
                const TSNode parent = ancestors.back();
                // The member is a call only when this expression is the callee, the parent's first
                // named child. In `a.b().c`, `b` is recorded as a Call and `c` as a Name.
                if (node_kind(parent) == "call_expression" && ts_node_named_child_count(parent) > 0 &&
                    ts_node_eq(ts_node_named_child(parent, 0), node)) {
                    reference_kind = KotlinReferenceKind::Call;
                }
            }
            push_reference(text_of(*identifier), reference_kind, navigation_receiver(node), *identifier);
        }
    }

    // Searches the text for type headers and marks the line of each whose name the walk did not
    // record; no declaration is made up for it. The comparison is by name alone, so a known type
    // or local binding of that name anywhere in the text keeps the line unmarked.
    void missed_headers() {
        const util::Regex* regex = type_line_regex();
        if (regex == nullptr) return;
        StringSet known;
        for (const auto& d : facts_.declarations) {
            if (is_kotlin_type_kind(d.kind)) known.insert(d.name);
        }
        for (const auto& b : facts_.local_bindings) known.insert(b.name);
        const std::string decoded = utf8_lossy(text_);
        size_t counted_to = 0;
        uint32_t line = 1;
        for (const util::Match& match : regex->find_all(decoded)) {
            if (!match.has(1)) continue;
            const size_t s = match.groups[1]->begin;
            bool in_non_code = false;
            for (const auto& [start, end] : facts_.non_code_spans) {
                if (start <= s && s < end) {
                    in_non_code = true;
                    break;
                }
            }
            if (in_non_code || known.contains(match.str(decoded, 1))) continue;
            line += static_cast<uint32_t>(std::count(decoded.begin() + static_cast<ptrdiff_t>(counted_to),
                                                     decoded.begin() + static_cast<ptrdiff_t>(s), '\n'));
            counted_to = s;
            facts_.suspect_lines.push_back(line);
        }
    }

    // A view, not a copy: the text must outlive the Walk and be the one the tree was parsed from,
    // since node byte offsets index into it.
    std::string_view text_;
    KotlinFacts facts_;
    // The enclosing types, outermost first. Depths strictly increase, because visit drops entries
    // of equal or greater depth before a new one is pushed, so trimming from the back is enough.
    std::vector<ChainEntry> chain_;
};

}  // namespace

KotlinFacts walk_kotlin_tree(TSNode root, std::string_view text) {
    Walk walk(text);
    walk_preorder(root, [&](TSNode node, std::span<const TSNode> ancestors) { return walk.visit(node, ancestors); });
    return std::move(walk).finish();
}

// ---------------------------------------------------------------------------------------------
// The facts cache.

namespace {

// The local static is built on first use, with initialization that C++ makes thread-safe, and is
// shared by the four functions below.
facts::ContentCache<KotlinFacts>& facts_cache() {
    static facts::ContentCache<KotlinFacts> cache(KOTLIN_FACTS_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

SharedKotlinFacts cached_kotlin_facts(std::string_view text) { return facts_cache().find(text); }

// Walks the tree on each call without looking in the cache first, so callers should try
// cached_kotlin_facts before parsing. The returned pointer shares ownership, so the facts stay
// valid for its holder even after the cache is cleared.
SharedKotlinFacts extract_kotlin_facts(const TSTree* tree, std::string_view text) {
    auto facts = std::make_shared<const KotlinFacts>(walk_kotlin_tree(ts_tree_root_node(tree), text));
    facts_cache().put(text, facts);
    return facts;
}

size_t kotlin_facts_cache_size() { return facts_cache().size(); }

void clear_kotlin_facts_cache() { facts_cache().clear(); }

}  // namespace quarvel
