/*
 * Walks the records of a parsed command line from left to right and turns those that matter into
 * review targets. The two classify walks share one piece of running state: whether an earlier
 * record may have changed the index, which decides if a later commit still records exactly what
 * was staged. Before the tool runs the walk looks for commits and pull requests; afterwards it
 * looks for a diff or status the agent could see. Helpers above the walks read the arguments of a
 * single record and keep no state, so the order of the records matters only inside the walks.
 */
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
// Matched as whole words or with "=" after them, so "--stat=80" counts as "--stat" while a longer
// option that merely begins the same way does not.
constexpr std::array<std::string_view, 11> STAT_ONLY{"--stat",        "--numstat", "--shortstat", "--name-only",
                                                     "--name-status", "--dirstat", "--summary",   "--compact-summary",
                                                     "--quiet",       "-s",        "--no-patch"};
constexpr std::array<std::string_view, 4> PATCH_OPTIONS{"--patch-with-stat", "--patch", "-p", "-u"};
constexpr std::array<std::string_view, 8> VALUE_SHORT{"-m", "-F", "-C", "-c", "-t", "-S", "-G", "-O"};
// Only the detached spelling is listed: "--message x" takes up the next word, while "--message=x"
// is one word, matches nothing here and leaves the next word to be read by itself.
constexpr std::array<std::string_view, 12> VALUE_LONG{
    "--file",    "--date",    "--fixup",    "--author",        "--squash",          "--message",
    "--trailer", "--cleanup", "--template", "--reuse-message", "--reedit-message", "--pathspec-from-file"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool any_equal(std::span<const std::string> words, std::string_view text) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == text; });
}

// A diff whose output shows the pending change itself; staged tells whether it was of the index.
std::optional<bool> diff_shows_change(std::span<const std::string> args) {
    // Three answers: none when the output does not show the pending change, false for a diff of
    // the work tree, true for one of the index. A caller must test for presence before reading the
    // value.
    const bool stat_only = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return std::any_of(STAT_ONLY.begin(), STAT_ONLY.end(), [&](std::string_view opt) {
            return a == opt || (a.size() > opt.size() && a.starts_with(opt) && a[opt.size()] == '=');
        });
    });
    // A patch option brings the full text back, so "--stat -p" still counts as showing the change
    // while "--stat" alone does not.
    if (stat_only && std::none_of(args.begin(), args.end(), [](const std::string& a) { return one_of(a, PATCH_OPTIONS); })) {
        return std::nullopt;
    }
    const auto positionals = positional_git_args(args);
    if (positionals.size() > 1) return std::nullopt;
    if (positionals.size() == 1) {
        const std::string_view p = positionals.front();
        // A range such as "main..topic" compares commits, not pending work.
        if (p.find("..") != std::string_view::npos) return std::nullopt;
        if (!(p == "HEAD" || p.find('/') != std::string_view::npos || p.starts_with('.'))) return std::nullopt;
    }
    return any_equal(args, "--cached") || any_equal(args, "--staged");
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
    // An unresolved directory excuses a known subcommand but not an unresolved command, which
    // counts wherever it runs.
    return (one_of(rec.name, STATE_CHANGING) && !rec.dir_unresolved) || (rec.command_unresolved && !rec.runs_nothing);
}

PrTarget pr_target(std::span<const std::string> args) {
    PrTarget t;
    t.base = option_value(args, "--base", "-B");
    t.head = option_value(args, "--head", "-H");
    if (t.head) {
        // A head written as "owner:branch" is reduced to "branch"; without a colon it stays whole.
        const size_t colon = t.head->find(':');
        if (colon != std::string::npos) t.head = t.head->substr(colon + 1);
    }
    return t;
}

}  // namespace

bool option_takes_value(std::string_view word) {
    if (one_of(word, VALUE_SHORT) || one_of(word, VALUE_LONG)) return true;
    if (word.size() < 3 || word[0] != '-') return false;
    // Bundled short flags: in "-am" the last letter is the one that takes the next word. A long
    // option stops here because its second dash is not a letter.
    if (!std::all_of(word.begin() + 1, word.end(), is_ascii_letter)) return false;
    const char last = word.back();
    return last == 'm' || last == 'F' || last == 'C' || last == 'c' || last == 't';
}

std::vector<std::string_view> positional_git_args(std::span<const std::string> words) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Words after "--" are not collected, so "diff HEAD -- a b" has the single positional
        // "HEAD".
        if (w == "--") break;
        if (option_takes_value(w)) {
            // Steps over the value too, so the text after "-m" is never taken for a positional.
            ++i;
            continue;
        }
        if (w.starts_with('-')) continue;
        out.push_back(w);
    }
    return out;
}

std::optional<std::string> option_value(std::span<const std::string> words, std::string_view long_opt,
                                        std::string_view short_opt) {
    // The first match wins, in any of four spellings: "--base main", "--base=main", "-B main" and
    // "-Bmain" all give "main". An option that ends the line without a value gives none.
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == short_opt || w == long_opt) {
            if (i + 1 < words.size()) return words[i + 1];
            return std::nullopt;
        }
        if (w.size() > long_opt.size() && w.starts_with(long_opt) && w[long_opt.size()] == '=') {
            return w.substr(long_opt.size() + 1);
        }
        if (w.size() >= 3 && w.starts_with(short_opt)) return w.substr(2);
    }
    return std::nullopt;
}

std::vector<ClassifiedCommand> classify_gate_targets(std::span<const ShellCommand> records) {
    std::vector<ClassifiedCommand> out;
    bool changed = false;
    auto add = [&](const ShellCommand& rec, const ReviewTarget& target) {
        out.push_back(ClassifiedCommand{rec.dir, target});
        for (const auto& dir : rec.other_dirs) out.push_back(ClassifiedCommand{dir, target});
    };
    for (const ShellCommand& rec : records) {
        // Taken before the record updates the flag, so a record's own effect touches only the
        // commits after it: "git add a && git commit" loses index_only, "git commit && git add a"
        // keeps it.
        const bool changed_before = changed;
        if (changes_the_index(rec)) changed = true;
        // Comes after the flag update on purpose: a record in an unknown directory yields no
        // target, yet may still have changed the index for later ones.
        if (rec.dir_unresolved) continue;
        if (rec.name == "commit") {
            auto t = commit_target(rec);
            if (!t) continue;
            if (changed_before) t->index_only = false;
            add(rec, *t);
        } else if (rec.name == "gh pr" && !rec.args.empty() && rec.args.front() == "create") {
            add(rec, pr_target(rec.args));
        }
    }
    return out;
}

std::vector<const ShellCommand*> index_commit_records(std::span<const ShellCommand> records) {
    // Looked up over the whole line first, so a commit-tree counts even when the update-ref comes
    // after it.
    const bool sets_ref = std::any_of(records.begin(), records.end(), [](const ShellCommand& r) { return r.name == "update-ref"; });
    std::vector<const ShellCommand*> out;
    for (const ShellCommand& rec : records) {
        // The pointers refer into the caller's records and hold only as long as those stay in
        // place.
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
            // Output sent elsewhere was not seen by the agent, so there is nothing to review from
            // it.
            if (rec.output_diverted) continue;
            if (rec.name == "diff") {
                if (auto staged = diff_shows_change(rec.args)) {
                    return ClassifiedCommand{std::move(rec.dir), InspectTarget{std::nullopt, 0, *staged}};
                }
            } else if (rec.name == "status" && !candidate) {
                // A status is only held back, since a diff later on the line shows more and
                // returns at once. The first status is kept, and its directory is copied because
                // the walk goes on.
                candidate = ClassifiedCommand{rec.dir, InspectTarget{std::nullopt, 0, false}};
            }
            continue;
        }
        if (rec.name == "commit") {
            auto t = commit_target(rec);
            if (!t) continue;
            if (changed_before) t->index_only = false;
            // Unlike classify_gate_targets, stops at the first commit or pull request and leaves
            // other_dirs out.
            return ClassifiedCommand{std::move(rec.dir), *t};
        }
        if (rec.name == "gh pr" && !rec.args.empty() && rec.args.front() == "create") {
            return ClassifiedCommand{std::move(rec.dir), pr_target(rec.args)};
        }
    }
    return candidate;
}

}  // namespace quarvel::hook
