#include "hook/shell_parse.hpp"

#include <array>
#include <cstdlib>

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

struct Frame {
    std::optional<std::string> dir;
    bool unresolved = false;
};

class Parser {
public:
    explicit Parser(std::string_view command) : tokens_(split_shell_tokens(command)) {}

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
        if (token == ")") {
            if (!stack_.empty()) {
                here_ = std::move(stack_.back());
                stack_.pop_back();
            }
            return i + 1;
        }
        if (token == "(") {
            stack_.push_back(here_);
            return i + 1;
        }
        if (at_command_start(i) && is_assignment(token)) {
            assign(token);
            return i + 1;
        }
        if (token == "cd" || token == "pushd" || token == "popd") {
            change_directory(token, i);
            return i + 1;
        }
        const std::string_view name = command_file_name(token);
        if (is_search_tool(name)) return search_record(i);
        if (name == "git" || name == "gh") return git_record(i, name == "git");
        return i + 1;
    }

    void assign(std::string_view token) {
        const size_t eq = token.find('=');
        std::string name(token.substr(0, eq));
        std::string value = expand_word(token.substr(eq + 1), variables_);
        if (is_undetermined(value)) variables_.erase(name);
        else variables_.insert_or_assign(std::move(name), std::move(value));
    }

    void change_directory(std::string_view word, size_t i) {
        std::optional<std::string_view> arg;
        size_t j = i + 1;
        while (j < tokens_.size() &&
               (tokens_[j] == "--" || tokens_[j] == "-P" || tokens_[j] == "-L" || tokens_[j] == "-e" || tokens_[j] == "-@")) {
            ++j;
        }
        if (j < tokens_.size() && !is_shell_separator(tokens_[j])) arg = tokens_[j];

        if (!arg) {
            if (word == "cd") arg = "~";
            else {
                here_.unresolved = true;
                return;
            }
        }
        if (word == "popd" || arg->starts_with('-')) {
            here_.unresolved = true;
            return;
        }
        const std::string p = expand_word(*arg, variables_);
        if (is_undetermined(p)) {
            here_.unresolved = true;
            return;
        }
        if (!p.starts_with('/') && here_.unresolved) return;
        here_.dir = join_command_dir(here_.dir, p);
        here_.unresolved = false;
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
            if (tokens_[k] != REDIRECT_MARKER) rec.args.push_back(tokens_[k]);
        }
        rec.dir = here_.dir;
        rec.output_diverted = piped_at(end);
        out_.push_back(std::move(rec));
        return end;
    }

    size_t git_record(size_t i, bool git) {
        std::optional<std::string> dir = here_.dir;
        bool unresolved = here_.unresolved;
        std::vector<std::string> config;
        size_t j = i + 1;
        while (true) {
            if (j >= tokens_.size() || is_shell_separator(tokens_[j])) return j;
            const std::string& t = tokens_[j];
            if (git && t == "-C") {
                if (j + 1 < tokens_.size()) {
                    const std::string p = expand_word(tokens_[j + 1], variables_);
                    if (is_undetermined(p)) {
                        unresolved = true;
                    } else if (p.starts_with('/')) {
                        dir = p;
                        unresolved = false;
                    } else {
                        dir = join_command_dir(here_.dir, p);
                    }
                }
                j += 2;
            } else if (git && t == "-c") {
                if (j + 1 < tokens_.size()) config.push_back(expand_word(tokens_[j + 1], variables_));
                j += 2;
            } else if (git && (t == "--git-dir" || t == "--work-tree" || t == "--namespace" ||
                               t == "--config-env")) {
                j += 2;
            } else if (t.starts_with('-')) {
                j += 1;
            } else {
                break;
            }
        }
        ShellCommand rec;
        const std::string& sub = tokens_[j];
        rec.name = git ? (sub == "grep" ? std::string("git grep") : sub) : "gh " + sub;
        const size_t end = next_separator(j + 1);
        bool redirected = false;
        for (size_t k = j + 1; k < end; ++k) {
            if (tokens_[k] == REDIRECT_MARKER) redirected = true;
            else rec.args.push_back(tokens_[k]);
        }
        rec.dir = std::move(dir);
        rec.output_diverted = redirected || piped_at(end);
        rec.dir_unresolved = unresolved;
        rec.config = std::move(config);
        out_.push_back(std::move(rec));
        return end;
    }

    std::vector<std::string> tokens_;
    std::vector<ShellCommand> out_;
    Frame here_;
    std::vector<Frame> stack_;
    ShellVariables variables_;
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
