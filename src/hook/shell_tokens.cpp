#include "hook/shell_tokens.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace quarvel::hook {
namespace {

constexpr char32_t END = 0xFFFFFFFF;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_white_space(char32_t c) { return c != END && is_unicode_white_space(c); }

// A read position over the command text, one scalar at a time (an invalid byte reads as U+FFFD).
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
    [[nodiscard]] char32_t peek() const { return decode(pos_).first; }
    // The next scalar, consumed; END at the end of the text.
    char32_t next() {
        auto [c, len] = decode(pos_);
        pos_ += len;
        return c;
    }
    [[nodiscard]] size_t pos() const { return pos_; }
    // Whether the text at the read position begins with `s`.
    [[nodiscard]] bool next_is(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    [[nodiscard]] std::string_view text() const { return text_; }

private:
    [[nodiscard]] std::pair<char32_t, size_t> decode(size_t at) const {
        if (at >= text_.size()) return {END, 0};
        size_t i = at;
        const char32_t c = next_char(text_, i);
        return {c, i - at};
    }

    std::string_view text_;
    size_t pos_ = 0;
};

void append(std::string& word, char32_t c) {
    if (c != END) append_utf8(word, c);
}

bool stops_shell_word(char32_t c) {
    return c == END || is_white_space(c) || c == '&' || c == ';' || c == '|' || c == '<' || c == '>';
}

// One word for a here-document delimiter or a here-string: quotes removed (nothing special inside them),
// an unquoted backslash takes the next character literally.
std::string read_shell_word(Cursor& cur) {
    std::string word;
    while (!stops_shell_word(cur.peek())) {
        char32_t c = cur.next();
        if (c == '\'' || c == '"') {
            while (!cur.at_end()) {
                char32_t q = cur.next();
                if (q == c) break;
                append(word, q);
            }
        } else if (c == '\\') {
            append(word, cur.next());
        } else {
            append(word, c);
        }
    }
    return word;
}

// The rest of a redirection after its first operator character; true when it duplicates a descriptor.
bool skip_redirection_target(Cursor& cur) {
    bool duplicates = false;
    while (cur.peek() == '&' || cur.peek() == '>') {
        if (cur.next() == '&') duplicates = true;
    }
    while (is_white_space(cur.peek())) cur.next();
    auto stops = [](char32_t c) { return c == END || is_white_space(c) || c == '&' || c == ';' || c == '|'; };
    while (!stops(cur.peek())) cur.next();
    return duplicates;
}

void skip_blanks(Cursor& cur) {
    while (cur.peek() == ' ' || cur.peek() == '\t') cur.next();
}

struct PendingDoc {
    std::string delimiter;
    bool strip_tabs = false;
};

// What follows a here-document's "<<": an optional "-" (the body's leading tabs are stripped), then the
// delimiter word.
PendingDoc read_here_doc_operator(Cursor& cur) {
    PendingDoc doc;
    if (cur.peek() == '-') {
        cur.next();
        doc.strip_tabs = true;
    }
    skip_blanks(cur);
    doc.delimiter = read_shell_word(cur);
    return doc;
}

// One line up to its line feed (consumed, not returned); false at the end of the text with nothing read.
bool read_line(Cursor& cur, std::string& line) {
    line.clear();
    if (cur.at_end()) return false;
    const size_t start = cur.pos();
    while (!cur.at_end()) {
        const size_t before = cur.pos();
        if (cur.next() == '\n') {
            line.assign(cur.text().substr(start, before - start));
            return true;
        }
    }
    line.assign(cur.text().substr(start));
    return true;
}

// Up to `max` digits of the base (8 or 16) at the cursor; none when there is no digit.
std::optional<uint32_t> read_number(Cursor& cur, uint32_t base, int max) {
    std::optional<uint32_t> value;
    for (int k = 0; k < max; ++k) {
        const int digit = ascii_hex_value(cur.peek());
        if (digit < 0 || static_cast<uint32_t>(digit) >= base) break;
        cur.next();
        value = value.value_or(0) * base + static_cast<uint32_t>(digit);
    }
    return value;
}

// The body of an ANSI-C quoted word ("$'" already read) up to its closing "'", escapes replaced as bash does.
// A NUL that an escape makes ends the quote's text: what follows it up to the closing "'" is dropped.
void read_ansi_c_body(Cursor& cur, std::string& word);

void read_ansi_c_quoted(Cursor& cur, std::string& word) {
    const size_t start = word.size();
    read_ansi_c_body(cur, word);
    const size_t nul = word.find('\0', start);
    if (nul != std::string::npos) word.resize(nul);
}

void read_ansi_c_body(Cursor& cur, std::string& word) {
    while (!cur.at_end()) {
        const char32_t c = cur.next();
        if (c == '\'') return;
        if (c != '\\') {
            append(word, c);
            continue;
        }
        const char32_t e = cur.next();
        std::optional<uint32_t> code;
        switch (e) {
        case 'a': word.push_back('\a'); break;
        case 'b': word.push_back('\b'); break;
        case 'e':
        case 'E': word.push_back('\x1b'); break;
        case 'f': word.push_back('\f'); break;
        case 'n': word.push_back('\n'); break;
        case 'r': word.push_back('\r'); break;
        case 't': word.push_back('\t'); break;
        case 'v': word.push_back('\v'); break;
        case '\\':
        case '\'':
        case '"':
        case '?': append(word, e); break;
        case 'c':
            if (!cur.at_end()) word.push_back(static_cast<char>(cur.next() & 0x1f));
            break;
        case 'x':
        case 'u':
        case 'U':
            code = read_number(cur, 16, e == 'x' ? 2 : e == 'u' ? 4 : 8);
            if (!code) {
                word.push_back('\\');
                append(word, e);
            } else if (e == 'x') {
                word.push_back(static_cast<char>(*code));
            } else {
                append(word, *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{*code});
            }
            break;
        default:
            if (e >= '0' && e <= '7') {
                uint32_t value = e - '0';
                for (int k = 0; k < 2 && cur.peek() >= '0' && cur.peek() <= '7'; ++k) value = value * 8 + (cur.next() - '0');
                word.push_back(static_cast<char>(value & 0xff));
            } else {
                word.push_back('\\');
                append(word, e);
            }
        }
    }
}

bool closes_doc(std::string_view line, const PendingDoc& doc) {
    if (doc.strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    return line == doc.delimiter;
}

class Tokenizer {
public:
    Tokenizer(std::string_view text, bool marks) : cur_(text), marks_(marks) {}

    std::vector<std::string> run() {
        while (!cur_.at_end()) {
            if (quote_ == Quote::None) {
                unquoted(cur_.next());
            } else if (quote_ == Quote::Single) {
                char32_t c = cur_.next();
                if (c == '\'') quote_ = Quote::None;
                else append(word_, c);
            } else {
                double_quoted(cur_.next());
            }
        }
        end_word();
        return std::move(out_);
    }

private:
    enum class Quote { None, Single, Double };

    void end_word() {
        if (!word_.empty()) out_.push_back(std::exchange(word_, {}));
        else if (quoted_ && marks_) emit(EMPTY_WORD_MARKER);
        quoted_ = false;
        emit_substitutions();
    }
    void emit(std::string_view token) { out_.emplace_back(token); }
    // The command substitutions of the word just ended, each after it.
    void emit_substitutions() {
        if (marks_) {
            for (const std::string& text : substitutions_) {
                std::string token(SUBSTITUTION_MARKER);
                token += text;
                out_.push_back(std::move(token));
            }
        }
        substitutions_.clear();
    }
    // The current word is taken out: kept as a word when it has a non-digit, dropped when it is a descriptor
    // number (or empty). Returns the taken-out text.
    std::string take_redirect_word() {
        std::string taken = std::exchange(word_, {});
        quoted_ = false;
        for (char c : taken) {
            if (!is_digit(c)) {
                out_.push_back(taken);
                break;
            }
        }
        emit_substitutions();
        return taken;
    }

    void unquoted(char32_t c) {
        switch (c) {
        case '\n':
            end_word();
            emit(";");
            read_pending_bodies();
            return;
        case '\'':
            quote_ = Quote::Single;
            quoted_ = true;
            return;
        case '"':
            quote_ = Quote::Double;
            quoted_ = true;
            return;
        case '$':
            // "$'…'" is the shell's ANSI-C quoting, "$\"…\"" a double-quoted word.
            if (cur_.peek() == '\'') {
                cur_.next();
                read_ansi_c_quoted(cur_, word_);
                quoted_ = true;
            } else if (cur_.peek() == '"') {
                cur_.next();
                quote_ = Quote::Double;
                quoted_ = true;
            } else if (!dollar_expansion()) {
                word_.push_back('$');
            }
            return;
        case '`':
            backquote();
            return;
        case '\\': {
            char32_t n = cur_.next();
            if (n != '\n') append(word_, n);
            return;
        }
        case '#':
            // A comment only where a word starts: after a quoted empty word ("''#") it is part of the word.
            if (!word_.empty() || quoted_) {
                word_.push_back('#');
                return;
            }
            while (!cur_.at_end() && cur_.peek() != '\n') cur_.next();
            return;
        case ';':
        case '|':
        case '&':
            operator_token(c);
            return;
        case '(':
            if (!word_.empty()) {
                word_.push_back('(');
                if (arithmetic_ > 0) ++arithmetic_;
                return;
            }
            emit("(");
            if (arithmetic_ > 0) {
                ++arithmetic_;
            } else if (cur_.peek() == '(') {
                // "((…))": an arithmetic command, whose "<" and ">" are operators of its expression.
                cur_.next();
                emit("(");
                arithmetic_ = 2;
            }
            return;
        case ')':
            end_word();
            emit(")");
            if (arithmetic_ > 0) --arithmetic_;
            return;
        case '>': {
            if (arithmetic_ > 0) {
                word_.push_back('>');
                return;
            }
            if (word_.empty() && cur_.peek() == '(') {
                cur_.next();
                substitution(">(");
                return;
            }
            std::string taken = take_redirect_word();
            const bool dup = skip_redirection_target(cur_);
            if ((taken.empty() || taken == "1") && !dup) emit(REDIRECT_MARKER);
            return;
        }
        case '<':
            if (arithmetic_ > 0) {
                word_.push_back('<');
            } else if (word_.empty() && cur_.peek() == '(') {
                cur_.next();
                substitution("<(");
            } else if (cur_.peek() == '<') {
                cur_.next();
                here_document();
            } else {
                take_redirect_word();
                (void)skip_redirection_target(cur_);
            }
            return;
        default:
            if (is_white_space(c)) end_word();
            else append(word_, c);
        }
    }

    void operator_token(char32_t c) {
        if (c == '&' && cur_.peek() == '>') {
            end_word();
            if (!skip_redirection_target(cur_)) emit(REDIRECT_MARKER);
            return;
        }
        end_word();
        const char32_t n = cur_.peek();
        if (n == c) {
            cur_.next();
            emit(c == ';' ? ";;" : c == '|' ? "||" : "&&");
        } else if (c == '|' && n == '&') {
            cur_.next();
            emit("|&");
        } else {
            emit(c == ';' ? ";" : c == '|' ? "|" : "&");
        }
    }

    void here_document() {
        take_redirect_word();
        if (marks_) emit(HERE_INPUT_MARKER);
        if (cur_.peek() == '<') {
            cur_.next();
            skip_blanks(cur_);
            (void)read_shell_word(cur_);
            return;
        }
        pending_.push_back(read_here_doc_operator(cur_));
    }

    void read_pending_bodies() {
        std::vector<PendingDoc> docs = std::exchange(pending_, {});
        std::string line;
        for (const PendingDoc& doc : docs) {
            while (read_line(cur_, line)) {
                if (closes_doc(line, doc)) break;
            }
        }
    }

    void double_quoted(char32_t c) {
        if (c == '"') {
            quote_ = Quote::None;
        } else if (c == '\\') {
            const char32_t n = cur_.peek();
            if (n == END) {
                word_.push_back('\\');
            } else if (n == '"' || n == '\\' || n == '$' || n == '`') {
                append(word_, cur_.next());
            } else if (n == '\n') {
                cur_.next();
            } else {
                word_.push_back('\\');
            }
        } else if (c == '`') {
            backquote();
        } else if (c == '$' && dollar_expansion()) {
            // read into the word
        } else {
            append(word_, c);
        }
    }

    // After a "$": an arithmetic expansion ("$((…))", "$[…]") or a command substitution ("$(…)"), read into
    // the word as written. False when none follows.
    bool dollar_expansion() {
        if (cur_.next_is("((")) {
            word_.push_back('$');
            arithmetic_expansion();
        } else if (cur_.next_is("[")) {
            cur_.next();
            word_ += "$[";
            copy_balanced('[', ']', 1);
        } else if (cur_.next_is("(")) {
            cur_.next();
            substitution("$(");
        } else {
            return false;
        }
        return true;
    }

    // After a "$" already in the word and before "((": the "((" and the arithmetic expression up to the "))"
    // that closes it, read into the word as written.
    void arithmetic_expansion() {
        cur_.next();
        cur_.next();
        word_ += "((";
        copy_balanced('(', ')', 2);
    }

    // An arithmetic expression copied into the word up to the bracket that closes it: nothing inside is a
    // redirection, a here-document or a comment.
    void copy_balanced(char32_t open, char32_t close, int depth) {
        while (depth > 0 && !cur_.at_end()) {
            const char32_t c = cur_.next();
            append(word_, c);
            if (c == open) ++depth;
            else if (c == close) --depth;
        }
    }

    // A backquoted command substitution ("`" already read), copied into the word; its command is the text
    // between the backquotes with "\`", "\\" and "\$" read as the characters they escape.
    void backquote() {
        word_.push_back('`');
        std::string text;
        while (!cur_.at_end()) {
            const char32_t c = cur_.next();
            append(word_, c);
            if (c == '`') break;
            if (c == '\\' && !cur_.at_end()) {
                const char32_t n = cur_.next();
                append(word_, n);
                if (n != '`' && n != '\\' && n != '$') text.push_back('\\');
                append(text, n);
                continue;
            }
            append(text, c);
        }
        substitutions_.push_back(std::move(text));
    }

    // A command substitution ("$(", or a process substitution "<(" or ">(", already read), copied verbatim
    // into the word; here-document bodies inside it are copied line by line without being examined. Its
    // command text is kept for the word's substitution marker.
    void substitution(std::string_view open) {
        word_ += open;
        const size_t start = cur_.pos();
        size_t end = std::string_view::npos;
        int depth = 1;
        std::vector<PendingDoc> docs;
        while (!cur_.at_end() && end == std::string_view::npos) {
            const size_t at = cur_.pos();
            const char32_t c = cur_.next();
            append(word_, c);
            switch (c) {
            case '(':
                ++depth;
                break;
            case ')':
                if (--depth == 0) end = at;
                break;
            case '$':
                if (cur_.next_is("((")) arithmetic_expansion();
                break;
            case '\'':
            case '"':
                while (!cur_.at_end()) {
                    const char32_t q = cur_.next();
                    append(word_, q);
                    if (q == c) break;
                    if (c == '"' && q == '\\') append(word_, cur_.next());
                }
                break;
            case '\\':
                append(word_, cur_.next());
                break;
            case '<':
                if (cur_.peek() != '<') break;
                append(word_, cur_.next());
                if (cur_.peek() == '<') {
                    append(word_, cur_.next());
                    break;
                }
                {
                    PendingDoc doc = read_here_doc_operator(cur_);
                    word_ += doc.delimiter;
                    docs.push_back(std::move(doc));
                }
                break;
            case '\n': {
                std::string line;
                for (const PendingDoc& doc : std::exchange(docs, {})) {
                    while (read_line(cur_, line)) {
                        word_ += line;
                        word_.push_back('\n');
                        if (closes_doc(line, doc)) break;
                    }
                }
                break;
            }
            default:
                break;
            }
        }
        const std::string_view text = cur_.text();
        substitutions_.emplace_back(text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
    }

    Cursor cur_;
    bool marks_ = false;
    bool quoted_ = false;  // the current word holds a quoted part (so an empty one is still a word)
    Quote quote_ = Quote::None;
    int arithmetic_ = 0;   // the parentheses open in an arithmetic command "((…))"
    std::string word_;
    std::vector<std::string> substitutions_;  // the command texts of the current word's substitutions
    std::vector<std::string> out_;
    std::vector<PendingDoc> pending_;
};

}  // namespace

std::vector<std::string> split_shell_tokens(std::string_view command) { return Tokenizer(command, false).run(); }

std::vector<std::string> split_shell_tokens_marked(std::string_view command) { return Tokenizer(command, true).run(); }

}  // namespace quarvel::hook
