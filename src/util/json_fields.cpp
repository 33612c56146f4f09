/*
 * Builds Boost.JSON object members from typed values: each writer makes a value and passes it to
 * put, which stores it under the key. Strings, whether single, in lists or as reason names, go
 * through screened first, so what sanitize_if_secret matches is stored in its sanitized form.
 * write_value_field stores a value that is already built and does not screen it. FieldScreen::text
 * works on the record instead of the output, replacing a shared text and adding the replacement to
 * found_.
 */
#include "json_fields.hpp"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace quarvel {

namespace {

// Borrows the bytes of s without copying, so the result must not outlive them.
boost::json::string_view bjs(std::string_view s) { return {s.data(), s.size()}; }

// The text as a document may show it.
boost::json::value screened(std::string_view text) {
    if (const std::optional<SanitizedText> s = sanitize_if_secret(text)) return boost::json::value(bjs(s->text));
    return boost::json::value(bjs(text));
}

void put(boost::json::object& obj, std::string_view key, boost::json::value value) {
    obj.insert_or_assign(bjs(key), std::move(value));
}

}  // namespace

void write_u64_field(boost::json::object& obj, std::string_view key, uint64_t value) {
    put(obj, key, boost::json::value(static_cast<std::uint64_t>(value)));
}

void write_u32_field(boost::json::object& obj, std::string_view key, uint32_t value) {
    put(obj, key, boost::json::value(static_cast<std::uint64_t>(value)));
}

void write_i64_field(boost::json::object& obj, std::string_view key, int64_t value) {
    put(obj, key, boost::json::value(static_cast<std::int64_t>(value)));
}

void write_bool_field(boost::json::object& obj, std::string_view key, bool value) {
    put(obj, key, boost::json::value(value));
}

void write_f64_field(boost::json::object& obj, std::string_view key, double value) {
    // JSON has no literal for NaN or an infinity, so the member stays present with null instead of
    // a number.
    if (std::isfinite(value))
        put(obj, key, boost::json::value(value));
    else
        put(obj, key, boost::json::value(nullptr));
}

void write_str_field(boost::json::object& obj, std::string_view key, std::string_view value) {
    put(obj, key, screened(value));
}

void write_optional_string_field(boost::json::object& obj, std::string_view key, std::string_view value) {
    write_str_field(obj, key, value);
}

void write_string_list_field(boost::json::object& obj, std::string_view key,
                             std::span<const std::string> values) {
    // An empty list still writes the member, as an empty array.
    boost::json::array a;
    a.reserve(values.size());
    for (const auto& v : values) a.emplace_back(screened(v));
    put(obj, key, std::move(a));
}

void write_limit_reasons_field(boost::json::object& obj, std::string_view key,
                               std::span<const LimitReason> reasons) {
    boost::json::array a;
    a.reserve(reasons.size());
    for (auto r : reasons) a.emplace_back(screened(limit_reason_name(r)));
    put(obj, key, std::move(a));
}

void write_limited_files_field(boost::json::object& obj,
                               std::span<const std::pair<std::string, LimitReason>> files) {
    boost::json::array a;
    a.reserve(files.size());
    for (const auto& [path, reason] : files) {
        boost::json::object f;
        write_str_field(f, "path", path);
        write_str_field(f, "reason", limit_reason_name(reason));
        a.emplace_back(std::move(f));
    }
    put(obj, "limited_files", std::move(a));
}

void write_value_field(boost::json::object& obj, std::string_view key, boost::json::value value) {
    put(obj, key, std::move(value));
}

void FieldScreen::text(std::string_view, SharedString& value) {
    // A null pointer means the record has no text here, so nothing is screened or counted.
    if (!value) return;
    if (std::optional<SanitizedText> s = sanitize_if_secret(*value)) {
        // The record gets a new shared string. Only text is moved out of s here, so count and
        // categories are still there for the merge.
        value = make_shared_string(std::move(s->text));
        merge_redactions(found_, Redactions{s->count, std::move(s->categories)});
    }
}

}  // namespace quarvel
