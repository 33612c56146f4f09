#include "discovery/lexical_bm25.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/change_terms.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

constexpr uint64_t POLL_STRIDE = 256;

}  // namespace

std::vector<std::pair<uint64_t, double>> bm25_score_documents(const std::vector<uint64_t>& documents,
                                                              const Bm25ScoringEnv& env) {
    const Bm25Params& params = bm25_params();
    // Where each query term stands in the idf list (its first place; `next_place` links a term listed more
    // than once): a document holding fewer terms than the list has is scored by looking its own terms up
    // here, the others by looking every listed term up in the document. Either way the terms are added in
    // list order, so a score comes out the same to the last bit.
    constexpr uint32_t NO_PLACE = UINT32_MAX;
    boost::unordered_flat_map<std::string_view, uint32_t, StringHash, StringEq> first_place;
    std::vector<uint32_t> next_place(env.idf.size(), NO_PLACE);
    first_place.reserve(env.idf.size());
    for (size_t q = env.idf.size(); q-- > 0;) {
        auto [it, fresh] = first_place.try_emplace(std::string_view(env.idf[q].first), static_cast<uint32_t>(q));
        if (!fresh) {
            next_place[q] = it->second;
            it->second = static_cast<uint32_t>(q);
        }
    }
    std::vector<std::pair<uint64_t, double>> scored(documents.size());
    pool::parallel_for(documents.size(), [&](size_t i) {
        const TokenCorpusDoc& doc = (*env.corpus)[documents[i]];
        const double norm = params.k1 * (1.0 - params.b + params.b * static_cast<double>(doc.len) / env.avg_len);
        double score = 0.0;
        const auto add = [&](double idf, uint32_t count) {
            const double tf = static_cast<double>(count);
            score += idf * params.k1 * tf / (tf + norm);
        };
        if (doc.terms.size() < env.idf.size()) {
            std::vector<std::pair<uint32_t, uint32_t>> held;  // (place in the idf list, count)
            for (const auto& [term, count] : doc.terms) {
                if (count == 0) continue;
                const auto it = first_place.find(std::string_view(term));
                if (it == first_place.end()) continue;
                for (uint32_t q = it->second; q != NO_PLACE; q = next_place[q]) held.emplace_back(q, count);
            }
            std::sort(held.begin(), held.end());
            for (const auto& [q, count] : held) add(env.idf[q].second, count);
        } else {
            for (const auto& [term, idf] : env.idf) {
                auto it = doc.terms.find(term);
                if (it == doc.terms.end() || it->second == 0) continue;
                add(idf, it->second);
            }
        }
        scored[i] = {documents[i], score};
    });
    return scored;
}

namespace {

// The change's identifier tokens of the query's length: those the pipeline read, else read now into
// `storage`.
const std::vector<std::string>& query_tokens(const DiscoveryContext& context, std::vector<std::string>& storage) {
    const auto min_len = static_cast<size_t>(bm25_params().min_term_len);
    if (context.change_tokens && context.change_tokens_min_len == min_len) return *context.change_tokens;
    const RequestPtr run = request_or_unlimited(context.run);
    storage = change_identifier_tokens(context.change_text, min_len, run->stop);
    return storage;
}

}  // namespace

bool LexicalBm25Discovery::add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const {
    std::vector<std::string> storage;
    // A stopped request builds no corpus: the terms it has not added yet make no difference. Room for the
    // distinct ones is made first (a set that grows rehashes every term it holds at once).
    terms.reserve(terms.size() + context.query_terms.size());
    uint64_t added = 0;
    for (const std::string& t : query_tokens(context, storage)) {
        if (!discovery_poll(context, ++added, TERM_POLL_STRIDE)) break;
        terms.insert(t);
    }
    return true;
}

std::vector<std::string> LexicalBm25Discovery::discover(const DiscoveryContext& context) const {
    std::vector<std::string> out;
    const Bm25Params& params = bm25_params();
    std::vector<std::string> storage;
    const std::vector<std::string>& tokens = query_tokens(context, storage);
    if (tokens.empty()) return out;
    // Distinct query terms, in first-occurrence order.
    StringMap<size_t> query;  // term -> position in terms
    std::vector<std::string> terms;
    query.reserve(context.query_terms.size());  // the distinct tokens, near enough
    uint64_t read = 0;
    for (const std::string& t : tokens) {
        if (!discovery_poll(context, ++read, TERM_POLL_STRIDE)) return out;
        if (query.try_emplace(t, terms.size()).second) terms.push_back(t);
    }

    const std::vector<TokenCorpusDoc>& corpus = context.token_corpus();
    const uint64_t n = corpus.size();
    if (n == 0 || top_k_ == 0) return out;

    uint64_t total = 0;
    std::vector<uint64_t> df(terms.size(), 0);
    std::vector<std::vector<uint64_t>> postings(terms.size());
    for (uint64_t i = 0; i < n; ++i) {
        if (!discovery_poll(context, i + 1, POLL_STRIDE)) return out;
        const TokenCorpusDoc& doc = corpus[i];
        total += doc.len;
        // df counts only matter for query terms; look the (fewer) query terms up in the document.
        if (doc.terms.size() < terms.size()) {
            for (const auto& [term, count] : doc.terms) {
                auto q = query.find(term);
                if (q == query.end()) continue;
                ++df[q->second];
                postings[q->second].push_back(i);
            }
        } else {
            for (size_t q = 0; q < terms.size(); ++q) {
                if (!doc.terms.contains(terms[q])) continue;
                ++df[q];
                postings[q].push_back(i);
            }
        }
    }
    Bm25ScoringEnv env;
    env.corpus = &corpus;
    env.avg_len = static_cast<double>(total) / static_cast<double>(n);
    const double nd = static_cast<double>(n);
    std::vector<char> is_candidate(n, 0);
    for (size_t q = 0; q < terms.size(); ++q) {
        if (!discovery_poll(context, q + 1, TERM_POLL_STRIDE)) return out;
        if (df[q] == 0) continue;
        const double d = static_cast<double>(df[q]);
        env.idf.emplace_back(terms[q], std::log(1.0 + (nd - d + params.idf_smoothing) / (d + params.idf_smoothing)));
        for (uint64_t doc : postings[q]) is_candidate[doc] = 1;
    }
    // Candidate documents in ascending document number.
    std::vector<uint64_t> candidates;
    for (uint64_t i = 0; i < n; ++i)
        if (is_candidate[i]) candidates.push_back(i);
    if (candidates.empty()) return out;

    std::vector<std::pair<uint64_t, double>> scored = bm25_score_documents(candidates, env);
    std::erase_if(scored, [](const auto& s) { return !(s.second > 0.0); });
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k_, scored.size()));
    out.reserve(keep);
    for (size_t i = 0; i < keep; ++i) out.push_back(corpus[scored[i].first].path);
    return out;
}

}  // namespace quarvel
