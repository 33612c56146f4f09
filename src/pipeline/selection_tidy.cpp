/*
 * Removes overlaps from a selection in two sweeps over the same vector. The first marks the
 * fragments that hold a changed one. The second walks each file from top to bottom, dropping a
 * fragment that lies within the furthest-reaching one before it and cutting one that only begins
 * there. Marks are kept by fragment id and a cut gives a new id, so each drop or cut also carries
 * the mark over.
 */
#include "pipeline/selection_tidy.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/lines.hpp"
#include "util/stop_token.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {

std::optional<Fragment> fragment_lines_from(const Fragment& f, uint32_t first_line) {
    if (first_line <= f.start_line()) return f;
    if (first_line > f.end_line()) return std::nullopt;
    util::LineReader reader(f.content_view());
    std::string_view line;
    for (uint32_t n = f.start_line(); n < first_line; ++n) {
        if (!reader.next(line)) return std::nullopt;
    }
    const std::string_view rest = reader.rest();
    if (rest.empty()) return std::nullopt;
    Fragment out = f;
    out.id = fragment_id_for(f.id.path, first_line, f.end_line());
    out.content = make_shared_string(std::string(rest));
    out.identifiers = identifier_set(rest, FRAGMENT_IDENTIFIER_MIN_LEN);
    // Summed in 64 bits so that the overhead cannot wrap a large estimate, then capped at the
    // 32-bit maximum.
    const uint64_t tokens = uint64_t{estimate_tokens(rest)} + fixed_limits().fragment_token_overhead;
    out.token_count = tokens > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tokens);
    if (f.kind != FragmentKind::Excerpt) out.kind = FragmentKind::Chunk;
    return out;
}

void tidy_selection(std::vector<Fragment>& selected, std::span<const Fragment* const> changed,
                    const FragmentIdSet& core, FragmentIdSet& extra_core) {
    const auto is_changed = [&](const Fragment& f) { return is_core_fragment(f, core, extra_core); };
    // A fragment holding the lines of a changed fragment shows a change.
    for (const Fragment& f : selected) {
        if (is_changed(f)) continue;
        const bool holds = std::any_of(changed.begin(), changed.end(), [&](const Fragment* c) {
            return c->path() == f.path() && c->start_line() >= f.start_line() && c->end_line() <= f.end_line();
        });
        if (holds) extra_core.insert(f.id);
    }
    // Per file, by first line (the wider first): what the fragment before shows is not shown again.
    std::vector<size_t> order(selected.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Fragment& x = selected[a];
        const Fragment& y = selected[b];
        if (int c = x.path().compare(y.path()); c != 0) return c < 0;
        if (x.start_line() != y.start_line()) return x.start_line() < y.start_line();
        return x.end_line() > y.end_line();
    });
    std::vector<uint8_t> dropped(selected.size(), 0);
    size_t shown = SIZE_MAX;  // the fragment reaching furthest so far in the file
    for (size_t i : order) {
        Fragment& f = selected[i];
        if (shown == SIZE_MAX || selected[shown].path() != f.path() || f.start_line() > selected[shown].end_line()) {
            shown = i;
            continue;
        }
        Fragment& before = selected[shown];
        if (f.end_line() <= before.end_line()) {
            if (is_changed(f) && !is_changed(before)) extra_core.insert(before.id);
            dropped[i] = 1;
            continue;
        }
        // Read before the fragment is replaced, since its new id may be in neither set. With 10 to
        // 20 shown, 15 to 30 becomes 21 to 30 and is then the furthest-reaching.
        const bool was_changed = is_changed(f);
        std::optional<Fragment> rest = fragment_lines_from(f, before.end_line() + 1);
        if (!rest) {
            dropped[i] = 1;
            continue;
        }
        f = std::move(*rest);
        if (was_changed) extra_core.insert(f.id);
        shown = i;
    }
    size_t kept = 0;
    for (size_t i = 0; i < selected.size(); ++i) {
        if (dropped[i] != 0) continue;
        if (kept != i) selected[kept] = std::move(selected[i]);
        ++kept;
    }
    selected.resize(kept);
}

}  // namespace quarvel
