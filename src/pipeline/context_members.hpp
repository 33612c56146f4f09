// The members of the context document "quarvel.context.v1" that hold the record's own texts, from "schema"
// to "fragments", listed once in document order over a walk (util/json_fields.hpp): the document writer
// runs the list with a `FieldWriter`, and the assembly with a `FieldScreen`, which screens those texts in
// place and counts what it replaced. The locate document shares the lists of a change's commit texts and
// other paths. The record is a template parameter, so the one list serves the const
// record that is written and the record that is screened. The members after the fragments (provenance,
// coverage, redactions, latency) hold no text of the record's own; their writers screen what they write.
#pragma once

#include "git/change_class.hpp"

namespace quarvel {

template <class Walk, class Fragment>
void context_fragment_members(Walk& w, Fragment& f) {
    w.text("path", f.path);
    w.text("lines", f.lines);
    if (f.role) w.text("role", *f.role);
    w.text("kind", f.kind);
    if (f.symbol) w.text("symbol", *f.symbol);
    if (f.content) w.text("content", f.content);
}

template <class Walk, class Fragments>
void context_fragments_member(Walk& w, Fragments& fragments) {
    w.objects("fragments", fragments, [](auto& item, auto& f) { context_fragment_members(item, f); });
}

// The commit texts of a change, as the context and locate documents both write them.
template <class Walk, class Document>
void commit_members(Walk& w, Document& d) {
    if (d.commit_message) w.text("commit_message", *d.commit_message);
    if (!d.commit_messages.empty()) w.texts("commit_messages", d.commit_messages);
    if (d.commit_count != 0) w.count("commit_count", d.commit_count);
}

// The change's paths other than its changed files, and the count of those the policy left out, as the
// context and locate documents both write them.
template <class Walk, class Document>
void other_path_members(Walk& w, Document& d) {
    if (!d.deleted_files.empty()) w.texts("deleted_files", d.deleted_files);
    if (!d.renamed_files.empty()) {
        w.objects("renamed_files", d.renamed_files, [](auto& e, auto& renamed) {
            e.text("from", renamed.first);
            e.text("to", renamed.second);
        });
    }
    if (!d.lockfile_changes.empty()) w.texts("lockfile_changes", d.lockfile_changes);
    if (!d.ignored_changes.empty()) w.texts("ignored_changes", d.ignored_changes);
    if (d.policy_excluded_count != 0) w.count("policy_excluded_count", d.policy_excluded_count);
}

// The members before the fragments.
template <class Walk, class Result>
void context_head_members(Walk& w, Result& r) {
    w.text("schema", r.schema);
    w.text("name", r.name);
    w.text("type", r.type);
    commit_members(w, r);
    if (!r.changed_files.empty()) w.texts("changed_files", r.changed_files);
    if (!r.changes.empty()) {
        w.objects("changes", r.changes, [](auto& e, auto& c) {
            e.text("path", c.path);
            e.text("class", change_class_name(c.change_class));
            e.boolean("represented", c.represented);
            if (c.no_fragments) e.boolean("no_fragments", true);
        });
    }
    other_path_members(w, r);
    w.count("fragment_count", r.fragment_count);
}

}  // namespace quarvel
