#include "candidate_filter.hpp"

#include <algorithm>
#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/vocabularies.hpp"

namespace quarvel {

const FilteringParams& filtering_params() {
    static const FilteringParams params = [] {
        FilteringParams p;
        p.proximity_half_decay = kept_f64(knob::OP_FILTERING_PROXIMITY_HALF_DECAY);
        p.definition_proximity_half_decay = kept_f64(knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY);
        return p;
    }();
    return params;
}

namespace {

using PathSet = boost::unordered_flat_set<std::string_view, StringHash, StringEq>;
template <class V>
using PathMap = boost::unordered_flat_map<std::string_view, V, StringHash, StringEq>;

PathSet changed_paths_of(const FragmentIdSet& core) {
    PathSet paths;
    for (const FragmentId& id : core) paths.insert(id.path_view());
    return paths;
}

double score_of(const ScoreMap& scores, const FragmentId& id) {
    auto it = scores.find(id);
    return it != scores.end() ? it->second : 0.0;
}

// Whether a fragment stays among the scored ones: a core fragment always, another with a positive score.
bool scored_or_core(const Fragment& f, const FragmentIdSet& core, const ScoreMap& scores) {
    if (core.contains(f.id)) return true;
    auto it = scores.find(f.id);
    return it != scores.end() && it->second > 0.0;
}

}  // namespace

std::vector<Fragment> retain_scored_fragments(std::vector<Fragment>&& candidates, const FragmentIdSet& core,
                                              const ScoreMap& scores) {
    std::vector<Fragment> list = std::move(candidates);
    std::erase_if(list, [&](const Fragment& f) { return !scored_or_core(f, core, scores); });
    return list;
}

namespace {

// Keeps the fragments of one file's ranked group that take the first `cap` places. A definition and the
// signature starting on its line take one place together: a signature stands in for its definition only
// where the definition is too large for the budget, which selection judges, so the cap never keeps the
// signature in place of the definition, nor the definition without the signature.
template <class Pointer>
void keep_first_places(std::vector<Pointer>& group, size_t cap) {
    // Start lines of the kept definitions and signatures that have a place of their own so far.
    boost::unordered_flat_set<uint32_t> lone_definitions;
    boost::unordered_flat_set<uint32_t> lone_signatures;
    size_t places = 0;
    std::erase_if(group, [&](Pointer f) {
        const uint32_t line = f->start_line();
        const bool signature = is_signature_kind(f->kind);
        // Joins the place of its kept counterpart, else takes a place of its own while one is left.
        if ((signature ? lone_definitions : lone_signatures).erase(line) != 0) return false;
        if (places == cap) return true;
        ++places;
        (signature ? lone_signatures : lone_definitions).insert(line);
        return false;
    });
}

// The fragments top_fragments_per_path keeps, as pointers into its input, in the order of its result.
template <class Pointer>
std::vector<Pointer> top_per_path(std::span<const Pointer> list, const FragmentIdSet& core, const ScoreMap& scores) {
    const PathSet changed = changed_paths_of(core);
    const size_t cap = filtering_params().max_neighbour_fragments;

    std::vector<Pointer> result;
    // Groups in order of their first fragment, so the outcome does not hang on a hash order.
    std::vector<std::vector<Pointer>> groups;
    PathMap<size_t> group_of;
    for (Pointer f : list) {
        const std::string_view path = f->path();
        if (changed.contains(path)) {
            result.push_back(f);
            continue;
        }
        auto [it, fresh] = group_of.try_emplace(path, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(f);
    }

    const auto score_order = [&](Pointer a, Pointer b) {
        const auto c = std::strong_order(score_of(scores, b->id), score_of(scores, a->id));  // higher first
        if (c != 0) return c < 0;
        return a->id < b->id;
    };
    for (auto& group : groups) {
        if (group.size() > cap) {
            std::stable_sort(group.begin(), group.end(), score_order);
            keep_first_places<Pointer>(group, cap);
        }
        result.insert(result.end(), group.begin(), group.end());
    }
    std::stable_sort(result.begin(), result.end(), [](Pointer a, Pointer b) { return a->id < b->id; });
    return result;
}

// Fragments per pool task when the kept candidates are copied out.
constexpr size_t COPY_GRAIN = 256;
// Edges per pool task when the links across the change are tallied, and the most tasks (each keeps a
// tally per file).
constexpr size_t EDGE_GRAIN = 32768;
constexpr size_t MAX_EDGE_CHUNKS = 64;

}  // namespace

std::vector<Fragment> top_fragments_per_path(std::vector<Fragment>&& candidates, const FragmentIdSet& core,
                                             const ScoreMap& scores) {
    std::vector<Fragment*> list;
    list.reserve(candidates.size());
    for (Fragment& f : candidates) list.push_back(&f);
    std::vector<Fragment> result;
    result.reserve(list.size());
    for (Fragment* f : top_per_path<Fragment*>(list, core, scores)) result.push_back(std::move(*f));
    return result;
}

std::vector<Fragment> filter_candidate_fragments(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                 const ScoreMap& scores, const FragmentGraph& graph) {
    // 1. Changed files and their lower-cased stems.
    const PathSet changed = changed_paths_of(core);
    StringSet changed_stems;
    for (std::string_view path : changed) changed_stems.insert(unicode_lower(util::file_stem(path)));

    // 2. Files linked to the change, by category. Each node's file is numbered once, so the edges below
    // look nothing up by its text.
    std::vector<uint32_t> file_of(graph.nodes.size(), 0);
    std::vector<std::string_view> file_paths;
    std::vector<uint8_t> file_changed;
    {
        PathMap<uint32_t> file_index;
        for (size_t i = 0; i < graph.nodes.size(); ++i) {
            const std::string_view path = graph.nodes[i].path_view();
            auto [it, fresh] = file_index.try_emplace(path, static_cast<uint32_t>(file_paths.size()));
            if (fresh) {
                file_paths.push_back(path);
                file_changed.push_back(changed.contains(path) ? 1 : 0);
            }
            file_of[i] = it->second;
        }
    }
    // Each file's links across the change: whether a strong one reaches it, and its generic-configuration
    // links counted up to two (one tells a single link from several). The edges are read side by side in
    // chunks, each with its own tallies, merged after: the outcome does not hang on the edges' order.
    std::vector<uint8_t> node_changed(graph.nodes.size(), 0);
    for (size_t i = 0; i < graph.nodes.size(); ++i) node_changed[i] = file_changed[file_of[i]];
    const size_t file_count = file_paths.size();
    const size_t edge_count = graph.edges.size();
    const size_t chunk = std::max(EDGE_GRAIN, (edge_count + MAX_EDGE_CHUNKS - 1) / MAX_EDGE_CHUNKS);
    const size_t chunks = (edge_count + chunk - 1) / chunk;
    std::vector<uint8_t> strong_of_chunk(chunks * file_count, 0);
    std::vector<uint8_t> generic_of_chunk(chunks * file_count, 0);
    pool::parallel_for(chunks, [&](size_t c) {
        uint8_t* strong = strong_of_chunk.data() + c * file_count;
        uint8_t* generic = generic_of_chunk.data() + c * file_count;
        const size_t end = std::min(edge_count, (c + 1) * chunk);
        for (size_t i = c * chunk; i < end; ++i) {
            const EdgeTriple& e = graph.edges[i];
            const uint8_t source_changed = node_changed[e.source];
            if (source_changed == node_changed[e.target]) continue;
            const uint32_t far = file_of[source_changed != 0 ? e.target : e.source];
            switch (e.category) {
                case EdgeCategory::Semantic:
                case EdgeCategory::Config:
                    strong[far] = 1;
                    break;
                case EdgeCategory::ConfigGeneric:
                    if (generic[far] < 2) ++generic[far];
                    break;
                default:
                    break;
            }
        }
    });

    // 3. A code file reached by a single generic-configuration link, sharing no stem with the change.
    PathSet excluded;
    const StaticStrSet& code_extensions = CODE_EXTENSIONS();
    std::vector<uint8_t> strong(file_count, 0);
    std::vector<uint8_t> generic_links(file_count, 0);
    for (size_t c = 0; c < chunks; ++c) {
        for (size_t file = 0; file < file_count; ++file) {
            strong[file] |= strong_of_chunk[c * file_count + file];
            generic_links[file] = static_cast<uint8_t>(
                std::min(2, generic_links[file] + generic_of_chunk[c * file_count + file]));
        }
    }
    for (size_t file = 0; file < file_count; ++file) {
        if (generic_links[file] != 1 || strong[file] != 0) continue;
        const std::string_view path = file_paths[file];
        if (!code_extensions.contains(util::lowercase_dot_extension(path))) continue;
        if (changed_stems.contains(unicode_lower(util::file_stem(path)))) continue;
        excluded.insert(path);
    }
    // 4. A changed file is never excluded.
    for (std::string_view path : changed) excluded.erase(path);

    // 5. and 6. Fragments of files that stay, and of those the scored ones. The steps below pass pointers;
    // only the fragments kept at the end are copied.
    std::vector<const Fragment*> list;
    for (const Fragment& f : fragments) {
        if (!excluded.contains(f.path()) && scored_or_core(f, core, scores)) list.push_back(&f);
    }

    // 7. Pieces nested strictly inside a core fragment of their file are dropped.
    if (!core.empty() && !list.empty()) {
        PathMap<std::vector<std::pair<uint32_t, uint32_t>>> core_ranges;
        for (const Fragment* f : list) {
            if (core.contains(f->id)) core_ranges[f->path()].emplace_back(f->start_line(), f->end_line());
        }
        if (!core_ranges.empty()) {
            std::erase_if(list, [&](const Fragment* f) {
                if (core.contains(f->id) || is_signature_kind(f->kind)) return false;
                auto it = core_ranges.find(f->path());
                if (it == core_ranges.end()) return false;
                const uint32_t s = f->start_line();
                const uint32_t e = f->end_line();
                return std::any_of(it->second.begin(), it->second.end(), [&](const auto& range) {
                    const auto [rs, re] = range;
                    return rs <= s && e <= re && (rs < s || e < re);
                });
            });
        }
    }

    // 8. The per-file cap, in FragmentId order.
    const std::vector<const Fragment*> kept = top_per_path<const Fragment*>(list, core, scores);
    std::vector<Fragment> out(kept.size());
    pool::parallel_chunks(kept.size(), COPY_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) out[i] = *kept[i];
    });
    return out;
}

}  // namespace quarvel
