/*
 * Turns term vectors into weighted edges between fragments that share tokens. The vectors are
 * inverted into one posting list per token, each list yields fragment pairs, and the products of a
 * pair's weights are summed into a similarity. Pairs that reach the minimum become neighbour
 * entries in both directions, from which each fragment keeps its strongest. Large intermediate
 * tables are released as soon as the next stage has consumed them, so the order of the stages
 * matters.
 */
#include "edges/similarity/lexical.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/similarity/term_vectors.hpp"
#include "edges/weights.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {

struct Posting {
    uint32_t fragment;
    float weight;
};

// What one shared token adds to the similarity of a pair; a is always the smaller fragment index.
struct PairRecord {
    uint32_t a;
    uint32_t b;
    float value;
};

struct Neighbour {
    float weight;
    uint32_t index;
};

// IEEE total order of 32-bit floats, as a signed key.
int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// With a minimum of 0.3, a similarity of 0.65 gives 0.35 / 0.7 = 0.5, the middle of the range.
// Taking the larger bound of both languages is what makes the order of the paths irrelevant.
double lexical_edge_weight(std::string_view p, std::string_view q, double s) {
    const double min_similarity = lexical_params().min_similarity;
    if (s < min_similarity) return 0.0;
    const LanguageWeights& a = language_weights_for_path(p);
    const LanguageWeights& b = language_weights_for_path(q);
    const double hi = std::max(a.lexical_max, b.lexical_max);
    const double lo = std::max(a.lexical_min, b.lexical_min);
    return (hi - lo) * ((s - min_similarity) / (1.0 - min_similarity)) + lo;
}

BuiltEdges LexicalEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    if (fragments.empty()) return edges;
    const LexicalParams& params = lexical_params();
    uint64_t polls = 0;

    std::vector<std::vector<Posting>> postings;
    {
        TermVectors tv = lexical_term_vectors(fragments, run);
        postings.resize(tv.vocabulary_size);
        for (size_t d = 0; d < tv.vectors.size(); ++d) {
            // Fragments are visited in ascending order and a vector holds a token once, so each
            // posting list is strictly ascending by fragment. The pair passes rely on this for a <
            // b.
            for (const TermEntry& e : tv.vectors[d]) postings[e.token].push_back(Posting{static_cast<uint32_t>(d), e.weight});
        }
    }
    if (!poll_run(run, polls++, 1, 0)) return edges;

    // Pairs of every token held by 2 to max_postings vectors, in ascending token order, laid out by their
    // smaller index a: a counting pass sizes each a's run, a second pass fills the runs in token order,
    // and each run is then sorted stably by b. That is the stable (a, b) order the sums below follow,
    // with one copy of the pair list.
    auto forms_pairs = [&](const std::vector<Posting>& list) {
        // A list of n postings makes n(n-1)/2 pairs, 4950 for 100, hence the upper limit. Both
        // passes must use this same test, or the counted runs would not match what is written.
        return list.size() >= 2 && list.size() <= params.max_postings;
    };
    std::vector<size_t> start(fragments.size() + 1, 0);
    for (const std::vector<Posting>& list : postings) {
        if (!forms_pairs(list)) continue;
        // Counts go one slot up so that the prefix sum turns start[a] into the beginning of a's
        // run. Postings for fragments 2, 5 and 7 add 2 to start[3] and 1 to start[6].
        for (size_t i = 0; i + 1 < list.size(); ++i) start[list[i].fragment + 1] += list.size() - 1 - i;
    }
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    std::vector<PairRecord> sorted(start.back());
    {
        // Write cursors, one per run; start itself stays intact because the sort needs the run
        // bounds.
        std::vector<size_t> next(start.begin(), start.end() - 1);
        for (std::vector<Posting>& list : postings) {
            if (forms_pairs(list)) {
                if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
                for (size_t i = 0; i < list.size(); ++i) {
                    for (size_t k = i + 1; k < list.size(); ++k) {
                        sorted[next[list[i].fragment]++] =
                            PairRecord{list[i].fragment, list[k].fragment, list[k].weight * list[i].weight};
                    }
                }
            }
            std::vector<Posting>().swap(list);
        }
        std::vector<std::vector<Posting>>().swap(postings);
    }
    for (size_t a = 0; a < fragments.size(); ++a) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        if (start[a + 1] - start[a] > 1) {
            std::stable_sort(sorted.begin() + static_cast<ptrdiff_t>(start[a]),
                             sorted.begin() + static_cast<ptrdiff_t>(start[a + 1]),
                             [](const PairRecord& x, const PairRecord& y) { return x.b < y.b; });
        }
    }
    std::vector<size_t>().swap(start);
    if (!poll_run(run, polls++, 1, 0)) return edges;

    // Similarities, then neighbour entries.
    const float min_similarity = static_cast<float>(params.min_similarity);
    const float score_scale = static_cast<float>(params.score_scale);
    std::vector<std::vector<Neighbour>> neighbours(fragments.size());
    for (size_t i = 0; i < sorted.size();) {
        if (!poll_run(run, polls++, 1U << 14, 0)) return edges;
        const uint32_t a = sorted[i].a;
        const uint32_t b = sorted[i].b;
        float s = sorted[i].value;
        size_t j = i + 1;
        for (; j < sorted.size() && sorted[j].a == a && sorted[j].b == b; ++j) s += sorted[j].value;
        // Advance before the threshold test, or a pair that is too weak would be read again
        // forever.
        i = j;
        if (s < min_similarity) continue;
        const std::string_view pa = fragments[a].path();
        const std::string_view pb = fragments[b].path();
        const double w = lexical_edge_weight(pa, pb, static_cast<double>(s));
        const double w_back = lexical_edge_weight(pb, pa, static_cast<double>(s));
        neighbours[a].push_back(Neighbour{static_cast<float>(w), b});
        // Both weights are equal by symmetry, so the scale alone sets the directions apart: it
        // applies to the edge from the later fragment back to the earlier one.
        neighbours[b].push_back(Neighbour{static_cast<float>(w_back) * score_scale, a});
    }
    std::vector<PairRecord>().swap(sorted);

    ChargingPoll poll{run};
    for (size_t f = 0; f < neighbours.size(); ++f) {
        std::vector<Neighbour>& list = neighbours[f];
        if (list.empty()) continue;
        // A stop here keeps the edges added so far, while the earlier stops return none.
        if (!poll(polls++, BUILDER_POLL_STRIDE, edges)) break;
        const size_t keep = std::min<size_t>(list.size(), params.max_neighbours);
        // The index breaks ties, so the cut at keep is reproducible. Each fragment cuts its own
        // list, so an edge can survive in one direction only.
        std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(keep), list.end(),
                          [](const Neighbour& x, const Neighbour& y) {
                              const int32_t kx = total_order_key(x.weight);
                              const int32_t ky = total_order_key(y.weight);
                              if (kx != ky) return kx > ky;
                              return x.index < y.index;
                          });
        for (size_t k = 0; k < keep; ++k) {
            add_edge(edges, fragments[f].id, fragments[list[k].index].id, static_cast<double>(list[k].weight));
        }
    }
    return edges;
}

}  // namespace quarvel::edges
