#include "parsers/language_specs.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "facts/kotlin.hpp"
#include "facts/kotlin_decl.hpp"
#include "parsers/definition_labels.hpp"
#include "util/language_table.hpp"
#include "util/types.hpp"
#include "util/path_text.hpp"
#include "util/syntax_nodes.hpp"

namespace quarvel {
namespace {

using SV = std::string_view;

// Kotlin: declarations are named, labelled and ended by the Kotlin declaration helpers; properties and
// functions local to a body (a function's, a lambda's, an initializer's or an accessor's) are not definitions
// but lines of the code that holds them, which alone can call them; a body's statements sit in one "statements"
// node.
std::string_view kotlin_label(TSNode node) {
    const SV kind = node_kind(node);
    if (kind == "companion_object" || kind == "object_declaration") return "class";
    if (kind == "class_declaration" && kotlin_declaration_kind(node) == SV("interface")) return "interface";
    return parsers::definition_label(kind);
}

TSNode kotlin_statement_list(TSNode body) {
    if (ts_node_named_child_count(body) == 1) {
        TSNode only = ts_node_named_child(body, 0);
        if (node_kind(only) == "statements") return only;
    }
    return body;
}

const SyntaxHooks KOTLIN_HOOKS{
    .skip_definition = [](TSNode node, std::span<const TSNode> ancestors) {
        const SV kind = node_kind(node);
        if (kind == "function_declaration") return kotlin_local_function(ancestors);
        return kind == "property_declaration" && kotlin_ancestor_test(ancestors);
    },
    .definition_end_line = [](TSNode node) { return kotlin_declaration_lines(node).end_line; },
    .definition_label = kotlin_label,
    .definition_name = kotlin_declaration_name,
    .statement_list = kotlin_statement_list,
    // Prime the Kotlin facts cache with the tree already parsed for the fragments.
    .after_parse = [](const TSTree* tree, std::string_view text) { (void)extract_kotlin_facts(tree, text); },
};

// Dart: a function, method or constructor with a body is a declaration that holds its signature and its
// body (a method's signature inside a "method_signature"); without a body, its signature stands alone inside
// a "declaration", which also holds a constructor's initialisers or redirection.
bool is_dart_body_declaration(SV kind) {
    return kind == "function_declaration" || kind == "local_function_declaration" || kind == "method_declaration";
}

// A signature inside the declaration of its body is that declaration's, not a definition of its own.
bool dart_signature_in_declaration(TSNode node, std::span<const TSNode> ancestors) {
    if (ancestors.empty() || !node_kind(node).ends_with("_signature")) return false;
    const SV parent = node_kind(ancestors.back());
    return is_dart_body_declaration(parent) || parent == "method_signature";
}

// A signature without a body ends with its declaration, over a constructor's initialisers or redirection.
uint32_t dart_end_line(TSNode node) {
    if (!node_kind(node).ends_with("_signature")) return node_last_line(node);
    const TSNode parent = ts_node_parent(node);
    return node_kind(parent) == "declaration" ? node_last_line(parent) : node_last_line(node);
}

// The signature a Dart declaration with a body holds.
std::optional<TSNode> dart_signature(TSNode declaration) {
    std::optional<TSNode> signature = node_field(declaration, "signature");
    if (!signature) return child_of_kind(declaration, "function_signature");
    if (node_kind(*signature) != "method_signature") return signature;
    for (TSNode child : node_named_children(*signature)) {
        if (node_kind(child).ends_with("_signature")) return child;
    }
    return std::nullopt;
}

// A constructor is named by its class and, for a named constructor, its own name after a dot ("Point",
// "Point.origin"): the span of the children in its "name" field. Everything else by its one name.
std::optional<std::string_view> dart_definition_name(TSNode node, std::string_view text) {
    TSNode named = node;
    if (is_dart_body_declaration(node_kind(node))) {
        const std::optional<TSNode> signature = dart_signature(node);
        if (!signature) return std::nullopt;
        named = *signature;
    }
    const bool constructor = node_kind(named).find("constructor") != SV::npos;
    std::optional<uint32_t> first;
    uint32_t last = 0;
    const uint32_t count = ts_node_child_count(named);
    for (uint32_t i = 0; i < count; ++i) {
        const char* field = ts_node_field_name_for_child(named, i);
        if (field == nullptr || SV(field) != "name") continue;
        const TSNode child = ts_node_child(named, i);
        if (!first) first = ts_node_start_byte(child);
        last = ts_node_end_byte(child);
        if (!constructor) break;
    }
    if (!first || last > text.size() || last <= *first) return std::nullopt;
    return text.substr(*first, last - *first);
}

const SyntaxHooks DART_HOOKS{
    .skip_definition = dart_signature_in_declaration,
    .definition_end_line = dart_end_line,
    .definition_name = dart_definition_name,
};

const SyntaxHooks EMBEDDED_BLOCK_HOOKS{.embedded_blocks = true};

// The named extensions of the languages parsed with each grammar, in table order.
const std::array<std::vector<std::string_view>, LANGUAGE_SPEC_COUNT>& grammar_extensions() {
    static const std::array<std::vector<std::string_view>, LANGUAGE_SPEC_COUNT> out = [] {
        std::array<std::vector<std::string_view>, LANGUAGE_SPEC_COUNT> lists;
        const auto all = grammars();
        for (const LanguageRow& row : language_rows()) {
            if (row.grammar == nullptr) continue;
            const size_t g = static_cast<size_t>(std::find(all.begin(), all.end(), row.grammar) - all.begin());
            for (const Extension& e : row.extensions) {
                if (e.named) lists[g].push_back(e.text);
            }
        }
        return lists;
    }();
    return out;
}

// What the walk does differently for the files of a grammar.
const SyntaxHooks* hooks_of(const Grammar* grammar) {
    if (grammar == language(LanguageId::kotlin).grammar) return &KOTLIN_HOOKS;
    if (grammar == language(LanguageId::dart).grammar) return &DART_HOOKS;
    if (grammar == language(LanguageId::html).grammar || grammar == language(LanguageId::svelte).grammar) {
        return &EMBEDDED_BLOCK_HOOKS;
    }
    return nullptr;
}

std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> make_language_specs() {
    std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> specs;
    const auto all = grammars();
    for (size_t i = 0; i < LANGUAGE_SPEC_COUNT; ++i) {
        const Grammar& g = *all[i];
        specs[i] = LanguageSpec{grammar_extensions()[i], g.key, g.definition_kinds, g.source, hooks_of(&g),
                                g.definition_free_kinds};
    }
    return specs;
}

const LanguageSpec& spec_of(const Grammar* grammar) {
    const auto all = grammars();
    return LANGUAGE_SPECS[static_cast<size_t>(std::find(all.begin(), all.end(), grammar) - all.begin())];
}

}  // namespace

const std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> LANGUAGE_SPECS = make_language_specs();

const LanguageSpec* language_spec_for(LanguageId id) {
    const Grammar* grammar = language(id).grammar;
    return grammar == nullptr ? nullptr : &spec_of(grammar);
}

const LanguageSpec* language_spec_by_name(std::string_view name) {
    for (const auto& spec : LANGUAGE_SPECS) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

const LanguageSpec* language_spec_by_extension(std::string_view dotted_extension) {
    const LanguageRow* row = named_extension_language(dotted_extension);
    return row == nullptr ? nullptr : language_spec_for(row->id);
}

bool is_definition_kind(const LanguageSpec& spec, std::string_view kind) {
    for (auto k : spec.definition_kinds) {
        if (k == kind) return true;
    }
    return false;
}

const LanguageSpec* language_spec_for_path(std::string_view path) {
    // The file name's extension first, then the whole name ("Makefile", "Gemfile").
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        if (const auto* spec = language_spec_by_extension(ext)) return spec;
    }
    auto name = util::last_normal_component(path);
    if (!name) return nullptr;
    const LanguageRow* row = file_name_language(unicode_lower(*name));
    if (row == nullptr || !row->names_parsed) return nullptr;
    return language_spec_for(row->id);
}

}  // namespace quarvel
