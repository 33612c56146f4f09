#include "graph_export.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "analytics/quotient.hpp"
#include "util/json.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {

namespace {

std::string line_span(const FragmentId& id) {
    return std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
}

// The stored path, ":", start, "-", end: the text the fragment-level edge order compares.
std::string fragment_id_text(const FragmentId& id) { return std::string(id.path_view()) + ":" + line_span(id); }

std::string export_name(const std::filesystem::path& root) {
    auto name = util::last_normal_component(root.native());
    if (!name || !is_valid_utf8(*name)) return "unknown";
    return std::string(*name);
}

void fragment_level(const ProjectGraph& project, GraphExport& out) {
    const FragmentGraph& graph = project.graph;
    // A node's path as its id shows it: made from the path's bytes, so that distinct files keep distinct ids.
    const auto shown_path = [&](const FragmentId& id) {
        return relative_path_or_self(id.path_view(), std::string_view(project.root_dir.native()));
    };
    const auto node_text = [&](const FragmentId& id) { return shown_path(id) + ":" + line_span(id); };

    std::vector<const std::pair<const FragmentId, Fragment>*> entries;
    entries.reserve(project.fragments_by_id.size());
    for (const auto& entry : project.fragments_by_id) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out.nodes.reserve(entries.size());
    for (const auto* entry : entries) {
        const FragmentId& id = entry->first;
        const Fragment& fragment = entry->second;
        ExportNode node;
        node.path = shown_path(id);
        node.lines = line_span(id);
        node.id = node.path + ":" + node.lines;
        auto file = util::last_normal_component(id.path_view());
        const std::string base = utf8_lossy(file ? *file : id.path_view()) + ":" + node.lines;
        node.label = fragment.symbol && !fragment.symbol->empty() ? *fragment.symbol + " (" + base + ")" : base;
        node.kind = std::string(fragment_kind_name(fragment.kind));
        node.symbol = fragment.symbol.value_or(std::string());
        node.token_count = fragment.token_count;
        out.nodes.push_back(std::move(node));
    }

    // Edge order: the key text of both ends, equal keys in list order.
    const auto& triples = graph.edges;
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(triples.size());
    for (size_t i = 0; i < triples.size(); ++i) {
        order.emplace_back("(" + fragment_id_text(graph.nodes[triples[i].source]) + ", " +
                               fragment_id_text(graph.nodes[triples[i].target]) + ")",
                           i);
    }
    std::sort(order.begin(), order.end());

    std::vector<std::optional<std::string>> texts(graph.nodes.size());  // node text per index, made once
    const auto text_of = [&](uint32_t index) -> const std::string& {
        if (!texts[index]) texts[index] = node_text(graph.nodes[index]);
        return *texts[index];
    };
    const auto symbol_of = [&](const FragmentId& id) {
        auto it = project.fragments_by_id.find(id);
        return it != project.fragments_by_id.end() ? it->second.symbol.value_or(std::string()) : std::string();
    };
    out.edges.reserve(order.size());
    for (const auto& [key, i] : order) {
        const EdgeTriple& t = triples[i];
        const FragmentId& source = graph.nodes[t.source];
        const FragmentId& target = graph.nodes[t.target];
        double weight = edge_weight_between(graph, source, target).value_or(0.0);
        if (std::isfinite(weight)) weight = json::round_to_decimals(weight, 4);
        out.edges.push_back(ExportEdge{text_of(t.source), symbol_of(source), text_of(t.target), symbol_of(target),
                                       weight, std::string(edge_category_name(t.category))});
    }
    out.node_count = graph.node_count();
    out.edge_count = graph.edge_count();
}

void group_level(const ProjectGraph& project, QuotientLevel level, GraphExport& out, StopToken* run) {
    const QuotientGraph q =
        build_quotient_graph(project.graph, project.fragments, level, project_root_text(project), std::nullopt, run);
    const std::string kind = level == QuotientLevel::File ? "file" : "directory";

    out.nodes.reserve(q.nodes.size());
    for (const auto& [key, node] : q.nodes) {
        ExportNode n;
        n.id = *node.id;
        n.label = node.label;
        n.path = *node.id;
        n.kind = kind;
        n.token_count = static_cast<uint32_t>(std::min<uint64_t>(node.token_count, UINT32_MAX));
        out.nodes.push_back(std::move(n));
    }
    std::stable_sort(out.nodes.begin(), out.nodes.end(),
                     [](const ExportNode& a, const ExportNode& b) { return a.id < b.id; });

    out.edges.reserve(q.edges.size());
    for (const auto& [pair, edge] : q.edges) {
        // The category with the largest count; among equal counts the smallest name.
        std::string_view category;
        uint32_t best = 0;
        for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
            const uint32_t count = edge.category_counts[c];
            if (count == 0) continue;
            const std::string_view name = EDGE_CATEGORY_NAMES[c];
            if (count > best || (count == best && name < category)) {
                best = count;
                category = name;
            }
        }
        out.edges.push_back(ExportEdge{*edge.source, {}, *edge.target, {}, edge.weight, std::string(category)});
    }
    std::stable_sort(out.edges.begin(), out.edges.end(), [](const ExportEdge& a, const ExportEdge& b) {
        return a.source != b.source ? a.source < b.source : a.target < b.target;
    });
    out.node_count = out.nodes.size();
    out.edge_count = out.edges.size();
}

}  // namespace

Result<GraphExport> build_graph_export(const ProjectGraph& project, std::string_view level, StopToken* run) {
    auto parsed = parse_quotient_level(level);
    if (!parsed) return std::move(parsed).error();
    GraphExport out;
    if (*parsed == QuotientLevel::Fragment)
        fragment_level(project, out);
    else
        group_level(project, *parsed, out, run);
    out.name = export_name(project.root_dir);
    return out;
}

namespace {

// The indented JSON writer's form of the export (util/json.hpp: two-space indentation, ": " after a key, each
// member and item on a line of its own, empty arrays as []), written straight into the text as each record
// is reached: a document tree of millions of records took several times the text's size. The object is closed
// by close(), never by a destructor: a text of hundreds of megabytes may find no memory to grow into, and that
// failure must reach the caller as one.
class IndentedMembers {
public:
    IndentedMembers(std::string& out, size_t depth) : out_(out), depth_(depth) { out_.push_back('{'); }
    IndentedMembers(const IndentedMembers&) = delete;
    IndentedMembers& operator=(const IndentedMembers&) = delete;

    void close() {
        newline(depth_);
        out_.push_back('}');
    }

    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        newline(depth_ + 1);
        json::append_string(out_, name);
        out_.append(": ");
        return out_;
    }
    void text(std::string_view name, std::string_view value) { json::ScreenedText::append(key(name), value); }
    void count(std::string_view name, uint64_t value) { json::append_u64(key(name), value); }
    void number(std::string_view name, double value) { json::append_f64(key(name), value, json::ExponentForm::Bare); }
    // The array of `items`, each an object whose members `write_item(members, item)` writes.
    template <class T, class F>
    void objects(std::string_view name, const std::vector<T>& items, F&& write_item) {
        std::string& out = key(name);
        if (items.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            newline(depth_ + 2);
            IndentedMembers members(out, depth_ + 2);
            write_item(members, items[i]);
            members.close();
        }
        newline(depth_ + 1);
        out.push_back(']');
    }

private:
    void newline(size_t level) {
        out_.push_back('\n');
        out_.append(2 * level, ' ');
    }

    std::string& out_;
    size_t depth_;
    bool first_ = true;
};

}  // namespace

std::string graph_export_json(const GraphExport& graph_export) {
    std::string text;
    IndentedMembers w(text, 0);
    w.text("name", graph_export.name);
    w.text("type", graph_export.type);
    w.count("node_count", graph_export.node_count);
    w.count("edge_count", graph_export.edge_count);
    w.objects("nodes", graph_export.nodes, [](IndentedMembers& o, const ExportNode& n) {
        o.text("id", n.id);
        o.text("label", n.label);
        o.text("path", n.path);
        o.text("lines", n.lines);
        o.text("kind", n.kind);
        o.text("symbol", n.symbol);
        o.count("token_count", n.token_count);
    });
    w.objects("edges", graph_export.edges, [](IndentedMembers& o, const ExportEdge& e) {
        o.text("source", e.source);
        o.text("source_symbol", e.source_symbol);
        o.text("target", e.target);
        o.text("target_symbol", e.target_symbol);
        o.number("weight", e.weight);
        o.text("category", e.category);
    });
    w.close();
    text.push_back('\n');
    return text;
}

}  // namespace quarvel
