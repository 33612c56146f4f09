// The engine's JSON writer. Documents are built as Boost.JSON value trees (objects keep insertion order)
// and written as compact text here, with the engine's own number and string forms; Boost.JSON's default
// serialiser is never used for output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Compact text (no white space) of a value tree, object members in insertion order.
void write(std::string& out, const boost::json::value& value, ExponentForm form);
[[nodiscard]] std::string to_text(const boost::json::value& value, ExponentForm form);

// The same with two-space indentation: every array item and object member on a line of its own, ": "
// after a key, empty arrays and objects as [] and {}. No line feed after the last bracket.
void write_indented(std::string& out, const boost::json::value& value, ExponentForm form);
[[nodiscard]] std::string to_indented_text(const boost::json::value& value, ExponentForm form);

// x rounded to `decimals` places for display: round(x * 10^d) / 10^d, halves away from zero. Not-finite
// inputs and results stay not finite (the writers then show null).
[[nodiscard]] double round_to_decimals(double x, int decimals) noexcept;

}  // namespace quarvel::json
