/*
 * Turns Boost.JSON trees and single values into JSON text, and reads JSON text back into trees.
 * The writers only append to the caller's string, so pieces can be put together in one buffer. The
 * compact writer walks a tree recursively and hands numbers and strings to the append functions;
 * the indented writer lays out non-empty containers itself and leaves the rest to the compact one.
 * Reading tries the text as it stands and repairs lone surrogate escapes only after a failure.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "util/sanitize.hpp"
#include "util/text.hpp"

namespace quarvel::json {

void append_f64(std::string& out, double value, ExponentForm form) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The sign is taken from the bit, not from a comparison, so that negative zero gives "-0.0".
    // From here on the value has no sign, and the text made below starts with a digit.
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    // With no precision given, to_chars picks the shortest digits that read back as the same
    // double. That is at most 17, so both buffers are large enough and the result needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t epos = sci.find('e');
    char digits[32];
    int n = 0;
    for (char ch : sci.substr(0, epos))
        if (ch != '.') digits[n++] = ch;
    int exp10 = 0;
    // from_chars does not accept a leading '+', so it is stepped over; a '-' is read as part of
    // the number.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const std::string_view d(digits, static_cast<size_t>(n));
    // This k is one above the k of the header's comment, so the plain branches below, -4 to 16
    // together, are its -5 to 15.
    const int k = exp10 + 1;  // value = 0.d1d2...dn x 10^k
    // A whole number, padded with zeros up to the point: 100 has the digits "1" and k = 3, which
    // gives "1", "00" and ".0".
    if (n <= k && k <= 16) {
        out.append(d);
        out.append(static_cast<size_t>(k - n), '0');
        out.append(".0");
    } else if (0 < k && k <= 16) {
        // The point falls inside the digits: 1234.5 has the digits "12345" and k = 4, so four go
        // before it.
        out.append(d.substr(0, static_cast<size_t>(k)));
        out.push_back('.');
        out.append(d.substr(static_cast<size_t>(k)));
    } else if (-5 < k && k <= 0) {
        // Below one, -k zeros follow the point: 0.00123 has the digits "123" and k = -2, which
        // gives "0.", "00" and "123".
        out.append("0.");
        out.append(static_cast<size_t>(-k), '0');
        out.append(d);
    } else {
        out.push_back(d[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d.substr(1));
        }
        out.push_back('e');
        // to_chars writes a '-' itself but never a '+', and it does not pad, so the exponent comes
        // out as "-6" and not "-06".
        if (form == ExponentForm::Signed && k - 1 >= 0) out.push_back('+');
        char ebuf[8];
        auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, k - 1);
        out.append(ebuf, er.ptr);
    }
}

std::string format_f64(double value, ExponentForm form) {
    std::string s;
    append_f64(s, value, form);
    return s;
}

void append_u64(std::string& out, uint64_t value) {
    // The largest value has 20 digits, so the conversion cannot run out of room. The signed form
    // below needs at most a sign and 19 digits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t plain = 0;  // start of the run of bytes copied as they are
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be taken for controls instead of being copied.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    // Copies the run after the last escape, or the whole text if nothing was escaped. If the last
    // byte was escaped, plain equals the size and the run is empty.
    out.append(text.substr(plain));
    out.push_back('"');
}

void ScreenedText::append(std::string& out, std::string_view text) {
    // The screen sees the raw text, before escaping could change it. An empty result means that
    // the text is written as it was given.
    if (const std::optional<SanitizedText> screened = sanitize_if_secret(text))
        append_string(out, screened->text);
    else
        append_string(out, text);
}

void write(std::string& out, const boost::json::value& value, ExponentForm form) {
    switch (value.kind()) {
        case boost::json::kind::null: out.append("null"); break;
        case boost::json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); break;
        case boost::json::kind::int64: append_i64(out, value.get_int64()); break;
        case boost::json::kind::uint64: append_u64(out, value.get_uint64()); break;
        case boost::json::kind::double_: append_f64(out, value.get_double(), form); break;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            append_string(out, std::string_view(s.data(), s.size()));
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item, form);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, std::string_view(member.key().data(), member.key().size()));
                out.push_back(':');
                write(out, member.value(), form);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string to_text(const boost::json::value& value, ExponentForm form) {
    std::string s;
    write(s, value, form);
    return s;
}

namespace {

// `depth` is the level of the value's own line. The opening bracket goes where the caller stopped,
// items go one level deeper and the closing bracket returns to `depth`. Scalars and empty
// containers fall through to write, which keeps them on one line.
void write_indented_at(std::string& out, const boost::json::value& value, ExponentForm form, size_t depth) {
    const auto newline = [&](size_t level) {
        out.push_back('\n');
        out.append(2 * level, ' ');
    };
    if (value.is_array() && !value.get_array().empty()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            write_indented_at(out, item, form, depth + 1);
        }
        newline(depth);
        out.push_back(']');
    } else if (value.is_object() && !value.get_object().empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& member : value.get_object()) {
            if (!first) out.push_back(',');
            first = false;
            newline(depth + 1);
            append_string(out, std::string_view(member.key().data(), member.key().size()));
            out.append(": ");
            write_indented_at(out, member.value(), form, depth + 1);
        }
        newline(depth);
        out.push_back('}');
    } else {
        write(out, value, form);
    }
}

}  // namespace

void write_indented(std::string& out, const boost::json::value& value, ExponentForm form) {
    write_indented_at(out, value, form, 0);
}

std::string to_indented_text(const boost::json::value& value, ExponentForm form) {
    std::string s;
    write_indented(s, value, form);
    return s;
}

double round_to_decimals(double x, int decimals) noexcept {
    const double scale = std::pow(10.0, decimals);
    // 0.125 to two places becomes 12.5, then 13, then 0.13. A product too large for a double
    // becomes infinite and stays so after the division.
    return std::round(x * scale) / scale;
}

namespace {

// The value of four hexadecimal digits at `at`, or none.
std::optional<uint32_t> hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        const int d = ascii_hex_value(text[k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// The text with every escape of a lone surrogate replaced by "\ufffd"; escapes appear only inside strings,
// so every backslash starts one.
std::string without_lone_surrogates(std::string_view text) {
    std::string out;
    // The replacement is as long as the escape it replaces, six characters, so the result never
    // outgrows this.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i++]);
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        const auto unit = hex4(text, i + 2);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        // Only a high surrogate can open a pair. A low one met here has no partner before it and
        // goes straight to the replacement.
        if (*unit <= 0xDBFF && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u") {
            const auto low = hex4(text, i + 8);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out += "\\ufffd";
        i += 6;
    }
    return out;
}

}  // namespace

boost::json::value parse_text(std::string_view text, boost::system::error_code& ec) {
    ec.clear();
    boost::json::value v = boost::json::parse(text, ec);
    if (!ec || text.find("\\u") == std::string_view::npos) return v;
    boost::system::error_code again;
    v = boost::json::parse(without_lone_surrogates(text), again);
    // If the second try fails as well, ec keeps the error of the first, so callers must look at ec
    // before they use the value.
    if (!again) ec.clear();
    return v;
}

}  // namespace quarvel::json
