#pragma once
// The git, gh and search-tool invocations of a shell command line, each with the directory it runs in, and
// a record of every command the reader does not read exactly. Reads the words of shell_tokens.hpp as bash
// runs them: sequences, pipelines (each part a subshell), subshell parentheses, groups, cd/pushd/popd (and
// where the line goes on when one of them fails), variables assigned earlier in the line, "~", the
// programs of a command (those known to run none of their words, whose words are text; the wrappers it
// models, whose later words are a command; any other program, which is handed its words), git's "-C",
// "--git-dir" and "--work-tree", the GIT_DIR and GIT_WORK_TREE it is given, git's dashed programs
// ("git-commit"), and the commands of command substitutions. A directory it cannot know is reported as
// unresolved, never guessed; a command only a run could tell, a program handed text that names git, and a
// construct outside the modelled syntax are reported as records of their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.hpp"

namespace quarvel::hook {

// What kind of thing the reader did not read, for a record only a run could tell.
enum class UnreadKind : uint8_t {
    Syntax,    // a byte or construct outside the syntax it reads
    Shell,     // git's text handed to a shell or to eval
    Program,   // a program, or a git subcommand or option, it does not read; a name only a run could give
    Setting,   // configuration, environment, a setting or a hook git reads that it does not model
    Folder,    // a folder it cannot resolve
    CutShort,  // a read cut short: its deadline, a bound of its own
};

struct ShellCommand {
    // git: the subcommand ("git grep" for git's grep); gh: "gh " + subcommand; rg/ag/ack/grep/egrep/fgrep: "grep".
    std::string name;
    std::vector<std::string> args;       // words after the subcommand up to the next separator, no redirect
                                         // markers; a quoted empty word is an empty argument (git only)
    std::optional<std::string> dir;      // absent: the directory the line starts in; else absolute or relative to it
    bool output_diverted = false;        // redirected to a file, or piped onward
    bool dir_unresolved = false;         // git/gh only: the directory cannot be known
    std::vector<std::string> config;     // git only: the values of its "-c" options, in order
    // git/gh: the other directories it may run in, a cd before it having failed (absent: the starting one).
    std::vector<std::optional<std::string>> other_dirs;
    // What runs is only known to a shell run, or is not read exactly: the subcommand or the program is made
    // by an expansion, a glob or a brace; a program is handed a text that names git; a shell reads its
    // script from a pipe, here-document or here-string; a builtin or construct outside the modelled syntax;
    // git reads what the gate does not model or runs a command off its lists. Such a record has the empty
    // name (its arguments: the words of the command), or the subcommand as written.
    bool command_unresolved = false;
    // With command_unresolved: a construct that runs nothing of its own (its commands are read beside it),
    // so it stages nothing for a commit after it.
    bool runs_nothing = false;
    // With command_unresolved: what the reader did not read.
    UnreadKind unread = UnreadKind::Syntax;
    // git only, with dir_unresolved: a directory of the same work tree, when the line went to its top (`cd
    // "$(git rev-parse --show-toplevel)"`); its repository's settings are the ones git reads.
    std::optional<std::optional<std::string>> dir_within = std::nullopt;
    // git only: the files the line may write, move or remove before it (each as its directory is given,
    // folded as the cds before it lead), and whether it may write where the reader cannot tell.
    std::vector<std::string> written_before = {};
    bool wrote_unplaced = false;
    // git only: a command before it on the line may have changed files or the index: a program off the reading
    // lists (whatever its words), or a git command other than one that only shows.
    bool changed_before = false;
    // git only: it reads configuration, environment or files the gate does not model: a "-c" other than an
    // alias, "--config-env", "--exec-path=…", "--namespace", a git variable other than GIT_DIR and
    // GIT_WORK_TREE (GIT_INDEX_FILE, GIT_CONFIG_*, GIT_EXEC_PATH, GIT_EXTERNAL_DIFF…), HOME, PATH, or a file
    // of ".git" that the line writes before it.
    bool unmodeled = false;
    // git only: it may read another index than the one staged (GIT_INDEX_FILE, a ".git" file the line wrote).
    bool other_index = false;
    // git only: run as its dashed program ("git-commit"), which no alias replaces.
    bool dashed = false;
    // The file its standard output is redirected to, the last one.
    std::optional<std::string> output_to = std::nullopt;
    // git only: the work tree --work-tree or GIT_WORK_TREE gives it beside the repository found where it runs
    // (absolute, or relative to the directory the line starts in).
    std::optional<std::string> work_tree = std::nullopt;
    // git only, with dir_unresolved: GIT_DIR or --git-dir names a repository and no work tree is given;
    // dir_within holds that repository's folder, which is all git reads where it has no work tree (bare).
    bool git_dir_alone = false;
    // git only: a git command before it on the line may check out another branch.
    bool head_moved_before = false;
};

using ShellVariables = StringMap<std::string>;

// The records in order of appearance, those of each command substitution before the command that holds it;
// never fails. The records of commands only a run could tell are kept when the line names git
// (text_names_git of its words) or is run by git itself (`run_by_git`: a shell alias), and dropped otherwise.
// `start`, when given, is the absolute directory the line starts in: a cd is then followed to an absolute
// directory, ".." folded as bash's cd folds it (by the text of the path, not through links).
// `strict`: a program off the reader's lists is a record only a run could tell even when it is handed no text
// naming git (the reading of a program git runs, which must be read whole).
[[nodiscard]] std::vector<ShellCommand> parse_shell_command(std::string_view command, bool run_by_git = false,
                                                            const std::optional<std::string>& start = std::nullopt,
                                                            bool strict = false);

// "$NAME" and "${NAME}" replaced by their values from the map; unknown references stay as written.
[[nodiscard]] std::string expand_shell_variables(std::string_view text, const ShellVariables& variables);
// "~" and "~/…" with HOME (trailing "/" removed); anything else, or HOME unset, unchanged.
[[nodiscard]] std::string expand_tilde(std::string_view text);
// The path alone when the base is absent or the path is absolute; else base (without trailing "/") + "/" + path.
[[nodiscard]] std::string join_command_dir(const std::optional<std::string>& base, std::string_view path);
// The path with "." and empty components dropped and each ".." taking away the component before it, by the
// text alone, as bash's cd folds a path; a relative path keeps its leading "..", and folds to "." when
// nothing is left.
[[nodiscard]] std::string fold_dir(std::string_view path);

// True for the operator tokens that end a command: "&&", "||", "|&", "&", ";", "|", "(" and ")".
[[nodiscard]] bool is_shell_separator(std::string_view token);

}  // namespace quarvel::hook
