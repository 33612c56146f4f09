#include "edges/driver.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "edges/file_index.hpp"
#include "edges/parted_counting.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/pool.hpp"
#include "util/timing_trace.hpp"

namespace quarvel::edges {

namespace {

// Edges handled between two polls of the assembly's loops.
constexpr uint64_t ASSEMBLY_POLL_STRIDE = 1U << 14;
// Fragments, paths or nodes the fallback gate looks at between two polls.
constexpr uint64_t GATE_POLL_STRIDE = 1U << 12;

// Emissions in the byte order of their category names.
void sort_emissions(std::vector<CategoryEmission>& emissions) {
    std::sort(emissions.begin(), emissions.end(), [](const CategoryEmission& a, const CategoryEmission& b) {
        return edge_category_name(a.category) < edge_category_name(b.category);
    });
}

constexpr uint32_t NO_NODE = UINT32_MAX;

// Below this many entries the numbering runs as one part.
constexpr size_t PARTED_NUMBERING_MIN = size_t{1} << 16;
// Parts of the entries per pool thread: a few more than threads evens out their costs. Each segment keeps a
// count per node, so their number is bounded.
constexpr size_t NUMBERING_PARTS_PER_THREAD = 2;
constexpr size_t MAX_NUMBERING_PARTS = 4;

// Node numbers by fragment position (NO_NODE for a fragment without a node), worked out on the pool.
std::vector<uint32_t> nodes_by_position(std::span<const Fragment> fragments, const FragmentIdMap<uint32_t>& node_index) {
    std::vector<uint32_t> node_of(fragments.size(), NO_NODE);
    pool::parallel_chunks(fragments.size(), 1024, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p)
            if (auto it = node_index.find(fragments[p].id); it != node_index.end()) node_of[p] = it->second;
    });
    return node_of;
}

// Part p of `count` items split into `parts` runs of about equal size: [cut(p), cut(p + 1)).
size_t even_cut(size_t count, size_t parts, size_t p) { return count * p / parts; }

// The first node of each of `parts` node ranges holding about equal shares of the entries counted by
// `starts` (node count + 1 running totals); the last bound is n.
std::vector<uint32_t> balanced_node_bounds(std::span<const uint64_t> starts, size_t parts) {
    const size_t n = starts.size() - 1;
    std::vector<uint32_t> bound(parts + 1, static_cast<uint32_t>(n));
    bound[0] = 0;
    for (size_t p = 1; p < parts; ++p) {
        const uint64_t want = starts[n] / parts * p;
        const auto at = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end() - 1, want) - starts.begin());
        bound[p] = static_cast<uint32_t>(std::max<size_t>(at, bound[p - 1]));
    }
    return bound;
}

// A positioned list as node edges grouped by source node, each (source, target) pair once with its greatest
// weight at the place of its first entry: the entries a builder's map would have held, without the map.
// Positions outside `node_of` or without a node are dropped. Part of the list when the run was told to stop
// meanwhile.
//
// The entries are split into segments in their order (the rows in runs of about equal link counts, then the
// list in even runs), worked on the pool side by side: each segment counts its entries per source, and, at
// places that follow the counts of the segments before it, files them by source. So every source's entries
// keep the list's order whatever the split. The sources are then merged in node ranges of about equal entry
// counts, and the kept entries close up.
std::vector<BuilderEdge> number_positioned(PositionedEdges&& positioned, std::span<const uint32_t> node_of,
                                           size_t n, StopToken& run) {
    PositionedEdges in = std::move(positioned);
    if (in.entries() == 0 || n == 0) return {};
    const auto node_at = [&](uint32_t position) { return position < node_of.size() ? node_of[position] : NO_NODE; };
    // The ends become node numbers in place.
    pool::parallel_chunks(in.rows.size(), 64, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            in.rows[r].source = node_at(in.rows[r].source);
            for (PositionedLink& l : in.rows[r].links) l.target = node_at(l.target);
        }
    });
    pool::parallel_chunks(in.list.size(), 1U << 14, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            in.list[i].source = node_at(in.list[i].source);
            in.list[i].target = node_at(in.list[i].target);
        }
    });

    const size_t parts = in.entries() < PARTED_NUMBERING_MIN
                             ? 1
                             : std::clamp<size_t>(pool::concurrency() * NUMBERING_PARTS_PER_THREAD, 1, MAX_NUMBERING_PARTS);
    // Segment p < parts: rows [row_cut[p], row_cut[p + 1]); segment parts + p: the list's p-th even run.
    std::vector<size_t> row_cut(parts + 1, in.rows.size());
    {
        uint64_t links = 0;
        for (const PositionedEdges::Row& row : in.rows) links += row.links.size();
        uint64_t seen = 0;
        size_t p = 1;
        row_cut[0] = 0;
        for (size_t r = 0; r < in.rows.size() && p < parts; ++r) {
            while (p < parts && seen >= links / parts * p) row_cut[p++] = r;
            seen += in.rows[r].links.size();
        }
    }
    const size_t segments = 2 * parts;
    std::atomic<bool> stopped{false};
    // Calls f(source, target, weight) for every entry of segment g with both ends numbered, in the list's
    // order. False when the run says stop.
    const auto scan = [&](size_t g, auto&& f) {
        uint64_t polled = 0;
        if (g < parts) {
            for (size_t r = row_cut[g]; r < row_cut[g + 1]; ++r) {
                if (!poll_run(run, polled++, ASSEMBLY_POLL_STRIDE / 16) || stopped.load(std::memory_order_relaxed))
                    return false;
                const PositionedEdges::Row& row = in.rows[r];
                const uint32_t s = row.source;
                if (s == NO_NODE) continue;
                for (const PositionedLink& l : row.links) {
                    if (l.target == NO_NODE) continue;
                    f(s, l.target, l.weight);
                    if (const double back = l.weight * row.reverse_factor; back > 0.0) f(l.target, s, back);
                }
            }
            return true;
        }
        const size_t p = g - parts;
        for (size_t i = even_cut(in.list.size(), parts, p); i < even_cut(in.list.size(), parts, p + 1); ++i) {
            if (!poll_run(run, polled++, ASSEMBLY_POLL_STRIDE) || stopped.load(std::memory_order_relaxed)) return false;
            const PositionedEdge& e = in.list[i];
            if (e.source != NO_NODE && e.target != NO_NODE) f(e.source, e.target, e.weight);
        }
        return true;
    };

    // Entries per segment and source, then each segment's first place among its source's slots.
    std::vector<std::vector<uint32_t>> place(segments);
    pool::parallel_for(segments, [&](size_t g) {
        std::vector<uint32_t>& count = place[g];
        count.assign(n, 0);
        if (!scan(g, [&](uint32_t s, uint32_t, double) { ++count[s]; })) stopped = true;
    });
    if (stopped) return {};
    const std::vector<uint64_t> starts = parted_first_places(place, n);
    std::vector<BuilderEdge> filed(starts[n]);
    pool::parallel_for(segments, [&](size_t g) {
        std::vector<uint32_t>& next = place[g];
        if (!scan(g, [&](uint32_t s, uint32_t t, double w) { filed[starts[s] + next[s]++] = BuilderEdge{w, s, t}; }))
            stopped = true;
    });
    place = {};
    in = PositionedEdges{};
    if (stopped || !poll_run(run, 0, 1)) return {};

    // Per source, the first entry of each target stays, raised to the greatest weight of its repeats; the kept
    // entries move to the front of the source's slots.
    const std::vector<uint32_t> bound = balanced_node_bounds(starts, parts);
    std::vector<uint64_t> kept(n + 1, 0);
    pool::parallel_for(parts, [&](size_t p) {
        std::vector<uint32_t> seen(n, NO_NODE);
        std::vector<uint64_t> slot(n, 0);
        for (uint32_t s = bound[p]; s < bound[p + 1]; ++s) {
            uint64_t at = starts[s];
            for (uint64_t k = starts[s]; k < starts[s + 1]; ++k) {
                const BuilderEdge e = filed[k];
                if (seen[e.target] != s) {
                    seen[e.target] = s;
                    slot[e.target] = at;
                    filed[at++] = e;
                } else if (e.weight > filed[slot[e.target]].weight) {
                    filed[slot[e.target]].weight = e.weight;
                }
            }
            kept[s + 1] = at - starts[s];
        }
    });
    if (!poll_run(run, 0, 1)) return {};
    // The kept entries close up, in place: no source moves right.
    uint64_t end = 0;
    for (size_t s = 0; s < n; ++s) {
        if (end != starts[s]) {
            std::copy_n(filed.begin() + static_cast<std::ptrdiff_t>(starts[s]), kept[s + 1],
                        filed.begin() + static_cast<std::ptrdiff_t>(end));
        }
        end += kept[s + 1];
    }
    filed.resize(end);
    return filed;
}



bool has_dot_after_first(std::string_view name) { return name != ".." && name.find('.', 1) != std::string_view::npos; }

}  // namespace

const std::array<double, EDGE_CATEGORY_COUNT>& category_multipliers() {
    static const std::array<double, EDGE_CATEGORY_COUNT> table = [] {
        std::array<double, EDGE_CATEGORY_COUNT> t{};
        t.fill(1.0);
        return t;
    }();
    return table;
}

std::vector<BuilderEdge> run_builder_job(size_t index, const FamilyBuilder& builder,
                                         std::span<const Fragment> fragments, RepoRoot root, StopToken& run,
                                         RequestServices& services, const FragmentIdMap<uint32_t>& node_index) {
    return run_builder_job(index, builder, fragments, root, run, services, node_index, {});
}

std::vector<BuilderEdge> run_builder_job(size_t index, const FamilyBuilder& builder,
                                         std::span<const Fragment> fragments, RepoRoot root, StopToken& run,
                                         RequestServices& services, const FragmentIdMap<uint32_t>& node_index,
                                         std::span<const uint32_t> node_of) {
    if (!stop_check(run)) return {};
    if (run.edge_contributions() > run.limits().max_edge_contributions) return {};
    const pool::ChargeScope charges(run);
    const util::TimingTrace trace;

    // A builder that numbers its edges by position hands over a list; the others a map.
    BuiltEdges built = builder.builder->build(fragments, root, run, services);
    std::vector<BuilderEdge> out;
    if (PositionedEdges* positioned = built.by_position()) {
        std::vector<uint32_t> own_numbers;
        if (node_of.size() != fragments.size()) {
            own_numbers = nodes_by_position(fragments, node_index);
            node_of = own_numbers;
        }
        out = number_positioned(std::move(*positioned), node_of, node_index.size(), run);
    }
    const EdgeDict* edges = built.by_id_map();
    const uint64_t n = edges != nullptr ? edges->size() : out.size();

    // The charges follow the distinct edges: what the builder charged beyond them (repeated pairs of a
    // positioned list) is taken back.
    const uint64_t charged = pool::take_charged();
    if (n > charged) {
        const uint64_t total = run.add_edge_contributions(n - charged);
        if (total > run.limits().max_edge_contributions) record_limit_reason(run, LimitReason::EdgeContributionLimit);
    } else if (charged > n) {
        run.return_edge_contributions(charged - n);
    }

    if (trace.on()) {
        const std::string label = "builder " + std::string(builder.family) + "[" + std::to_string(index) + "]";
        trace.line(label, ", " + std::to_string(n) + " edges");
    }

    if (edges == nullptr) return out;
    out.reserve(edges->size());
    uint64_t numbered = 0;
    for (const auto& [key, weight] : *edges) {
        if (!poll_run(run, numbered++, ASSEMBLY_POLL_STRIDE)) break;
        auto s = node_index.find(key.source);
        if (s == node_index.end()) continue;
        auto t = node_index.find(key.target);
        if (t == node_index.end()) continue;
        out.push_back(BuilderEdge{weight, s->second, t->second});
    }
    // A whole repository's map takes a good part of a second to free: freed off the road.
    pool::release_later_moved(std::move(built));
    return out;
}

FallbackGate build_fallback_gate(std::span<const Fragment> fragments, const StringSet& semantic_paths,
                                 StopToken* run) {
    FallbackGate gate;
    gate.semantic_paths = semantic_paths;
    uint64_t polled = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polled++, GATE_POLL_STRIDE)) return gate;
        if (f.id.start_line != 1) continue;
        auto name = path_file_name_of(f.path());
        if (name && has_dot_after_first(*name)) continue;
        if (auto lang = sniff_language(f.path(), f.content_view())) {
            gate.content_languages.insert_or_assign(std::string(f.path()), std::string(*lang));
        }
    }
    for (const std::string& p : gate.semantic_paths) {
        if (!poll_run(run, polled++, GATE_POLL_STRIDE)) return gate;
        if (auto key = fallback_file_key(gate, p)) gate.semantic_keys.insert(std::move(*key));
    }
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polled++, GATE_POLL_STRIDE)) return gate;
        if (is_definition_kind(f.kind)) gate.definition_paths.insert(std::string(f.path()));
    }
    return gate;
}

std::optional<std::string> fallback_file_key(const FallbackGate& gate, std::string_view path) {
    auto name = path_file_name_of(path);
    if (name && has_dot_after_first(*name)) {
        std::string ext = util::lowercase_dot_extension(path);
        if (ext.empty()) return std::nullopt;
        return ext;
    }
    if (auto lang = language_for_file(path)) return std::string(*lang);
    if (auto it = gate.content_languages.find(path); it != gate.content_languages.end()) return it->second;
    return std::nullopt;
}

bool fallback_edges_allowed(const FallbackGate& gate, std::string_view path) {
    if (gate.semantic_paths.contains(path)) return false;
    const std::optional<std::string> key = fallback_file_key(gate, path);
    if (!key) return true;
    if (extension_has_mark(*key, Mark::fallback_kept)) return true;
    if (gate.semantic_keys.contains(*key)) return !gate.definition_paths.contains(path);
    return true;
}

AssembledEdges run_edge_builders(std::vector<FamilyBuilder> builders, std::span<const Fragment> fragments,
                                 RepoRoot root, StopToken& run, RequestServices& services,
                                 const AfterBuilders& after_builders) {
    const uint64_t k = read_max_edges_per_node();
    AssembledEdges result;
    result.stats.max_out_edges_per_node = k;
    std::vector<BuilderSetting> settings;
    // A run told to stop keeps its nodes and no edges (each builder's category counted with none): the steps
    // after the builders grow with the edges they made, and a half-merged edge set would weigh some
    // builders and not others.
    const auto stopped = [&] {
        if (poll_run(run, 0, 1)) return false;
        result.records.clear();
        result.stats = EdgeBuildStats{};
        result.stats.max_out_edges_per_node = k;
        std::array<bool, EDGE_CATEGORY_COUNT> present{};
        for (const BuilderSetting& setting : settings) present[static_cast<size_t>(setting.category)] = true;
        for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c)
            if (present[c]) result.stats.emissions.push_back(CategoryEmission{0, static_cast<EdgeCategory>(c), 0});
        sort_emissions(result.stats.emissions);
        return true;
    };

    // 1. Node table.
    std::vector<FragmentId>& nodes = result.nodes;
    nodes.reserve(fragments.size());
    for (const Fragment& f : fragments) nodes.push_back(f.id);
    pool::sort(nodes.begin(), nodes.end(), FragmentIdLess{});
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    result.node_index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) result.node_index.emplace(nodes[i], static_cast<uint32_t>(i));
    const size_t node_count = nodes.size();
    // Nodes are sorted by path, so equal paths are neighbours and a path's number is the count of path
    // changes before it.
    std::vector<uint32_t> path_number(node_count, 0);
    for (size_t i = 1; i < node_count; ++i) {
        path_number[i] = path_number[i - 1] + (nodes[i].path_view() != nodes[i - 1].path_view() ? 1 : 0);
    }

    // 2. Builder settings.
    std::vector<bool> fallback;
    settings.reserve(builders.size());
    for (const FamilyBuilder& b : builders) {
        const std::string_view name = b.builder->category().value_or(b.family);
        const EdgeCategory category = parse_edge_category(name);
        settings.push_back(BuilderSetting{category, category_multipliers()[static_cast<size_t>(category)]});
        fallback.push_back(b.builder->is_fallback());
    }

    // 3. Builder jobs, collected by position.
    std::vector<std::vector<BuilderEdge>> outputs(builders.size());
    const std::vector<uint32_t> node_of = nodes_by_position(fragments, result.node_index);
    pool::parallel_for(builders.size(), [&](size_t i) {
        outputs[i] = run_builder_job(i, builders[i], fragments, root, run, services, result.node_index, node_of);
    });
    builders.clear();
    if (stopped()) return result;

    // 4. Fallback gate.
    if (std::find(fallback.begin(), fallback.end(), true) != fallback.end()) {
        // The paths at either end of a semantic, non-fallback edge, found through the node numbers.
        std::vector<uint8_t> semantic_end(node_count, 0);
        uint64_t marked = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (fallback[i] || settings[i].category != EdgeCategory::Semantic) continue;
            for (const BuilderEdge& e : outputs[i]) {
                semantic_end[e.source] = 1;
                semantic_end[e.target] = 1;
                if (!poll_run(run, marked++, ASSEMBLY_POLL_STRIDE)) break;
            }
        }
        if (stopped()) return result;
        // A whole repository's gate takes a second and more to make: each step is polled.
        StringSet semantic_paths;
        for (size_t i = 0; i < node_count; ++i) {
            if (!poll_run(run, i, GATE_POLL_STRIDE) && stopped()) return result;
            if (semantic_end[i]) semantic_paths.emplace(nodes[i].path_view());
        }
        const FallbackGate gate = build_fallback_gate(fragments, semantic_paths, &run);
        if (stopped()) {
            pool::release_later_moved(std::move(semantic_paths));
            return result;
        }
        // Per node, whether a fallback edge may stay at it (decided once per path).
        std::vector<uint8_t> allowed(node_count, 0);
        for (size_t i = 0; i < node_count; ++i) {
            if (!poll_run(run, i, GATE_POLL_STRIDE) && stopped()) return result;
            if (i > 0 && path_number[i] == path_number[i - 1]) {
                allowed[i] = allowed[i - 1];
            } else {
                allowed[i] = fallback_edges_allowed(gate, nodes[i].path_view()) ? 1 : 0;
            }
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!fallback[i]) continue;
            std::erase_if(outputs[i], [&](const BuilderEdge& e) { return !allowed[e.source] && !allowed[e.target]; });
        }
        if (stopped()) return result;
    }
    if (after_builders) {
        after_builders();
        if (stopped()) return result;
    }

    // 5. Emissions of the outputs, by category name.
    std::array<bool, EDGE_CATEGORY_COUNT> has_entry{};
    std::array<uint64_t, EDGE_CATEGORY_COUNT> raw{};
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto c = static_cast<size_t>(settings[i].category);
        has_entry[c] = true;
        raw[c] += outputs[i].size();
    }

    // 6. The edges by source, then the distinct pairs (each with its first emitter's category).
    // The grouping reads the outputs where they lie: they are freed with it.
    std::optional<EdgesBySource> grouped = group_edges_by_source(outputs, node_count, run);
    if (!grouped || stopped()) return result;
    std::optional<PairCounts> pairs = count_distinct_pairs(*grouped, settings, path_number, run);
    if (!pairs || stopped()) return result;
    for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
        if (has_entry[c]) {
            result.stats.emissions.push_back(
                CategoryEmission{raw[c], static_cast<EdgeCategory>(c), pairs->deduped[c]});
        }
    }
    sort_emissions(result.stats.emissions);

    // 7. Pruning.
    std::optional<std::vector<EdgeRecord>> records =
        prune_grouped_edges(*grouped, settings, pairs->in_degree, pairs->out_degree, pairs->semantic_target_files, k,
                            run);
    grouped.reset();
    outputs.clear();
    outputs.shrink_to_fit();
    if (!records || stopped()) return result;
    result.records = std::move(*records);

    // 8. Capped nodes and statistics.
    for (size_t i = 0; i < node_count; ++i) {
        if (pairs->out_degree[i] > k) result.stats.capped_nodes.insert(nodes[i]);
    }
    result.stats.edges_before_cap = pairs->pairs;
    result.stats.final_edge_count = result.records.size();
    result.stats.edges_dropped_by_cap = result.stats.edges_before_cap - result.stats.final_edge_count;
    result.stats.nodes_capped = result.stats.capped_nodes.size();
    return result;
}

}  // namespace quarvel::edges
