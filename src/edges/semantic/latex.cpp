/*
 * Scans LaTeX text with regular expressions for the files it pulls in, and turns the names found
 * into weighted edges or into paths of related files. Both entry points first keep the
 * LaTeX-linked files and pass their text through latex_references, so discovery and building read
 * the same commands. Discovery pools the names from the changed files and matches them against the
 * candidates, while building looks each name up in an index of the fragments' files, also trying
 * the usual extension. Building can stop early and then hands back the edges gathered so far.
 */
#include "edges/semantic/latex.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& input_pattern() {
    static const util::Regex pattern(R"(\\(?:input|include)\{([^}]+)\})");
    return pattern;
}
// For the two-argument form only the second argument is captured: \subimport{parts/}{intro} yields
// intro, and the directory is dropped.
const util::Regex& subfile_pattern() {
    static const util::Regex pattern(R"(\\(?:subfile|subimport\{[^}]*\})\{([^}]+)\})");
    return pattern;
}
const util::Regex& package_pattern() {
    static const util::Regex pattern(R"(\\usepackage(?:\[.*?\])?\{([^}]+)\})");
    return pattern;
}
const util::Regex& bibliography_pattern() {
    static const util::Regex pattern(R"(\\(?:bibliography|addbibresource)\{([^}]+)\})");
    return pattern;
}

bool is_latex_file(std::string_view path) {
    return util::path_has_mark(path, Mark::latex_linked);
}

struct LatexReferences {
    std::vector<std::string> inputs;  // inputs, includes and sub-files
    std::vector<std::string> packages;
    std::vector<std::string> bibliographies;
};

// Splits each captured argument at its commas, so {amsmath, graphicx} gives amsmath and graphicx;
// blank pieces are dropped.
void add_list(std::vector<std::string>& out, const util::Regex& pattern, std::string_view text) {
    for (const auto& list : collect_capture_group1(pattern, text)) {
        size_t pos = 0;
        // The bound is inclusive and the loop still ends: for "a," the pass at pos 2 sees an empty
        // piece, then pos becomes 3, past the size of 2.
        while (pos <= list.size()) {
            size_t end = list.find(',', pos);
            if (end == std::string::npos) end = list.size();
            const std::string_view piece = trim_unicode_white_space(std::string_view(list).substr(pos, end - pos));
            if (!piece.empty()) out.emplace_back(piece);
            pos = end + 1;
        }
    }
}

LatexReferences latex_references(std::string_view text) {
    LatexReferences out;
    out.inputs = collect_capture_group1(input_pattern(), text);
    for (auto& s : collect_capture_group1(subfile_pattern(), text)) out.inputs.push_back(std::move(s));
    add_list(out.packages, package_pattern(), text);
    add_list(out.bibliographies, bibliography_pattern(), text);
    return out;
}

// Links a name as written and, when its file name has no extension, the file TeX itself would read: the
// name with `extension` added (\input{chapters/intro} reads chapters/intro.tex).
void link_name(const FragmentId& src, const std::string& name, std::string_view extension, const FileIndex& index,
               EdgeDict& edges, double w, double r) {
    link_reference(src, name, index, edges, w, r);
    // Only the last path part is tested for a dot, so ch.1/intro still gets the extension, while
    // intro.v2 is looked up just as written.
    const auto file = path_file_name_of(name);
    if (file && file->find('.') == std::string_view::npos) {
        link_reference(src, name + std::string(extension), index, edges, w, r);
    }
}

}  // namespace

std::vector<DiscoveredPath> LatexEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_latex_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        LatexReferences refs = latex_references(*text);
        // refs is local to this pass, so its strings can be moved out; the set folds names that
        // several files share.
        for (auto* list : {&refs.inputs, &refs.packages, &refs.bibliographies})
            for (auto& n : *list) names.insert(std::move(n));
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges LatexEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_latex_file(p); });
    if (kept.empty()) return edges;

    const double w_input = edge_weight("latex_input").weight;
    const double w_package = edge_weight("latex_package").weight;
    const double w_bib = edge_weight("latex_bib").weight;
    // The reverse factor of latex_input serves packages and bibliographies too, so changing that
    // entry affects all three kinds of link.
    const double r = edge_weight("latex_input").reverse_factor;
    const FileIndex index = build_file_index(fragments, root, &run);
    uint64_t polled = 0;
    ChargingPoll poll{run};
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const LatexReferences refs = latex_references(f->content_view());
        // Returns false as soon as the poll refuses to go on, which tells the caller to stop.
        const auto link_list = [&](const std::vector<std::string>& names, std::string_view extension, double w) {
            for (const auto& n : names) {
                link_name(f->id, n, extension, index, edges, w, r);
                if (!poll.after_adds(edges)) return false;
            }
            return true;
        };
        // The || chain stops at the first list that reports false, leaving later lists and
        // fragments unread.
        if (!link_list(refs.inputs, ".tex", w_input) || !link_list(refs.packages, ".sty", w_package) ||
            !link_list(refs.bibliographies, ".bib", w_bib))
            return edges;
    }
    return edges;
}

}  // namespace quarvel::edges
