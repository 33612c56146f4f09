#include "impact/change_index.hpp"

#include <unicode/utf8.h>

namespace quarvel::impact {

ChangeIndex build_change_index(std::string_view root, std::span<const std::string> changed_files,
                               std::span<const ChangeRun> hunks) {
    ChangeIndex index;
    index.root = std::string(root);
    for (const std::string& path : changed_files)
        if (is_valid_utf8(path)) index.changed_paths.insert(path);
    index.has_hunks = !hunks.empty();
    for (const ChangeRun& h : hunks) {
        auto& ranges = index.changed_ranges[h.path];
        if (h.added_count > 0)
            ranges.emplace_back(h.new_start, h.new_start + h.added_count - 1);
        else
            ranges.emplace_back(h.new_start + 1, h.new_start);
    }
    return index;
}

bool overlaps_change(const ChangeIndex& index, const FragmentId& id) {
    if (!index.has_hunks) return index.changed_paths.contains(id.path_view());
    const std::string rel = relative_path_lossy(index.root, std::string(id.path_view()));
    auto it = index.changed_ranges.find(rel);
    if (it == index.changed_ranges.end()) return false;
    for (const auto& [first, last] : it->second)
        if (last >= id.start_line && first <= id.end_line) return true;
    return false;
}

namespace {

bool is_word_char(char32_t c) {
    if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return is_unicode_alphanumeric(c);
}

}  // namespace

bool contains_identifier(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t word_start = -1;
    while (i <= n) {
        bool word = false;
        int32_t at = i;
        if (i < n) {
            UChar32 c;
            U8_NEXT(s, i, n, c);
            word = c >= 0 && is_word_char(static_cast<char32_t>(c));
        } else {
            ++i;
        }
        if (word) {
            if (word_start < 0) word_start = at;
        } else if (word_start >= 0) {
            if (text.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start)) == name) return true;
            word_start = -1;
        }
    }
    return false;
}

}  // namespace quarvel::impact
