/*
 * Turns a finished impact report into its compact JSON document and measures that document in
 * tokens. The whole text grows in one string: the top-level writer puts down a key and the row
 * writers append their nested objects behind it, so the order of the calls is the order of the
 * keys. Enum values become fixed words on the way. The measure serialises the report afresh on
 * each call, so it follows whatever was changed in the report before.
 */
#include "impact/report.hpp"

#include <cmath>

#include "util/json.hpp"
#include "util/path_text.hpp"
#include "util/tokenizer.hpp"
#include "util/types.hpp"

namespace quarvel::impact {
namespace {

// Every text the document holds is written through the credential screen: whatever field a report gains,
// its text cannot reach the document unscreened. Keys are the writer's own and are written as they are.
using ObjectWriter = json::ScreenedObjectWriter;

void write_file_note(std::string& out, const UnanalysedFile& note) {
    ObjectWriter o(out);
    o.text("path", note.path);
    o.optional_text("language", note.language);
    o.text("reason", unanalysed_reason_word(note.reason));
    if (!note.lines.empty()) o.numbers("lines", note.lines);
}

// Some keys are left out at their default: a missing `relation` means a call, a missing
// `file_tested` means false. If either default changes, the test here must change too, or the
// document would drop a value that readers no longer assume.
void write_caller(std::string& out, const CallerEntry& c) {
    ObjectWriter o(out);
    o.text("path", c.path);
    o.optional_text("symbol", c.symbol);
    o.text("lines", c.lines);
    // Not finite: null (the writer's form for NaN and the infinities).
    json::append_f64(o.key("weight"), c.weight, json::ExponentForm::Signed);
    o.optional_text("tested_by", c.tested_by);
    o.optional_text("tested_via", c.tested_via);
    if (c.file_tested) o.boolean("file_tested", true);
    o.optional_text("registered_by", c.registered_by);
    o.text("evidence", evidence_word(c.evidence));
    o.optional_text("reason", c.reason);
    if (c.relation != CallerRelation::Call) o.text("relation", relation_word(c.relation));
    if (!c.sites.empty()) o.numbers("sites", c.sites);
}

void write_definition(std::string& out, const ChangedDefinition& d) {
    ObjectWriter o(out);
    o.text("path", d.path);
    o.optional_text("symbol", d.symbol);
    o.text("lines", d.lines);
    o.text("kind", d.kind);
    o.nonzero("commits", d.commits);
    o.array("callers", d.callers, write_caller);
    o.optional_text("unresolved", d.unresolved);
    if (d.untested) o.boolean("untested", true);
    o.nonzero("compatible_callers", d.compatible_callers);
    if (!d.missed_in.empty()) write_file_notes(o.key("missed_in"), d.missed_in);
}

void write_stale_reference(std::string& out, const StaleReference& s) {
    ObjectWriter o(out);
    o.text("path", s.path);
    o.count("line", s.line);
    o.text("target", s.target);
    o.text("kind", s.kind);
}

void write_contract(std::string& out, const ContractChange& c) {
    ObjectWriter o(out);
    o.text("path", c.path);
    o.optional_text("symbol", c.symbol);
    o.text("kind", contract_kind_word(c.kind));
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator added without a word. The
// return after it serves a value outside the enumerators and gives `name`, the evidence that
// claims least.
std::string_view evidence_word(Evidence e) noexcept {
    switch (e) {
        case Evidence::Resolved: return "resolved";
        case Evidence::Candidate: return "candidate";
        case Evidence::Name: return "name";
    }
    return "name";
}

std::string_view relation_word(CallerRelation r) noexcept {
    switch (r) {
        case CallerRelation::Call: return "call";
        case CallerRelation::Reference: return "reference";
        case CallerRelation::Implementation: return "implementation";
    }
    return "call";
}

std::string_view contract_kind_word(ContractKind k) noexcept {
    switch (k) {
        case ContractKind::Schema: return "schema";
        case ContractKind::RemovedApi: return "removed_api";
        case ContractKind::PublicApi: return "public_api";
    }
    // As in the other word functions, the fallback is the word of the value the field starts with:
    // a new `ContractChange` holds `Schema`.
    return "schema";
}

std::string_view unanalysed_reason_word(UnanalysedReason r) noexcept {
    switch (r) {
        case UnanalysedReason::TooLarge: return "too_large";
        case UnanalysedReason::Unreadable: return "unreadable";
        case UnanalysedReason::NoGrammar: return "no_grammar";
        case UnanalysedReason::ParseTimeout: return "parse_timeout";
        case UnanalysedReason::ParsePartial: return "parse_partial";
        case UnanalysedReason::ParseFailed: return "parse_failed";
    }
    return "unreadable";
}

std::string repository_name(std::string_view root) {
    const std::optional<std::string_view> last = util::last_normal_component(root);
    return utf8_lossy(last ? *last : root);
}

std::string definition_label(std::string_view path, const std::optional<std::string>& symbol, uint32_t first_line,
                             uint32_t last_line) {
    std::string out(path);
    if (symbol) {
        out.append("::").append(*symbol).append(" (");
    } else {
        out.push_back(':');
    }
    json::append_u64(out, first_line);
    out.push_back('-');
    json::append_u64(out, last_line);
    if (symbol) out.push_back(')');
    return out;
}

// Writes no key and appends where the string ends, so the caller must have written the key just
// before. An empty list comes out as `[]`; both callers here test for that first and leave the key
// out.
void write_file_notes(std::string& out, const std::vector<UnanalysedFile>& notes) {
    out.push_back('[');
    for (size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_file_note(out, notes[i]);
    }
    out.push_back(']');
}

std::string write_impact_json(const ImpactReport& r) {
    std::string out;
    out.reserve(128);
    {
        // No call here closes the object, so it is completed when the writer goes out of scope;
        // the block ends its life before `out` is returned.
        ObjectWriter o(out);
        o.text("schema", r.schema);
        o.text("name", r.name);
        o.optional_text("range", r.range);
        o.optional_text("index_tree", r.index_tree);
        o.optional_text("symbol", r.symbol);
        o.texts("changed_files", r.changed_files);
        o.nonempty_texts("untracked_files", r.untracked_files);
        o.nonempty_texts("deleted_files", r.deleted_files);
        if (!r.stale_references.empty()) o.array("stale_references", r.stale_references, write_stale_reference);
        o.nonzero("stale_references_omitted", r.stale_references_omitted);
        o.nonzero("commit_count", r.commit_count);
        o.array("changed", r.changed, write_definition);
        if (!r.contracts.empty()) o.array("contracts", r.contracts, write_contract);
        o.boolean("empty", r.empty);
        o.nonzero("truncated", r.truncated);
        o.nonzero("changed_files_omitted", r.changed_files_omitted);
        o.nonzero("untracked_files_omitted", r.untracked_files_omitted);
        o.nonzero("contracts_omitted", r.contracts_omitted);
        if (!r.limits.empty()) {
            // Each limit is a bare string, not an object, so no row writer screens it; the lambda
            // sends it through the screen itself.
            o.array("limits", r.limits,
                    [](std::string& out2, LimitReason reason) { json::ScreenedText::append(out2, limit_reason_name(reason)); });
        }
        // Written even when false, since `untested_definitions` is left out at zero: without this
        // flag a reader could not tell "none untested" from "tests not known".
        o.boolean("tests_known", r.tests_known);
        o.nonzero("untested_definitions", r.untested_definitions);
        o.nonempty_texts("untested_unlisted", r.untested_unlisted);
        o.nonempty_texts("untested_called_in_diff", r.untested_called_in_diff);
        o.nonempty_texts("layout_only", r.layout_only);
        o.nonempty_texts("lockfile_changes", r.lockfile_changes);
        o.nonzero("layout_only_omitted", r.layout_only_omitted);
        o.nonzero("withheld_files", r.withheld_files);
        if (!r.unanalysed_files.empty()) write_file_notes(o.key("unanalysed_files"), r.unanalysed_files);
        o.nonzero("unanalysed_files_omitted", r.unanalysed_files_omitted);
    }
    return out;
}

uint32_t impact_json_tokens(const ImpactReport& report) { return estimate_tokens(write_impact_json(report)); }

}  // namespace quarvel::impact
