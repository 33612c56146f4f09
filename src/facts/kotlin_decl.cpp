/*
 * Answers questions about single Kotlin syntax nodes by comparing node kind strings and slicing
 * the source text, keeping no state between calls. Most name and type lookups end in
 * node_source_text, which refuses bytes that are not valid UTF-8, so a missing child and an
 * undecodable one both come back as nullopt. The string_view results point into the caller's text
 * or at string literals, so that text must outlive them. Locality is decided by climbing ancestors
 * until one kind settles the question, either through parent links or over a ready-made ancestor
 * list.
 */
#include "facts/kotlin_decl.hpp"

#include <algorithm>

#include "util/syntax_nodes.hpp"
#include "util/types.hpp"
#include "util/text.hpp"

namespace quarvel {

// Strips whole runs of backticks at either end, not just one pair. The emptiness checks keep
// front() and back() valid, so text made only of backticks ends up empty.
std::string_view strip_backticks(std::string_view s) {
    while (!s.empty() && s.front() == '`') s.remove_prefix(1);
    while (!s.empty() && s.back() == '`') s.remove_suffix(1);
    return s;
}

namespace {

// Uses an explicit stack rather than recursion, so deep trees do not grow the call stack.
std::optional<TSNode> first_user_type(TSNode node) {
    // Pre-order: the node itself, then each child subtree left to right.
    std::vector<TSNode> stack{node};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        if (node_kind(n) == "user_type") return n;
        auto children = node_children(n);
        // Pushed in reverse so that the leftmost child is popped next, which is what makes the
        // walk pre-order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return std::nullopt;
}

}  // namespace

// The kind word is chosen from the node kind, except that classes and interfaces share
// class_declaration. They are told apart by an "interface" keyword among the direct children, so
// node_children has to yield keyword tokens as well as named nodes.
std::optional<std::string_view> kotlin_declaration_kind(TSNode node) {
    std::string_view kind = node_kind(node);
    if (kind == "type_alias") return "typealias";
    if (kind == "companion_object") return "companion";
    if (kind == "class_declaration") {
        for (TSNode child : node_children(node)) {
            if (node_kind(child) == "interface") return "interface";
        }
        return "class";
    }
    if (kind == "object_declaration") return "object";
    if (kind == "function_declaration") return "fun";
    if (kind == "property_declaration") return "property";
    if (kind == "secondary_constructor") return "constructor";
    return std::nullopt;
}

std::optional<std::string_view> kotlin_declaration_name(TSNode node, std::string_view text) {
    std::string_view kind = node_kind(node);
    if (kind == "companion_object") {
        // A named companion keeps its own name; the literal below is the fallback and does not
        // point into text.
        if (auto name = kotlin_simple_name(node, text)) return name;
        return "Companion";
    }
    if (kind == "property_declaration") {
        // The name sits one level down, inside variable_declaration. A property without such a
        // child has no single name, so the result is none.
        auto variable = child_of_kind(node, "variable_declaration");
        if (!variable) return std::nullopt;
        return kotlin_simple_name(*variable, text);
    }
    if (kind == "secondary_constructor") {
        // A constructor has no name of its own, so the nearest enclosing class or object supplies
        // it. The climb ends at that first match, even when its name turns out to be missing.
        for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up)) {
            std::string_view k = node_kind(up);
            if (k == "class_declaration" || k == "object_declaration") return kotlin_simple_name(up, text);
        }
        return std::nullopt;
    }
    return kotlin_simple_name(node, text);
}

KotlinDeclarationEnd kotlin_declaration_lines(TSNode node) {
    // Tree-sitter rows count from 0, hence the + 1; the byte offset is exclusive and needs no
    // shift.
    KotlinDeclarationEnd end{ts_node_end_point(node).row + 1, ts_node_end_byte(node)};
    if (node_kind(node) != "property_declaration") return end;
    // Accessors are read as siblings after the property, not as its children. The run ends at the
    // first named sibling of another kind, so accessors further on are not taken in. With a
    // property on row 4 and a getter ending on row 6, end_line becomes 7.
    for (TSNode sibling = ts_node_next_named_sibling(node); !ts_node_is_null(sibling);
         sibling = ts_node_next_named_sibling(sibling)) {
        std::string_view kind = node_kind(sibling);
        if (kind != "getter" && kind != "setter") break;
        end.end_line = ts_node_end_point(sibling).row + 1;
        end.end_byte = ts_node_end_byte(sibling);
    }
    return end;
}

namespace {

// 1: local, 0: not local, -1: not decisive.
int ancestor_verdict(TSNode up) {
    std::string_view kind = node_kind(up);
    if (kind == "class_body" || kind == "enum_class_body" || kind == "source_file") return 0;
    if (kind == "function_body" || kind == "lambda_literal" || kind == "anonymous_initializer" ||
        kind == "secondary_constructor" || kind == "getter" || kind == "setter") {
        return 1;
    }
    return -1;
}

}  // namespace

// The nearest decisive ancestor wins. A method of a class declared inside a function meets
// class_body before function_body and is therefore not local. Running out of ancestors also means
// not local.
bool kotlin_ancestor_test(TSNode node) {
    for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up)) {
        int verdict = ancestor_verdict(up);
        if (verdict >= 0) return verdict == 1;
    }
    return false;
}

bool kotlin_ancestor_test(std::span<const TSNode> ancestors) {
    // The list holds the parent last, so it is read backwards to meet the nearest ancestor first,
    // as the parent-link overload does.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        int verdict = ancestor_verdict(*it);
        if (verdict >= 0) return verdict == 1;
    }
    return false;
}

// Differs from kotlin_ancestor_test only in lambdas: one is remembered in in_lambda instead of
// settling the answer, and the climb goes on. In "val f = { fun g() {} }" the lambda sets the flag
// and the property_declaration above it then gives true.
bool kotlin_local_function(std::span<const TSNode> ancestors) {
    bool in_lambda = false;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        const std::string_view kind = node_kind(*it);
        // Tested before the lambda flag is used, so a class body or the file root reached first
        // overrides a lambda seen below it.
        if (kind == "class_body" || kind == "enum_class_body" || kind == "source_file") return false;
        // Has to come before the ancestor_verdict call, which would report a lambda as local at
        // once.
        if (kind == "lambda_literal") {
            in_lambda = true;
            continue;
        }
        // A lambda counts once a declaration holds it: its body, initializer or accessor.
        if (in_lambda && (kind == "property_declaration" || kind == "function_declaration")) return true;
        if (ancestor_verdict(*it) == 1) return true;
    }
    return false;
}

std::optional<std::string_view> kotlin_simple_name(TSNode node, std::string_view text) {
    for (TSNode child : node_children(node)) {
        std::string_view kind = node_kind(child);
        if (kind == "simple_identifier" || kind == "type_identifier") {
            // Only the first identifier child is tried; if its text cannot be decoded, later
            // identifiers are not used in its place.
            auto name = node_source_text(child, text);
            if (!name) return std::nullopt;
            return strip_backticks(*name);
        }
    }
    return std::nullopt;
}

// None means undecodable bytes, while an empty node gives an empty view, so callers must test the
// optional and not the length.
std::optional<std::string_view> node_source_text(TSNode node, std::string_view text) {
    std::string_view bytes = node_bytes(node, text);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string_view> first_user_type_name(TSNode node, std::string_view text) {
    auto user_type = first_user_type(node);
    if (!user_type) return std::nullopt;
    std::optional<TSNode> last;
    // Looks at direct children only. The last identifier is the innermost part of a qualified
    // name, and identifiers nested inside type arguments cannot overwrite it.
    for (TSNode child : node_children(*user_type)) {
        if (node_kind(child) == "type_identifier") last = child;
    }
    if (!last) return std::nullopt;
    return node_source_text(*last, text);
}

std::optional<std::string_view> kotlin_child_type_name(TSNode node, std::string_view text) {
    for (TSNode child : node_children(node)) {
        std::string_view kind = node_kind(child);
        if (kind == "user_type" || kind == "nullable_type") return first_user_type_name(child, text);
    }
    return std::nullopt;
}

std::optional<std::string_view> kotlin_declared_type(TSNode node, std::string_view text) {
    std::string_view kind = node_kind(node);
    if (kind == "property_declaration") {
        // The written type hangs off the variable_declaration, so a property whose type is
        // inferred gives none.
        auto variable = child_of_kind(node, "variable_declaration");
        if (!variable) return std::nullopt;
        return kotlin_child_type_name(*variable, text);
    }
    if (kind == "function_declaration") return kotlin_child_type_name(node, text);
    return std::nullopt;
}

std::optional<KotlinInitializerCall> kotlin_initializer_call(TSNode node, std::string_view text) {
    if (node_kind(node) != "property_declaration") return std::nullopt;
    auto children = node_children(node);
    // The child count stands for "no = found". It makes eq + 1 exceed the size, so the check after
    // the loop covers both a missing "=" and one with nothing after it.
    size_t eq = children.size();
    for (size_t i = 0; i < children.size(); ++i) {
        if (node_kind(children[i]) == "=") {
            eq = i;
            break;
        }
    }
    if (eq + 1 >= children.size()) return std::nullopt;
    TSNode call = children[eq + 1];
    if (node_kind(call) != "call_expression") return std::nullopt;
    if (ts_node_named_child_count(call) == 0) return std::nullopt;
    // The first named child of a call is the expression being called; arguments come after it.
    TSNode callee = ts_node_named_child(call, 0);
    std::string_view callee_kind = node_kind(callee);
    if (callee_kind == "simple_identifier") {
        auto name = node_source_text(callee, text);
        if (!name) return std::nullopt;
        return KotlinInitializerCall{std::string(*name), std::nullopt};
    }
    if (callee_kind == "navigation_expression") {
        if (ts_node_named_child_count(callee) == 0) return std::nullopt;
        TSNode receiver = ts_node_named_child(callee, 0);
        // Only a one-step receiver is accepted. For a.b.load() the receiver is itself a navigation
        // expression, so the result is none.
        if (node_kind(receiver) != "simple_identifier") return std::nullopt;
        auto suffix = child_of_kind(callee, "navigation_suffix");
        if (!suffix) return std::nullopt;
        auto member = child_of_kind(*suffix, "simple_identifier");
        if (!member) return std::nullopt;
        auto receiver_text = node_source_text(receiver, text);
        auto member_text = node_source_text(*member, text);
        if (!receiver_text || !member_text) return std::nullopt;
        return KotlinInitializerCall{std::string(*member_text), std::string(*receiver_text)};
    }
    return std::nullopt;
}

std::vector<std::string_view> kotlin_annotation_names(TSNode modifiers, std::string_view text) {
    std::vector<std::string_view> out;
    for (TSNode child : node_children(modifiers)) {
        // Annotations whose type name cannot be read are left out, so the result can be shorter
        // than the number of annotation nodes.
        if (node_kind(child) != "annotation") continue;
        if (auto name = first_user_type_name(child, text)) out.push_back(*name);
    }
    return out;
}

KotlinVisibility kotlin_visibility_of_modifiers(TSNode modifiers, std::string_view text) {
    auto modifier = child_of_kind(modifiers, "visibility_modifier");
    if (!modifier) return KotlinVisibility::Unspecified;
    auto raw = node_source_text(*modifier, text);
    if (!raw) return KotlinVisibility::Unspecified;
    std::string_view word = trim_unicode_white_space(*raw);
    if (word == "private") return KotlinVisibility::Private;
    if (word == "protected") return KotlinVisibility::Protected;
    if (word == "internal") return KotlinVisibility::Internal;
    // Reached by an explicit "public" and by any other word; a missing modifier has already
    // returned Unspecified, which keeps the two cases distinct.
    return KotlinVisibility::Public;
}

bool contains_word(TSNode node, std::string_view text, std::string_view word) {
    auto body = node_source_text(node, text);
    if (!body) return false;
    size_t piece_start = 0;
    for (size_t i = 0; i < body->size();) {
        // next_char moves i past the whole character, so its start is saved first to end the piece
        // before a separator of any byte length. For "by lazy(x)" the pieces are "by", "lazy", "x"
        // and a final empty one.
        const size_t at = i;
        if (!is_unicode_alphanumeric(next_char(*body, i))) {
            if (body->substr(piece_start, at - piece_start) == word) return true;
            piece_start = i;
        }
    }
    // The last piece has no separator after it, so it is compared here.
    return body->substr(piece_start) == word;
}

std::string dotted_identifier_text(TSNode node, std::string_view text) {
    std::string out;
    bool first = true;
    for (TSNode child : node_children(node)) {
        if (node_kind(child) != "simple_identifier") continue;
        auto name = node_source_text(child, text);
        if (!name) continue;
        if (!first) out.push_back('.');
        out.append(strip_backticks(*name));
        // Cleared only after a name is appended, so skipped children cause neither a leading nor a
        // doubled dot.
        first = false;
    }
    return out;
}

std::string normalized_source_text(std::string_view text, uint64_t start, uint64_t end) {
    const uint64_t size = text.size();
    // substr throws when its start lies past the end, and end - start is unsigned and would wrap.
    // Clamping both and raising end to start turns an inverted or out-of-range span into empty
    // text.
    start = std::min(start, size);
    end = std::min(end, size);
    if (end < start) end = start;
    return collapse_unicode_white_space(utf8_lossy(text.substr(start, end - start)));
}

}  // namespace quarvel
