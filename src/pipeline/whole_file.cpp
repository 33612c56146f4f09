#include "pipeline/whole_file.hpp"

#include <algorithm>
#include <filesystem>

#include "fragmentation.hpp"
#include "git/batch_reader.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/source.hpp"
#include "parsers/core.hpp"
#include "parsers/signatures.hpp"
#include "pipeline/change_set.hpp"
#include "pipeline/changed_files.hpp"
#include "pipeline/commit_texts.hpp"
#include "pipeline/git_interruption.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/path_filters.hpp"
#include "pipeline/removed_files.hpp"
#include "pipeline/result_assembly.hpp"
#include "util/limits_report.hpp"
#include "util/path_compare.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/secret_paths.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

struct IgnoredChanges {
    std::vector<RepoPath> ignored;
    uint64_t policy_excluded_count = 0;
};

PathFilter in_path_set(StringSet set) {
    return [s = std::make_shared<const StringSet>(std::move(set))](std::string_view p) { return s->contains(p); };
}

// The run's coverage limited to the changed files; none when nothing was cut short.
std::optional<LimitsReport> changed_files_coverage(Request& run, std::span<const std::string> changed) {
    return limits_report(run.stop, run.counters, {}, in_path_set(StringSet(changed.begin(), changed.end())));
}

git::GitResult<DiffContextResult> empty_full_result(std::string_view root, std::optional<std::string_view> spec,
                                                    std::span<const std::string> paths,
                                                    std::span<const AbsPath> names, IgnoredChanges ignored,
                                                    Request& run) {
    auto dr = deleted_and_renamed_files(git::git_of(run), root, spec, paths, &run.stop);
    if (!dr.ok()) return std::move(dr).error();
    DiffContextResult result = empty_context_result(root);
    result.deleted_files = path_texts(dr->deleted_files);
    result.renamed_files = renamed_file_texts(dr->renamed_files);
    result.ignored_changes = path_texts(ignored.ignored);
    result.policy_excluded_count = ignored.policy_excluded_count;
    const auto notes = ignored_change_notes(root, names, {}, {}, {});
    record_unrepresented_changes(result, notes, changed_files_without_fragments(root, names, {}));
    screen_context_result(result);
    // An answer git could not give (an ignore query, a listing stopped at the deadline) is said, not
    // passed off as a complete empty result.
    result.coverage = changed_files_coverage(run, result.changed_files);
    return result;
}

}  // namespace

std::vector<Fragment> fragments_of_paths(std::span<const Fragment> fragments, std::span<const AbsPath> paths) {
    StringSet wanted;
    for (const AbsPath& p : paths) wanted.insert(p.bytes());
    std::vector<Fragment> out;
    for (const Fragment& f : fragments)
        if (wanted.contains(f.path())) out.push_back(f);
    std::stable_sort(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) {
        if (a.path() != b.path()) return a.path() < b.path();
        return a.start_line() < b.start_line();
    });
    return out;
}

void count_fragment_tokens(std::span<Fragment> fragments) { count_fragment_tokens_leaf(fragments); }

namespace {

git::GitResult<DiffContextResult> whole_file_context_under(const RequestPtr& run, std::string_view root_dir,
                                                           std::optional<std::string_view> diff_range,
                                                           std::span<const std::string> paths, bool no_content);

}  // namespace

git::GitResult<DiffContextResult> whole_file_context(std::string_view root_dir,
                                                     std::optional<std::string_view> diff_range,
                                                     std::span<const std::string> paths, bool no_content,
                                                     uint64_t timeout) {
    // One request for the whole road: every git child and the parse share its deadline and cancel state.
    const RequestPtr run = request_for_timeout(timeout);
    auto result = whole_file_context_under(run, root_dir, diff_range, paths, no_content);
    // Out of time or cancelled before the change was read: nothing to present, and the result says why.
    if (!result.ok() && absorb_git_interruption(stop_of(run), result.error())) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(fs::path(std::string(root_dir)), ec);
        DiffContextResult empty = empty_context_result(ec ? std::string(root_dir) : canonical.string());
        empty.coverage = changed_files_coverage(*run, {});
        return empty;
    }
    return result;
}

namespace {

git::GitResult<DiffContextResult> whole_file_context_under(const RequestPtr& run, std::string_view root_dir,
                                                           std::optional<std::string_view> diff_range,
                                                           std::span<const std::string> paths, bool no_content) {
    auto opened = open_repository(git::git_of(*run), root_dir, paths);
    if (!opened.ok()) return std::move(opened).error();
    const std::string& root = opened->root;
    const std::vector<std::string>& rel = opened->paths;
    auto resolved = git::resolve_range(git::git_of(*run), root, diff_range);
    if (!resolved.ok()) return std::move(resolved).error();
    std::optional<std::string_view> spec;
    if (resolved->spec) spec = *resolved->spec;
    const bool include_untracked = !spec || resolved->window || spec->find("..") == std::string_view::npos;

    auto changed = changed_files_with_hunks(git::git_of(*run), root, spec, rel, include_untracked, stop_of(run));
    if (!changed.ok()) return std::move(changed).error();
    std::vector<git::Hunk>& hunks = changed->hunks;
    std::vector<AbsPath>& untracked = changed->untracked_files;

    std::optional<HunkFilter> filtered = filter_changed_hunks(git::git_of(*run), root, hunks, stop_of(run));
    if (!filtered) return git::GitError::cancelled();
    const StringSet& secret = filtered->secret;
    const StringSet& asked = filtered->asked;
    git::IgnoreMap& ignore_map = filtered->ignore_map;
    StringSet& policy_ignored = filtered->split.policy_ignored;
    IgnoredChanges ignored{std::move(filtered->split.ignored), secret.size() + policy_ignored.size()};
    if (hunks.empty()) {
        auto names = changed_paths_by_name(git::git_of(*run), root, spec, rel, untracked, stop_of(run));
        if (!names.ok()) return std::move(names).error();
        return empty_full_result(root, spec, rel, names.value(), std::move(ignored), *run);
    }

    auto listed = git::diff_changed_paths(git::git_of(*run), root, spec, rel);
    if (!listed.ok()) return std::move(listed).error();
    std::vector<AbsPath> names = std::move(listed).value();
    names.insert(names.end(), untracked.begin(), untracked.end());
    auto removed = removed_paths(git::git_of(*run), root, spec, rel, nullptr);
    if (!removed.ok()) return std::move(removed).error();
    ignore_names_without_hunks(git::git_of(*run), root, names, asked, ignore_map, ignored.ignored, policy_ignored);
    ignored.policy_excluded_count = secret.size() + policy_ignored.size();
    CanonicalPaths folders;
    std::erase_if(names, [&](const AbsPath& name) {
        const std::string& n = name.bytes();
        return path_is_secret(n) || relpath_in_set(root, n, ignore_map) || canonical_path_in_set(removed.value(), n, folders);
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const AbsPath& a, const AbsPath& b) { return same_path(a.bytes(), b.bytes()); }),
                names.end());
    if (names.empty()) return empty_full_result(root, spec, rel, {}, std::move(ignored), *run);

    std::optional<std::string> base, head;
    if (spec) {
        if (auto split = git::split_range(*spec)) {
            base = std::move(split->first);
            head = std::move(split->second);
        }
    }
    const std::vector<std::string> revisions = distinct_revisions(base, head);

    git::BlobBatchReader reader{run->stop, root};
    use_source(run->services, open_range_source(run->stop, root, spec), root);
    FragmentIdSet seen;
    std::vector<Fragment> fragments =
        parse_files_within_budget(path_bytes(names), root, revisions, seen, &reader, true, *run, hunks);
    count_fragment_tokens(fragments);
    std::vector<Fragment> signatures = signature_fragments(fragments);
    count_fragment_tokens(signatures);
    fragments.insert(fragments.end(), std::make_move_iterator(signatures.begin()),
                     std::make_move_iterator(signatures.end()));

    std::stable_sort(names.begin(), names.end(),
                     [](const AbsPath& a, const AbsPath& b) { return path_order_less(a.bytes(), b.bytes()); });
    const FragmentIdSet core = map_hunks_to_core_fragments(hunks, fragments);
    std::vector<Fragment> presented = fragments_of_paths(fragments, names);
    reader.close();

    std::optional<std::string> commit_message;
    if (head) commit_message = first_nonempty_line(commit_message_of(git::git_of(*run), root, *head).value_or(std::string()));
    auto dr = deleted_and_renamed_files(git::git_of(*run), root, spec, rel, stop_of(run));
    if (!dr.ok()) return std::move(dr).error();

    ContextChangeLists lists;
    lists.change_notes = ignored_change_notes(root, names, hunks, {}, fragments);
    for (const AbsPath& n : names) lists.changed_files.push_back(n.relative_text(root));
    lists.deleted_files = path_texts(dr->deleted_files);
    lists.renamed_files = renamed_file_texts(dr->renamed_files);
    lists.ignored_changes = path_texts(ignored.ignored);
    lists.commit_message = std::move(commit_message);
    lists.no_fragment_files = changed_files_without_fragments(root, names, fragments);
    lists.policy_excluded_count = ignored.policy_excluded_count;
    std::vector<std::string> changed_texts = lists.changed_files;
    DiffContextResult result =
        assemble_context_result(root, presented, no_content, core, FragmentIdSet{}, ScoreMap{}, std::move(lists));
    result.coverage = changed_files_coverage(*run, changed_texts);
    return result;
}

}  // namespace

}  // namespace quarvel
