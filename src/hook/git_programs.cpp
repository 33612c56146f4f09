#include "hook/git_programs.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "git/child_settings.hpp"
#include "git/program_settings.hpp"
#include "hook/git_options.hpp"
#include "hook/shell_tokens.hpp"
#include "util/environment.hpp"
#include "util/injected_failures.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::hook {
namespace {
// Its own namespace: the engine's modules are compiled together in batches.
namespace git_programs {

namespace fs = std::filesystem;
using git::ProgramUse;

// A file larger than this is no script the reader reads whole, and a configuration file larger than it is
// read by git itself.
constexpr size_t MAX_FILE_BYTES = size_t{1} << 20;
// Programs that run programs git runs (a hook's git command with hooks of its own …) are read this deep, on
// every road (a line, the hooks and programs of its git commands, their lines, …), and no more than this many
// texts are read for one line: a hook whose git command runs that hook again is read until the bound, and a
// reading cut short by it leaves the command unread.
constexpr int MAX_DEPTH = 4;
constexpr size_t MAX_TEXTS_READ = 256;
// The attributes files of a work tree the walk looks at; past them every driver counts as named.
constexpr size_t MAX_WALKED_ENTRIES = 200000;

InjectedFailures g_failing_readings;

// The text of a regular file up to `limit` bytes; none when it is absent, unreadable or larger.
std::optional<std::string> read_file(const std::string& path, size_t limit = MAX_FILE_BYTES) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (static_cast<size_t>(in.gcount()) != size) return std::nullopt;
    return text;
}

std::string folded(const std::string& path) { return fold_dir(path); }

std::string joined(std::string_view dir, std::string_view path) {
    if (path.starts_with('/')) return fold_dir(path);
    return fold_dir(std::string(dir) + "/" + std::string(path));
}

// The path a folder or file reaches: its links followed (the parts that do not exist yet kept as written);
// the text folded as it is where the file system cannot tell.
std::string reached(const std::string& path) {
    std::error_code ec;
    fs::path at = path;
    // A link whose target does not exist yet leads where that target will be.
    for (int links = 0; links < 40 && fs::is_symlink(at, ec) && !fs::exists(at, ec); ++links) {
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    const fs::path out = fs::weakly_canonical(at, ec);
    return ec ? folded(path) : out.string();
}

// Whether a folder is a repository's git folder as git tells one: a HEAD, and the objects and refs of its
// common folder.
bool is_git_directory(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir + "/HEAD", ec)) return false;
    std::string common = dir;
    if (const auto text = read_file(dir + "/commondir", 4096)) common = joined(dir, trim_ascii_white_space(*text));
    return fs::is_directory(common + "/objects", ec) && fs::is_directory(common + "/refs", ec);
}

// The repository a folder is in, as git discovers it from the physical folder (links followed): the first
// folder upwards holding ".git" (a git folder, or a file "gitdir: …"; a folder of that name that is no
// repository is passed over) or being a git folder itself (a bare repository, or a folder inside ".git"),
// with its common folder when it is a linked work tree's.
struct Repository {
    std::string top;  // the work tree's top; the git folder itself where there is no work tree
    std::string git_dir;
    std::string common_dir;
    bool bare = false;
};

std::optional<Repository> find_repository(const std::string& dir) {
    std::string at = reached(dir);
    for (;;) {
        const std::string dot = at == "/" ? "/.git" : at + "/.git";
        std::error_code ec;
        Repository r;
        r.top = at;
        if (fs::is_directory(dot, ec)) {
            if (is_git_directory(dot)) r.git_dir = dot;
        } else if (fs::is_regular_file(dot, ec)) {
            const auto text = read_file(dot, 4096);
            if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
            std::string target(trim_ascii_white_space(std::string_view(*text).substr(8)));
            r.git_dir = joined(at, target);
        }
        if (r.git_dir.empty() && is_git_directory(at)) {
            r.git_dir = at;
            r.bare = true;
        }
        if (!r.git_dir.empty()) {
            r.common_dir = r.git_dir;
            if (const auto common = read_file(r.git_dir + "/commondir", 4096)) {
                r.common_dir = joined(r.git_dir, trim_ascii_white_space(*common));
            }
            return r;
        }
        if (at == "/") return std::nullopt;
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

bool any_arg(const ShellCommand& rec, std::initializer_list<std::string_view> options) {
    return std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) {
        return std::find(options.begin(), options.end(), a) != options.end();
    });
}

// Whether some argument starts with one of the prefixes ("--format=" …).
bool any_arg_starting(const ShellCommand& rec, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return a.starts_with(p); });
    });
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view command_name(const ShellCommand& rec) {
    return rec.name == "git grep" ? std::string_view("grep") : std::string_view(rec.name);
}

// The first operand of a command whose first word is a verb ("stash list", "remote show"); empty for none.
std::string_view verb_of(const ShellCommand& rec) {
    for (const std::string& a : rec.args) {
        if (!a.starts_with('-')) return a;
    }
    return {};
}

// A diff of the index against a commit, never of the work tree.
bool cached(const ShellCommand& rec) { return any_arg(rec, {"--cached", "--staged"}); }

// A switch that only makes a branch where HEAD is: it checks out nothing.
bool creates_only(const ShellCommand& rec) {
    size_t operands = 0;
    for (const std::string& a : rec.args) operands += a.starts_with('-') ? 0 : 1;
    return any_arg(rec, {"-c", "-C", "--create", "--force-create"}) && operands <= 1;
}

// A reset given paths ("--", or an operand other than HEAD).
bool resets_paths(const ShellCommand& rec) {
    return std::any_of(rec.args.begin(), rec.args.end(), [](const std::string& a) {
        return a == "--" || (!a.starts_with('-') && a != "HEAD");
    });
}

// The hooks each read-whole git command form may run, as the installed git runs them (the test of the hooks
// and programs git starts checks this table): where it moves a ref (ORIG_HEAD too), writes the index (a
// refresh of stale stat data included), checks out a tree or paths, merges, or starts an automatic collection
// of garbage.
std::vector<std::string_view> hooks_of(const ShellCommand& rec) {
    static constexpr std::string_view refs = "reference-transaction";
    static constexpr std::string_view index = "post-index-change";
    const std::string_view name = command_name(rec);
    if (name == "switch" && creates_only(rec)) return {"post-checkout", refs};
    if (name == "checkout" && any_arg(rec, {"--"})) return {"post-checkout", index};
    if (name == "checkout" || name == "switch") return {"post-checkout", refs, index};
    if (name == "restore") return {"post-checkout", index};
    // A reset of paths moves no ref; one of HEAD writes ORIG_HEAD.
    if (name == "reset") return resets_paths(rec) ? std::vector<std::string_view>{index} : std::vector<std::string_view>{refs, index};
    if (name == "clone") return {"post-checkout"};
    if (name == "merge" || name == "pull") return {"post-merge", "pre-merge-commit", refs, index, "pre-auto-gc", "post-checkout"};
    if (name == "fetch") return {refs, "pre-auto-gc"};
    // Of branch, tag, remote, notes and reflog the list holds the forms that list, which move no ref.
    if (name == "update-ref" || name == "symbolic-ref" || name == "replace") return {refs};
    if (name == "stash") return is_one_of(verb_of(rec), {"list", "show"}) ? std::vector<std::string_view>{} : std::vector<std::string_view>{refs, index};
    if (name == "rebase") return {"pre-rebase", "post-rewrite", "post-checkout", refs, index};
    if (name == "gc" || name == "maintenance") return {"pre-auto-gc"};
    // A diff of the work tree refreshes the index and writes it back when its stat data was stale.
    if (name == "diff") return cached(rec) ? std::vector<std::string_view>{} : std::vector<std::string_view>{index};
    if (name == "describe") return any_arg_starting(rec, {"--dirty", "--broken"}) ? std::vector<std::string_view>{index} : std::vector<std::string_view>{};
    if (name == "apply") {
        return any_arg_starting(rec, {"--index", "--cached", "-3", "--3way"}) ? std::vector<std::string_view>{index}
                                                                                : std::vector<std::string_view>{};
    }
    if (name == "sparse-checkout" && verb_of(rec) == "list") return {};
    if (name == "add" || name == "stage" || name == "rm" || name == "mv" || name == "status" || name == "update-index" ||
        name == "read-tree" || name == "sparse-checkout" || name == "commit") {
        return {index};
    }
    return {};
}

// Whether a command form runs the status of each submodule whose work tree changed (and so the programs
// and hooks of the submodule's own repository): the diffs of the work tree and what stages all of it.
bool recurses_into_submodules(const ShellCommand& rec) {
    const std::string_view name = command_name(rec);
    if (name == "status" || name == "diff-files") return true;
    if (name == "add" || name == "stage") {
        return any_arg(rec, {"-A", "--all", "-u", "--update", "--no-ignore-removal", ".", ":/"});
    }
    if (name == "diff" || name == "diff-index") return !cached(rec);
    return false;
}

// Commands that read nothing of the index nor of the work tree (so no file-system monitor and no clean filter).
bool reads_no_work_tree(const ShellCommand& rec) {
    const std::string_view name = command_name(rec);
    if (is_one_of(name, {"branch", "cat-file", "check-mailmap", "check-ref-format", "cherry", "config", "count-objects",
                         "for-each-ref", "help", "log", "ls-remote", "ls-tree", "merge-base", "name-rev", "notes",
                         "range-diff", "reflog", "remote", "rev-list", "rev-parse", "shortlog", "show", "show-branch",
                         "show-ref", "tag", "var", "verify-commit", "verify-tag", "version", "whatchanged", "worktree"})) {
        return true;
    }
    if (name == "stash") return is_one_of(verb_of(rec), {"list", "show"});
    if (name == "sparse-checkout") return verb_of(rec) == "list";
    if (name == "switch") return creates_only(rec);
    if (name == "describe") return !any_arg_starting(rec, {"--dirty", "--broken"});
    if (name == "apply") return !any_arg_starting(rec, {"--index", "--cached", "-3", "--3way"}) && any_arg(rec, {"--stat", "--numstat", "--summary", "--check"});
    return false;
}

// Options by which a log, show or reflog shows what changed (a patch, or a stat made of the patch).
bool shows_changes(const ShellCommand& rec) {
    const std::string_view name = command_name(rec);
    if (name == "show" || name == "range-diff" || name == "blame" || name == "annotate" || name == "format-patch") return true;
    if (name == "stash") return verb_of(rec) == "show";
    if (name == "cat-file") return any_arg_starting(rec, {"--textconv", "--filters"});
    if (name == "grep") return any_arg(rec, {"--textconv"});
    if (name == "status") return any_arg_starting(rec, {"-v", "--verbose"});
    if (name == "diff") return true;
    if (name == "diff-files" || name == "diff-index" || name == "diff-tree") return any_arg(rec, {"--textconv", "--ext-diff"});
    if (name == "log" || name == "whatchanged" || name == "reflog") {
        return name == "whatchanged" ||
               any_arg_starting(rec, {"-p", "-u", "-U", "--patch", "--stat", "--numstat", "--shortstat", "--dirstat",
                                      "--remerge-diff", "--cc", "-c", "-m", "--word-diff", "--color-words", "-L", "-G",
                                      "-S", "--full-diff", "--summary", "--diff-merges"});
    }
    return false;
}

// Whether the form may read the content of an object a partial clone lacks (a file's text, a tree a filter
// left out), which git then fetches from the promisor remote: what shows or compares files, what checks them
// out, and what limits history by paths.
bool may_fetch_missing(const ShellCommand& rec) {
    const std::string_view name = command_name(rec);
    if (shows_changes(rec)) return true;
    if (is_one_of(name, {"show", "cat-file", "grep", "blame", "annotate", "diff", "diff-tree", "diff-index", "diff-files",
                         "checkout", "switch", "restore", "reset", "archive", "range-diff", "format-patch", "status",
                         "ls-tree", "stash", "describe"})) {
        return !(name == "stash" && verb_of(rec) == "list");
    }
    return any_arg(rec, {"--"});
}

// Whether a diff, show, log, whatchanged or reflog form makes a patch, where a text conversion serves: a stat,
// a summary or a listing of names is made without one.
bool makes_patch(const ShellCommand& rec) {
    const std::string_view name = command_name(rec);
    if (any_arg_starting(rec, {"-p", "-u", "-U", "--patch", "--word-diff", "--color-words", "--cc", "-c", "-m", "--remerge-diff",
                               "--diff-merges", "-L", "-G", "-S", "--full-diff", "--find-object", "--pickaxe"})) {
        return true;
    }
    if (name != "diff" && name != "show") return false;
    // A show of files of revisions only ("HEAD:a.py") shows them as they are.
    if (name == "show") {
        bool operand = false, commit = false;
        for (const std::string& a : rec.args) {
            if (a == "--") break;
            if (a.starts_with('-')) continue;
            operand = true;
            commit = commit || a.find(':') == std::string::npos;
        }
        if (operand && !commit) return false;
    }
    return !any_arg_starting(rec, {"--stat", "--numstat", "--shortstat", "--dirstat", "--name-only", "--name-status", "--raw",
                                   "--check", "--summary", "--quiet", "-s", "--no-patch", "--compact-summary"});
}

// Whether the form shows a patch made by an external diff: "git diff" shows its patch through it (unless a
// listing takes the patch's place); any other diff only when asked with --ext-diff.
bool runs_external_diff(const ShellCommand& rec) {
    if (any_arg(rec, {"--no-ext-diff"})) return false;
    if (any_arg(rec, {"--ext-diff"})) return true;
    if (command_name(rec) != "diff") return false;
    const bool listing = any_arg_starting(rec, {"--stat", "--numstat", "--shortstat", "--dirstat", "--name-only",
                                                "--name-status", "--raw", "--check", "--summary", "--quiet", "-s",
                                                "--no-patch", "--compact-summary"});
    return !listing || any_arg_starting(rec, {"-p", "-u", "-U", "--patch"});
}

// Whether a log, show or verification form checks a signature: asked by option, by a format holding %G, by a
// named format of the configuration, or by log.showSignature.
bool checks_signatures(const ShellCommand& rec, bool show_signature, bool signature_formats) {
    const std::string_view name = command_name(rec);
    if (name == "verify-commit" || name == "verify-tag") return true;
    if (name == "tag") return any_arg(rec, {"-v", "--verify"});
    if (!is_one_of(name, {"log", "show", "whatchanged", "reflog", "shortlog", "rev-list", "for-each-ref"})) return false;
    if (any_arg(rec, {"--no-show-signature"})) return false;
    if (any_arg(rec, {"--show-signature"}) || (show_signature && name != "reflog" && name != "for-each-ref")) return true;
    for (const std::string& a : rec.args) {
        if (a.find("%G") != std::string::npos) return true;
        // A named format, whose text is configuration: pretty.<name> or format.pretty may hold %G.
        if ((a.starts_with("--format=") || a.starts_with("--pretty=")) && a.find('%') == std::string::npos) {
            if (signature_formats) return true;
        }
    }
    return signature_formats && !any_arg_starting(rec, {"--format", "--pretty", "--oneline"});
}

// Whether a program of that use may run for the read-whole command form.
bool runs_for(ProgramUse use, std::string_view variable, const ShellCommand& rec, bool show_signature,
              bool signature_formats, bool terminal = false) {
    const std::string_view name = command_name(rec);
    static constexpr std::array<std::string_view, 7> transports{"fetch", "pull", "ls-remote", "remote", "clone", "submodule", "archive"};
    const bool transport = std::find(transports.begin(), transports.end(), name) != transports.end() &&
                           !(name == "remote" && verb_of(rec) != "show") &&
                           !(name == "submodule" && is_one_of(verb_of(rec), {"status", "summary"}));
    if (is_listed_program(name)) return false;
    switch (use) {
    case ProgramUse::Monitor:
        return !reads_no_work_tree(rec);
    case ProgramUse::Hooks:
        return true;
    case ProgramUse::Filter:
        // A clean filter for what the work tree holds, a smudge filter for a text conversion or a checkout.
        if (is_one_of(name, {"check-attr", "check-ignore", "clean", "grep", "ls-files", "mv", "submodule", "fetch"})) {
            return name == "grep" && shows_changes(rec);
        }
        if (name == "rm") return !any_arg(rec, {"--cached"});
        // A restore of the index alone writes no file of the work tree.
        if (name == "restore" && any_arg(rec, {"-S", "--staged"}) && !any_arg(rec, {"-W", "--worktree"})) return false;
        if (name == "diff-tree") return shows_changes(rec);
        return !reads_no_work_tree(rec) || shows_changes(rec);
    case ProgramUse::ExternalDiff:
        return runs_external_diff(rec);
    case ProgramUse::DiffDriver:
        // A driver's command makes the patch as an external diff does; its text conversion serves every
        // form that shows what changed.
        if (variable == "command") return runs_external_diff(rec);
        return shows_changes(rec) && !(name == "cat-file" && !any_arg(rec, {"--textconv"})) &&
               (!is_one_of(name, {"diff", "show", "log", "whatchanged", "reflog"}) || makes_patch(rec));
    case ProgramUse::MergeDriver:
        if (is_one_of(name, {"log", "show", "whatchanged", "reflog"})) return any_arg_starting(rec, {"--remerge-diff", "--diff-merges=remerge", "--diff-merges=r"});
        if (name == "restore" || name == "checkout") return any_arg_starting(rec, {"-m", "--merge", "--conflict"});
        if (name == "switch") return any_arg_starting(rec, {"-m", "--merge", "--conflict"});
        if (name == "apply") return any_arg_starting(rec, {"-3", "--3way"});
        if (name == "stash") return !is_one_of(verb_of(rec), {"list", "show"});
        return name == "pull" || name == "merge" || name == "rebase";
    case ProgramUse::Transport:
        // A receive-pack serves a push alone, which is off the list; a proxy command serves git:// alone.
        return transport && variable != "receivepack";
    case ProgramUse::Credential:
        return transport;
    case ProgramUse::Manual:
        return name == "help" || any_arg(rec, {"--help"});
    case ProgramUse::Signature:
        return checks_signatures(rec, show_signature, signature_formats);
    case ProgramUse::Pager:
    case ProgramUse::Interactive:
        // git pages, and colours an interactive staging's diff for its filter, only to a terminal: an agent's
        // command has none unless the line sends its output to one.
        return terminal && (use == ProgramUse::Pager || any_arg(rec, {"-p", "--patch", "-i", "--interactive"}));
    case ProgramUse::Editor:
        return name == "add" && any_arg(rec, {"-e", "--edit"});
    case ProgramUse::Tool:
        return false;
    }
    return true;
}

bool is_false(std::string_view value) {
    const std::string v = ascii_lower(trim_ascii_white_space(value));
    return v == "false" || v == "no" || v == "off" || v == "0";
}

bool is_boolean(std::string_view value) {
    const std::string v = ascii_lower(trim_ascii_white_space(value));
    return v.empty() || v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off" || v == "1" ||
           v == "0";
}

// Whether a script file is one the reader reads: shell text without a "#!" line (git runs it with /bin/sh), or
// whose "#!" line names, by an absolute path of the system's program folders, a shell the reader models (sh,
// bash or dash, directly or through env), given no option but those that read no other file ("-e", "-u",
// "-x"). A relative interpreter ("#!bin/sh" runs the repository's own file), one of another folder ("#!/any/path/sh"),
// and an option such as "-l" or "-i" (the user's profile or .bashrc) leave the script unread.
std::optional<std::string> shell_script(const std::string& path) {
    auto text = read_file(path);
    if (!text || text->find('\0') != std::string::npos || !is_valid_utf8(*text)) return std::nullopt;
    if (!text->starts_with("#!")) return text;
    const size_t end = text->find('\n');
    const std::string_view first = std::string_view(*text).substr(2, end == std::string::npos ? std::string::npos : end - 2);
    std::vector<std::string_view> words;
    for (std::string_view w : split_ascii_white_space(first)) words.push_back(w);
    if (words.empty()) return std::nullopt;
    const auto system_program = [](std::string_view word, std::initializer_list<std::string_view> names) {
        for (std::string_view folder : {"/bin/", "/usr/bin/", "/usr/local/bin/"}) {
            for (std::string_view name : names) {
                if (word.size() == folder.size() + name.size() && word.starts_with(folder) && word.ends_with(name)) return true;
            }
        }
        return false;
    };
    size_t k = 0;
    if (system_program(words[0], {"env"})) {
        // env finds the shell by its name alone.
        k = 1;
        if (k >= words.size() || !is_one_of(words[k], {"sh", "bash", "dash"})) return std::nullopt;
    } else if (!system_program(words[0], {"sh", "bash", "dash"})) {
        return std::nullopt;
    }
    for (size_t o = k + 1; o < words.size(); ++o) {
        const std::string_view option = words[o];
        if (option.size() < 2 || option.front() != '-' || option.find_first_not_of("eux", 1) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return text;
}

// One configuration entry git lists, with the file it came from.
struct Entry {
    std::string key;     // section and variable in lower case
    std::string value;
    std::string origin;  // the file, when it came from one
};

// What git reads in one repository for the gate's question.
struct Reading {
    bool exact = true;                 // false: git could not be asked, so nothing of it is known
    std::vector<Entry> programs;       // the entries that name a program
    std::vector<std::string> files;    // the files git reads (configuration of every scope, includes)
    std::optional<Repository> repository;
    std::string hooks_dir;
    std::vector<std::pair<std::string, std::string>> remotes;  // each remote's name and URL
    bool show_signature = false;
    bool signature_formats = false;    // format.pretty or a pretty.<name> holds a signature's placeholder
    bool http_rewrites = false;        // a url.<base>.insteadOf makes some URL one of http
    bool git_rewrites = false;         // … or one of git://
    bool command_urls = false;
    bool help_web = false;
    std::string work_tree;             // core.worktree, as written (relative to the git folder)             // help.format is web: git help shows a page in a browser         // a remote or a rewrite names an "ext::" URL, which runs a command
    std::optional<std::vector<std::string>> named_drivers;  // asked once: the drivers attributes files name
    std::optional<std::vector<std::string>> index_drivers;  // … and those of the index's files the work tree lacks
    std::vector<std::pair<std::string, std::string>> diff_patterns;  // each pattern naming a diff driver, and the driver
    // The paths a form shows (by its folder and words), as git lists them; none where it could not be told.
    std::unordered_map<std::string, std::optional<std::vector<std::string>>> shown;
    std::vector<std::string> attribute_files;
    std::string attributes_file;       // core.attributesFile, or the user's default
    bool paths_unknown = false;        // a path setting whose expansion git could not be asked for
    bool branch_includes = false;      // an include taken on the branch checked out ("onbranch:")
    bool promisor = false;             // a partial clone: a missing object is fetched from a promisor remote
};

// Whether a configuration text may name a program: the names of the table's variables and includes, in
// any case. A text without one names none.
bool may_name_a_program(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower.find("include") != std::string::npos || lower.find("pager") != std::string::npos ||
        lower.find("ext::") != std::string::npos || lower.find('\\') != std::string::npos) {
        return true;
    }
    // The variables of its lines ("name = value" or a bare "name"), each compared whole.
    for (std::string_view line : util::split_lines(lower)) {
        line = trim_ascii_white_space(line);
        if (line.empty() || line.front() == '[' || line.front() == '#' || line.front() == ';') continue;
        const std::string_view name = trim_ascii_white_space(line.substr(0, line.find('=')));
        for (const git::ProgramSetting& s : git::PROGRAM_SETTINGS) {
            if (!s.name.empty() && name == s.name) return true;
        }
        if (is_one_of(name, {"showsignature", "attributesfile", "insteadof", "pushinsteadof", "format", "worktree",
                             "promisor", "partialclone"}) ||
            name.starts_with("pretty")) {
            return true;
        }
    }
    // A section header holding a pretty format's name.
    return lower.find("[pretty") != std::string::npos;
}

class ProgramReader {
public:
    ProgramReader(const git::GitRun& git, const InstalledGit& installed) : git_(git), installed_(installed) {
        const EnvironmentSnapshot environment = current_environment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"}) {
            if (auto v = environment.find(name)) env_.emplace_back(name, std::string(*v));
        }
        for (const git::ProgramVariable& v : git::PROGRAM_VARIABLES) {
            if (auto value = environment.find(v.name)) variables_.push_back({v.use, v.name, std::string(*value)});
        }
        // Variables that give the agent's git another repository or configuration than its folder's, which
        // the git children of this reading never receive.
        for (std::string_view name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                                      "GIT_CONFIG_COUNT", "GIT_EXEC_PATH", "GIT_ATTR_SOURCE"}) {
            if (environment.find(name)) host_moves_git_ = true;
        }
    }

    // Marks the read-whole git commands of the line whose programs are not read whole and silent.
    void read(CommandLine& line, const std::optional<std::string>& cwd, int depth) {
        g_failing_readings.pass();
        for (ShellCommand& rec : line.records) {
            if (rec.command_unresolved || rec.name == "grep" || rec.name.starts_with("gh ")) continue;
            if (read_git_command(rec.name == "git grep" ? "grep" : rec.name, rec.args).kind != GitCommandKind::ReadOnly) continue;
            if (!reads_whole(rec, cwd, depth)) {
                rec.command_unresolved = true;
                rec.unread = poll_run(git_.stop, 1, 1) ? UnreadKind::Setting : UnreadKind::CutShort;
            }
        }
    }

private:
    // A path of the configuration as git expands it ("~/", "~user/", "%(prefix)/"); none when git cannot be
    // asked.
    std::optional<std::string> expanded_path(const std::string& dir, const std::string& value) {
        if (!value.starts_with('~') && !value.starts_with("%(")) return value;
        if ((value == "~" || value.starts_with("~/")) && env("HOME")) return *env("HOME") + value.substr(1);
        if (!poll_run(git_.stop, 1, 1)) return std::nullopt;
        auto out = git::run_git(git_, dir, std::vector<std::string>{"config", "--file", "/dev/null", "--type=path", "--default", value,
                                                                    "--get", "path.expanded"});
        if (!out) return std::nullopt;
        std::string text = std::move(out).value();
        if (text.ends_with('\n')) text.pop_back();
        return text;
    }

    std::optional<std::string> env(std::string_view name) const {
        for (const auto& [n, v] : env_) {
            if (n == name) return v;
        }
        return std::nullopt;
    }

    // The configuration files git reads outside includes: system, the user's, the repository's, the work
    // tree's.
    std::vector<std::string> config_files(const std::optional<Repository>& repository) const {
        std::vector<std::string> files;
        const auto nosystem = env("GIT_CONFIG_NOSYSTEM");
        const std::string off = ascii_lower(nosystem.value_or(""));
        if (off != "1" && off != "true" && off != "yes" && off != "on") {
            files.push_back(env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
        }
        if (const auto global = env("GIT_CONFIG_GLOBAL")) {
            files.push_back(*global);
        } else {
            const auto home = env("HOME");
            const auto xdg = env("XDG_CONFIG_HOME");
            if (xdg && !xdg->empty()) files.push_back(*xdg + "/git/config");
            else if (home) files.push_back(*home + "/.config/git/config");
            if (home) files.push_back(*home + "/.gitconfig");
        }
        if (repository) {
            files.push_back(repository->common_dir + "/config");
            files.push_back(repository->git_dir + "/config.worktree");
        }
        return files;
    }

    // What git reads in `dir`, with the work tree the command gives (--work-tree, GIT_WORK_TREE), if any.
    Reading& reading_of(const std::string& dir, const std::optional<std::string>& work_tree) {
        const std::string key = work_tree ? dir + '\0' + *work_tree : dir;
        if (const auto found = readings_.find(key); found != readings_.end()) return found->second;
        Reading r;
        r.repository = find_repository(dir);
        for (const std::string& f : config_files(r.repository)) {
            r.files.push_back(folded(f));
        }
        bool ask = false;
        for (const std::string& f : r.files) {
            std::error_code ec;
            if (!fs::exists(f, ec) && !ec) continue;
            const auto text = read_file(f, 4 * MAX_FILE_BYTES);
            if (!text || may_name_a_program(*text)) ask = true;
        }
        if (ask) ask_git(dir, r);
        if (r.repository) {
            // The work tree core.worktree names (relative to the git folder), or the one the line gives.
            if (!r.work_tree.empty()) {
                r.repository->top = reached(joined(r.repository->git_dir, r.work_tree));
                r.repository->bare = false;
            }
            if (work_tree) {
                r.repository->top = reached(*work_tree);
                r.repository->bare = false;
            }
            const std::string top = r.repository->top;
            if (r.hooks_dir.empty()) r.hooks_dir = r.repository->common_dir + "/hooks";
            else r.hooks_dir = joined(top, r.hooks_dir);
        }
        if (r.attributes_file.empty()) {
            const auto home = env("HOME");
            const auto xdg = env("XDG_CONFIG_HOME");
            if (xdg && !xdg->empty()) r.attributes_file = *xdg + "/git/attributes";
            else if (home) r.attributes_file = *home + "/.config/git/attributes";
        }
        return readings_.emplace(key, std::move(r)).first->second;
    }

    // The configuration as git lists it in the folder: every scope, the files they include.
    void ask_git(const std::string& dir, Reading& r) {
        if (!poll_run(git_.stop, 1, 1)) {
            r.exact = false;
            return;
        }
        const auto out = git::run_git_bytes(git_, dir, std::vector<std::string>{"config", "--list", "-z", "--show-scope", "--show-origin"});
        if (!out) {
            // Outside a repository git still reads the user's and the system's files; a failure is no reading.
            r.exact = false;
            return;
        }
        std::vector<std::string_view> pieces;
        for (std::string_view p : util::split_nul(*out)) pieces.push_back(p);
        for (size_t k = 0; k + 2 < pieces.size(); k += 3) {
            const std::string_view scope = pieces[k];
            std::string_view origin = pieces[k + 1];
            const std::string_view entry = pieces[k + 2];
            if (scope == "command") continue;  // the settings of the reading's own git
            const size_t nl = entry.find('\n');
            Entry e;
            e.key = std::string(entry.substr(0, nl));
            e.value = nl == std::string_view::npos ? std::string() : std::string(entry.substr(nl + 1));
            // A file of the repository is named from the folder git ran in.
            if (origin.starts_with("file:")) e.origin = joined(dir, origin.substr(5));
            if (!e.origin.empty() && std::find(r.files.begin(), r.files.end(), e.origin) == r.files.end()) r.files.push_back(e.origin);
            const std::string lower = ascii_lower(e.key);
            if (lower == "include.path" || (lower.starts_with("includeif.") && lower.ends_with(".path"))) {
                // Read or not, its target is a file whose writing changes what git reads.
                if (lower.starts_with("includeif.onbranch:")) r.branch_includes = true;
                const std::optional<std::string> target = expanded_path(dir, e.value);
                if (!target) r.paths_unknown = true;
                else if (!e.origin.empty()) r.files.push_back(joined(std::string(util::directory_of(e.origin)), *target));
                continue;
            }
            if (lower == "core.hookspath" || lower == "core.attributesfile" || lower == "core.worktree") {
                const std::optional<std::string> path = expanded_path(dir, e.value);
                if (!path) r.paths_unknown = true;
                else if (lower == "core.hookspath") r.hooks_dir = *path;
                else if (lower == "core.attributesfile") r.attributes_file = *path;
                else r.work_tree = *path;
            }
            if (lower == "log.showsignature") r.show_signature = !is_boolean(e.value) || ascii_lower(e.value) == "true" || e.value == "1";
            if (lower.starts_with("remote.") && (lower.ends_with(".url") || lower.ends_with(".pushurl"))) {
                const std::string_view name = git::key_subsection(e.key);
                r.remotes.emplace_back(std::string(name), e.value);
                if (ascii_lower(e.value).starts_with("ext::")) r.command_urls = true;
            }
            if (lower.starts_with("url.") && (lower.ends_with(".insteadof") || lower.ends_with(".pushinsteadof"))) {
                const std::string base = ascii_lower(git::key_subsection(e.key));
                if (base.starts_with("http")) r.http_rewrites = true;
                if (base.starts_with("git://")) r.git_rewrites = true;
                if (base.starts_with("ext::")) r.command_urls = true;
            }
            if (lower == "help.format" && ascii_lower(e.value) != "man") r.help_web = true;
            if (lower == "extensions.partialclone" || (lower.starts_with("remote.") && lower.ends_with(".promisor") && !is_false(e.value))) {
                r.promisor = true;
            }
            if ((lower == "format.pretty" || lower.starts_with("pretty.")) && e.value.find("%G") != std::string::npos) {
                r.signature_formats = true;
            }
            if (git::program_setting(e.key) != nullptr) r.programs.push_back(std::move(e));
        }
    }

    // The drivers the attributes files name ("diff=NAME", "filter=NAME", "merge=NAME"), the work tree's
    // ".gitattributes" files included.
    const std::vector<std::string>& named_drivers(Reading& r) {
        if (r.named_drivers) return *r.named_drivers;
        std::vector<std::string> names;
        std::vector<std::string> files{r.attributes_file};
        if (r.repository) {
            files.push_back(r.repository->common_dir + "/info/attributes");
        }
        if (r.repository && !r.repository->bare) {
            std::error_code ec;
            size_t seen = 0;
            fs::recursive_directory_iterator it(r.repository->top, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (++seen > MAX_WALKED_ENTRIES || !poll_run(git_.stop, seen, 4096)) {
                    names.emplace_back("*");  // every driver counts as named
                    break;
                }
                const std::string leaf = it->path().filename().string();
                if (leaf == ".git") {
                    it.disable_recursion_pending();
                    continue;
                }
                if (leaf == ".gitattributes") files.push_back(it->path().string());
            }
        }
        for (const std::string& f : files) {
            r.attribute_files.push_back(folded(f));
            const auto text = read_file(f, 4 * MAX_FILE_BYTES);
            if (!text) continue;
            add_driver_names(*text, names);
            for (std::string_view line : util::split_lines(*text)) {
                std::vector<std::string_view> words;
                for (std::string_view w : split_ascii_white_space(line)) words.push_back(w);
                for (size_t k = 1; k < words.size(); ++k) {
                    if (words[k].starts_with("diff=")) r.diff_patterns.emplace_back(words[0], words[k].substr(5));
                }
            }
        }
        r.named_drivers = std::move(names);
        return *r.named_drivers;
    }

    // Adds the drivers named by the attributes files of the index that are missing from the work tree; false
    // when git could not be asked.
    bool index_attributes(const Reading& r, std::vector<std::string>& names) {
        if (!poll_run(git_.stop, 1, 1)) return false;
        const auto listed = git::run_git_nul_separated(git_, r.repository->top, {"ls-files", "-z", "-s", "--", "*.gitattributes"});
        if (!listed) return false;
        for (const std::string& line : *listed) {
            // "<mode> <id> <stage>\t<path>"
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) return false;
            const std::string path = line.substr(tab + 1);
            if (util::last_normal_component(path) != ".gitattributes") continue;
            std::error_code ec;
            if (fs::exists(r.repository->top + "/" + path, ec) || ec) continue;
            const size_t space = line.find(' ');
            if (space == std::string::npos || !poll_run(git_.stop, 1, 1)) return false;
            const auto text = git::run_git_bytes(git_, r.repository->top,
                                                 std::vector<std::string>{"cat-file", "blob", line.substr(space + 1, line.find(' ', space + 1) - space - 1)});
            if (!text) return false;
            add_driver_names(*text, names);
        }
        return true;
    }

    static void add_driver_names(std::string_view text, std::vector<std::string>& names) {
        for (std::string_view word : split_ascii_white_space(text)) {
            for (std::string_view attr : {"diff=", "filter=", "merge="}) {
                if (word.starts_with(attr)) names.emplace_back(word.substr(attr.size()));
            }
        }
    }

    // Whether a diff driver that attributes name may serve a path the form shows: where every pattern naming the
    // driver is an ending of names ("*.pdf"), the driver serves none of the paths the form shows unless one ends
    // so (in any case). Anything else may be served.
    bool diff_driver_applies(Reading& r, std::string_view driver, const ShellCommand& rec, const std::string& dir) {
        if (!r.repository || r.repository->bare) return true;
        const auto& names = named_drivers(r);
        if (std::find(names.begin(), names.end(), "*") != names.end()) return true;
        if (r.index_drivers && std::find(r.index_drivers->begin(), r.index_drivers->end(), driver) != r.index_drivers->end()) return true;
        std::vector<std::string> endings;
        for (const auto& [pattern, name] : r.diff_patterns) {
            if (name != driver) continue;
            if (!pattern.starts_with('*') || pattern.size() < 2 || pattern.find_first_of("*?[\\/!\"", 1) != std::string::npos) return true;
            endings.push_back(ascii_lower(std::string_view(pattern).substr(1)));
        }
        if (endings.empty()) return driver_named(r, driver);
        const auto& shown = shown_paths(r, rec, dir);
        if (!shown) return true;
        return std::any_of(shown->begin(), shown->end(), [&](const std::string& path) {
            const std::string lower = ascii_lower(path);
            return std::any_of(endings.begin(), endings.end(), [&](const std::string& e) { return lower.ends_with(e); });
        });
    }

    // The paths a diff, log, show, whatchanged or blame form shows, as git lists them for the form's revisions,
    // limits and paths (both names of a rename), within SHOWN_COMMITS commits. None where
    // the form has an option not modelled here, a command before it on the line may have changed what it
    // shows, the repository has submodules (whose own paths a diff may show), or git cannot tell.
    static constexpr size_t SHOWN_COMMITS = 100;
    const std::optional<std::vector<std::string>>& shown_paths(Reading& r, const ShellCommand& rec, const std::string& dir) {
        std::string key = dir;
        key += '\0';
        key += rec.name;
        for (const std::string& a : rec.args) (key += '\0') += a;
        if (const auto found = r.shown.find(key); found != r.shown.end()) return found->second;
        auto& out = r.shown[key];
        out = list_shown(r, rec, dir);
        return out;
    }

    std::optional<std::vector<std::string>> list_shown(const Reading& r, const ShellCommand& rec, const std::string& dir) {
        if (!r.repository || r.repository->bare || rec.changed_before || !rec.written_before.empty() || rec.wrote_unplaced ||
            rec.head_moved_before || rec.other_index || rec.unmodeled || rec.work_tree) {
            return std::nullopt;
        }
        const std::string_view name = command_name(rec);
        const auto count_of = [](std::string_view digits) -> std::optional<size_t> {
            size_t n = 0;
            const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
            return n;
        };
        std::vector<std::string> shown;
        if (name == "blame" || name == "annotate") {
            // Its operands are a revision and the path whose lines it shows.
            for (size_t k = 0; k < rec.args.size(); ++k) {
                const std::string& a = rec.args[k];
                if (a == "-L") ++k;
                else if (a.starts_with("-L") || a == "--" || is_one_of(a, {"-w", "-s", "-e", "-l", "-t", "-n", "-f", "-p", "--porcelain", "--line-porcelain"})) continue;
                else if (a.starts_with('-')) return std::nullopt;
                else shown.push_back(a);
            }
            return shown;
        }
        if (!is_one_of(name, {"diff", "log", "show", "whatchanged"})) return std::nullopt;
        std::vector<std::string> args{std::string(name), "--name-only", "-z", "--no-renames", "--no-ext-diff", "--no-textconv", "--no-color"};
        if (name != "diff") args.emplace_back("--format=%x01");
        std::optional<size_t> count;
        size_t operands = 0;
        bool paths = false;
        for (size_t k = 0; k < rec.args.size(); ++k) {
            const std::string& a = rec.args[k];
            if (paths || a == "--") {
                paths = true;
                args.push_back(a);
            } else if (a == "-") {
                return std::nullopt;
            } else if (!a.starts_with('-')) {
                // A show of a file of a revision shows it as it is, with no text conversion; one of a range walks.
                if (name == "show" && a.find(':') != std::string::npos) continue;
                if (name == "show" && (a.find("..") != std::string::npos || a.starts_with('^'))) return std::nullopt;
                {
                    args.push_back(a);
                    ++operands;
                }
            } else if (is_one_of(a, {"-p", "-u", "--patch", "--stat", "--numstat", "--shortstat", "--name-only", "--name-status",
                                     "--raw", "--summary", "--compact-summary", "--no-color", "--oneline", "--no-patch", "-s"}) ||
                       a.starts_with("--stat=") || a.starts_with("-U") || a.starts_with("--unified=") ||
                       a.starts_with("--format=") || a.starts_with("--pretty=") || a.starts_with("--color=")) {
                continue;
            } else if (is_one_of(a, {"--cached", "--staged"}) && name == "diff") {
                args.push_back(a);
            } else if (is_one_of(a, {"--first-parent", "--no-merges"}) && name != "diff") {
                args.push_back(a);
            } else if (name != "diff" && (count = a == "-n" && k + 1 < rec.args.size() ? count_of(rec.args[k + 1])
                                                 : a.starts_with("--max-count=") ? count_of(std::string_view(a).substr(12))
                                                 : a.starts_with("-n") ? count_of(std::string_view(a).substr(2))
                                                                       : count_of(std::string_view(a).substr(1)))) {
                if (*count > SHOWN_COMMITS) return std::nullopt;
                if (a == "-n") ++k;
                args.push_back("--max-count=" + std::to_string(*count));
            } else {
                return std::nullopt;
            }
        }
        // A show whose every operand names a file of a revision lists nothing more.
        if (name == "show" && operands == 0 && !paths && rec.args.end() != std::find_if(rec.args.begin(), rec.args.end(), [](const std::string& a) {
                return !a.starts_with('-');
            })) {
            return shown;
        }
        std::error_code ec;
        if (fs::exists(r.repository->top + "/.gitmodules", ec) || ec) return std::nullopt;
        if ((name == "log" || name == "whatchanged") && !count) args.push_back("--max-count=" + std::to_string(SHOWN_COMMITS + 1));
        if (!poll_run(git_.stop, 1, 1)) return std::nullopt;
        auto listed = git::run_git_nul_separated(git_, dir, args);
        if (!listed) return std::nullopt;
        size_t commits = 0;
        for (std::string& entry : *listed) {
            if (name != "diff" && entry.starts_with('\n')) entry.erase(0, 1);
            if (name != "diff" && entry == "\x01") ++commits;
            else if (!entry.empty()) shown.push_back(std::move(entry));
        }
        if (commits > SHOWN_COMMITS) return std::nullopt;
        return shown;
    }

    // Whether an attributes file names the driver; the index's files that the work tree lacks (which git reads
    // from the index) are asked of git only for a driver the others do not name.
    bool driver_named(Reading& r, std::string_view driver) {
        const auto named = [&](const std::vector<std::string>& names) {
            return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == "*" || n == driver; });
        };
        if (named(named_drivers(r))) return true;
        if (!r.repository || r.repository->bare) return false;
        if (!r.index_drivers) {
            std::vector<std::string> names;
            if (!index_attributes(r, names)) names.emplace_back("*");
            r.index_drivers = std::move(names);
        }
        return named(*r.index_drivers);
    }

    // Whether a program text git runs (through a shell, in the folder) is read whole and silent: a script
    // file it names is read as the script, anything else as a command line in strict reading.
    bool program_reads_whole(std::string_view text, const std::string& dir, int depth, std::vector<std::string>& read_files) {
        if (depth > MAX_DEPTH) return false;
        const std::vector<std::string> words = split_shell_tokens(text);
        if (!words.empty() && words.front().find('/') != std::string::npos) {
            // git's own programs and a script of the user's are files git runs.
            const std::string path = joined(dir, words.front());
            read_files.push_back(path);
            const auto script = shell_script(path);
            if (!script) return false;
            return line_reads_whole(*script, dir, depth, read_files);
        }
        return line_reads_whole(text, dir, depth, read_files);
    }

    bool line_reads_whole(std::string_view text, const std::string& dir, int depth, std::vector<std::string>& read_files) {
        // Every road into a text git runs passes here: past the bound of depth or of texts, the reading is cut
        // short.
        if (depth > MAX_DEPTH || ++texts_read_ > MAX_TEXTS_READ) return false;
        CommandLine inner = read_command_line(git_.stop, text, dir, installed_, true);
        if (inner.has_unread() || inner.lands() || inner.creates_pr()) return false;
        read(inner, dir, depth + 1);
        (void)read_files;
        return !inner.has_unread();
    }

    bool reads_whole(const ShellCommand& rec, const std::optional<std::string>& cwd, int depth) {
        if (!cwd || host_moves_git_) return false;
        if (rec.dir_unresolved && !rec.dir_within) return false;
        std::vector<std::optional<std::string>> places{rec.dir_unresolved ? *rec.dir_within : rec.dir};
        if (!rec.dir_unresolved) places.insert(places.end(), rec.other_dirs.begin(), rec.other_dirs.end());
        for (const auto& place : places) {
            // git changes into its folder as the system does: links are followed, and ".." taken from where
            // they lead (a cd's ".." is folded already, as bash folds it).
            const std::string dir = reached(place ? join_command_dir(*cwd, *place) : *cwd);
            const std::optional<std::string> work_tree =
                rec.work_tree ? std::optional<std::string>(folded(join_command_dir(*cwd, *rec.work_tree))) : std::nullopt;
            if (!reads_whole_in(rec, *cwd, dir, work_tree, depth)) return false;
        }
        return true;
    }

    bool reads_whole_in(const ShellCommand& rec, const std::string& cwd, const std::string& dir,
                        const std::optional<std::string>& work_tree, int depth) {
        Reading& r = reading_of(dir, work_tree);
        if (!r.exact || r.paths_unknown) return false;
        // A repository named with no work tree is read where it is only if it has none: git takes the folder
        // it runs in as the work tree of any other.
        if (rec.git_dir_alone) {
            if (!r.repository || !r.repository->bare || r.repository->git_dir != dir || !poll_run(git_.stop, 1, 1)) return false;
            const auto bare = git::run_git(git_, dir, {"config", "--bool", "core.bare"});
            if (!bare || trim_ascii_white_space(*bare) != "true") return false;
        }
        // A branch checked out earlier on the line takes the includes made for it.
        if (r.branch_includes && rec.head_moved_before) return false;
        // A command that checks out files reads the attributes of what it checks out: every driver counts.
        const bool checks_out = read_git_command(command_name(rec), rec.args).writes_work_tree;
        // A partial clone fetches what the form reads and lacks: its transports and credentials count.
        const bool lazy = r.promisor && may_fetch_missing(rec);
        const std::string run_dir = r.repository ? r.repository->top : dir;
        std::vector<std::string> read_files = r.files;
        const std::vector<std::string> contacted = contacted_urls(r, rec);
        // Output sent to a terminal: git pages it, with less where nothing names a pager.
        const bool terminal = to_terminal(rec, cwd);
        if (terminal && std::none_of(r.programs.begin(), r.programs.end(), [](const Entry& e) {
                const git::ProgramSetting* s = git::program_setting(e.key);
                return s != nullptr && s->use == ProgramUse::Pager;
            }) && std::none_of(variables_.begin(), variables_.end(), [](const Variable& v) { return v.use == ProgramUse::Pager; })) {
            return false;
        }
        // The programs its settings and the environment name.
        for (const Entry& e : r.programs) {
            const git::ProgramSetting* s = git::program_setting(e.key);
            if (s == nullptr) continue;
            if (!runs_for(s->use, s->name, rec, r.show_signature, r.signature_formats, terminal) &&
                !(lazy && (s->use == ProgramUse::Transport || s->use == ProgramUse::Credential) && s->name != "receivepack")) {
                continue;
            }
            if (s->use == ProgramUse::Hooks) continue;
            if (s->use == ProgramUse::Monitor && is_boolean(e.value)) continue;
            // A proxy command serves URLs of git:// alone.
            if (e.key == "core.gitproxy" && !proxied(r, rec, contacted)) continue;
            const std::string_view sub = git::key_subsection(e.key);
            if ((s->use == ProgramUse::DiffDriver || s->use == ProgramUse::Filter || s->use == ProgramUse::MergeDriver) &&
                !checks_out && !driver_named(r, sub)) {
                continue;
            }
            if (s->use == ProgramUse::DiffDriver && !checks_out && !diff_driver_applies(r, sub, rec, dir)) continue;
            // The external diff makes the patch of each path shown: none shown, none made.
            if (s->use == ProgramUse::ExternalDiff && !checks_out) {
                const auto& shown = shown_paths(r, rec, dir);
                if (shown && shown->empty()) continue;
            }
            // A credential helper is asked on http only: a remote of http, one a rewrite may make http, or a URL
            // of the line; one for a URL only where a remote may be it (hosts compare in any case).
            if (s->use == ProgramUse::Credential && !sub.empty() && !r.http_rewrites &&
                std::none_of(contacted.begin(), contacted.end(), [&](const std::string& u) {
                    return ascii_lower(u).starts_with(ascii_lower(sub));
                })) {
                continue;
            }
            if (s->use == ProgramUse::Credential && !over_http(r, rec, contacted)) continue;
            if (e.key == "man.viewer") {
                // A viewer other than man runs what man.<tool>.cmd says (read as its own entry) or a program
                // of its own.
                const bool cmd = std::any_of(r.programs.begin(), r.programs.end(), [&](const Entry& o) {
                    return o.key == "man." + e.value + ".cmd";
                });
                if (e.value != "man" && !cmd) return false;
                continue;
            }
            // A browser shows help pages only where help is asked for the web.
            if (s->use == ProgramUse::Manual && s->section != "man" && !r.help_web && !any_arg(rec, {"-w", "--web"})) continue;
            if (s->use == ProgramUse::Manual && (e.key.ends_with(".path") || s->section != "man")) return false;
            // The alternate object folders' references are asked only of a repository that has some.
            if (e.key == "core.alternaterefscommand" && r.repository) {
                std::error_code ec;
                if (!fs::exists(r.repository->common_dir + "/objects/info/alternates", ec) && !ec) continue;
            }
            if (!program_reads_whole(e.value, run_dir, depth, read_files)) return false;
        }
        for (const auto& [use, variable, value] : variables_) {
            if (variable == "GIT_PROXY_COMMAND" && !proxied(r, rec, contacted)) continue;
            // A pass-phrase program serves http, and ssh for SSH_ASKPASS.
            if (use == ProgramUse::Credential && !over_http(r, rec, contacted) && !(variable == "SSH_ASKPASS" && over_ssh(r, rec, contacted))) continue;
            const bool fetches = lazy && (use == ProgramUse::Transport || use == ProgramUse::Credential);
            if ((fetches || runs_for(use, "", rec, r.show_signature, r.signature_formats, terminal)) &&
                !program_reads_whole(value, run_dir, depth, read_files)) {
                return false;
            }
        }
        // A URL of "ext::" runs the command it holds on any transport.
        if (r.command_urls && (lazy || runs_for(ProgramUse::Transport, "", rec, false, false))) return false;
        // A hooks folder of the work tree that the command itself checks out holds, when git runs a hook,
        // what the command wrote there.
        // The folder compares as the one it reaches: a hooks folder of ".git" may be a link into the work tree.
        if (r.repository && !r.hooks_dir.empty() && checks_out && !hooks_of(rec).empty() && !r.repository->bare) {
            const std::string hooks = reached(r.hooks_dir);
            if (hooks.starts_with(r.repository->top + "/") && !hooks.starts_with(reached(r.repository->git_dir) + "/") &&
                !hooks.starts_with(reached(r.repository->common_dir) + "/")) {
                return false;
            }
        }
        // The hooks it runs.
        if (!r.hooks_dir.empty()) {
            read_files.push_back(folded(r.hooks_dir));
            for (std::string_view hook : hooks_of(rec)) {
                const std::string path = r.hooks_dir + "/" + std::string(hook);
                read_files.push_back(path);
                std::error_code ec;
                if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) continue;
                const auto script = shell_script(path);
                if (!script || !line_reads_whole(*script, run_dir, depth, read_files)) return false;
            }
        }
        if (r.named_drivers) read_files.insert(read_files.end(), r.attribute_files.begin(), r.attribute_files.end());
        if (written_first(rec, cwd, read_files)) return false;
        // A submodule whose work tree changed gets a status of its own, with its own programs and hooks.
        if (r.repository && recurses_into_submodules(rec)) {
            const std::string gitmodules = r.repository->top + "/.gitmodules";
            std::error_code ec;
            if (fs::exists(gitmodules, ec) || ec) {
                const auto paths = submodule_paths(gitmodules);
                if (!paths || depth >= MAX_DEPTH) return false;
                ShellCommand status = rec;
                status.name = "status";
                status.args = {"--porcelain=2"};
                for (const std::string& path : *paths) {
                    const std::string sub = joined(r.repository->top, path);
                    if (!fs::exists(sub + "/.git", ec)) continue;
                    if (!reads_whole_in(status, cwd, sub, std::nullopt, depth + 1)) return false;
                }
            }
        }
        return true;
    }

    // Whether the command's standard output is redirected to anything but a regular file, a pipe or /dev/null:
    // a device (a terminal among them) or what only a run could name.
    static bool to_terminal(const ShellCommand& rec, const std::string& cwd) {
        if (!rec.output_to) return false;
        const std::string& target = *rec.output_to;
        if (target == "/dev/null") return false;
        if (target.empty() || target.find_first_of("$`*?[") != std::string::npos) return true;
        const std::string path = folded(target.starts_with('/') ? target : join_command_dir(rec.dir ? join_command_dir(cwd, *rec.dir) : cwd, target));
        if (path.starts_with("/dev/") && path != "/dev/null") return true;
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (ec || st.type() == fs::file_type::not_found) return false;  // a new regular file
        return st.type() != fs::file_type::regular && st.type() != fs::file_type::fifo;
    }

    // The URLs a transport command may contact: those of the remote it names, or of origin when it names none,
    // or of every remote when it names one the configuration does not hold (or asks for all).
    static std::vector<std::string> contacted_urls(const Reading& r, const ShellCommand& rec) {
        std::string_view named;
        bool all = any_arg(rec, {"--all", "--multiple"});
        const std::string_view name = command_name(rec);
        bool verb = name == "remote" || name == "submodule";
        for (const std::string& a : rec.args) {
            if (a.starts_with('-')) continue;
            if (verb) {
                verb = false;
                continue;
            }
            named = a;
            break;
        }
        if (named.empty()) named = "origin";
        std::vector<std::string> urls;
        for (const auto& [remote, url] : r.remotes) {
            if (all || remote == named) urls.push_back(url);
        }
        if (urls.empty()) {
            for (const auto& [remote, url] : r.remotes) urls.push_back(url);
        }
        return urls;
    }

    // Whether a URL of http may be used: a remote's, one a rewrite may make, or the line's.
    static bool over_http(const Reading& r, const ShellCommand& rec, const std::vector<std::string>& urls) {
        const auto http = [](std::string_view u) { return ascii_lower(u).starts_with("http"); };
        return r.http_rewrites || std::any_of(urls.begin(), urls.end(), http) ||
               std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) { return http(a); });
    }

    // Whether ssh may be used: a remote's URL of ssh:// or of the "host:path" form, or the line's.
    static bool over_ssh(const Reading& r, const ShellCommand& rec, const std::vector<std::string>& urls) {
        (void)r;
        const auto ssh = [](std::string_view u) {
            const std::string lower = ascii_lower(u);
            if (lower.starts_with("ssh://") || lower.starts_with("git+ssh://") || lower.starts_with("ssh+git://")) return true;
            const size_t colon = u.find(':');
            return colon != std::string_view::npos && u.find("://") == std::string_view::npos && u.substr(0, colon).find('/') == std::string_view::npos;
        };
        return std::any_of(urls.begin(), urls.end(), ssh) ||
               std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) { return ssh(a); });
    }

    // Whether a URL of git:// may be used, the one a proxy command serves: a remote's, a rewrite's or the line's.
    static bool proxied(const Reading& r, const ShellCommand& rec, const std::vector<std::string>& urls) {
        const auto git_url = [](std::string_view u) { return ascii_lower(u).starts_with("git://"); };
        return r.git_rewrites || std::any_of(urls.begin(), urls.end(), git_url) ||
               std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) { return git_url(a); });
    }

    // The paths of the submodules ".gitmodules" names; none when its text is more than the plain
    // "path = NAME" lines the reader reads.
    static std::optional<std::vector<std::string>> submodule_paths(const std::string& file) {
        const auto text = read_file(file);
        if (!text) return std::nullopt;
        std::vector<std::string> paths;
        for (std::string_view line : util::split_lines(*text)) {
            line = trim_ascii_white_space(line);
            if (!ascii_lower(line).starts_with("path")) continue;
            std::string_view rest = trim_ascii_white_space(line.substr(4));
            if (!rest.starts_with('=')) continue;
            rest = trim_ascii_white_space(rest.substr(1));
            if (rest.empty() || rest.find_first_of("\\\"';#") != std::string_view::npos) return std::nullopt;
            paths.emplace_back(rest);
        }
        return paths;
    }

    // Whether the line writes, moves or removes before the command a file git reads for it: one read, a
    // folder holding one (the hooks folder among them), or an attributes file anywhere.
    // Paths compare as the files they reach, links followed, and as written.
    static bool written_first(const ShellCommand& rec, const std::string& cwd, const std::vector<std::string>& read_files) {
        if (rec.wrote_unplaced) return true;
        if (rec.written_before.empty()) return false;
        std::vector<std::string> reads;
        for (const std::string& f : read_files) {
            reads.push_back(folded(f));
            reads.push_back(reached(f));
        }
        for (const std::string& w : rec.written_before) {
            const std::string path = folded(w.starts_with('/') ? w : join_command_dir(cwd, w));
            if (util::last_normal_component(path) == ".gitattributes") return true;
            for (const std::string& p : {path, reached(path)}) {
                for (const std::string& f : reads) {
                    if (f == p || f.starts_with(p + "/") || p.starts_with(f + "/")) return true;
                }
            }
        }
        return false;
    }

    const git::GitRun& git_;
    const InstalledGit& installed_;
    std::vector<std::pair<std::string, std::string>> env_;
    struct Variable {
        ProgramUse use;
        std::string_view name;
        std::string value;
    };
    std::vector<Variable> variables_;
    bool host_moves_git_ = false;
    size_t texts_read_ = 0;
    std::unordered_map<std::string, Reading> readings_;
};

}  // namespace git_programs
}  // namespace

void read_git_programs(const git::GitRun& git, CommandLine& line, const std::optional<std::string>& cwd,
                       const InstalledGit& installed) {
    git_programs::ProgramReader(git, installed).read(line, cwd, 0);
}

void fail_program_readings_for_tests(uint32_t count) noexcept { git_programs::g_failing_readings.arm(count); }

}  // namespace quarvel::hook
