// The field writers every engine document is built with: one writer per kind of value, each adding one
// member to an insertion-ordered object. Adding a key that is already there replaces its value in place.
// Whether a member is written at all is the document writer's decision, never the field writer's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "resource.hpp"

namespace quarvel {

void write_u64_field(boost::json::object& obj, std::string_view key, uint64_t value);
void write_u32_field(boost::json::object& obj, std::string_view key, uint32_t value);
void write_i64_field(boost::json::object& obj, std::string_view key, int64_t value);
void write_bool_field(boost::json::object& obj, std::string_view key, bool value);
// The number when finite; null for NaN and the infinities (negative zero stays -0.0).
void write_f64_field(boost::json::object& obj, std::string_view key, double value);
void write_str_field(boost::json::object& obj, std::string_view key, std::string_view value);
// Callers call it only when the text is present.
void write_optional_string_field(boost::json::object& obj, std::string_view key, std::string_view value);
void write_string_list_field(boost::json::object& obj, std::string_view key, std::span<const std::string> values);
// The reasons' names in list order ("limit_reasons" and "capped").
void write_limit_reasons_field(boost::json::object& obj, std::string_view key, std::span<const LimitReason> reasons);
// "limited_files": [{"path": ..., "reason": ...}, ...] in list order.
void write_limited_files_field(boost::json::object& obj,
                               std::span<const std::pair<std::string, LimitReason>> files);
// Stores a finished nested value under the key.
void write_value_field(boost::json::object& obj, std::string_view key, boost::json::value value);

}  // namespace quarvel
