#include "edges/weights.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "languages.hpp"
#include "source.hpp"
#include "types.hpp"
#include "util/path_text.hpp"

namespace quarvel::edges {
namespace {

constexpr std::array<EdgeKindRow, EDGE_KIND_COUNT> EDGE_KIND_ROWS = {{
    {"containment", 0.5, 0.7},
    {"test_direct", 0.6, 0.5},
    {"test_naming", 0.5, 0.5},
    {"test_reverse", 0.3, 1.0},
    {"config_code", 0.35, 0.5},
    {"sibling", 0.05, 1.0},
    {"cochange", 0.4, 1.0},
    {"doc_structure", 0.3, 0.83},
    {"anchor_link", 0.55, 0.64},
    {"citation", 0.25, 1.0},
    {"go_import", 0.7, 0.4},
    {"go_type", 0.65, 0.4},
    {"go_func", 0.6, 0.4},
    {"go_same_package", 0.05, 0.4},
    {"rust_mod", 0.7, 0.4},
    {"rust_use", 0.65, 0.4},
    {"rust_type", 0.65, 0.4},
    {"rust_fn", 0.6, 0.4},
    {"rust_same_crate", 0.05, 0.4},
    {"jvm_import", 0.75, 0.4},
    {"jvm_inheritance", 0.8, 0.4},
    {"jvm_type", 0.6, 0.4},
    {"jvm_member", 0.65, 0.4},
    {"jvm_same_package", 0.05, 0.4},
    {"jvm_annotation", 0.5, 0.4},
    {"c_include", 0.65, 0.4},
    {"c_call", 0.55, 0.4},
    {"c_type", 0.5, 0.4},
    {"c_inheritance", 0.7, 0.4},
    {"dotnet_using", 0.65, 0.4},
    {"dotnet_inheritance", 0.75, 0.4},
    {"dotnet_type", 0.6, 0.4},
    {"dotnet_member", 0.65, 0.4},
    {"dotnet_same_namespace", 0.05, 0.4},
    {"dotnet_attribute", 0.5, 0.4},
    {"dotnet_partial", 0.8, 0.4},
    {"ruby_require", 0.65, 0.4},
    {"ruby_include", 0.6, 0.4},
    {"ruby_const", 0.55, 0.4},
    {"php_use", 0.65, 0.4},
    {"php_require", 0.6, 0.4},
    {"php_inheritance", 0.75, 0.4},
    {"php_type", 0.55, 0.4},
    {"shell_source", 0.6, 0.35},
    {"shell_script", 0.5, 0.35},
    {"shell_call", 0.55, 0.35},
    {"swift_import", 0.65, 0.4},
    {"swift_conformance", 0.7, 0.4},
    {"swift_extension", 0.65, 0.4},
    {"swift_type", 0.6, 0.4},
    {"zig_import", 0.65, 0.4},
    {"zig_type", 0.6, 0.4},
    {"zig_fn", 0.55, 0.4},
    {"haskell_import", 0.7, 0.4},
    {"haskell_type", 0.65, 0.4},
    {"haskell_fn", 0.6, 0.4},
    {"haskell_instance", 0.55, 0.4},
    {"clojure_require", 0.65, 0.4},
    {"clojure_fn", 0.6, 0.4},
    {"clojure_protocol", 0.55, 0.4},
    {"proto_import", 0.65, 0.4},
    {"proto_message_ref", 0.6, 0.4},
    {"proto_service_rpc", 0.55, 0.4},
    {"graphql_type_ref", 0.65, 0.4},
    {"graphql_extend", 0.55, 0.4},
    {"sql_fk", 0.7, 0.4},
    {"sql_table_ref", 0.6, 0.4},
    {"css_import", 0.55, 0.4},
    {"lua_require", 0.65, 0.4},
    {"lua_fn", 0.55, 0.4},
    {"lua_method", 0.5, 0.4},
    {"openapi_internal_ref", 0.65, 0.4},
    {"openapi_external_ref", 0.6, 0.4},
    {"erlang_include", 0.65, 0.4},
    {"erlang_behaviour", 0.6, 0.4},
    {"erlang_call", 0.55, 0.4},
    {"elixir_use", 0.65, 0.4},
    {"elixir_alias", 0.6, 0.4},
    {"elixir_behaviour", 0.55, 0.4},
    {"elixir_fn", 0.5, 0.4},
    {"dart_import", 0.65, 0.4},
    {"dart_type", 0.6, 0.4},
    {"dart_fn", 0.55, 0.4},
    {"dart_inheritance", 0.7, 0.4},
    {"cargo_workspace", 0.6, 0.4},
    {"cargo_path_dep", 0.65, 0.4},
    {"cargo_entry_point", 0.55, 0.4},
    {"ocaml_open", 0.65, 0.4},
    {"ocaml_type", 0.6, 0.4},
    {"ocaml_fn", 0.55, 0.4},
    {"ocaml_module_ref", 0.6, 0.4},
    {"r_source", 0.6, 0.4},
    {"r_fn", 0.5, 0.4},
    {"r_s4", 0.55, 0.4},
    {"perl_use", 0.65, 0.4},
    {"perl_fn", 0.55, 0.4},
    {"perl_method", 0.5, 0.4},
    {"perl_inheritance", 0.65, 0.4},
    {"nim_import", 0.65, 0.4},
    {"nim_type", 0.6, 0.4},
    {"nim_fn", 0.55, 0.4},
    {"julia_using", 0.65, 0.4},
    {"julia_include", 0.6, 0.4},
    {"julia_type", 0.6, 0.4},
    {"julia_fn", 0.55, 0.4},
    {"ansible_include", 0.6, 0.4},
    {"ansible_role", 0.55, 0.4},
    {"bazel_deps", 0.65, 0.4},
    {"bazel_load", 0.6, 0.4},
    {"bazel_srcs", 0.55, 0.4},
    {"nix_import", 0.6, 0.4},
    {"dbt_ref", 0.65, 0.4},
    {"dbt_source", 0.6, 0.4},
    {"dbt_macro", 0.55, 0.4},
    {"latex_input", 0.65, 0.4},
    {"latex_package", 0.55, 0.4},
    {"latex_bib", 0.55, 0.4},
    {"prisma_schema", 0.65, 0.4},
    {"prisma_client", 0.55, 0.4},
}};

constexpr std::array<LanguageWeightRow, LANGUAGE_WEIGHT_COUNT> LANGUAGE_WEIGHT_ROWS = {{
    {"python", {0.65, 0.7, 0.5, 0.1, 0.2}},
    {"javascript", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"jsx", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"typescript", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"tsx", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"rust", {0.9, 0.95, 0.85, 0.05, 0.1}},
    {"java", {0.85, 0.9, 0.8, 0.05, 0.1}},
    {"kotlin", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"scala", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"go", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"c", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"cpp", {0.65, 0.7, 0.6, 0.08, 0.15}},
    {"csharp", {0.75, 0.8, 0.7, 0.05, 0.12}},
    {"fsharp", {0.7, 0.75, 0.65, 0.05, 0.12}},
    {"ruby", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"php", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"shell", {0.4, 0.45, 0.35, 0.1, 0.18}},
    {"swift", {0.75, 0.8, 0.7, 0.05, 0.12}},
}};

template <class Row, size_t N>
StringMap<const Row*> index_rows(const std::array<Row, N>& rows, std::string_view Row::*key) {
    StringMap<const Row*> map;
    map.reserve(N);
    // A later row with an equal key replaces the earlier one (the tables have none).
    for (const Row& row : rows) map.insert_or_assign(std::string(row.*key), &row);
    return map;
}

const StringMap<const EdgeKindRow*>& edge_weight_map() {
    static const StringMap<const EdgeKindRow*> map = index_rows(EDGE_KIND_ROWS, &EdgeKindRow::kind);
    return map;
}

const StringMap<const LanguageWeightRow*>& language_weight_map() {
    static const StringMap<const LanguageWeightRow*> map =
        index_rows(LANGUAGE_WEIGHT_ROWS, &LanguageWeightRow::language);
    return map;
}

[[noreturn]] void internal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace

std::span<const EdgeKindRow> edge_kind_rows() { return EDGE_KIND_ROWS; }

const EdgeWeight* find_edge_weight(std::string_view kind) {
    const auto& map = edge_weight_map();
    auto it = map.find(kind);
    return it == map.end() ? nullptr : &it->second->weight;
}

const EdgeWeight& edge_weight(std::string_view kind) {
    if (const EdgeWeight* w = find_edge_weight(kind)) return *w;
    internal_stop("no entry found for key");
}

std::span<const LanguageWeightRow> language_weight_rows() { return LANGUAGE_WEIGHT_ROWS; }

const LanguageWeights* language_weights(std::string_view language) {
    const auto& map = language_weight_map();
    auto it = map.find(language);
    return it == map.end() ? nullptr : &it->second->weights;
}

const LanguageWeights& required_language_weights(std::string_view language, std::string_view what) {
    if (const LanguageWeights* w = language_weights(language)) return *w;
    internal_stop(what);
}

const LanguageWeights& language_weights_for_path(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    std::optional<std::string_view> language = language_for_extension(ext);
    if (!language) return DEFAULT_LANGUAGE_WEIGHTS;
    std::string_view key = *language;
    if (key == "bash" || key == "zsh" || key == "fish" || key == "powershell") key = "shell";
    const LanguageWeights* w = language_weights(key);
    return w ? *w : DEFAULT_LANGUAGE_WEIGHTS;
}

}  // namespace quarvel::edges
