// The engine's JSON writer. Documents are built as Boost.JSON value trees (objects keep insertion order)
// and written as compact text here, with the engine's own number and string forms; Boost.JSON's default
// serialiser is never used for output.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quarvel::json {

// How a float outside plain notation shows its exponent: "1e16" / "1e-6" (Bare) or "1e+16" / "1e-6"
// (Signed). Everything else is the same in both forms.
enum class ExponentForm : uint8_t { Bare, Signed };

// Shortest digits that read back as the same 64-bit value. With k the decimal exponent of the leading
// digit: -5 <= k <= 15 in plain notation, always with a fractional part ("2.0", "12.5", "0.00001",
// "1234567890123456.0"); otherwise d[.ddd]e<exp> ("1e-6", "1.5e20" or "1.5e+20"). Zero is "0.0", negative
// values (negative zero included) get a leading '-'. NaN and the infinities are written null.
void append_f64(std::string& out, double value, ExponentForm form);
[[nodiscard]] std::string format_f64(double value, ExponentForm form);

void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);

// Double-quoted; '"' and '\\' escaped, controls below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex);
// every other byte as it is (no \u escapes beyond controls, '/' not escaped).
void append_string(std::string& out, std::string_view text);

// A JSON text read into a value tree as Boost.JSON reads it, except that a "\\u" escape of a lone UTF-16
// surrogate (which writers emit for an unpaired surrogate of their strings) reads as U+FFFD instead of
// failing the document. `ec` is set when the text cannot be read.
[[nodiscard]] boost::json::value parse_text(std::string_view text, boost::system::error_code& ec);

// Compact text (no white space) of a value tree, object members in insertion order.
void write(std::string& out, const boost::json::value& value, ExponentForm form);
[[nodiscard]] std::string to_text(const boost::json::value& value, ExponentForm form);

// The same with two-space indentation: every array item and object member on a line of its own, ": "
// after a key, empty arrays and objects as [] and {}. No line feed after the last bracket.
void write_indented(std::string& out, const boost::json::value& value, ExponentForm form);
[[nodiscard]] std::string to_indented_text(const boost::json::value& value, ExponentForm form);

// Streaming writers for documents written straight into a text, in the same compact form as `write`.
//
// Text values pass through `Screen::append(out, text)`, which writes them as JSON strings: the plain
// `append_string` for the engine's own files, or the credential screen for every document the engine hands
// out, so that no field of such a document can skip the screen. Keys are the writer's own, written as they are.
struct PlainText {
    static void append(std::string& out, std::string_view text) { append_string(out, text); }
};

// The text with every credential the sanitizer knows replaced by its "[REDACTED:<rule>]" marker. A text
// already screened passes unchanged, and so do the engine's own words (kinds, reason names, schema ids).
struct ScreenedText {
    static void append(std::string& out, std::string_view text);
};

// The members of one object, written as they are given: '{' on construction, '}' on destruction, and
// ',' before every key after the first.
template <class Screen = PlainText>
class BasicObjectWriter {
public:
    explicit BasicObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~BasicObjectWriter() { out_.push_back('}'); }
    BasicObjectWriter(const BasicObjectWriter&) = delete;
    BasicObjectWriter& operator=(const BasicObjectWriter&) = delete;

    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        append_string(out_, name);
        out_.push_back(':');
        return out_;
    }
    void text(std::string_view name, std::string_view value) { Screen::append(key(name), value); }
    void optional_text(std::string_view name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void count(std::string_view name, uint64_t value) { append_u64(key(name), value); }
    void nonzero(std::string_view name, uint64_t value) {
        if (value != 0) count(name, value);
    }
    void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
    void texts(std::string_view name, const std::vector<std::string>& values) {
        std::string& out = key(name);
        out.push_back('[');
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out.push_back(',');
            Screen::append(out, values[i]);
        }
        out.push_back(']');
    }
    void nonempty_texts(std::string_view name, const std::vector<std::string>& values) {
        if (!values.empty()) texts(name, values);
    }
    void numbers(std::string_view name, const std::vector<uint32_t>& values) {
        std::string& out = key(name);
        out.push_back('[');
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_u64(out, values[i]);
        }
        out.push_back(']');
    }
    // Writes the array of `items`, each through `write_item(out, item)`.
    template <class T, class F>
    void array(std::string_view name, const std::vector<T>& items, F&& write_item) {
        std::string& out = key(name);
        out.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            write_item(out, items[i]);
        }
        out.push_back(']');
    }

private:
    std::string& out_;
    bool first_ = true;
};

using ObjectWriter = BasicObjectWriter<>;
// The writer of a document the engine hands out.
using ScreenedObjectWriter = BasicObjectWriter<ScreenedText>;

// The items of one array: '[' on construction, ']' on destruction, and ',' before every item after the
// first; `item()` gives the text to write the next item into.
class ArrayWriter {
public:
    explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
    ~ArrayWriter() { out_.push_back(']'); }
    ArrayWriter(const ArrayWriter&) = delete;
    ArrayWriter& operator=(const ArrayWriter&) = delete;

    std::string& item() {
        if (!first_) out_.push_back(',');
        first_ = false;
        return out_;
    }

private:
    std::string& out_;
    bool first_ = true;
};

// x rounded to `decimals` places for display: round(x * 10^d) / 10^d, halves away from zero. Not-finite
// inputs and results stay not finite (the writers then show null).
[[nodiscard]] double round_to_decimals(double x, int decimals) noexcept;

}  // namespace quarvel::json
