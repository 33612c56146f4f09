/*
 * Ranks fragments by how much of the core's vocabulary they share. One pass over the non-core
 * fragments gathers token counts, document frequencies and the total length; the weights depend on
 * those totals, so the sums wait for a second pass over the kept counts. Scores are then scaled by
 * their maximum and decide which fragments go on to the per-file cap. All working state is local
 * to the call, and the scorer class only forwards the fragments and the core.
 */
#include "scoring/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "candidate_filter.hpp"
#include "discovery/token_corpus.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

// A document as the scoring needs it: its length and the counts of the query tokens it holds.
struct Bm25Document {
    // Points into the caller's span, so a document must not outlive the scoring call.
    const Fragment* fragment = nullptr;
    // Counts every token, repeats and non-query ones included.
    uint64_t length = 0;
    std::vector<std::pair<uint32_t, uint32_t>> query_counts;  // (query token index, count), by index
};

}  // namespace

// With an empty core the query is empty too, so the outcome has no scores and no candidates.
ScoringOutcome score_bm25(std::span<const Fragment> fragments, const FragmentIdSet& core) {
    const Bm25Params& params = bm25_params();
    const size_t min_len = corpus_min_term_len();
    ScoringOutcome outcome;

    // The query: each distinct token of the core fragments once, in byte order so that a document's sum adds
    // its terms in the same order on every run.
    std::vector<std::string> query;
    if (!core.empty()) {
        StringSet distinct;
        for (const Fragment& f : fragments) {
            if (!core.contains(f.id)) continue;
            for (std::string& token : identifier_tokens(f.content_view(), min_len)) distinct.insert(std::move(token));
        }
        query.assign(distinct.begin(), distinct.end());
        std::sort(query.begin(), query.end());
    }
    StringMap<uint32_t> query_index;
    for (size_t i = 0; i < query.size(); ++i) query_index.emplace(query[i], static_cast<uint32_t>(i));

    // Documents. Only the frequencies of query tokens are ever read, so only those are kept.
    std::vector<Bm25Document> documents;
    std::vector<uint64_t> document_frequency(query.size(), 0);
    // Scratch space shared by all documents. Only the touched entries are reset after each one, so
    // counts must be all zero again before the next document starts.
    std::vector<uint32_t> counts(query.size(), 0);
    std::vector<uint32_t> touched;
    uint64_t total_length = 0;
    for (const Fragment& f : fragments) {
        if (!core.empty() && core.contains(f.id)) continue;
        Bm25Document doc{&f, 0, {}};
        const std::vector<std::string> tokens = identifier_tokens(f.content_view(), min_len);
        doc.length = tokens.size();
        total_length += doc.length;
        if (!query.empty()) {
            for (const std::string& token : tokens) {
                auto it = query_index.find(token);
                if (it == query_index.end()) continue;
                // True only at a token's first occurrence: tokens a, b, a push two indexes and
                // leave counts of 2 and 1. Document frequency therefore rises once per document.
                if (counts[it->second]++ == 0) touched.push_back(it->second);
            }
            std::sort(touched.begin(), touched.end());
            doc.query_counts.reserve(touched.size());
            for (uint32_t q : touched) {
                doc.query_counts.emplace_back(q, counts[q]);
                ++document_frequency[q];
                counts[q] = 0;
            }
            touched.clear();
        }
        documents.push_back(std::move(doc));
    }

    const double n = static_cast<double>(std::max<size_t>(documents.size(), 1));
    // Zero only when no document holds a token. The division by avgdl below is then never reached,
    // since a document with query counts has a length of at least 1.
    const double avgdl = documents.empty() ? 0.0 : static_cast<double>(total_length) / n;
    std::vector<double> idf(query.size());
    for (size_t q = 0; q < query.size(); ++q) {
        const double df = static_cast<double>(document_frequency[q]);
        // For example, with a smoothing of 0.5, 10 documents and a frequency of 2, this is ln(1 +
        // 8.5 / 2.5), about 1.48.
        idf[q] = std::log1p((n - df + params.idf_smoothing) / (df + params.idf_smoothing));
    }

    ScoreMap& scores = outcome.scores;
    if (!fragments.empty() && !core.empty()) {
        for (const Fragment& f : fragments) {
            if (core.contains(f.id)) scores.insert_or_assign(f.id, 1.0);
        }
    }
    for (const Bm25Document& doc : documents) {
        double s = 0.0;
        for (const auto& [q, count] : doc.query_counts) {
            const double tf = static_cast<double>(count);
            const double dl = static_cast<double>(doc.length);
            // At average length the b terms cancel. With k1 = 1.2, one occurrence then gives 0.55
            // of idf and three give 0.86; repeats can never lift a term beyond idf times k1.
            s += idf[q] * params.k1 * tf / (tf + params.k1 * (1.0 - params.b + params.b * dl / avgdl));
        }
        if (s > 0.0) scores.insert_or_assign(doc.fragment->id, s);
    }

    double m = 0.0;
    for (const auto& [id, s] : scores) {
        if (!std::isnan(s)) m = std::max(m, s);
    }
    // Raw sums may exceed the core's 1: with a best document at 4, that one ends at 1 and the core
    // at 0.25.
    if (m > 0.0) {
        for (auto& [id, s] : scores) s /= m;
    }

    // Candidates: the core and positively scored fragments (copied only when kept), then the per-file cap.
    std::vector<Fragment> kept;
    for (const Fragment& f : fragments) {
        if (core.contains(f.id)) {
            kept.push_back(f);
            continue;
        }
        auto it = scores.find(f.id);
        if (it != scores.end() && it->second > 0.0) kept.push_back(f);
    }
    // The cap trims only the candidates; fragments it drops keep their entry in scores.
    outcome.candidates = top_fragments_per_path(std::move(kept), core, scores);
    return outcome;
}

ScoringOutcome Bm25Scorer::compute_scores(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                          std::span<const git::Hunk>, const FragmentIdMap<double>*, ScoringGraph&&,
                                          const RequestPtr&) const {
    return score_bm25(fragments, core);
}

}  // namespace quarvel
