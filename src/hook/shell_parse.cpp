#include "hook/shell_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "hook/shell_programs.hpp"
#include "hook/shell_tokens.hpp"
#include "util/environment.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel::hook {
namespace {

// ---------------------------------------------------------------------------------------------------
// Words.

// An expansion only a shell run could perform: a variable, a command substitution, "~".
bool is_undetermined(std::string_view value) {
    return value.find('$') != std::string_view::npos || value.find('`') != std::string_view::npos ||
           value.starts_with('~');
}

// A pattern the shell would expand into other words: a glob ("*", "?", "[…]", an extended glob "@(…)",
// "!(…)", "+(…)") or a brace ("{a,b}", "{1..3}").
bool is_pattern(std::string_view word) {
    if (word.find_first_of("*?") != std::string_view::npos) return true;
    for (std::string_view glob : {"@(", "!(", "+("}) {
        if (word.find(glob) != std::string_view::npos) return true;
    }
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
    std::string_view name = token.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);  // "NAME+=value"
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_word_byte(c); });
}

std::string_view assigned_name(std::string_view token) {
    std::string_view name = token.substr(0, token.find('='));
    if (name.ends_with('+')) name.remove_suffix(1);
    return name;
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

bool is_search_tool(std::string_view name) { return program_of(name) == Program::Search; }

// A cluster of one-letter options ("-c", "-lc") that holds the letter.
bool option_cluster_has(std::string_view word, char letter) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    for (size_t k = 1; k < word.size() && ((word[k] >= 'a' && word[k] <= 'z') || (word[k] >= 'A' && word[k] <= 'Z')); ++k) {
        if (word[k] == letter) return true;
    }
    return false;
}

// Whether a path names a file of a git directory: it has a ".git" component.
bool is_git_path(std::string_view path) {
    for (size_t at = path.find(".git"); at != std::string_view::npos; at = path.find(".git", at + 1)) {
        const bool starts = at == 0 || path[at - 1] == '/';
        const bool ends = at + 4 == path.size() || path[at + 4] == '/';
        if (starts && ends) return true;
    }
    return false;
}

// A relative path of names only: no empty, "." or ".." component, so nothing of it folds.
bool is_plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// What a variable given to a git command (or exported to every one after it) means to the gate.
enum class GitVariable : uint8_t {
    None,      // nothing the gate reads differently
    Location,  // GIT_DIR, GIT_WORK_TREE: followed
    Index,     // GIT_INDEX_FILE: another index, and not modelled
    Unmodeled, // configuration, programs or objects git reads that the gate does not model
};

// Variables whose value is a program git (or a pager it starts) may run: harmless only where the program is
// read whole, a single word naming a program that runs none of its words ("cat", "true"), or none at all.
bool holds_a_program(std::string_view name) {
    static constexpr std::array<std::string_view, 8> programs{"GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "EDITOR",
                                                              "VISUAL",     "PAGER",               "LESS",      "LESSOPEN"};
    return std::find(programs.begin(), programs.end(), name) != programs.end();
}

bool program_read_whole(std::string_view name, std::string_view value) {
    if (value.empty()) return true;
    // less's own options: letters and counts, no "+" command.
    if (name == "LESS") {
        return std::all_of(value.begin(), value.end(), [](char c) { return (is_ascii_word_byte(c) && c != '_') || c == '-' || c == ' '; });
    }
    return !is_undetermined(value) && !text_names_git(value) &&
           value.find_first_of(" \t\n;&|<>()$`'\"\\") == std::string_view::npos && program_of(value) == Program::Reader;
}

// Variables known to change nothing git runs nor what it reads: the locale, the time zone, the terminal's size
// and colours, a folder for temporary files.
bool harmless_variable(std::string_view name) {
    static constexpr std::array<std::string_view, 13> harmless{
        "LANG", "LANGUAGE", "TZ", "TERM", "COLUMNS", "LINES", "NO_COLOR", "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE",
        "TMPDIR", "CI", "LC_ALL"};
    return name.starts_with("LC_") || std::find(harmless.begin(), harmless.end(), name) != harmless.end();
}

// Variables that change what git or a program it runs reads or loads, also when the line only assigns them
// (the shell may have them exported already).
bool read_by_programs(std::string_view name) {
    static constexpr std::array<std::string_view, 13> read{
        "HOME", "XDG_CONFIG_HOME", "PATH", "BASH_ENV", "ENV", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "GCONV_PATH",
        "LOCPATH", "NLSPATH", "HOSTALIASES", "RES_OPTIONS", "SHELLOPTS"};
    return name.starts_with("LD_") || name.starts_with("BASH_FUNC_") ||
           std::find(read.begin(), read.end(), name) != read.end();
}

// `given`: the variable is given to the command (an assignment before it, an export, env's), not only set in
// the shell: then it is harmless only by the lists.
GitVariable git_variable(std::string_view name, bool given) {
    if (name == "GIT_DIR" || name == "GIT_WORK_TREE") return GitVariable::Location;
    if (name == "GIT_INDEX_FILE") return GitVariable::Index;
    static constexpr std::array<std::string_view, 16> harmless{
        "GIT_EDITOR",          "GIT_SEQUENCE_EDITOR", "GIT_PAGER",          "GIT_TERMINAL_PROMPT",
        "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",    "GIT_AUTHOR_DATE",    "GIT_COMMITTER_NAME",
        "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",  "GIT_OPTIONAL_LOCKS", "GIT_MERGE_AUTOEDIT",
        "GIT_MERGE_VERBOSITY", "GIT_FLUSH",           "GIT_PROGRESS_DELAY", "GIT_ADVICE"};
    if (name.starts_with("GIT_")) {
        return std::find(harmless.begin(), harmless.end(), name) != harmless.end() ? GitVariable::None : GitVariable::Unmodeled;
    }
    if (holds_a_program(name)) return GitVariable::None;
    if (read_by_programs(name)) return GitVariable::Unmodeled;
    return !given || harmless_variable(name) ? GitVariable::None : GitVariable::Unmodeled;
}

GitVariable git_variable(std::string_view name, std::string_view value, bool given) {
    if (holds_a_program(name) && !program_read_whole(name, value)) return GitVariable::Unmodeled;
    return git_variable(name, given);
}

// A directory the line may be in: absent is the starting one.
using Place = std::optional<std::string>;

// How many other places the line may be in at once (each cd that may fail doubles them); past it the
// directory counts as unknown.
constexpr size_t MAX_OTHER_PLACES = 16;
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
// The files a line's writes are kept for; past them a write is one the reader cannot place.
constexpr size_t MAX_WRITTEN = 64;

size_t place_bytes(const Place& place) { return place ? place->size() : 0; }

struct Frame {
    Place dir;
    bool unresolved = false;
    std::vector<Place> others;  // where the line is instead when a cd before failed
    std::vector<Place> failed;  // where it is when the cds since the last such separator failed
    StringMap<std::string> exported;  // GIT_DIR and GIT_WORK_TREE exported by the line
    bool unmodeled = false;     // a variable git reads that the gate does not model is set for every command
    bool other_index = false;   // … GIT_INDEX_FILE among them
    std::vector<std::string> program_variables;  // variables assigned that a listed program reads (PATH, MANOPT…)
    // While the folder is unresolved: a folder of the same work tree, when the cd that left it unknown went to
    // the top of the work tree the line was in (`cd "$(git rev-parse --show-toplevel)"`).
    std::optional<Place> within;
};

// What a cd does to a place: moves it (to an undetermined place when `to` is none), or nothing.
struct DirChange {
    bool moves = false;
    std::optional<std::string> to;
    bool to_top = false;  // to the top of the work tree of the folder it starts from
    bool physical = false;  // "cd -P": links are followed and ".." taken from where they lead
};

// The word of a cd to the top of the current work tree.
bool names_top_of_work_tree(std::string_view word) {
    return word == "$(git rev-parse --show-toplevel)" || word == "`git rev-parse --show-toplevel`";
}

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
    size_t place_bytes = 0;     // the directory texts the records hold
    bool names_git = false;     // some word of the line names git
    std::optional<std::string> start;  // the absolute directory the line starts in, when known
    bool git_written = false;   // a file of ".git" was written by a command before
    bool git_text_written = false;  // a text naming git was written to a file by a command before
    bool cdpath = false;        // a cd to a relative name may go where CDPATH or a variable leads
    bool cdpath_asked = false;  // the environment's CDPATH was looked at
    bool strict = false;        // every program off the lists is unread
    std::vector<std::string> written;  // the files written so far, from the folder each write is in
    bool written_unplaced = false;     // … and a write the reader cannot place
    bool changed = false;              // … and a command that may have changed files or the index, named or not
};

class Parser {
public:
    Parser(std::string_view command, LineState& line) : line_(line) { read(command); }
    // A command substitution: a subshell in the place and with the variables of the command around it.
    Parser(std::string_view command, const Parser& outer)
        : line_(outer.line_), depth_(outer.depth_ + 1), variables_(&outer.variables_) {
        here_.dir = outer.here_.dir;
        here_.unresolved = outer.here_.unresolved;
        here_.others = outer.here_.others;
        here_.exported = outer.here_.exported;
        here_.unmodeled = outer.here_.unmodeled;
        here_.other_index = outer.here_.other_index;
        read(command);
    }

    void run() {
        size_t i = 0;
        while (i < tokens_.size()) i = step(i);
    }

private:
    void read(std::string_view command) {
        ShellWords words = read_shell_words(command);
        tokens_ = std::move(words.tokens);
        followed_.assign(tokens_.size(), false);
        line_.names_git = line_.names_git || words.names_git;
    }

    std::string expand_word(std::string_view word) const {
        return expand_tilde(expand_variables(word, [this](std::string_view name) { return variables_.find(name); }));
    }

    size_t step(size_t i) {
        const std::string& token = tokens_[i];
        if (is_token_marker(token)) {
            marker(i);
            return i + 1;
        }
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
        if (command_start_) return command_word(i);
        if (scanning_) return scanned_word(i);
        return i + 1;
    }

    // A mark met outside the words a command reads itself.
    void marker(size_t i) {
        const std::string_view token = tokens_[i];
        if (token.starts_with(SUBSTITUTION_MARKER)) {
            follow_substitutions(i, i + 1);
        } else if (token.starts_with(UNREAD_MARKER)) {
            unresolved_record({std::string(token.substr(UNREAD_MARKER.size()))}, true);
        } else if (token.starts_with(UNREAD_CODE_MARKER)) {
            unresolved_record({std::string(token.substr(UNREAD_CODE_MARKER.size()))}, false);
        } else if (token.starts_with(WRITE_MARKER)) {
            note_write(token.substr(WRITE_MARKER.size()));
        }
    }

    // The marks among the words from `from` up to `to` (a command's words read as text).
    size_t text_words(size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (is_token_marker(tokens_[k])) marker(k);
        }
        return to;
    }

    // A word where a command starts: an assignment, a word of a group or compound command, or the program.
    size_t command_word(size_t i) {
        const std::string& token = tokens_[i];
        if (is_assignment(token)) {
            if (!assignments_known_) {
                // Assignments followed by a program are given to it; alone, they are the shell's.
                size_t k = i;
                while (k < tokens_.size() && (is_token_marker(tokens_[k]) || is_assignment(tokens_[k]))) ++k;
                assignments_alone_ = k >= tokens_.size() || is_shell_separator(tokens_[k]);
                assignments_known_ = true;
            }
            if (assignments_alone_) assign(token, false);
            else prefix_assignment(token);
            return i + 1;
        }
        const Program kind = program_of(token);
        if (kind == Program::Group) return i + 1;
        if (kind == Program::Compound) return compound_word(i);
        return program(i);
    }

    // A word of a compound command: outside the modelled syntax. A command starts after it, but for the words
    // of "for", "select", "case" and "[[", which are text, and the name "function" defines.
    size_t compound_word(size_t i) {
        const std::string& token = tokens_[i];
        unresolved_record({token}, token != "[[");
        if (token == "[[") {
            size_t k = i + 1;
            while (k < tokens_.size() && tokens_[k] != "]]") {
                if (is_token_marker(tokens_[k])) marker(k);
                ++k;
            }
            command_start_ = false;
            scanning_ = false;
            return k < tokens_.size() ? k + 1 : k;
        }
        if (token == "function") return std::min(i + 2, tokens_.size());  // its name; the body is read
        if (token == "for" || token == "select" || token == "case") {
            if (i + 1 < tokens_.size() && token != "case") variables_.forget(tokens_[i + 1]);
            command_start_ = false;
            scanning_ = false;
            return text_words(i + 1, next_separator(i + 1));
        }
        return i + 1;
    }

    // The program of a simple command at i.
    size_t program(size_t i) {
        command_start_ = false;
        const std::string& word = tokens_[i];
        if (names_unknown_program(word)) {
            // `$G commit`, `$(which git) commit`: only a run could name what runs.
            command_record(i, false, UnreadKind::Program);
            scanning_ = true;
            return i + 1;
        }
        const std::string_view name = command_file_name(word);
        if (name == "git" || name == "gh") return git_record(i, name == "git", {}, false);
        if (name.starts_with("git-")) return git_record(i, true, name.substr(4), true);
        Program kind = program_of(name);
        const size_t end = next_separator(i + 1);
        std::vector<std::string> forgotten;
        if (kind == Program::Reader || kind == Program::Search || kind == Program::Setter || kind == Program::Writer ||
            name == "set") {
            // What its options do on this line: it may write, name a variable, or leave the list.
            const ProgramWords read = read_program_words(name, kind, command_words(i + 1, end));
            kind = read.kind;
            for (const std::string_view n : read.sets) forgotten.emplace_back(n);
            // Given a variable that runs another program under its name or in its place, or gives it options.
            auto reads = [&](const std::string& v) { return program_reads_variable(name, v); };
            if (std::any_of(prefix_variables_.begin(), prefix_variables_.end(), reads) ||
                std::any_of(here_.program_variables.begin(), here_.program_variables.end(), reads)) {
                kind = Program::Unread;
            }
        }
        switch (kind) {
        case Program::Search:
            reader_from_ = i;
            note_text_written(i, end, false);
            return search_record(i);
        case Program::Reader:
        case Program::Setter:
        case Program::Writer:
            reader_from_ = i;
            for (std::string& n : forgotten) variables_.forget(std::move(n));
            if (kind == Program::Writer) note_writes(i, end);
            note_text_written(i, end, kind == Program::Writer);
            return text_words(i + 1, end);
        case Program::Directory:
            // Its argument's substitutions run where the line is before the directory changes.
            follow_substitutions(i + 1, end);
            change_directory(name, i);
            return text_words(i + 1, end);
        case Program::Export:
            return export_words(i, end);
        case Program::Wrapper:
            return wrapper(i, name, end);
        case Program::Unread:
            command_record(i, true, name == "eval" ? UnreadKind::Shell : UnreadKind::Syntax);
            if (name == "shopt") note_shopt(i, end);
            scanning_ = true;
            note_writes(i, end);
            return i + 1;
        default:
            other_program(i, kind);
            scanning_ = true;
            note_writes(i, end);
            return i + 1;
        }
    }

    // A later word of a command whose program may run its words: a git, gh or search program there is read
    // as a command of its own.
    size_t scanned_word(size_t i) {
        const std::string_view name = command_file_name(tokens_[i]);
        if (name == "git" || name == "gh") return git_record(i, name == "git", {}, false);
        if (name.starts_with("git-")) return git_record(i, true, name.substr(4), true);
        if (is_search_tool(name)) return search_record(i);
        return i + 1;
    }

    // A wrapper and its options, then the command it runs. Options off its entry make it a program of another
    // kind, whose words are handed to it.
    size_t wrapper(size_t i, std::string_view name, size_t end) {
        const WrapperWords read = read_wrapper_words(name, command_words(i + 1, end));
        if (!read.modelled) {
            other_program(i, read.runs_text ? Program::Runner : Program::Other);
            scanning_ = true;
            note_writes(i, end);
            return i + 1;
        }
        if (read.only_says) {
            reader_from_ = i;
            return text_words(i + 1, end);
        }
        if (read.writes) note_write(*read.writes);
        const size_t j = word_position(i + 1, end, read.command);
        for (const size_t a : read.assignments) prefix_assignment(tokens_[word_position(i + 1, end, a)]);
        text_words(i + 1, j);
        if (j >= end) return end;
        command_start_ = true;
        return command_word(j);
    }

    // The words of a command from `from` up to `to` without the reader's marks, a quoted empty word as an
    // empty word: the tokens themselves when they hold no mark.
    std::span<const std::string> command_words(size_t from, size_t to) {
        const auto first = tokens_.begin() + static_cast<std::ptrdiff_t>(from);
        const auto last = tokens_.begin() + static_cast<std::ptrdiff_t>(to);
        if (std::none_of(first, last, [](const std::string& t) { return is_token_marker(t); })) {
            return std::span<const std::string>(tokens_).subspan(from, to - from);
        }
        words_.clear();
        for (auto it = first; it != last; ++it) {
            if (*it == EMPTY_WORD_MARKER) words_.emplace_back();
            else if (!is_token_marker(*it)) words_.push_back(*it);
        }
        return words_;
    }

    // The token position of the `n`th of command_words(from, to); `to` when there are fewer.
    [[nodiscard]] size_t word_position(size_t from, size_t to, size_t n) const {
        for (size_t k = from; k < to; ++k) {
            if (is_token_marker(tokens_[k]) && tokens_[k] != EMPTY_WORD_MARKER) continue;
            if (n-- == 0) return k;
        }
        return to;
    }

    // export NAME=VALUE… and export NAME: the commands after it receive them.
    size_t export_words(size_t i, size_t end) {
        for (size_t k = i + 1; k < end; ++k) {
            const std::string& w = tokens_[k];
            if (is_token_marker(w)) {
                marker(k);
            } else if (is_assignment(w)) {
                assign(w, true);
            } else if (w == "-f" || w == "-n") {
                unresolved_record({"export", w}, true);
            } else if (!w.starts_with('-')) {
                export_name(w);
            }
        }
        return end;
    }

    // A variable exported by name: its value on the line, if any, goes to the commands after it.
    void export_name(std::string_view name) {
        const std::string* known = variables_.find(name);
        receive_git_variable(name, known ? std::string_view(*known) : std::string_view(), known != nullptr);
    }

    // What the commands after an assignment or export of `name` receive of git's own variables: a location
    // they are given (only when `exported`), another index, or a variable the gate does not model. A variable
    // the shell may have exported already makes the commands after it receive the new value.
    void receive_git_variable(std::string_view name, std::string_view value, bool exported) {
        switch (git_variable(name, value, exported)) {
        case GitVariable::Location:
            if (exported) here_.exported.insert_or_assign(std::string(name), std::string(value));
            break;
        case GitVariable::Index:
            here_.other_index = true;
            here_.unmodeled = true;
            break;
        case GitVariable::Unmodeled:
            here_.unmodeled = true;
            break;
        case GitVariable::None:
            break;
        }
    }

    // `shopt -s cdable_vars`: a cd to a name may go where a variable of that name leads.
    void note_shopt(size_t i, size_t end) {
        for (size_t k = i + 1; k < end; ++k) {
            if (tokens_[k] == "cdable_vars") line_.cdpath = true;
        }
    }

    // A new simple command begins; after a separator that runs what follows even when the command before
    // failed, the places a failed cd left the line in are places it may be in.
    void after_separator(size_t i) {
        const std::string& sep = tokens_[i];
        const bool pipe = sep == "|" || sep == "|&";
        // Each part of a pipeline runs in a subshell: a cd in it changes nothing after it.
        if ((pipe || pipe_fed_) && snapshot_) here_ = std::move(*snapshot_);
        snapshot_.reset();
        pipe_names_git_ = pipe && reader_from_ != std::string::npos && facts_after(reader_from_).names;
        command_start_ = true;
        scanning_ = false;
        recorded_ = std::string::npos;
        reader_from_ = std::string::npos;
        assignments_known_ = false;
        prefix_env_.clear();
        prefix_unmodeled_ = false;
        prefix_variables_.clear();
        prefix_index_ = false;
        pipe_fed_ = pipe;
        // A pipeline binds tighter than "&&": a failed cd skips the whole of it.
        if (sep == "&&" || pipe || sep == "(" || sep == ")") return;
        // At the top of the line "return" leaves nothing (it fails outside a function); only "exit" does.
        const bool leaves = sep == "||" && i + 1 < tokens_.size() && tokens_[i + 1] == "exit";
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

    // A shell assignment (`exported`: by export): a shell variable, and for git's own variables what the
    // commands after it receive.
    void assign(std::string_view token, bool exported) {
        const std::string_view name = assigned_name(token);
        std::string value = expand_word(token.substr(token.find('=') + 1));
        if (name == "CDPATH") line_.cdpath = true;
        if (is_program_variable(name)) here_.program_variables.emplace_back(name);
        receive_git_variable(name, value, exported);
        if (name == "IFS") variables_.forget_all();
        else if (is_undetermined(value) || token.find("+=") != std::string_view::npos) variables_.forget(std::string(name));
        else variables_.set(std::string(name), std::move(value));
    }

    // An assignment given to the command's program only.
    void prefix_assignment(std::string_view token) {
        const std::string_view name = assigned_name(token);
        std::string value = expand_word(token.substr(token.find('=') + 1));
        if (name == "CDPATH") line_.cdpath = true;
        if (is_program_variable(name)) prefix_variables_.emplace_back(name);
        switch (git_variable(name, value, true)) {
        case GitVariable::Location:
            prefix_env_.insert_or_assign(std::string(name), std::move(value));
            break;
        case GitVariable::Index:
            prefix_index_ = true;
            prefix_unmodeled_ = true;
            break;
        case GitVariable::Unmodeled:
            prefix_unmodeled_ = true;
            break;
        case GitVariable::None:
            break;
        }
    }

    // A reader that writes a file with text naming git (its words, its input, or the pipe of a reader before
    // it): a program after it may run that file.
    void note_text_written(size_t i, size_t end, bool writes) {
        for (size_t k = i + 1; k < end && !writes; ++k) writes = tokens_[k].starts_with(WRITE_MARKER);
        if (writes && (facts_after(i).names || (pipe_fed_ && pipe_names_git_))) line_.git_text_written = true;
    }

    // The files a command writes: a name with a ".git" component among its words.
    void note_writes(size_t i, size_t end) {
        line_.changed = true;
        for (size_t k = i + 1; k < end; ++k) {
            if (!is_token_marker(tokens_[k])) note_write(tokens_[k]);
        }
    }
    void note_write(std::string_view path) {
        line_.changed = true;
        // Where the write lands: the path from each folder the line may be in, folded as the cds before it.
        bool git = is_git_path(path) || (here_.unresolved && !path.starts_with('/'));
        if (!git && !path.starts_with('/')) {
            git = (!here_.unresolved && is_git_path(moved(here_.dir, path))) ||
                  std::any_of(here_.others.begin(), here_.others.end(), [&](const Place& o) { return is_git_path(moved(o, path)); });
        }
        if (git) line_.git_written = true;
        // Each place the write may land in, as far as the line's folders are known.
        if (here_.unresolved || is_undetermined(path) || line_.written.size() >= MAX_WRITTEN) {
            line_.written_unplaced = true;
            return;
        }
        line_.written.push_back(path.starts_with('/') ? fold_dir(path) : moved(here_.dir, path));
        for (const Place& o : here_.others) {
            if (!path.starts_with('/')) line_.written.push_back(moved(o, path));
        }
    }

    [[nodiscard]] bool cd_may_search(std::string_view path) {
        if (path.starts_with('/') || path == "." || path == ".." || path.starts_with("./") || path.starts_with("../")) return false;
        if (!line_.cdpath_asked) {
            line_.cdpath_asked = true;
            const EnvironmentSnapshot environment = current_environment();
            const std::optional<std::string_view> cdpath = environment.find("CDPATH");
            if (cdpath && !cdpath->empty()) line_.cdpath = true;
        }
        return line_.cdpath;
    }

    [[nodiscard]] DirChange dir_change(std::string_view word, size_t i) {
        size_t j = i + 1;
        while (j < tokens_.size() && (is_token_marker(tokens_[j]) && tokens_[j] != EMPTY_WORD_MARKER)) ++j;
        bool physical = false;
        while (j < tokens_.size() &&
               (tokens_[j] == "--" || tokens_[j] == "-P" || tokens_[j] == "-L" || tokens_[j] == "-e" || tokens_[j] == "-@")) {
            // The last of -P and -L holds.
            if (tokens_[j] == "-P" || tokens_[j] == "-L") physical = tokens_[j] == "-P";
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
        // popd, "-" (the previous directory) and pushd's rotations of its stack ("+1") go where a run knows.
        if (word == "popd" || arg->starts_with('-') || (word == "pushd" && arg->starts_with('+'))) return {true, std::nullopt};
        std::string p = expand_word(*arg);
        if (is_undetermined(p)) return {true, std::nullopt, names_top_of_work_tree(*arg)};
        if (cd_may_search(p)) return {true, std::nullopt};
        return {true, std::move(p), false, physical};
    }

    // Where a cd -P to `to` leads from `from`: the folder it reaches, links followed, as the file system holds
    // it now; none when a write of the line before may change that or the folder does not exist.
    [[nodiscard]] std::optional<std::string> physically_moved(const Place& from, std::string_view to) const {
        if (!line_.written.empty() || line_.written_unplaced) return std::nullopt;
        const std::string path = to.starts_with('/') ? std::string(to) : join_command_dir(from ? from : line_.start, to);
        if (!path.starts_with('/')) return std::nullopt;
        std::error_code ec;
        std::filesystem::path out = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        return out.string();
    }

    // Where a cd to `to` leads from `from` (a place already folded): bash folds ".." by the text of the path.
    [[nodiscard]] std::string moved(const Place& from, std::string_view to) const {
        if (!from && !to.starts_with('/') && line_.start) return fold_dir(join_command_dir(line_.start, to));
        if (from && is_plain_relative(to)) return join_command_dir(from, to);
        return fold_dir(join_command_dir(from, to));
    }

    void change_directory(std::string_view word, size_t i) {
        const DirChange change = dir_change(word, i);
        if (!change.moves) return;
        // A part of a pipeline runs in a subshell: where it started is where the line goes on.
        if (!snapshot_ && (pipe_fed_ || piped_at(next_separator(i + 1)))) snapshot_ = here_;
        here_.within = change.to_top && !here_.unresolved && here_.others.empty() ? std::optional<Place>(here_.dir) : std::nullopt;
        // Where the line stays when this cd fails.
        if (!here_.unresolved) here_.failed.push_back(here_.dir);
        for (const Place& o : here_.others) here_.failed.push_back(o);
        std::vector<Place> moved_others;
        if (change.to) {
            for (const Place& o : here_.others) {
                if (place_bytes(o) + change.to->size() >= MAX_PLACE_TEXT) continue;
                if (!change.physical) moved_others.push_back(moved(o, *change.to));
                else if (auto p = physically_moved(o, *change.to)) moved_others.push_back(std::move(*p));
            }
        }
        if (!change.to || place_bytes(here_.dir) + change.to->size() >= MAX_PLACE_TEXT) {
            here_.unresolved = true;
        } else if (change.physical && (change.to->starts_with('/') || !here_.unresolved)) {
            const std::optional<std::string> p = physically_moved(here_.dir, *change.to);
            here_.unresolved = !p;
            if (p) here_.dir = *p;
        } else if (change.to->starts_with('/') || !here_.unresolved) {
            here_.dir = moved(here_.dir, *change.to);
            here_.unresolved = false;
        }
        here_.others.clear();
        for (Place& p : moved_others) add_other(std::move(p));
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
            unresolved_record({}, false, UnreadKind::CutShort);
            return;
        }
        Parser(text, *this).run();
    }

    size_t search_record(size_t i) {
        const bool reads_pipe = i > 0 && (tokens_[i - 1] == "|" || tokens_[i - 1] == "|&");
        const size_t end = next_separator(i + 1);
        text_words(i + 1, end);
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

    size_t git_record(size_t i, bool git, std::string_view dashed_name, bool dashed) {
        command_start_ = false;
        Place dir = here_.dir;
        bool unresolved = here_.unresolved;
        std::vector<Place> others = here_.others;
        std::optional<std::string> git_dir = location_variable("GIT_DIR");
        std::optional<std::string> work_tree = location_variable("GIT_WORK_TREE");
        bool unmodeled = prefix_unmodeled_ || here_.unmodeled || line_.git_written;
        const bool other_index = prefix_index_ || here_.other_index || line_.git_written;
        std::vector<std::string> config;
        size_t j = i + 1;
        std::string sub(dashed_name);
        const size_t end_of_command = next_separator(i + 1);
        while (sub.empty()) {
            if (j >= tokens_.size() || is_shell_separator(tokens_[j])) {
                text_words(i + 1, j);
                return j;
            }
            const std::string& t = tokens_[j];
            auto is_option = [&](std::string_view opt) { return t == opt || (t.starts_with(opt) && t.size() > opt.size() && t[opt.size()] == '='); };
            if (is_token_marker(t)) {
                j += 1;
            } else if (git && t == "-C") {
                if (j + 1 < tokens_.size() && tokens_[j + 1] != EMPTY_WORD_MARKER) {
                    // "-C ''" leaves the directory as it is; git changes into the path itself, links and all.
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
                if (j + 1 < tokens_.size()) {
                    std::string entry = expand_word(tokens_[j + 1]);
                    // Only the aliases it gives are read; any other setting is configuration the gate does
                    // not model.
                    if (!ascii_lower(std::string_view(entry).substr(0, entry.find('='))).starts_with("alias.") ||
                        entry.find('=') == std::string::npos) {
                        unmodeled = true;
                    }
                    config.push_back(std::move(entry));
                }
                j += 2;
            } else if (git && is_option("--git-dir")) {
                git_dir = long_option_value(j, "--git-dir");
            } else if (git && is_option("--work-tree")) {
                work_tree = long_option_value(j, "--work-tree");
            } else if (git && (t == "--namespace" || t == "--config-env" || t == "--super-prefix" || t == "--attr-source")) {
                unmodeled = true;
                j += 2;
            } else if (git && (t.starts_with("--namespace=") || t.starts_with("--config-env=") || t.starts_with("--exec-path=") ||
                               t.starts_with("--super-prefix=") || t.starts_with("--attr-source=") || t == "--bare")) {
                unmodeled = true;
                j += 1;
            } else if (git && (t == "--exec-path" || t == "--version" || t == "-v" || t == "--help" || t == "-h" ||
                               t == "--html-path" || t == "--man-path" || t == "--info-path" || t.starts_with("--list-cmds"))) {
                // git prints what it was asked and runs no command.
                return text_words(i + 1, end_of_command);
            } else if (t.starts_with('-')) {
                j += 1;
            } else {
                sub = t;
                j += 1;
            }
        }
        ShellCommand rec;
        rec.name = git ? (sub == "grep" ? std::string("git grep") : sub) : "gh " + sub;
        const size_t end = end_of_command;
        bool redirected = false;
        for (size_t k = j; k < end; ++k) {
            const std::string& t = tokens_[k];
            if (t == REDIRECT_MARKER) {
                redirected = true;
                if (k > j && tokens_[k - 1].starts_with(WRITE_MARKER)) rec.output_to = tokens_[k - 1].substr(WRITE_MARKER.size());
            } else if (t == EMPTY_WORD_MARKER && git) rec.args.emplace_back();  // an argument all the same
            else if (!is_token_marker(t)) rec.args.push_back(t);
        }
        rec.command_unresolved = git && (is_undetermined(sub) || is_pattern(sub));
        rec.unread = UnreadKind::Program;
        // What the command's substitutions run runs before it; its marks are read where it stands.
        follow_substitutions(i + 1, end);
        for (size_t k = i + 1; k < end; ++k) {
            if (is_token_marker(tokens_[k]) && !tokens_[k].starts_with(WRITE_MARKER)) marker(k);
        }
        // A work tree given beside a repository found where git runs (no GIT_DIR, or one named ".git").
        if (work_tree && !unresolved) {
            const std::string w = expand_word(*work_tree);
            const bool beside = !git_dir || repository_place(dir, git_dir, std::nullopt).has_value();
            if (is_undetermined(w) || w.empty() || (!w.starts_with('/') && !others.empty())) unresolved = true;
            else if (beside) rec.work_tree = join_command_dir(dir, w);
        }
        if (git_dir && !unresolved) {
            std::optional<Place> moved_dir = repository_place(dir, git_dir, work_tree);
            if (moved_dir) {
                dir = std::move(*moved_dir);
            } else {
                unresolved = true;
                const std::string g = expand_word(*git_dir);
                if (!work_tree && others.empty() && !is_undetermined(g) && !g.empty()) {
                    rec.dir_within = join_command_dir(dir, g);
                    rec.git_dir_alone = true;
                }
            }
            std::vector<Place> moved_others;
            for (const Place& o : others) {
                if (auto m = repository_place(o, git_dir, work_tree)) moved_others.push_back(std::move(*m));
            }
            others = std::move(moved_others);
        }
        std::erase_if(others, [&](const Place& o) { return !unresolved && o == dir; });
        if (unresolved && here_.unresolved && dir == here_.dir && !git_dir) rec.dir_within = here_.within;
        rec.written_before = line_.written;
        rec.wrote_unplaced = line_.written_unplaced;
        rec.changed_before = line_.changed;
        static constexpr std::array<std::string_view, 7> shows_only{"status", "diff", "log", "show", "blame", "rev-parse", "ls-files"};
        if (!git || std::find(shows_only.begin(), shows_only.end(), std::string_view(sub)) == shows_only.end()) line_.changed = true;
        rec.dir = std::move(dir);
        rec.other_dirs = std::move(others);
        rec.output_diverted = redirected || piped_at(end);
        rec.dir_unresolved = unresolved;
        rec.config = std::move(config);
        rec.unmodeled = git && unmodeled;
        rec.other_index = git && other_index;
        rec.dashed = dashed;
        push_git_record(std::move(rec));
        // What it writes, the commands after it read.
        for (size_t k = i + 1; k < end; ++k) {
            if (tokens_[k].starts_with(WRITE_MARKER)) marker(k);
        }
        return end;
    }

    // A record of what only a run could tell, in the line's place. It stays only when the line names git
    // (parse_shell_command drops it otherwise). A command has at most one; one that may run something
    // outweighs one that runs nothing of its own.
    void unresolved_record(std::vector<std::string> args, bool runs_nothing, UnreadKind kind = UnreadKind::Syntax) {
        if (recorded_ != std::string::npos && recorded_ < line_.out.size()) {
            ShellCommand& rec = line_.out[recorded_];
            rec.runs_nothing = rec.runs_nothing && runs_nothing;
            return;
        }
        ShellCommand rec;
        rec.args = std::move(args);
        rec.dir = here_.dir;
        rec.other_dirs = here_.others;
        rec.dir_unresolved = here_.unresolved;
        rec.command_unresolved = true;
        rec.runs_nothing = runs_nothing;
        rec.unread = kind;
        recorded_ = line_.out.size();
        push_git_record(std::move(rec));
    }

    // The record of the command at i: its program and words (`with_program`), or its words after the program.
    void command_record(size_t i, bool with_program, UnreadKind kind) {
        std::vector<std::string> words = record_words(i);
        if (with_program) words.insert(words.begin(), tokens_[i]);
        unresolved_record(std::move(words), false, kind);
    }

    // What the words of a simple command hold from a position to the command's end, for the programs in it
    // that run a text they are given.
    struct WordFacts {
        bool names = false;         // a word or its standard input names git (with the line's variables put in)
        bool unknown = false;       // a word holds an expansion only a run could tell
        bool shell_script = false;  // a shell's "-c" (alone or in a cluster of options)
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
                if (t.starts_with(HERE_INPUT_MARKER)) {
                    f.here_input = true;
                    f.names = f.names || text_names_git(std::string_view(t).substr(HERE_INPUT_MARKER.size()));
                } else if (!is_token_marker(t)) {
                    const bool expands = t.find('$') != std::string::npos || t.starts_with('~');
                    const std::string text = expands ? expand_word(t) : std::string();
                    const std::string_view w = expands ? std::string_view(text) : std::string_view(t);
                    f.names = f.names || text_names_git(w);
                    f.unknown = f.unknown || is_undetermined(w);
                    f.shell_script = f.shell_script || option_cluster_has(t, 'c');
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

    // A program that may run what it is given: handed a text that names git, it runs what the reader does
    // not read; a shell or interpreter that reads its program from a pipe, a here-document or a here-string
    // reads a text the line does not show; a program fed by a pipe the text of a reader that names git.
    void other_program(size_t i, Program kind) {
        const WordFacts& f = facts_after(i);
        const bool fed = pipe_fed_ || f.here_input;
        bool stops = f.names || (pipe_fed_ && pipe_names_git_) || line_.git_text_written || line_.strict;
        switch (kind) {
        case Program::Runner:
            stops = stops || f.unknown;
            break;
        case Program::Shell:
            stops = stops || fed || (f.shell_script && f.unknown);
            break;
        case Program::Interpreter:
            // An interpreter's own program text may hold "$"; only a text that names git counts.
            stops = stops || (fed && !f.program_file);
            break;
        default:
            break;
        }
        if (stops) command_record(i, true, kind == Program::Shell ? UnreadKind::Shell : UnreadKind::Program);
    }

    LineState& line_;
    std::vector<std::string> tokens_;
    std::vector<bool> followed_;  // per token: a substitution marker already read
    size_t depth_ = 0;  // how many command substitutions this one is inside
    Frame here_;
    std::vector<Frame> stack_;
    std::optional<Frame> snapshot_;  // where the current command started, when a cd of it moved the line
    Variables variables_;
    StringMap<std::string> prefix_env_;  // GIT_DIR and GIT_WORK_TREE given to the current command
    bool prefix_unmodeled_ = false;      // the current command is given a variable git reads, not modelled
    bool prefix_index_ = false;          // … GIT_INDEX_FILE
    std::vector<std::string> prefix_variables_;  // … variables a listed program reads (is_program_variable)
    bool command_start_ = true;          // no word of the current command read yet (assignments aside)
    bool assignments_known_ = false;     // whether the current command's assignments are given to a program
    bool assignments_alone_ = false;     // … they are not: they are the shell's
    bool scanning_ = false;              // the program may run its words: a git program among them is read
    bool pipe_fed_ = false;              // the current command reads the pipe of the one before
    bool pipe_names_git_ = false;        // … which is a reader (echo, cat…) whose words name git
    size_t reader_from_ = std::string::npos;  // the current command's program when it is a reader
    size_t recorded_ = std::string::npos;     // the current command's record of what only a run could tell
    std::vector<WordFacts> facts_;       // facts_[k - facts_from_]: the words from k to the command's end
    std::vector<std::string> words_;     // command_words of a command that holds marks
    size_t facts_from_ = 0;
};

}  // namespace

std::vector<ShellCommand> parse_shell_command(std::string_view command, bool run_by_git, const std::optional<std::string>& start,
                                              bool strict) {
    LineState line;
    line.strict = strict;
    line.names_git = run_by_git || strict;
    line.start = start;
    Parser(command, line).run();
    // A command only a run could tell matters on a line that runs git somewhere.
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

std::string fold_dir(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    for (const std::string_view part : util::normal_components(path)) {
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace quarvel::hook
