// "lexical_bm25": the candidate files whose identifiers best match the change's, ranked by BM25 over the
// token corpus; the best top_k paths.
#pragma once

#include <cstdint>

#include "discovery/mod.hpp"
#include "token_corpus.hpp"

namespace quarvel {

class LexicalBm25Discovery final : public DiscoveryStrategy {
public:
    explicit LexicalBm25Discovery(uint64_t top_k) : top_k_(top_k) {}
    [[nodiscard]] std::vector<std::string> discover(const DiscoveryContext& context) const override;
    bool add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const override;
    [[nodiscard]] std::string_view name() const noexcept override { return "lexical_bm25"; }
    [[nodiscard]] Evidence default_evidence() const noexcept override { return Evidence::Lexical; }
    [[nodiscard]] uint64_t top_k() const noexcept { return top_k_; }

private:
    uint64_t top_k_;
};

// What scoring a document reads: the corpus, the distinct query terms with their idf, and avg_len.
struct Bm25ScoringEnv {
    const std::vector<TokenCorpusDoc>* corpus = nullptr;
    std::vector<std::pair<std::string, double>> idf;  // query term -> idf, terms held by some document
    double avg_len = 0.0;
};

// BM25 scores of the given documents (by corpus position), in input order; runs on the pool.
[[nodiscard]] std::vector<std::pair<uint64_t, double>> bm25_score_documents(const std::vector<uint64_t>& documents,
                                                                            const Bm25ScoringEnv& env);

}  // namespace quarvel
