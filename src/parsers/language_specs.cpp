#include "parsers/language_specs.hpp"

#include <string>

#include "facts/kotlin.hpp"
#include "facts/kotlin_decl.hpp"
#include "parsers/definition_labels.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/syntax_nodes.hpp"

namespace quarvel {
namespace {

using SV = std::string_view;

// Extensions.
constexpr SV EXT_PYTHON[] = {".py", ".pyw", ".pyi"};
constexpr SV EXT_JAVASCRIPT[] = {".js", ".mjs", ".cjs"};
constexpr SV EXT_JSX[] = {".jsx"};
constexpr SV EXT_TYPESCRIPT[] = {".ts", ".mts", ".cts"};
constexpr SV EXT_TSX[] = {".tsx"};
constexpr SV EXT_GO[] = {".go"};
constexpr SV EXT_RUST[] = {".rs"};
constexpr SV EXT_JAVA[] = {".java"};
constexpr SV EXT_C[] = {".c", ".h"};
constexpr SV EXT_CPP[] = {".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx", ".c++", ".h++", ".ipp", ".tpp"};
constexpr SV EXT_RUBY[] = {".rb", ".rake", ".gemspec"};
constexpr SV EXT_C_SHARP[] = {".cs"};
constexpr SV EXT_PHP[] = {".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps"};
constexpr SV EXT_SCALA[] = {".scala", ".sc"};
constexpr SV EXT_SWIFT[] = {".swift"};
constexpr SV EXT_KOTLIN[] = {".kt", ".kts"};
constexpr SV EXT_BASH[] = {".sh", ".bash", ".zsh", ".ksh"};
constexpr SV EXT_CSS[] = {".css", ".scss", ".less"};
constexpr SV EXT_HASKELL[] = {".hs", ".lhs"};
constexpr SV EXT_ELIXIR[] = {".ex", ".exs"};
constexpr SV EXT_LUA[] = {".lua"};
constexpr SV EXT_R[] = {".r"};
constexpr SV EXT_OCAML[] = {".ml", ".mli"};
constexpr SV EXT_ERLANG[] = {".erl", ".hrl"};
constexpr SV EXT_JULIA[] = {".jl"};
constexpr SV EXT_ZIG[] = {".zig"};
constexpr SV EXT_CLOJURE[] = {".clj", ".cljs", ".cljc"};
constexpr SV EXT_NIX[] = {".nix"};
constexpr SV EXT_GROOVY[] = {".groovy", ".gradle"};
constexpr SV EXT_OBJC[] = {".m", ".mm"};
constexpr SV EXT_DART[] = {".dart"};
constexpr SV EXT_GRAPHQL[] = {".graphql", ".gql"};
constexpr SV EXT_PRISMA[] = {".prisma"};
constexpr SV EXT_SVELTE[] = {".svelte"};
constexpr SV EXT_HCL[] = {".tf", ".hcl"};
constexpr SV EXT_HTML[] = {".html", ".htm", ".vue"};
constexpr SV EXT_JSON[] = {".json"};
constexpr SV EXT_YAML[] = {".yaml", ".yml"};
constexpr SV EXT_CMAKE[] = {".cmake"};
constexpr SV EXT_MAKE[] = {".mk"};

// Definition node kinds.
constexpr SV DEF_PYTHON[] = {"function_definition", "class_definition", "decorated_definition"};
// Python's simple statements, decorators, parameter and argument lists, annotations, and the expressions
// that compound statements test or loop over (a condition, a loop's target and sequence, a with clause):
// expressions only, and no expression holds a statement.
constexpr SV FREE_PYTHON[] = {"expression_statement", "return_statement", "import_statement",
                              "import_from_statement", "future_import_statement", "print_statement",
                              "assert_statement", "delete_statement", "raise_statement", "pass_statement",
                              "break_statement", "continue_statement", "global_statement", "nonlocal_statement",
                              "exec_statement", "type_alias_statement", "decorator", "parameters",
                              "argument_list", "type", "comparison_operator", "boolean_operator", "not_operator",
                              "call", "attribute", "subscript", "parenthesized_expression", "binary_operator",
                              "unary_operator", "conditional_expression", "named_expression", "with_clause",
                              "pattern_list", "expression_list", "tuple", "list", "string", "concatenated_string"};
constexpr SV DEF_JAVASCRIPT[] = {"function_declaration", "generator_function_declaration", "class_declaration",
                                 "method_definition",    "arrow_function",                 "variable_declarator"};
constexpr SV DEF_TYPESCRIPT[] = {"function_declaration",  "generator_function_declaration", "class_declaration",
                                 "method_definition",     "arrow_function",                 "interface_declaration",
                                 "type_alias_declaration", "enum_declaration",              "variable_declarator"};
constexpr SV DEF_GO[] = {"function_declaration", "method_declaration", "type_declaration", "const_declaration",
                         "var_declaration"};
constexpr SV DEF_RUST[] = {"function_item", "impl_item",   "struct_item", "enum_item",        "trait_item",
                           "mod_item",      "const_item",  "static_item", "macro_definition", "type_item"};
// Rust's macro bodies (token trees, of invocations and of macro_rules! arms), use declarations, comments and
// string literals: tokens, paths and text only.
constexpr SV FREE_RUST[] = {"token_tree",   "macro_invocation", "macro_rule",     "use_declaration",
                            "line_comment", "block_comment",    "string_literal", "raw_string_literal"};
constexpr SV DEF_JAVA[] = {"method_declaration", "class_declaration", "interface_declaration", "enum_declaration",
                           "constructor_declaration"};
constexpr SV DEF_C[] = {"function_definition", "struct_specifier", "enum_specifier", "declaration",
                        "type_definition"};
constexpr SV DEF_CPP[] = {"function_definition", "class_specifier", "struct_specifier",  "enum_specifier",
                          "declaration",         "type_definition", "using_declaration", "alias_declaration"};
constexpr SV DEF_RUBY[] = {"method", "class", "module", "singleton_method"};
constexpr SV DEF_C_SHARP[] = {"method_declaration", "class_declaration",    "interface_declaration",
                              "struct_declaration", "enum_declaration",     "record_declaration",
                              "property_declaration", "constructor_declaration"};
constexpr SV DEF_PHP[] = {"function_definition",   "method_declaration", "class_declaration",
                          "interface_declaration", "trait_declaration",  "enum_declaration"};
constexpr SV DEF_SCALA[] = {"class_definition", "object_definition", "trait_definition", "function_definition",
                            "function_declaration"};
constexpr SV DEF_SWIFT[] = {"class_declaration", "protocol_declaration", "function_declaration",
                            "protocol_function_declaration"};
constexpr SV DEF_KOTLIN[] = {"class_declaration",   "object_declaration",   "companion_object", "function_declaration",
                             "secondary_constructor", "property_declaration", "type_alias"};
constexpr SV DEF_BASH[] = {"function_definition"};
constexpr SV DEF_CSS[] = {"rule_set", "media_statement", "keyframes_statement", "import_statement"};
// "type_synomym" is the grammar's own spelling.
constexpr SV DEF_HASKELL[] = {"function", "type_synomym", "newtype", "data_type", "class", "instance", "signature"};
constexpr SV DEF_ELIXIR[] = {"call"};
constexpr SV DEF_LUA[] = {"function_declaration", "function_definition"};
constexpr SV DEF_R[] = {"function_definition"};
constexpr SV DEF_OCAML[] = {"let_binding", "type_definition", "module_definition", "module_type_definition",
                            "value_definition"};
constexpr SV DEF_ERLANG[] = {"function_clause", "type_spec", "attribute"};
constexpr SV DEF_JULIA[] = {"function_definition", "short_function_definition", "macro_definition",
                            "struct_definition",   "abstract_definition",       "module_definition"};
constexpr SV DEF_ZIG[] = {"function_declaration", "test_declaration", "variable_declaration", "struct_declaration",
                          "enum_declaration",     "union_declaration"};
constexpr SV DEF_CLOJURE[] = {"list_lit"};
constexpr SV DEF_NIX[] = {"binding", "inherit"};
constexpr SV DEF_GROOVY[] = {"method_declaration", "class_declaration", "closure"};
constexpr SV DEF_OBJC[] = {"class_interface",      "class_implementation", "method_declaration",
                           "protocol_declaration", "category_interface",   "category_implementation"};
constexpr SV DEF_DART[] = {"class_declaration", "function_signature",    "method_signature",
                           "enum_declaration",  "extension_declaration", "mixin_declaration"};
constexpr SV DEF_GRAPHQL[] = {"object_type_definition",       "interface_type_definition", "enum_type_definition",
                              "input_object_type_definition", "union_type_definition",     "scalar_type_definition"};
constexpr SV DEF_PRISMA[] = {"model_declaration", "enum_declaration", "type_declaration", "generator_declaration",
                             "datasource_declaration"};
constexpr SV DEF_SVELTE[] = {"script_element", "style_element", "element"};
constexpr SV DEF_HCL[] = {"block"};
constexpr SV DEF_HTML[] = {"element", "script_element", "style_element"};
constexpr SV DEF_JSON[] = {"pair"};
constexpr SV DEF_YAML[] = {"block_mapping_pair"};
constexpr SV DEF_CMAKE[] = {"function_def", "macro_def", "if_condition", "foreach_loop"};
constexpr SV DEF_MAKE[] = {"rule"};

// Kotlin: declarations are named, labelled and ended by the Kotlin declaration helpers; properties local
// to a body are not definitions; a body's statements sit in one "statements" node.
std::string_view kotlin_label(TSNode node) {
    const SV kind = node_kind(node);
    if (kind == "secondary_constructor") return "function";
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
        return node_kind(node) == "property_declaration" && kotlin_ancestor_test(ancestors);
    },
    .definition_end_line = [](TSNode node) { return kotlin_declaration_lines(node).end_line; },
    .definition_label = kotlin_label,
    .definition_name = kotlin_declaration_name,
    .statement_list = kotlin_statement_list,
    // Prime the Kotlin facts cache with the tree already parsed for the fragments.
    .after_parse = [](const TSTree* tree, std::string_view text) { (void)extract_kotlin_facts(tree, text); },
};

const SyntaxHooks EMBEDDED_BLOCK_HOOKS{.embedded_blocks = true};

}  // namespace

const std::array<LanguageSpec, LANGUAGE_SPEC_COUNT> LANGUAGE_SPECS = {{
    {EXT_PYTHON, "python", DEF_PYTHON, {}, nullptr, FREE_PYTHON},
    {EXT_JAVASCRIPT, "javascript", DEF_JAVASCRIPT},
    {EXT_JSX, "jsx", DEF_JAVASCRIPT, "javascript"},
    {EXT_TYPESCRIPT, "typescript", DEF_TYPESCRIPT},
    {EXT_TSX, "tsx", DEF_TYPESCRIPT},
    {EXT_GO, "go", DEF_GO},
    {EXT_RUST, "rust", DEF_RUST, {}, nullptr, FREE_RUST},
    {EXT_JAVA, "java", DEF_JAVA},
    {EXT_C, "c", DEF_C},
    {EXT_CPP, "cpp", DEF_CPP},
    {EXT_RUBY, "ruby", DEF_RUBY},
    {EXT_C_SHARP, "c_sharp", DEF_C_SHARP},
    {EXT_PHP, "php", DEF_PHP},
    {EXT_SCALA, "scala", DEF_SCALA},
    {EXT_SWIFT, "swift", DEF_SWIFT},
    {EXT_KOTLIN, "kotlin", DEF_KOTLIN, {}, &KOTLIN_HOOKS},
    {EXT_BASH, "bash", DEF_BASH},
    {EXT_CSS, "css", DEF_CSS},
    {EXT_HASKELL, "haskell", DEF_HASKELL},
    {EXT_ELIXIR, "elixir", DEF_ELIXIR},
    {EXT_LUA, "lua", DEF_LUA},
    {EXT_R, "r", DEF_R},
    {EXT_OCAML, "ocaml", DEF_OCAML},
    {EXT_ERLANG, "erlang", DEF_ERLANG},
    {EXT_JULIA, "julia", DEF_JULIA},
    {EXT_ZIG, "zig", DEF_ZIG},
    {EXT_CLOJURE, "clojure", DEF_CLOJURE},
    {EXT_NIX, "nix", DEF_NIX},
    {EXT_GROOVY, "groovy", DEF_GROOVY},
    {EXT_OBJC, "objc", DEF_OBJC},
    {EXT_DART, "dart", DEF_DART},
    {EXT_GRAPHQL, "graphql", DEF_GRAPHQL},
    {EXT_PRISMA, "prisma", DEF_PRISMA},
    {EXT_SVELTE, "svelte", DEF_SVELTE, {}, &EMBEDDED_BLOCK_HOOKS},
    {EXT_HCL, "hcl", DEF_HCL},
    {EXT_HTML, "html", DEF_HTML, {}, &EMBEDDED_BLOCK_HOOKS},
    {EXT_JSON, "json", DEF_JSON},
    {EXT_YAML, "yaml", DEF_YAML},
    {EXT_CMAKE, "cmake", DEF_CMAKE},
    {EXT_MAKE, "make", DEF_MAKE},
}};

const LanguageSpec* language_spec_by_name(std::string_view name) {
    for (const auto& spec : LANGUAGE_SPECS) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

const LanguageSpec* language_spec_by_extension(std::string_view dotted_extension) {
    if (dotted_extension.empty()) return nullptr;
    for (const auto& spec : LANGUAGE_SPECS) {
        for (auto ext : spec.extensions) {
            if (ext == dotted_extension) return &spec;
        }
    }
    return nullptr;
}

bool is_definition_kind(const LanguageSpec& spec, std::string_view kind) {
    for (auto k : spec.definition_kinds) {
        if (k == kind) return true;
    }
    return false;
}

const LanguageSpec* language_spec_for_path(std::string_view path) {
    // The file name's extension first, then the whole name ("Makefile", "BUILD").
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        if (const auto* spec = language_spec_by_extension(ext)) return spec;
    }
    auto name = util::last_normal_component(path);
    if (!name) return nullptr;
    auto key = language_for_file_name(unicode_lower(*name));
    if (!key) return nullptr;
    std::string_view wanted = *key == "makefile" ? std::string_view("make") : *key;
    return language_spec_by_name(wanted);
}

}  // namespace quarvel
