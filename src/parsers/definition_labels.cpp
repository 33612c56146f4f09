// The common label table of definition node kinds (see parsers/definition_labels.hpp).
#include "parsers/definition_labels.hpp"

#include <initializer_list>

namespace quarvel::parsers {
namespace {

using SV = std::string_view;

// One row of the table: several patterns sharing a label. Both fields only refer to string
// literals, which live as long as the program, so a label can be handed out as a view with nothing
// to own.
struct LabelRow {
    std::initializer_list<SV> patterns;
    SV label;
};

// Tried in order; a row matches when one of its patterns occurs inside the node kind. A constructor or a
// destructor is a function: the first row names them before "struct", which both words hold, is tried.
const LabelRow LABEL_ROWS[] = {
    {{"function", "method", "subroutine", "FnDecl", "short_function", "constructor", "destructor"}, "function"},
    {{"class", "object_definition", "class_interface", "class_implementation", "category_interface",
      "category_implementation"},
     "class"},
    {{"struct", "struct_definition", "ContainerDecl"}, "struct"},
    {{"impl"}, "impl"},
    {{"trait", "interface", "protocol", "protocol_declaration", "mixin"}, "interface"},
    {{"enum", "adt", "newtype"}, "enum"},
    {{"module", "module_definition", "abstract_definition", "package"}, "module"},
    {{"type_alias", "alias_declaration", "type_definition", "type_declaration"}, "type"},
    {{"variable_declarator", "VarDecl", "let_binding", "binding", "left_assignment"}, "variable"},
    {{"record", "model_declaration", "datasource_declaration", "generator_declaration"}, "record"},
    {{"property", "property_declaration"}, "property"},
    {{"declaration", "using_declaration", "attribute", "type_spec", "signature", "instance"}, "declaration"},
    {{"rule_set", "rule"}, "definition"},
    {{"block"}, "definition"},
    {{"section", "subsection"}, "definition"},
    {{"environment", "new_command_definition"}, "definition"},
    {{"element", "script_element", "style_element"}, "definition"},
    {{"pair", "block_mapping_pair"}, "definition"},
    {{"TestDecl"}, "definition"},
    {{"closure"}, "function"},
    {{"call", "list_lit"}, "definition"},
    {{"extension_declaration"}, "definition"},
    {{"macro_definition", "macro_def", "function_def"}, "function"},
    {{"if_condition", "foreach_loop"}, "definition"},
    {{"media_statement", "keyframes_statement", "import_statement"}, "definition"},
    {{"object_type_definition", "interface_type_definition", "enum_type_definition", "input_object_type_definition",
      "union_type_definition", "scalar_type_definition"},
     "type"},
    {{"singleton_method"}, "function"},
    {{"inherit"}, "declaration"},
};

// Case-sensitive, and an empty needle is found in every haystack, so an empty pattern would make
// its row catch every kind that reaches it.
bool contains(SV haystack, SV needle) { return haystack.find(needle) != SV::npos; }

}  // namespace

// The first matching row wins, not the longest pattern, so broad patterns have to stay below
// specific ones. For example, "struct_declaration" matches "struct" in the third row and never
// reaches the later "declaration" row; with those two rows swapped it would be labelled
// "declaration".
std::string_view definition_label(std::string_view node_kind) {
    for (const auto& row : LABEL_ROWS) {
        for (SV pattern : row.patterns) {
            if (contains(node_kind, pattern)) return row.label;
        }
    }
    // The fallback equals the label of several rows, so a caller cannot tell an unmatched kind
    // from one matched there.
    return "definition";
}

// A label that names no fragment kind becomes a Chunk instead of failing. The kind matters later:
// map_hunks_to_core_fragments expands only Class, Struct and Interface as containers, so
// relabelling a row can change which fragments are selected.
FragmentKind kind_for_label(std::string_view label) {
    if (auto kind = fragment_kind_from_name(label)) return *kind;
    return FragmentKind::Chunk;
}

}  // namespace quarvel::parsers
