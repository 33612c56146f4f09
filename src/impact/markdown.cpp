/*
 * Renders an impact report as Markdown text. The totals are counted first because the header line
 * needs them, then come the notes on files not fully analysed, and then either a short closing for
 * an empty report or one block per changed definition followed by the lists and legends. All
 * sections append to one string, which is redacted once at the end. Paths and symbols go through
 * code_span before they are appended, so new output that shows repository text should do the same.
 */
#include "impact/markdown.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "impact/vocabulary.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/markdown.hpp"
#include "util/sanitize.hpp"

namespace quarvel::impact {
namespace {

using util::code_span;

std::string num(uint64_t n) { return std::to_string(n); }

bool is_partial_parse(const UnanalysedFile& f) { return f.reason == UnanalysedReason::ParsePartial; }

std::string_view reason_message(const UnanalysedFile& f) {
    return parse_status_message(unanalysed_reason_word(f.reason));
}

// The line range is the engine's own text; the path and the symbol are the repository's.
std::string location(std::string_view path, const std::optional<std::string>& symbol, std::string_view lines) {
    std::string out = code_span(path);
    if (symbol) {
        out.append("::").append(code_span(*symbol)).append(" (").append(lines).append(")");
    } else {
        out.append(":").append(lines);
    }
    return out;
}

// A titled list whose items are repository texts (labels of definitions, lock file paths).
void titled(std::string& out, std::string_view title, std::span<const std::string> items, size_t max_shown,
            uint64_t omitted) {
    // Each item is wrapped on its own before the list is written; the limit and the omitted count
    // are passed on unchanged.
    std::vector<std::string> spans;
    spans.reserve(items.size());
    for (const std::string& s : items) spans.push_back(code_span(s));
    write_labelled_list(out, title, spans, max_shown, omitted);
}

// "deleted", or "renamed to " and the new path.
std::string stale_kind_text(std::string_view kind) {
    static constexpr std::string_view renamed = "renamed to ";
    // Only the part after the prefix is repository text, so "renamed to src/b.py" keeps its words
    // plain and puts src/b.py in a code span. Any other kind is returned as it is.
    if (kind.starts_with(renamed)) return std::string(renamed) + code_span(kind.substr(renamed.size()));
    return std::string(kind);
}

// Totals for the header, covering listed and omitted callers. Candidates count only as possible;
// untested is a part of callers, not an addition to it.
struct CallerCounts {
    uint64_t possible = 0;
    uint64_t callers = 0;
    uint64_t untested = 0;
};

// A caller reached through a registration is not counted as untested although it has no test link;
// caller_test_text gives it a wording of its own.
bool is_untested(const CallerEntry& c) { return !c.tested_by && !c.registered_by; }

CallerCounts count_callers(const ImpactReport& r) {
    CallerCounts n;
    for (const ChangedDefinition& d : r.changed) {
        for (const CallerEntry& c : d.callers) {
            if (c.evidence == Evidence::Candidate) {
                ++n.possible;
            } else {
                ++n.callers;
                if (is_untested(c)) ++n.untested;
            }
        }
    }
    // The truncated total is treated as holding candidates too, so they are moved from callers to
    // possible. With 5 callers and 2 candidates listed, 4 truncated and 3 of those candidates,
    // possible is 5 and callers is 5 + 4 - 3 = 6. The min keeps the unsigned subtraction from
    // wrapping below zero.
    n.possible += r.candidate_callers_omitted;
    n.callers += r.truncated;
    n.callers -= std::min(n.callers, r.candidate_callers_omitted);
    n.untested += r.omitted_untested_callers;
    return n;
}

// Names what was compared. Without an index tree it is the working tree or the given range; with
// one, the range text tells a staged run from a snapshot of some other tree.
std::string subject(const ImpactReport& r) {
    if (!r.index_tree) {
        if (!r.range || *r.range == "HEAD") return "uncommitted changes";
        return code_span(*r.range);
    }
    const std::string tree = r.index_tree->substr(0, 10);  // an object id
    if (r.range) {
        // Trimmed first, so " staged " still counts as staged. With no range at all an index tree
        // also reads as staged changes.
        const std::string_view t = trim_unicode_white_space(*r.range);
        if (t != "staged" && t != "--cached") return "the snapshot tree " + tree;
    }
    return "staged changes (index tree " + tree + ")";
}

void write_header(std::string& out, const ImpactReport& r, const CallerCounts& n) {
    // Built before the branch because the symbol header and the diff header end the same way.
    // Figures about test links appear only when tests are known, as zero links would otherwise say
    // nothing.
    std::string tail;
    if (r.tests_known) tail.append(", ").append(num(n.untested)).append(" without a static test link");
    if (n.possible > 0) tail.append(", ").append(num(n.possible)).append(" possible");
    if (r.tests_known && r.untested_definitions > 0)
        tail.append(", ").append(num(r.untested_definitions)).append(" changed definition(s) without a static test link");

    if (r.symbol) {
        out.append("quarvel impact for symbol ").append(code_span(*r.symbol)).append(": ");
        // Omitted definitions are added back, so the header gives the full number found and not
        // the number shown.
        out.append(num(r.changed.size() + r.omitted_definitions)).append(" definition(s)");
        out.append(header_file_notes(r, "file(s) naming it")).append(", ");
        out.append(header_caller_summary(r, n.callers, "")).append(tail).push_back('\n');
        return;
    }
    out.append("quarvel impact for ").append(subject(r)).append(": ");
    // Deleted files are part of the total and then named again in brackets: 3 listed, 1 omitted
    // and 2 deleted give "6 changed file(s) (2 deleted)". Untracked files stay outside this total.
    out.append(num(r.changed_files.size() + r.changed_files_omitted + r.deleted_files.size())).append(" changed file(s)");
    if (!r.deleted_files.empty()) out.append(" (").append(num(r.deleted_files.size())).append(" deleted)");
    if (const uint64_t k = r.untracked_files.size() + r.untracked_files_omitted; k > 0)
        out.append(", ").append(num(k)).append(" untracked");
    out.append(header_file_notes(r, "file(s)")).append(", ");
    // With unanalysed files the caller count holds only for the rest, and the suffix says so.
    const std::string_view suffix =
        r.unanalysed_files.empty() ? " outside the diff" : " outside the diff in the analysed files";
    out.append(header_caller_summary(r, n.callers, suffix)).append(tail).push_back('\n');
}

void write_notes(std::string& out, const ImpactReport& r) {
    std::vector<const UnanalysedFile*> whole, partial;
    // Splits the files by whether the parse was partial, since the two notes make different claims
    // about what is not counted.
    for (const UnanalysedFile& f : r.unanalysed_files) (is_partial_parse(f) ? partial : whole).push_back(&f);
    // The omitted count goes with this note alone; the partial note below passes 0, so it is not
    // reported twice.
    if (auto note = unanalysed_files_note(
            whole, "not analysed — definitions, callers and tests in them are not counted", r.unanalysed_files_omitted))
        out.append(*note).push_back('\n');
    if (auto note = unanalysed_files_note(
            partial, "analysed only in part — what sits on the lines the parse broke on is not counted", 0))
        out.append(*note).push_back('\n');
    if (r.withheld_files > 0) out.append("(the withheld files were not read: calls and tests in them are not counted)\n");
    // Any limit that was hit makes the caller list possibly incomplete, so all of them are joined
    // into one warning.
    if (!r.limits.empty()) {
        out.append("(partial: ");
        for (size_t i = 0; i < r.limits.size(); ++i) {
            if (i > 0) out.append(", ");
            out.append(limit_reason_name(r.limits[i]));
        }
        out.append("; callers may be missing)\n");
    }
}

void write_layout_and_untested(std::string& out, const ImpactReport& r) {
    titled(out, "Changed only in comments, formatting or position, which no caller sees (callers not traced):",
           r.layout_only, 8, r.layout_only_omitted);
    // Both lists below claim a missing test link, which has no basis when tests are not known.
    if (!r.tests_known) return;
    titled(out,
           r.limits.empty() ? "Changed, nothing calls them, no static test link:"
                            : "Changed, no caller found in this partial run, no static test link:",
           r.untested_unlisted, 8, 0);
    titled(out, "Changed, called only from inside the diff, no static test link:", r.untested_called_in_diff, 8, 0);
}

// Turns the known reason words of a candidate into readable text; a missing or unlisted reason
// falls back to the general label.
std::string_view possible_label(const std::optional<std::string>& reason) {
    if (reason) {
        if (*reason == "ambiguous_module") return "module ambiguous";
        if (*reason == "import_unresolved") return "import not resolved";
        if (*reason == "receiver_unresolved") return "receiver unresolved";
    }
    return "binding unresolved";
}

// The checks go from the strongest statement to the weakest: a test that reaches the caller, a
// registration, tests for its file, a search that found nothing, and last no tests to search.
// Changing the order would hide the more precise answer.
std::string caller_test_text(const CallerEntry& c, bool tests_known) {
    if (c.tested_by) {
        std::string t = "reachable from tests: " + code_span(*c.tested_by);
        if (c.tested_via) t.append(" via ").append(code_span(*c.tested_via));
        return t;
    }
    if (c.registered_by)
        return "registered by " + code_span("@" + *c.registered_by) +
               "; whatever reads that registry reaches it, which static test links do not follow";
    if (c.file_tested) return "no static test link (its file has tests)";
    if (tests_known) return "no static test link found";
    return "no test files in view";
}

// Writes one definition with its indented lines in a fixed order: unresolved callers, files that
// may hide callers, compatible call sites, callers, overflow per file, possible callers. The count
// of lines per calling file is limited so that one busy file cannot crowd out the others.
void write_definition_block(std::string& out, const ChangedDefinition& d, bool tests_known, MarkdownMode mode) {
    out.append("- ").append(location(d.path, d.symbol, d.lines));
    // A single commit is not worth a mark, so the tag starts at two.
    if (d.commits >= 2) out.append(" [touched by ").append(num(d.commits)).append(" commits]");
    if (d.untested && tests_known) out.append(" — no static test link");
    out.push_back('\n');
    if (d.unresolved) out.append("  - callers not resolved: ").append(*d.unresolved).push_back('\n');
    if (!d.missed_in.empty()) {
        out.append("  - callers may be missing: named in ").append(num(d.missed_in.size())).append(" file(s) not fully analysed: ");
        // Names at most two files, each with its first error line if there is one: with 5 files
        // the line gives the count 5, shows two and ends in "and 3 more".
        for (size_t i = 0; i < std::min<size_t>(2, d.missed_in.size()); ++i) {
            const UnanalysedFile& f = d.missed_in[i];
            if (i > 0) out.append(", ");
            out.append(code_span(f.path));
            if (!f.lines.empty()) out.append(":").append(num(f.lines.front()));
            out.append(" (").append(reason_message(f)).append(")");
        }
        if (d.missed_in.size() > 2) out.append(" and ").append(num(d.missed_in.size() - 2)).append(" more");
        out.push_back('\n');
    }
    if (d.compatible_callers > 0)
        out.append("  - ").append(num(d.compatible_callers))
            .append(" call site(s), signature-compatible: only fields or parameters with defaults were added\n");

    struct Overflow {
        uint64_t count = 0;
        uint64_t untested = 0;
    };
    // Counts the callers already printed per path, while overflow collects those past the third.
    // Five callers in one file give three lines and later "and 2 more call site(s)".
    std::map<std::string, uint64_t, std::less<>> shown;
    std::map<std::string, Overflow, std::less<>> overflow;  // sorted by path bytes
    std::vector<const CallerEntry*> possible;
    for (const CallerEntry& c : d.callers) {
        // Candidates are set aside before the per-file count, so they do not use up the three
        // lines of a path.
        if (c.evidence == Evidence::Candidate) {
            possible.push_back(&c);
            continue;
        }
        // Indexing creates the entry with 0 on the first caller of a path, and the reference lets
        // the branch below raise it in place.
        uint64_t& n = shown[c.path];
        if (n < 3) {
            ++n;
            out.append("  - ").append(c.relation == CallerRelation::Reference ? "referenced from " : "called from ");
            out.append(location(c.path, c.symbol, c.lines)).append(" — ").append(caller_test_text(c, tests_known));
            out.push_back('\n');
        } else {
            Overflow& o = overflow[c.path];
            ++o.count;
            if (is_untested(c)) ++o.untested;
        }
    }
    // Written after all listed callers, in path order, so the output does not depend on the order
    // in which the files overflowed.
    for (const auto& [path, o] : overflow) {
        out.append("  - and ").append(num(o.count)).append(" more call site(s) in ").append(code_span(path));
        if (tests_known && o.untested > 0) out.append(", ").append(num(o.untested)).append(" without a static test link");
        out.push_back('\n');
    }
    if (mode == MarkdownMode::Cli) {
        // The command line names up to three possible callers, the other mode only their number:
        // with 5 of them, Cli prints three and "and 2 more", the other mode "and 5 possible
        // caller(s)".
        for (size_t i = 0; i < std::min<size_t>(3, possible.size()); ++i) {
            const CallerEntry& c = *possible[i];
            out.append("  - possibly called from ").append(location(c.path, c.symbol, c.lines));
            out.append(" (").append(possible_label(c.reason)).append(")\n");
        }
        if (possible.size() > 3)
            out.append("  - and ").append(num(possible.size() - 3)).append(" more possible caller(s) whose binding is unresolved\n");
    } else if (!possible.empty()) {
        out.append("  - and ").append(num(possible.size())).append(" possible caller(s) whose binding is unresolved\n");
    }
}

// Header and notes come first in each case, so limits and unread files are visible even when the
// report is empty.
void render(std::string& out, const ImpactReport& r, MarkdownMode mode) {
    const CallerCounts n = count_callers(r);
    write_header(out, r, n);
    write_notes(out, r);
    if (r.empty) {
        if (r.changed_files.empty() && r.untracked_files.empty() && r.deleted_files.empty()) {
            // Files were withheld or not read, which the header has already said; claiming there
            // are no changes would contradict it.
            if (r.withheld_files > 0 || !r.unread_files.empty()) return;
            out.append("No changes to analyse.");
            // The hint fits only a comparison of the working tree with HEAD, so symbol runs, index
            // trees and other ranges leave it out.
            if (!r.symbol && !r.index_tree && (!r.range || *r.range == "HEAD"))
                out.append(" The working tree matches HEAD; HEAD~1..HEAD is the last commit.");
            out.push_back('\n');
            return;
        }
        // Skipped when only layout changes exist and no definition was traced, because then no
        // search for callers took place that could have come back empty.
        if (r.layout_only.empty() || r.traced_definitions != 0)
            out.append("No resolved static callers outside the diff in the analysed scope.\n");
        write_layout_and_untested(out, r);
        return;
    }
    for (const ChangedDefinition& d : r.changed) write_definition_block(out, d, r.tests_known, mode);
    // SIZE_MAX as the limit means the renderer itself sets no cap on this list; the same holds for
    // the stale references and contracts below.
    titled(out, "Lock files changed (dependency versions moved; what that reaches is not traced):", r.lockfile_changes,
           SIZE_MAX, 0);
    write_layout_and_untested(out, r);
    std::vector<std::string> stale;
    // An entry reads like "docs/x.md:12 names src/a.py (deleted)", with both paths in code spans.
    // These items are already wrapped, so they go to write_labelled_list directly and not through
    // titled, which would wrap them again.
    for (const StaleReference& s : r.stale_references)
        stale.push_back(code_span(s.path) + ":" + num(s.line) + " names " + code_span(s.target) + " (" +
                        stale_kind_text(s.kind) + ")");
    write_labelled_list(out, "Still naming a deleted or renamed path:", stale, SIZE_MAX, r.stale_references_omitted);
    std::vector<std::string> contracts;
    for (const ContractChange& c : r.contracts) {
        std::string item = std::string(contract_kind_word(c.kind)) + " " + code_span(c.path);
        if (c.symbol) item.append("::").append(code_span(*c.symbol));
        contracts.push_back(std::move(item));
    }
    write_labelled_list(out, "Contracts changed:", contracts, SIZE_MAX, r.contracts_omitted);
    // This number still includes omitted candidates, unlike the caller count of the header.
    if (r.truncated > 0)
        out.append("(").append(num(r.truncated)).append(" weaker caller(s) omitted to stay under ").append(num(r.budget))
            .append(" tokens; a larger budget (--budget, budget_tokens) lists them)\n");
    if (!r.changed.empty()) {
        // The two legends explain how far name matches and test links can be relied on, so each is
        // printed only if a listed caller makes use of it.
        bool by_name = false, tested = false;
        for (const ChangedDefinition& d : r.changed)
            for (const CallerEntry& c : d.callers) {
                by_name = by_name || c.evidence == Evidence::Name;
                tested = tested || c.tested_by.has_value();
            }
        if (by_name)
            out.append("Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved binding.\n");
        if (tested)
            out.append("Test links are static references within ").append(num(STATIC_TEST_LINK_HOPS))
                .append(" call hops, not execution coverage.\n");
    }
}

}  // namespace

std::string header_file_notes(const ImpactReport& r, std::string_view noun) {
    std::string out;
    if (r.withheld_files > 0) out.append(", ").append(num(r.withheld_files)).append(" ").append(noun).append(" withheld by ignore rules");
    for (const auto& [reason, count] : r.unread_files)
        out.append(", ").append(num(count)).append(" ").append(noun).append(" not read (").append(limit_reason_name(reason)).append(")");
    const uint64_t q = static_cast<uint64_t>(std::count_if(r.unanalysed_files.begin(), r.unanalysed_files.end(), is_partial_parse));
    // Omitted files count as not analysed, since their reason is not at hand here: 5 listed with 2
    // partial ones and 3 omitted give a total of 8, so 6 not analysed and 2 analysed only in part.
    const uint64_t total = r.unanalysed_files.size() + r.unanalysed_files_omitted;
    if (const uint64_t rest = total - q; rest > 0) out.append(", ").append(num(rest)).append(" not analysed");
    if (q > 0) out.append(", ").append(num(q)).append(" analysed only in part");
    return out;
}

std::string header_caller_summary(const ImpactReport& r, uint64_t callers, std::string_view suffix) {
    const auto unresolved = static_cast<uint64_t>(
        std::count_if(r.changed.begin(), r.changed.end(), [](const ChangedDefinition& d) { return d.unresolved.has_value(); }));
    std::string out;
    // The short form needs each listed definition to be unresolved and no caller counted. The test
    // for more than zero matters for an empty list, where 0 equals 0 and the text would wrongly
    // speak of unresolved callers.
    if (callers == 0 && unresolved > 0 && unresolved == r.changed.size()) {
        out = "callers unresolved";
    } else {
        out.append(num(callers)).append(" caller(s)").append(suffix);
        if (unresolved > 0) out.append(", callers unresolved for ").append(num(unresolved)).append(" symbol(s)");
    }
    // Appended to either form, so a count from a run that hit a limit is not read as complete.
    if (!r.limits.empty()) out.append(" found in a partial run");
    return out;
}

std::optional<std::string> unanalysed_files_note(std::span<const UnanalysedFile* const> files, std::string_view label,
                                                 uint64_t omitted) {
    if (files.empty()) return std::nullopt;
    struct Group {
        const UnanalysedFile* first;
        std::vector<std::string> entries;
    };
    // A vector and a linear search keep the groups in the order in which their first file
    // appeared.
    std::vector<Group> groups;
    for (const UnanalysedFile* f : files) {
        std::string entry = code_span(f->path);
        // Only a partial parse points at a line, the first one it broke on; otherwise the path
        // stands alone.
        if (is_partial_parse(*f) && !f->lines.empty()) entry.append(":").append(num(f->lines.front()));
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.first->reason == f->reason && g.first->language == f->language;
        });
        if (it == groups.end()) {
            groups.push_back({f, {}});
            // The iterator is taken anew because push_back may move the vector's storage.
            it = std::prev(groups.end());
        }
        it->entries.push_back(std::move(entry));
    }
    std::string out = "(";
    out.append(label).append(": ");
    for (size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        if (i > 0) out.append("; ");
        out.append(num(g.entries.size())).append(" ");
        out.append(g.first->language ? std::string_view(*g.first->language) : std::string_view("code"));
        out.append(" (").append(reason_message(*g.first)).append("): ");
        // A group is created together with its first entry, so this index is valid. Four files in
        // a group show the number 4, two paths and an ellipsis.
        out.append(g.entries[0]);
        if (g.entries.size() > 1) out.append(", ").append(g.entries[1]);
        if (g.entries.size() >= 3) out.append(", …");
    }
    if (omitted > 0) out.append(" and ").append(num(omitted)).append(" more");
    out.push_back(')');
    return out;
}

std::string render_impact_markdown(const ImpactReport& report, MarkdownMode mode) {
    std::string out;
    render(out, report, mode);
    // Runs last and over the finished text, so what any section appended passes through it; text
    // added after this call would not.
    redact_in_place(out);
    return out;
}

}  // namespace quarvel::impact
