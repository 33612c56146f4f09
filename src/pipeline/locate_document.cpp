#include "pipeline/locate_document.hpp"

#include "provenance_writer.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/tokenizer.hpp"
#include "util/types.hpp"

namespace quarvel {
namespace {

namespace bj = boost::json;

constexpr json::ExponentForm kForm = json::ExponentForm::Signed;

std::string_view reason_type_name(LocateReasonType type) {
    switch (type) {
        case LocateReasonType::Changed: return "changed";
        case LocateReasonType::Edge: return "edge";
        case LocateReasonType::Proximity: return "proximity";
        case LocateReasonType::PostPass: return "post_pass";
    }
    return "post_pass";
}

void write_reason_type_tag(bj::object& o, LocateReasonType type) { write_str_field(o, "type", reason_type_name(type)); }

bj::object reason_value(const LocateReason& r) {
    bj::object o;
    write_reason_type_tag(o, r.type);
    if (r.type == LocateReasonType::Edge) {
        write_str_field(o, "category", r.category);
        write_str_field(o, "from", r.from);
        write_f64_field(o, "mass", r.mass);
    } else if (r.type == LocateReasonType::Proximity) {
        write_u32_field(o, "seed_hops", r.seed_hops);
    }
    return o;
}

void write_locate_items_field(bj::object& o, std::span<const LocateItem> items) {
    bj::array a;
    a.reserve(items.size());
    for (const LocateItem& item : items) write_locate_item(item, a);
    write_value_field(o, "items", std::move(a));
}

void write_locate_coverage_field(bj::object& parent, const LocateCoverage& c) {
    bj::object o;
    if (!c.unparsed_files.empty()) write_string_list_field(o, "unparsed_files", c.unparsed_files);
    if (!c.zero_edge_files.empty()) write_string_list_field(o, "zero_edge_files", c.zero_edge_files);
    if (c.ppr_truncated) write_bool_field(o, "ppr_truncated", true);
    if (c.next_up != 0) write_u64_field(o, "next_up", c.next_up);
    if (!c.limit_reasons.empty()) write_limit_reasons_field(o, "limit_reasons", c.limit_reasons);
    if (!c.capped.empty()) write_limit_reasons_field(o, "capped", c.capped);
    if (!c.limited_files.empty()) write_limited_files_field(o, c.limited_files);
    if (!c.unrepresented_changed_files.empty())
        write_string_list_field(o, "unrepresented_changed_files", c.unrepresented_changed_files);
    if (!c.no_fragment_changed_files.empty())
        write_string_list_field(o, "no_fragment_changed_files", c.no_fragment_changed_files);
    write_f64_field(o, "confidence", c.confidence);
    write_value_field(parent, "coverage", std::move(o));
}

bj::object overflow_entry_value(const LocateOverflowEntry& e) {
    bj::object o;
    write_str_field(o, "path", e.path);
    write_str_field(o, "lines", e.lines);
    write_f64_field(o, "score", e.score);
    write_u32_field(o, "tokens", e.tokens);
    write_str_field(o, "why", e.why);
    return o;
}

void write_overflow_field(bj::object& parent, std::span<const LocateOverflowEntry> entries) {
    bj::array a;
    a.reserve(entries.size());
    for (const LocateOverflowEntry& e : entries) a.emplace_back(overflow_entry_value(e));
    write_value_field(parent, "overflow", std::move(a));
}

void write_summary_field(bj::object& parent, const LocateSummary& s) {
    bj::object o;
    write_u64_field(o, "files", s.files);
    write_u64_field(o, "changed", s.changed);
    write_u64_field(o, "context", s.context);
    write_u64_field(o, "tests", s.tests);
    write_value_field(parent, "summary", std::move(o));
}

}  // namespace

bj::object locate_item_value(const LocateItem& item) {
    bj::object o;
    write_str_field(o, "path", item.path);
    write_str_field(o, "lines", item.lines);
    write_str_field(o, "kind", item.kind);
    if (item.symbol) write_optional_string_field(o, "symbol", *item.symbol);
    if (item.role) write_optional_string_field(o, "role", *item.role);
    if (item.group) write_optional_string_field(o, "group", *item.group);
    write_f64_field(o, "score", item.score);
    write_u32_field(o, "tokens", item.tokens);
    bj::array reasons;
    reasons.reserve(item.reasons.size());
    for (const LocateReason& r : item.reasons) reasons.emplace_back(reason_value(r));
    write_value_field(o, "reasons", std::move(reasons));
    return o;
}

void write_locate_item(const LocateItem& item, bj::array& items) { items.emplace_back(locate_item_value(item)); }

uint32_t locate_item_tokens(const LocateItem& item) {
    return estimate_tokens(json::to_text(bj::value(locate_item_value(item)), kForm));
}

uint32_t locate_overflow_entry_tokens(const LocateOverflowEntry& entry) {
    return estimate_tokens(json::to_text(bj::value(overflow_entry_value(entry)), kForm));
}

bj::object locate_document_value(const LocateDocument& d) {
    bj::object o;
    write_str_field(o, "schema", d.schema);
    write_str_field(o, "name", d.name);
    if (d.commit_message) write_optional_string_field(o, "commit_message", *d.commit_message);
    if (!d.commit_messages.empty()) write_string_list_field(o, "commit_messages", d.commit_messages);
    if (d.commit_count != 0) write_u64_field(o, "commit_count", d.commit_count);
    if (!d.changed_files.empty()) write_string_list_field(o, "changed_files", d.changed_files);
    if (!d.deleted_files.empty()) write_string_list_field(o, "deleted_files", d.deleted_files);
    if (!d.renamed_files.empty()) {
        bj::array a;
        a.reserve(d.renamed_files.size());
        for (const auto& [from, to] : d.renamed_files) {
            bj::object pair;
            write_str_field(pair, "from", from);
            write_str_field(pair, "to", to);
            a.emplace_back(std::move(pair));
        }
        write_value_field(o, "renamed_files", std::move(a));
    }
    if (!d.lockfile_changes.empty()) write_string_list_field(o, "lockfile_changes", d.lockfile_changes);
    if (!d.ignored_changes.empty()) write_string_list_field(o, "ignored_changes", d.ignored_changes);
    if (d.policy_excluded_count != 0) write_u64_field(o, "policy_excluded_count", d.policy_excluded_count);
    write_u32_field(o, "budget_tokens", d.budget_tokens);
    write_summary_field(o, d.summary);
    write_u64_field(o, "item_count", d.item_count);
    write_locate_items_field(o, d.items);
    if (!coverage_is_empty(d.coverage)) write_locate_coverage_field(o, d.coverage);
    if (d.provenance) write_provenance_field(o, *d.provenance);
    if (!d.overflow.empty()) write_overflow_field(o, d.overflow);
    if (d.overflow_count != 0) write_u64_field(o, "overflow_count", d.overflow_count);
    if (d.redactions) {
        bj::object r;
        write_u64_field(r, "count", d.redactions->count);
        write_string_list_field(r, "categories", d.redactions->categories);
        write_value_field(o, "redactions", std::move(r));
    }
    return o;
}

std::string write_locate_document(const LocateDocument& document) {
    return json::to_text(bj::value(locate_document_value(document)), kForm);
}

uint32_t locate_document_tokens(const LocateDocument& document) {
    return estimate_tokens(write_locate_document(document));
}

LocateSummary recount_locate_summary(std::span<const LocateItem> items) {
    LocateSummary s;
    StringSet paths;
    for (const LocateItem& item : items) {
        paths.insert(item.path);
        if (item.role && *item.role == "changed") ++s.changed;
        if (!item.role) ++s.context;
        if (item.group && *item.group == "test") ++s.tests;
    }
    s.files = paths.size();
    return s;
}

bool coverage_is_empty(const LocateCoverage& c) {
    return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
           c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && c.next_up == 0 &&
           !c.ppr_truncated;
}

}  // namespace quarvel
