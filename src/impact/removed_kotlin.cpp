#include "impact/removed_kotlin.hpp"

#include <algorithm>

#include "git/grep.hpp"
#include "git/source.hpp"
#include "impact/diff_membership.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/predicates.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

struct RemovedDeclaration {
    KotlinDeclaration declaration;
    std::string path;  // the current path, or the old one for a deleted file
    std::optional<std::string> package;
};

std::string span_text(uint32_t start, uint32_t end) { return std::to_string(start) + "-" + std::to_string(end); }

// Records why a current Kotlin file gave no facts: too large, or unreadable (bytes that are not UTF-8
// included). A read cut short by the deadline or a cancel was recorded as such by the reader, and a file read
// whole whose parse ran past the parser's time limit is no read failure: neither is recorded again.
void note_unread_kotlin_file(const ScoredState& state, Request& run, const std::string& path) {
    std::optional<LimitReason> why;
    const std::optional<std::string> bytes =
        read_source_bytes(git::git_of(run), join_repo_path(state.root, path).string(), state.root, why);
    if (bytes && is_valid_utf8(*bytes)) return;
    const LimitReason reason = why.value_or(LimitReason::ReadFailed);
    if (reason == LimitReason::FileTooLarge || reason == LimitReason::ReadFailed) record_file_limit(run.stop, reason, path);
}

// The declarations of the changed Kotlin files that the current files no longer hold.
std::vector<RemovedDeclaration> find_removed(const AnalysisInputs& in, KotlinResolver& resolver) {
    const ScoredState& state = *in.state;
    Request& run = *in.run;
    StringMap<std::string> old_path_of;
    for (const git::RenamePair& r : state.change.renamed_files) old_path_of.emplace(r.to.bytes(), r.from.bytes());
    StringSet deleted;
    for (const RepoPath& d : state.change.deleted_files) deleted.insert(d.text());
    std::vector<RemovedDeclaration> removed;
    for (const AbsPath& changed : state.change.changed_files) {
        if (!stop_check(run.stop)) break;
        const std::string path = changed.relative_text(state.root);
        const auto renamed = old_path_of.find(path);
        const std::string old_path = renamed == old_path_of.end() ? path : renamed->second;
        if (!is_kotlin_path(old_path)) continue;
        const SharedKotlinFacts old = kotlin_facts_at_revision(resolver, in.base_revision, old_path);
        if (!old) continue;
        SharedKotlinFacts current;
        if (!deleted.contains(path)) {
            current = kotlin_facts_for_path(resolver, path);
            // A file that is there but cannot be read does not mean its declarations are gone.
            if (!current) {
                note_unread_kotlin_file(state, run, path);
                continue;
            }
        }
        for (const KotlinDeclaration& d : old->declarations) {
            if (d.kind == "constructor") continue;
            if (current && std::any_of(current->declarations.begin(), current->declarations.end(),
                                       [&](const KotlinDeclaration& c) { return same_kotlin_declaration(c, d); }))
                continue;
            removed.push_back(RemovedDeclaration{d, path, old->package});
        }
    }
    return removed;
}

// The hits of every removed name (fixed strings) at the head revision, Kotlin files only, grouped by file in
// the order files first appear.
std::vector<std::pair<std::string, std::vector<uint32_t>>> kotlin_hits(const AnalysisInputs& in,
                                                                      const std::vector<RemovedDeclaration>& removed) {
    Request& run = *in.run;
    std::vector<std::string> names;
    for (const RemovedDeclaration& r : removed) names.push_back(r.declaration.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<std::string_view> revision;
    if (in.head_revision) revision = *in.head_revision;
    git::GitResult<git::GrepLines> found = git::grep_fixed_lines(git::git_of(*in.run), in.root(), names, revision);
    std::vector<std::pair<std::string, std::vector<uint32_t>>> by_file;
    if (!found.ok()) {
        record_limit_reason(run.stop, limit_reason_for_git_error(found.error().kind()));
        return by_file;
    }
    run.counters.record_withheld_paths(found.value().withheld);
    StringMap<size_t> slot;
    for (const git::GrepHit& hit : found.value().hits) {
        if (!is_kotlin_path(hit.path)) continue;
        auto [it, fresh] = slot.emplace(hit.path, by_file.size());
        if (fresh) by_file.emplace_back(hit.path, std::vector<uint32_t>{});
        by_file[it->second].second.push_back(hit.line);
    }
    return by_file;
}

// The named definition fragment (a definition kind other than Variable) of the file holding the line, with
// the fewest lines (the first on a tie).
const Fragment* caller_fragment(std::span<const Fragment* const> fragments, uint32_t line) {
    const Fragment* best = nullptr;
    for (const Fragment* f : fragments) {
        if (!f->symbol || !is_definition_kind(f->kind)) continue;
        if (f->start_line() > line || line > f->end_line()) continue;
        if (!best || f->end_line() - f->start_line() < best->end_line() - best->start_line()) best = f;
    }
    return best;
}

}  // namespace

std::vector<RemovedEntry> removed_kotlin_declarations(const AnalysisInputs& in, KotlinResolver& resolver) {
    std::vector<RemovedEntry> out;
    if (in.symbol_mode() || !stop_check(in.run->stop)) return out;
    const std::vector<RemovedDeclaration> removed = find_removed(in, resolver);
    if (removed.empty()) return out;
    const auto hits = kotlin_hits(in, removed);
    StringMap<std::string> stored_path;
    for (const auto& [path, fragments] : in.files.fragments) stored_path.emplace(relative_path_lossy(in.root(), path), path);

    for (const RemovedDeclaration& r : removed) {
        if (!stop_check(in.run->stop)) break;
        const KotlinDefinition definition{r.declaration, r.path, r.package};
        std::vector<CallerEntry> callers;
        for (const auto& [file, lines] : hits) {
            if (!stop_check(in.run->stop)) break;
            const auto stored = stored_path.find(file);
            const std::span<const Fragment* const> fragments =
                stored == stored_path.end() ? std::span<const Fragment* const>{} : in.files.fragments_of(stored->second);
            for (const uint32_t line : lines) {
                const BindingVerdict verdict = resolve_kotlin_reference(resolver, file, line, line, definition);
                if (verdict.kind() == BindingKind::Empty) continue;
                const Fragment* caller = caller_fragment(fragments, line);
                CallerEntry e;
                e.path = file;
                if (caller) e.symbol = caller->symbol;
                e.lines = caller ? span_text(caller->start_line(), caller->end_line()) : span_text(line, line);
                e.weight = 1.0;
                e.evidence = verdict.kind() == BindingKind::Bound ? Evidence::Resolved : Evidence::Candidate;
                if (verdict.kind() == BindingKind::Unresolved) e.reason = std::string(verdict.outcome.reason);
                e.relation = verdict.flag ? CallerRelation::Reference : CallerRelation::Call;
                e.sites = {line};
                callers.push_back(std::move(e));
            }
        }
        ChangedDefinition record;
        record.path = r.path;
        record.lines = span_text(r.declaration.start_line, r.declaration.end_line);
        record.kind = "removed";
        record.callers = merge_caller_entries(std::move(callers));
        record.symbol = r.declaration.name;
        std::optional<ContractChange> contract;
        if (r.declaration.effective_visibility == KotlinVisibility::Public)
            contract = ContractChange{r.path, r.declaration.name, ContractKind::RemovedApi};
        out.emplace_back(std::move(record), std::move(contract));
    }
    return out;
}

}  // namespace quarvel::impact
