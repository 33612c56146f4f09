/*
 * Orders fragments for selection by file rank, then score per token, then id, and picks the form
 * in which a fragment is shown: whole or as an excerpt, with an optional cheaper alternative.
 */
#include "select/order.hpp"

#include "util/float_order.hpp"

namespace quarvel {

namespace {

double span_of(const Fragment& f) {
    return static_cast<double>(static_cast<uint64_t>(f.end_line()) - f.start_line() + 1);
}

}  // namespace

// An unlisted path ranks 0, level with the lowest rank, so it sorts among the first.
uint8_t file_rank(const FileRanks& ranks, std::string_view path) {
    if (ranks.empty()) return 0;
    auto it = ranks.find(path);
    return it == ranks.end() ? 0 : it->second;
}

double fragment_score(const ScoreMap& map, const Fragment& fragment) {
    if (map.empty()) return 0.0;
    auto it = map.find(fragment.id);
    return it == map.end() ? 0.0 : it->second;
}

std::strong_ordering compare_fragments_for_selection(const FileRanks& file_ranks, const ScoreMap& order_scores,
                                                     const Fragment& a, uint32_t a_tokens, const Fragment& b,
                                                     uint32_t b_tokens) {
    if (auto c = file_rank(file_ranks, a.path()) <=> file_rank(file_ranks, b.path()); c != 0) return c;
    // A zero token count is taken as 1 to avoid dividing by zero; 6 over 30 tokens (0.2) goes
    // before 10 over 100 (0.1).
    double da = fragment_score(order_scores, a) / static_cast<double>(std::max<uint32_t>(a_tokens, 1));
    double db = fragment_score(order_scores, b) / static_cast<double>(std::max<uint32_t>(b_tokens, 1));
    // Swapped operands put the higher density first.
    if (auto c = util::total_order_compare(db, da); c != 0) return c;
    return a.id <=> b.id;
}

// The result points into the arguments, which must outlive it.
Representative representative_for(const Fragment& fragment, const FragmentIdMap<const Fragment*>& alternatives,
                                  const FragmentIdMap<Fragment>& excerpts) {
    Representative out{&fragment, nullptr};
    if (!excerpts.empty()) {
        auto it = excerpts.find(fragment.id);
        // A 10-line fragment gives way to a 5-line excerpt, not a 6-line one.
        if (it != excerpts.end() && span_of(fragment) * 0.5 >= span_of(it->second)) out.representative = &it->second;
    }
    if (!alternatives.empty()) {
        auto it = alternatives.find(fragment.id);
        // Compared with the form chosen above, so the excerpt must be settled first; equal cost
        // gives no alternative.
        if (it != alternatives.end() && it->second->token_count < out.representative->token_count) {
            out.alternative = it->second;
        }
    }
    return out;
}

}  // namespace quarvel
