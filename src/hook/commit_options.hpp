#pragma once
// The arguments of a `git commit` read as git 2.39 reads them: every long option of the command by its full
// name, by a unique prefix of it, or negated ("--no-…", also abbreviated) where git allows it, with its value
// after "=" or in the next word; clusters of short options, where an option taking a value takes the rest of
// its word (or the next word when nothing is left); options and paths in any order up to "--" or
// "--end-of-options". Of an option and its negation the last one wins, as in git.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::hook {

struct CommitOptions {
    bool amend = false;
    bool dry_run = false;
    // The commit stages for itself, so it may record more than the index staged before it: it names paths
    // (also through --pathspec-from-file), or one of -a, -i, -o, -p/--patch and --interactive holds. A long
    // option written as a prefix that several options share counts too: git refuses to guess which one it
    // means, and so does the gate.
    bool stages_itself = false;
};

[[nodiscard]] CommitOptions read_commit_options(std::span<const std::string> args);

// What one long-option word of a commit (without its leading "--") stands for.
struct LongOptionMatch {
    std::string_view name;                   // the option's full name; empty for none or several
    bool negated = false;                    // "--no-…", or the plain form of an option named "no-…"
    bool ambiguous = false;                  // a prefix that several options share
    std::optional<std::string_view> value;   // the text after "=", when the word carries one
};
[[nodiscard]] LongOptionMatch match_commit_long_option(std::string_view word);

// The long options of git 2.39's commit, hidden ones included, by their full names.
[[nodiscard]] std::vector<std::string_view> commit_long_option_names();

}  // namespace quarvel::hook
