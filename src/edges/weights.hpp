// The edge-weight tables: the base weight and reverse factor of every edge kind, and the per-language
// weight profiles (call, symbol, type reference, lexical range). Both are process-wide constants built on
// first use.
#pragma once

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

// Every kind in table order.
[[nodiscard]] std::span<const EdgeKindRow> edge_kind_rows();

// The weight of a kind. A kind missing from the table is an internal error: the process stops with
// "no entry found for key".
[[nodiscard]] const EdgeWeight& edge_weight(std::string_view kind);
// The same look-up without the stop (for tests and tools).
[[nodiscard]] const EdgeWeight* find_edge_weight(std::string_view kind);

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

// Every row in table order. Keys are file-language names ("csharp", not "c_sharp"; "shell" for the shells).
[[nodiscard]] std::span<const LanguageWeightRow> language_weight_rows();

// The profile of a language key; none when the table has no row.
[[nodiscard]] const LanguageWeights* language_weights(std::string_view language);

// The profile of a row that is always present; a missing row stops the process with `what`.
[[nodiscard]] const LanguageWeights& required_language_weights(std::string_view language, std::string_view what);

// The profile of a file: its "." + lower-cased extension through the extension-language map, the shells
// ("bash", "zsh", "fish", "powershell") folded to "shell"; DEFAULT_LANGUAGE_WEIGHTS when there is no
// language or no row.
[[nodiscard]] const LanguageWeights& language_weights_for_path(std::string_view path);

}  // namespace quarvel::edges
