/*
 * Cuts git's diff text into sections and hunks that point at lines by index, converts names
 * between git's quoted form and bytes, and walks the pieces of a raw diff. parse_patch tries a
 * line as a section start, then as a hunk header, and only before the section's first hunk as a
 * name, rename or copy line. A section or hunk is opened with the end of the patch as its end, and
 * the next one to start moves that end back. next_raw_record works apart from this: its caller's
 * position carries the progress between records.
 */
#include "git/patch.hpp"

#include <charconv>

#include "util/lines.hpp"
#include "util/regex.hpp"

namespace quarvel::git {

namespace {

const util::Regex& hunk_header_pattern() {
    static const util::Regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
    return re;
}

std::optional<uint32_t> parse_u32(std::string_view digits) {
    uint32_t v = 0;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars reports a value past 32 bits as an error: 4294967295 is read, 4294967296 gives
    // none.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<PatchHunk> hunk_header(std::string_view line, size_t index) {
    // Spares body lines the regex. The "@@@" header of a combined diff fails here too, so it opens
    // no hunk.
    if (!line.starts_with("@@ -")) return std::nullopt;
    auto m = hunk_header_pattern().match_at(line, 0);
    if (!m) return std::nullopt;
    PatchHunk h;
    h.header = index;
    auto old_start = parse_u32(m->str(line, 1));
    // An absent count is 1, but one that is present and too large stays none: "@@ -5 +5,2 @@"
    // gives counts 1 and 2.
    auto old_count = m->has(2) ? parse_u32(m->str(line, 2)) : std::optional<uint32_t>(1);
    auto new_start = parse_u32(m->str(line, 3));
    auto new_count = m->has(4) ? parse_u32(m->str(line, 4)) : std::optional<uint32_t>(1);
    // One bad number leaves all four at 0, yet the hunk is still returned, so it still ends the
    // hunk before it.
    h.numbers_ok = old_start && old_count && new_start && new_count;
    if (h.numbers_ok) {
        h.old_start = *old_start;
        h.old_count = *old_count;
        h.new_start = *new_start;
        h.new_count = *new_count;
    }
    return h;
}

std::string_view without_cr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_section_start(std::string_view line) noexcept {
    // Nearly every line of a large patch is a body line: its first byte settles it.
    if (line.empty() || line.front() != 'd') return false;
    return line.starts_with("diff --git ") || line.starts_with("diff --cc ") || line.starts_with("diff --combined ");
}

std::string unquote_git_bytes(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string_view inner = text.substr(1, text.size() - 2);
    std::string bytes;
    bytes.reserve(inner.size());
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\' || i + 1 >= inner.size()) {
            bytes.push_back(c);
            continue;
        }
        // 0 means no letter escape was found, as none of these letters decodes to it; an escaped
        // NUL takes the octal path below.
        char decoded = 0;
        switch (inner[i + 1]) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case 'a': decoded = '\x07'; break;
            case 'b': decoded = '\x08'; break;
            case 'f': decoded = '\x0C'; break;
            case 'n': decoded = '\x0A'; break;
            case 'r': decoded = '\x0D'; break;
            case 't': decoded = '\x09'; break;
            case 'v': decoded = '\x0B'; break;
            default: break;
        }
        if (decoded != 0) {
            bytes.push_back(decoded);
            // Steps over the letter, so that two backslashes and an n give a backslash and an n,
            // not a line feed.
            ++i;
            continue;
        }
        if (i + 3 < inner.size() && is_octal(inner[i + 1]) && is_octal(inner[i + 2]) && is_octal(inner[i + 3])) {
            // \303 gives 3*64 + 0*8 + 3 = 195, the byte 0xC3. Three digits can reach 511, so the
            // mask keeps the low eight bits.
            int v = (inner[i + 1] - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0');
            bytes.push_back(static_cast<char>(v & 0xFF));
            i += 3;
            continue;
        }
        // Any other backslash is kept; the byte after it is read as an ordinary byte.
        bytes.push_back('\\');
    }
    return bytes;
}

std::string decode_patch_name(std::string_view text) { return unquote_git_bytes(text); }

std::optional<std::string> header_line_name(std::string_view line, bool& is_header) {
    is_header = false;
    const bool old_side = line.starts_with("--- ");
    if (!old_side && !line.starts_with("+++ ")) return std::nullopt;
    std::string_view rest = line.substr(4);
    // A bare name never holds a carriage return or a tab (git quotes such names): a carriage return at the
    // end belongs to the line, and git ends a name that holds a space with a tab.
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
    if (rest == "/dev/null") {
        is_header = true;
        return std::nullopt;
    }
    // The quotes enclose the prefix too, so the name is decoded before the prefix is looked for.
    std::string name = rest.starts_with('"') ? unquote_git_bytes(rest) : std::string(rest);
    const std::string_view prefix = old_side ? "a/" : "b/";
    if (!std::string_view(name).starts_with(prefix)) return std::nullopt;
    is_header = true;
    return name.substr(2);
}

Patch parse_patch(std::string_view text) {
    Patch patch;
    patch.lines = util::split_lines(text, util::LineCr::Keep);
    const auto& lines = patch.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (is_section_start(line)) {
            if (!patch.sections.empty()) {
                PatchSection& last = patch.sections.back();
                last.end = i;
                if (!last.hunks.empty()) last.hunks.back().end = i;
            }
            PatchSection s;
            s.first = i;
            s.end = lines.size();
            s.combined = !line.starts_with("diff --git ");
            patch.sections.push_back(std::move(s));
            continue;
        }
        if (patch.sections.empty()) continue;
        PatchSection& s = patch.sections.back();
        // Tested inside a hunk as well: body lines begin with a space, '+', '-' or a backslash, so
        // file content does not pass for a header.
        if (auto h = hunk_header(line, i)) {
            if (!s.hunks.empty()) s.hunks.back().end = i;
            h->end = lines.size();
            s.hunks.push_back(*h);
            continue;
        }
        if (!s.hunks.empty()) continue;  // a body line (an added "++ b/x" prints as "+++ b/x")
        // Header block: between the section's first line and its first hunk.
        bool is_header = false;
        auto name = header_line_name(line, is_header);
        if (is_header) {
            if (line.front() == '-') {
                s.has_old_header = true;
                // For /dev/null the flag is set and the name stays none, which tells an added file
                // from a section without this line.
                s.old_name = std::move(name);
            } else {
                s.has_new_header = true;
                s.new_name = std::move(name);
            }
        } else if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
            // The first " from " is the keyword's own, so a name may hold the word: "rename from a
            // from b" gives "a from b".
            s.moved_from = decode_patch_name(without_cr(line.substr(line.find(" from ") + 6)));
        } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
            s.moved_to = decode_patch_name(without_cr(line.substr(line.find(" to ") + 4)));
        }
    }
    if (!patch.sections.empty() && !patch.sections.back().hunks.empty())
        patch.sections.back().hunks.back().end = patch.sections.back().end;
    return patch;
}

std::string quote_git_name(std::string_view prefix, std::string_view name) {
    auto needs = [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; };
    bool quote = false;
    for (char c : prefix) quote = quote || needs(static_cast<unsigned char>(c));
    for (char c : name) quote = quote || needs(static_cast<unsigned char>(c));
    std::string out;
    if (!quote) {
        out.reserve(prefix.size() + name.size());
        out.append(prefix).append(name);
        return out;
    }
    out.push_back('"');
    auto put = [&](unsigned char c) {
        // Indexed by the byte minus 0x07: a tab, 0x09, takes entry 2, the 't'.
        static constexpr char kLetters[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};  // 0x07 .. 0x0D
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x07 && c <= 0x0D) {
            out.push_back('\\');
            out.push_back(kLetters[c - 0x07]);
        } else if (c < 0x20 || c >= 0x7F) {
            out.push_back('\\');
            // Three bits a digit, highest first: 0xC3 gives 3, 0 and 3, which unquote_git_bytes
            // turns back into the same byte.
            out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
            out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
            out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
            out.push_back(static_cast<char>(c));
        }
    };
    for (char c : prefix) put(static_cast<unsigned char>(c));
    for (char c : name) put(static_cast<unsigned char>(c));
    out.push_back('"');
    return out;
}

std::string git_section_line(std::string_view old_name, std::string_view new_name) {
    // Each side is quoted by itself, so a rename can show one name in quotes and the other bare.
    return "diff --git " + quote_git_name("a/", old_name) + " " + quote_git_name("b/", new_name);
}

std::optional<RawRecord> next_raw_record(std::span<const std::string_view> pieces, size_t& pos) {
    // A record needs a header and at least one name, so a lone last piece is not read as one.
    while (pos + 1 < pieces.size()) {
        std::string_view header = pieces[pos];
        size_t colons = 0;
        while (colons < header.size() && header[colons] == ':') ++colons;
        header.remove_prefix(colons);
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            size_t sp = header.find(' ', start);
            fields.push_back(header.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
            if (sp == std::string_view::npos) break;
            start = sp + 1;
        }
        const size_t parents = colons == 0 ? 1 : colons;
        // A mode and an object for each parent, the same for the result, then the status: 5 fields
        // with one parent, 7 with two.
        if (fields.size() != 2 * parents + 3) {
            pos += 2;
            continue;
        }
        RawRecord r;
        r.combined = parents > 1;
        r.old_mode = std::string(fields[0]);
        // The parents' modes come first, so the result's mode is at index 1 with one parent and 2
        // with two; its object is at 3 or 5.
        r.new_mode = std::string(fields[parents]);
        r.new_object = std::string(fields[2 * parents + 1]);
        r.status = std::string(fields[2 * parents + 2]);
        r.name = std::string(pieces[pos + 1]);
        pos += 2;
        // A combined record has one name whatever its status letters; taking a second would
        // swallow the next header.
        const bool two_names = !r.combined && !r.status.empty() && (r.status.front() == 'R' || r.status.front() == 'C');
        if (two_names && pos < pieces.size()) r.moved_to = std::string(pieces[pos++]);
        return r;
    }
    // Passes over a leftover piece, so a further call returns none at once.
    pos = pieces.size();
    return std::nullopt;
}

}  // namespace quarvel::git
