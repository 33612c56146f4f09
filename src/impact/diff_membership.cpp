#include "impact/diff_membership.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "impact/vocabulary.hpp"
#include "util/repo_path.hpp"

namespace quarvel::impact {

bool is_inside_diff(const DiffMembership& m, const FragmentId& id) {
    if (m.core && m.core->contains(id) && !(m.exempt && m.exempt->contains(id))) return true;
    if (m.symbol_mode) return false;
    return m.change && overlaps_change(*m.change, id);
}

std::vector<const ChangeRun*> hunks_touching_fragment(std::span<const ChangeRun> hunks, std::string_view root,
                                                      const Fragment& fragment) {
    std::vector<const ChangeRun*> out;
    const std::string rel = relative_path_lossy(std::string(root), std::string(fragment.path()));
    for (const ChangeRun& h : hunks) {
        if (h.path != rel) continue;
        uint32_t lo = h.new_start;
        uint32_t hi = h.new_start + h.added_count - 1;
        if (h.added_count == 0) {
            lo = h.new_start == 0 ? 1 : h.new_start;
            hi = lo;
        }
        if (lo <= fragment.end_line() && hi >= fragment.start_line()) out.push_back(&h);
    }
    return out;
}

bool fragment_ref_less(const Fragment* a, const Fragment* b) noexcept {
    const int c = a->path().compare(b->path());
    if (c != 0) return c < 0;
    if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
    return a->end_line() < b->end_line();
}

void sort_fragment_refs(std::vector<const Fragment*>& refs) {
    if (refs.size() < 21) {
        for (size_t i = 1; i < refs.size(); ++i)
            for (size_t j = i; j > 0 && fragment_ref_less(refs[j], refs[j - 1]); --j) std::swap(refs[j], refs[j - 1]);
        return;
    }
    std::stable_sort(refs.begin(), refs.end(), fragment_ref_less);
}

std::vector<const Fragment*> innermost_fragment_refs(std::vector<const Fragment*> refs) {
    sort_fragment_refs(refs);
    std::vector<const Fragment*> out;
    out.reserve(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        const Fragment* f = refs[i];
        bool holds_other = false;
        // Entries of the same file are adjacent after the sort, by start then end: one held by f starts where
        // f does (before it, ending no later) or after it, no later than f ends.
        for (size_t j = i; !holds_other && j-- > 0 && refs[j]->path() == f->path() &&
                           refs[j]->start_line() == f->start_line();)
            if (refs[j]->id != f->id && refs[j]->end_line() <= f->end_line()) holds_other = true;
        for (size_t j = i + 1; !holds_other && j < refs.size() && refs[j]->path() == f->path() &&
                               refs[j]->start_line() <= f->end_line();
             ++j)
            if (refs[j]->id != f->id && refs[j]->start_line() >= f->start_line() && refs[j]->end_line() <= f->end_line())
                holds_other = true;
        if (!holds_other) out.push_back(f);
    }
    return out;
}

namespace {

std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool same_symbol_base(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return symbol_head(*a) == symbol_head(*b);
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> parse_line_range(std::string_view text) {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
    auto a = parse_u32(text.substr(0, dash));
    auto b = parse_u32(text.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

std::vector<CallerEntry> merge_caller_entries(std::vector<CallerEntry> entries) {
    std::vector<CallerEntry> out;
    out.reserve(entries.size());
    for (CallerEntry& e : entries) {
        if (e.sites.empty()) {
            const size_t dash = e.lines.find('-');
            if (auto start = parse_u32(std::string_view(e.lines).substr(0, dash))) e.sites.push_back(*start);
        }
        auto it = std::find_if(out.begin(), out.end(), [&](const CallerEntry& o) {
            return o.path == e.path && o.evidence == e.evidence && same_symbol_base(o.symbol, e.symbol);
        });
        if (it == out.end()) {
            out.push_back(std::move(e));
            continue;
        }
        CallerEntry& k = *it;
        if (auto a = parse_line_range(k.lines), b = parse_line_range(e.lines); a && b)
            k.lines = std::to_string(std::min(a->first, b->first)) + "-" + std::to_string(std::max(a->second, b->second));
        if (k.symbol) k.symbol = std::string(symbol_head(*k.symbol));
        if (std::isnan(k.weight))
            k.weight = e.weight;
        else if (!std::isnan(e.weight))
            k.weight = std::max(k.weight, e.weight);
        k.sites.insert(k.sites.end(), e.sites.begin(), e.sites.end());
        std::sort(k.sites.begin(), k.sites.end());
        k.sites.erase(std::unique(k.sites.begin(), k.sites.end()), k.sites.end());
        if (e.relation == CallerRelation::Call) k.relation = CallerRelation::Call;
        const bool had_file_tested = k.file_tested || e.file_tested;
        if (!k.tested_by) {
            k.tested_by = std::move(e.tested_by);
            k.tested_via = std::move(e.tested_via);
        }
        k.file_tested = k.tested_by ? false : had_file_tested;
    }
    return out;
}

}  // namespace quarvel::impact
