#include "hook/git_classify.hpp"

#include <algorithm>
#include <array>

#include "hook/git_options.hpp"
#include "hook/shell_parse.hpp"

namespace quarvel::hook {
namespace {

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 20> STATE_CHANGING{
    "rm",    "mv",     "am",     "add",    "pull",     "stage",     "reset",       "stash",        "apply", "merge",
    "clean", "switch", "revert", "rebase", "restore",  "checkout",  "read-tree",   "cherry-pick", "update-index",
    "checkout-index"};
// A diff whose output shows the pending change itself; staged tells whether it was of the index. Not one
// that shows only a stat, names or nothing, writes to a file, or compares other commits (a revision operand
// before "--", but HEAD or what can only be a path).
std::optional<bool> diff_shows_change(std::span<const std::string> args) {
    const DiffOptions diff = read_diff_options(args);
    if (diff.refused || diff.output_file || (diff.listing && !diff.patch)) return std::nullopt;
    if (diff.before_dashes > 1) return std::nullopt;
    if (diff.before_dashes == 1) {
        const std::string_view p = diff.operands.front();
        if (p.find("..") != std::string_view::npos) return std::nullopt;
        if (!(p == "HEAD" || p.find('/') != std::string_view::npos || p.starts_with('.'))) return std::nullopt;
    }
    return diff.cached;
}

// The commit's target, or none for a commit that records nothing (a dry run, one git refuses). A commit of
// another index than the one staged (GIT_INDEX_FILE, a ".git" file the line wrote) records more than it.
std::optional<CommitTarget> commit_target(const ShellCommand& rec) {
    const CommitOptions options = read_commit_options(rec.args);
    if (options.dry_run || options.refused) return std::nullopt;
    return CommitTarget{options.amend, !options.stages_itself && !rec.other_index};
}

// Whether a record changes what the index holds before a commit after it: a state-changing subcommand in a
// directory the line knows, or a command only a run could tell that may run something, wherever it runs.
bool changes_the_index(const ShellCommand& rec) {
    return (one_of(rec.name, STATE_CHANGING) && !rec.dir_unresolved) || (rec.command_unresolved && !rec.runs_nothing);
}

// The pull request "gh pr create" opens; none when gh only shows its usage.
std::optional<PrTarget> pr_target(const ShellCommand& rec) {
    if (rec.name != "gh pr" || rec.args.empty() || rec.args.front() != "create") return std::nullopt;
    const PrCreateOptions options = read_pr_create_options(rec.args);
    if (options.refused) return std::nullopt;
    PrTarget t;
    if (options.base) t.base = std::string(*options.base);
    if (options.head) {
        const std::string_view head = *options.head;
        t.head = std::string(head.substr(head.find(':') == std::string_view::npos ? 0 : head.find(':') + 1));
    }
    return t;
}

}  // namespace

std::vector<ClassifiedCommand> classify_gate_targets(std::span<const ShellCommand> records) {
    std::vector<ClassifiedCommand> out;
    bool changed = false;
    auto add = [&](const ShellCommand& rec, const ReviewTarget& target) {
        out.push_back(ClassifiedCommand{rec.dir, target});
        for (const auto& dir : rec.other_dirs) out.push_back(ClassifiedCommand{dir, target});
    };
    for (const ShellCommand& rec : records) {
        const bool changed_before = changed;
        if (changes_the_index(rec)) changed = true;
        if (rec.dir_unresolved) continue;
        if (rec.name == "commit") {
            auto t = commit_target(rec);
            if (!t) continue;
            if (changed_before) t->index_only = false;
            add(rec, *t);
        } else if (auto pr = pr_target(rec)) {
            add(rec, *pr);
        }
    }
    return out;
}

std::vector<const ShellCommand*> index_commit_records(std::span<const ShellCommand> records) {
    const bool sets_ref = std::any_of(records.begin(), records.end(), [](const ShellCommand& r) { return r.name == "update-ref"; });
    std::vector<const ShellCommand*> out;
    for (const ShellCommand& rec : records) {
        if (goes_on_after_a_stop(rec.name, rec.args) || (rec.name == "commit-tree" && sets_ref)) out.push_back(&rec);
    }
    return out;
}

std::optional<ClassifiedCommand> classify_git_command(bool post_tool_use, std::string_view command) {
    return classify_git_records(post_tool_use, parse_shell_command(command));
}

std::optional<ClassifiedCommand> classify_git_records(bool post_tool_use, std::vector<ShellCommand> records) {
    std::optional<ClassifiedCommand> candidate;
    bool changed = false;
    for (ShellCommand& rec : records) {
        const bool changed_before = changed;
        if (changes_the_index(rec)) changed = true;
        if (rec.dir_unresolved) continue;
        if (post_tool_use) {
            if (rec.output_diverted) continue;
            if (rec.name == "diff") {
                if (auto staged = diff_shows_change(rec.args)) {
                    return ClassifiedCommand{std::move(rec.dir), InspectTarget{std::nullopt, 0, *staged}};
                }
            } else if (rec.name == "status" && !candidate) {
                candidate = ClassifiedCommand{rec.dir, InspectTarget{std::nullopt, 0, false}};
            }
            continue;
        }
        if (rec.name == "commit") {
            auto t = commit_target(rec);
            if (!t) continue;
            if (changed_before) t->index_only = false;
            return ClassifiedCommand{std::move(rec.dir), *t};
        }
        if (auto pr = pr_target(rec)) return ClassifiedCommand{std::move(rec.dir), *pr};
    }
    return candidate;
}

}  // namespace quarvel::hook
