// The look-ups of the edge-weight tables: by checked kind, by run-time name, and by a file's language.
#include "edges/weights.hpp"

#include <stdexcept>
#include <string>

#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/path_text.hpp"
#include "util/types.hpp"

namespace quarvel::edges {
namespace {

// Whether every row's key is its own first occurrence (a look-up by key then finds that row).
template <class Row, size_t N>
constexpr bool keys_unique(const std::array<Row, N>& rows, std::string_view Row::*key) {
    // Each row is compared with the earlier ones only, which covers every pair once.
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < i; ++j)
            if (rows[i].*key == rows[j].*key) return false;
    return true;
}
// Both the linear index search and the map built by `index_rows` keep the first row of a key, so a
// duplicate would be silently ignored; this stops the build instead.
static_assert(keys_unique(EDGE_KIND_ROWS, &EdgeKindRow::kind));
static_assert(keys_unique(LANGUAGE_WEIGHT_ROWS, &LanguageWeightRow::language));

template <class Row, size_t N>
StringMap<const Row*> index_rows(const std::array<Row, N>& rows, std::string_view Row::*key) {
    StringMap<const Row*> map;
    map.reserve(N);
    // The values point into the constant tables, which live as long as the program, so callers may
    // keep what the lookups return.
    for (const Row& row : rows) map.try_emplace(std::string(row.*key), &row);
    return map;
}

const StringMap<const EdgeKindRow*>& edge_weight_map() {
    // Built on the first call, with initialisation that the language makes thread-safe, and only
    // read afterwards.
    static const StringMap<const EdgeKindRow*> map = index_rows(EDGE_KIND_ROWS, &EdgeKindRow::kind);
    return map;
}

const StringMap<const LanguageWeightRow*>& language_weight_map() {
    static const StringMap<const LanguageWeightRow*> map =
        index_rows(LANGUAGE_WEIGHT_ROWS, &LanguageWeightRow::language);
    return map;
}

}  // namespace

std::span<const EdgeKindRow> edge_kind_rows() { return EDGE_KIND_ROWS; }

const EdgeWeight& edge_weight(EdgeKind kind) {
    // An empty kind carries the index EDGE_KIND_COUNT, one past the last row, so it must be turned
    // away before the array access.
    if (kind.empty()) throw std::logic_error("edge weight asked for no edge kind");
    return EDGE_KIND_ROWS[kind.index()].weight;
}

const EdgeWeight* find_edge_weight(std::string_view kind) {
    const auto& map = edge_weight_map();
    auto it = map.find(kind);
    return it == map.end() ? nullptr : &it->second->weight;
}

const EdgeWeight& edge_weight_named(std::string_view kind) {
    if (const EdgeWeight* w = find_edge_weight(kind)) return *w;
    throw std::logic_error("no entry found for key \"" + std::string(kind) + "\"");
}

std::span<const LanguageWeightRow> language_weight_rows() { return LANGUAGE_WEIGHT_ROWS; }

const LanguageWeights* language_weights(std::string_view language) {
    const auto& map = language_weight_map();
    auto it = map.find(language);
    return it == map.end() ? nullptr : &it->second->weights;
}

const LanguageWeights& required_language_weights(WeightedLanguage language, std::string_view /*what*/) {
    // Needs no range check: a `WeightedLanguage` can only be built at compile time from a name
    // found in the table.
    return LANGUAGE_WEIGHT_ROWS[language.index()].weights;
}

const LanguageWeights& language_weights_for_path(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    const LanguageRow* language = named_extension_language(ext);
    if (language == nullptr) return DEFAULT_LANGUAGE_WEIGHTS;
    // The shells share one row.
    const std::string_view key = language->family == Family::shell ? std::string_view("shell") : language->key;
    const LanguageWeights* w = language_weights(key);
    return w ? *w : DEFAULT_LANGUAGE_WEIGHTS;
}

}  // namespace quarvel::edges
