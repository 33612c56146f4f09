#include "impact/removed_callers.hpp"

#include "git/grep.hpp"
#include "impact/diff_membership.hpp"
#include "impact/name_hits.hpp"
#include "impact/predicates.hpp"
#include "git/source.hpp"
#include "impact/public_api.hpp"
#include "impact/removed_binding.hpp"
#include "impact/removed_definitions.hpp"
#include "edges/semantic/cfamily.hpp"
#include "impact/stale_paths.hpp"
#include "impact/vocabulary.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/markdown.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/vocabularies.hpp"
#include "util/text.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

using git::GrepHit;

// The distinct words of a line: runs of ASCII letters and digits, '_', '$' and Unicode letters and digits.
StringSet line_words(std::string_view text) {
    StringSet words;
    for (std::string_view w : word_runs(text, U"$")) words.emplace(w);
    return words;
}

// The hit text less leading white space and a leading "pub(crate) " or "pub ".
std::string_view rust_use_text(std::string_view text) {
    std::string_view t = trim_start_unicode_white_space(text);
    if (t.starts_with("pub(crate) ")) {
        t.remove_prefix(11);
    } else if (t.starts_with("pub ")) {
        t.remove_prefix(4);
    }
    return t;
}

bool under_directory(std::string_view path, std::string_view dir) {
    const auto p = util::normal_components(path);
    const auto d = util::normal_components(dir);
    return d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin());
}

// Whether the file's own definitions take the name. In C and C++ a prototype declares another file's function
// and defines nothing; a declaration of a variable of the name does.
bool defines_name(std::span<const Fragment* const> fragments, std::string_view name, bool c_family) {
    for (const Fragment* f : fragments) {
        if (!f->symbol || *f->symbol != name) continue;
        if (c_family && is_signature_kind(f->kind)) continue;
        if (c_family && f->kind == FragmentKind::Declaration &&
            !c_declares_variable(*code_text(f->path(), f->content_view()), name))
            continue;
        return true;
    }
    return false;
}

// Where C and C++ callers of a removed function find the name still defined: a definition with external
// linkage in another file takes the callers whose lookup reaches its namespace (in C, every caller); a macro or
// a `static` function binds it in its own file and in the files that include that one.
struct CLiveDefinitions {
    std::vector<std::vector<std::string>> external_scopes;  // the namespaces of each external definition
    std::vector<std::string> binding_files;
};

CLiveDefinitions c_live_definitions(HitFiles& files, const RemovedDefinition& def,
                                    std::span<const GrepHit* const> hits) {
    CLiveDefinitions live;
    StringSet seen;
    for (const GrepHit* h : hits) {
        if (!edges::is_c_family_path(h->path) || !seen.insert(h->path).second) continue;
        const std::optional<std::string_view> code = files.code_lines(h->path, 1, UINT32_MAX);
        if (!code) continue;
        const CNameDefinitions found = c_name_definitions(*code, def.name);
        if (h->path != def.path)
            for (uint32_t line : found.external_lines) live.external_scopes.push_back(c_namespaces_at(*code, line));
        if (found.macro || found.internal_function) live.binding_files.push_back(h->path);
    }
    return live;
}

// What the headers a C++ file includes name in their using-directives and using-declarations of a name at
// their file scope, which every file including them sees: read once per file.
class IncludedUsings {
public:
    IncludedUsings(HitFiles& files, std::string_view name) : files_(files), name_(name) {}

    const std::vector<std::vector<std::string>>& of(std::string_view path) {
        auto it = by_path_.find(path);
        if (it != by_path_.end()) return it->second;
        std::vector<std::vector<std::string>> named;
        for (const std::string& header : files_.included_files(path)) {
            const std::optional<std::string_view> code = files_.code_lines(header, 1, UINT32_MAX);
            if (!code) continue;
            CLookup at_end = c_lookup_at(*code, UINT32_MAX, name_);
            for (auto& n : at_end.named) named.push_back(std::move(n));
        }
        return by_path_.emplace(std::string(path), std::move(named)).first->second;
    }

private:
    HitFiles& files_;
    std::string name_;
    StringMap<std::vector<std::vector<std::string>>> by_path_;
};

// Whether a C or C++ occurrence of the name finds one of the external definitions left: written alone, where the
// file's unqualified lookup there reaches the definition's namespace (a namespace around the line, or one a
// using-directive of the file or of a header it includes names); qualified, where its qualifier names that
// namespace.
bool c_reaches_live_definition(const CLiveDefinitions& live, IncludedUsings& included, std::string_view path,
                               std::string_view code, uint32_t line, std::string_view line_code, size_t at,
                               std::string_view name) {
    if (live.external_scopes.empty()) return false;
    std::string qualifier;
    switch (c_occurrence(line_code, at, qualifier)) {
        case COccurrence::Member:
            return false;
        case COccurrence::Qualified:
            return std::any_of(live.external_scopes.begin(), live.external_scopes.end(), [&](const auto& scope) {
                return qualifier.empty() ? scope.empty() : !scope.empty() && scope.back() == qualifier;
            });
        case COccurrence::Plain:
            break;
    }
    CLookup lookup = c_lookup_at(code, line, name);
    const auto reached = [&] {
        return std::any_of(live.external_scopes.begin(), live.external_scopes.end(),
                           [&](const auto& scope) { return lookup.reaches(scope); });
    };
    if (reached()) return true;
    lookup.named = included.of(path);
    return reached();
}

// Whether a C or C++ occurrence of a removed function's name may refer to it: a member's name only for a
// member function (after "." or "->", its class's qualifier, or unqualified inside its class's code), a free
// function's name alone or qualified by one of its namespaces.
bool c_occurrence_may_name(std::string_view line, size_t at, const RemovedDefinition& def, bool inside_owner) {
    std::string qualifier;
    const COccurrence where = c_occurrence(line, at, qualifier);
    if (def.owner) {
        if (where == COccurrence::Member) return true;
        if (where == COccurrence::Qualified) return qualifier == *def.owner;
        return inside_owner;
    }
    if (where == COccurrence::Member) return false;
    if (where == COccurrence::Qualified)
        return qualifier.empty() || std::find(def.namespaces.begin(), def.namespaces.end(), qualifier) != def.namespaces.end();
    return true;
}

// Whether the hit lies in the code of the owner class: the class's own body, or a method whose head
// qualifies its name with the class ("void Shape::grow() {").
bool inside_owner_code(std::span<const Fragment* const> fragments, uint32_t line, std::string_view owner) {
    for (const Fragment* f : fragments) {
        if (f->start_line() > line || f->end_line() < line || !f->symbol) continue;
        if (*f->symbol == owner) return true;
        const std::string_view head = util::first_line(f->content_view());
        if (c_head_qualifier(head, *f->symbol) == owner) return true;
    }
    return false;
}

std::vector<GrepHit> search_names(const ScoredState& state, const std::vector<RemovedDefinition>& removed,
                                  std::optional<std::string_view> revision) {
    Request& ctx = *state.request;
    std::vector<std::string> names;
    for (const RemovedDefinition& r : removed) names.push_back(r.name);
    const git::PatternFile patterns = git::write_pattern_file(names);
    std::vector<std::string> args = {"grep", "-n", "-z", "-I", "-F", "-w", "-m", std::to_string(REMOVED_NAME_HITS_PER_FILE)};
    args.insert(args.end(), patterns.args().begin(), patterns.args().end());
    if (revision) args.emplace_back(*revision);
    args.emplace_back("--");
    for (std::string_view ext : CODE_EXTENSIONS()) args.push_back(":(glob,icase)**/*" + std::string(ext));
    git::GitResult<git::GrepLines> found = git::grep_lines(git::git_of(ctx), state.root, args, revision);
    if (!found.ok()) {
        record_limit_reason(ctx.stop, limit_reason_for_git_error(found.error().kind()));
        return {};
    }
    ctx.counters.record_withheld_paths(found.value().withheld);
    return std::move(found.value().hits);
}

}  // namespace

CallerRelation relation_after(std::string_view after) noexcept {
    const std::string_view a = trim_start_unicode_white_space(after);
    if (a.starts_with('(') || (a.size() >= 3 && a.starts_with("?.("))) return CallerRelation::Call;
    return CallerRelation::Reference;
}

std::vector<RemovedEntry> search_callers_by_name(const ScoredState& state,
                                                 const StringMap<StringSet>& definition_files_by_name,
                                                 std::string_view base_revision,
                                                 std::optional<std::string_view> search_revision,
                                                 const ChangeIndex& change_index, ImportResolver& resolver,
                                                 std::span<const std::string> source_paths) {
    std::vector<RemovedEntry> out;
    if (!state.request) return out;
    Request& ctx = *state.request;
    const std::vector<RemovedDefinition> removed = removed_definitions(state, base_revision);
    // The name search is one git child over the tree: not started once the run has stopped.
    if (removed.empty() || !stop_check(ctx.stop)) return out;

    HitFiles files(state, source_paths);
    StringMap<std::vector<const GrepHit*>> hits_by_name;
    for (const RemovedDefinition& r : removed) hits_by_name.try_emplace(r.name);
    const std::vector<GrepHit> hits = search_names(state, removed, search_revision);
    // The passes over the hits and over every fragment poll: a stopped run examines no removed name.
    uint64_t step = 0;
    for (const GrepHit& hit : hits) {
        if (!poll_run(ctx.stop, step++, IMPACT_POLL_STRIDE)) return out;
        for (const std::string& word : line_words(hit.text))
            if (auto it = hits_by_name.find(word); it != hits_by_name.end()) it->second.push_back(&hit);
    }

    StringMap<std::vector<const Fragment*>> indexed;
    for (const Fragment& f : state.scored.fragments) {
        if (!poll_run(ctx.stop, step++, IMPACT_POLL_STRIDE)) return out;
        if (!is_definition_kind(f.kind) || !f.symbol) continue;
        indexed[relative_path_lossy(state.root, std::string(f.path()))].push_back(&f);
    }
    const auto fragments_of = [&](std::string_view path) -> std::span<const Fragment* const> {
        auto it = indexed.find(path);
        if (it == indexed.end()) return {};
        return it->second;
    };

    for (const RemovedDefinition& def : removed) {
        if (!stop_check(ctx.stop)) break;
        ChangedDefinition entry;
        entry.path = def.path;
        entry.symbol = def.name;
        entry.lines = def.lines;
        entry.kind = "removed";
        std::vector<const GrepHit*> def_hits = std::move(hits_by_name[def.name]);
        if (def_hits.size() > MAX_REMOVED_NAME_HITS) {
            entry.unresolved = util::code_span(def.name) + " is a whole word on " + std::to_string(def_hits.size()) +
                               " or more lines of code; too common to trace by name";
            def_hits.clear();
        }
        const StringSet* alternatives = nullptr;
        if (auto it = definition_files_by_name.find(def.name); it != definition_files_by_name.end() && !it->second.empty())
            alternatives = &it->second;
        const std::string& p = def.path;
        const std::string stem(util::file_stem(p));
        const std::string_view rust = main_extension(LanguageId::rust);
        StringSet foreign_use;
        if (!stem.empty()) {
            for (const GrepHit* h : def_hits)
                if (h->path.ends_with(rust) && rust_use_text(h->text).starts_with("use ") &&
                    h->text.find(stem + "::") == std::string::npos)
                    foreign_use.insert(h->path);
        }
        const bool p_binding = binding_language_for_path(p) != BindingLanguage::None;
        const bool p_c_family = edges::is_c_family_path(p);
        CLiveDefinitions live;
        if (p_c_family && !def.owner) live = c_live_definitions(files, def, def_hits);
        IncludedUsings included(files, def.name);
        std::vector<CallerEntry> callers;
        for (const GrepHit* h : def_hits) {
            const std::string& q = h->path;
            if (!has_code_extension(q)) continue;
            if (q.ends_with(rust)) {
                if (rust_use_text(h->text).starts_with("use ") || foreign_use.contains(q)) continue;
                if (!def.is_public && q != p) {
                    std::optional<std::string> module_dir;
                    if (stem == "mod" || stem == "lib" || stem == "main") {
                        if (const std::string_view dir = util::directory_of(p); !dir.empty()) module_dir = std::string(dir);
                    } else {
                        module_dir = std::string(strip_file_extension(p));
                    }
                    if (!module_dir || !under_directory(q, *module_dir)) continue;
                }
            }
            const bool q_binding = binding_language_for_path(q) != BindingLanguage::None;
            const bool c_family = p_c_family && edges::is_c_family_path(q);
            if (!c_family && !live.external_scopes.empty()) continue;
            if (!q_binding || !p_binding) {
                if (runtime_family(q) != runtime_family(p)) continue;
                if (defines_name(fragments_of(q), def.name, c_family)) continue;
            } else if (!file_imports_name_from(resolver, q, h->text, def.name, p)) {
                if (!def.owner) {
                    if (q != p) continue;
                } else if (!file_imports_name_from(resolver, q, h->text, *def.owner, p) && q != p) {
                    continue;
                }
            }
            if (alternatives) {
                if (!q_binding) {
                    bool qualified_elsewhere = false;
                    for (const std::string& alt : *alternatives)
                        if (name_qualified_by_stem(def.name, h->text, alt)) {
                            qualified_elsewhere = true;
                            break;
                        }
                    if (qualified_elsewhere && !name_qualified_by_stem(def.name, h->text, p)) continue;
                } else if (!file_imports_name_from(resolver, q, h->text, def.name, p)) {
                    continue;
                }
            }
            if (c_family && std::any_of(live.binding_files.begin(), live.binding_files.end(),
                                        [&](const std::string& d) { return files.includes(q, d); }))
                continue;
            // The line as its whole file reads: a line inside a block comment or a docstring holds no code.
            const std::optional<std::string_view> file_line = files.code_line(q, h->line);
            const SharedString code = file_line ? make_shared_string(std::string(*file_line)) : code_text(q, h->text);
            if (is_import_line(*code)) continue;
            const Fragment* enclosing = nullptr;
            for (const Fragment* f : fragments_of(q)) {
                if (f->start_line() > h->line || f->end_line() < h->line) continue;
                const auto span = [](const Fragment* x) { return uint64_t{x->end_line()} - x->start_line(); };
                if (!enclosing || span(f) < span(enclosing)) enclosing = f;
            }
            size_t at = find_whole_reference_name(*code, def.name);
            if (c_family) {
                const bool inside_owner = def.owner && inside_owner_code(fragments_of(q), h->line, *def.owner);
                while (at != std::string_view::npos && (!c_occurrence_may_name(*code, at, def, inside_owner) ||
                                                        c_declares_function(*code, at, def.name)))
                    at = find_whole_reference_name(*code, def.name, at + def.name.size());
                // A variable, parameter or member of the name declared in the code around the line hides it.
                const std::optional<std::string_view> around =
                    enclosing ? files.code_lines(q, enclosing->start_line(), enclosing->end_line()) : file_line;
                if (at != std::string_view::npos && around && c_declares_variable(*around, def.name)) continue;
                const std::optional<std::string_view> whole = files.code_lines(q, 1, UINT32_MAX);
                if (at != std::string_view::npos && whole &&
                    c_reaches_live_definition(live, included, q, *whole, h->line, *code, at, def.name))
                    continue;
            }
            if (at == std::string_view::npos) continue;
            if (enclosing) {
                if (overlaps_change(change_index, enclosing->id) && enclosing->start_line() == enclosing->end_line())
                    continue;
                if (enclosing->symbol == def.name && enclosing->start_line() == h->line) continue;
            }
            CallerEntry caller;
            caller.path = q;
            const uint32_t first = enclosing ? enclosing->start_line() : h->line;
            const uint32_t last = enclosing ? enclosing->end_line() : h->line;
            caller.lines = std::to_string(first) + "-" + std::to_string(last);
            if (enclosing) caller.symbol = enclosing->symbol;
            caller.sites = {h->line};
            caller.evidence = Evidence::Name;
            caller.relation = relation_after(std::string_view(*code).substr(at + def.name.size()));
            caller.weight = 1.0;
            callers.push_back(std::move(caller));
        }
        entry.callers = merge_caller_entries(std::move(callers));
        std::optional<ContractChange> contract;
        if (def.is_public && rust_module_is_public(ctx, join_repo_path(state.root, p).string()))
            contract = ContractChange{p, def.name, ContractKind::RemovedApi};
        out.emplace_back(std::move(entry), std::move(contract));
    }
    return out;
}

}  // namespace quarvel::impact
