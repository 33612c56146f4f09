// Every node kind and field name the extraction code relies on exists in the pinned grammar, so a
// grammar update cannot silently empty the extraction.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"

namespace quarvel {
namespace grammar_kinds_test {
namespace {

bool has_named_kind(const TSLanguage* language, std::string_view kind) {
    return ts_language_symbol_for_name(language, kind.data(), static_cast<uint32_t>(kind.size()), true) != 0;
}

bool has_token(const TSLanguage* language, std::string_view kind) {
    return ts_language_symbol_for_name(language, kind.data(), static_cast<uint32_t>(kind.size()), false) != 0;
}

bool has_field(const TSLanguage* language, std::string_view field) {
    return ts_language_field_id_for_name(language, field.data(), static_cast<uint32_t>(field.size())) != 0;
}

// Definition kinds of the grammar table that the pinned grammar does not have (a kind no tree has
// never matches). Listed so that a grammar update that changes them shows up here.
const std::set<std::pair<std::string, std::string>> KNOWN_MISSING = {
    {"erlang", "type_spec"},
    {"erlang", "attribute"},
    {"julia", "short_function_definition"},
    {"objc", "category_interface"},
    {"objc", "category_implementation"},
};

TEST(GrammarKinds, DefinitionKindsExistInThePinnedGrammars) {
    std::set<std::pair<std::string, std::string>> missing;
    for (const auto& spec : LANGUAGE_SPECS) {
        const TSLanguage* language = grammar_language(spec.name);
        ASSERT_NE(language, nullptr) << spec.name;
        for (auto kind : spec.definition_kinds) {
            if (!has_named_kind(language, kind)) missing.emplace(std::string(spec.name), std::string(kind));
        }
    }
    EXPECT_EQ(missing, KNOWN_MISSING);
}

// The kinds the definition walk does not enter are node kinds of the pinned grammar (a misspelt one would
// only make the walk slower) and never a definition kind of their row (which would hide definitions).
TEST(GrammarKinds, DefinitionFreeKindsExistAndAreNoDefinitions) {
    size_t rows_with_free_kinds = 0;
    for (const auto& spec : LANGUAGE_SPECS) {
        if (spec.definition_free_kinds.empty()) continue;
        ++rows_with_free_kinds;
        const TSLanguage* language = grammar_language(spec.name);
        ASSERT_NE(language, nullptr) << spec.name;
        for (auto kind : spec.definition_free_kinds) {
            EXPECT_TRUE(has_named_kind(language, kind)) << spec.name << ": " << kind;
            EXPECT_FALSE(is_definition_kind(spec, kind)) << spec.name << ": " << kind;
        }
    }
    EXPECT_GT(rows_with_free_kinds, 0u);
}

struct Relied {
    std::string_view key;
    std::vector<std::string_view> kinds;   // named node kinds
    std::vector<std::string_view> tokens;  // anonymous tokens
    std::vector<std::string_view> fields;
};

TEST(GrammarKinds, KindsAndFieldsTheWalksUseExist) {
    const std::vector<Relied> table = {
        {"python", {"decorated_definition", "function_definition", "class_definition", "identifier"}, {},
         {"name", "body"}},
        {"javascript", {"export_statement", "variable_declarator", "arrow_function", "pair", "statement_block"}, {},
         {"name", "key", "body"}},
        {"typescript", {"export_statement", "variable_declarator", "arrow_function", "pair", "statement_block"}, {},
         {"name", "key", "body"}},
        {"tsx", {"export_statement", "variable_declarator", "arrow_function", "pair", "statement_block"}, {},
         {"name", "key", "body"}},
        {"c",
         {"init_declarator", "pointer_declarator", "function_declarator", "array_declarator",
          "parenthesized_declarator", "compound_statement", "identifier"},
         {},
         {"declarator", "type", "body", "name"}},
        {"cpp",
         {"init_declarator", "pointer_declarator", "function_declarator", "array_declarator",
          "parenthesized_declarator", "reference_declarator", "compound_statement", "identifier"},
         {},
         {"declarator", "type", "body", "name"}},
        {"go", {"block"}, {}, {"name", "body"}},
        {"rust", {"block"}, {}, {"name", "type", "body"}},
        {"java", {"block"}, {}, {"name", "body"}},
        {"kotlin",
         {"variable_declaration", "simple_identifier", "type_identifier", "user_type", "nullable_type", "class_body",
          "enum_class_body", "source_file", "function_body", "lambda_literal", "anonymous_initializer", "getter",
          "setter", "call_expression", "navigation_expression", "navigation_suffix", "annotation",
          "visibility_modifier", "modifiers", "statements", "identifier"},
         {"interface", "="},
         {}},
        {"html",
         {"script_element", "style_element", "element", "raw_text", "start_tag", "attribute", "attribute_name",
          "attribute_value", "quoted_attribute_value"},
         {},
         {}},
        {"svelte",
         {"script_element", "style_element", "element", "raw_text", "start_tag", "attribute", "attribute_name",
          "attribute_value", "quoted_attribute_value"},
         {},
         {}},
    };
    for (const auto& relied : table) {
        const TSLanguage* language = grammar_language(relied.key);
        ASSERT_NE(language, nullptr) << relied.key;
        for (auto kind : relied.kinds) EXPECT_TRUE(has_named_kind(language, kind)) << relied.key << " kind " << kind;
        for (auto token : relied.tokens) EXPECT_TRUE(has_token(language, token)) << relied.key << " token " << token;
        for (auto field : relied.fields) EXPECT_TRUE(has_field(language, field)) << relied.key << " field " << field;
    }
}

}  // namespace
}  // namespace grammar_kinds_test
}  // namespace quarvel
