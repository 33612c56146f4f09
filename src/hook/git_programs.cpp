#include "hook/git_programs.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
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

// The repository a folder is in, as git discovers it: the first folder upwards holding ".git" (a folder, or
// a file "gitdir: …"), its common folder when it is a linked work tree's.
struct Repository {
    std::string top;
    std::string git_dir;
    std::string common_dir;
};

std::optional<Repository> find_repository(const std::string& dir) {
    std::string at = folded(dir);
    for (;;) {
        const std::string dot = at == "/" ? "/.git" : at + "/.git";
        std::error_code ec;
        Repository r;
        r.top = at;
        if (fs::is_directory(dot, ec)) {
            r.git_dir = dot;
        } else if (fs::is_regular_file(dot, ec)) {
            const auto text = read_file(dot, 4096);
            if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
            std::string target(trim_ascii_white_space(std::string_view(*text).substr(8)));
            r.git_dir = joined(at, target);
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

// The hooks each read-whole git command may run (man githooks): where it moves a ref, writes the index,
// checks out a tree, merges, or starts an automatic collection of garbage.
std::vector<std::string_view> hooks_of(std::string_view name) {
    static constexpr std::string_view refs = "reference-transaction";
    static constexpr std::string_view index = "post-index-change";
    if (name == "checkout" || name == "switch") return {"post-checkout", refs, index};
    if (name == "clone") return {"post-checkout"};
    if (name == "merge" || name == "pull") return {"post-merge", "pre-merge-commit", refs, index, "pre-auto-gc", "post-checkout"};
    if (name == "fetch") return {refs, "pre-auto-gc"};
    if (name == "branch" || name == "tag" || name == "update-ref" || name == "symbolic-ref" || name == "remote" ||
        name == "notes" || name == "replace" || name == "reflog") {
        return {refs};
    }
    if (name == "stash") return {refs, index};
    if (name == "rebase") return {"pre-rebase", "post-rewrite", "post-checkout", refs, index};
    if (name == "gc" || name == "maintenance") return {"pre-auto-gc"};
    if (name == "add" || name == "stage" || name == "rm" || name == "mv" || name == "reset" || name == "restore" ||
        name == "status" || name == "update-index" || name == "read-tree" || name == "apply" || name == "clean" ||
        name == "sparse-checkout" || name == "commit") {
        return {index};
    }
    return {};
}

bool any_arg(const ShellCommand& rec, std::initializer_list<std::string_view> options) {
    return std::any_of(rec.args.begin(), rec.args.end(), [&](const std::string& a) {
        return std::find(options.begin(), options.end(), a) != options.end();
    });
}

// Whether a program of that use may run for the read-whole command.
bool runs_for(ProgramUse use, const ShellCommand& rec, bool show_signature) {
    const std::string_view name = rec.name == "git grep" ? std::string_view("grep") : std::string_view(rec.name);
    static constexpr std::array<std::string_view, 15> patches{"diff",  "diff-files", "diff-index", "diff-tree", "log",
                                                              "show",  "whatchanged", "blame",     "annotate",  "grep",
                                                              "stash", "range-diff",  "cat-file",  "add",       "format-patch"};
    static constexpr std::array<std::string_view, 7> transports{"fetch", "pull", "ls-remote", "remote", "clone", "submodule", "archive"};
    const bool patch = std::find(patches.begin(), patches.end(), name) != patches.end();
    const bool transport = std::find(transports.begin(), transports.end(), name) != transports.end();
    if (is_listed_program(name)) return false;
    switch (use) {
    case ProgramUse::Monitor:
    case ProgramUse::Hooks:
        return true;
    case ProgramUse::Filter:
        return !git::subcommand_runs_no_filter(name) || name == "show" || name == "log" || name == "grep";
    case ProgramUse::ExternalDiff:
    case ProgramUse::DiffDriver:
        return patch;
    case ProgramUse::MergeDriver:
        return name == "pull" || name == "merge" || name == "stash" || name == "checkout" || name == "switch" ||
               name == "rebase" || name == "apply";
    case ProgramUse::Transport:
    case ProgramUse::Credential:
        return transport;
    case ProgramUse::Manual:
        return name == "help" || any_arg(rec, {"--help"});
    case ProgramUse::Signature:
        return name == "verify-commit" || name == "verify-tag" || name == "tag" ||
               ((name == "log" || name == "show" || name == "whatchanged") && (show_signature || any_arg(rec, {"--show-signature"})));
    case ProgramUse::Pager:
        // git pages only to a terminal; an agent's command has none.
        return false;
    case ProgramUse::Editor:
        return name == "add" && any_arg(rec, {"-e", "--edit"});
    }
    return true;
}

bool is_boolean(std::string_view value) {
    const std::string v = ascii_lower(trim_ascii_white_space(value));
    return v.empty() || v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off" || v == "1" ||
           v == "0";
}

// Whether a script file is one the reader reads: shell text, named by its "#!" line or without one.
std::optional<std::string> shell_script(const std::string& path) {
    auto text = read_file(path);
    if (!text || text->find('\0') != std::string::npos || !is_valid_utf8(*text)) return std::nullopt;
    if (!text->starts_with("#!")) return text;
    const std::string_view first = std::string_view(*text).substr(2, text->find('\n') == std::string::npos ? std::string::npos : text->find('\n') - 2);
    std::vector<std::string_view> words;
    for (std::string_view w : split_ascii_white_space(first)) words.push_back(w);
    if (words.empty()) return std::nullopt;
    size_t k = 0;
    if (words[0] == "/usr/bin/env" || words[0] == "/bin/env") ++k;
    if (k >= words.size()) return std::nullopt;
    std::string_view shell = words[k];
    if (const size_t slash = shell.rfind('/'); slash != std::string_view::npos) shell = shell.substr(slash + 1);
    if (shell != "sh" && shell != "bash" && shell != "dash") return std::nullopt;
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
    std::vector<std::string> remote_urls;
    bool show_signature = false;
    std::optional<std::vector<std::string>> named_drivers;  // asked once: the drivers attributes files name
    std::vector<std::string> attribute_files;
    std::string attributes_file;       // core.attributesFile, or the user's default
};

// Whether a configuration text may name a program: the names of the table's variables and includes, in
// any case. A text without one names none.
bool may_name_a_program(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower.find("include") != std::string::npos || lower.find("pager") != std::string::npos) return true;
    for (const git::ProgramSetting& s : git::PROGRAM_SETTINGS) {
        if (!s.name.empty() && lower.find(s.name) != std::string::npos) return true;
    }
    return lower.find("showsignature") != std::string::npos || lower.find("attributesfile") != std::string::npos;
}

class ProgramReader {
public:
    ProgramReader(const git::GitRun& git, const InstalledGit& installed) : git_(git), installed_(installed) {
        const EnvironmentSnapshot environment = current_environment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"}) {
            if (auto v = environment.find(name)) env_.emplace_back(name, std::string(*v));
        }
        for (const git::ProgramVariable& v : git::PROGRAM_VARIABLES) {
            if (auto value = environment.find(v.name)) variables_.emplace_back(v.use, std::string(*value));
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

    Reading& reading_of(const std::string& dir) {
        if (const auto found = readings_.find(dir); found != readings_.end()) return found->second;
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
        return readings_.emplace(dir, std::move(r)).first->second;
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
                std::string target = e.value;
                if (target.starts_with("~/") && env("HOME")) target = *env("HOME") + target.substr(1);
                if (!e.origin.empty()) r.files.push_back(joined(std::string(util::directory_of(e.origin)), target));
                continue;
            }
            if (lower == "core.hookspath") r.hooks_dir = e.value;
            if (lower == "core.attributesfile") r.attributes_file = e.value;
            if (lower == "log.showsignature") r.show_signature = !is_boolean(e.value) || ascii_lower(e.value) == "true" || e.value == "1";
            if (lower.starts_with("remote.") && (lower.ends_with(".url") || lower.ends_with(".pushurl"))) r.remote_urls.push_back(e.value);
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
            for (std::string_view word : split_ascii_white_space(*text)) {
                for (std::string_view attr : {"diff=", "filter=", "merge="}) {
                    if (word.starts_with(attr)) names.emplace_back(word.substr(attr.size()));
                }
            }
        }
        r.named_drivers = std::move(names);
        return *r.named_drivers;
    }

    bool driver_named(Reading& r, std::string_view driver) {
        const auto& names = named_drivers(r);
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n == "*" || n == driver; });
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
            const std::string dir = folded(place ? join_command_dir(*cwd, *place) : *cwd);
            if (!reads_whole_in(rec, *cwd, dir, depth)) return false;
        }
        return true;
    }

    bool reads_whole_in(const ShellCommand& rec, const std::string& cwd, const std::string& dir, int depth) {
        Reading& r = reading_of(dir);
        if (!r.exact) return false;
        const std::string run_dir = r.repository ? r.repository->top : dir;
        std::vector<std::string> read_files = r.files;
        // The programs its settings and the environment name.
        for (const Entry& e : r.programs) {
            const git::ProgramSetting* s = git::program_setting(e.key);
            if (s == nullptr || !runs_for(s->use, rec, r.show_signature)) continue;
            if (s->use == ProgramUse::Hooks) continue;
            if (s->use == ProgramUse::Monitor && is_boolean(e.value)) continue;
            const std::string_view sub = git::key_subsection(e.key);
            if ((s->use == ProgramUse::DiffDriver || s->use == ProgramUse::Filter || s->use == ProgramUse::MergeDriver) &&
                !driver_named(r, sub)) {
                continue;
            }
            if (s->use == ProgramUse::Credential && !sub.empty() &&
                std::none_of(r.remote_urls.begin(), r.remote_urls.end(), [&](const std::string& u) { return u.starts_with(sub); })) {
                continue;
            }
            if (s->use == ProgramUse::Credential &&
                std::none_of(r.remote_urls.begin(), r.remote_urls.end(), [](const std::string& u) { return u.starts_with("http"); }) &&
                std::none_of(rec.args.begin(), rec.args.end(), [](const std::string& a) { return a.starts_with("http"); })) {
                continue;
            }
            if (e.key == "man.viewer") {
                // A viewer other than man runs what man.<tool>.cmd says (read as its own entry) or a program
                // of its own.
                const bool cmd = std::any_of(r.programs.begin(), r.programs.end(), [&](const Entry& o) {
                    return o.key == "man." + e.value + ".cmd";
                });
                if (e.value != "man" && !cmd) return false;
                continue;
            }
            if (s->use == ProgramUse::Manual && (e.key.ends_with(".path") || s->section != "man")) return false;
            if (!program_reads_whole(e.value, run_dir, depth, read_files)) return false;
        }
        for (const auto& [use, value] : variables_) {
            if (runs_for(use, rec, r.show_signature) && use != ProgramUse::Pager && !program_reads_whole(value, run_dir, depth, read_files)) {
                return false;
            }
        }
        // The hooks it runs.
        if (!r.hooks_dir.empty()) {
            read_files.push_back(folded(r.hooks_dir));
            for (std::string_view hook : hooks_of(rec.name)) {
                const std::string path = r.hooks_dir + "/" + std::string(hook);
                std::error_code ec;
                if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) continue;
                const auto script = shell_script(path);
                if (!script || !line_reads_whole(*script, run_dir, depth, read_files)) return false;
            }
        }
        if (r.named_drivers) read_files.insert(read_files.end(), r.attribute_files.begin(), r.attribute_files.end());
        return !written_first(rec, cwd, read_files);
    }

    // Whether the line writes, moves or removes before the command a file git reads for it: one read, a
    // folder holding one (the hooks folder among them), or an attributes file anywhere.
    static bool written_first(const ShellCommand& rec, const std::string& cwd, const std::vector<std::string>& read_files) {
        if (rec.wrote_unplaced) return true;
        for (const std::string& w : rec.written_before) {
            const std::string path = folded(w.starts_with('/') ? w : join_command_dir(cwd, w));
            if (util::last_normal_component(path) == ".gitattributes") return true;
            for (const std::string& f : read_files) {
                if (f == path || f.starts_with(path + "/") || path.starts_with(f + "/")) return true;
            }
        }
        return false;
    }

    const git::GitRun& git_;
    const InstalledGit& installed_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::pair<ProgramUse, std::string>> variables_;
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
