// Lexical term vectors: per fragment, its identifier tokens less the stop words of its file's text domain,
// weighted by term frequency times inverse document frequency over the fragment list, restricted to rare
// tokens and scaled to unit length.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::edges {

struct LexicalParams {
    double min_similarity = 0.3;
    uint64_t max_neighbours = 5;
    double df_fraction = 0.15;
    double min_token_score = 2.0;
    uint64_t max_postings = 100;
    double score_scale = 0.5;
};
[[nodiscard]] const LexicalParams& lexical_params();

// "code", "docs", "data", "legal" or "generic", from the file's extension and name.
[[nodiscard]] std::string_view text_domain_for_path(std::string_view path);

// The tokens that pass: at least `min_len` bytes, not a stop word of the domain (compared lower-cased), not
// all ASCII digits; yielded as they came in.
[[nodiscard]] std::vector<std::string> lexical_token_filter(std::vector<std::string> tokens, size_t min_len,
                                                            std::string_view domain);

// The fragment's identifier tokens (3 bytes or more, lower-cased, text order) through the filter of its
// file's domain.
[[nodiscard]] std::vector<std::string> fragment_lexical_tokens(const Fragment& fragment);

struct TermEntry {
    uint32_t token = 0;
    float weight = 0.0f;
    friend bool operator==(const TermEntry&, const TermEntry&) = default;
};
using TermVector = std::vector<TermEntry>;  // ascending token id, unit length unless empty

// The largest document frequency a kept token may have among `n` fragments.
[[nodiscard]] uint64_t lexical_max_df(size_t n);

struct TermVectors {
    std::vector<TermVector> vectors;  // one per fragment, at its position
    uint32_t vocabulary_size = 0;
};

// The vectors of every fragment (token lists and vectors computed on the pool); fragments not yet read
// when `run` says stop have empty vectors.
[[nodiscard]] TermVectors lexical_term_vectors(std::span<const Fragment> fragments, StopToken& run);

}  // namespace quarvel::edges
