/*
 * Links Nix files to the repository files whose paths they mention, as weighted edges between
 * fragments and as related files for a set of changed ones. Both entry points take path literals
 * from the text through path_references() and resolve them with the same SUFFIXES. Discovery looks
 * the results up in a map of the candidate files, while build() leaves that to
 * link_relative_import() and a file index. Nothing is kept between calls but the compiled
 * patterns.
 */
#include "edges/semantic/nix.hpp"

#include <array>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// The empty suffix stands for the path as written; the other turns ./pkgs/foo into
// ./pkgs/foo/default.nix.
constexpr std::array<std::string_view, 2> SUFFIXES = {"", "/default.nix"};

// The path has to start with a dot or a slash, so "import <nixpkgs>" and "import nixpkgs" give
// nothing.
const util::Regex& import_pattern() {
    static const util::Regex pattern(R"(import\s+([\./][\w./-]+))");
    return pattern;
}
const util::Regex& package_call_pattern() {
    static const util::Regex pattern(R"(callPackage\s+([\./][\w./-]+))");
    return pattern;
}
const util::Regex& relative_path_pattern() {
    static const util::Regex pattern(R"(\./[\w./-]+)");
    return pattern;
}

bool is_nix_file(std::string_view path) { return util::path_of(path, {LanguageId::nix}); }

// The set folds repeats: "import ./a.nix" is found by the import pattern and again by the bare
// "./" pattern, yet gives one entry.
StringSet path_references(std::string_view text) {
    StringSet out;
    for (auto& p : collect_capture_group1(import_pattern(), text)) out.insert(std::move(p));
    for (auto& p : collect_capture_group1(package_call_pattern(), text)) out.insert(std::move(p));
    for (const auto& m : relative_path_pattern().find_all(text)) out.emplace(m.str(text));
    return out;
}

}  // namespace

std::vector<DiscoveredPath> NixEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    StringMap<const std::string*> by_relative_path;
    // Keys are lower-cased, and try_emplace keeps the first candidate when two paths differ by
    // case alone. The values point into candidates, which must stay unchanged while the map is in
    // use.
    for (const auto& c : candidates) by_relative_path.try_emplace(relative_path_lower(c, root), &c);
    std::vector<std::string> out;
    StringSet taken;
    for (const auto& path : changed) {
        if (!is_nix_file(path)) continue;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) continue;
        const std::string importer = relative_path_lower(path, root);
        for (const auto& ref : path_references(*text)) {
            const std::string* found = nullptr;
            // The first resolved path that is a candidate wins, so the order of this list decides
            // between a file and a directory's default.nix.
            for (const auto& c : relative_import_candidates(importer, ref, SUFFIXES)) {
                const auto it = by_relative_path.find(unicode_lower(c));
                if (it != by_relative_path.end()) {
                    found = it->second;
                    break;
                }
            }
            if (!found) continue;
            bool is_changed = false;
            for (const auto& ch : changed) is_changed = is_changed || same_path(ch, *found);
            // A changed file is not reported as related to itself or to another changed one, and a
            // file that two changed files import is listed once.
            if (!is_changed && taken.insert(*found).second) out.push_back(*found);
        }
    }
    return in_path_order(std::move(out), Evidence::Indirect);
}

BuiltEdges NixEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_nix_file(p); });
    if (kept.empty()) return edges;

    const EdgeWeight w = edge_weight("nix_import");
    const FileIndex index = build_file_index(fragments, root, &run);
    uint64_t polled = 0;
    ChargingPoll poll{run};
    for (const Fragment* f : kept) {
        // When the poll says stop, the edges gathered so far are returned rather than dropped.
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        for (const auto& ref : path_references(f->content_view())) {
            (void)link_relative_import(f->id, ref, SUFFIXES, index, w.weight, w.reverse_factor, edges);
            if (!poll.after_adds(edges)) return edges;
        }
    }
    return edges;
}

}  // namespace quarvel::edges
