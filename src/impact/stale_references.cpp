/*
 * Finds lines that still mention a path the change took away. The targets become fixed search
 * strings for a single grep, which is deliberately broad because stems and bare names hit many
 * unrelated lines. Each hit is then narrowed down: lines excused by the change itself are skipped,
 * and the remaining ones must hold a token that the path matcher accepts for some target. Per line
 * only the closest match is kept, and the two caps decide whether it is listed or merely counted
 * as omitted.
 */
#include "impact/stale_references.hpp"

#include <algorithm>

#include "edges/file_index.hpp"
#include "git/grep.hpp"
#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "impact/stale_paths.hpp"
#include "impact/vocabulary.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

std::vector<StaleTarget> stale_targets(const ScoredState& state) {
    std::vector<StaleTarget> targets;
    for (const RepoPath& d : state.change.deleted_files) targets.push_back({d.text(), "deleted"});
    for (const git::RenamePair& r : state.change.renamed_files)
        targets.push_back({r.from.bytes(), "renamed to " + r.to.bytes()});
    return targets;
}

std::vector<std::string> stale_search_patterns(std::span<const StaleTarget> targets) {
    std::vector<std::string> patterns;
    for (const StaleTarget& t : targets) {
        patterns.push_back(t.path);
        const std::string name(util::last_normal_component(t.path).value_or(std::string_view{}));
        if (!name.empty() && is_valid_utf8(name)) patterns.push_back(name);
        // Code is often imported without its extension, so the full file name alone would miss
        // "import util" for "util.py".
        if (has_code_extension(t.path)) {
            const std::string stem = edges::file_stem_string(t.path);
            if (!stem.empty() && is_valid_utf8(stem)) patterns.push_back(stem);
        }
    }
    // Sorting must come first, since unique drops only neighbouring repeats. Deleting "a/util.py"
    // and "b/util.py" yields "util.py" and "util" twice.
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

namespace {

// The target points into the list built by the running search, which must stay unchanged while
// matches are held. It is null only in a default-made value, and the comparison below must not be
// given one.
struct StaleMatch {
    StaleMatchKind kind = StaleMatchKind::None;
    const StaleTarget* target = nullptr;
};

// The smaller kind, then the smaller target path, then the smaller kind text.
bool better_stale_match(const StaleMatch& a, const StaleMatch& b) {
    // Falling through to path and text makes the winner independent of the order in which tokens
    // and targets are visited.
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.target->path != b.target->path) return a.target->path < b.target->path;
    return a.target->kind < b.target->kind;
}

bool is_comment_text(std::string_view line) {
    const std::string_view t = trim_start_unicode_white_space(line);
    // A '*' counts as a block comment's continuation only when a space follows or it stands alone,
    // so "*p = 0" remains code.
    return t.starts_with("#") || t.starts_with("//") || t.starts_with("/*") || t.starts_with("* ") || t == "*";
}

// A git path cannot hold a zero byte, so the separator keeps different pairs from producing the
// same key.
std::string pair_key(std::string_view path, std::string_view text) {
    std::string k(path);
    k.push_back('\0');
    k.append(text);
    return k;
}

}  // namespace

StaleReferences find_stale_references(const AnalysisInputs& in) {
    StaleReferences out;
    const ScoredState& state = *in.state;
    Request& run = *in.run;
    const std::vector<StaleTarget> targets = stale_targets(state);
    if (targets.empty()) return out;

    // A bare file name found in this set may mean a file that is still there, so the matcher does
    // not accept it as a reference to the target.
    StringSet file_names;
    if (auto listed = list_source_files(git::git_of(run), state.root); listed.ok()) {
        for (const RepoPath& p : *listed) {
            const std::string text = p.text();
            if (const auto name = util::last_normal_component(text)) file_names.insert(std::string(*name));
        }
    } else {
        record_limit_reason(run.stop, limit_reason_for_git_error(listed.error().kind()));
    }

    // The search is one git child over the whole tree: not started once the run has stopped.
    if (!stop_check(run.stop)) return out;
    const std::vector<std::string> patterns = stale_search_patterns(targets);
    std::optional<std::string_view> revision;
    if (in.head_revision) revision = *in.head_revision;
    auto grep = git::grep_fixed_lines(git::git_of(run), state.root, patterns, revision);
    if (!grep) {
        record_limit_reason(run.stop, limit_reason_for_git_error(grep.error().kind()));
        return out;
    }
    run.counters.record_withheld_paths(grep->withheld);

    // Hits inside the new file of a rename are skipped altogether, whichever target they name.
    StringSet renamed_to;
    for (const git::RenamePair& r : state.change.renamed_files) renamed_to.insert(r.to.bytes());
    // Keyed by path and trimmed text, so a removed line is recognised again in the same file even
    // when its indentation changed.
    StringSet removed_lines;
    for (const ChangeRun& h : state.change.change_summaries)
        for (const std::string& line : h.removed_lines) removed_lines.insert(pair_key(h.path, trim_unicode_white_space(line)));

    StringMap<uint64_t> per_file;
    for (const git::GrepHit& hit : grep->hits) {
        if (!stop_check(run.stop)) break;
        if (renamed_to.contains(hit.path)) continue;
        // A hit equal to a line removed from the same file is dropped if the file is not code or
        // the line is a comment. A code line that was merely re-indented is still reported.
        if (!removed_lines.empty() && removed_lines.contains(pair_key(hit.path, trim_unicode_white_space(hit.text))))
            if (!has_code_extension(hit.path) || is_comment_text(hit.text)) continue;
        std::optional<StaleMatch> best;
        for (const util::Match& m : path_token_pattern().find_all(hit.text)) {
            const util::Span span = m.whole();
            for (const StaleTarget& t : targets) {
                // A file that exists at the target's own path is not reported for naming itself.
                if (t.path == hit.path) continue;
                const TokenReference token{hit.text, span.begin, span.end, hit.path, &file_names};
                const StaleMatch match{match_stale_path_reference(token, t.path), &t};
                if (match.kind != StaleMatchKind::None && (!best || better_stale_match(match, *best))) best = match;
            }
        }
        if (!best) continue;
        uint64_t& count = per_file[hit.path];
        // The loop goes on after a cap is reached so that the omitted count covers the later hits
        // too. A file with 10 matching lines, while the total has room, lists 8 and adds 2 to the
        // count.
        if (count >= STALE_REFERENCES_PER_FILE || out.references.size() >= STALE_REFERENCES_TOTAL) {
            ++out.omitted;
            continue;
        }
        out.references.push_back(StaleReference{hit.path, hit.line, best->target->path, best->target->kind});
        ++count;
    }
    return out;
}

}  // namespace quarvel::impact
