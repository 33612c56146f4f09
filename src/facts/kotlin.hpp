// Kotlin facts: the compact, immutable summary of one Kotlin source text taken from its syntax tree
// (package, imports, declarations, supertype lists, mentions of names, names bound in bodies, comment
// and string spans, unreliable lines), the walk that produces it, and the process-wide cache through
// which every caller obtains it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tree_sitter/api.h>

#include "facts/kotlin_decl.hpp"

namespace quarvel {

struct KotlinImport {
    std::string path;                  // dotted; a wildcard import's package part without ".*"
    std::optional<std::string> alias;  // the name after `as`
    uint32_t line = 0;
    bool is_wildcard = false;
    friend bool operator==(const KotlinImport&, const KotlinImport&) = default;
};

struct KotlinDeclaration {
    std::string name;                          // empty when the node yields none
    std::string_view kind;                     // static kind word
    std::vector<std::string> enclosing_names;  // outermost first
    std::vector<std::string> annotations;
    std::string signature;
    std::optional<std::string> receiver_type;  // extension receiver's simple name
    std::optional<std::string> declared_type;
    std::optional<KotlinInitializerCall> initializer_call;
    uint64_t start_byte = 0;
    uint64_t end_byte = 0;
    uint64_t signature_start = 0;
    uint64_t signature_end = 0;
    uint32_t start_line = 0;
    uint32_t end_line = 0;
    std::optional<uint64_t> required_params;
    std::optional<uint64_t> total_params;
    bool is_override = false;
    bool is_inner = false;
    bool is_abstract = false;
    KotlinVisibility declared_visibility = KotlinVisibility::Unspecified;
    KotlinVisibility effective_visibility = KotlinVisibility::Unspecified;
    friend bool operator==(const KotlinDeclaration&, const KotlinDeclaration&) = default;
};

struct KotlinSupertypes {
    std::string type_name;
    std::vector<std::string> supertype_names;
    friend bool operator==(const KotlinSupertypes&, const KotlinSupertypes&) = default;
};

enum class KotlinReferenceKind : uint8_t { Call = 0, Name = 1, Type = 2, CallableReference = 3 };

// What stands before a mentioned name.
namespace kotlin_receiver {
struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
};
struct This {
    friend bool operator==(const This&, const This&) = default;
};
struct Path {
    std::vector<std::string> segments;  // outermost first
    friend bool operator==(const Path&, const Path&) = default;
};
struct CallResult {
    std::string callee;
    friend bool operator==(const CallResult&, const CallResult&) = default;
};
struct Expression {
    friend bool operator==(const Expression&, const Expression&) = default;
};
struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
};
}  // namespace kotlin_receiver

using KotlinReceiver = std::variant<kotlin_receiver::Named, kotlin_receiver::This, kotlin_receiver::Path,
                                    kotlin_receiver::CallResult, kotlin_receiver::Expression, kotlin_receiver::Absent>;

struct KotlinReference {
    KotlinReceiver receiver;
    std::string name;  // never empty
    uint64_t offset = 0;
    uint32_t line = 0;
    KotlinReferenceKind kind = KotlinReferenceKind::Name;
    friend bool operator==(const KotlinReference&, const KotlinReference&) = default;
};

struct KotlinLocalBinding {
    std::string name;
    std::optional<std::string> declared_type;
    std::optional<KotlinInitializerCall> initializer_call;
    uint64_t visible_from = 0;
    uint64_t scope_start = 0;
    uint64_t scope_end = 0;  // exclusive
    friend bool operator==(const KotlinLocalBinding&, const KotlinLocalBinding&) = default;
};

struct KotlinFacts {
    std::vector<KotlinImport> imports;            // document order
    std::vector<KotlinDeclaration> declarations;  // by start byte, then end byte descending
    std::vector<KotlinSupertypes> supertypes;     // walk order
    std::vector<KotlinReference> references;      // by offset (so by line)
    std::vector<KotlinLocalBinding> local_bindings;
    std::vector<std::pair<uint64_t, uint64_t>> non_code_spans;  // comments and string text, half-open
    std::vector<uint32_t> suspect_lines;                         // ascending, unique
    std::optional<std::string> package;
    friend bool operator==(const KotlinFacts&, const KotlinFacts&) = default;
};
using SharedKotlinFacts = std::shared_ptr<const KotlinFacts>;

// "class", "interface", "object", "companion" and "typealias" (exact).
[[nodiscard]] bool is_kotlin_type_kind(std::string_view kind) noexcept;

// The declaration named `name` whose lines hold `line` with the smallest byte span (first on ties).
[[nodiscard]] const KotlinDeclaration* innermost_declaration_at_line(std::span<const KotlinDeclaration> declarations,
                                                                     std::string_view name, uint32_t line);
// The binding named `name` in effect at `offset` with the smallest scope (first on ties).
[[nodiscard]] const KotlinLocalBinding* innermost_local_binding(std::span<const KotlinLocalBinding> bindings,
                                                                std::string_view name, uint64_t offset);

// One walk over a Kotlin syntax tree and the text it was parsed from.
[[nodiscard]] KotlinFacts walk_kotlin_tree(TSNode root, std::string_view text);

// ---------------------------------------------------------------------------------------------
// The process-wide facts cache, keyed by the source text.

inline constexpr size_t KOTLIN_FACTS_CACHE_MAX_ENTRIES = 8192;

// The cached facts of a text; none when the cache holds none (facts/kotlin_source.hpp parses on a miss).
[[nodiscard]] SharedKotlinFacts cached_kotlin_facts(std::string_view text);
// The facts of a tree the caller parsed from `text`, stored in the cache.
SharedKotlinFacts extract_kotlin_facts(const TSTree* tree, std::string_view text);

// Entries in the cache, and emptying it (for tests and diagnostics).
[[nodiscard]] size_t kotlin_facts_cache_size();
void clear_kotlin_facts_cache();

}  // namespace quarvel
