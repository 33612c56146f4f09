#include "change_terms.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "stop_token.hpp"

namespace quarvel {

namespace {

// Bytes scanned between two polls.
constexpr size_t SCAN_CHUNK_BYTES = 1U << 16;

constexpr std::string_view FILE_HEADER = "diff --git ";

// A byte that no identifier holds: ASCII and not a letter, digit or "_".
bool outside_identifiers(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return false;
    return !((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_');
}

// The part cut to at most `limit` bytes, at the last byte outside identifiers when there is one.
std::string_view cut(std::string_view part, size_t limit) {
    if (part.size() <= limit) return part;
    size_t end = limit;
    while (end > 0 && !outside_identifiers(part[end])) --end;
    return part.substr(0, end == 0 ? limit : end);
}

// Calls scan(piece) over the parts in pieces of about SCAN_CHUNK_BYTES, each ending outside identifiers,
// polling the run before each; stops at a stop.
template <class Scan>
void scan_polled(std::string_view diff_text, StopToken& stop, Scan&& scan) {
    uint64_t polled = 0;
    for (std::string_view part : bounded_change_text(diff_text, stop)) {
        while (!part.empty()) {
            if (!poll_run(stop, polled++, 1)) return;
            size_t end = std::min(part.size(), SCAN_CHUNK_BYTES);
            while (end < part.size() && !outside_identifiers(part[end])) ++end;
            scan(part.substr(0, end));
            part.remove_prefix(end);
        }
    }
}

}  // namespace

std::vector<std::string_view> change_text_parts(std::string_view diff_text, size_t per_file_bytes,
                                                size_t total_bytes) {
    std::vector<std::string_view> parts;
    size_t left = total_bytes;
    size_t start = 0;
    while (start < diff_text.size() && left > 0) {
        size_t next = diff_text.find(std::string("\n").append(FILE_HEADER), start);
        next = next == std::string_view::npos ? diff_text.size() : next + 1;
        std::string_view part = cut(diff_text.substr(start, next - start), std::min(per_file_bytes, left));
        left -= part.size();
        if (!part.empty()) parts.push_back(part);
        start = next;
    }
    return parts;
}

std::vector<std::string_view> bounded_change_text(std::string_view diff_text, const StopToken& stop) {
    const uint64_t per_file = fixed_limits().max_changed_file_bytes;
    const uint64_t total = stop.limits().max_source_bytes;
    const auto clamp = [](uint64_t v) { return static_cast<size_t>(std::min<uint64_t>(v, SIZE_MAX)); };
    return change_text_parts(diff_text, clamp(per_file), clamp(total));
}

IdentifierSet change_identifier_set(std::string_view diff_text, size_t min_len, StopToken& stop) {
    IdentifierSet out;
    scan_polled(diff_text, stop, [&](std::string_view piece) {
        for (std::string& id : identifier_tokens(piece, min_len)) out.insert(std::move(id));
    });
    return out;
}

std::vector<std::string> change_identifier_tokens(std::string_view diff_text, size_t min_len, StopToken& stop) {
    std::vector<std::string> out;
    scan_polled(diff_text, stop, [&](std::string_view piece) {
        std::vector<std::string> tokens = identifier_tokens(piece, min_len);
        out.insert(out.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    });
    return out;
}

}  // namespace quarvel
