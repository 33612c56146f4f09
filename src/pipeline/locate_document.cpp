/*
 * Defines the JSON shape of the locate document once, as member lists that take a walk as a
 * parameter. Given a writer, the lists build a value tree, from which both the output text and the
 * token estimates are made; given a screen, the same lists visit the record's texts and replace
 * credentials in place. A member added to a list is therefore written, counted and screened
 * together. The recount and the emptiness test at the end serve the assembled record: trimming
 * relies on the first, the document's member list on the second.
 */
#include "pipeline/locate_document.hpp"

#include "context_members.hpp"
#include "provenance_writer.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/tokenizer.hpp"
#include "util/types.hpp"

namespace quarvel {
namespace {

namespace bj = boost::json;

// The one number form shared by the written text and all the estimates; were they to differ, a
// document trimmed to its budget could be written at another size.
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

// The document's members, listed once in document order over a walk (util/json_fields.hpp): written with
// a `FieldWriter`, and screened in place with a `FieldScreen` when the document is assembled. The record
// is a template parameter so the one list serves the const document and the one being screened.

template <class Walk, class Reason>
void reason_members(Walk& w, Reason& r) {
    // Only the fields that mean something for the type are written: a proximity reason two hops
    // away gives type and seed_hops 2, while changed and post_pass reasons give the type alone.
    w.text("type", reason_type_name(r.type));
    if (r.type == LocateReasonType::Edge) {
        w.text("category", r.category);
        w.text("from", r.from);
        w.number("mass", r.mass);
    } else if (r.type == LocateReasonType::Proximity) {
        w.count("seed_hops", r.seed_hops);
    }
}

template <class Walk, class Item>
void item_members(Walk& w, Item& item) {
    w.text("path", item.path);
    w.text("lines", item.lines);
    w.text("kind", item.kind);
    // An unset optional is left out entirely, not written as null. An item without a role is a
    // context item, so readers tell context from changed by the missing member.
    if (item.symbol) w.text("symbol", *item.symbol);
    if (item.role) w.text("role", *item.role);
    if (item.group) w.text("group", *item.group);
    w.number("score", item.score);
    w.count("tokens", item.tokens);
    w.objects("reasons", item.reasons, [](auto& o, auto& r) { reason_members(o, r); });
}

template <class Walk, class Entry>
void overflow_entry_members(Walk& w, Entry& e) {
    w.text("path", e.path);
    w.text("lines", e.lines);
    w.number("score", e.score);
    w.count("tokens", e.tokens);
    w.text("why", e.why);
}

template <class Walk, class Coverage>
void coverage_members(Walk& w, Coverage& c) {
    // Empty lists, a zero next_up and an untruncated run leave no trace; the confidence is the one
    // member written unconditionally.
    if (!c.unparsed_files.empty()) w.texts("unparsed_files", c.unparsed_files);
    if (!c.zero_edge_files.empty()) w.texts("zero_edge_files", c.zero_edge_files);
    if (c.ppr_truncated) w.boolean("ppr_truncated", true);
    if (c.next_up != 0) w.count("next_up", c.next_up);
    if (!c.limit_reasons.empty()) w.reasons("limit_reasons", c.limit_reasons);
    if (!c.capped.empty()) w.reasons("capped", c.capped);
    if (!c.limited_files.empty()) {
        w.objects("limited_files", c.limited_files, [](auto& o, auto& file) {
            o.text("path", file.first);
            o.text("reason", limit_reason_name(file.second));
        });
    }
    if (!c.unrepresented_changed_files.empty())
        w.texts("unrepresented_changed_files", c.unrepresented_changed_files);
    if (!c.no_fragment_changed_files.empty()) w.texts("no_fragment_changed_files", c.no_fragment_changed_files);
    w.number("confidence", c.confidence);
}

template <class Walk, class Document>
void document_members(Walk& w, Document& d) {
    // The call order here is the member order of the output, and also the order in which texts are
    // screened.
    w.text("schema", d.schema);
    w.text("name", d.name);
    commit_members(w, d);
    if (!d.changed_files.empty()) w.texts("changed_files", d.changed_files);
    other_path_members(w, d);
    w.count("budget_tokens", d.budget_tokens);
    w.object("summary", [&](auto& o) {
        o.count("files", d.summary.files);
        o.count("changed", d.summary.changed);
        o.count("context", d.summary.context);
        o.count("tests", d.summary.tests);
    });
    w.count("item_count", d.item_count);
    w.objects("items", d.items, [](auto& o, auto& item) { item_members(o, item); });
    // Leaving out the coverage drops its confidence too, so a missing coverage means nothing was
    // flagged, not that the confidence was 0.
    if (!coverage_is_empty(d.coverage)) w.object("coverage", [&](auto& o) { coverage_members(o, d.coverage); });
    if (d.provenance) w.field([&](bj::object& o) { write_provenance_field(o, *d.provenance); });
    if (!d.overflow.empty()) w.objects("overflow", d.overflow, [](auto& o, auto& e) { overflow_entry_members(o, e); });
    // Written apart from the entries because the two can differ: trimming drops overflow entries
    // without lowering this count and adds each removed item to it. The count can thus appear with
    // no overflow list at all.
    if (d.overflow_count != 0) w.count("overflow_count", d.overflow_count);
    if (d.redactions) {
        w.object("redactions", [&](auto& o) {
            o.count("count", d.redactions->count);
            o.texts("categories", d.redactions->categories);
        });
    }
}

}  // namespace

bj::object locate_item_value(const LocateItem& item) {
    bj::object o;
    FieldWriter w(o);
    item_members(w, item);
    return o;
}

void write_locate_item(const LocateItem& item, bj::array& items) { items.emplace_back(locate_item_value(item)); }

// Measures the item alone, without the separators around it in the array. Trimming uses it to
// judge how many pieces to remove in a round, then counts the whole document again.
uint32_t locate_item_tokens(const LocateItem& item) {
    return estimate_tokens(json::to_text(bj::value(locate_item_value(item)), kForm));
}

uint32_t locate_overflow_entry_tokens(const LocateOverflowEntry& entry) {
    bj::object o;
    FieldWriter w(o);
    overflow_entry_members(w, entry);
    return estimate_tokens(json::to_text(bj::value(std::move(o)), kForm));
}

bj::object locate_document_value(const LocateDocument& d) {
    bj::object o;
    FieldWriter w(o);
    document_members(w, d);
    return o;
}

// The document is not const here, so the walk gets mutable texts and can overwrite them where they
// stand.
Redactions screen_locate_document(LocateDocument& document) {
    FieldScreen screen;
    document_members(screen, document);
    return screen.found();
}

std::string write_locate_document(const LocateDocument& document) {
    return json::to_text(bj::value(locate_document_value(document)), kForm);
}

// Builds and serializes the whole document on each call, which is why trimming calls it once per
// round and not once per removed piece.
uint32_t locate_document_tokens(const LocateDocument& document) {
    return estimate_tokens(write_locate_document(document));
}

// Files are distinct paths, while the other counts are items: two changed items in a.cpp and one
// context item in b.cpp give files 2, changed 2, context 1. Tests overlap the others, as a changed
// item in the test group adds to both.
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

// A new coverage member that matters on its own has to be tested here as well, or it vanishes from
// the document whenever the tested members are all empty.
bool coverage_is_empty(const LocateCoverage& c) {
    return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
           c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && c.next_up == 0 &&
           !c.ppr_truncated;
}

}  // namespace quarvel
