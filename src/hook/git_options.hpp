#pragma once
// The git commands the hook reads, with their options, as data in one place: the long and short options of
// the commands whose reading decides an answer (git 2.39's own lists), read as git reads them —
// a long option by its full name, by a unique prefix of it (not diff's, which git takes in full only), or
// negated ("--no-…", also abbreviated) where git allows it, with its value after "=" or in the next word;
// clusters of short options, where an option taking a value takes the rest of its word (or the next word when
// nothing is left); options and operands in any order up to "--" or "--end-of-options"; of an option and its
// negation the last one wins — and the list of the subcommands that record and move nothing, each with the
// options and operands it may be given. gh's options, which are not git's, have a table of their own, read
// by the same reader under gh's rules.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::hook {

// How the gate takes one git command (its subcommand and arguments, aliases replaced).
enum class GitCommandKind {
    ReadOnly,  // on the list of commands that record and move nothing, with options and operands it reads
    Landing,   // a command that records or publishes work, judged by the gate: push, merge, commit, revert,
               // cherry-pick
    Unread,    // anything else: what it records or moves is not read
};

struct GitCommandReading {
    GitCommandKind kind = GitCommandKind::Unread;
    // It may write a file the line names no further (an operand made by a run could be "--output=…"): what
    // the commands after it read may have been written by it.
    bool may_write = false;
    // It writes, moves or removes files of the work tree (a checkout, a restore, an apply, a move …): what
    // the git commands after it read there (hooks, attributes, configuration it includes) may be its doing.
    bool writes_work_tree = false;
};

[[nodiscard]] GitCommandReading read_git_command(std::string_view subcommand, std::span<const std::string> args);

// The commands of the read-only list that are programs of their own, not git's ("git lfs" runs git-lfs, also
// as "git-lfs"): git hands them their words and runs nothing else for them.
[[nodiscard]] bool is_listed_program(std::string_view name);

// The git subcommands that record or publish work: "push", "merge", "commit", "revert", "cherry-pick".
[[nodiscard]] bool is_landing_subcommand(std::string_view name);

struct CommitOptions {
    bool amend = false;
    bool dry_run = false;
    // git refuses to run it: it asks for the command's help ("-h"), which commits nothing.
    bool refused = false;
    // The commit stages for itself, so it may record more than the index staged before it: it names paths
    // (also through --pathspec-from-file), or one of -a, -i, -o, -p/--patch and --interactive holds. A long
    // option written as a prefix that several options share counts too: git refuses to guess which one it
    // means, and so does the gate.
    bool stages_itself = false;
};

[[nodiscard]] CommitOptions read_commit_options(std::span<const std::string> args);

// Whether a merge, cherry-pick or revert goes on after a stop ("--continue", or a prefix git takes for it),
// committing the index the stop left staged.
[[nodiscard]] bool goes_on_after_a_stop(std::string_view subcommand, std::span<const std::string> args);

// Whether a push sends where the review after it can follow: to a remote named in the repository's
// configuration (or to the default one), not to a path or a URL, nor to a name only a run could tell.
[[nodiscard]] bool push_is_followed(std::span<const std::string> args);

// What a diff's arguments ask of git, as "git diff" reads them.
struct DiffOptions {
    std::vector<std::string_view> operands;  // revisions and paths, in order, those after "--" included
    size_t before_dashes = 0;                // how many operands come before "--"
    bool patch = false;        // an option that shows the patch (-p, -u, -U, --patch, --patch-with-stat, --binary…)
    bool listing = false;      // one that shows something else in its place: a stat, names, raw lines, nothing
    bool cached = false;       // --cached or --staged: the index against a commit
    bool output_file = false;  // --output: written to a file, not shown
    bool refused = false;      // "-h": git shows its usage instead
};
[[nodiscard]] DiffOptions read_diff_options(std::span<const std::string> args);

// gh's options, which are not git's: what "gh pr create" is given (the last of each option counts).
struct PrCreateOptions {
    std::optional<std::string_view> base;
    std::optional<std::string_view> head;
    bool refused = false;  // "-h": gh shows its usage instead
};
[[nodiscard]] PrCreateOptions read_pr_create_options(std::span<const std::string> args);

// What one long-option word of a commit (without its leading "--") stands for.
struct LongOptionMatch {
    std::string_view name;                   // the option's full name; empty for none or several
    bool negated = false;                    // "--no-…", or the plain form of an option named "no-…"
    bool ambiguous = false;                  // a prefix that several options share
    std::optional<std::string_view> value;   // the text after "=", when the word carries one
};
[[nodiscard]] LongOptionMatch match_commit_long_option(std::string_view word);

// The long options of git 2.39's commands whose options are read in full ("commit", "merge", "cherry-pick",
// "revert", "push", "diff"), hidden ones included, by their full names; empty for another command.
[[nodiscard]] std::vector<std::string_view> long_option_names(std::string_view subcommand);

// The reader of option lists, shared by git's commands of the read-whole list and the shell's programs that
// run none of their words. A list is text: long names separated by spaces ("name", "name=" taking a value
// after "=" or in the next word, "name?" taking one only after "="), read in full only; and short letters
// (":" after a letter: it takes a value, the rest of its word or the next word; "?": the rest of its word,
// if any; "#": a digit stands for a count, as in "head -20"). Clusters of letters are read as getopt reads
// them; "--" ends the options.
struct OptionLists {
    std::string_view longs;
    std::string_view shorts;
};
struct ListedOption {
    std::string_view name;                   // the long name, or the letter
    size_t list = 0;                         // which of the lists holds it
    std::optional<std::string_view> value;   // its value, when it takes one
};
struct ListedOptions {
    bool allowed = true;                     // every option met is on one of the lists (reading stops at the first that is not)
    std::vector<std::string_view> operands;  // in order, those after "--" included
    size_t before_dashes = 0;                // how many operands come before "--" (or before the first, options first)
    std::vector<ListedOption> options;       // in order
    size_t options_end = 0;                  // the index of the first word after the options (options first)
};
struct OptionReading {
    bool options_first = false;  // the options end at the first operand (POSIX order, bash's builtins)
    bool git = false;            // git's "--end-of-options" ends them too
};
// Whether `word` is one of the space-separated words of `list`.
[[nodiscard]] bool in_word_list(std::string_view list, std::string_view word);
[[nodiscard]] ListedOptions read_option_lists(std::span<const OptionLists> lists, std::span<const std::string> args,
                                              OptionReading how = {});

}  // namespace quarvel::hook
