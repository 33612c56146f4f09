// The edge-weight tables: the base weight and reverse factor of every edge kind, and the per-language
// weight profiles (call, symbol, type reference, lexical range). Both are compile-time constants. A builder
// names its kinds and languages by literals that the compiler checks against the tables, so a name the
// tables lack stops the build, never a request; a look-up by a name known only at run time reports the
// missing name as an error.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quarvel::edges {

struct EdgeWeight {
    double weight = 0.0;          // source to target, as the builder states the edge
    double reverse_factor = 0.0;  // multiplier of the opposite direction when added as a pair
};

struct EdgeKindRow {
    std::string_view kind;
    EdgeWeight weight;
};

inline constexpr size_t EDGE_KIND_COUNT = 119;

// Every kind, in table order (no two rows share a kind).
inline constexpr std::array<EdgeKindRow, EDGE_KIND_COUNT> EDGE_KIND_ROWS = {{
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

// The row of `kind` in EDGE_KIND_ROWS; EDGE_KIND_COUNT when the table has none.
[[nodiscard]] constexpr size_t edge_kind_index(std::string_view kind) {
    for (size_t i = 0; i < EDGE_KIND_COUNT; ++i)
        if (EDGE_KIND_ROWS[i].kind == kind) return i;
    return EDGE_KIND_COUNT;
}

// An edge kind of the table, named by a literal the compiler looks up: `edge_weight("go_import")` builds
// only when the table has a "go_import" row. The empty literal (and the default) is no kind, for the unused
// slots of a builder's kind list.
class EdgeKind {
public:
    constexpr EdgeKind() = default;
    consteval EdgeKind(const char* name) : index_(checked_index(name)) {}  // NOLINT: literals convert

    [[nodiscard]] constexpr bool empty() const { return index_ == EDGE_KIND_COUNT; }
    [[nodiscard]] constexpr size_t index() const { return index_; }
    [[nodiscard]] constexpr std::string_view name() const { return empty() ? std::string_view{} : EDGE_KIND_ROWS[index_].kind; }

private:
    static consteval size_t checked_index(std::string_view name) {
        if (name.empty()) return EDGE_KIND_COUNT;
        const size_t i = edge_kind_index(name);
        // Reaching the throw makes the call no constant expression: the build stops at the literal.
        if (i == EDGE_KIND_COUNT) throw "edge kind missing from the weight table";
        return i;
    }

    size_t index_ = EDGE_KIND_COUNT;
};

// Every kind in table order.
[[nodiscard]] std::span<const EdgeKindRow> edge_kind_rows();

// The weight of a kind. No kind (an empty slot) is a caller's error: std::logic_error.
[[nodiscard]] const EdgeWeight& edge_weight(EdgeKind kind);
// The weight of a kind named at run time; none when the table has no row.
[[nodiscard]] const EdgeWeight* find_edge_weight(std::string_view kind);
// The same, where the row must exist: a missing one throws std::logic_error naming the kind
// (no entry found for key "...").
[[nodiscard]] const EdgeWeight& edge_weight_named(std::string_view kind);

struct LanguageWeights {
    double call = 0.0;
    double symbol = 0.0;
    double type_ref = 0.0;
    double lexical_min = 0.0;
    double lexical_max = 0.0;
    friend bool operator==(const LanguageWeights&, const LanguageWeights&) = default;
};

inline constexpr LanguageWeights DEFAULT_LANGUAGE_WEIGHTS{0.55, 0.6, 0.5, 0.08, 0.15};
inline constexpr size_t LANGUAGE_WEIGHT_COUNT = 18;

struct LanguageWeightRow {
    std::string_view language;
    LanguageWeights weights;
};

// Keys are file-language names ("csharp", not "c_sharp"; "shell" for the shells); no two rows share one.
inline constexpr std::array<LanguageWeightRow, LANGUAGE_WEIGHT_COUNT> LANGUAGE_WEIGHT_ROWS = {{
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

// The row of `language` in LANGUAGE_WEIGHT_ROWS; LANGUAGE_WEIGHT_COUNT when the table has none.
[[nodiscard]] constexpr size_t language_weight_index(std::string_view language) {
    for (size_t i = 0; i < LANGUAGE_WEIGHT_COUNT; ++i)
        if (LANGUAGE_WEIGHT_ROWS[i].language == language) return i;
    return LANGUAGE_WEIGHT_COUNT;
}

// A language of the profile table, named by a literal the compiler looks up (as EdgeKind).
class WeightedLanguage {
public:
    consteval WeightedLanguage(const char* name) : index_(checked_index(name)) {}  // NOLINT: literals convert

    [[nodiscard]] constexpr size_t index() const { return index_; }

private:
    static consteval size_t checked_index(std::string_view name) {
        const size_t i = language_weight_index(name);
        if (i == LANGUAGE_WEIGHT_COUNT) throw "language missing from the weight table";
        return i;
    }

    size_t index_;
};

// Every row in table order.
[[nodiscard]] std::span<const LanguageWeightRow> language_weight_rows();

// The profile of a language key; none when the table has no row.
[[nodiscard]] const LanguageWeights* language_weights(std::string_view language);

// The profile of a row that is always present (checked where the literal is written); `what` says what the
// caller reads it for.
[[nodiscard]] const LanguageWeights& required_language_weights(WeightedLanguage language, std::string_view what);

// The profile of a file: its "." + lower-cased extension through the extension-language map, the shells
// ("bash", "zsh", "fish", "powershell") folded to "shell"; DEFAULT_LANGUAGE_WEIGHTS when there is no
// language or no row.
[[nodiscard]] const LanguageWeights& language_weights_for_path(std::string_view path);

}  // namespace quarvel::edges
