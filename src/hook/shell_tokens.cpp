#include "hook/shell_tokens.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace quarvel::hook {
namespace {

constexpr char32_t END = 0xFFFFFFFF;

// bash's blanks: only these two separate words.
bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// A character bash reads as part of a word that the reader does not model: a control character other than
// tab and line feed (a carriage return, a vertical tab, an escape…) or a blank other than space and tab
// (a no-break space, the Unicode spaces).
bool is_unmodelled_char(char32_t c) {
    if (c == END || c == ' ' || c == '\t' || c == '\n') return false;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return true;
    return is_unicode_white_space(c);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

void skip_blanks(Cursor& cur) {
    while (is_blank(cur.peek())) cur.next();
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

// An ANSI-C quoted word; a NUL that an escape makes ends the quote's text, as in bash: what follows it up to
// the closing "'" is dropped.
void read_ansi_c_quoted(Cursor& cur, std::string& word) {
    const size_t start = word.size();
    read_ansi_c_body(cur, word);
    const size_t nul = word.find('\0', start);
    if (nul != std::string::npos) word.resize(nul);
}

struct PendingDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;   // a part of the delimiter is quoted: the body is not expanded
    bool plain = true;     // the delimiter is a plain word (no "$" or backquote, no control character)
    size_t marker_at = std::string::npos;  // the index of its HERE_INPUT_MARKER token
};

// What follows a here-document's "<<": an optional "-" (the body's leading tabs are stripped), then the
// delimiter word after quote removal ("$'…'" and "$\"…\"" lose their "$", as bash reads a delimiter).
PendingDoc read_here_doc_operator(Cursor& cur) {
    PendingDoc doc;
    if (cur.peek() == '-') {
        cur.next();
        doc.strip_tabs = true;
    }
    skip_blanks(cur);
    auto stops = [](char32_t c) {
        return c == END || is_blank(c) || c == '\n' || c == '&' || c == ';' || c == '|' || c == '<' || c == '>' ||
               c == '(' || c == ')';
    };
    while (!stops(cur.peek())) {
        char32_t c = cur.next();
        if (c == '$' && (cur.peek() == '\'' || cur.peek() == '"')) {
            doc.plain = false;
            c = cur.next();
        }
        if (c == '\'' || c == '"') {
            doc.quoted = true;
            while (!cur.at_end()) {
                const char32_t q = cur.next();
                if (q == c) break;
                append(doc.delimiter, q);
            }
        } else if (c == '\\') {
            doc.quoted = true;
            append(doc.delimiter, cur.next());
        } else {
            if (c == '$' || c == '`') doc.plain = false;
            append(doc.delimiter, c);
        }
    }
    for (size_t i = 0; i < doc.delimiter.size();) {
        if (is_unmodelled_char(next_char(doc.delimiter, i))) doc.plain = false;
    }
    return doc;
}

bool closes_doc(std::string_view line, const PendingDoc& doc) {
    if (doc.strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    return line == doc.delimiter;
}

// Whether the inner text of "${…}" is a plain reference: a name, a positional parameter or a special one.
bool is_plain_parameter(std::string_view inner) {
    if (inner.size() == 1 && std::string_view("@*#?$!-").find(inner[0]) != std::string_view::npos) return true;
    if (all_digits(inner)) return true;
    if (inner.empty() || (inner[0] >= '0' && inner[0] <= '9')) return false;
    return std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_word_byte(c); });
}

// Whether a "${…}" with an operator may run a variable's text as code: a prompt expansion ("@P"), an
// indirection, an array subscript or a substring offset (both arithmetic, which evaluates the text of the
// names it holds).
bool parameter_runs_code(std::string_view inner) {
    // An indirection ("${!x}") expands the variable x names, whose text may hold a subscript.
    if (inner.starts_with('!') || inner.find("@P") != std::string_view::npos || inner.find('[') != std::string_view::npos) {
        return true;
    }
    for (size_t k = inner.find(':'); k != std::string_view::npos; k = inner.find(':', k + 1)) {
        if (k + 1 >= inner.size() || std::string_view("-=+?").find(inner[k + 1]) == std::string_view::npos) return true;
    }
    return false;
}

enum class Target : uint8_t { None, Write, DupOut, Read, DupIn, HereString };

class Tokenizer {
public:
    Tokenizer(std::string_view text, bool marks, bool here_body = false) : cur_(text), marks_(marks), here_body_(here_body) {
        if (here_body_) quote_ = Quote::Double;
    }

    ShellWords run() {
        while (!cur_.at_end()) {
            const char32_t c = cur_.next();
            if (c == 0) {
                // bash drops a NUL from its input.
                word_unread_ = true;
                continue;
            }
            if (quote_ == Quote::None) {
                unquoted(c);
            } else if (quote_ == Quote::Single) {
                if (c == '\'') {
                    quote_ = Quote::None;
                } else {
                    note_char(c);
                    append(word_, c);
                }
            } else {
                double_quoted(c);
            }
        }
        end_word();
        return ShellWords{std::move(out_), names_git_};
    }

private:
    enum class Quote { None, Single, Double };

    void note_names(std::string_view text) {
        if (marks_ && !names_git_) names_git_ = text_names_git(text);
    }
    void note_char(char32_t c) {
        if (is_unmodelled_char(c)) word_unread_ = true;
    }
    void emit(std::string_view token) { out_.emplace_back(token); }
    // A mark followed by its text (only when marks are kept).
    void emit_mark(std::string_view mark, std::string_view text) {
        if (!marks_) return;
        note_names(text);
        std::string token(mark);
        token += text;
        out_.push_back(std::move(token));
    }
    // The command substitutions of the word just ended, each after it.
    void emit_substitutions() {
        for (const std::string& text : substitutions_) emit_mark(SUBSTITUTION_MARKER, text);
        substitutions_.clear();
    }
    void emit_unread() {
        if (word_unread_) emit_mark(UNREAD_MARKER, word_);
        if (word_unread_code_) emit_mark(UNREAD_CODE_MARKER, word_);
        word_unread_ = word_unread_code_ = false;
    }

    void end_word() {
        if (target_ != Target::None) {
            // A redirection takes the next word as its target; none yet: it waits.
            if (word_.empty() && !quoted_) return;
            finish_target();
            return;
        }
        emit_unread();
        if (!word_.empty()) {
            note_names(word_);
            out_.push_back(std::exchange(word_, {}));
        } else if (quoted_ && marks_) {
            emit(EMPTY_WORD_MARKER);
        }
        quoted_ = false;
        word_expands_ = false;
        emit_substitutions();
    }

    // The word just read is a redirection's target.
    void finish_target() {
        const Target target = std::exchange(target_, Target::None);
        const bool expands = std::exchange(word_expands_, false);
        if (expands && target != Target::HereString) word_unread_ = true;
        emit_unread();
        std::string word = std::exchange(word_, {});
        quoted_ = false;
        note_names(word);
        const bool descriptor = all_digits(word) || word == "-" || (word.size() > 1 && word.back() == '-' && all_digits(word.substr(0, word.size() - 1)));
        switch (target) {
        case Target::Write:
        case Target::DupOut:
            if (target == Target::DupOut && descriptor) break;
            emit_mark(WRITE_MARKER, word);
            if (target_stdout_) emit(REDIRECT_MARKER);
            break;
        case Target::HereString:
            emit_mark(UNREAD_MARKER, "<<<");
            emit_mark(HERE_INPUT_MARKER, word);
            break;
        default:
            break;
        }
        emit_substitutions();
    }

    void unquoted(char32_t c) {
        switch (c) {
        case '\n':
            end_word();
            target_ = Target::None;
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
            dollar(false);
            return;
        case '`':
            backquote(word_);
            word_expands_ = true;
            return;
        case '\\': {
            const char32_t n = cur_.next();
            if (n == 0) {
                word_unread_ = true;
            } else if (n != '\n') {
                note_char(n);
                append(word_, n);
                quoted_ = quoted_ || n != END;
            }
            return;
        }
        case '#':
            // A comment only where a word starts: after a quoted empty word ("''#") it is part of the word.
            if (!word_.empty() || quoted_) {
                word_.push_back('#');
                return;
            }
            comment();
            return;
        case ';':
        case '|':
        case '&':
            operator_token(c);
            return;
        case '(':
            open_paren();
            return;
        case ')':
            end_word();
            target_ = Target::None;
            emit(")");
            return;
        case '>':
        case '<':
            redirect(c);
            return;
        default:
            if (is_blank(c)) {
                end_word();
                return;
            }
            note_char(c);
            append(word_, c);
        }
    }

    void comment() {
        const size_t start = cur_.pos();
        while (!cur_.at_end() && cur_.peek() != '\n') cur_.next();
        // A comment runs nothing, but it is text of the line all the same.
        note_names(cur_.text().substr(start, cur_.pos() - start));
    }

    void open_paren() {
        if (!word_.empty() && std::string_view("@!+*?").find(word_.back()) != std::string_view::npos) {
            // An extended glob ("@(a|b)"): a pattern, read whole into its word.
            word_.push_back('(');
            int depth = 1;
            while (depth > 0 && !cur_.at_end()) {
                const char32_t c = cur_.next();
                append(word_, c);
                if (c == '(') ++depth;
                else if (c == ')') --depth;
            }
            return;
        }
        if (!word_.empty() || quoted_) {
            // "name()": a function definition, whose body runs only when it is called.
            end_word();
            emit_mark(UNREAD_MARKER, "()");
            emit("(");
            return;
        }
        if (cur_.peek() == '(') {
            cur_.next();
            arithmetic_command();
            return;
        }
        emit("(");
    }

    void operator_token(char32_t c) {
        if (c == '&' && cur_.peek() == '>') {
            // "&>" and "&>>": standard output and error to a file.
            end_word();
            cur_.next();
            if (cur_.peek() == '>') cur_.next();
            target_ = Target::Write;
            target_stdout_ = true;
            return;
        }
        end_word();
        target_ = Target::None;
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

    // A redirection operator starting with `c` ("<" or ">"): a descriptor number right before it is its
    // descriptor; the word after it is its target (finish_target). "<(…)" and ">(…)" are process
    // substitutions, inside the word as bash reads them.
    void redirect(char32_t c) {
        if (cur_.peek() == '(') {
            cur_.next();
            word_unread_ = true;
            substitution(c == '<' ? "<(" : ">(", word_);
            return;
        }
        std::string fd;
        if (!quoted_ && all_digits(word_)) fd = std::exchange(word_, {});
        else end_word();
        target_ = Target::None;
        if (c == '>') {
            target_stdout_ = fd.empty() || fd == "1";
            target_ = Target::Write;
            if (cur_.peek() == '>' || cur_.peek() == '|') {
                cur_.next();
            } else if (cur_.peek() == '&') {
                cur_.next();
                target_ = Target::DupOut;
            }
            return;
        }
        target_stdout_ = fd == "1";
        if (cur_.peek() == '<') {
            cur_.next();
            if (cur_.peek() == '<') {
                cur_.next();
                target_ = Target::HereString;
                return;
            }
            here_document();
            return;
        }
        if (cur_.peek() == '>') {
            cur_.next();
            target_ = Target::Write;
        } else if (cur_.peek() == '&') {
            cur_.next();
            target_ = Target::DupIn;
        } else {
            target_ = Target::Read;
        }
    }

    void here_document() {
        PendingDoc doc = read_here_doc_operator(cur_);
        if (marks_) {
            doc.marker_at = out_.size();
            emit(HERE_INPUT_MARKER);
        }
        if (!doc.plain) emit_mark(UNREAD_MARKER, "<<" + doc.delimiter);
        note_names(doc.delimiter);
        pending_.push_back(std::move(doc));
    }

    // The bodies of the here-documents of the line just ended, in order. A body is the text its command
    // reads; an unquoted one is expanded by bash, so its substitutions are marked after it and, when it
    // holds a "$" or a backquote, the body is marked as not read exactly.
    void read_pending_bodies() {
        std::vector<PendingDoc> docs = std::exchange(pending_, {});
        size_t shift = 0;  // marks inserted after earlier documents' markers
        std::string line;
        for (const PendingDoc& doc : docs) {
            std::string body;
            while (read_line(cur_, line)) {
                if (closes_doc(line, doc)) break;
                std::string_view text = line;
                if (doc.strip_tabs) {
                    while (!text.empty() && text.front() == '\t') text.remove_prefix(1);
                }
                body += text;
                body.push_back('\n');
            }
            if (body.find('\0') != std::string::npos) {
                std::erase(body, '\0');
                word_unread_ = true;
            }
            note_names(body);
            if (!marks_ || doc.marker_at == std::string::npos) continue;
            const size_t at = doc.marker_at + shift;
            out_[at] += body;
            if (doc.quoted || body.find_first_of("$`") == std::string::npos) continue;
            std::vector<std::string> marks;
            marks.push_back(std::string(UNREAD_MARKER) + "<<" + doc.delimiter);
            for (std::string& token : Tokenizer(body, true, true).run().tokens) {
                if (token.starts_with(SUBSTITUTION_MARKER)) marks.push_back(std::move(token));
            }
            out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at + 1), std::make_move_iterator(marks.begin()),
                        std::make_move_iterator(marks.end()));
            shift += marks.size();
        }
    }

    void double_quoted(char32_t c) {
        if (c == '"' && !here_body_) {
            quote_ = Quote::None;
        } else if (c == '\\') {
            const char32_t n = cur_.peek();
            if (n == END) {
                word_.push_back('\\');
            } else if ((n == '"' && !here_body_) || n == '\\' || n == '$' || n == '`') {
                append(word_, cur_.next());
            } else if (n == '\n') {
                cur_.next();
            } else {
                word_.push_back('\\');
            }
        } else if (c == '`') {
            backquote(word_);
            word_expands_ = true;
        } else if (c == '$') {
            dollar(true);
        } else {
            note_char(c);
            append(word_, c);
        }
    }

    // After a "$": ANSI-C or locale quoting (unquoted only), an arithmetic expansion ("$((…))", "$[…]"), a
    // command substitution ("$(…)"), a parameter expansion ("${…}") or a plain reference, read into the word.
    void dollar(bool in_double_quotes) {
        const char32_t n = cur_.peek();
        if (!in_double_quotes && n == '\'') {
            cur_.next();
            read_ansi_c_quoted(cur_, word_);
            quoted_ = true;
            return;
        }
        if (!in_double_quotes && n == '"') {
            cur_.next();
            quote_ = Quote::Double;
            quoted_ = true;
            return;
        }
        if (cur_.next_is("((")) {
            cur_.next();
            cur_.next();
            word_ += "$((";
            arithmetic(word_, '(', ')', 2);
        } else if (n == '[') {
            cur_.next();
            word_ += "$[";
            arithmetic(word_, '[', ']', 1);
        } else if (n == '(') {
            cur_.next();
            substitution("$(", word_);
        } else if (n == '{') {
            cur_.next();
            parameter();
        } else {
            word_.push_back('$');
            if (n != END && (is_ascii_word_byte(static_cast<char>(n < 0x80 ? n : 0)) ||
                             std::string_view("@*#?$!-").find(static_cast<char>(n < 0x80 ? n : 0)) != std::string_view::npos)) {
                word_expands_ = true;
            }
            return;
        }
        word_expands_ = true;
    }

    // An arithmetic expression copied into `into` up to the bracket that closes it (its opening brackets
    // already copied): nothing inside is a redirection, a here-document or a comment; its substitutions are
    // read. It is outside the modelled syntax, and may run code when it holds a name (a variable's text is
    // evaluated as arithmetic, array subscripts and substitutions in it included).
    void arithmetic(std::string& into, char32_t open, char32_t close, int depth) {
        const size_t start = into.size();
        while (depth > 0 && !cur_.at_end()) {
            const char32_t c = cur_.next();
            if (c == '$' && cur_.peek() == '(' && !cur_.next_is("((")) {
                cur_.next();
                substitution("$(", into);
                continue;
            }
            if (c == '`') {
                backquote(into);
                continue;
            }
            append(into, c);
            if (c == open) ++depth;
            else if (c == close) --depth;
        }
        const std::string_view text = std::string_view(into).substr(start);
        if (std::any_of(text.begin(), text.end(), [](char ch) { return is_ascii_letter(static_cast<unsigned char>(ch)); })) {
            word_unread_code_ = true;
        } else {
            word_unread_ = true;
        }
    }

    // "((…))" as a command ("((" already read): an arithmetic evaluation, marked with its text.
    void arithmetic_command() {
        std::string text = "((";
        const bool unread = std::exchange(word_unread_, false);
        const bool code = std::exchange(word_unread_code_, false);
        arithmetic(text, '(', ')', 2);
        if (word_unread_code_) emit_mark(UNREAD_CODE_MARKER, text);
        else emit_mark(UNREAD_MARKER, text);
        word_unread_ = unread;
        word_unread_code_ = code;
        emit_substitutions();
    }

    // A parameter expansion ("${" already read) copied into the word up to its closing brace, quotes and
    // substitutions inside read as bash reads them. Anything but a plain reference is outside the modelled
    // syntax.
    void parameter() {
        word_ += "${";
        const size_t start = word_.size();
        int depth = 1;
        bool in_double_quotes = false;
        while (!cur_.at_end()) {
            const char32_t c = cur_.next();
            if (c == '"') in_double_quotes = !in_double_quotes;
            if (!in_double_quotes && c == '}' && --depth == 0) break;
            if (!in_double_quotes && c == '{') ++depth;
            if (c == '\\') {
                append(word_, c);
                append(word_, cur_.next());
            } else if (c == '\'' && !in_double_quotes) {
                append(word_, c);
                while (!cur_.at_end()) {
                    const char32_t q = cur_.next();
                    append(word_, q);
                    if (q == '\'') break;
                }
            } else if (c == '$' && cur_.peek() == '(' && !cur_.next_is("((")) {
                cur_.next();
                substitution("$(", word_);
            } else if (c == '`') {
                backquote(word_);
            } else {
                note_char(c);
                append(word_, c);
            }
        }
        const std::string inner = word_.substr(start);
        word_.push_back('}');
        if (is_plain_parameter(inner)) return;
        if (parameter_runs_code(inner)) word_unread_code_ = true;
        else word_unread_ = true;
    }

    // A backquoted command substitution ("`" already read), copied into `into`; its command is the text
    // between the backquotes with "\`", "\\" and "\$" read as the characters they escape.
    void backquote(std::string& into) {
        into.push_back('`');
        std::string text;
        while (!cur_.at_end()) {
            const char32_t c = cur_.next();
            append(into, c);
            if (c == '`') break;
            if (c == '\\' && !cur_.at_end()) {
                const char32_t n = cur_.next();
                append(into, n);
                if (n != '`' && n != '\\' && n != '$') text.push_back('\\');
                append(text, n);
                continue;
            }
            append(text, c);
        }
        substitutions_.push_back(std::move(text));
    }

    // A command substitution ("$(", or a process substitution "<(" or ">(", already read), copied verbatim
    // into `into`; here-document bodies inside it are copied line by line without being examined. Its
    // command text is kept for the word's substitution mark.
    void substitution(std::string_view open, std::string& into) {
        into += open;
        const size_t start = cur_.pos();
        size_t end = std::string_view::npos;
        int depth = 1;
        std::vector<PendingDoc> docs;
        while (!cur_.at_end() && end == std::string_view::npos) {
            const size_t at = cur_.pos();
            const char32_t c = cur_.next();
            append(into, c);
            switch (c) {
            case '(':
                ++depth;
                break;
            case ')':
                if (--depth == 0) end = at;
                break;
            case '\'':
            case '"':
                while (!cur_.at_end()) {
                    const char32_t q = cur_.next();
                    append(into, q);
                    if (q == c) break;
                    if (c == '"' && q == '\\') append(into, cur_.next());
                }
                break;
            case '\\':
                append(into, cur_.next());
                break;
            case '<':
                if (cur_.peek() != '<') break;
                append(into, cur_.next());
                if (cur_.peek() == '<') {
                    append(into, cur_.next());
                    break;
                }
                {
                    PendingDoc doc = read_here_doc_operator(cur_);
                    into += doc.delimiter;
                    docs.push_back(std::move(doc));
                }
                break;
            case '\n': {
                std::string line;
                for (const PendingDoc& doc : std::exchange(docs, {})) {
                    while (read_line(cur_, line)) {
                        into += line;
                        into.push_back('\n');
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
    bool here_body_ = false;       // the text is a here-document body: read as in double quotes, '"' literal
    bool quoted_ = false;          // the current word holds a quoted part (so an empty one is still a word)
    bool word_expands_ = false;    // the current word holds an expansion ("$NAME", "${…}", a substitution)
    bool word_unread_ = false;     // the current word holds a construct the reader does not model
    bool word_unread_code_ = false;  // … one that may run a variable's text as code
    bool names_git_ = false;
    Quote quote_ = Quote::None;
    Target target_ = Target::None;  // a redirection waiting for its target word
    bool target_stdout_ = false;    // it redirects the standard output
    std::string word_;
    std::vector<std::string> substitutions_;  // the command texts of the current word's substitutions
    std::vector<std::string> out_;
    std::vector<PendingDoc> pending_;
};

bool is_word_char(char32_t c) { return c == '-' || c == '_' || c == '.' || is_unicode_alphanumeric(c); }

bool text_names_git_at(std::string_view text, int depth) {
    if (names_git(text)) return true;
    if (depth == 0 || text.find_first_of("'\"\\$") == std::string_view::npos) return false;
    // Quotes and backslashes as a shell reads them, at any depth: without them at all …
    std::string bare;
    bare.reserve(text.size());
    for (char c : text) {
        if (c != '\'' && c != '"' && c != '\\') bare.push_back(c);
    }
    if (names_git(bare)) return true;
    // … and read again as words, "$'…'" decoded.
    if (text.find("$'") == std::string_view::npos) return false;
    for (const std::string& word : split_shell_tokens(text)) {
        if (text_names_git_at(word, depth - 1)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> split_shell_tokens(std::string_view command) { return Tokenizer(command, false).run().tokens; }

ShellWords read_shell_words(std::string_view command) { return Tokenizer(command, true).run(); }

bool names_git(std::string_view text) {
    // Only the places that hold "git" are looked at: whether a word starts there and is "git" or "git-…",
    // and is no path component ("git/").
    size_t i = 0;
    while (i < text.size()) {
        const size_t g = text.find("git", i);
        if (g == std::string_view::npos) return false;
        bool starts_word = true;
        if (g > 0) {
            // The character before: step back over a UTF-8 sequence to its first byte.
            size_t at = g - 1;
            while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
            starts_word = !is_word_char(next_char(text, at));
        }
        const size_t after = g + 3;
        if (starts_word) {
            if (after >= text.size()) return true;
            size_t at = after;
            const char32_t next = next_char(text, at);
            if (next == '-' || (!is_word_char(next) && next != '/')) return true;
        }
        i = g + 1;
    }
    return false;
}

bool text_names_git(std::string_view text) { return text_names_git_at(text, 4); }

}  // namespace quarvel::hook
