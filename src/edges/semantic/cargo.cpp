/*
 * Reads Cargo manifests as text and links them to entry-point sources, path dependencies and
 * workspace members. Both entry points keep only manifests and share the same three extractors,
 * whose results are joined to the manifest's directory. Discovery turns them into file names to
 * match candidates against. Building looks them up among the given fragments by normalized path,
 * so manifests and Rust files are first indexed by directory and by path. A stopped run returns
 * the edges made so far.
 */
#include "edges/semantic/cargo.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// The search for the path key ends at the next "[", which keeps it from running into a later table
// and taking a path from there.
const util::Regex& lib_pattern() {
    static const util::Regex pattern(R"((?s)\[lib\][^\[]*?path\s*=\s*["']([^"']{1,300})["'])");
    return pattern;
}
// Bounded by "[" like the lib pattern; collecting all matches gives one path for each table that
// has one.
const util::Regex& bin_pattern() {
    static const util::Regex pattern(R"((?s)\[\[bin\]\][^\[]*?path\s*=\s*["']([^"']{1,300})["'])");
    return pattern;
}
// An inline table ends on its line (TOML allows no line break inside one), so an unclosed one is read to
// its line end only.
const util::Regex& path_dependency_pattern() {
    // Other keys may stand before the path: core = { version = "1", path = "../core" } gives
    // "core" and "../core". The section is not looked at, so development and build dependencies
    // count alike.
    static const util::Regex pattern(
        R"((?m)^\s*(\w[\w-]{0,100})\s*=\s*\{[^}\n]*?path\s*=\s*["']([^"']{1,300})["'])");
    return pattern;
}
// The list may run over several lines and ends at its first "]". No other "[" may stand between
// the table header and the members key.
const util::Regex& workspace_pattern() {
    static const util::Regex pattern(R"((?s)\[workspace\][^\[]*?members\s*=\s*\[(.*?)\])");
    return pattern;
}
const util::Regex& quoted_string_pattern() {
    static const util::Regex pattern(R"(["']([^"']{1,300})["'])");
    return pattern;
}

// Case is ignored, so "Cargo.toml" and "cargo.toml" both count.
bool is_cargo_manifest(std::string_view path) {
    const auto name = path_file_name_of(path);
    return name && unicode_lower(*name) == "cargo.toml";
}

// Bin paths in order, the first lib path, then src/lib.rs and src/main.rs unless already named.
std::vector<std::string> cargo_entry_points(std::string_view text) {
    std::vector<std::string> out = collect_capture_group1(bin_pattern(), text);
    if (auto m = lib_pattern().find(text)) out.emplace_back(m->str(text, 1));
    // Cargo finds these two by convention, without a path in the manifest. They are added
    // unchecked; a file that is not there simply finds no match later. The comparison is literal,
    // so "./src/main.rs" does not count as naming the second.
    for (std::string_view fallback : {"src/lib.rs", "src/main.rs"}) {
        bool named = false;
        for (const auto& e : out) named = named || e == fallback;
        if (!named) out.emplace_back(fallback);
    }
    return out;
}

// (name, path) of every inline table with a path key.
std::vector<std::pair<std::string, std::string>> cargo_path_dependencies(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    CapturePairs pairs(path_dependency_pattern(), text);
    while (auto p = pairs.next()) out.push_back(std::move(*p));
    return out;
}

// The quoted entries of the first workspace members list, as written (globs stay literal).
std::vector<std::string> cargo_workspace_members(std::string_view text) {
    const auto m = workspace_pattern().find(text);
    if (!m) return {};
    return collect_capture_group1(quoted_string_pattern(), m->str(text, 1));
}

// A joined path with "." and ".." worked out, so that "libs/app/../core" names the directory "libs/core"
// where manifests and sources lie; no trailing "/".
std::string normal_path_text(const std::string& joined) {
    // Works on the text alone: the disk is not read and symbolic links are not followed.
    // "libs/core/" keeps its slash through this call, hence the loop below.
    std::string out = std::filesystem::path(joined).lexically_normal().generic_string();
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    // A path that works out to the starting directory, such as "app/..", becomes "." and is
    // returned as the empty text.
    if (out == ".") out.clear();
    return out;
}

}  // namespace

// Starts from changed manifests only: a changed .rs file alone leads to nothing here. Dependencies
// and members name directories, so "Cargo.toml" is appended to them, while entry points are
// already files.
std::vector<DiscoveredPath> CargoEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> manifests;
    for (const auto& p : changed)
        if (is_cargo_manifest(p)) manifests.push_back(&p);
    if (manifests.empty()) return {};
    StringSet names;
    for (const std::string* path : manifests) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        const std::string_view dir = util::directory_of(*path);
        for (const auto& e : cargo_entry_points(*text)) names.insert(join_path_text(dir, e));
        for (const auto& [name, dep] : cargo_path_dependencies(*text))
            names.insert(join_path_text(join_path_text(dir, dep), "Cargo.toml"));
        for (const auto& w : cargo_workspace_members(*text))
            names.insert(join_path_text(join_path_text(dir, w), "Cargo.toml"));
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges CargoEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_cargo_manifest(p); });
    if (kept.empty()) return edges;

    const double w_workspace = edge_weight("cargo_workspace").weight;
    const double w_path_dep = edge_weight("cargo_path_dep").weight;
    const double w_entry = edge_weight("cargo_entry_point").weight;
    // One reverse factor, that of "cargo_workspace", serves all three kinds of edge.
    const double r = edge_weight("cargo_workspace").reverse_factor;
    const FileIndex index = build_file_index(fragments, root, &run);

    // A manifest split into several fragments has them all under its directory, so a dependency
    // reaches each of them.
    StringMap<std::vector<FragmentId>> manifests_by_dir;
    for (const Fragment* m : kept) map_slot(manifests_by_dir, util::directory_of(m->path())).push_back(m->id);
    std::vector<const Fragment*> rust_files = fragments_of_files_where(
        fragments, [](std::string_view p) { return util::path_of(p, {LanguageId::rust}); });
    // An entry point is linked to one fragment standing for its file, not to every fragment of it.
    const StringMap<FragmentId> rust_representatives = representative_fragments_by_path_refs(rust_files);

    uint64_t polled = 0;
    ChargingPoll poll{run};
    // False once the run says stop.
    const auto link_manifests_in = [&](const FragmentId& m, const std::string& dir, double w) {
        // The keys are plain directories, so ".." must be worked out first: "../core" written in
        // libs/app/Cargo.toml joins to "libs/app/../core" and is found as "libs/core".
        const auto it = manifests_by_dir.find(normal_path_text(dir));
        // A directory without a manifest among the fragments is no reason to stop, so the caller
        // carries on.
        if (it == manifests_by_dir.end()) return true;
        for (const FragmentId& t : it->second) {
            if (!(t == m)) add_edge_pair(edges, m, t, w, r);
            if (!poll.after_adds(edges)) return false;
        }
        return true;
    };

    for (const Fragment* m : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = m->content_view();
        const std::string_view dir = util::directory_of(m->path());
        for (const auto& e : cargo_entry_points(text)) {
            // Normalized for the same reason as the directories: an entry path may climb out of
            // the package with "..".
            const auto it = rust_representatives.find(normal_path_text(join_path_text(dir, e)));
            if (it != rust_representatives.end() && !(it->second == m->id))
                add_edge_pair(edges, m->id, it->second, w_entry, r);
        }
        for (const auto& [name, dep] : cargo_path_dependencies(text))
            if (!link_manifests_in(m->id, join_path_text(dir, dep), w_path_dep)) return edges;
        for (const auto& w : cargo_workspace_members(text)) {
            if (!link_manifests_in(m->id, join_path_text(dir, w), w_workspace)) return edges;
            link_reference(m->id, w + "/Cargo.toml", index, edges, w_workspace, r);
        }
    }
    return edges;
}

}  // namespace quarvel::edges
