// What a git child may see. A repository is untrusted input, and the calling process may hold git
// variables without meaning to (it runs inside a git hook, alias or "git -c" wrapper). Every git child is
// started by spawn_git (git/runner.hpp), which applies the settings below to it whatever the caller built,
// so that no present or future caller can forget them:
//  - "git -c <each of GIT_CHILD_CONFIG> ..." before the caller's arguments: no fsmonitor, no hooks, no
//    submodule recursion (a submodule's change is its commit line), no transport (a partial clone's
//    missing object is an error, never a lazy fetch), no index write-back;
//  - the environment of GIT_CHILD_ENV_REMOVE(_PREFIXES) / GIT_CHILD_ENV_SET (no inherited variable that
//    points git at another repository, configuration or trace file, no terminal prompt, no optional locks,
//    no protocol allowed);
//  - "diff", "log" and "show" get "--no-ext-diff --no-textconv", "log" and "show" "--no-show-signature",
//    and every diff that can look at a submodule's work tree "--ignore-submodules=dirty" (added at spawn
//    when the caller did not pass them);
//  - a subcommand that can read work-tree files or blobs through the filters of ".gitattributes" runs with
//    each configured driver's clean, smudge and process commands emptied (filter_guard_config);
//  - the object folders of the request (the private store its staged tree was written to, see
//    git/range.hpp) are alternates of the child (GIT_ALTERNATE_OBJECT_DIRECTORIES), unless the caller
//    chose the child's object stores itself.
// Standard input is the null device unless the caller chooses a file or a pipe.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/child_process.hpp"
#include "git/program_settings.hpp"
#include "util/environment.hpp"
#include "util/request_services.hpp"

namespace quarvel::git {

// What a git child is asked to run, before the settings below are applied to it.
struct GitCommand {
    std::string program = "git";
    std::vector<std::string> args;  // after the program name
    // Environment names removed from the inherited environment, and entries set (applied in this order:
    // removals, then sets; a set of a removed name puts it back).
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    GitStdio stdin_mode = GitStdio::Null;
    GitStdio stdout_mode = GitStdio::Null;
    GitStdio stderr_mode = GitStdio::Null;
    int stdin_file = -1;  // with GitStdio::File: duplicated onto the child's standard input (not closed)
    bool own_process_group = true;

    GitCommand& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    template <class Range>
    GitCommand& append(const Range& r) {
        for (const auto& a : r) args.emplace_back(a);
        return *this;
    }
    GitCommand& env(std::string name, std::string value);
};

// ---------------------------------------------------------------------------------------------------
// What every git child runs with (applied by spawn_git).

// "-c" settings of every git child that run no program (those that do are the guards of
// git/program_settings.hpp).
inline constexpr std::array<std::string_view, 6> GIT_CHILD_PLAIN_CONFIG = {
    "core.quotePath=true",            // git's default, fixed: every parser sees names in one form
    "submodule.recurse=false",        // never step into a submodule ...
    "diff.submodule=short",           // ... a submodule's change is its commit line
    "status.submoduleSummary=false",  //
    "protocol.allow=never",           // no transport, so no lazy fetch of a partial clone's objects
    "core.splitIndex=false",          // a scratch index never writes shared index files into .git
};
// "-c" settings of every git child, in this order, before the caller's arguments: the guards of the settings
// that run a program (no file-system monitor, no hook: nothing can exist below the null device), then the
// others.
inline constexpr auto GIT_CHILD_CONFIG = [] {
    constexpr auto guards = program_setting_guards();
    std::array<std::string_view, guards.size() + GIT_CHILD_PLAIN_CONFIG.size()> out{};
    size_t k = 0;
    for (std::string_view g : guards) out[k++] = g;
    for (std::string_view c : GIT_CHILD_PLAIN_CONFIG) out[k++] = c;
    return out;
}();
// Environment names removed from every child (a caller's env_set may put one back, e.g. GIT_INDEX_FILE
// for the scratch index). The calling process may hold them without meaning to (it runs inside a git hook,
// alias or "git -c" wrapper), and each makes git read another repository, other configuration or other
// rules than the repository's own: the names git itself clears when it moves to another repository ("git
// rev-parse --local-env-vars"), the attributes source, the pathspec modes and the diff options. The
// configuration git reads on its command line is then the engine's alone, so its settings are the last
// configuration git reads. The user's own configuration files (HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM) are read as before.
inline constexpr std::array<std::string_view, 25> GIT_CHILD_ENV_REMOVE = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_QUARANTINE_PATH",
    "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_SHALLOW_FILE",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_CONFIG",             // the file "git config" reads in place of the repository's configuration
    "GIT_CONFIG_PARAMETERS",  // "git -c" settings of the caller's git
    "GIT_CONFIG_COUNT",       // and its GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> (GIT_CHILD_ENV_REMOVE_PREFIXES)
    "GIT_ATTR_SOURCE",        // attributes read from a tree the caller chose
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
    "GIT_DIFF_OPTS",
    "GIT_EXTERNAL_DIFF",
};
// Every environment name with one of these beginnings is removed from every child as well: the keys and
// values of the caller's configuration list, git's trace outputs (GIT_TRACE, GIT_TRACE2_EVENT,
// GIT_TRACE_PACKET, ...), which would make every child write where the caller pointed them, and git's test
// switches (GIT_TEST_SPLIT_INDEX makes a child that writes an index put a shared index file beside it).
inline constexpr std::array<std::string_view, 4> GIT_CHILD_ENV_REMOVE_PREFIXES = {
    "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "GIT_TRACE", "GIT_TEST_"};

// True when a variable of that name in the calling process is not passed to a git child.
[[nodiscard]] bool removed_from_git_children(std::string_view name) noexcept;
// Environment entries set on every child. The empty protocol list allows no transport at all, also in
// the git children that git itself starts (the protocol setting above covers only configuration).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> GIT_CHILD_ENV_SET = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},  // a diff never refreshes (writes) the repository's index
    {"GIT_ALLOW_PROTOCOL", ""},
    {"GIT_NO_LAZY_FETCH", "1"},   // the direct switch where git has it (2.44 and later)
}};

// True when the subcommand cannot run a ".gitattributes" filter (it never converts work-tree files or
// blobs), so spawn_git does not ask for the filter drivers first.
[[nodiscard]] bool subcommand_runs_no_filter(std::string_view subcommand) noexcept;

// The configuration entries (name, value) that switch off the given filter drivers: for each driver its
// clean, smudge and process commands set to the empty text and "required" to false.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> filter_guard_config(
    std::span<const std::string> drivers);

// The driver names of "git config -z --name-only --get-regexp ^filter\." output (sorted, unique).
[[nodiscard]] std::vector<std::string> parse_filter_drivers(std::string_view config_names);

// The value of GIT_ALTERNATE_OBJECT_DIRECTORIES naming these folders: each quoted the C way (so that a ':' or
// a quote in a path neither splits nor changes it), joined by ':'.
[[nodiscard]] std::string alternate_object_directories(std::span<const std::string> folders);

// The safe.directory values of the configuration the calling process hands its own git children through
// the variables removed above (GIT_CONFIG_COUNT with its GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n>, then
// GIT_CONFIG_PARAMETERS), in the order git reads them; a key without a value gives the empty value (which
// empties the list, as it does for git). That key is the one setting of theirs a child still receives: git
// reads it only from the user's own configuration, so it names repositories the user trusts although another
// user owns them, nothing more. None when git would refuse the variables (a bad count, a missing entry, a
// malformed parameter list, a key without a section or otherwise not a key): the calling process's own git
// reads no repository with them.
[[nodiscard]] std::vector<std::string> host_safe_directories(const EnvironmentSnapshot& environment);

// The argument vector (program first) and environment spawn_git gives a command, without the filter
// guard (which needs git to answer). For tests and diagnostics. The environment is the request's
// (`environment`), with the removals and settings above; its PATH keeps only its absolute folders (an empty
// or relative entry names the folder a child happens to run in, the repository's own work tree), and the
// configuration list is the host's safe.directory entries followed by `config`.
[[nodiscard]] std::vector<std::string> child_argv(const GitCommand& cmd);
[[nodiscard]] std::vector<std::string> child_environment(const EnvironmentSnapshot& environment, const GitCommand& cmd,
                                                         std::span<const std::pair<std::string, std::string>> config = {});

// The command every git child starts from: "git", "-C", repo; standard input on the null device; a new
// process group. Standard output and error are left on the null device for the caller to choose.
// spawn_git puts the settings above in front.
[[nodiscard]] GitCommand git_command(std::string_view repo);
// The same without "-C" (the scratch repository's "init").
[[nodiscard]] GitCommand git_command_no_repo();

// The git subcommand of an argument list (after the global options), or npos.
[[nodiscard]] size_t subcommand_index(const std::vector<std::string>& args);
// True when the command runs git (the settings above apply to git children only).
[[nodiscard]] bool runs_git(const GitCommand& cmd) noexcept;

// The places a program name is looked for: the name itself when it holds a '/', else each absolute folder
// of PATH in order ("/bin:/usr/bin" when PATH is unset). An empty or relative entry of PATH is skipped: it
// names the folder the host runs in, which may be the repository, whose committed "git" must never run.
[[nodiscard]] std::vector<std::string> program_candidates(const EnvironmentSnapshot& environment,
                                                          const std::string& program);

// The command with the request's object folders (`services`) added as alternates; none when there are none
// or the caller chose the object stores itself.
[[nodiscard]] std::optional<GitCommand> with_request_object_folders(const RequestServices& services,
                                                                    const GitCommand& cmd);

}  // namespace quarvel::git
