/*
 * Works on signatures as plain text, scanning characters without parsing any language. One
 * function cuts the head lines out of a definition, one splits a text around its parameter list,
 * and one judges the default on a single field line. They keep no state and do not call each
 * other. The splitter normalises white space in each piece, so signatures that differ only in line
 * breaks or spacing compare equal.
 */
#include "impact/signature_pieces.hpp"

#include "impact/definition_shape.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

std::string signature_head(std::string_view content) {
    std::string out;
    util::LineReader reader(strip_leading_decorators(content), util::LineCr::AtLineEnd);
    size_t taken = 0;
    for (std::string_view line; taken < 12 && reader.next(line);) {
        if (taken++ > 0) out.push_back('\n');
        // The arrow is looked for before the brace, so "f = ({ a }) => {" is cut after "=>" and
        // not at the brace of the destructured parameter.
        if (size_t p = line.find("=>"); p != std::string_view::npos) {
            out.append(line.substr(0, p + 2));
            break;
        }
        if (size_t p = line.find('{'); p != std::string_view::npos) {
            out.append(line.substr(0, p + 1));
            break;
        }
        out.append(line);
        const std::string_view trimmed = trim_end_unicode_white_space(line);
        if (!trimmed.empty() && (trimmed.back() == ':' || trimmed.back() == ';')) break;
    }
    return out;
}

namespace {

int bracket_delta(char c) {
    switch (c) {
        case '(': case '<': case '[': case '{': return 1;
        case ')': case '>': case ']': case '}': return -1;
        default: return 0;
    }
}

}  // namespace

std::optional<SignatureParts> split_signature(std::string_view text) {
    const size_t open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    long depth = 0;
    size_t close = std::string_view::npos;
    for (size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        // The test comes before the depth changes: depth 1 here means that only the opening '(' is
        // still unclosed. In "(a, (b))" the first ')' is seen at depth 2 and passed over.
        if (c == ')' && depth == 1) {
            close = i;
            break;
        }
        depth += bracket_delta(c);
    }
    if (close == std::string_view::npos) return std::nullopt;
    SignatureParts parts;
    parts.head = collapse_unicode_white_space(text.substr(0, open));
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    long d = 0;
    size_t start = 0;
    auto flush = [&](size_t end) {
        std::string p = collapse_unicode_white_space(inner.substr(start, end - start));
        if (!p.empty()) parts.params.push_back(std::move(p));
    };
    for (size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        // Only a comma outside nested brackets separates parameters: "a: Map<K, V>, b" gives "a:
        // Map<K, V>" and "b".
        if (c == ',' && d == 0) {
            flush(i);
            start = i + 1;
            continue;
        }
        d += bracket_delta(c);
    }
    flush(inner.size());
    // The tail keeps the ')' itself, as in ") -> int:", so it is never empty.
    parts.tail = collapse_unicode_white_space(text.substr(close));
    return parts;
}

bool is_required_field_default(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view v = trim_unicode_white_space(line.substr(eq + 1));
    while (!v.empty() && v.back() == ',') v.remove_suffix(1);
    // Dropping the commas can expose white space again: "... ," becomes "... " and then "...".
    v = trim_unicode_white_space(v);
    return v == "..." || v.starts_with("Field(...") || v.starts_with("Field( ...");
}

}  // namespace quarvel::impact
