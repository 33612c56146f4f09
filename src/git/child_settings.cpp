#include "git/child_settings.hpp"

#include <algorithm>

#include "util/environment.hpp"
#include "util/lines.hpp"

namespace quarvel::git {

GitCommand& GitCommand::env(std::string name, std::string value) {
    env_set.emplace_back(std::move(name), std::move(value));
    return *this;
}

namespace {

GitCommand scrubbed_command() {
    GitCommand cmd;
    cmd.program = "git";
    for (auto name : GIT_CHILD_ENV_REMOVE) cmd.env_remove.emplace_back(name);
    for (auto [name, value] : GIT_CHILD_ENV_SET) cmd.env_set.emplace_back(name, value);
    cmd.stdin_mode = GitStdio::Null;
    cmd.own_process_group = true;
    return cmd;
}

}  // namespace

GitCommand git_command(std::string_view repo) {
    GitCommand cmd = scrubbed_command();
    cmd.args.emplace_back("-C");
    cmd.args.emplace_back(repo);
    return cmd;
}

GitCommand git_command_no_repo() { return scrubbed_command(); }

bool subcommand_runs_no_filter(std::string_view sub) noexcept {
    // Commands that never turn work-tree files into objects nor objects into work-tree files. Anything
    // that reads or writes the index is not among them: writing an index (write-tree included) checks
    // racily clean entries against the files through the clean filter.
    static constexpr std::array<std::string_view, 14> kSafe = {
        "check-ignore", "config",    "for-each-ref", "grep",    "init",         "log",     "ls-tree",
        "merge-base",   "rev-list",  "rev-parse",    "show",    "show-ref",     "symbolic-ref", "version",
    };
    return std::find(kSafe.begin(), kSafe.end(), sub) != kSafe.end();
}

std::vector<std::pair<std::string, std::string>> filter_guard_config(std::span<const std::string> drivers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& d : drivers) {
        for (auto key : GIT_FILTER_COMMAND_KEYS) out.emplace_back("filter." + d + "." + std::string(key), "");
        out.emplace_back("filter." + d + ".required", "false");
    }
    return out;
}

std::vector<std::string> parse_filter_drivers(std::string_view names) {
    std::vector<std::string> drivers;
    for (std::string_view name : util::split_nul(names)) {
        // filter.<driver>.<key>; the driver may itself hold dots. A name with a line break cannot be a
        // configuration key, and a key of git's own making never has one.
        if (!name.starts_with("filter.") || name.find('\n') != std::string::npos) continue;
        size_t last = name.rfind('.');
        if (last == std::string::npos || last <= 7) continue;
        drivers.emplace_back(name.substr(7, last - 7));
    }
    std::sort(drivers.begin(), drivers.end());
    drivers.erase(std::unique(drivers.begin(), drivers.end()), drivers.end());
    return drivers;
}

// The git subcommand of an argument list (after the global options), or npos.
size_t subcommand_index(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-c" || a == "-C") {
            ++i;  // skip the option's value
            continue;
        }
        if (a == "--") return std::string::npos;
        if (!a.empty() && a[0] == '-') continue;
        return i;
    }
    return std::string::npos;
}

bool runs_git(const GitCommand& cmd) noexcept { return cmd.program == "git"; }

namespace {

// The caller's arguments with the subcommand's options added: "--no-ext-diff" and "--no-textconv" to
// diff, log and show, "--no-show-signature" to log and show, "--ignore-submodules=dirty" to the diffs
// that can compare a submodule's work tree (so git never runs "status" inside it).
std::vector<std::string> hardened_args(const GitCommand& cmd) {
    std::vector<std::string> args = cmd.args;
    if (!runs_git(cmd)) return args;
    size_t sub = subcommand_index(args);
    if (sub == std::string::npos) return args;
    const std::string name = args[sub];
    const bool patch_family = name == "diff" || name == "log" || name == "show";
    const bool worktree_diff = name == "diff" || name == "diff-index" || name == "diff-files" || name == "status";
    if (!patch_family && !worktree_diff) return args;
    auto present = [&](std::string_view opt) {
        for (size_t i = sub + 1; i < args.size(); ++i) {
            if (args[i] == "--" || args[i] == "--end-of-options") break;
            if (args[i] == opt) return true;
        }
        return false;
    };
    std::vector<std::string> extra;
    if (patch_family) {
        if (!present("--no-ext-diff")) extra.emplace_back("--no-ext-diff");
        if (!present("--no-textconv")) extra.emplace_back("--no-textconv");
        // log.showSignature would run the configured gpg program on signed commits.
        if (name != "diff" && !present("--no-show-signature")) extra.emplace_back("--no-show-signature");
    }
    // On the command line it also overrides a submodule's own "ignore" setting from .gitmodules.
    if (worktree_diff && !present("--ignore-submodules=dirty")) extra.emplace_back("--ignore-submodules=dirty");
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(sub + 1), extra.begin(), extra.end());
    return args;
}

}  // namespace

std::vector<std::string> child_argv(const GitCommand& cmd) {
    std::vector<std::string> argv{cmd.program};
    if (runs_git(cmd)) {
        for (auto setting : GIT_CHILD_CONFIG) {
            argv.emplace_back("-c");
            argv.emplace_back(setting);
        }
    }
    std::vector<std::string> args = hardened_args(cmd);
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return argv;
}

std::string alternate_object_directories(std::span<const std::string> folders) {
    std::string out;
    for (const std::string& f : folders) {
        if (!out.empty()) out.push_back(':');
        out.push_back('"');
        for (const char c : f) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (u < 0x20 || u == 0x7f) {
                out.push_back('\\');
                for (const int shift : {6, 3, 0}) out.push_back(static_cast<char>('0' + ((u >> shift) & 7)));
            } else {
                out.push_back(c);
            }
        }
        out.push_back('"');
    }
    return out;
}

bool removed_from_git_children(std::string_view name) noexcept {
    return std::find(GIT_CHILD_ENV_REMOVE.begin(), GIT_CHILD_ENV_REMOVE.end(), name) != GIT_CHILD_ENV_REMOVE.end() ||
           std::any_of(GIT_CHILD_ENV_REMOVE_PREFIXES.begin(), GIT_CHILD_ENV_REMOVE_PREFIXES.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<std::string> child_environment(const EnvironmentSnapshot& environment, const GitCommand& cmd,
                                           std::span<const std::pair<std::string, std::string>> config) {
    // Removals (the fixed ones and the caller's), then the fixed entries, then the caller's (the last set
    // of a name wins), then the configuration entries as the whole configuration list (the caller's list
    // was removed with the rest).
    std::vector<std::pair<std::string, std::string>> sets;
    for (auto [name, value] : GIT_CHILD_ENV_SET) sets.emplace_back(name, value);
    sets.insert(sets.end(), cmd.env_set.begin(), cmd.env_set.end());
    if (!config.empty()) {
        for (size_t i = 0; i < config.size(); ++i) {
            const std::string n = std::to_string(i);
            sets.emplace_back("GIT_CONFIG_KEY_" + n, config[i].first);
            sets.emplace_back("GIT_CONFIG_VALUE_" + n, config[i].second);
        }
        sets.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
    }
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto removed = [&](std::string_view name) {
        return removed_from_git_children(name) ||
               std::any_of(cmd.env_remove.begin(), cmd.env_remove.end(),
                           [&](const std::string& r) { return r == name; }) ||
               std::any_of(sets.begin(), sets.end(), [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (std::string_view entry : environment.entries())
        if (!removed(name_of(entry))) env.emplace_back(entry);
    for (size_t i = 0; i < sets.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < sets.size() && !later; ++j) later = sets[j].first == sets[i].first;
        if (!later) env.push_back(sets[i].first + "=" + sets[i].second);
    }
    return env;
}

// The places a program name is looked for, as execvp does: the name itself when it holds a '/', else
// each directory of PATH ("/bin:/usr/bin" when PATH is unset; an empty entry is the current directory).
std::vector<std::string> program_candidates(const EnvironmentSnapshot& environment, const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const std::string_view dirs = environment.find("PATH").value_or("/bin:/usr/bin");
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

// The command with the object folders of the request added as alternates; none when there are none or the
// caller chose the object stores itself.
std::optional<GitCommand> with_request_object_folders(const RequestServices& services, const GitCommand& cmd) {
    if (!runs_git(cmd)) return std::nullopt;
    const std::vector<ObjectFolder> folders = services.object_folders();
    if (folders.empty()) return std::nullopt;
    if (std::any_of(cmd.env_set.begin(), cmd.env_set.end(), [](const auto& kv) {
            return kv.first == "GIT_OBJECT_DIRECTORY" || kv.first == "GIT_ALTERNATE_OBJECT_DIRECTORIES";
        }))
        return std::nullopt;
    std::vector<std::string> paths;
    for (const ObjectFolder& f : folders) paths.push_back(f.path);
    GitCommand with = cmd;
    with.env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_object_directories(paths));
    return with;
}

}  // namespace quarvel::git
