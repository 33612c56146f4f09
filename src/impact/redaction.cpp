/*
 * Runs the report's text through the sanitizer, field by field, and adds up what was replaced. One
 * Redactor serves the whole report: its overloads take plain, optional and listed strings, rewrite
 * them in place and merge each result into a shared total. The total is handed out at the end.
 */
#include "impact/redaction.hpp"

namespace quarvel::impact {
namespace {

class Redactor {
public:
    void text(std::string& s) { merge_redactions(total_, redact_in_place(s)); }
    void text(std::optional<std::string>& s) {
        // An absent value stays absent; a present one goes to the plain string overload.
        if (s) text(*s);
    }
    void texts(std::vector<std::string>& list) {
        for (std::string& s : list) text(s);
    }
    void notes(std::vector<UnanalysedFile>& list) {
        for (UnanalysedFile& f : list) {
            text(f.path);
            text(f.language);
        }
    }
    // Moves the total out, so it has to be the last call on the object.
    Redactions done() { return std::move(total_); }

private:
    Redactions total_;
};

}  // namespace

// The fields are named one by one, so a text field added to the report is sanitized only once it
// gets a call here.
Redactions redact_impact_report(ImpactReport& r) {
    Redactor x;
    x.text(r.name);
    x.text(r.range);
    x.text(r.index_tree);
    x.text(r.symbol);
    x.texts(r.changed_files);
    x.texts(r.untracked_files);
    x.texts(r.deleted_files);
    for (StaleReference& s : r.stale_references) {
        x.text(s.path);
        x.text(s.target);
        x.text(s.kind);
    }
    for (ChangedDefinition& d : r.changed) {
        x.text(d.path);
        x.text(d.symbol);
        x.text(d.lines);
        x.text(d.kind);
        x.text(d.unresolved);
        x.notes(d.missed_in);
        for (CallerEntry& c : d.callers) {
            x.text(c.path);
            x.text(c.symbol);
            x.text(c.lines);
            x.text(c.tested_by);
            x.text(c.tested_via);
            x.text(c.registered_by);
            x.text(c.reason);
        }
    }
    for (ContractChange& c : r.contracts) {
        x.text(c.path);
        x.text(c.symbol);
    }
    x.texts(r.untested_unlisted);
    x.texts(r.untested_called_in_diff);
    x.texts(r.layout_only);
    x.texts(r.lockfile_changes);
    x.notes(r.unanalysed_files);
    return x.done();
}

}  // namespace quarvel::impact
