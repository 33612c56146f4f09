// The field writers every engine document is built with: one writer per kind of value, each adding one
// member to an insertion-ordered object. Adding a key that is already there replaces its value in place.
// Whether a member is written at all is the document writer's decision, never the field writer's.
//
// Every text a field writer writes passes the credential screen (json::ScreenedText): whatever member a
// document gains, its text cannot leave the engine unscreened. Keys are the writer's own, written as they are.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "request_services.hpp"
#include "sanitize.hpp"
#include "types.hpp"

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

// A document that reports what the screen replaced (the context and locate documents) lists its members
// once, as a function template over a walk `W`, and runs that list with one of two walks:
// - `FieldWriter` adds the members to an object through the field writers above, every text screened;
// - `FieldScreen` screens the record's own texts in place and counts what it replaced, which is how the
//   record learns its redactions (and its coverage the reason "sanitization_redaction") before it is written.
// A text the record does not own (an engine word such as a kind or a reason name, given as a string_view)
// is left to the writer, and so is a member with a field writer of its own (`field`): both are screened as
// they are written, uncounted. A screened text passes the screen unchanged, so writing a screened record
// redacts nothing twice.
class FieldWriter {
public:
    explicit FieldWriter(boost::json::object& out) : out_(out) {}

    void text(std::string_view key, std::string_view value) { write_str_field(out_, key, value); }
    // A shared text the caller found present.
    void text(std::string_view key, const SharedString& value) { write_str_field(out_, key, *value); }
    void texts(std::string_view key, std::span<const std::string> values) { write_string_list_field(out_, key, values); }
    void count(std::string_view key, uint64_t value) { write_u64_field(out_, key, value); }
    void number(std::string_view key, double value) { write_f64_field(out_, key, value); }
    void boolean(std::string_view key, bool value) { write_bool_field(out_, key, value); }
    void reasons(std::string_view key, std::span<const LimitReason> reasons) {
        write_limit_reasons_field(out_, key, reasons);
    }
    // A nested object: `members(walk)` lists its members.
    template <class F>
    void object(std::string_view key, F&& members) {
        boost::json::object o;
        FieldWriter inner(o);
        members(inner);
        write_value_field(out_, key, std::move(o));
    }
    // An array of objects, one per item: `members(walk, item)` lists an item's members.
    template <class Items, class F>
    void objects(std::string_view key, Items& items, F&& members);
    // A member written by a field writer of its own: `write(object)`.
    template <class F>
    void field(F&& write) {
        write(out_);
    }

private:
    boost::json::object& out_;
};

// An array of objects, one per item, each written by `members(FieldWriter&, item)`: the array member of
// `FieldWriter`, and the top of a document that is an array.
template <class Items, class F>
[[nodiscard]] boost::json::array object_array(Items& items, F&& members) {
    boost::json::array a;
    a.reserve(std::size(items));
    for (auto& item : items) {
        boost::json::object o;
        FieldWriter inner(o);
        members(inner, item);
        a.emplace_back(std::move(o));
    }
    return a;
}

template <class Items, class F>
void FieldWriter::objects(std::string_view key, Items& items, F&& members) {
    write_value_field(out_, key, object_array(items, members));
}

class FieldScreen {
public:
    void text(std::string_view, std::string& value) { merge_redactions(found_, redact_in_place(value)); }
    void text(std::string_view, SharedString& value);
    void text(std::string_view, std::string_view) {}
    // A text of the record that could not be screened in place: list the member with the record mutable.
    void text(std::string_view, const std::string&) = delete;
    void texts(std::string_view key, std::vector<std::string>& values) {
        for (std::string& value : values) text(key, value);
    }
    void count(std::string_view, uint64_t) {}
    void number(std::string_view, double) {}
    void boolean(std::string_view, bool) {}
    void reasons(std::string_view, std::span<const LimitReason>) {}
    template <class F>
    void object(std::string_view, F&& members) {
        members(*this);
    }
    template <class Items, class F>
    void objects(std::string_view, Items& items, F&& members) {
        for (auto& item : items) members(*this, item);
    }
    template <class F>
    void field(F&&) {}

    // What was replaced so far, in the order the texts were met.
    [[nodiscard]] const Redactions& found() const noexcept { return found_; }

private:
    Redactions found_;
};

}  // namespace quarvel
