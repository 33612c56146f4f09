#include "graph_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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

std::string export_name(const std::filesystem::path& root) {
    auto name = util::last_normal_component(root.native());
    if (!name || !is_valid_utf8(*name)) return "unknown";
    return std::string(*name);
}

// A line span as text, made without the heap: "4294967295-4294967295" at the most.
struct SpanText {
    std::array<char, 24> bytes{};
    uint8_t size = 0;

    explicit SpanText(const FragmentId& id) {
        char* end = std::to_chars(bytes.data(), bytes.data() + 10, id.start_line).ptr;
        *end++ = '-';
        end = std::to_chars(end, end + 10, id.end_line).ptr;
        size = static_cast<uint8_t>(end - bytes.data());
    }
    [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// Compares the concatenations of two lists of texts byte-wise, as std::string does, without making them.
template <size_t N>
int compare_joined(const std::array<std::string_view, N>& a, const std::array<std::string_view, N>& b) {
    size_t ia = 0, oa = 0, ib = 0, ob = 0;
    while (true) {
        while (ia < N && oa == a[ia].size()) ++ia, oa = 0;
        while (ib < N && ob == b[ib].size()) ++ib, ob = 0;
        if (ia == N || ib == N) return static_cast<int>(ib == N) - static_cast<int>(ia == N);
        const size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
        if (const int c = std::string_view::traits_type::compare(a[ia].data() + oa, b[ib].data() + ob, n); c != 0)
            return c;
        oa += n;
        ob += n;
    }
}

// Assigns "<shown path>:<lines>" to `out`, keeping its storage.
void assign_node_text(std::string& out, std::string_view shown_path, std::string_view lines) {
    out.assign(shown_path);
    out.push_back(':');
    out.append(lines);
}

Status<> fragment_level(const ProjectGraph& project, ExportHead head, ExportSink& sink) {
    const FragmentGraph& graph = project.graph;
    const std::string_view root(project.root_dir.native());
    head.node_count = graph.node_count();
    head.edge_count = graph.edge_count();
    sink.head(head);

    // A node's path as its id shows it: made from the path's bytes, so that distinct files keep distinct ids;
    // made once a file, as fragments of a file lie next to each other in id order.
    std::string_view last_path;
    std::string last_shown;
    bool have_last = false;
    const auto shown_path = [&](const FragmentId& id) -> const std::string& {
        if (!have_last || id.path_view() != last_path) {
            last_path = id.path_view();
            last_shown = relative_path_or_self(last_path, root);
            have_last = true;
        }
        return last_shown;
    };

    {
        // The nodes lie in id order; each shows the fragment that stands for it.
        ExportNode node;
        for (size_t i = 0; i < graph.nodes.size(); ++i) {
            const Fragment* standing = project.fragment_at_node(i);
            if (standing == nullptr) continue;
            const FragmentId& id = graph.nodes[i];
            const Fragment& fragment = *standing;
            node.path = shown_path(id);
            node.lines = line_span(id);
            assign_node_text(node.id, node.path, node.lines);
            auto file = util::last_normal_component(id.path_view());
            const std::string base = utf8_lossy(file ? *file : id.path_view()) + ":" + node.lines;
            node.label = fragment.symbol && !fragment.symbol->empty() ? *fragment.symbol + " (" + base + ")" : base;
            node.kind = std::string(fragment_kind_name(fragment.kind));
            node.symbol = fragment.symbol.value_or(std::string());
            node.token_count = fragment.token_count;
            sink.node(node);
        }
    }

    // What each end of an edge needs, once a node: its lines, its file's shown path, its fragment (for the
    // symbol) and its forward row (for the weight).
    constexpr uint32_t NO_ROW = UINT32_MAX;
    const size_t node_total = graph.nodes.size();
    std::vector<SpanText> spans;
    std::vector<uint32_t> file_of(node_total);
    std::vector<std::string> shown_files;
    std::vector<const Fragment*> fragment_of(node_total, nullptr);
    std::vector<uint32_t> row_of(node_total, NO_ROW);
    const CsrAdjacency* rows = graph.forward && !graph.forward->node_index.empty() ? &*graph.forward : nullptr;
    spans.reserve(node_total);
    have_last = false;
    for (size_t i = 0; i < node_total; ++i) {
        const FragmentId& id = graph.nodes[i];
        spans.emplace_back(id);
        if (!have_last || id.path_view() != last_path) shown_files.push_back(shown_path(id));
        file_of[i] = static_cast<uint32_t>(shown_files.size() - 1);
        fragment_of[i] = project.fragment_at_node(i);
        if (rows) {
            if (auto it = rows->node_index.find(id); it != rows->node_index.end()) row_of[i] = it->second;
        }
    }

    // Edge order: the text "(<source id>, <target id>)" with ids as stored path, ":", lines; equal texts in
    // list order.
    const auto& triples = graph.edges;
    const auto key_of = [&](const EdgeTriple& t) {
        return std::array<std::string_view, 9>{"(", graph.nodes[t.source].path_view(), ":", spans[t.source].view(),
                                               ", ", graph.nodes[t.target].path_view(), ":",
                                               spans[t.target].view(), ")"};
    };
    std::vector<uint32_t> order(triples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const EdgeTriple& x = triples[a];
        const EdgeTriple& y = triples[b];
        if (x.source != y.source || x.target != y.target) {
            if (const int c = compare_joined(key_of(x), key_of(y)); c != 0) return c < 0;
        }
        return a < b;
    });

    const auto weight_of = [&](const EdgeTriple& t) -> double {
        const uint32_t from = row_of[t.source];
        const uint32_t to = row_of[t.target];
        if (from == NO_ROW || to == NO_ROW) return 0.0;
        const auto targets = rows->row_targets(from);
        const auto weights = rows->row_weights(from);
        for (size_t k = 0; k < targets.size(); ++k) {
            if (targets[k] == to) return weights[k];
        }
        return 0.0;
    };
    const auto symbol_of = [&](uint32_t node) -> std::string_view {
        const Fragment* fragment = fragment_of[node];
        return fragment && fragment->symbol ? std::string_view(*fragment->symbol) : std::string_view();
    };
    ExportEdge edge;
    for (const uint32_t i : order) {
        const EdgeTriple& t = triples[i];
        assign_node_text(edge.source, shown_files[file_of[t.source]], spans[t.source].view());
        edge.source_symbol.assign(symbol_of(t.source));
        assign_node_text(edge.target, shown_files[file_of[t.target]], spans[t.target].view());
        edge.target_symbol.assign(symbol_of(t.target));
        double weight = weight_of(t);
        if (std::isfinite(weight)) weight = json::round_to_decimals(weight, 4);
        edge.weight = weight;
        edge.category.assign(edge_category_name(t.category));
        sink.edge(edge);
    }
    sink.end();
    return Unit{};
}

Status<> group_level(const ProjectGraph& project, QuotientLevel level, ExportHead head, ExportSink& sink,
                     StopToken* run) {
    const QuotientGraph q =
        build_quotient_graph(project.graph, project.fragments, level, project_root_text(project), std::nullopt, run);
    const std::string kind = level == QuotientLevel::File ? "file" : "directory";

    // Group keys are distinct, so these orders are total.
    std::vector<const QuotientNode*> nodes;
    nodes.reserve(q.nodes.size());
    for (const auto& [key, node] : q.nodes) nodes.push_back(&node);
    std::sort(nodes.begin(), nodes.end(), [](const QuotientNode* a, const QuotientNode* b) { return *a->id < *b->id; });
    std::vector<const QuotientEdge*> edges;
    edges.reserve(q.edges.size());
    for (const auto& [pair, edge] : q.edges) edges.push_back(&edge);
    std::sort(edges.begin(), edges.end(), [](const QuotientEdge* a, const QuotientEdge* b) {
        return *a->source != *b->source ? *a->source < *b->source : *a->target < *b->target;
    });

    head.node_count = nodes.size();
    head.edge_count = edges.size();
    sink.head(head);
    ExportNode n;
    n.kind = kind;
    for (const QuotientNode* node : nodes) {
        n.id = *node->id;
        n.label = node->label;
        n.path = *node->id;
        n.token_count = static_cast<uint32_t>(std::min<uint64_t>(node->token_count, UINT32_MAX));
        sink.node(n);
    }
    ExportEdge e;
    for (const QuotientEdge* edge : edges) {
        // The category with the largest count; among equal counts the smallest name.
        std::string_view category;
        uint32_t best = 0;
        for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
            const uint32_t count = edge->category_counts[c];
            if (count == 0) continue;
            const std::string_view name = EDGE_CATEGORY_NAMES[c];
            if (count > best || (count == best && name < category)) {
                best = count;
                category = name;
            }
        }
        e.source = *edge->source;
        e.target = *edge->target;
        e.weight = edge->weight;
        e.category.assign(category);
        sink.edge(e);
    }
    sink.end();
    return Unit{};
}

// Keeps the records it is given.
class RecordSink final : public ExportSink {
public:
    explicit RecordSink(GraphExport& out) : out_(out) {}
    void head(const ExportHead& head) override { static_cast<ExportHead&>(out_) = head; }
    void node(const ExportNode& node) override { out_.nodes.push_back(node); }
    void edge(const ExportEdge& edge) override { out_.edges.push_back(edge); }
    void end() override {}

private:
    GraphExport& out_;
};

}  // namespace

Status<> make_graph_export(const ProjectGraph& project, std::string_view level, ExportSink& sink,
                           StopToken* run) {
    auto parsed = parse_quotient_level(level);
    if (!parsed) return std::move(parsed).error();
    ExportHead head;
    head.name = export_name(project.root_dir);
    if (*parsed == QuotientLevel::Fragment) return fragment_level(project, std::move(head), sink);
    return group_level(project, *parsed, std::move(head), sink, run);
}

Result<GraphExport> build_graph_export(const ProjectGraph& project, std::string_view level, StopToken* run) {
    GraphExport out;
    RecordSink sink(out);
    if (auto made = make_graph_export(project, level, sink, run); !made) return std::move(made).error();
    return out;
}

void replay_graph_export(const GraphExport& graph_export, ExportSink& sink) {
    sink.head(graph_export);
    for (const ExportNode& node : graph_export.nodes) sink.node(node);
    for (const ExportEdge& edge : graph_export.edges) sink.edge(edge);
    sink.end();
}

void PieceText::start_piece() {
    tail_ = std::string();
    tail_.reserve(piece_bytes_ + piece_bytes_ / 8);  // room for the record that fills it
}

void PieceText::record_end() {
    if (tail_.size() < piece_bytes_) return;
    pieces_.push_back(std::move(tail_));
    start_piece();
}

std::vector<std::string> PieceText::take() {
    if (!tail_.empty()) pieces_.push_back(std::move(tail_));
    tail_ = std::string();
    return std::move(pieces_);
}

std::string joined_text(std::vector<std::string>&& pieces) {
    if (pieces.size() == 1) return std::move(pieces.front());
    size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    std::string text;
    text.reserve(total);
    for (std::string& piece : pieces) {
        text.append(piece);
        std::string().swap(piece);
    }
    return text;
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
    // The members of an object opened earlier with at least one member written.
    struct Continued {};
    IndentedMembers(std::string& out, size_t depth, Continued) : out_(out), depth_(depth), first_(false) {}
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
    // Starts the next item of an array written at the depth below this object's members: '[' before the
    // first, ',' before any other.
    void next_item(bool first) {
        out_.push_back(first ? '[' : ',');
        newline(depth_ + 2);
    }
    // Ends the array after the key last written: "[]" when it held nothing.
    void close_array(bool empty) {
        if (empty) {
            out_.append("[]");
            return;
        }
        newline(depth_ + 1);
        out_.push_back(']');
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

void JsonExportWriter::head(const ExportHead& head) {
    IndentedMembers top(out_.tail(), 0);
    top.text("name", head.name);
    top.text("type", head.type);
    top.count("node_count", head.node_count);
    top.count("edge_count", head.edge_count);
    out_.record_end();
}

void JsonExportWriter::enter(Section section) {
    while (section_ != section) {
        IndentedMembers top(out_.tail(), 0, IndentedMembers::Continued{});
        if (section_ != Section::Head) top.close_array(empty_);
        section_ = section_ == Section::Head ? Section::Nodes : Section::Edges;
        top.key(section_ == Section::Nodes ? "nodes" : "edges");
        empty_ = true;
    }
}

void JsonExportWriter::open_item() {
    IndentedMembers(out_.tail(), 0, IndentedMembers::Continued{}).next_item(empty_);
    empty_ = false;
}

void JsonExportWriter::node(const ExportNode& n) {
    enter(Section::Nodes);
    open_item();
    IndentedMembers o(out_.tail(), 2);
    o.text("id", n.id);
    o.text("label", n.label);
    o.text("path", n.path);
    o.text("lines", n.lines);
    o.text("kind", n.kind);
    o.text("symbol", n.symbol);
    o.count("token_count", n.token_count);
    o.close();
    out_.record_end();
}

void JsonExportWriter::edge(const ExportEdge& e) {
    enter(Section::Edges);
    open_item();
    IndentedMembers o(out_.tail(), 2);
    o.text("source", e.source);
    o.text("source_symbol", e.source_symbol);
    o.text("target", e.target);
    o.text("target_symbol", e.target_symbol);
    o.number("weight", e.weight);
    o.text("category", e.category);
    o.close();
    out_.record_end();
}

void JsonExportWriter::end() {
    enter(Section::Edges);
    IndentedMembers top(out_.tail(), 0, IndentedMembers::Continued{});
    top.close_array(empty_);
    top.close();
    out_.tail().push_back('\n');
}

std::string graph_export_json(const GraphExport& graph_export) {
    PieceText text;
    JsonExportWriter writer(text);
    replay_graph_export(graph_export, writer);
    return joined_text(text.take());
}

}  // namespace quarvel
