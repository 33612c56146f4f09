/*
 * Turns a scored state and the caller's range or symbol into the lookup tables the impact analysis
 * reads, and builds the import resolver from them. build_analysis_inputs indexes the fragments by
 * id, pairs code with tests along the graph's test edges, then counts definitions per name. Next
 * it gathers the repository's paths, from which the manifest directories and known paths follow,
 * and last it reads the revisions out of the range text. build_module_resolver works on the
 * finished result. Name counts are written and read through count_key, so both sides must keep
 * using it.
 */
#include "impact/analysis_inputs.hpp"

#include <algorithm>
#include <array>

#include "edges/graph.hpp"
#include "git/range.hpp"
#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "util/languages.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

const Fragment* AnalysisInputs::fragment(const FragmentId& id) const {
    auto it = fragment_by_id.find(id);
    return it == fragment_by_id.end() ? nullptr : it->second;
}

namespace {

// The '\0' keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would share a
// key. The name must already be lower-cased.
std::string name_count_key(std::string_view language, std::string_view lower_name) {
    std::string key(language);
    key.push_back('\0');
    key.append(lower_name);
    return key;
}

// In C and C++ a function's rivals are the functions of its name, not the tags or declarations.
std::string count_key(std::string_view language, FragmentKind kind, std::string_view name) {
    // For language "c", a function Foo gets the key "c()" '\0' "foo" and a struct Foo gets "c"
    // '\0' "foo", so neither raises the other's count.
    const bool function_space = is_c_like_language(language) && kind == FragmentKind::Function;
    return name_count_key(function_space ? std::string(language) + "()" : std::string(language), unicode_lower(name));
}

// Keeps first-seen order in the list while the set decides membership. One set may serve several
// lists, as long as it already holds what the list contains.
void push_unique(std::vector<std::string>& list, StringSet& seen, std::string_view path) {
    if (seen.insert(std::string(path)).second) list.emplace_back(path);
}

}  // namespace

// The language must be spelled as build_analysis_inputs stored it, with "" for a file of no known
// language. The name may come in any case, since count_key lowers it.
uint64_t AnalysisInputs::name_count(std::string_view language, std::string_view name, FragmentKind kind) const {
    auto it = definition_name_counts.find(count_key(language, kind, name));
    return it == definition_name_counts.end() ? 0 : it->second;
}

// With two or more commits, "main..dev" gives base main, head dev and the pair (main, dev); a lone
// "abc" gives base abc, no head and the pair (abc, HEAD). No text, or plain "HEAD", keeps the
// defaults.
RangeRevisions derive_range_revisions(const std::optional<std::string>& text, uint64_t commit_count) {
    RangeRevisions r;
    if (!text || *text == "HEAD") return r;
    std::pair<std::string, std::string> candidate;
    if (auto split = git::split_range(*text)) {
        r.base = split->first;
        r.head = split->second;
        // Base and head are copied above first, because this move empties the split.
        candidate = std::move(*split);
    } else {
        r.base = *text;
        candidate = {*text, "HEAD"};
    }
    if (commit_count >= 2) r.commit_range = std::move(candidate);
    return r;
}

// Names match whole and case-sensitively: "api/go.mod" adds "api", while "api/go.mod.bak" adds
// nothing.
StringSet manifest_directories(std::span<const std::string> paths) {
    static constexpr std::array<std::string_view, 12> names = {
        "go.mod",       "pom.xml",      "Gemfile",       "mix.exs",        "setup.py",       "deno.json",
        "Cargo.toml",   "package.json", "build.gradle",  "composer.json", "pyproject.toml", "build.gradle.kts"};
    StringSet dirs;
    for (const std::string& p : paths) {
        const std::optional<std::string_view> name = util::last_normal_component(p);
        for (std::string_view n : names)
            if (name == n) dirs.insert(std::string(util::directory_of(p)));
    }
    return dirs;
}

// The result points into the state and its fragments, so the state must outlive it and its
// fragments must not be moved or reallocated. The range and symbol texts are copied.
AnalysisInputs build_analysis_inputs(const ScoredState& state, std::optional<std::string_view> range,
                                     std::optional<std::string_view> symbol, std::optional<Instant> deadline) {
    AnalysisInputs in;
    in.state = &state;
    in.run = state.request ? state.request : git_request(DEFAULT_GIT_TIMEOUT_SECS);
    if (range) in.range = std::string(*range);
    if (symbol) in.symbol = std::string(*symbol);
    in.deadline = deadline;
    Request& run = *in.run;

    // Every pass over the fragments polls: a run that stops leaves the rest unindexed, as nothing after
    // the stop examines a definition.
    const std::span<const Fragment> fragments = state.scored.fragments;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!poll_run(run.stop, i, IMPACT_POLL_STRIDE)) break;
        const Fragment& f = fragments[i];
        auto [it, inserted] = in.fragment_by_id.try_emplace(f.id, &f);
        // Only a signature already in place is replaced; between two fragments of the same sort
        // the first stays.
        if (!inserted && is_signature_kind(it->second->kind) && !is_signature_kind(f.kind)) it->second = &f;
    }
    in.change = build_change_index(state.root, state.change.changed_files, state.change.change_summaries);

    const FragmentGraph& graph = state.scored.outcome.graph;
    for (const EdgeTriple& e : graph.edges) {
        if (e.category != EdgeCategory::TestEdge) continue;
        if (!stop_check(run.stop)) break;
        if (e.source >= graph.nodes.size() || e.target >= graph.nodes.size()) continue;
        const std::string_view a = graph.nodes[e.source].path_view();
        const std::string_view b = graph.nodes[e.target].path_view();
        const bool ta = is_test_path(std::string(a));
        const bool tb = is_test_path(std::string(b));
        // An edge counts only when exactly one end is a test. Its direction does not matter: the
        // non-test path becomes the key either way.
        if (ta == tb) continue;
        if (ta)
            in.test_file_of.try_emplace(std::string(b), std::string(a));
        else
            in.test_file_of.try_emplace(std::string(a), std::string(b));
    }

    // Holds symbol '\0' path, so a name defined twice in one file lists that path once, though its
    // count rises by two.
    StringSet defined_seen;
    // A file's fragments come one after another: whether it is a test file is asked once for them.
    std::string_view last_path;
    bool last_is_test = false;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!poll_run(run.stop, i, IMPACT_POLL_STRIDE)) break;
        const Fragment& f = fragments[i];
        if (i == 0 || f.path() != last_path) {
            last_path = f.path();
            last_is_test = is_test_path(std::string(last_path));
        }
        if (last_is_test) in.test_fragments.push_back(&f);
        if (!f.symbol || !is_counted_definition_kind(f.kind)) continue;
        const std::string language(language_for_file(f.path()).value_or(std::string_view{}));
        // A C declaration is left out of the count but still adds its path to defined_names below.
        // That map also keeps the symbol's case, unlike the count.
        if (!is_c_declaration(f)) ++in.definition_name_counts[count_key(language, f.kind, *f.symbol)];
        std::string pair_key = *f.symbol;
        pair_key.push_back('\0');
        pair_key.append(f.path());
        if (defined_seen.insert(std::move(pair_key)).second) in.defined_names[*f.symbol].emplace_back(f.path());
    }
    // Shared by all the path passes below, which is what keeps each path single across them. Of
    // the two parallel tasks only the listing one touches this set and source_paths; the other
    // writes just the file index.
    StringSet seen;
    // The fragments' file index is built while the repository's files are listed.
    pool::invoke([&] { in.files = build_impact_file_index(fragments, &run.stop); },
                 [&] {
                     // A stopped run examines no definition: it lists no files of the repository and keeps the
                     // fragments'.
                     if (!stop_check(run.stop)) return;
                     auto listed = list_source_files(git::git_of(run), state.root);
                     if (listed) {
                         for (const RepoPath& p : *listed) push_unique(in.source_paths, seen, p.text());
                     } else {
                         record_limit_reason(run.stop, limit_reason_for_git_error(listed.error().kind()));
                     }
                 });
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!poll_run(run.stop, i, IMPACT_POLL_STRIDE)) break;
        // Skips the path conversion for neighbouring fragments of one file; a path that returns
        // later is still caught by the set.
        if (i > 0 && fragments[i].path() == fragments[i - 1].path()) continue;
        push_unique(in.source_paths, seen, relative_path_lossy(state.root, std::string(fragments[i].path())));
    }
    // Taken before deleted and renamed paths join, so a manifest known only from those does not
    // mark its directory.
    in.manifest_dirs = manifest_directories(in.source_paths);
    // The copy must follow the last addition to source_paths. The set already holds every path
    // copied, so a deleted file that is still listed is not added again.
    in.known_paths = in.source_paths;
    for (const RepoPath& d : state.change.deleted_files) push_unique(in.known_paths, seen, d.text());
    for (const git::RenamePair& r : state.change.renamed_files) push_unique(in.known_paths, seen, r.from.bytes());

    // The state's resolved spec wins over the range the caller passed, which serves only when
    // there is none.
    const std::optional<std::string> range_text = state.change.resolved_spec ? state.change.resolved_spec : in.range;
    RangeRevisions revs = derive_range_revisions(range_text, state.change.commit_count);
    in.base_revision = std::move(revs.base);
    in.commit_range = std::move(revs.commit_range);
    // The name searches run at the right side of a two-dot or three-dot range, else on the working tree.
    if (range_text)
        if (auto split = git::split_range(*range_text)) in.head_revision = split->second;
    return in;
}

// Expects inputs from build_analysis_inputs: the run and state are dereferenced without a null
// check, and known_paths must be complete, as it decides whether the set is built.
ImportResolver build_module_resolver(const AnalysisInputs& in) {
    Request& run = *in.run;
    // The set of the known paths serves only the configurations' "extends" look-ups: a repository without
    // one (most, and every large C tree) does not build it.
    const bool any_config = std::any_of(in.known_paths.begin(), in.known_paths.end(),
                                        [](const std::string& p) { return is_ts_config_path(p); });
    const StringSet known_set =
        any_config ? StringSet(in.known_paths.begin(), in.known_paths.end()) : StringSet{};
    const git::GitRun git = git::git_of(run);
    return ImportResolver(in.root(), git, in.known_paths,
                          load_repository_ts_configs(git, in.root(), in.known_paths, known_set));
}

}  // namespace quarvel::impact
