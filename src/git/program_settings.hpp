#pragma once
// The settings and variables by which git runs a program of the user's choosing, and the hooks git documents
// (githooks): one catalogue, read by the two sides that must never miss one, and armed whole by the test that
// asks the installed git which of them each command form of the gate's read-whole list starts. The engine's own git children are kept from running any of them (each
// entry says how: a "-c" setting or a command-line option spawn_git adds, the filter guard, or a kind of
// work the engine never asks of git), and the landing gate reads the program each one names before it lets
// a git command of the agent's pass as read (hook/git_programs.hpp).

#include <array>
#include <cstdint>
#include <string_view>

namespace quarvel::git {

// What a program runs for: which git commands may start it.
enum class ProgramUse : uint8_t {
    Monitor,       // the file-system monitor, asked by whatever reads the index against the work tree
    Hooks,         // the folder of the repository's hooks
    ExternalDiff,  // the program that makes every diff
    DiffDriver,    // a diff driver's program or text conversion, where an attributes file names the driver
    Filter,        // a clean, smudge or process filter, where an attributes file names it
    MergeDriver,   // a merge driver, where an attributes file names it
    Transport,     // what fetches, pushes or lists a remote: its upload-pack, ssh, a proxy, a remote helper
    Credential,    // what asks for or stores a credential on a transport
    Manual,        // what shows a manual or a web page of help
    Signature,     // what checks a signature a log or show reads
    Pager,         // what pages a command's output to a terminal
    Editor,        // what edits a message or a list
    Interactive,   // what filters the diff an interactive staging shows (add -p, checkout -p, …)
    Tool,          // what only commands off the gate's read-whole list run: difftool, mergetool, archive,
                   // send-email, imap-send, commit's trailers and signing, submodule update, instaweb, gui
};

// How the engine's own git children are kept from running it.
enum class ChildGuard : uint8_t {
    Setting,      // a "-c" setting every child gets (`guard`)
    Option,       // an option spawn_git adds to the subcommands in `guarded` (`guard`)
    FilterGuard,  // the filter guard empties every configured driver's commands
    NeverAsked,   // the engine asks no such work of git: no transport (protocol.allow=never), no terminal, no
                  // editor, no manual, no merge
};

struct ProgramSetting {
    std::string_view section;   // lower case
    bool subsection = false;    // the key holds a subsection (a driver, a remote, a tool, a URL)
    std::string_view name;      // the variable, lower case
    ProgramUse use = ProgramUse::Monitor;
    ChildGuard guard = ChildGuard::NeverAsked;
    std::string_view guard_text = {};  // the setting or option of the guard
    std::string_view guarded = {};     // ChildGuard::Option: the subcommands it is added to, space separated
};

inline constexpr auto PROGRAM_SETTINGS = std::to_array<ProgramSetting>({
    {"core", false, "fsmonitor", ProgramUse::Monitor, ChildGuard::Setting, "core.fsmonitor=false"},
    {"core", false, "hookspath", ProgramUse::Hooks, ChildGuard::Setting, "core.hooksPath=/dev/null"},
    {"diff", false, "external", ProgramUse::ExternalDiff, ChildGuard::Option, "--no-ext-diff", "diff log show"},
    {"diff", true, "command", ProgramUse::DiffDriver, ChildGuard::Option, "--no-ext-diff", "diff log show"},
    {"diff", true, "textconv", ProgramUse::DiffDriver, ChildGuard::Option, "--no-textconv", "diff log show"},
    {"filter", true, "clean", ProgramUse::Filter, ChildGuard::FilterGuard},
    {"filter", true, "smudge", ProgramUse::Filter, ChildGuard::FilterGuard},
    {"filter", true, "process", ProgramUse::Filter, ChildGuard::FilterGuard},
    {"merge", true, "driver", ProgramUse::MergeDriver},
    {"remote", true, "uploadpack", ProgramUse::Transport},
    {"remote", true, "receivepack", ProgramUse::Transport},
    {"remote", true, "vcs", ProgramUse::Transport},
    {"remote", true, "proxy", ProgramUse::Transport},
    {"core", false, "sshcommand", ProgramUse::Transport},
    {"core", false, "gitproxy", ProgramUse::Transport},
    {"core", false, "alternaterefscommand", ProgramUse::Transport},
    {"uploadpack", false, "packobjectshook", ProgramUse::Transport},
    {"core", false, "askpass", ProgramUse::Credential},
    {"credential", false, "helper", ProgramUse::Credential},
    {"credential", true, "helper", ProgramUse::Credential},
    {"man", false, "viewer", ProgramUse::Manual},
    {"man", true, "cmd", ProgramUse::Manual},
    {"man", true, "path", ProgramUse::Manual},
    {"help", false, "browser", ProgramUse::Manual},
    {"web", false, "browser", ProgramUse::Manual},
    {"browser", true, "cmd", ProgramUse::Manual},
    {"browser", true, "path", ProgramUse::Manual},
    {"gpg", false, "program", ProgramUse::Signature, ChildGuard::Option, "--no-show-signature", "log show"},
    {"gpg", true, "program", ProgramUse::Signature, ChildGuard::Option, "--no-show-signature", "log show"},
    {"core", false, "pager", ProgramUse::Pager},
    {"pager", false, "", ProgramUse::Pager},  // pager.<command>: any variable of the section
    {"core", false, "editor", ProgramUse::Editor},
    {"sequence", false, "editor", ProgramUse::Editor},
    {"interactive", false, "difffilter", ProgramUse::Interactive},
    {"diff", false, "tool", ProgramUse::Tool},
    {"diff", false, "guitool", ProgramUse::Tool},
    {"difftool", true, "cmd", ProgramUse::Tool},
    {"difftool", true, "path", ProgramUse::Tool},
    {"merge", false, "tool", ProgramUse::Tool},
    {"merge", false, "guitool", ProgramUse::Tool},
    {"mergetool", true, "cmd", ProgramUse::Tool},
    {"mergetool", true, "path", ProgramUse::Tool},
    {"tar", true, "command", ProgramUse::Tool},
    {"trailer", true, "command", ProgramUse::Tool},
    {"trailer", true, "cmd", ProgramUse::Tool},
    {"gpg", true, "defaultkeycommand", ProgramUse::Tool},
    {"sendemail", false, "smtpserver", ProgramUse::Tool},
    {"sendemail", false, "sendmailcmd", ProgramUse::Tool},
    {"sendemail", false, "tocmd", ProgramUse::Tool},
    {"sendemail", false, "cccmd", ProgramUse::Tool},
    {"sendemail", true, "smtpserver", ProgramUse::Tool},
    {"sendemail", true, "sendmailcmd", ProgramUse::Tool},
    {"sendemail", true, "tocmd", ProgramUse::Tool},
    {"sendemail", true, "cccmd", ProgramUse::Tool},
    {"imap", false, "tunnel", ProgramUse::Tool},
    {"instaweb", false, "httpd", ProgramUse::Tool},
    {"guitool", true, "cmd", ProgramUse::Tool},
    {"submodule", true, "update", ProgramUse::Tool},
});

// The hooks git documents (githooks), each a program git runs by its name in the hooks folder.
inline constexpr auto HOOK_NAMES = std::to_array<std::string_view>({
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit", "post-index-change",
});

// The environment variables by which git runs a program.
struct ProgramVariable {
    std::string_view name;
    ProgramUse use;
};
inline constexpr auto PROGRAM_VARIABLES = std::to_array<ProgramVariable>({
    {"GIT_EXTERNAL_DIFF", ProgramUse::ExternalDiff},
    {"GIT_SSH", ProgramUse::Transport},
    {"GIT_SSH_COMMAND", ProgramUse::Transport},
    {"GIT_PROXY_COMMAND", ProgramUse::Transport},
    {"GIT_ASKPASS", ProgramUse::Credential},
    {"SSH_ASKPASS", ProgramUse::Credential},
    {"GIT_PAGER", ProgramUse::Pager},
    {"PAGER", ProgramUse::Pager},
    {"GIT_EDITOR", ProgramUse::Editor},
    {"VISUAL", ProgramUse::Editor},
    {"EDITOR", ProgramUse::Editor},
    {"GIT_SEQUENCE_EDITOR", ProgramUse::Editor},
});

// The entry of a configuration key as "git config --list" writes it (section and variable in lower case,
// the subsection as written), or null when the key names no program.
[[nodiscard]] const ProgramSetting* program_setting(std::string_view key) noexcept;

// The subsection of such a key ("lfs" of "filter.lfs.process"); empty without one.
[[nodiscard]] std::string_view key_subsection(std::string_view key) noexcept;

// The "-c" settings of the table's ChildGuard::Setting entries, in table order.
[[nodiscard]] consteval size_t program_setting_guard_count() {
    size_t n = 0;
    for (const ProgramSetting& s : PROGRAM_SETTINGS) n += s.guard == ChildGuard::Setting ? 1 : 0;
    return n;
}
[[nodiscard]] consteval std::array<std::string_view, program_setting_guard_count()> program_setting_guards() {
    std::array<std::string_view, program_setting_guard_count()> out{};
    size_t k = 0;
    for (const ProgramSetting& s : PROGRAM_SETTINGS) {
        if (s.guard == ChildGuard::Setting) out[k++] = s.guard_text;
    }
    return out;
}

}  // namespace quarvel::git
