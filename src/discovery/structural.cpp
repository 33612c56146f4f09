#include "discovery/structural.hpp"

#include <algorithm>

#include "edges/mod.hpp"
#include "token_corpus.hpp"
#include "util/resource.hpp"

namespace quarvel {

namespace {

constexpr uint64_t POLL_STRIDE = 64;

}  // namespace

std::vector<DiscoveredPath> structural_builder_proposals(const DiscoveryContext& context) {
    const PathSet changed(context.changed);
    const edges::RepoRoot root =
        context.root.empty() ? edges::RepoRoot{} : edges::RepoRoot{std::string_view(context.root)};
    const RunContextPtr run = context.run ? context.run : unlimited_run_context();
    std::vector<DiscoveredPath> out;
    uint64_t asked = 0;
    for (const edges::BuilderFamily& family : edges::builder_families()) {
        for (const edges::BuilderPtr& builder : edges::enabled_builders(family.factory)) {
            // One builder may read every candidate: look at the request before each one.
            if (!discovery_poll(context, asked++, 1)) return out;
            for (DiscoveredPath& found : builder->discover_ranked_files(context.changed, context.candidates, root,
                                                                        &context.candidate_texts, *run)) {
                if (!changed.contains(found.path)) out.push_back(std::move(found));
            }
        }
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
    std::sort(terms.begin(), terms.end());
    std::vector<std::vector<const std::string*>> postings(terms.size());
    // A document costs a look-up a term: with many terms the request is checked at every document.
    const uint64_t stride = terms.size() >= POLL_STRIDE ? 1 : POLL_STRIDE;
    uint64_t counter = 0;
    for (const TokenCorpusDoc& doc : corpus) {
        if (!discovery_poll(context, ++counter, stride)) return out;
        for (size_t t = 0; t < terms.size(); ++t) {
            // A term already held by more documents than the limit can no longer contribute.
            if (postings[t].size() > rare_limit) continue;
            if (doc.terms.contains(terms[t])) postings[t].push_back(&doc.path);
        }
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
    for (const std::string& t : context.query_terms) terms.insert(t);
    return true;
}

std::vector<DiscoveredPath> StructuralDiscovery::discover_ranked(const DiscoveryContext& context) const {
    std::vector<DiscoveredPath> out = structural_builder_proposals(context);
    // A stopped request builds no corpus (nor waits for one) for the rare terms.
    if (!discovery_poll(context, 0, 1)) return out;
    // The corpus is built here even without query terms: the other strategies share it.
    (void)context.token_corpus();
    PathSet part_a;
    for (const DiscoveredPath& found : out) part_a.insert(found.path);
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
