#include "edges/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/file_index.hpp"
#include "languages.hpp"
#include "pool.hpp"

namespace quarvel::edges {

namespace {

// Saves the thread's run context and charged count, installs `context` with no charges, and puts both
// back on exit: a job that runs nested inside another job on the same thread (work stealing) leaves the
// outer job's slots as they were.
class JobThreadScope {
public:
    explicit JobThreadScope(const RunContextPtr& context) : saved_charged_(charged_contributions()) {
        previous_ = install_run_context(context);
    }
    ~JobThreadScope() {
        restore_run_context(std::move(previous_));
        exchange_charged_contributions(saved_charged_);
    }
    JobThreadScope(const JobThreadScope&) = delete;
    JobThreadScope& operator=(const JobThreadScope&) = delete;

private:
    uint64_t saved_charged_;
    RunContextPtr previous_;
};

void write_trace_line(std::string_view family, size_t index, double seconds, uint64_t edges) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    std::string line = "builder ";
    line.append(family).append("[").append(std::to_string(index)).append("]: ").append(secs).append("s, ");
    line.append(std::to_string(edges)).append(" edges\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool has_dot_after_first(std::string_view name) { return name != ".." && name.find('.', 1) != std::string_view::npos; }

constexpr std::string_view ALWAYS_GATED_KEYS[] = {".tf",  ".tfvars", ".hcl",   ".css",  ".scss",  ".sass",
                                                  ".less", ".sql",   ".yml",   ".yaml", ".xml",   ".json",
                                                  ".toml", ".proto", ".prisma", ".graphql"};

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
                                         std::span<const Fragment> fragments, RepoRoot root,
                                         const RunContextPtr& run_context,
                                         const FragmentIdMap<uint32_t>& node_index) {
    const RunContext* ctx = run_context.get();
    if (ctx != nullptr) {
        if (!stop_check(*ctx)) return {};
        if (ctx->edge_contributions() > ctx->limits().max_edge_contributions) return {};
    }
    JobThreadScope scope(run_context);
    const auto start = std::chrono::steady_clock::now();

    EdgeDict edges = builder.builder->build(fragments, root);
    const uint64_t n = edges.size();

    const uint64_t charged = exchange_charged_contributions(0);
    if (ctx != nullptr && n > charged) {
        const uint64_t total = ctx->add_edge_contributions(n - charged);
        if (total > ctx->limits().max_edge_contributions) record_limit_reason(*ctx, LimitReason::EdgeContributionLimit);
    }

    if (std::getenv("QUARVEL_TRACE_BUILDERS") != nullptr) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const double seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
        write_trace_line(builder.family, index, seconds, n);
    }

    std::vector<BuilderEdge> out;
    out.reserve(edges.size());
    for (const auto& [key, weight] : edges) {
        auto s = node_index.find(key.source);
        if (s == node_index.end()) continue;
        auto t = node_index.find(key.target);
        if (t == node_index.end()) continue;
        out.push_back(BuilderEdge{weight, s->second, t->second});
    }
    return out;
}

FallbackGate build_fallback_gate(std::span<const Fragment> fragments, const StringSet& semantic_paths) {
    FallbackGate gate;
    gate.semantic_paths = semantic_paths;
    for (const Fragment& f : fragments) {
        if (f.id.start_line != 1) continue;
        auto name = path_file_name_of(f.path());
        if (name && has_dot_after_first(*name)) continue;
        if (auto lang = sniff_language(f.path(), f.content_view())) {
            gate.content_languages.insert_or_assign(std::string(f.path()), std::string(*lang));
        }
    }
    for (const std::string& p : gate.semantic_paths) {
        if (auto key = fallback_file_key(gate, p)) gate.semantic_keys.insert(std::move(*key));
    }
    for (const Fragment& f : fragments) {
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
    if (std::find(std::begin(ALWAYS_GATED_KEYS), std::end(ALWAYS_GATED_KEYS), *key) != std::end(ALWAYS_GATED_KEYS)) {
        return true;
    }
    if (gate.semantic_keys.contains(*key)) return !gate.definition_paths.contains(path);
    return true;
}

AssembledEdges run_edge_builders(std::vector<FamilyBuilder> builders, std::span<const Fragment> fragments,
                                 RepoRoot root, const RunContextPtr& run_context) {
    AssembledEdges result;

    // 1. Node table.
    std::vector<FragmentId>& nodes = result.nodes;
    nodes.reserve(fragments.size());
    for (const Fragment& f : fragments) nodes.push_back(f.id);
    pool::sort(nodes.begin(), nodes.end(), FragmentIdLess{});
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    result.node_index.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) result.node_index.emplace(nodes[i], static_cast<uint32_t>(i));
    const size_t node_count = nodes.size();

    // 2. Builder settings.
    std::vector<BuilderSetting> settings;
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
    pool::parallel_for(builders.size(), [&](size_t i) {
        outputs[i] = run_builder_job(i, builders[i], fragments, root, run_context, result.node_index);
    });
    builders.clear();

    // 4. Fallback gate.
    if (std::find(fallback.begin(), fallback.end(), true) != fallback.end()) {
        StringSet semantic_paths;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (fallback[i] || settings[i].category != EdgeCategory::Semantic) continue;
            for (const BuilderEdge& e : outputs[i]) {
                semantic_paths.emplace(std::string(nodes[e.source].path_view()));
                semantic_paths.emplace(std::string(nodes[e.target].path_view()));
            }
        }
        const FallbackGate gate = build_fallback_gate(fragments, semantic_paths);
        // Per node, whether a fallback edge may stay at it (decided once per path).
        std::vector<uint8_t> allowed(node_count, 0);
        for (size_t i = 0; i < node_count; ++i) {
            if (i > 0 && nodes[i].path_view() == nodes[i - 1].path_view()) {
                allowed[i] = allowed[i - 1];
            } else {
                allowed[i] = fallback_edges_allowed(gate, nodes[i].path_view()) ? 1 : 0;
            }
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!fallback[i]) continue;
            std::erase_if(outputs[i], [&](const BuilderEdge& e) { return !allowed[e.source] && !allowed[e.target]; });
        }
    }

    // 5. Union pass.
    std::array<bool, EDGE_CATEGORY_COUNT> has_entry{};
    std::array<uint64_t, EDGE_CATEGORY_COUNT> raw{};
    std::array<uint64_t, EDGE_CATEGORY_COUNT> deduped{};
    std::vector<uint32_t> in_degree(node_count, 0);
    std::vector<uint32_t> out_degree(node_count, 0);
    std::vector<EdgeTriple> unique_pairs;
    boost::unordered_flat_set<uint64_t> seen;
    {
        size_t total = 0;
        for (const auto& o : outputs) total += o.size();
        seen.reserve(total);
        unique_pairs.reserve(total);
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto c = static_cast<size_t>(settings[i].category);
        has_entry[c] = true;
        raw[c] += outputs[i].size();
        for (const BuilderEdge& e : outputs[i]) {
            const uint64_t key = static_cast<uint64_t>(e.source) << 32 | e.target;
            if (!seen.insert(key).second) continue;
            ++deduped[c];
            ++in_degree[e.target];
            ++out_degree[e.source];
            unique_pairs.push_back(EdgeTriple{e.source, e.target, settings[i].category});
        }
    }
    seen = {};

    // 6. Emissions, by category name.
    for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
        if (has_entry[c]) result.stats.emissions.push_back(CategoryEmission{raw[c], static_cast<EdgeCategory>(c), deduped[c]});
    }
    std::sort(result.stats.emissions.begin(), result.stats.emissions.end(),
              [](const CategoryEmission& a, const CategoryEmission& b) {
                  return edge_category_name(a.category) < edge_category_name(b.category);
              });

    // 7. Pairs in (source, target) order.
    pool::sort(unique_pairs.begin(), unique_pairs.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
        return a.source != b.source ? a.source < b.source : a.target < b.target;
    });

    // 8. Distinct target files of each node's semantic pairs. Nodes are sorted by path, so equal paths are
    // neighbours and a path's number is the count of path changes before it.
    std::vector<uint32_t> semantic_target_files(node_count, 0);
    {
        std::vector<uint32_t> path_number(node_count, 0);
        for (size_t i = 1; i < node_count; ++i) {
            path_number[i] = path_number[i - 1] + (nodes[i].path_view() != nodes[i - 1].path_view() ? 1 : 0);
        }
        std::vector<uint64_t> source_files;
        for (const EdgeTriple& p : unique_pairs) {
            if (p.category == EdgeCategory::Semantic) {
                source_files.push_back(static_cast<uint64_t>(p.source) << 32 | path_number[p.target]);
            }
        }
        std::sort(source_files.begin(), source_files.end());
        source_files.erase(std::unique(source_files.begin(), source_files.end()), source_files.end());
        for (uint64_t sf : source_files) ++semantic_target_files[sf >> 32];
    }

    // 9. Pruning.
    const uint64_t k = read_max_edges_per_node();
    const PruneInputs inputs{outputs, settings, unique_pairs, in_degree, semantic_target_files};
    result.records = prune_edges(inputs, k);
    outputs.clear();

    // 10. Run counters.
    if (run_context) run_context->set_final_edges(result.records.size());

    // 11, 12. Capped nodes and statistics.
    for (size_t i = 0; i < node_count; ++i) {
        if (out_degree[i] > k) result.stats.capped_nodes.insert(nodes[i]);
    }
    result.stats.edges_before_cap = unique_pairs.size();
    result.stats.final_edge_count = result.records.size();
    result.stats.edges_dropped_by_cap = result.stats.edges_before_cap - result.stats.final_edge_count;
    result.stats.nodes_capped = result.stats.capped_nodes.size();
    result.stats.max_out_edges_per_node = k;
    return result;
}

}  // namespace quarvel::edges
