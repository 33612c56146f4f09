/*
 * Writes one JSON object per line for each candidate fragment, with its score, its place in the
 * selection and its distance from the core set. The distances are computed first, over the whole
 * graph, and looked up row by row. Rows are sorted by path and lines before writing. They go to an
 * atomic writer that is committed only after the last row, so each earlier return leaves the dump
 * uncommitted.
 */
#include "provenance_dump.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>

#include <boost/json/object.hpp>

#include "util/json_fields.hpp"
#include "util/request_services.hpp"
#include "util/private_files.hpp"
#include "util/json.hpp"

namespace quarvel {

namespace fs = std::filesystem;

// A breadth-first search from all core fragments at once. With core A and edges B to A and B to C,
// A gets 0, B gets 1 and C gets 2. A fragment that no path reaches has no entry.
FragmentIdMap<uint32_t> compute_seed_hops(const FragmentIdSet& core, const FragmentGraph& graph, StopToken* run) {
    FragmentIdMap<uint32_t> hops;
    std::deque<FragmentId> queue;
    // The core set's own order is not observable: every core fragment starts at 0 and the distances of a
    // breadth-first search do not depend on the order of the start set.
    for (const FragmentId& id : core) {
        if (hops.emplace(id, 0).second) queue.push_back(id);
    }
    const std::vector<FragmentId>& nodes = graph.nodes.list();
    // Edges name nodes by position while the queue holds ids; this map leads from an id back to
    // its position.
    FragmentIdMap<uint32_t> index;
    index.reserve(nodes.size());
    for (uint32_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], i);
    std::vector<std::vector<uint32_t>> adjacent(nodes.size());
    for (const EdgeTriple& e : graph.edges) {
        // An edge end beyond the node list would index `adjacent` out of bounds, so such an edge
        // is skipped.
        if (e.source >= nodes.size() || e.target >= nodes.size()) continue;
        // Entered in both directions, so a fragment that merely points at a core fragment is
        // reached as well.
        adjacent[e.source].push_back(e.target);
        adjacent[e.target].push_back(e.source);
    }
    size_t steps = 0;
    while (!queue.empty()) {
        // The distances found so far are final and are returned; fragments not yet reached look
        // the same as unreachable ones.
        if (!poll_run(run, ++steps, 4096)) break;  // the caller's run has stopped
        FragmentId u = std::move(queue.front());
        queue.pop_front();
        auto at = index.find(u);
        // A core fragment that is not a node of the graph keeps its 0 but leads nowhere.
        if (at == index.end()) continue;
        const uint32_t d = hops.at(u);
        for (uint32_t v : adjacent[at->second]) {
            // The insertion fails for a fragment already seen, so the first and shortest distance
            // stands, each fragment is queued once and cycles end.
            if (hops.emplace(nodes[v], d + 1).second) queue.push_back(nodes[v]);
        }
    }
    return hops;
}

std::string dump_kind_name(FragmentKind kind) {
    std::string out;
    // Drops the underscores, so a name of the form "a_b" is written as "ab".
    for (char c : fragment_kind_name(kind))
        if (c != '_') out.push_back(c);
    return out;
}

Status<> write_provenance_dump(const ProvenanceDumpInput& in, std::span<const Fragment> selected,
                               std::string_view path) {
    FragmentIdSet selected_ids;
    selected_ids.reserve(selected.size());
    for (const Fragment& f : selected) selected_ids.insert(f.id);
    const FragmentIdMap<uint32_t> hops = compute_seed_hops(in.core, in.graph, in.run);

    std::vector<const Fragment*> order;
    order.reserve(in.candidates.size());
    for (const Fragment& f : in.candidates) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const Fragment* a, const Fragment* b) {
        if (int c = a->path().compare(b->path()); c != 0) return c < 0;
        if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
        return a->end_line() < b->end_line();
    });

    const fs::path target{std::string(path)};
    if (auto s = util::create_missing_directories(target.parent_path()); !s) return s;
    auto file = util::AtomicFileWriter::create(target);
    if (!file) return std::move(file).error();

    std::string line;
    uint64_t written = 0;
    for (const Fragment* f : order) {
        // Unlike the distance search, which returns what it has, a stop here is an error: a
        // partial list of rows is not committed.
        if (!poll_run(in.run, ++written, 1024)) return Error("provenance dump stopped: the run has stopped");
        boost::json::object o;
        o.reserve(11);
        write_str_field(o, "path", f->path());
        write_u32_field(o, "start", f->start_line());
        write_u32_field(o, "end", f->end_line());
        write_str_field(o, "kind", dump_kind_name(f->kind));
        write_u32_field(o, "tokens", f->token_count);
        auto score = in.scores.find(f->id);
        // A fragment without a score is written as 0.0 and cannot be told from one that scored
        // zero.
        write_f64_field(o, "relevance", score == in.scores.end() ? 0.0 : score->second);
        write_bool_field(o, "is_core", in.core.contains(f->id));
        write_bool_field(o, "selected", selected_ids.contains(f->id));
        auto hop = hops.find(f->id);
        // -1 marks a fragment with no known distance, which is why the field is signed.
        write_i64_field(o, "seed_hops", hop == hops.end() ? -1 : static_cast<int64_t>(hop->second));
        auto source = in.discovery_sources.find(f->path());
        if (source == in.discovery_sources.end())
            write_value_field(o, "discovery_source", nullptr);
        else
            write_str_field(o, "discovery_source", source->second);
        // Stays an empty object when the fragment has no incoming mass, so every row carries the
        // same fields.
        boost::json::object mass;
        if (auto m = in.incoming_mass.find(f->id); m != in.incoming_mass.end()) {
            std::vector<std::pair<std::string_view, double>> totals;
            totals.reserve(m->second.size());
            for (const auto& [category, total] : m->second) totals.emplace_back(edge_category_name(category), total);
            // Sorted by category name, so the iteration order of the source container does not
            // show in the output.
            std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [name, total] : totals) write_f64_field(mass, name, total);
        }
        write_value_field(o, "incoming_mass", std::move(mass));

        line.clear();
        json::write(line, o, json::ExponentForm::Signed);
        line.push_back('\n');
        if (auto s = file->write(line); !s) return s;
    }
    return file->commit();
}

}  // namespace quarvel
