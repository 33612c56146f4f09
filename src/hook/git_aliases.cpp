#include "hook/git_aliases.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "git/runner.hpp"
#include "hook/git_classify.hpp"
#include "hook/git_commands.hpp"
#include "hook/git_options.hpp"
#include "hook/shell_tokens.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::hook {
namespace {

// Aliases replaced in one command line (shell aliases may hold several invocations, each maybe an alias
// again); the ones past it stay as written.
constexpr size_t MAX_ALIAS_EXPANSIONS = 256;
// Aliases in a row, each naming the next; a longer chain is not followed.
constexpr size_t MAX_ALIAS_DEPTH = 16;

// A name git could find under "alias.": a configuration variable name (an ASCII letter, then letters,
// digits and "-").
bool is_alias_name(std::string_view name) {
    if (name.empty() || !is_ascii_word_byte(name.front()) || name.front() == '_' ||
        (name.front() >= '0' && name.front() <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || (is_ascii_word_byte(c) && c != '_'); });
}

// A git record (not a gh or search-tool one).
bool is_git_record(const ShellCommand& rec) {
    return rec.name != "grep" && !rec.name.starts_with("gh ") && !rec.command_unresolved;
}

// The word in single quotes, as a shell reads it back.
std::string shell_quoted(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

class AliasExpander {
public:
    AliasExpander(StopToken& stop, const std::optional<std::string>& cwd, const InstalledGit& git)
        : stop_(stop), cwd_(cwd), git_(git) {}

    // `chain`: the aliases (lower-case) whose expansion the record is, outermost first.
    void add(ShellCommand rec, const std::vector<std::string>& chain) {
        if (!is_git_record(rec)) {
            line_.records.push_back(std::move(rec));
            return;
        }
        const std::optional<bool> own = own_command(rec.name);
        if (rec.dashed) {
            // A dashed program is git's own command or a program of the PATH the gate does not read.
            rec.command_unresolved = own != true && !is_listed_program(rec.name);
            line_.records.push_back(std::move(rec));
            return;
        }
        // git runs its own command before any alias of that name.
        if (own == true || !is_alias_name(rec.name)) {
            line_.records.push_back(std::move(rec));
            return;
        }
        std::string name = ascii_lower(rec.name);
        // git refuses an alias that leads back to itself: such a record runs nothing.
        if (std::find(chain.begin(), chain.end(), name) != chain.end()) return;
        // Past the limits, and where the configuration cannot be read, the alias is not followed: what the
        // record runs is only known to a run.
        if (chain.size() >= MAX_ALIAS_DEPTH || expansions_ >= MAX_ALIAS_EXPANSIONS) {
            rec.command_unresolved = true;
            rec.unread = UnreadKind::Program;
            line_.records.push_back(std::move(rec));
            return;
        }
        bool unread = false;
        const std::optional<std::string> value = alias_value(rec, name, unread);
        if (!value) {
            rec.command_unresolved = unread;
            rec.unread = stopped_ ? UnreadKind::CutShort : UnreadKind::Folder;
            line_.records.push_back(std::move(rec));
            return;
        }
        // An alias of a name that may be git's own: which of the two runs is not known.
        if (!own) {
            rec.command_unresolved = true;
            rec.unread = UnreadKind::Program;
            line_.records.push_back(std::move(rec));
            return;
        }
        ++expansions_;
        std::vector<std::string> longer = chain;
        longer.push_back(std::move(name));
        if (value->starts_with('!')) add_shell_alias(rec, std::string_view(*value).substr(1), longer);
        else add_plain_alias(std::move(rec), *value, longer);
    }

    CommandLine take() && { return std::move(line_); }

private:
    // Whether the name is one of the installed git's own commands; none when they could not be asked.
    std::optional<bool> own_command(const std::string& name) {
        if (!commands_asked_) {
            commands_asked_ = true;
            if (git_.commands) commands_ = git_.commands();
        }
        if (!commands_) return std::nullopt;
        return commands_->contains(name);
    }

    // The last "-c alias.NAME=" of the record, else the repository's alias. `unread` tells that the
    // configuration could not be asked (no directory, or the asking stopped).
    std::optional<std::string> alias_value(const ShellCommand& rec, const std::string& name, bool& unread) {
        for (auto it = rec.config.rbegin(); it != rec.config.rend(); ++it) {
            const size_t eq = it->find('=');
            if (eq != std::string::npos && ascii_iequal(std::string_view(*it).substr(0, eq), "alias." + name)) {
                return it->substr(eq + 1);
            }
        }
        unread = !cwd_ || rec.dir_unresolved || stopped_;
        if (unread) return std::nullopt;
        std::string dir = rec.dir ? join_command_dir(*cwd_, *rec.dir) : *cwd_;
        std::string key = dir;
        key.push_back('\0');
        key += name;
        if (const auto found = asked_.find(key); found != asked_.end()) return found->second;
        if (!poll_run(stop_, 1, 1)) {
            stopped_ = true;
            unread = true;
            return std::nullopt;
        }
        std::optional<std::string> value;
        if (git_.alias) value = git_.alias(dir, name);
        asked_.emplace(std::move(key), value);
        return value;
    }

    // git puts the alias's words in the alias's place; options in front of the command are git's own.
    void add_plain_alias(ShellCommand rec, std::string_view value, const std::vector<std::string>& chain) {
        std::vector<std::string> words;
        for (std::string& w : split_shell_tokens(value)) {
            if (w != REDIRECT_MARKER) words.push_back(std::move(w));
        }
        const auto command = std::find_if(words.begin(), words.end(), [](const std::string& w) { return !w.starts_with('-'); });
        if (command == words.end()) {
            line_.records.push_back(std::move(rec));
            return;
        }
        std::vector<std::string> args(std::make_move_iterator(command + 1), std::make_move_iterator(words.end()));
        args.insert(args.end(), std::make_move_iterator(rec.args.begin()), std::make_move_iterator(rec.args.end()));
        rec.name = *command == "grep" ? std::string("git grep") : std::move(*command);
        rec.args = std::move(args);
        add(std::move(rec), chain);
    }

    // git runs the text with the arguments after it in a shell; here its invocations stand in its place, in
    // its directory, with the "-c" values of the alias's own git (which its children inherit).
    void add_shell_alias(const ShellCommand& rec, std::string_view text, const std::vector<std::string>& chain) {
        std::string script(text);
        for (const std::string& arg : rec.args) {
            script.push_back(' ');
            script += shell_quoted(arg);
        }
        line_.shell_alias_text += script;
        line_.shell_alias_text.push_back('\n');
        for (ShellCommand& inner : parse_shell_command(script, true)) {
            if (!inner.dir || !inner.dir->starts_with('/')) {
                // The alias's own other directories carry over to its commands.
                std::vector<std::optional<std::string>> others;
                for (const auto& o : rec.other_dirs) others.push_back(inner.dir ? join_command_dir(o, *inner.dir) : o);
                for (const auto& o : inner.other_dirs) others.push_back(o && o->starts_with('/') ? o : join_command_dir(rec.dir, o.value_or(".")));
                inner.other_dirs = std::move(others);
                inner.dir = inner.dir ? std::optional<std::string>(join_command_dir(rec.dir, *inner.dir)) : rec.dir;
                inner.dir_unresolved = inner.dir_unresolved || rec.dir_unresolved;
            }
            inner.output_diverted = inner.output_diverted || rec.output_diverted;
            // What the alias's own git was given, its children receive: its configuration and its environment.
            if (is_git_record(inner)) {
                inner.config.insert(inner.config.begin(), rec.config.begin(), rec.config.end());
                inner.unmodeled = inner.unmodeled || rec.unmodeled;
                inner.other_index = inner.other_index || rec.other_index;
                if (!inner.work_tree) inner.work_tree = rec.work_tree;
            }
            add(std::move(inner), chain);
        }
    }

    StopToken& stop_;
    const std::optional<std::string>& cwd_;
    const InstalledGit& git_;
    GitCommandNames commands_;
    bool commands_asked_ = false;
    CommandLine line_;
    StringMap<std::optional<std::string>> asked_;  // directory NUL name -> value
    size_t expansions_ = 0;
    bool stopped_ = false;
};

// Each git command read against the list of what the gate reads: one off the list, or given what the gate
// does not model, is a record only a run could tell; a command that may write a file the line does not name
// leaves the commands after it reading what the gate does not know.
void read_git_commands(std::vector<ShellCommand>& records) {
    bool written = false;
    bool tree_written = false;
    bool head_moved = false;
    for (ShellCommand& rec : records) {
        if (!is_git_record(rec)) continue;
        if (written) {
            rec.unmodeled = true;
            rec.other_index = true;
        }
        // A git command before it that writes the work tree may have written what git reads for it.
        if (tree_written) rec.wrote_unplaced = true;
        rec.head_moved_before = head_moved;
        // A checkout of paths alone leaves the branch as it is.
        head_moved = head_moved || rec.name == "switch" ||
                     (rec.name == "checkout" && std::find(rec.args.begin(), rec.args.end(), "--") == rec.args.end());
        const GitCommandReading reading = read_git_command(rec.name == "git grep" ? "grep" : rec.name, rec.args);
        written = written || reading.may_write;
        tree_written = tree_written || reading.writes_work_tree;
        if (rec.unmodeled || reading.kind == GitCommandKind::Unread) {
            rec.command_unresolved = true;
            // A git config that writes sets what later commands read.
            rec.unread = rec.unmodeled || rec.name == "config" ? UnreadKind::Setting : UnreadKind::Program;
        } else if (reading.kind == GitCommandKind::ReadOnly && rec.dir_unresolved && !rec.dir_within) {
            // What git reads and runs for it is in a repository only a run could name.
            rec.command_unresolved = true;
            rec.unread = UnreadKind::Folder;
        }
    }
}

}  // namespace

bool CommandLine::lands() const { return has_unread() || lands_judged(); }

bool CommandLine::lands_judged() const {
    return std::any_of(records.begin(), records.end(), [](const ShellCommand& rec) { return is_landing_subcommand(rec.name); }) ||
           !index_commit_records(records).empty();
}

UnreadKind CommandLine::unread_kind() const {
    const auto found = std::find_if(records.begin(), records.end(), [](const ShellCommand& rec) { return rec.command_unresolved; });
    return found == records.end() ? UnreadKind::Syntax : found->unread;
}

bool CommandLine::has_unread() const {
    return std::any_of(records.begin(), records.end(), [](const ShellCommand& rec) { return rec.command_unresolved; });
}

bool CommandLine::creates_pr() const {
    return std::any_of(records.begin(), records.end(),
                       [](const ShellCommand& rec) { return rec.name == "gh pr" && !rec.args.empty() && rec.args.front() == "create"; });
}

std::optional<std::string> read_repository_alias(const git::GitRun& git, const std::string& dir, const std::string& name) {
    auto value = git::run_git(git, dir, {"config", "--get", "alias." + name});
    if (!value) return std::nullopt;
    std::string text = std::move(value).value();
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

CommandLine read_command_line(StopToken& stop, std::string_view command, const std::optional<std::string>& cwd,
                              const InstalledGit& git, bool strict) {
    AliasExpander expander(stop, cwd, git);
    // A cd is followed from the absolute folder the line starts in, ".." folded by its text as bash does.
    const std::optional<std::string> start = cwd && cwd->starts_with('/') ? cwd : std::nullopt;
    for (ShellCommand& rec : parse_shell_command(command, false, start, strict)) expander.add(std::move(rec), {});
    CommandLine line = std::move(expander).take();
    read_git_commands(line.records);
    return line;
}

}  // namespace quarvel::hook
