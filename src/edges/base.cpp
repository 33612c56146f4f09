/*
 * Fills and reads the map of weighted edges between fragments, keeps loaded file texts findable
 * under differing spellings of a path, and turns the files builders find into ranked proposals.
 * Every add, including the conversion from positions to ids, passes through one raise rule, so an
 * entry ends with its greatest weight whatever order the adds come in. A file's text comes from
 * the cache if it is held there and otherwise from the request's source, after the path has passed
 * the checks on withheld names.
 */
#include "edges/base.hpp"

#include <algorithm>
#include <utility>

#include "edges/file_index.hpp"
#include "git/source.hpp"
#include "util/path_compare.hpp"
#include "util/secret_paths.hpp"
#include "util/text.hpp"

namespace quarvel::edges {

namespace {

void raise_entry(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w) {
    // Absent counts as 0; only a strictly greater weight is written (a NaN never is).
    auto it = edges.find(EdgeKeyView{a, b});
    // The look-up borrows both ids, and they are copied into a key only when a new entry is
    // stored. Adding 0.5 and then 0.3 leaves 0.5.
    if (it == edges.end()) {
        if (w > 0.0) edges.emplace(EdgeKey{a, b}, w);
    } else if (w > it->second) {
        it->second = w;
    }
}

}  // namespace

void add_edge_pair(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w, double r) {
    raise_entry(edges, a, b, w);
    // With w = 0.8 and r = 0.5 this offers 0.4 for (b, a); with r = 0 only the forward entry can
    // be stored.
    raise_entry(edges, b, a, w * r);
}

void add_edge(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w) { raise_entry(edges, a, b, w); }

std::vector<EdgeEntry> sorted_edges(const EdgeDict& edges) {
    std::vector<EdgeEntry> out;
    out.reserve(edges.size());
    for (const auto& [key, weight] : edges) out.push_back(EdgeEntry{key.source, key.target, weight});
    std::sort(out.begin(), out.end(), [](const EdgeEntry& x, const EdgeEntry& y) {
        if (auto c = x.source <=> y.source; c != 0) return c < 0;
        if (auto c = x.target <=> y.target; c != 0) return c < 0;
        // Ids that tie in the ordering may still differ in hash. Without these tie-breaks their
        // entries could come out in any order, as std::sort is not stable.
        if (x.source.hash != y.source.hash) return x.source.hash < y.source.hash;
        return x.target.hash < y.target.hash;
    });
    return out;
}

std::optional<std::string> related_file_text(const git::GitRun& git, const FileTextCache* cache, std::string_view path,
                                             RepoRoot root) {
    // Withheld by name: never read, whatever the cache holds.
    if (path_is_secret(path) || path_has_git_component(path_relative_to_root(path, root))) return std::nullopt;
    if (cache != nullptr) {
        if (const std::string* text = cache->text_for_path(path)) return *text;
    }
    return read_source_text(git, path, root.value_or(std::string_view{}));
}

FileTextCache::FileTextCache(Map texts) : texts_(std::move(texts)) {
    for (const auto& [path, text] : texts_) index(path);
}

void FileTextCache::insert_or_assign(std::string path, std::string text) {
    // The path has been moved into the map, so the index reads it from the entry. Replacing a text
    // leaves its key as it was, so only a new path is indexed.
    auto [it, added] = texts_.insert_or_assign(std::move(path), std::move(text));
    if (added) index(it->first);
}

bool FileTextCache::emplace(std::string path, std::string text) {
    auto [it, added] = texts_.emplace(std::move(path), std::move(text));
    if (added) index(it->first);
    return added;
}

void FileTextCache::index(const std::string& path) {
    auto [it, added] = paths_by_normal_form_.emplace(path_key(path), path);
    // Keeping the byte-wise smallest path makes the result independent of insertion order: of
    // "a/b" and "a//b", the latter wins, since '/' sorts before 'b'.
    if (!added && path < it->second) it->second = path;
}

// The pointer refers to the cache's own string, so use it before the cache is changed again.
const std::string* FileTextCache::text_for_path(std::string_view path) const {
    if (auto it = texts_.find(path); it != texts_.end()) return &it->second;
    auto normal = paths_by_normal_form_.find(path_key(path));
    if (normal == paths_by_normal_form_.end()) return nullptr;
    auto it = texts_.find(normal->second);
    return it == texts_.end() ? nullptr : &it->second;
}

bool BuiltEdges::empty() const {
    if (const auto* list = std::get_if<PositionedEdges>(&edges_)) return list->entries() == 0;
    return std::get<EdgeDict>(edges_).empty();
}

// Gives up the object's contents: a map is moved out and `fragments` goes unused. Positions index
// `fragments` unchecked, so it must be the list the builder was given. Reverse edges already
// arrive as entries of their own, hence add_edge and not add_edge_pair.
EdgeDict BuiltEdges::by_id(std::span<const Fragment> fragments) && {
    if (EdgeDict* map = by_id_map()) return std::move(*map);
    EdgeDict out;
    by_position()->for_each_entry([&](uint32_t source, uint32_t target, double weight) {
        add_edge(out, fragments[source].id, fragments[target].id, weight);
    });
    return out;
}

std::vector<DiscoveredPath> EdgeBuilder::discover_related_files(std::span<const std::string>,
                                                                std::span<const std::string>, RepoRoot,
                                                                const FileTextCache*, StopToken&, RequestServices&) const {
    return {};
}

std::vector<std::string> proposed_paths(std::vector<DiscoveredPath> found) {
    std::vector<std::string> out;
    out.reserve(found.size());
    for (DiscoveredPath& p : found) out.push_back(std::move(p.path));
    return out;
}

std::vector<DiscoveredPath> in_path_order(std::vector<std::string> paths, Evidence evidence) {
    // Paths that tie in path order keep their incoming order, and duplicates stay.
    std::stable_sort(paths.begin(), paths.end(), path_order_less);
    std::vector<DiscoveredPath> out;
    out.reserve(paths.size());
    for (std::string& p : paths) out.push_back(DiscoveredPath{std::move(p), evidence, 1});
    return out;
}

std::vector<DiscoveredPath> in_path_order(std::vector<std::string> paths, Evidence evidence, const PathSet& importers) {
    std::vector<DiscoveredPath> out = in_path_order(std::move(paths), evidence);
    if (!importers.empty())
        for (DiscoveredPath& p : out) p.imports_changed = importers.contains(p.path);
    return out;
}

// Proposals graded by hop: a file tied to a changed file is direct evidence, one found through such a
// file is indirect.
std::vector<DiscoveredPath> graded_by_hop(std::vector<RelatedFile> found) {
    std::vector<DiscoveredPath> out;
    out.reserve(found.size());
    for (RelatedFile& f : found)
        out.push_back(DiscoveredPath{std::move(f.path), f.hop <= 1 ? Evidence::Direct : Evidence::Indirect, f.hop,
                                     f.imports_changed});
    return out;
}

std::string builder_name(std::string_view type_name) {
    constexpr std::string_view suffix = "EdgeBuilder";
    // The match is case-sensitive and strips one suffix at most; a name that is only the suffix
    // becomes empty.
    if (type_name.size() >= suffix.size() && type_name.substr(type_name.size() - suffix.size()) == suffix) {
        type_name.remove_suffix(suffix.size());
    }
    return ascii_lower(type_name);
}

}  // namespace quarvel::edges
