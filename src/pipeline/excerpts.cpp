#include "pipeline/excerpts.hpp"

#include <algorithm>

#include "parsers/core.hpp"
#include "pipeline/token_math.hpp"
#include "util/lines.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace {

bool excerpt_eligible(const Fragment& f) {
    // Compares enum positions: Excerpt and the kinds numbered after it are ruled out, so the order
    // of FragmentKind matters.
    if (static_cast<uint8_t>(f.kind) >= static_cast<uint8_t>(FragmentKind::Excerpt)) return false;
    return uint64_t{f.end_line()} - f.start_line() + 1 >= EXCERPT_MIN_SPAN_LINES;
}

// The excerpt's lines widened so that neither end falls inside a signature of a definition of `f` (its own
// or a nested one's): one that would start inside a signature starts on the signature's first line, and one
// that would end inside it ends on its last, so the changed lines come with the whole head that names them.
void widen_over_signatures(const Fragment& f, std::span<const LineRange> signatures, uint32_t& lo, uint32_t& hi) {
    for (const LineRange& s : signatures) {
        // Only signatures wholly inside the fragment count, which keeps lo and hi within its
        // lines. Each test sees the range as widened so far: 40..46 with a signature at 38..41
        // becomes 38..46.
        if (s.lo < f.start_line() || s.hi > f.end_line() || s.hi < lo || s.lo > hi) continue;
        lo = std::min(lo, s.lo);
        hi = std::max(hi, s.hi);
    }
}

std::optional<Fragment> excerpt_of(const Fragment& f, std::span<const LineRange> changed,
                                   std::span<const LineRange> signatures) {
    const uint32_t fs = f.start_line(), fe = f.end_line();
    bool any = false;
    uint32_t first = UINT32_MAX, last = 0;
    for (const LineRange& r : changed) {
        if (r.hi < fs || r.lo > fe) continue;
        any = true;
        first = std::min(first, std::max(r.lo, fs));
        last = std::max(last, std::min(r.hi, fe));
    }
    if (!any) return std::nullopt;
    uint32_t lo = std::max(first < EXCERPT_CONTEXT_LINES ? 0u : first - EXCERPT_CONTEXT_LINES, fs);
    uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{last} + EXCERPT_CONTEXT_LINES, fe));
    const uint64_t span = uint64_t{fe} - fs + 1;
    // Measured before the widening, so lines added for a signature do not count against the share.
    // In the example 18 lines stay under 0.7 * 61 = 42.7.
    if (static_cast<double>(uint64_t{hi} - lo + 1) > EXCERPT_MAX_SHARE * static_cast<double>(span)) return std::nullopt;
    widen_over_signatures(f, signatures, lo, hi);
    const uint64_t lines = uint64_t{hi} - lo + 1;

    const auto content_lines = util::split_lines(f.content_view());
    const size_t from = lo - fs;
    if (from >= content_lines.size()) return std::nullopt;
    // The text may hold fewer lines than the fragment's id spans; the new id below claims only the
    // lines really taken.
    const size_t taken = std::min<uint64_t>(lines, content_lines.size() - from);
    std::string text;
    for (size_t i = 0; i < taken; ++i) {
        if (i) text.push_back('\n');
        text += content_lines[from + i];
    }
    if (trim_unicode_white_space(text).empty()) return std::nullopt;

    Fragment e;
    e.symbol = f.symbol;
    e.id = fragment_id_for(f.id.path, lo, static_cast<uint32_t>(lo + taken - 1));
    e.identifiers = identifier_set(text, FRAGMENT_IDENTIFIER_MIN_LEN);
    e.token_count = sat_add(estimate_tokens(text), fixed_limits().fragment_token_overhead);
    e.content = make_shared_string(std::move(text));
    e.kind = FragmentKind::Excerpt;
    return e;
}

}  // namespace

FragmentIdMap<Fragment> change_excerpts(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                        std::span<const git::Hunk> hunks, std::span<const Fragment> signatures) {
    FragmentIdMap<Fragment> out;
    if (fragments.empty() || core.empty() || hunks.empty()) return out;
    StringMap<std::vector<LineRange>> changed_by_path;
    for (const auto& h : hunks)
        changed_by_path[*h.path].push_back(hunk_line_range(h.new_start, h.new_count, h.old_count));
    StringMap<std::vector<LineRange>> signatures_by_path;
    for (const Fragment& s : signatures) {
        if (changed_by_path.contains(s.path())) signatures_by_path[std::string(s.path())].push_back({s.start_line(), s.end_line()});
    }
    for (const Fragment& f : fragments) {
        if (!core.contains(f.id) || !excerpt_eligible(f)) continue;
        auto it = changed_by_path.find(f.path());
        if (it == changed_by_path.end()) continue;
        auto sig = signatures_by_path.find(f.path());
        const std::span<const LineRange> in_file =
            sig == signatures_by_path.end() ? std::span<const LineRange>{} : std::span<const LineRange>{sig->second};
        // Keyed by the id of the whole fragment, not the excerpt's own, so the two can be paired.
        if (auto e = excerpt_of(f, it->second, in_file)) out.insert_or_assign(f.id, std::move(*e));
    }
    return out;
}

}  // namespace quarvel
