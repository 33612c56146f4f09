/*
 * Resolves in-page links by comparing slugs. One pass over the fragments maps each section's
 * heading slug to its id, and a second pass looks up the link targets, so a link may stand before
 * its section. Headings and targets go through the same heading_anchor_slug, without which they
 * would not compare equal. The map spans all fragments given, not one file at a time.
 */
#include "edges/document/anchorlink.hpp"

#include "edges/weights.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::edges {

namespace {

const util::Regex& anchor_link_pattern() {
    static const util::Regex pattern(R"(\[.*?\]\(#([^)]+)\))");
    return pattern;
}

const util::Regex& heading_marker_pattern() {
    static const util::Regex pattern(R"(^#+\s*)");
    return pattern;
}

bool slug_keeps(char32_t c) { return c == '-' || is_unicode_alphanumeric(c); }

// The heading text of a section: its first line without the leading "#" run and the space after it.
std::string_view heading_text(std::string_view content) {
    std::string_view line = util::first_line(content, util::LineCr::BeforeNewline);
    if (auto m = heading_marker_pattern().find(line)) line.remove_prefix(m->whole().end);
    return trim_unicode_white_space(line);
}

}  // namespace

// "Setup_Guide: v2!" becomes "setup-guide-v2". Inner dashes are not merged, so "a & b" becomes
// "a--b".
std::string heading_anchor_slug(std::string_view text) {
    const std::string lower = unicode_lower(text);
    std::string out;
    out.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        const size_t start = i;
        // next_char moves i past the whole character, so the append below copies all bytes of a
        // multi-byte letter.
        const char32_t c = next_char(lower, i);  // the lower-cased text is valid UTF-8
        if (slug_keeps(c)) {
            out.append(lower, start, i - start);
        } else if (c == '_' || is_unicode_white_space(c)) {
            out.push_back('-');
        }
    }
    const size_t first = out.find_first_not_of('-');
    // Nothing but dashes, or nothing at all: the empty slug, which build does not enter as a
    // heading.
    if (first == std::string::npos) return {};
    const size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

BuiltEdges AnchorLinkEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const EdgeWeight& weight = edge_weight("anchor_link");
    EdgeDict edges;
    StringMap<const FragmentId*> headings;
    uint64_t polls = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        if (f.kind != FragmentKind::Section) continue;
        std::string slug = heading_anchor_slug(heading_text(f.content_view()));
        // The first section with a slug keeps it; later duplicates are ignored. The map points at
        // ids inside the fragments, which must stay in place during the build.
        if (!slug.empty()) headings.try_emplace(std::move(slug), &f.id);
    }
    if (headings.empty()) return edges;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) break;
        const std::string_view text = f.content_view();
        // A cheap test for text that every match must contain, sparing most work of the pattern.
        if (text.find("](#") == std::string_view::npos) continue;
        for (const util::Match& m : anchor_link_pattern().find_all(text)) {
            auto it = headings.find(heading_anchor_slug(m.str(text, 1)));
            // Unknown anchors and links from a section to itself give no edge.
            if (it == headings.end() || *it->second == f.id) continue;
            add_edge_pair(edges, f.id, *it->second, weight.weight, weight.reverse_factor);
        }
    }
    return edges;
}

}  // namespace quarvel::edges
