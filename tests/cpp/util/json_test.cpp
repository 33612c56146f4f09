/*
 * Checks JSON output and input. On the output side, numbers are formatted, trees are filled
 * through the field helpers and turned into text, and streaming writers build the same text
 * without a tree. On the input side, parse_text has to repair lone surrogate escapes and still
 * report broken texts. Expected texts are compared byte for byte, so key order, number form and
 * escaping are all part of what is pinned.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_fields.hpp"

namespace quarvel {
namespace json_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Plain notation gives way to an exponent at both ends of the scale: 1e15 is written out in full
// and 1e16 is not, 0.00001 is written out and 1e-6 is not. Whole values keep a ".0" so that they
// still read as floating point, negative zero keeps its sign, and NaN and infinities become null
// because JSON has no number for them.
TEST(JsonWriter, SignedExponentForm) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.00001, "0.00001"},
        {0.05, "0.05"},
        {0.5, "0.5"},
        {2.0, "2.0"},
        {1000000000000000.0, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e20, "1.5e+20"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e-10, "2.5e-10"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1e16, "-1e+16"},
        {kNaN, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value, json::ExponentForm::Signed), c.text) << c.text;
    // The two forms differ only in the sign of a non-negative exponent.
    EXPECT_EQ(json::format_f64(1e16, json::ExponentForm::Bare), "1e16");
    EXPECT_EQ(json::format_f64(1e-6, json::ExponentForm::Bare), "1e-6");
}

TEST(JsonWriter, TreeKeepsInsertionOrderAndUsesOwnForms) {
    boost::json::object o;
    write_str_field(o, "z", "tab\there \"q\" \xc3\xa9/");
    // The largest 64-bit value goes in first and is replaced by 3 further down; the key must still
    // come second in the text.
    write_u64_field(o, "max", UINT64_MAX);
    write_i64_field(o, "neg", -1);
    write_f64_field(o, "nan", kNaN);
    write_f64_field(o, "inf", kInf);
    write_f64_field(o, "negzero", -0.0);
    write_f64_field(o, "whole", 50.0);
    write_bool_field(o, "flag", false);
    write_string_list_field(o, "empty", std::vector<std::string>{});
    boost::json::object inner;
    write_u32_field(inner, "b", 7);
    write_value_field(o, "inner", std::move(inner));
    // A second write of a key keeps its first position and takes the new value.
    write_u64_field(o, "max", 3);
    // Only what JSON requires is escaped: the tab and the quotes get a backslash, while the two
    // UTF-8 bytes of the accented letter and the slash go out unchanged.
    EXPECT_EQ(json::to_text(o, json::ExponentForm::Signed),
              "{\"z\":\"tab\\there \\\"q\\\" \xc3\xa9/\",\"max\":3,\"neg\":-1,\"nan\":null,\"inf\":null,"
              "\"negzero\":-0.0,\"whole\":50.0,\"flag\":false,\"empty\":[],\"inner\":{\"b\":7}}");
    // The library keeps the exact value; only the text form rounds nothing.
    EXPECT_TRUE(std::signbit(o.at("negzero").as_double()));
    // The value must stay a double in the tree; stored as an integer, it would lose the ".0" in
    // the text.
    EXPECT_EQ(o.at("whole").kind(), boost::json::kind::double_);
}

TEST(JsonWriter, LimitReasonFields) {
    // Reasons are written as snake_case names in the order given. A limited file becomes an object
    // with path and reason, and its helper sets the key "limited_files" itself.
    boost::json::object o;
    std::vector<std::pair<std::string, LimitReason>> files = {{"a.py", LimitReason::FileTooLarge},
                                                              {"b.py", LimitReason::ReadFailed}};
    std::vector<LimitReason> reasons = {LimitReason::FileTooLarge, LimitReason::SelectionBudgetExceeded};
    write_limit_reasons_field(o, "limit_reasons", reasons);
    write_limited_files_field(o, files);
    EXPECT_EQ(json::to_text(o, json::ExponentForm::Bare),
              R"({"limit_reasons":["file_too_large","selection_budget_exceeded"],)"
              R"("limited_files":[{"path":"a.py","reason":"file_too_large"},{"path":"b.py","reason":"read_failed"}]})");
}

// Halves round away from zero: 2.25 at one decimal is 22.5 tenths, which goes to 23 and gives 2.3,
// and -2.25 gives -2.3. Rounding halves to even would give 2.2 instead.
TEST(JsonWriter, DisplayRounding) {
    struct Case {
        double x;
        int d;
        double want;
    } cases[] = {
        {2.25, 1, 2.3}, {2.24, 1, 2.2}, {0.05, 1, 0.1}, {-2.25, 1, -2.3},
        {0.125, 2, 0.13}, {7.0, 1, 7.0}, {0.00005, 4, 0.0001},
    };
    for (const auto& c : cases) EXPECT_EQ(json::round_to_decimals(c.x, c.d), c.want) << c.x << " " << c.d;
    EXPECT_TRUE(std::isnan(json::round_to_decimals(kNaN, 1)));
    // Scaling 1e308 by ten leaves the range of a double, and the infinity is handed back as the
    // result.
    EXPECT_TRUE(std::isinf(json::round_to_decimals(1e308, 1)));
}

// The streaming writers write what the tree writer writes for the same document.
TEST(JsonWriter, StreamingWritersMatchTheTree) {
    std::string streamed;
    {
        // The writers have no closing call: their brackets are closed when they go out of scope.
        // The enclosing block must therefore end before streamed is compared, and nested writers
        // must be declared after their parents so that they close first.
        json::ObjectWriter o(streamed);
        // The byte 0xFF is not valid UTF-8; both writers have to pass it through unchanged.
        o.text("name", "a\"b\n\xFF");
        o.count("len", 3);
        o.boolean("ok", false);
        o.texts("none", {});
        o.numbers("lines", {1, 20});
        // key and item put down what must precede a value and return the output to write it to, so
        // exactly one value has to follow each call.
        json::ArrayWriter pairs(o.key("pairs"));
        for (int i = 0; i < 2; ++i) {
            json::ArrayWriter pair(pairs.item());
            json::append_string(pair.item(), i == 0 ? "x" : "y");
            json::ObjectWriter inner(pair.item());
            inner.count("i", static_cast<uint64_t>(i));
        }
    }
    boost::json::object tree;
    tree["name"] = "a\"b\n\xFF";
    tree["len"] = 3U;
    tree["ok"] = false;
    tree["none"] = boost::json::array{};
    tree["lines"] = boost::json::array{1U, 20U};
    tree["pairs"] = boost::json::array{boost::json::array{"x", boost::json::object{{"i", 0U}}},
                                       boost::json::array{"y", boost::json::object{{"i", 1U}}}};
    EXPECT_EQ(streamed, json::to_text(tree, json::ExponentForm::Signed));
    EXPECT_EQ(streamed, "{\"name\":\"a\\\"b\\n\xFF\",\"len\":3,\"ok\":false,\"none\":[],\"lines\":[1,20],"
                        "\"pairs\":[[\"x\",{\"i\":0}],[\"y\",{\"i\":1}]]}");
}

// A lone surrogate escape reads as U+FFFD; a pair, an escaped backslash before "u" and every other escape
// read as they are; a text that is no JSON still fails.
TEST(JsonReader, LoneSurrogateEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["\udcff"])", "\xef\xbf\xbd"},
        {R"(["a\ud800b"])", "a\xef\xbf\xbd" "b"},
        {R"(["\ud800"])", "\xef\xbf\xbd"},
        {R"(["\ud800\ud800\udc00"])", "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
        {R"(["\\udcff"])", "\\udcff"},
        {R"(["\u00e9\n"])", "\xc3\xa9\n"},
    };
    for (const auto& [text, want] : cases) {
        boost::system::error_code ec;
        const boost::json::value v = json::parse_text(text, ec);
        // Stops here on a parse error, since as_array below needs a parsed array.
        ASSERT_FALSE(ec) << text;
        EXPECT_EQ(std::string(v.as_array().at(0).as_string()), want) << text;
    }
    // Repairing surrogates must not hide other errors: an unterminated string, bad hex digits, an
    // object without its closing brace and plain text all have to set ec.
    for (const std::string text : {R"(["\ud800)", R"(["\uZZZZ"])", R"({"a": "\udcff")", "not json"}) {
        boost::system::error_code ec;
        (void)json::parse_text(text, ec);
        EXPECT_TRUE(ec) << text;
    }
}

}  // namespace
}  // namespace json_test
}  // namespace quarvel
