#include "git/child_settings.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "util/environment.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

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
        for (const ProgramSetting& s : PROGRAM_SETTINGS) {
            if (s.guard == ChildGuard::FilterGuard) out.emplace_back("filter." + d + "." + std::string(s.name), "");
        }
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

// Whether `word` is one of the space-separated words of `list`.
bool word_listed(std::string_view list, std::string_view word) {
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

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
    // The options that keep the subcommand from running a configured program: an external diff, a diff
    // driver's text conversion, the gpg program log.showSignature would run on signed commits.
    for (const ProgramSetting& setting : PROGRAM_SETTINGS) {
        if (setting.guard != ChildGuard::Option || !word_listed(setting.guarded, name)) continue;
        const std::string option(setting.guard_text);
        if (!present(option) && std::find(extra.begin(), extra.end(), option) == extra.end()) extra.push_back(option);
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

namespace {

// The absolute folders of a PATH value, in order.
std::vector<std::string_view> absolute_folders(std::string_view path) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        const size_t colon = path.find(':', start);
        const std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (dir.starts_with('/')) out.push_back(dir);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

std::string joined_path(std::span<const std::string_view> folders) {
    std::string out;
    for (std::string_view dir : folders) {
        if (!out.empty()) out.push_back(':');
        out.append(dir);
    }
    return out;
}

// The key git's configuration parser makes "safe.directory" of: section and variable name compare without
// case, and there is no subsection.
bool is_safe_directory_key(std::string_view key) noexcept { return ascii_iequal(key, "safe.directory"); }

// Whether git takes `key` for a configuration key: a section and a variable name joined by a dot, with any
// subsection between them. The section holds only letters, digits and '-', the subsection no line feed, and
// the variable name begins with a letter and holds only letters, digits and '-'. Git refuses the whole list
// that holds any other key.
bool is_config_key(std::string_view key) noexcept {
    const size_t last = key.rfind('.');
    if (last == std::string_view::npos || last == 0 || last + 1 == key.size()) return false;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_name_byte = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '-'; };
    const std::string_view section = key.substr(0, key.find('.'));
    const std::string_view variable = key.substr(last + 1);
    return std::all_of(section.begin(), section.end(), is_name_byte) &&
           key.substr(0, last).find('\n') == std::string_view::npos && is_letter(variable.front()) &&
           std::all_of(variable.begin(), variable.end(), is_name_byte);
}

// The safe.directory values of GIT_CONFIG_COUNT and its GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> entries (read
// as getenv reads them, the first entry of a name); none when git refuses the list.
std::optional<std::vector<std::string>> counted_safe_directories(const EnvironmentSnapshot& environment) {
    std::vector<std::string> out;
    const std::optional<std::string_view> count_text = environment.find("GIT_CONFIG_COUNT");
    if (!count_text) return out;
    uint64_t count = 0;
    for (const char c : *count_text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<uint64_t>(c - '0');
        if (count > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::optional<std::string_view> key = environment.find("GIT_CONFIG_KEY_" + n);
        const std::optional<std::string_view> value = environment.find("GIT_CONFIG_VALUE_" + n);
        if (!key || !value || !is_config_key(*key)) return std::nullopt;
        if (is_safe_directory_key(*key)) out.emplace_back(*value);
    }
    return out;
}

// One single-quoted word of GIT_CONFIG_PARAMETERS as git reads it, starting at `at`: quoted runs, joined by a
// quote or '!' written outside the quotes with a backslash ('it'\''s' is it's). `at` moves past the word.
// None when no such word starts there or it does not end.
std::optional<std::string> unquote_word(std::string_view text, size_t& at) {
    if (at >= text.size() || text[at] != '\'') return std::nullopt;
    std::string word;
    size_t i = at + 1;
    for (;;) {
        if (i >= text.size()) return std::nullopt;
        const char c = text[i++];
        if (c != '\'') {
            word.push_back(c);
            continue;
        }
        if (i + 2 < text.size() && text[i] == '\\' && (text[i + 1] == '\'' || text[i + 1] == '!') &&
            text[i + 2] == '\'') {
            word.push_back(text[i + 1]);
            i += 3;
            continue;
        }
        at = i;
        return word;
    }
}

// The safe.directory values of GIT_CONFIG_PARAMETERS: words separated by white space as git's own character
// class has it (no vertical tab, no form feed), each 'key'='value', 'key'= (no value) or the older
// 'key=value' ('key' alone: no value, the key trimmed of that white space); none when git refuses the text.
std::optional<std::vector<std::string>> parameter_safe_directories(std::string_view text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        std::optional<std::string> key = unquote_word(text, at);
        if (!key) return std::nullopt;
        std::optional<std::string> value;
        if (at == text.size() || is_git_white_space(text[at])) {
            const size_t eq = key->find('=');
            if (eq != std::string::npos) {
                value = key->substr(eq + 1);
                key->resize(eq);
            }
            *key = std::string(trim_git_white_space(*key));
            if (key->empty()) return std::nullopt;
        } else if (text[at] == '=') {
            ++at;
            if (at < text.size() && text[at] == '\'') {
                value = unquote_word(text, at);
                if (!value || (at < text.size() && !is_git_white_space(text[at]))) return std::nullopt;
            } else if (at < text.size() && !is_git_white_space(text[at])) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        if (!is_config_key(*key)) return std::nullopt;
        if (is_safe_directory_key(*key)) out.push_back(value.value_or(std::string()));
        while (at < text.size() && is_git_white_space(text[at])) ++at;
    }
    return out;
}

}  // namespace

std::vector<std::string> host_safe_directories(const EnvironmentSnapshot& environment) {
    std::optional<std::vector<std::string>> counted = counted_safe_directories(environment);
    std::optional<std::vector<std::string>> given = parameter_safe_directories(
        environment.find("GIT_CONFIG_PARAMETERS").value_or(std::string_view{}));
    if (!counted || !given) return {};
    counted->insert(counted->end(), std::make_move_iterator(given->begin()), std::make_move_iterator(given->end()));
    return std::move(*counted);
}

std::vector<std::string> child_environment(const EnvironmentSnapshot& environment, const GitCommand& cmd,
                                           std::span<const std::pair<std::string, std::string>> config) {
    // Removals (the fixed ones and the caller's), then the fixed entries, then the caller's (the last set
    // of a name wins), then the configuration entries as the whole configuration list (the caller's list
    // was removed with the rest): the host's safe.directory entries first, the engine's guards last.
    std::vector<std::pair<std::string, std::string>> sets;
    for (auto [name, value] : GIT_CHILD_ENV_SET) sets.emplace_back(name, value);
    sets.insert(sets.end(), cmd.env_set.begin(), cmd.env_set.end());
    std::vector<std::pair<std::string, std::string>> list;
    for (std::string& dir : host_safe_directories(environment)) list.emplace_back("safe.directory", std::move(dir));
    list.insert(list.end(), config.begin(), config.end());
    if (!list.empty()) {
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string n = std::to_string(i);
            sets.emplace_back("GIT_CONFIG_KEY_" + n, list[i].first);
            sets.emplace_back("GIT_CONFIG_VALUE_" + n, list[i].second);
        }
        sets.emplace_back("GIT_CONFIG_COUNT", std::to_string(list.size()));
    }
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto removed = [&](std::string_view name) {
        return removed_from_git_children(name) ||
               std::any_of(cmd.env_remove.begin(), cmd.env_remove.end(),
                           [&](const std::string& r) { return r == name; }) ||
               std::any_of(sets.begin(), sets.end(), [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (std::string_view entry : environment.entries()) {
        const std::string_view name = name_of(entry);
        if (removed(name)) continue;
        if (name == "PATH" && name.size() < entry.size()) {
            // Only its absolute folders; none left: no PATH at all (an empty one names the current folder).
            const std::vector<std::string_view> folders = absolute_folders(entry.substr(name.size() + 1));
            if (!folders.empty()) env.push_back("PATH=" + joined_path(folders));
            continue;
        }
        env.emplace_back(entry);
    }
    for (size_t i = 0; i < sets.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < sets.size() && !later; ++j) later = sets[j].first == sets[i].first;
        if (!later) env.push_back(sets[i].first + "=" + sets[i].second);
    }
    return env;
}

std::vector<std::string> program_candidates(const EnvironmentSnapshot& environment, const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    std::vector<std::string> out;
    for (std::string_view dir : absolute_folders(environment.find("PATH").value_or("/bin:/usr/bin")))
        out.push_back(std::string(dir) + "/" + program);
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
