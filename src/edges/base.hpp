// The edge-builder contract and the edge map every builder fills.
//
// A builder is a stateless object that knows one language, file family or relation. It receives the
// whole fragment list of a run and the repository root, and returns its weighted directed edges between
// those fragments (`BuiltEdges`: keyed by fragment id, or by fragment position from a builder whose edges
// run into the millions). Builders are held in per-family registries (edges/mod.hpp)
// and run as parallel jobs by the edge driver (edges/driver.hpp); the shared helpers they build with live
// in edges/file_index.hpp (file indexes, representatives, path texts), edges/resolve.hpp (reference
// linkers, discovery matching) and edges/weights.hpp (the weight tables).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "edges/common.hpp"
#include "edges/evidence.hpp"
#include "git/runner.hpp"
#include "util/path_compare.hpp"
#include "util/request_services.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::edges {

// ---------------------------------------------------------------------------------------------
// The edge map.

// An ordered pair of fragment ids: (A, B) and (B, A) are different keys.
struct EdgeKey {
    FragmentId source;
    FragmentId target;
    friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// A pair of borrowed ids: finds an entry without copying the ids (and touching their shared paths).
struct EdgeKeyView {
    const FragmentId& source;
    const FragmentId& target;
};

struct EdgeKeyHash {
    using is_avalanching = std::true_type;
    using is_transparent = void;
    [[nodiscard]] size_t operator()(const EdgeKey& key) const noexcept { return pair_hash(key.source, key.target); }
    [[nodiscard]] size_t operator()(const EdgeKeyView& key) const noexcept {
        return pair_hash(key.source, key.target);
    }

private:
    [[nodiscard]] static size_t pair_hash(const FragmentId& source, const FragmentId& target) noexcept {
        uint64_t h = source.hash ^ (target.hash * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL);
        h *= 0xf1357aea2e62a9c5ULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

struct EdgeKeyEqual {
    using is_transparent = void;
    [[nodiscard]] bool operator()(const EdgeKey& a, const EdgeKey& b) const noexcept { return a == b; }
    [[nodiscard]] bool operator()(const EdgeKeyView& a, const EdgeKey& b) const noexcept {
        return a.source == b.source && a.target == b.target;
    }
    [[nodiscard]] bool operator()(const EdgeKey& a, const EdgeKeyView& b) const noexcept { return (*this)(b, a); }
};

// What a builder returns: (source, target) to weight. Filled only through add_edge_pair and add_edge, so
// every stored weight is greater than 0, not NaN, and never decreases. Unseeded hashing: the iteration
// order is the same from run to run for the same insertions (and carries no meaning).
using EdgeDict = boost::unordered_flat_map<EdgeKey, double, EdgeKeyHash, EdgeKeyEqual>;

// Stores (a, b) = w when w is strictly greater than the stored weight (absent = 0), then (b, a) = w * r
// under the same rule. Both steps always run. No check that a and b differ.
void add_edge_pair(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w, double r);
// The first step of add_edge_pair alone.
void add_edge(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w);

// An edge by position in the fragment list a builder was given.
struct PositionedEdge {
    uint32_t source = 0;
    uint32_t target = 0;
    double weight = 0.0;
    friend bool operator==(const PositionedEdge&, const PositionedEdge&) = default;
};

// A target position of a row and the weight it is reached with.
struct PositionedLink {
    uint32_t target = 0;
    double weight = 0.0;
    friend bool operator==(const PositionedLink&, const PositionedLink&) = default;
};

// What a builder whose edges run into the millions fills in place of an EdgeDict: the same adds kept as a
// plain list, so no map of id pairs is grown. A pair may repeat; the driver keeps each pair once with its
// greatest weight, which is what the map would hold.
//
// A builder that finds each fragment's targets on its own may hand them over as rows instead: the links of
// one source position, each standing for add_pair(source, link target, link weight, the row's reverse
// factor), so neither direction is written out as a list entry. The adds are taken rows first, in row and
// link order, then the list.
struct PositionedEdges {
    struct Row {
        uint32_t source = 0;
        double reverse_factor = 0.0;
        std::vector<PositionedLink> links;  // every weight greater than 0
    };
    std::vector<PositionedEdge> list;
    std::vector<Row> rows;
    size_t row_entries = 0;  // the adds the rows stand for that store an entry

    // As add_edge_pair: (a, b) with w, then (b, a) with w * r; a weight not greater than 0 (or NaN) is
    // not stored.
    void add_pair(uint32_t a, uint32_t b, double w, double r) {
        add(a, b, w);
        add(b, a, w * r);
    }
    // As add_edge.
    void add(uint32_t a, uint32_t b, double w) {
        if (w > 0.0) list.push_back(PositionedEdge{a, b, w});
    }
    // As add_pair(source, l.target, l.weight, reverse_factor) for every link l in order; links whose weight
    // is not greater than 0 (or NaN) are dropped.
    void add_row(uint32_t source, std::vector<PositionedLink> links, double reverse_factor) {
        std::erase_if(links, [](const PositionedLink& l) { return !(l.weight > 0.0); });
        if (links.empty()) return;
        for (const PositionedLink& l : links) row_entries += l.weight * reverse_factor > 0.0 ? 2 : 1;
        rows.push_back(Row{source, reverse_factor, std::move(links)});
    }
    // The entries stored so far, rows included.
    [[nodiscard]] size_t entries() const { return list.size() + row_entries; }
    // Calls f(source, target, weight) for every stored entry, in the order they are taken.
    template <class F>
    void for_each_entry(F&& f) const {
        for (const Row& row : rows) {
            for (const PositionedLink& l : row.links) {
                f(row.source, l.target, l.weight);
                if (const double back = l.weight * row.reverse_factor; back > 0.0) f(l.target, row.source, back);
            }
        }
        for (const PositionedEdge& e : list) f(e.source, e.target, e.weight);
    }
};

// What a builder hands over: its edges keyed by fragment id, or (from a builder whose edges run into the
// millions) the same adds by position in the fragment list it was given. Either converts implicitly, so a
// builder returns its map or its list as it is.
class BuiltEdges {
public:
    BuiltEdges() = default;
    BuiltEdges(EdgeDict edges) : edges_(std::move(edges)) {}         // NOLINT(google-explicit-constructor)
    BuiltEdges(PositionedEdges edges) : edges_(std::move(edges)) {}  // NOLINT(google-explicit-constructor)

    // The map, when the edges are keyed by id; null otherwise.
    [[nodiscard]] EdgeDict* by_id_map() { return std::get_if<EdgeDict>(&edges_); }
    // The list, when the edges are by position; null otherwise.
    [[nodiscard]] PositionedEdges* by_position() { return std::get_if<PositionedEdges>(&edges_); }
    // True when no edge is stored.
    [[nodiscard]] bool empty() const;
    // The edges keyed by the ids of `fragments` (the list the builder was given): a pair the list repeats is
    // kept once with its greatest weight, as the map would hold it.
    [[nodiscard]] EdgeDict by_id(std::span<const Fragment> fragments) &&;

private:
    std::variant<EdgeDict, PositionedEdges> edges_;
};

// The map's entries ordered by (source, target) in the FragmentId order, for comparisons and reports.
struct EdgeEntry {
    FragmentId source;
    FragmentId target;
    double weight = 0.0;
    friend bool operator==(const EdgeEntry&, const EdgeEntry&) = default;
};
[[nodiscard]] std::vector<EdgeEntry> sorted_edges(const EdgeDict& edges);

// ---------------------------------------------------------------------------------------------
// Related-file discovery input.

// Texts of files that discovery already holds for the request, by path as the candidates name them. Each
// entry is also found by the normal form of its path (separators collapsed, "." components after the first
// dropped), through an index kept as entries go in, so a look-up costs the same however many texts it holds.
class FileTextCache {
public:
    using Map = StringMap<std::string>;

    FileTextCache() = default;
    // Takes over texts loaded by path (implicit: discovery hands its loaded texts over as they are).
    FileTextCache(Map texts);  // NOLINT(google-explicit-constructor)

    // Adds or replaces the text of `path`.
    void insert_or_assign(std::string path, std::string text);
    // Adds the text of `path` unless the path is already held; true when added.
    bool emplace(std::string path, std::string text);

    // The entry of exactly this path text.
    [[nodiscard]] Map::const_iterator find(std::string_view path) const { return texts_.find(path); }
    [[nodiscard]] Map::const_iterator begin() const { return texts_.begin(); }
    [[nodiscard]] Map::const_iterator end() const { return texts_.end(); }
    [[nodiscard]] size_t size() const { return texts_.size(); }
    [[nodiscard]] bool empty() const { return texts_.empty(); }

    // The text held for `path`, compared as a path: the exact entry, else the entry whose path has the same
    // normal form (the byte-wise smallest such path when several have); null when none.
    [[nodiscard]] const std::string* text_for_path(std::string_view path) const;

private:
    void index(const std::string& path);

    Map texts_;
    StringMap<std::string> paths_by_normal_form_;
};

// The text of a file for `discover_related_files`: the cache's entry when it holds the path (compared as a
// path, component by component), else the file read through the request's source (strict UTF-8; none when
// unreadable). Reads stay inside `root`. A path secret by name or inside git's directory is never read.
[[nodiscard]] std::optional<std::string> related_file_text(const git::GitRun& git, const FileTextCache* cache,
                                                           std::string_view path, RepoRoot root);

// ---------------------------------------------------------------------------------------------
// The contract.

class EdgeBuilder {
public:
    virtual ~EdgeBuilder() = default;

    // The edges among `fragments` (the whole fragment list of the run): a map by id, or a list by position
    // that the driver numbers without a map of ids. Long loops poll `run`, the request's stop token
    // (poll_run, or a ChargingPoll on it, which charges the entries added, list or map) and stop adding edges
    // when it says stop; files are read through the request's `services` (its source). Never fails.
    [[nodiscard]] virtual BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root,
                                           StopToken& run, RequestServices& services) const = 0;

    // Further paths worth parsing, given the changed and candidate paths (root-joined), each with the
    // evidence that found it and its hops from the changed files, in the builder's order (duplicates
    // allowed): among equals, the earlier ranks first, so the order means something and never comes from a
    // hash table. Only structural discovery calls it, for the request of `run` (which its long loops poll) and
    // `services` (through which it reads), and ranks the answers. Default: none.
    [[nodiscard]] virtual std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                             std::span<const std::string> candidates,
                                                                             RepoRoot root,
                                                                             const FileTextCache* file_cache,
                                                                             StopToken& run,
                                                                             RequestServices& services) const;

    // A category name that replaces the family's for every edge of the builder. Default: none.
    [[nodiscard]] virtual std::optional<std::string_view> category() const { return std::nullopt; }

    // The type name without its "EdgeBuilder" suffix, ASCII lower-cased (see builder_name).
    [[nodiscard]] virtual std::string name() const = 0;

    // Whether the builder's edges go through the driver's fallback gate. Default: false.
    [[nodiscard]] virtual bool is_fallback() const { return false; }
};

using BuilderPtr = std::unique_ptr<EdgeBuilder>;
using BuilderList = std::vector<BuilderPtr>;

// A file a builder relates to the changed files: its hop (1: tied to a changed file, 2: through a file of
// hop 1) and whether its own imports name a changed file.
struct RelatedFile {
    std::string path;
    uint8_t hop = 1;
    bool imports_changed = false;
};

// Related files as ranked proposals: hop 1 is Evidence::Direct, further hops Evidence::Indirect; order kept.
[[nodiscard]] std::vector<DiscoveredPath> graded_by_hop(std::vector<RelatedFile> found);

// The paths of proposals, in their order.
[[nodiscard]] std::vector<std::string> proposed_paths(std::vector<DiscoveredPath> found);

// Proposals that carry no rank of their own (a builder may list them as a hash table holds them) as ranked
// proposals: in path order (path_order_less, stable), each with `evidence` at one hop.
[[nodiscard]] std::vector<DiscoveredPath> in_path_order(std::vector<std::string> paths, Evidence evidence);
// The same, with the proposals whose path `importers` holds marked as importing a changed module.
[[nodiscard]] std::vector<DiscoveredPath> in_path_order(std::vector<std::string> paths, Evidence evidence,
                                                        const PathSet& importers);

// The naming rule: `type_name` without a trailing "EdgeBuilder", ASCII lower-cased
// ("RLangEdgeBuilder" -> "rlang", "CICDEdgeBuilder" -> "cicd").
[[nodiscard]] std::string builder_name(std::string_view type_name);

// Poll stride of the general builders' loops (they poll without charging; the driver charges their edges).
inline constexpr uint64_t BUILDER_POLL_STRIDE = 256;

// The most fragment pairs a builder links as the product of two fragment lists (every fragment of an
// importing file with every fragment of the imported one, every client fragment with every schema
// fragment, ...). Up to it the product is linked whole; past it the builder links a bounded part instead,
// so one large pair of lists cannot flood the request's edges.
inline constexpr uint64_t MAX_PRODUCT_PAIRS = 1024;

// Whether the product of lists of `a` and `b` fragments is linked whole.
[[nodiscard]] constexpr bool product_within_bound(uint64_t a, uint64_t b) noexcept {
    return a == 0 || b <= MAX_PRODUCT_PAIRS / a;
}

}  // namespace quarvel::edges
