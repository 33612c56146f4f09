#include "hook/shell_parse.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "hook/git_commands.hpp"
#include "hook/landing_mentions.hpp"
#include "hook/shell_tokens.hpp"
#include "util/environment.hpp"

namespace quarvel::hook {
namespace {

// A value that still holds an expansion the parser cannot perform.
bool is_undetermined(std::string_view value) {
    return value.find('$') != std::string_view::npos || value.find('`') != std::string_view::npos ||
           value.starts_with('~');
}

std::string expand_word(std::string_view word, const ShellVariables& variables) {
    return expand_tilde(expand_shell_variables(word, variables));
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

bool is_search_tool(std::string_view name) {
    static constexpr std::array<std::string_view, 6> tools{"rg", "ag", "ack", "grep", "egrep", "fgrep"};
    for (std::string_view t : tools) {
        if (name == t) return true;
    }
    return false;
}

bool is_shell_program(std::string_view name) {
    static constexpr std::array<std::string_view, 8> shells{"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish"};
    return std::find(shells.begin(), shells.end(), name) != shells.end();
}

// A directory the line may be in: absent is the starting one.
using Place = std::optional<std::string>;

// How many other places the line may be in at once (each cd that may fail doubles them); past it the
// directory counts as unknown.
constexpr size_t MAX_OTHER_PLACES = 16;
// How far past a command's first word its other words are looked at for a landing word or a here-document;
// a line of longer commands costs no more than this per command.
constexpr size_t MAX_COMMAND_LOOKAHEAD = 1024;
// A directory text longer than the system's path limit names no directory the hook could look at: a cd
// that leads past it leaves the directory unknown (so a line of many cds costs no more per cd than this).
constexpr size_t MAX_PLACE_TEXT = 4096;
// The directory texts all records of one line may hold together; the records past it hold none (their
// directory counts as unknown), so that a line of many cds and commands stays within a bounded memory.
constexpr size_t MAX_LINE_PLACE_BYTES = size_t{64} << 20;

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

class Parser {
public:
    explicit Parser(std::string_view command) : command_(command), tokens_(split_shell_tokens_marked(command)) {}

    std::vector<ShellCommand> run() {
        size_t i = 0;
        while (i < tokens_.size()) i = step(i);
        return std::move(out_);
    }

private:
    [[nodiscard]] bool at_command_start(size_t i) const {
        return i == 0 || is_shell_separator(tokens_[i - 1]) || tokens_[i - 1] == "export";
    }

    size_t step(size_t i) {
        const std::string& token = tokens_[i];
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
        command_start_ = false;
        if (token == "cd" || token == "pushd" || token == "popd") {
            change_directory(token, i);
            return i + 1;
        }
        if (token.starts_with("GIT_DIR=") || token.starts_with("GIT_WORK_TREE=")) note_git_location(token, false);
        const std::string_view name = command_file_name(token);
        if (is_search_tool(name)) return search_record(i);
        if (name == "git" || name == "gh") return git_record(i, name == "git", {});
        if (name.starts_with("git-") && is_git_command_name(name.substr(4))) return git_record(i, true, name.substr(4));
        if (is_shell_program(name)) shell_fed_record(i);
        else if (start && is_undetermined(token)) program_record(i);
        return i + 1;
    }

    // A new simple command begins; after a separator that runs what follows even when the command before
    // failed, the places a failed cd left the line in are places it may be in.
    void after_separator(size_t i) {
        const std::string& sep = tokens_[i];
        command_start_ = true;
        prefix_env_.clear();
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
        std::string value = expand_word(token.substr(eq + 1), variables_);
        note_git_location(token, i > 0 && tokens_[i - 1] == "export");
        if (is_undetermined(value)) variables_.erase(name);
        else variables_.insert_or_assign(std::move(name), std::move(value));
    }

    // GIT_DIR or GIT_WORK_TREE given to the command (or, exported, to every command after it).
    void note_git_location(std::string_view token, bool exported) {
        const size_t eq = token.find('=');
        const std::string_view name = token.substr(0, eq);
        if (!is_git_location_variable(name)) return;
        std::string value = expand_word(token.substr(eq + 1), variables_);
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
        std::string p = expand_word(*arg, variables_);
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

    size_t search_record(size_t i) {
        const bool reads_pipe = i > 0 && (tokens_[i - 1] == "|" || tokens_[i - 1] == "|&");
        const size_t end = next_separator(i + 1);
        if (reads_pipe || here_.unresolved) return end;
        ShellCommand rec;
        rec.name = "grep";
        for (size_t k = i + 1; k < end; ++k) {
            if (!is_token_marker(tokens_[k])) rec.args.push_back(tokens_[k]);
        }
        rec.dir = here_.dir;
        rec.output_diverted = piped_at(end);
        if (!keep_places(rec)) return end;
        out_.push_back(std::move(rec));
        return end;
    }

    // Whether the record may hold its directory texts within the line's allowance (and counts them).
    bool keep_places(const ShellCommand& rec) {
        size_t bytes = place_bytes(rec.dir);
        for (const Place& o : rec.other_dirs) bytes += place_bytes(o);
        if (place_bytes_ + bytes > MAX_LINE_PLACE_BYTES) return false;
        place_bytes_ += bytes;
        return true;
    }

    // A git record goes on with an unknown directory when it may not keep its texts.
    void push_git_record(ShellCommand rec) {
        if (!keep_places(rec)) {
            rec.dir.reset();
            rec.other_dirs.clear();
            rec.dir_unresolved = true;
        }
        out_.push_back(std::move(rec));
    }

    // The repository git works on in `place`, given the directory of GIT_DIR and the work tree: a git
    // directory named ".git" is its work tree's; another one is read through the work tree named with it.
    // None: the place cannot be known.
    [[nodiscard]] std::optional<Place> repository_place(const Place& place, const std::optional<std::string>& git_dir,
                                                        const std::optional<std::string>& work_tree) const {
        if (!git_dir) return place;
        std::string g = expand_word(*git_dir, variables_);
        if (is_undetermined(g) || g.empty()) return std::nullopt;
        while (g.size() > 1 && g.back() == '/') g.pop_back();
        if (g == ".git") return place;
        if (g.ends_with("/.git")) {
            g.resize(g.size() - 5);
            return join_command_dir(place, g.empty() ? "/" : g);
        }
        if (!work_tree) return std::nullopt;
        const std::string w = expand_word(*work_tree, variables_);
        if (is_undetermined(w) || w.empty()) return std::nullopt;
        return join_command_dir(place, w);
    }

    [[nodiscard]] std::optional<std::string> location_variable(std::string_view name) const {
        if (const auto it = prefix_env_.find(std::string(name)); it != prefix_env_.end()) return it->second;
        if (const auto it = here_.exported.find(std::string(name)); it != here_.exported.end()) return it->second;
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

    size_t git_record(size_t i, bool git, std::string_view dashed) {
        Place dir = here_.dir;
        bool unresolved = here_.unresolved;
        std::vector<Place> others = here_.others;
        std::optional<std::string> git_dir = location_variable("GIT_DIR");
        std::optional<std::string> work_tree = location_variable("GIT_WORK_TREE");
        std::vector<std::string> config;
        size_t j = i + 1;
        std::string sub(dashed);
        while (sub.empty()) {
            if (j >= tokens_.size() || is_shell_separator(tokens_[j])) return j;
            const std::string& t = tokens_[j];
            auto is_option = [&](std::string_view opt) { return t == opt || (t.starts_with(opt) && t.size() > opt.size() && t[opt.size()] == '='); };
            if (is_token_marker(t)) {
                j += 1;
            } else if (git && t == "-C") {
                if (j + 1 < tokens_.size() && tokens_[j + 1] != EMPTY_WORD_MARKER) {
                    // "-C ''" leaves the directory as it is.
                    const std::string p = expand_word(tokens_[j + 1], variables_);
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
                if (j + 1 < tokens_.size()) config.push_back(expand_word(tokens_[j + 1], variables_));
                j += 2;
            } else if (git && is_option("--git-dir")) {
                git_dir = long_option_value(j, "--git-dir");
            } else if (git && is_option("--work-tree")) {
                work_tree = long_option_value(j, "--work-tree");
            } else if (git && (t == "--namespace" || t == "--config-env")) {
                j += 2;
            } else if (t.starts_with('-')) {
                j += 1;
            } else {
                sub = t;
                j += 1;
            }
        }
        ShellCommand rec;
        rec.command_unresolved = git && is_undetermined(sub);
        rec.name = git ? (sub == "grep" ? std::string("git grep") : sub) : "gh " + sub;
        const size_t end = next_separator(j);
        bool redirected = false;
        for (size_t k = j; k < end; ++k) {
            if (tokens_[k] == REDIRECT_MARKER) redirected = true;
            else if (!is_token_marker(tokens_[k])) rec.args.push_back(tokens_[k]);
        }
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

    // A record for a git command only a shell run could name, in the line's place.
    void unresolved_record(std::vector<std::string> args) {
        ShellCommand rec;
        rec.args = std::move(args);
        rec.dir = here_.dir;
        rec.other_dirs = here_.others;
        rec.dir_unresolved = here_.unresolved;
        rec.command_unresolved = true;
        push_git_record(std::move(rec));
    }

    // A shell that reads its script from a pipe, a here-document or a here-string, on a line that speaks of
    // a landing git command.
    void shell_fed_record(size_t i) {
        bool fed = pipe_fed_;
        const size_t last = std::min(tokens_.size(), i + 1 + MAX_COMMAND_LOOKAHEAD);
        for (size_t k = i + 1; k < last && !fed && !is_shell_separator(tokens_[k]); ++k) fed = tokens_[k] == HERE_INPUT_MARKER;
        if (fed && mentions_landing()) unresolved_record({});
    }

    // A program named by a variable or a substitution (`$G commit`, `$(which git) commit`): unresolved when
    // a landing subcommand word follows it in its command and no git program of its own does. The words of
    // an unquoted substitution are its own command, up to the ")" that closes it.
    void program_record(size_t i) {
        const std::string& word = tokens_[i];
        size_t open = 0;
        for (size_t k = 0; k + 1 < word.size(); ++k) {
            if (word[k] == '$' && word[k + 1] == '(') ++open;
        }
        const size_t closed = static_cast<size_t>(std::count(word.begin(), word.end(), ')'));
        size_t depth = open > closed ? open - closed : 0;
        std::vector<std::string> words;
        bool landing_word = false;
        const size_t last = std::min(tokens_.size(), i + 1 + MAX_COMMAND_LOOKAHEAD);
        for (size_t k = i + 1; k < last; ++k) {
            const std::string& t = tokens_[k];
            if (t == ")" && depth > 0) {
                --depth;
                continue;
            }
            if (depth > 0) continue;
            if (is_shell_separator(t)) break;
            if (is_token_marker(t)) continue;
            const std::string_view name = command_file_name(t);
            if (name == "git" || name.starts_with("git-")) return;
            landing_word = landing_word || is_landing_subcommand(t);
            words.push_back(t);
        }
        if (landing_word) unresolved_record(std::move(words));
    }

    [[nodiscard]] bool mentions_landing() {
        if (!mentions_) mentions_ = mentions_landing_git_command(command_);
        return *mentions_;
    }

    std::string_view command_;
    std::vector<std::string> tokens_;
    std::vector<ShellCommand> out_;
    Frame here_;
    std::vector<Frame> stack_;
    ShellVariables variables_;
    StringMap<std::string> prefix_env_;  // GIT_DIR and GIT_WORK_TREE given to the current command
    bool command_start_ = true;          // no word of the current command read yet (assignments aside)
    bool pipe_fed_ = false;              // the current command reads the pipe of the one before
    std::optional<bool> mentions_;
    size_t place_bytes_ = 0;  // the directory texts the records hold
};

}  // namespace

std::vector<ShellCommand> parse_shell_command(std::string_view command) { return Parser(command).run(); }

bool is_shell_separator(std::string_view token) {
    return token == "&&" || token == "||" || token == "|&" || token == "&" || token == ";" || token == "|" ||
           token == "(" || token == ")";
}

std::string expand_shell_variables(std::string_view text, const ShellVariables& variables) {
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
        const auto found = ok ? variables.find(std::string(name)) : variables.end();
        if (found != variables.end()) {
            out += found->second;
            i = after;
        } else {
            out.push_back('$');
            ++i;
        }
    }
    return out;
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
