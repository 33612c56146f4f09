/*
 * Links style sheets to the files they load, going by the quoted names in their load rules. Both
 * entry points keep only the style sheets, take the names through loaded_names and leave the
 * matching to shared helpers: build works against an index of the fragments' files, discovery
 * against the candidate paths. With no style sheet to read, both return empty before a text is
 * fetched or an index built.
 */
#include "edges/semantic/css.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// The rule must open its line and the quote must follow the keyword, so an import written with
// url( is passed over. In @use "config" as c, only config is captured.
const util::Regex& load_pattern() {
    static const util::Regex pattern(R"((?m)^\s*@(?:import|use|forward)\s+['"]([^'"]+)['"])");
    return pattern;
}

bool is_style_sheet(std::string_view path) {
    return util::path_of(path, {LanguageId::css, LanguageId::scss, LanguageId::sass, LanguageId::less});
}

StringSet loaded_names(std::string_view text) {
    StringSet out;
    for (auto& n : collect_capture_group1(load_pattern(), text)) out.insert(std::move(n));
    return out;
}

}  // namespace

std::vector<DiscoveredPath> CssEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    // Pointers into changed, which outlives them, so no path is copied.
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_style_sheet(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (text) extend_name_set_from_sets(names, loaded_names(*text), {});
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges CssEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_style_sheet(p); });
    if (kept.empty()) return edges;

    const EdgeWeight w = edge_weight("css_import");
    // Built from the whole input, not just from kept.
    const FileIndex index = build_file_index(fragments, root, &run);
    uint64_t polled = 0;
    ChargingPoll poll{run};
    for (const Fragment* f : kept) {
        // A stop hands back the edges gathered so far.
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        for (const auto& name : loaded_names(f->content_view()))
            link_reference(f->id, name, index, edges, w.weight, w.reverse_factor);
    }
    return edges;
}

}  // namespace quarvel::edges
