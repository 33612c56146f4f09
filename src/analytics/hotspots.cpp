/*
 * Ranks a project's files by how many distinct other files their fragments' edges lead to.
 * FileTexts turns fragment ids into shared relative texts, the edge pass gathers a set of target
 * files per source file, and the size of that set gives the score. The file set is filled from the
 * fragments beforehand, so a file with no outgoing edge still gets a row.
 */
#include "analytics/hotspots.hpp"

#include <algorithm>

#include "util/request_services.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/float_order.hpp"

namespace quarvel {

namespace {

// One shared file text per distinct path, made once per path.
class FileTexts {
public:
    // The root is kept as a view, so its text must outlive this object.
    explicit FileTexts(std::optional<std::string_view> root) : root_(root) {}

    SharedString of(const FragmentId& id) {
        auto it = by_path_.find(id.path_view());
        if (it != by_path_.end()) return it->second;
        const std::string rel = relative_path_or_self(id.path_view(), root_);
        // Different raw paths may shorten to one relative text; by_text_ then gives both the same
        // string.
        auto [kit, fresh] = by_text_.try_emplace(rel);
        if (fresh) kit->second = make_shared_string(rel);
        return by_path_.emplace(std::string(id.path_view()), kit->second).first->second;
    }

private:
    std::optional<std::string_view> root_;
    StringMap<SharedString> by_path_;
    StringMap<SharedString> by_text_;
};

}  // namespace

std::vector<Hotspot> hotspots(const ProjectGraph& project, uint64_t top, const CategoryFilter& filter,
                              StopToken* run) {
    FileTexts texts(project_root_text(project));
    SharedPathSet files;
    uint64_t polls = 0;
    for (const Fragment& f : project.fragments) {
        if (!poll_run(run, ++polls, 1024)) return {};
        files.insert(texts.of(f.id));
    }

    const FragmentGraph& graph = project.graph;
    std::vector<SharedString> node_file(graph.nodes.size());
    boost::unordered_flat_map<SharedString, SharedPathSet, SharedPathHash, SharedPathEq> reached;
    for (const EdgeTriple& t : graph.edges) {
        if (!poll_run(run, ++polls, 4096)) return {};
        if (filter && !(*filter)[static_cast<size_t>(t.category) % EDGE_CATEGORY_COUNT]) continue;
        if (t.source >= graph.nodes.size() || t.target >= graph.nodes.size()) continue;
        // A node's file text is looked up when an edge first touches it and then reused by node
        // index.
        for (uint32_t end : {t.source, t.target}) {
            if (!node_file[end]) node_file[end] = texts.of(graph.nodes[end]);
        }
        const SharedString& from = node_file[t.source];
        const SharedString& to = node_file[t.target];
        if (SharedPathEq{}(from, to)) continue;
        // The set absorbs repeats: ten edges from one file to the same other file add one to its
        // out-degree.
        reached[from].insert(to);
    }
    // Past this point some file has a target, so max_degree is at least 1 and the division below
    // is defined.
    if (reached.empty()) return {};

    size_t max_degree = 0;
    for (const auto& [file, targets] : reached) max_degree = std::max(max_degree, targets.size());
    std::vector<Hotspot> rows;
    rows.reserve(files.size());
    for (const SharedString& file : files) {
        auto it = reached.find(file);
        const size_t d = it == reached.end() ? 0 : it->second.size();
        // With a largest degree of 3, a file reaching one other scores 1 / 3 * 0.5, rounded to
        // 0.1667; the top file scores 0.5.
        rows.push_back(Hotspot{*file,
                               json::round_to_decimals(static_cast<double>(d) / static_cast<double>(max_degree) * 0.5, 4),
                               static_cast<uint32_t>(d)});
    }
    // The file text settles equal scores, so the order does not depend on how the hash set was
    // iterated.
    std::sort(rows.begin(), rows.end(), [](const Hotspot& a, const Hotspot& b) {
        if (auto c = util::total_order_compare(a.score, b.score); c != 0) return c > 0;
        return a.file < b.file;
    });
    if (rows.size() > top) rows.resize(static_cast<size_t>(top));
    return rows;
}

boost::json::array hotspots_document(std::span<const Hotspot> rows) {
    return object_array(rows, [](FieldWriter& w, const Hotspot& row) {
        w.text("file", row.file);
        w.number("score", row.score);
        w.count("out_degree", row.out_degree);
    });
}

}  // namespace quarvel
