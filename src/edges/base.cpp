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
    if (it == edges.end()) {
        if (w > 0.0) edges.emplace(EdgeKey{a, b}, w);
    } else if (w > it->second) {
        it->second = w;
    }
}

}  // namespace

void add_edge_pair(EdgeDict& edges, const FragmentId& a, const FragmentId& b, double w, double r) {
    raise_entry(edges, a, b, w);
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
        if (x.source.hash != y.source.hash) return x.source.hash < y.source.hash;
        return x.target.hash < y.target.hash;
    });
    return out;
}

std::optional<std::string> related_file_text(const FileTextCache* cache, std::string_view path, RepoRoot root) {
    // Withheld by name: never read, whatever the cache holds.
    if (path_is_secret(path) || path_has_git_component(path_relative_to_root(path, root))) return std::nullopt;
    if (cache != nullptr) {
        if (const std::string* text = cache->text_for_path(path)) return *text;
    }
    return read_source_text(git::git_here(), path, root.value_or(std::string_view{}));
}

FileTextCache::FileTextCache(Map texts) : texts_(std::move(texts)) {
    for (const auto& [path, text] : texts_) index(path);
}

void FileTextCache::insert_or_assign(std::string path, std::string text) {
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
    if (!added && path < it->second) it->second = path;
}

const std::string* FileTextCache::text_for_path(std::string_view path) const {
    if (auto it = texts_.find(path); it != texts_.end()) return &it->second;
    auto normal = paths_by_normal_form_.find(path_key(path));
    if (normal == paths_by_normal_form_.end()) return nullptr;
    auto it = texts_.find(normal->second);
    return it == texts_.end() ? nullptr : &it->second;
}

bool EdgeBuilder::build_positioned(std::span<const Fragment>, RepoRoot, RunContext&, PositionedEdges&) const {
    return false;
}

std::vector<std::string> EdgeBuilder::discover_related_files(std::span<const std::string>,
                                                             std::span<const std::string>, RepoRoot,
                                                             const FileTextCache*,
                                                             RunContext& run) const {
    return {};
}

std::vector<DiscoveredPath> EdgeBuilder::discover_ranked_files(std::span<const std::string> changed,
                                                               std::span<const std::string> candidates,
                                                               RepoRoot root, const FileTextCache* file_cache,
                                                               RunContext& run) const {
    std::vector<std::string> paths = discover_related_files(changed, candidates, root, file_cache, run);
    // Plain proposals carry no rank of their own (a builder may list them as a hash table holds them).
    std::stable_sort(paths.begin(), paths.end(), path_order_less);
    std::vector<DiscoveredPath> out;
    out.reserve(paths.size());
    const Evidence evidence = related_file_evidence();
    for (std::string& p : paths) out.push_back(DiscoveredPath{std::move(p), evidence, 1});
    return out;
}

// Proposals graded by hop: a file tied to a changed file is direct evidence, one found through such a
// file is indirect.
std::vector<DiscoveredPath> graded_by_hop(std::vector<std::pair<std::string, uint8_t>> found) {
    std::vector<DiscoveredPath> out;
    out.reserve(found.size());
    for (auto& [path, hop] : found)
        out.push_back(DiscoveredPath{std::move(path), hop <= 1 ? Evidence::Direct : Evidence::Indirect, hop});
    return out;
}

std::vector<std::string> paths_in_path_order(std::vector<std::pair<std::string, uint8_t>> found) {
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& entry : found) out.push_back(std::move(entry.first));
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    return out;
}

std::string builder_name(std::string_view type_name) {
    constexpr std::string_view suffix = "EdgeBuilder";
    if (type_name.size() >= suffix.size() && type_name.substr(type_name.size() - suffix.size()) == suffix) {
        type_name.remove_suffix(suffix.size());
    }
    return ascii_lower(type_name);
}

}  // namespace quarvel::edges
