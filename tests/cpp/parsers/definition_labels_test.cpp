// The label every definition kind of the language table gets from the common label table. The table
// matches by substring and in row order, so a word inside a kind can name it by accident (a constructor
// holds "struct"); this table states each kind's label, so a new kind or a changed row shows here.
#include "parsers/definition_labels.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "parsers/language_specs.hpp"

namespace quarvel::parsers {
namespace definition_labels_test {
namespace {

// Every definition kind of every row, with its label. A kind spelt the same in two grammars gets the same
// label: the table reads the kind alone.
const std::map<std::string_view, std::string_view> LABEL_OF_KIND = {
    // Functions, methods, constructors and destructors.
    {"function_definition", "function"},
    {"function_declaration", "function"},
    {"generator_function_declaration", "function"},
    {"method_definition", "function"},
    {"method_declaration", "function"},
    {"arrow_function", "function"},
    {"function_item", "function"},
    {"method", "function"},
    {"singleton_method", "function"},
    {"function", "function"},
    {"function_clause", "function"},
    {"short_function_definition", "function"},
    {"macro_definition", "function"},
    {"protocol_function_declaration", "function"},
    {"function_signature", "function"},
    {"function_def", "function"},
    {"macro_def", "function"},
    {"closure", "function"},
    {"constructor_declaration", "function"},
    {"secondary_constructor", "function"},
    {"destructor_declaration", "function"},
    {"constructor_signature", "function"},
    {"constant_constructor_signature", "function"},
    {"factory_constructor_signature", "function"},
    {"redirecting_factory_constructor_signature", "function"},
    {"local_function_declaration", "function"},
    // Types.
    {"class_definition", "class"},
    {"class_declaration", "class"},
    {"class_specifier", "class"},
    {"class", "class"},
    {"object_definition", "class"},
    {"class_interface", "class"},
    {"class_implementation", "class"},
    {"category_interface", "class"},
    {"category_implementation", "class"},
    {"struct_item", "struct"},
    {"struct_specifier", "struct"},
    {"struct_declaration", "struct"},
    {"struct_definition", "struct"},
    {"impl_item", "impl"},
    {"interface_declaration", "interface"},
    {"trait_item", "interface"},
    {"trait_declaration", "interface"},
    {"trait_definition", "interface"},
    {"protocol_declaration", "interface"},
    {"mixin_declaration", "interface"},
    {"interface_type_definition", "interface"},
    {"enum_declaration", "enum"},
    {"enum_item", "enum"},
    {"enum_specifier", "enum"},
    {"enum_type_definition", "enum"},
    {"newtype", "enum"},
    {"module", "module"},
    {"module_definition", "module"},
    {"module_type_definition", "module"},
    {"abstract_definition", "module"},
    {"type_alias_declaration", "type"},
    {"type_declaration", "type"},
    {"type_definition", "type"},
    {"alias_declaration", "type"},
    {"type_alias", "type"},
    {"object_type_definition", "type"},
    {"input_object_type_definition", "type"},
    {"union_type_definition", "type"},
    {"scalar_type_definition", "type"},
    {"record_declaration", "record"},
    {"model_declaration", "record"},
    {"generator_declaration", "record"},
    {"datasource_declaration", "record"},
    // Values and declarations.
    {"variable_declarator", "variable"},
    {"let_binding", "variable"},
    {"binding", "variable"},
    {"property_declaration", "property"},
    {"declaration", "declaration"},
    {"const_declaration", "declaration"},
    {"var_declaration", "declaration"},
    {"using_declaration", "declaration"},
    {"variable_declaration", "declaration"},
    {"test_declaration", "declaration"},
    {"union_declaration", "declaration"},
    {"extension_declaration", "declaration"},
    {"object_declaration", "declaration"},
    {"type_spec", "declaration"},
    {"attribute", "declaration"},
    {"signature", "declaration"},
    {"instance", "declaration"},
    {"inherit", "declaration"},
    // Named by no row, or by a row whose label is "definition".
    {"decorated_definition", "definition"},
    {"mod_item", "definition"},
    {"const_item", "definition"},
    {"static_item", "definition"},
    {"type_item", "definition"},
    {"value_definition", "definition"},
    {"type_synomym", "definition"},
    {"data_type", "definition"},
    {"companion_object", "definition"},
    {"call", "definition"},
    {"list_lit", "definition"},
    {"rule_set", "definition"},
    {"media_statement", "definition"},
    {"keyframes_statement", "definition"},
    {"import_statement", "definition"},
    {"script_element", "definition"},
    {"style_element", "definition"},
    {"element", "definition"},
    {"block", "definition"},
    {"pair", "definition"},
    {"block_mapping_pair", "definition"},
    {"if_condition", "definition"},
    {"foreach_loop", "definition"},
    {"rule", "definition"},
};

TEST(DefinitionLabels, EveryKindOfTheLanguageTableGetsItsLabel) {
    std::set<std::string_view> listed;
    for (const auto& spec : LANGUAGE_SPECS) {
        for (std::string_view kind : spec.definition_kinds) {
            listed.insert(kind);
            const auto expected = LABEL_OF_KIND.find(kind);
            ASSERT_NE(expected, LABEL_OF_KIND.end()) << spec.name << ": " << kind << " has no stated label";
            EXPECT_EQ(definition_label(kind), expected->second) << spec.name << ": " << kind;
        }
    }
    // No stale row: every kind stated here is a kind of the table.
    for (const auto& [kind, label] : LABEL_OF_KIND) EXPECT_TRUE(listed.contains(kind)) << kind;
}

// A constructor or destructor is a function whatever its grammar calls it, also where no row of the
// language table names the kind yet.
TEST(DefinitionLabels, ConstructorsAndDestructorsAreFunctions) {
    for (std::string_view kind : {"constructor_declaration", "secondary_constructor", "primary_constructor",
                                  "destructor_declaration", "constructor", "destructor_name"}) {
        EXPECT_EQ(definition_label(kind), "function") << kind;
        EXPECT_EQ(kind_for_label(definition_label(kind)), FragmentKind::Function) << kind;
    }
    // The types themselves stay types.
    EXPECT_EQ(definition_label("struct_declaration"), "struct");
    EXPECT_EQ(definition_label("struct_specifier"), "struct");
}

}  // namespace
}  // namespace definition_labels_test
}  // namespace quarvel::parsers
