#include "discovery/structural.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "edges/mod.hpp"
#include "token_corpus.hpp"
#include "util/polled_sort.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

constexpr uint64_t POLL_STRIDE = 64;
// Corpus documents a task of the rare-term scan looks at.
constexpr size_t RARE_TERM_CHUNK_DOCS = 2048;
// Proposals a pooled task compares with the changed files.
constexpr size_t PROPOSAL_GRAIN = 1024;

}  // namespace

std::vector<DiscoveredPath> structural_builder_proposals(const DiscoveryContext& context) {
    const PathSet changed(context.changed);
    const edges::RepoRoot root =
        context.root.empty() ? edges::RepoRoot{} : edges::RepoRoot{std::string_view(context.root)};
    const RequestPtr run = request_or_unlimited(context.run);
    std::vector<edges::BuilderList> families;
    std::vector<const edges::EdgeBuilder*> builders;
    for (const edges::BuilderFamily& family : edges::builder_families()) {
        families.push_back(edges::enabled_builders(family.factory));
        for (const edges::BuilderPtr& builder : families.back()) builders.push_back(builder.get());
    }
    // The builders run side by side, each into its own slot; the slots are joined in builder order. One
    // builder may read every candidate: each looks at the request before it begins, and the proposals end
    // at the first builder that found it stopped.
    std::vector<std::optional<std::vector<DiscoveredPath>>> slots(builders.size());
    pool::parallel_for(builders.size(), [&](size_t i) {
        if (!discovery_poll(context, i, 1)) return;
        slots[i] = builders[i]->discover_related_files(context.changed, context.candidates, root,
                                                       &context.candidate_texts, run->stop, run->services);
    });
    std::vector<DiscoveredPath> out;
    for (std::optional<std::vector<DiscoveredPath>>& slot : slots) {
        if (!slot) break;
        // A builder may propose many files: they are compared with the changed files side by side.
        std::vector<char> is_changed(slot->size(), 0);
        pool::parallel_chunks(slot->size(), PROPOSAL_GRAIN, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) is_changed[k] = changed.contains((*slot)[k].path) ? 1 : 0;
        });
        for (size_t k = 0; k < slot->size(); ++k)
            if (!is_changed[k]) out.push_back(std::move((*slot)[k]));
    }
    return out;
}

std::vector<std::string> structural_builder_paths(const DiscoveryContext& context) {
    PathSet proposed;
    std::vector<std::string> out;
    for (DiscoveredPath& found : structural_builder_proposals(context))
        if (proposed.insert(found.path)) out.push_back(std::move(found.path));
    return out;
}

std::vector<std::string> structural_rare_term_paths(const DiscoveryContext& context) {
    std::vector<std::string> out;
    const std::vector<TokenCorpusDoc>& corpus = context.token_corpus();
    if (corpus.empty() || context.query_terms.empty()) return out;
    const uint64_t rare_limit = fixed_limits().structural_group_limit;

    // Query terms in byte order, so that the postings are visited the same way on every run.
    std::vector<std::string_view> terms(context.query_terms.begin(), context.query_terms.end());
    if (!util::sort_polled(terms, stop_of(context.run))) {
        (void)discovery_poll(context, 0, 1);  // records the cut
        return out;
    }
    // Each term's place in that order: a document that holds fewer terms than the query has is matched by
    // looking its own terms up here, the others by looking every query term up in the document (the
    // postings come out the same either way).
    boost::unordered_flat_map<std::string_view, uint32_t, StringHash, StringEq> place;
    place.reserve(terms.size());
    for (size_t t = 0; t < terms.size(); ++t) {
        if (!discovery_poll(context, t + 1, TERM_POLL_STRIDE)) return out;
        place.emplace(terms[t], static_cast<uint32_t>(t));
    }
    // The corpus is looked at in chunks side by side. Each chunk lists, per term, its documents holding the
    // term, in corpus order, and stops listing a term once it holds more than the limit there; the chunks'
    // lists are joined in corpus order. A term held by more documents than the limit contributes nothing,
    // so what a chunk left unlisted never counts.
    struct ChunkPostings {
        std::vector<std::vector<const std::string*>> postings;
    };
    // A document costs a look-up a term: with many terms the request is checked at every document.
    const uint64_t stride = terms.size() >= POLL_STRIDE ? 1 : POLL_STRIDE;
    const size_t chunk = RARE_TERM_CHUNK_DOCS;
    const size_t chunks = (corpus.size() + chunk - 1) / chunk;
    std::vector<ChunkPostings> parts(chunks);
    std::atomic<bool> stopped{false};
    pool::parallel_for(chunks, [&](size_t c) {
        if (stopped.load(std::memory_order_relaxed)) return;
        std::vector<std::vector<const std::string*>> postings(terms.size());
        const size_t begin = c * chunk, end = std::min(corpus.size(), begin + chunk);
        for (size_t d = begin; d < end; ++d) {
            if (!discovery_poll(context, d + 1, stride)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const TokenCorpusDoc& doc = corpus[d];
            const auto post = [&](size_t t) {
                if (postings[t].size() <= rare_limit) postings[t].push_back(&doc.path);
            };
            if (doc.terms.size() < terms.size()) {
                for (const auto& held : doc.terms)
                    if (const auto it = place.find(std::string_view(held.first)); it != place.end()) post(it->second);
            } else {
                for (size_t t = 0; t < terms.size(); ++t)
                    if (postings[t].size() <= rare_limit && doc.terms.contains(terms[t])) post(t);
            }
        }
        parts[c].postings = std::move(postings);
    });
    if (stopped.load()) return out;
    std::vector<std::vector<const std::string*>> postings(terms.size());
    uint64_t joined = 0;
    for (const ChunkPostings& part : parts)
        for (size_t t = 0; t < terms.size(); ++t) {
            if (!discovery_poll(context, ++joined, TERM_POLL_STRIDE)) return out;
            if (postings[t].size() > rare_limit) continue;
            const std::vector<const std::string*>& held = part.postings[t];
            postings[t].insert(postings[t].end(), held.begin(), held.end());
        }
    PathSet taken;
    for (const auto& list : postings) {
        if (list.empty() || list.size() > rare_limit) continue;
        for (const std::string* path : list)
            if (taken.insert(*path)) out.push_back(*path);
    }
    return out;
}

bool StructuralDiscovery::add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const {
    // A stopped request builds no corpus: the terms it has not added yet make no difference. Room for them
    // all is made first (a set that grows rehashes every term it holds at once).
    terms.reserve(terms.size() + context.query_terms.size());
    uint64_t added = 0;
    for (const std::string& t : context.query_terms) {
        if (!discovery_poll(context, ++added, TERM_POLL_STRIDE)) break;
        terms.insert(t);
    }
    return true;
}

std::vector<DiscoveredPath> StructuralDiscovery::discover_ranked(const DiscoveryContext& context) const {
    std::vector<DiscoveredPath> out = structural_builder_proposals(context);
    // A stopped request builds no corpus (nor waits for one) for the rare terms.
    if (!discovery_poll(context, 0, 1)) return out;
    // The builders' files are set aside while the corpus may still be in the making.
    PathSet part_a;
    for (const DiscoveredPath& found : out) part_a.insert(found.path);
    // The corpus is built here even without query terms: the other strategies share it.
    (void)context.token_corpus();
    for (std::string& path : structural_rare_term_paths(context))
        if (!part_a.contains(path)) out.push_back(DiscoveredPath{std::move(path), Evidence::RareTerm, 1});
    return out;
}

std::vector<std::string> StructuralDiscovery::discover(const DiscoveryContext& context) const {
    PathSet seen;
    std::vector<std::string> out;
    for (DiscoveredPath& found : discover_ranked(context))
        if (seen.insert(found.path)) out.push_back(std::move(found.path));
    return out;
}

}  // namespace quarvel
