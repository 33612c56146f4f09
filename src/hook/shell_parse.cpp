#include "hook/shell_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "hook/git_commands.hpp"
#include "hook/landing_mentions.hpp"
#include "hook/shell_tokens.hpp"
#include "util/environment.hpp"

namespace quarvel::hook {
namespace {

// An expansion only a shell run could perform: a variable, a command substitution, "~".
bool is_undetermined(std::string_view value) {
    return value.find('$') != std::string_view::npos || value.find('`') != std::string_view::npos ||
           value.starts_with('~');
}

// A pattern the shell would expand into other words: a glob ("*", "?", "[…]") or a brace ("{a,b}", "{1..3}").
bool is_pattern(std::string_view word) {
    if (word.find_first_of("*?") != std::string_view::npos) return true;
    const size_t bracket = word.find('[');
    if (bracket != std::string_view::npos && word.find(']', bracket + 1) != std::string_view::npos) return true;
    const size_t brace = word.find('{');
    if (brace == std::string_view::npos) return false;
    const size_t close = word.find('}', brace + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = word.substr(brace + 1, close - brace - 1);
    return inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos;
}

// "$NAME" and "${NAME}" replaced by what `lookup` gives (a value, or none to leave the reference as written).
template <class Lookup>
std::string expand_variables(std::string_view text, const Lookup& lookup) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out.push_back(text[i++]);
            continue;
        }
        std::string_view name;
        size_t after = 0;
        bool ok = true;
        if (i + 1 < text.size() && text[i + 1] == '{') {
            const size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) ok = false;
            else {
                name = text.substr(i + 2, close - (i + 2));
                after = close + 1;
            }
        } else {
            size_t k = i + 1;
            while (k < text.size() && is_ascii_word_byte(text[k])) ++k;
            name = text.substr(i + 1, k - (i + 1));
            after = k;
        }
        const std::string* value = ok ? lookup(name) : nullptr;
        if (value != nullptr) {
            out += *value;
            i = after;
        } else {
            out.push_back('$');
            ++i;
        }
    }
    return out;
}

bool is_assignment(std::string_view token) {
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (char c : token.substr(0, eq)) {
        if (!is_ascii_word_byte(c)) return false;
    }
    return true;
}

// The last component of the word read as a path, ignoring trailing "/" and "." components; empty when
// that component is ".." or the root.
std::string_view command_file_name(std::string_view word) {
    while (!word.empty()) {
        if (word.back() == '/') {
            word.remove_suffix(1);
        } else if (word == "." || word.ends_with("/.")) {
            word.remove_suffix(1);
        } else {
            break;
        }
    }
    const size_t slash = word.rfind('/');
    std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (last == "..") return {};
    return last;
}

// A program word whose program only a shell run could name: its file name holds an expansion (or lies
// inside a substitution, whose ")" it then holds), a glob or a brace.
bool names_unknown_program(std::string_view word) {
    const std::string_view name = command_file_name(word);
    if (name.empty()) return is_undetermined(word);
    return is_undetermined(name) || name.find(')') != std::string_view::npos || is_pattern(name);
}

template <size_t N>
bool listed_in(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_search_tool(std::string_view name) {
    static constexpr std::array<std::string_view, 6> tools{"rg", "ag", "ack", "grep", "egrep", "fgrep"};
    return listed_in(name, tools);
}

// Programs that run text they are given as a command line or a program of their own.
enum class Runner {
    None,
    Text,         // runs its words as a command (eval, xargs, an alias definition, a trap)
    Shell,        // a shell: a script from "-c", its input, or a file
    Interpreter,  // another language's interpreter, whose program may run git
    Env,          // env, whose "-S" splits a text into a command
};

Runner runner_of(std::string_view name) {
    static constexpr std::array<std::string_view, 6> text{"eval", "xargs", "alias", "trap", "watch", "parallel"};
    static constexpr std::array<std::string_view, 9> shells{"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "su"};
    static constexpr std::array<std::string_view, 20> interpreters{
        "perl", "ruby",  "node",    "nodejs",     "deno",  "bun",  "php",  "lua",  "luajit", "tclsh",
        "expect", "Rscript", "osascript", "pwsh", "powershell", "julia", "awk", "gawk", "mawk", "nawk"};
    if (listed_in(name, text)) return Runner::Text;
    if (listed_in(name, shells)) return Runner::Shell;
    if (name.starts_with("python") || name.starts_with("pypy") || listed_in(name, interpreters)) return Runner::Interpreter;
    if (name == "env") return Runner::Env;
    return Runner::None;
}

// Words after which the next word starts a command again.
bool is_command_keyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> keywords{"{",    "!",    "if",    "then",    "else",    "elif",
                                                               "do",   "while", "until", "time",   "nohup", "builtin",
                                                               "command", "exec"};
    return listed_in(word, keywords);
}

// Programs that run a command given by their later words, after options of their own.
bool is_wrapper(std::string_view name) {
    static constexpr std::array<std::string_view, 10> wrappers{"sudo",   "doas",   "env",     "nice",    "stdbuf",
                                                               "timeout", "ionice", "setsid", "chronic", "unbuffer"};
    return listed_in(name, wrappers);
}

// Commands that give shell variables values the line does not show.
bool sets_variables(std::string_view name) {
    static constexpr std::array<std::string_view, 12> setters{"read",     "mapfile", "readarray", "unset",
                                                              "getopts",  "declare", "typeset",   "local",
                                                              "readonly", "printf",  "for",       "select"};
    return listed_in(name, setters);
}

// A cluster of one-letter options ("-c", "-lc") that holds the letter.
bool option_cluster_has(std::string_view word, char letter) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    for (size_t k = 1; k < word.size() && ((word[k] >= 'a' && word[k] <= 'z') || (word[k] >= 'A' && word[k] <= 'Z')); ++k) {
        if (word[k] == letter) return true;
    }
    return false;
}

// Variables whose value changes the configuration git reads, which the hook does not model.
bool is_git_config_variable(std::string_view name) {
    return name.starts_with("GIT_CONFIG") || name == "HOME" || name == "XDG_CONFIG_HOME";
}

// git subcommands that run a shell text they are given (rebase's "--exec", "submodule foreach", "bisect run",
// filter-branch's filters).
bool runs_shell_text(std::string_view sub, std::span<const std::string> args) {
    auto has = [&](std::string_view w) { return std::find(args.begin(), args.end(), w) != args.end(); };
    if (sub == "rebase") {
        // `--exec` as git takes it (any prefix of it that names no other option), or `-x` anywhere in a
        // cluster of short options; a value of another option that holds an "x" only costs the note.
        return std::any_of(args.begin(), args.end(), [](std::string_view a) {
            if (a.starts_with("--")) {
                const std::string_view name = a.substr(2, a.find('=') == std::string_view::npos ? a.npos : a.find('=') - 2);
                return name.size() >= 2 && std::string_view("exec").starts_with(name);
            }
            return a.size() > 1 && a.front() == '-' && a.find('x') != std::string_view::npos;
        });
    }
    return (sub == "submodule" && has("foreach")) || (sub == "bisect" && has("run")) || sub == "filter-branch";
}

// A directory the line may be in: absent is the starting one.
using Place = std::optional<std::string>;

// How many other places the line may be in at once (each cd that may fail doubles them); past it the
// directory counts as unknown.
constexpr size_t MAX_OTHER_PLACES = 16;
// How far past a program named by an expansion its command's words are looked at for a git program of their
// own (past it the program counts as one only a run could name); a line of longer commands costs no more than
// this per command.
constexpr size_t MAX_COMMAND_LOOKAHEAD = 1024;
// The words a record of a command only a run could name keeps (they only describe it).
constexpr size_t MAX_RECORD_WORDS = 16;
// A directory text longer than the system's path limit names no directory the hook could look at: a cd
// that leads past it leaves the directory unknown (so a line of many cds costs no more per cd than this).
constexpr size_t MAX_PLACE_TEXT = 4096;
// The directory texts all records of one line may hold together; the records past it hold none (their
// directory counts as unknown), so that a line of many cds and commands stays within a bounded memory.
constexpr size_t MAX_LINE_PLACE_BYTES = size_t{64} << 20;
// Command substitutions inside substitutions are read this deep; a deeper one is not followed.
constexpr size_t MAX_SUBSTITUTION_DEPTH = 8;

size_t place_bytes(const Place& place) { return place ? place->size() : 0; }

struct Frame {
    Place dir;
    bool unresolved = false;
    std::vector<Place> others;  // where the line is instead when a cd before failed
    std::vector<Place> failed;  // where it is when the cds since the last such separator failed
    StringMap<std::string> exported;  // GIT_DIR and GIT_WORK_TREE exported by the line
};

// What a cd does to a place: moves it (to an undetermined place when `to` is none), or nothing.
struct DirChange {
    bool moves = false;
    std::optional<std::string> to;
};

bool is_git_location_variable(std::string_view name) { return name == "GIT_DIR" || name == "GIT_WORK_TREE"; }

// The shell variables the line assigned, as a subshell sees them: its own assignments over those of the
// shell it was started from.
class Variables {
public:
    Variables() = default;
    explicit Variables(const Variables* outer) : outer_(outer), unknown_(outer != nullptr && outer->unknown_) {}

    [[nodiscard]] const std::string* find(std::string_view name) const {
        for (const Variables* v = this; v != nullptr; v = v->cleared_ ? nullptr : v->outer_) {
            if (const auto it = v->own_.find(name); it != v->own_.end()) return it->second ? &*it->second : nullptr;
        }
        return nullptr;
    }
    void set(std::string name, std::string value) {
        if (unknown_) forget(std::move(name));
        else own_.insert_or_assign(std::move(name), std::optional<std::string>(std::move(value)));
    }
    void forget(std::string name) { own_.insert_or_assign(std::move(name), std::nullopt); }
    // No value is known from here on: the line changed how the shell splits words (IFS).
    void forget_all() {
        own_.clear();
        cleared_ = true;
        unknown_ = true;
    }

private:
    const Variables* outer_ = nullptr;
    StringMap<std::optional<std::string>> own_;  // none: unset, or set to a value the line does not show
    bool cleared_ = false;
    bool unknown_ = false;
};

// What the records of one command line share, its command substitutions included.
struct LineState {
    std::vector<ShellCommand> out;
    size_t place_bytes = 0;  // the directory texts the records hold
    bool names_git = false;  // some word of the line names git
};

class Parser {
public:
    Parser(std::string_view command, LineState& line) : line_(line), tokens_(split_shell_tokens_marked(command)) {
        note_names();
    }
    // A command substitution: a subshell in the place and with the variables of the command around it.
    Parser(std::string_view command, const Parser& outer)
        : line_(outer.line_), tokens_(split_shell_tokens_marked(command)), depth_(outer.depth_ + 1),
          variables_(&outer.variables_), config_exported_(outer.config_exported_) {
        here_.dir = outer.here_.dir;
        here_.unresolved = outer.here_.unresolved;
        here_.others = outer.here_.others;
        here_.exported = outer.here_.exported;
        note_names();
    }

    void run() {
        size_t i = 0;
        while (i < tokens_.size()) i = step(i);
    }

private:
    void note_names() {
        followed_.assign(tokens_.size(), false);
        if (line_.names_git) return;
        line_.names_git = std::any_of(tokens_.begin(), tokens_.end(), [](const std::string& t) { return names_git(t); });
    }

    [[nodiscard]] bool at_command_start(size_t i) const {
        return i == 0 || is_shell_separator(tokens_[i - 1]) || tokens_[i - 1] == "export";
    }

    std::string expand_word(std::string_view word) const {
        return expand_tilde(expand_variables(word, [this](std::string_view name) { return variables_.find(name); }));
    }

    size_t step(size_t i) {
        const std::string& token = tokens_[i];
        if (token.starts_with(SUBSTITUTION_MARKER)) {
            follow_substitutions(i, i + 1);
            return i + 1;
        }
        if (is_token_marker(token)) return i + 1;
        if (token == ")") {
            if (!stack_.empty()) {
                here_ = std::move(stack_.back());
                stack_.pop_back();
            }
            after_separator(i);
            return i + 1;
        }
        if (token == "(") {
            stack_.push_back(here_);
            after_separator(i);
            return i + 1;
        }
        if (is_shell_separator(token)) {
            after_separator(i);
            return i + 1;
        }
        if (at_command_start(i) && is_assignment(token)) {
            assign(token, i);
            return i + 1;
        }
        const bool start = command_start_;
        if (start && is_assignment(token)) {
            note_git_location(token, false);
            return i + 1;
        }
        command_start_ = start && is_command_keyword(token);
        if (command_start_) return i + 1;
        if (token == "cd" || token == "pushd" || token == "popd") {
            // Its argument's substitutions run where the line is before the directory changes.
            follow_substitutions(i + 1, next_separator(i + 1));
            change_directory(token, i);
            return i + 1;
        }
        if (token.starts_with("GIT_DIR=") || token.starts_with("GIT_WORK_TREE=") || token.starts_with("GIT_CONFIG") ||
            token.starts_with("HOME=") || token.starts_with("XDG_CONFIG_HOME=")) {
            note_git_location(token, false);
        }
        const std::string_view name = command_file_name(token);
        if (is_search_tool(name)) return search_record(i);
        if (name == "git" || name == "gh") return git_record(i, name == "git", {});
        if (name.starts_with("git-") && is_git_command_name(name.substr(4))) return git_record(i, true, name.substr(4));
        if (start && sets_variables(name)) forget_set_variables(i);
        if (const Runner runner = runner_of(name); runner != Runner::None) {
            runner_record(i, runner);
        } else if ((start || wrapped_) && names_unknown_program(token)) {
            program_record(i);
            return i + 1;
        }
        if (is_wrapper(name)) wrapped_ = true;
        return i + 1;
    }

    // A new simple command begins; after a separator that runs what follows even when the command before
    // failed, the places a failed cd left the line in are places it may be in.
    void after_separator(size_t i) {
        const std::string& sep = tokens_[i];
        command_start_ = true;
        wrapped_ = false;
        recorded_ = false;
        prefix_env_.clear();
        prefix_config_ = false;
        pipe_fed_ = sep == "|" || sep == "|&";
        // A pipeline binds tighter than "&&": a failed cd skips the whole of it.
        if (sep == "&&" || sep == "|" || sep == "|&" || sep == "(" || sep == ")") return;
        const bool leaves = sep == "||" && i + 1 < tokens_.size() && (tokens_[i + 1] == "exit" || tokens_[i + 1] == "return");
        if (!leaves) {
            for (Place& p : here_.failed) add_other(std::move(p));
        }
        here_.failed.clear();
    }

    void add_other(Place place) {
        if (!here_.unresolved && place == here_.dir) return;
        if (std::find(here_.others.begin(), here_.others.end(), place) != here_.others.end()) return;
        if (here_.others.size() >= MAX_OTHER_PLACES) {
            here_.unresolved = true;
            return;
        }
        here_.others.push_back(std::move(place));
    }

    void assign(std::string_view token, size_t i) {
        const size_t eq = token.find('=');
        std::string name(token.substr(0, eq));
        std::string value = expand_word(token.substr(eq + 1));
        note_git_location(token, i > 0 && tokens_[i - 1] == "export");
        if (name == "IFS") variables_.forget_all();
        else if (is_undetermined(value)) variables_.forget(std::move(name));
        else variables_.set(std::move(name), std::move(value));
    }

    // `read NAME`, `for NAME in …`, `printf -v NAME` and the like: the names they set have values only a run
    // could tell.
    void forget_set_variables(size_t i) {
        const bool printf = tokens_[i] == "printf";
        const size_t last = std::min(tokens_.size(), i + 1 + MAX_COMMAND_LOOKAHEAD);
        for (size_t k = i + 1; k < last && !is_shell_separator(tokens_[k]); ++k) {
            if (printf && tokens_[k - 1] != "-v") continue;
            const std::string_view w = tokens_[k];
            const std::string_view name = w.substr(0, w.find('='));
            if (!name.empty() && std::all_of(name.begin(), name.end(), is_ascii_word_byte)) variables_.forget(std::string(name));
        }
    }

    // GIT_DIR or GIT_WORK_TREE given to the command (or, exported, to every command after it); a variable
    // that changes the configuration git reads.
    void note_git_location(std::string_view token, bool exported) {
        const size_t eq = token.find('=');
        const std::string_view name = token.substr(0, eq);
        if (is_git_config_variable(name)) {
            // HOME is in every command's environment already: setting it reaches the commands after it.
            prefix_config_ = true;
            if (exported || name == "HOME") config_exported_ = true;
            return;
        }
        if (!is_git_location_variable(name)) return;
        std::string value = expand_word(token.substr(eq + 1));
        if (exported) here_.exported.insert_or_assign(std::string(name), value);
        prefix_env_.insert_or_assign(std::string(name), std::move(value));
    }

    [[nodiscard]] DirChange dir_change(std::string_view word, size_t i) const {
        size_t j = i + 1;
        while (j < tokens_.size() &&
               (tokens_[j] == "--" || tokens_[j] == "-P" || tokens_[j] == "-L" || tokens_[j] == "-e" || tokens_[j] == "-@")) {
            ++j;
        }
        std::optional<std::string_view> arg;
        if (j < tokens_.size() && !is_shell_separator(tokens_[j])) arg = tokens_[j];
        if (arg == EMPTY_WORD_MARKER) return {};  // cd "" stays where it is
        if (arg && is_token_marker(*arg)) arg.reset();
        if (!arg) {
            if (word != "cd") return {true, std::nullopt};
            arg = "~";
        }
        if (word == "popd" || arg->starts_with('-')) return {true, std::nullopt};
        std::string p = expand_word(*arg);
        if (is_undetermined(p)) return {true, std::nullopt};
        return {true, std::move(p)};
    }

    void change_directory(std::string_view word, size_t i) {
        const DirChange change = dir_change(word, i);
        if (!change.moves) return;
        // Where the line stays when this cd fails.
        if (!here_.unresolved) here_.failed.push_back(here_.dir);
        for (const Place& o : here_.others) here_.failed.push_back(o);
        std::vector<Place> moved;
        if (change.to) {
            for (const Place& o : here_.others) {
                if (place_bytes(o) + change.to->size() < MAX_PLACE_TEXT) moved.push_back(join_command_dir(o, *change.to));
            }
        }
        if (!change.to || place_bytes(here_.dir) + change.to->size() >= MAX_PLACE_TEXT) {
            here_.unresolved = true;
        } else if (change.to->starts_with('/') || !here_.unresolved) {
            here_.dir = join_command_dir(here_.dir, *change.to);
            here_.unresolved = false;
        }
        here_.others.clear();
        for (Place& p : moved) add_other(std::move(p));
    }

    [[nodiscard]] size_t next_separator(size_t from) const {
        while (from < tokens_.size() && !is_shell_separator(tokens_[from])) ++from;
        return from;
    }

    [[nodiscard]] bool piped_at(size_t end) const {
        return end < tokens_.size() && (tokens_[end] == "|" || tokens_[end] == "|&");
    }

    // The command substitutions of the words from `from` up to `to`, each read once, as the subshell it
    // runs in.
    void follow_substitutions(size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (!tokens_[k].starts_with(SUBSTITUTION_MARKER) || followed_[k]) continue;
            followed_[k] = true;
            follow_substitution(std::string_view(tokens_[k]).substr(SUBSTITUTION_MARKER.size()));
        }
    }

    void follow_substitution(std::string_view text) {
        if (depth_ + 1 >= MAX_SUBSTITUTION_DEPTH) {
            unresolved_record({});
            return;
        }
        Parser(text, *this).run();
    }

    size_t search_record(size_t i) {
        const bool reads_pipe = i > 0 && (tokens_[i - 1] == "|" || tokens_[i - 1] == "|&");
        const size_t end = next_separator(i + 1);
        follow_substitutions(i + 1, end);
        if (reads_pipe || here_.unresolved) return end;
        ShellCommand rec;
        rec.name = "grep";
        for (size_t k = i + 1; k < end; ++k) {
            if (!is_token_marker(tokens_[k])) rec.args.push_back(tokens_[k]);
        }
        rec.dir = here_.dir;
        rec.output_diverted = piped_at(end);
        if (!keep_places(rec)) return end;
        line_.out.push_back(std::move(rec));
        return end;
    }

    // Whether the record may hold its directory texts within the line's allowance (and counts them).
    bool keep_places(const ShellCommand& rec) {
        size_t bytes = place_bytes(rec.dir);
        for (const Place& o : rec.other_dirs) bytes += place_bytes(o);
        if (line_.place_bytes + bytes > MAX_LINE_PLACE_BYTES) return false;
        line_.place_bytes += bytes;
        return true;
    }

    // A git record goes on with an unknown directory when it may not keep its texts.
    void push_git_record(ShellCommand rec) {
        if (!keep_places(rec)) {
            rec.dir.reset();
            rec.other_dirs.clear();
            rec.dir_unresolved = true;
        }
        line_.out.push_back(std::move(rec));
    }

    // The repository git works on in `place`, given the directory of GIT_DIR and the work tree: a git
    // directory named ".git" is its work tree's; another one is read through the work tree named with it.
    // None: the place cannot be known.
    [[nodiscard]] std::optional<Place> repository_place(const Place& place, const std::optional<std::string>& git_dir,
                                                        const std::optional<std::string>& work_tree) const {
        if (!git_dir) return place;
        std::string g = expand_word(*git_dir);
        if (is_undetermined(g) || g.empty()) return std::nullopt;
        while (g.size() > 1 && g.back() == '/') g.pop_back();
        if (g == ".git") return place;
        if (g.ends_with("/.git")) {
            g.resize(g.size() - 5);
            return join_command_dir(place, g.empty() ? "/" : g);
        }
        if (!work_tree) return std::nullopt;
        const std::string w = expand_word(*work_tree);
        if (is_undetermined(w) || w.empty()) return std::nullopt;
        return join_command_dir(place, w);
    }

    [[nodiscard]] std::optional<std::string> location_variable(std::string_view name) const {
        if (const auto it = prefix_env_.find(name); it != prefix_env_.end()) return it->second;
        if (const auto it = here_.exported.find(name); it != here_.exported.end()) return it->second;
        return std::nullopt;
    }

    // git's option value: "--opt=value" or "--opt value" at j; advances j past it.
    [[nodiscard]] std::optional<std::string> long_option_value(size_t& j, std::string_view opt) const {
        const std::string& t = tokens_[j];
        if (t.size() > opt.size() && t.starts_with(opt) && t[opt.size()] == '=') {
            j += 1;
            return t.substr(opt.size() + 1);
        }
        j += 2;
        if (j - 1 >= tokens_.size() || tokens_[j - 1] == EMPTY_WORD_MARKER) return std::string();
        return tokens_[j - 1];
    }

    // Whether a git record's words leave what it runs to a shell run: a subcommand only a run could name, an
    // alias the line writes into git's configuration or configuration the hook does not read, or a shell
    // text it hands on that names git or holds an expansion.
    [[nodiscard]] bool git_runs_unknown(std::string_view sub, std::span<const std::string> args, bool config_unread) const {
        if (is_undetermined(sub) || is_pattern(sub)) return true;
        if (config_unread && !is_git_command_name(sub)) return true;
        if (sub == "config" &&
            std::any_of(args.begin(), args.end(), [](const std::string& a) { return ascii_lower(a).starts_with("alias."); })) {
            return true;
        }
        if (!runs_shell_text(sub, args)) return false;
        return std::any_of(args.begin(), args.end(), [this](const std::string& a) {
            const std::string w = expand_word(a);
            return names_git(w) || is_undetermined(w);
        });
    }

    size_t git_record(size_t i, bool git, std::string_view dashed) {
        Place dir = here_.dir;
        bool unresolved = here_.unresolved;
        std::vector<Place> others = here_.others;
        std::optional<std::string> git_dir = location_variable("GIT_DIR");
        std::optional<std::string> work_tree = location_variable("GIT_WORK_TREE");
        bool config_unread = prefix_config_ || config_exported_;
        std::vector<std::string> config;
        size_t j = i + 1;
        std::string sub(dashed);
        while (sub.empty()) {
            if (j >= tokens_.size() || is_shell_separator(tokens_[j])) {
                follow_substitutions(i + 1, j);
                return j;
            }
            const std::string& t = tokens_[j];
            auto is_option = [&](std::string_view opt) { return t == opt || (t.starts_with(opt) && t.size() > opt.size() && t[opt.size()] == '='); };
            if (is_token_marker(t)) {
                j += 1;
            } else if (git && t == "-C") {
                if (j + 1 < tokens_.size() && tokens_[j + 1] != EMPTY_WORD_MARKER) {
                    // "-C ''" leaves the directory as it is.
                    const std::string p = expand_word(tokens_[j + 1]);
                    if (is_undetermined(p)) {
                        unresolved = true;
                        others.clear();
                    } else if (p.starts_with('/')) {
                        dir = p;
                        unresolved = false;
                        others.clear();
                    } else {
                        dir = join_command_dir(here_.dir, p);
                        for (Place& o : others) o = join_command_dir(o, p);
                    }
                }
                j += 2;
            } else if (git && t == "-c") {
                if (j + 1 < tokens_.size()) config.push_back(expand_word(tokens_[j + 1]));
                j += 2;
            } else if (git && is_option("--git-dir")) {
                git_dir = long_option_value(j, "--git-dir");
            } else if (git && is_option("--work-tree")) {
                work_tree = long_option_value(j, "--work-tree");
            } else if (git && (t == "--namespace" || t == "--config-env")) {
                config_unread = config_unread || t == "--config-env";
                j += 2;
            } else if (t.starts_with('-')) {
                config_unread = config_unread || (git && t.starts_with("--config-env="));
                j += 1;
            } else {
                sub = t;
                j += 1;
            }
        }
        ShellCommand rec;
        rec.name = git ? (sub == "grep" ? std::string("git grep") : sub) : "gh " + sub;
        const size_t end = next_separator(j);
        bool redirected = false;
        for (size_t k = j; k < end; ++k) {
            if (tokens_[k] == REDIRECT_MARKER) redirected = true;
            else if (!is_token_marker(tokens_[k])) rec.args.push_back(tokens_[k]);
        }
        rec.command_unresolved = git && git_runs_unknown(sub, rec.args, config_unread);
        // What the command's substitutions run runs before it.
        follow_substitutions(i + 1, end);
        if (git_dir && !unresolved) {
            std::optional<Place> moved = repository_place(dir, git_dir, work_tree);
            if (moved) dir = std::move(*moved);
            else unresolved = true;
            std::vector<Place> moved_others;
            for (const Place& o : others) {
                if (auto m = repository_place(o, git_dir, work_tree)) moved_others.push_back(std::move(*m));
            }
            others = std::move(moved_others);
        }
        std::erase_if(others, [&](const Place& o) { return !unresolved && o == dir; });
        rec.dir = std::move(dir);
        rec.other_dirs = std::move(others);
        rec.output_diverted = redirected || piped_at(end);
        rec.dir_unresolved = unresolved;
        rec.config = std::move(config);
        push_git_record(std::move(rec));
        return end;
    }

    // A record for a command only a shell run could name, in the line's place. It stays only when the line
    // names git (parse_shell_command drops it otherwise).
    void unresolved_record(std::vector<std::string> args) {
        ShellCommand rec;
        rec.args = std::move(args);
        rec.dir = here_.dir;
        rec.other_dirs = here_.others;
        rec.dir_unresolved = here_.unresolved;
        rec.command_unresolved = true;
        push_git_record(std::move(rec));
    }

    // What the words of a simple command hold from a position to the command's end, for the programs in it
    // that run a text they are given.
    struct WordFacts {
        bool names = false;         // a word names git (with the line's variables put in)
        bool unknown = false;       // a word holds an expansion only a run could tell
        bool shell_script = false;  // a shell's "-c" (alone or in a cluster of options)
        bool split_text = false;    // env's "-S" or "--split-string"
        bool program_file = false;  // a word that is no option
        bool here_input = false;    // the command reads a here-document or here-string
    };

    // The facts of the words after i: worked out once for the command the walk is in, from its first such
    // program to its end, so that a command of many of them costs one pass over its words.
    const WordFacts& facts_after(size_t i) {
        const size_t from = i + 1;
        if (facts_.empty() || from < facts_from_ || from >= facts_from_ + facts_.size()) {
            const size_t end = next_separator(from);
            facts_.assign(end - from + 1, WordFacts{});
            facts_from_ = from;
            for (size_t k = end; k-- > from;) {
                WordFacts f = facts_[k + 1 - from];
                const std::string& t = tokens_[k];
                if (t == HERE_INPUT_MARKER) {
                    f.here_input = true;
                } else if (!is_token_marker(t)) {
                    const bool expands = t.find('$') != std::string::npos || t.starts_with('~');
                    const std::string text = expands ? expand_word(t) : std::string();
                    const std::string_view w = expands ? std::string_view(text) : std::string_view(t);
                    f.names = f.names || names_git(w);
                    f.unknown = f.unknown || is_undetermined(w);
                    f.shell_script = f.shell_script || option_cluster_has(t, 'c');
                    f.split_text = f.split_text || option_cluster_has(t, 'S') || t.starts_with("--split-string");
                    f.program_file = f.program_file || !t.starts_with('-');
                }
                facts_[k - from] = f;
            }
        }
        return facts_[from - facts_from_];
    }

    // The words of the command after i, for a record (at most a few of them).
    [[nodiscard]] std::vector<std::string> record_words(size_t i) const {
        std::vector<std::string> words;
        for (size_t k = i + 1; k < tokens_.size() && !is_shell_separator(tokens_[k]) && words.size() < MAX_RECORD_WORDS; ++k) {
            if (!is_token_marker(tokens_[k])) words.push_back(tokens_[k]);
        }
        return words;
    }

    // A program that runs a text it is given: a text that names git, or that holds an expansion only a run
    // could tell, leaves what it runs to the run. A shell or interpreter that reads its program from a pipe,
    // a here-document or a here-string reads a text the line does not show.
    void runner_record(size_t i, Runner runner) {
        if (recorded_) return;
        const WordFacts& f = facts_after(i);
        const bool fed = pipe_fed_ || f.here_input;
        bool stops = false;
        switch (runner) {
        case Runner::Text:
            stops = f.names || f.unknown;
            break;
        case Runner::Env:
            stops = f.split_text && (f.names || f.unknown);
            break;
        case Runner::Shell:
            stops = f.names || fed || (f.shell_script && f.unknown);
            break;
        case Runner::Interpreter:
            // An interpreter's own program text may hold "$"; only a text that names git counts.
            stops = f.names || (fed && !f.program_file);
            break;
        case Runner::None:
            break;
        }
        if (!stops) return;
        std::vector<std::string> words = record_words(i);
        words.insert(words.begin(), tokens_[i]);
        unresolved_record(std::move(words));
        recorded_ = true;
    }

    // A program named by a variable, a substitution, a glob or a brace (`$G commit`, `$(which git) commit`):
    // unresolved unless a git program of its own follows it in its command.
    void program_record(size_t i) {
        wrapped_ = false;  // the rest of the command is in this record
        if (recorded_) return;
        const size_t last = std::min(tokens_.size(), i + 1 + MAX_COMMAND_LOOKAHEAD);
        for (size_t k = i + 1; k < last && !is_shell_separator(tokens_[k]); ++k) {
            const std::string_view name = command_file_name(tokens_[k]);
            if (name == "git" || name.starts_with("git-")) return;
        }
        unresolved_record(record_words(i));
        recorded_ = true;
    }

    LineState& line_;
    std::vector<std::string> tokens_;
    std::vector<bool> followed_;  // per token: a substitution marker already read
    size_t depth_ = 0;  // how many command substitutions this one is inside
    Frame here_;
    std::vector<Frame> stack_;
    Variables variables_;
    StringMap<std::string> prefix_env_;  // GIT_DIR and GIT_WORK_TREE given to the current command
    bool prefix_config_ = false;         // the current command is given a variable of git's configuration
    bool config_exported_ = false;       // the line exported one
    bool command_start_ = true;          // no word of the current command read yet (assignments aside)
    bool wrapped_ = false;               // the current command began with a wrapper (sudo, env, nice…)
    bool pipe_fed_ = false;              // the current command reads the pipe of the one before
    bool recorded_ = false;              // the current command has its record of what only a run could name
    std::vector<WordFacts> facts_;       // facts_[k - facts_from_]: the words from k to the command's end
    size_t facts_from_ = 0;
};

}  // namespace

std::vector<ShellCommand> parse_shell_command(std::string_view command, bool run_by_git) {
    LineState line;
    line.names_git = run_by_git || names_git(command);
    Parser(command, line).run();
    // A command only a run could name matters on a line that runs git somewhere.
    if (!line.names_git) std::erase_if(line.out, [](const ShellCommand& rec) { return rec.command_unresolved; });
    return std::move(line.out);
}

bool is_shell_separator(std::string_view token) {
    return token == "&&" || token == "||" || token == "|&" || token == "&" || token == ";" || token == "|" ||
           token == "(" || token == ")";
}

std::string expand_shell_variables(std::string_view text, const ShellVariables& variables) {
    return expand_variables(text, [&](std::string_view name) -> const std::string* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : &found->second;
    });
}

std::string expand_tilde(std::string_view text) {
    if (text != "~" && !text.starts_with("~/")) return std::string(text);
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> home_raw = environment.find("HOME");
    if (!home_raw) return std::string(text);
    std::string home = utf8_lossy(*home_raw);
    while (!home.empty() && home.back() == '/') home.pop_back();
    // A home made only of "/" is the root.
    if (home.empty() && home_raw->starts_with('/')) home = "/";
    if (text.size() <= 2) return home;
    if (home == "/") return "/" + std::string(text.substr(2));
    return home + "/" + std::string(text.substr(2));
}

std::string join_command_dir(const std::optional<std::string>& base, std::string_view path) {
    if (!base || path.starts_with('/')) return std::string(path);
    std::string_view b = *base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    std::string out(b);
    out.push_back('/');
    out += path;
    return out;
}

}  // namespace quarvel::hook
