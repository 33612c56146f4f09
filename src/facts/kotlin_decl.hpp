// Small pure helpers over the nodes of a Kotlin syntax tree and the text it was parsed from: what a
// declaration is called, what kind word it gets, where it ends, whether it is local to a body, and
// the names, types, visibilities and annotations written on declaration nodes.
//
// The fragment extraction and the Kotlin facts walk both use these, so fragments and facts agree
// on the name, the kind word and the end line of every declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "util/syntax_nodes.hpp"

namespace quarvel {

// Ordered from most to least restrictive.
enum class KotlinVisibility : uint8_t { Private = 0, Protected = 1, Internal = 2, Public = 3, Unspecified = 4 };

// The call that initialises a property: foo(1) -> callee "foo"; repo.load(id) -> callee "load",
// receiver "repo".
struct KotlinInitializerCall {
    std::string callee;
    std::optional<std::string> receiver;
    friend bool operator==(const KotlinInitializerCall&, const KotlinInitializerCall&) = default;
};

struct KotlinDeclarationEnd {
    uint32_t end_line = 0;  // 1-based
    uint64_t end_byte = 0;
};

// "typealias", "companion", "interface", "class", "object", "fun", "property", "constructor", or
// none for any other node kind.
std::optional<std::string_view> kotlin_declaration_kind(TSNode node);

// The declaration's simple name ("Companion" for an unnamed companion object, the variable's name
// for a property, the enclosing class's name for a secondary constructor). Views into `text`.
std::optional<std::string_view> kotlin_declaration_name(TSNode node, std::string_view text);

// End line and byte; a property runs on over the getters and setters that follow it.
KotlinDeclarationEnd kotlin_declaration_lines(TSNode node);

// True when the node stands inside a function body, lambda, initializer, secondary constructor or
// accessor before any class body, enum class body or the source file.
bool kotlin_ancestor_test(TSNode node);
// The same test over the node's ancestors as a walk holds them (outermost first, parent last).
bool kotlin_ancestor_test(std::span<const TSNode> ancestors);
// Whether a function declaration with these ancestors is local: inside a function body, an initializer, a
// secondary constructor or an accessor, or inside a lambda that a declaration holds, before any class body,
// enum class body or the source file. A lambda that no declaration holds is how the grammar misreads some
// class bodies ("class D : C by c { ... }", a class head with a modifier it does not know) and counts as none.
bool kotlin_local_function(std::span<const TSNode> ancestors);

// A Kotlin name without the backticks that quote it ("`in`" is the name "in").
std::string_view strip_backticks(std::string_view name);

// The first "simple_identifier" or "type_identifier" child, backticks stripped.
std::optional<std::string_view> kotlin_simple_name(TSNode node, std::string_view text);

// The node's text; none when its bytes are not valid UTF-8.
std::optional<std::string_view> node_source_text(TSNode node, std::string_view text);

// The last "type_identifier" of the first "user_type" in pre-order (a.b.Widget<T> gives Widget).
std::optional<std::string_view> first_user_type_name(TSNode node, std::string_view text);

// `first_user_type_name` of the first "user_type" or "nullable_type" child.
std::optional<std::string_view> kotlin_child_type_name(TSNode node, std::string_view text);

// A property's written type, or a function's first written type (receiver, else return type).
std::optional<std::string_view> kotlin_declared_type(TSNode node, std::string_view text);

// The call a property is initialised with, when it is a plain call or a call through a simple name.
std::optional<KotlinInitializerCall> kotlin_initializer_call(TSNode node, std::string_view text);

// The type names of the annotations of a modifiers node, in order.
std::vector<std::string_view> kotlin_annotation_names(TSNode modifiers, std::string_view text);

// The visibility written in a modifiers node; Unspecified without one.
KotlinVisibility kotlin_visibility_of_modifiers(TSNode modifiers, std::string_view text);

// Whether the node's text, cut at every non-alphanumeric character, has a piece equal to `word`.
bool contains_word(TSNode node, std::string_view text, std::string_view word);

// The "simple_identifier" children's texts, backticks stripped, joined with ".".
std::string dotted_identifier_text(TSNode node, std::string_view text);

// The bytes start..end of `text` (clamped), decoded lossily, with runs of white space collapsed to
// one space and no leading or trailing space.
std::string normalized_source_text(std::string_view text, uint64_t start, uint64_t end);

}  // namespace quarvel
