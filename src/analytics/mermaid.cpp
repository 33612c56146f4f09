/*
 * Draws a quotient graph as Mermaid flowchart text. to_mermaid ranks the groups by weight, writes
 * the top ones as nodes named n0, n1 and so on, then writes the edges between drawn nodes,
 * heaviest first. Group names go through display_text for screening and then through
 * mermaid_label_text for encoding. A stop cuts the weighing or the edge loop short, and the text
 * built so far is still returned.
 */
#include "analytics/mermaid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "util/float_order.hpp"
#include "util/request_services.hpp"
#include "util/sanitize.hpp"

namespace quarvel {

namespace {

// The category with the largest count (the later code among equal counts), "?" when none was counted.
std::string_view main_category(const QuotientEdge& edge) {
    std::string_view best = "?";
    uint32_t best_count = 0;
    for (size_t c = 0; c < EDGE_CATEGORY_COUNT; ++c) {
        // A count equal to the best replaces it, so counts 3, 5, 5 end on the third name. Zero is
        // tested apart because it is not below the initial best_count and would displace "?".
        if (edge.category_counts[c] == 0 || edge.category_counts[c] < best_count) continue;
        best_count = edge.category_counts[c];
        best = EDGE_CATEGORY_NAMES[c];
    }
    return best;
}

// A group's name as the diagram shows it, screened for credentials.
std::string display_text(const QuotientNode& node) {
    if (!node.label.empty()) return sanitize_secrets(node.label).text;
    // A null id is treated as an empty one. Trailing slashes are dropped, so "src/" shows as
    // "src", and an id of slashes alone falls through to "root".
    std::string_view id = node.id ? std::string_view(*node.id) : std::string_view{};
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    return id.empty() ? std::string("root") : sanitize_secrets(id).text;
}

}  // namespace

std::string mermaid_label_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character would be negative and be
        // taken for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "#quot;"; break;
            // The hash opens an entity code, so a name that contains "#35;" must have its own hash
            // encoded to show as written.
            case '#': out += "#35;"; break;
            case '[': out += "#91;"; break;
            case ']': out += "#93;"; break;
            // A file name must not break the line or inject markup into the rendered label.
            case '<': out += "#60;"; break;
            case '>': out += "#62;"; break;
            case '&': out += "#38;"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // A line feed becomes "#10;", which keeps the label on one line.
                    out += "#" + std::to_string(c) + ";";
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

std::string mermaid_weight_text(double weight) {
    const double nearest = std::round(weight);
    // An infinity or NaN fails this test, because the difference is NaN, and is left to snprintf.
    if (std::fabs(weight - nearest) < 0x1p-52) {
        // 2^63 is one more than int64_t can hold, and casting it would be undefined, so larger
        // weights are written as the limit.
        if (nearest >= 0x1p63) return std::to_string(std::numeric_limits<int64_t>::max());
        if (nearest <= -0x1p63) return std::to_string(std::numeric_limits<int64_t>::min());
        return std::to_string(static_cast<int64_t>(nearest));
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", weight);  // correctly rounded, exact halves to even
    return buf;
}

std::string to_mermaid(const QuotientGraph& graph, uint64_t top_n, StopToken* run) {
    std::string out = "graph LR\n";
    if (graph.nodes.empty()) return out;

    boost::unordered_flat_map<SharedString, double, SharedPathHash, SharedPathEq> node_weight;
    // A group with internal weight 2 and edges of 1.5 and 3 ends up at 6.5.
    for (const auto& [key, node] : graph.nodes) node_weight[key] = node.internal_weight;
    uint64_t polls = 0;
    for (const auto& [pair, edge] : graph.edges) {
        if (!poll_run(run, ++polls, 1024)) break;
        node_weight[edge.source] += edge.weight;
        node_weight[edge.target] += edge.weight;
    }

    struct Ranked {
        const QuotientNode* node;
        double weight;
    };
    std::vector<Ranked> ranking;
    ranking.reserve(graph.nodes.size());
    for (const auto& [key, node] : graph.nodes) ranking.push_back({&node, node_weight[key]});
    // Ids settle equal weights, so the names n0, n1 do not depend on the map's iteration order.
    std::stable_sort(ranking.begin(), ranking.end(), [](const Ranked& a, const Ranked& b) {
        if (auto c = util::total_order_compare(a.weight, b.weight); c != 0) return c > 0;
        return *a.node->id < *b.node->id;
    });
    // The minimum is taken in 64 bits before narrowing, so a huge top_n cannot wrap to a small
    // count.
    const size_t drawn = static_cast<size_t>(std::min<uint64_t>(top_n, ranking.size()));

    boost::unordered_flat_map<SharedString, size_t, SharedPathHash, SharedPathEq> name_of;
    for (size_t i = 0; i < drawn; ++i) {
        name_of.emplace(ranking[i].node->id, i);
        out += "    n" + std::to_string(i) + "[\"" + mermaid_label_text(display_text(*ranking[i].node)) + "\"]\n";
    }

    std::vector<const QuotientEdge*> edges;
    edges.reserve(graph.edges.size());
    for (const auto& [pair, edge] : graph.edges) edges.push_back(&edge);
    std::stable_sort(edges.begin(), edges.end(), [](const QuotientEdge* a, const QuotientEdge* b) {
        if (auto c = util::total_order_compare(a->weight, b->weight); c != 0) return c > 0;
        if (int c = a->source->compare(*b->source); c != 0) return c < 0;
        return *a->target < *b->target;
    });
    for (const QuotientEdge* e : edges) {
        if (!poll_run(run, ++polls, 1024)) break;
        auto from = name_of.find(e->source);
        auto to = name_of.find(e->target);
        // An edge to a group outside the top is not drawn, though its weight did count in the
        // ranking.
        if (from == name_of.end() || to == name_of.end()) continue;
        out += "    n" + std::to_string(from->second) + " -->|\"" + std::string(main_category(*e)) + ": " +
               mermaid_weight_text(e->weight) + "\"| n" + std::to_string(to->second) + "\n";
    }
    return out;
}

}  // namespace quarvel
