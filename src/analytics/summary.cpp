/*
 * Fills a GraphSummary from a project graph and turns it into a JSON document. graph_summary takes
 * one of two routes: the fragment level reads the graph's own edge triples, while the file and
 * directory levels first fold the graph with build_quotient_graph and read the folded edges. Both
 * routes tally edges per category and per target, then rank the targets. Density is worked out
 * last, because it needs the node and edge counts that the chosen route has set. A stop request
 * ends a tally early, and the ranking is then made from what was counted so far.
 */
#include "analytics/summary.hpp"

#include <algorithm>
#include <array>

#include "util/json_fields.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

// Rows come out in category code order, and a category with a zero count gets no row.
std::vector<std::pair<std::string, uint64_t>> category_rows(const std::array<uint64_t, EDGE_CATEGORY_COUNT>& counts) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
        if (counts[c] > 0) out.emplace_back(std::string(EDGE_CATEGORY_NAMES[c]), counts[c]);
    }
    return out;
}

// A fragment node's label: its symbol when it has a non-empty one, else its file name and start line. A name
// that cannot be shown as it is (not UTF-8, a control character) is the last name of the file's id in the
// exports, which escapes it.
std::string fragment_label(const ProjectGraph& project, const FragmentId& id) {
    if (const Fragment* f = project.fragment_by_id(id); f != nullptr && f->symbol && !f->symbol->empty()) {
        return *f->symbol;
    }
    const std::string_view path = id.path_view();
    auto name = util::last_normal_component(path);
    std::string file;
    // A name is shown raw only if shown_path_key leaves it unchanged; otherwise the label is cut
    // from the escaped relative path, so that it agrees with the file's id.
    if (name && shown_path_key(*name) == *name) {
        file = std::string(*name);
    } else {
        const std::string key = relative_path_or_self(path, project_root_text(project));
        auto shown = util::last_normal_component(key);
        file = shown ? std::string(*shown) : key;
    }
    return file + ":" + std::to_string(id.start_line);
}

void fragment_level(const ProjectGraph& project, uint64_t top_n, GraphSummary& out, StopToken* run) {
    const FragmentGraph& graph = project.graph;
    // Node and edge counts are taken whole from the graph, so a stop shortens the tallies below
    // but not these two.
    out.node_count = graph.node_count();
    out.edge_count = graph.edge_count();
    std::array<uint64_t, EDGE_CATEGORY_COUNT> categories{};
    std::vector<uint64_t> in_degree(graph.nodes.size(), 0);
    uint64_t polls = 0;
    for (const EdgeTriple& t : graph.edges) {
        if (!poll_run(run, ++polls, 4096)) break;
        // The remainder keeps the index inside the array whatever the category's stored value.
        categories[static_cast<size_t>(t.category) % EDGE_CATEGORY_COUNT] += 1;
        if (t.target < in_degree.size()) in_degree[t.target] += 1;
    }
    out.edge_type_counts = category_rows(categories);

    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < in_degree.size(); ++i) {
        if (in_degree[i] > 0) rows.push_back(i);
    }
    // Highest in-degree first, then path, then start line. Nodes equal in all three keep their
    // node order because the sort is stable.
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
        if (in_degree[a] != in_degree[b]) return in_degree[a] > in_degree[b];
        const FragmentId& ia = graph.nodes[a];
        const FragmentId& ib = graph.nodes[b];
        if (int c = ia.path_view().compare(ib.path_view()); c != 0) return c < 0;
        return ia.start_line < ib.start_line;
    });
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(top_n, rows.size()));
    for (size_t i = 0; i < kept; ++i) {
        out.top_in_degree.push_back({fragment_label(project, graph.nodes[rows[i]]), in_degree[rows[i]]});
    }
}

void group_level(const ProjectGraph& project, uint64_t top_n, QuotientLevel level, GraphSummary& out,
                 StopToken* run) {
    // No category filter is passed, so edges of every category are folded.
    const QuotientGraph q =
        build_quotient_graph(project.graph, project.fragments, level, project_root_text(project), std::nullopt, run);
    out.node_count = q.nodes.size();
    out.edge_count = q.edges.size();
    std::array<uint64_t, EDGE_CATEGORY_COUNT> categories{};
    boost::unordered_flat_map<SharedString, uint64_t, SharedPathHash, SharedPathEq> in_degree;
    uint64_t polls = 0;
    for (const auto& [pair, edge] : q.edges) {
        if (!poll_run(run, ++polls, 1024)) break;
        // A folded edge counts once in edge_count but adds its fragment edges to the in-degree:
        // three fragment edges from a.py to b.py give one edge and an in-degree of 3 for b.py.
        // Edges inside one group are in neither figure.
        uint64_t folded = 0;
        for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
            categories[c] += edge.category_counts[c];
            folded += edge.category_counts[c];
        }
        in_degree[edge.target] += folded;
    }
    out.edge_type_counts = category_rows(categories);

    std::vector<std::pair<SharedString, uint64_t>> rows(in_degree.begin(), in_degree.end());
    // The map's order means nothing, so ties are settled by the group key, which makes the cut at
    // top_n repeatable.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return *a.first < *b.first;
    });
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(top_n, rows.size()));
    for (size_t i = 0; i < kept; ++i) out.top_in_degree.push_back({*rows[i].first, rows[i].second});
}

}  // namespace

GraphSummary graph_summary(const ProjectGraph& project, uint64_t top_n, QuotientLevel level, StopToken* run) {
    GraphSummary out;
    // Files are counted from the graph's fragment nodes at each level, so grouping does not change
    // this number.
    out.file_count = count_distinct_paths(project.graph.nodes);
    if (level == QuotientLevel::Fragment) {
        fragment_level(project, top_n, out, run);
    } else {
        group_level(project, top_n, level, out, run);
    }
    // Density is edges over ordered node pairs: 3 nodes have 6 pairs, so 3 edges give 0.5. Below
    // two nodes there are no pairs, and the default 0.0 avoids a division by zero.
    if (out.node_count >= 2) {
        const uint64_t pairs = out.node_count * (out.node_count - 1);
        out.density = static_cast<double>(out.edge_count) / static_cast<double>(pairs);
    }
    return out;
}

boost::json::object graph_summary_document(const GraphSummary& summary) {
    boost::json::object doc;
    FieldWriter w(doc);
    w.count("node_count", summary.node_count);
    w.count("edge_count", summary.edge_count);
    w.count("file_count", summary.file_count);
    w.number("density", summary.density);
    w.object("edge_type_counts", [&](FieldWriter& counts) {
        for (const auto& [name, count] : summary.edge_type_counts) counts.count(name, count);
    });
    w.objects("top_in_degree", summary.top_in_degree, [](FieldWriter& row, const InDegreeRow& r) {
        row.text("label", r.label);
        row.count("in_degree", r.in_degree);
    });
    return doc;
}

}  // namespace quarvel
