// Every regular expression the engine carries must run in linear time on any text: a file of a repository
// must not be able to make one match call run for seconds, since no call can be interrupted. The test
// reads the patterns out of the engine's sources (each raw string literal, with the literals next to it
// and the names spliced in between them; the patterns built from a name get a representative name), and
// runs each over hostile texts of growing size, timing whole scans as the engine makes them. Linear work
// grows four times with a text four times as long; a pattern whose time grows more than eight times is
// reported with the text. (Counting PCRE2's steps would not do: a possessive repeat that runs over a
// thousand spaces is one step, and the scan that retries it at every line start is still quadratic.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.hpp"
#include "util/stop_token.hpp"

namespace quarvel::util {
namespace builtin_patterns_test {
namespace {

namespace fs = std::filesystem;

struct Token {
    enum Kind { Literal, Raw, Word, Punct } kind;
    std::string text;  // a literal's value, a word, or one punctuation character
};

// The tokens of C++ source text, comments and character literals left out. String literals are unescaped
// only as far as patterns need (a backslash pair stays one backslash, \n and \t become the characters).
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !word_char(s[i - 1]))) {
            const size_t open = s.find('(', i + 2);
            const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
            const size_t end = s.find(close, open + 1);
            out.push_back({Token::Raw, std::string(s.substr(open + 1, end - open - 1))});
            i = end + close.size();
        } else if (c == '"') {
            std::string value;
            ++i;
            while (i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    const char e = s[i + 1];
                    value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                    i += 2;
                } else {
                    value.push_back(s[i++]);
                }
            }
            ++i;
            out.push_back({Token::Literal, std::move(value)});
        } else if (c == '\'') {
            ++i;
            while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
            ++i;
        } else if (word_char(c)) {
            const size_t start = i;
            while (i < s.size() && word_char(s[i])) ++i;
            out.push_back({Token::Word, std::string(s.substr(start, i - start))});
        } else {
            if (!std::isspace(static_cast<unsigned char>(c))) out.push_back({Token::Punct, std::string(1, c)});
            ++i;
        }
    }
    return out;
}

bool is_literal(const Token& t) { return t.kind == Token::Literal || t.kind == Token::Raw; }

// A name spliced into a pattern built at run time.
constexpr std::string_view kName = "name";

// The patterns of one file: each run of adjacent literals (with `+ expression +` or a macro parameter
// between two of them standing for a name) that holds a raw literal or is what a Regex is made from.
void collect_patterns(std::string_view source, std::vector<std::string>& out) {
    const std::vector<Token> t = tokenize(source);
    for (size_t i = 0; i < t.size();) {
        if (!is_literal(t[i])) {
            ++i;
            continue;
        }
        const bool made_into_regex =
            i >= 2 && t[i - 1].kind == Token::Punct && (t[i - 1].text == "(" || t[i - 1].text == "{") &&
            t[i - 2].kind == Token::Word && (t[i - 2].text == "try_compile" || t[i - 2].text == "Regex");
        bool raw = false;
        std::string pattern;
        size_t j = i;
        for (;;) {
            raw = raw || t[j].kind == Token::Raw;
            pattern += t[j].text;
            size_t next = j + 1;
            if (next < t.size() && is_literal(t[next])) {
                j = next;
                continue;
            }
            // A macro's parameter between two literals.
            if (next + 1 < t.size() && t[next].kind == Token::Word && is_literal(t[next + 1])) {
                pattern += kName;
                j = next + 1;
                continue;
            }
            // `+ expression +` between two literals (a short expression on one name).
            if (next < t.size() && t[next].text == "+") {
                size_t k = next + 1;
                while (k < t.size() && k < next + 10 && t[k].text != "+" && t[k].text != ";" && t[k].text != "," &&
                       !is_literal(t[k]))
                    ++k;
                if (k + 1 < t.size() && t[k].text == "+" && is_literal(t[k + 1]) && k > next + 1) {
                    pattern += kName;
                    j = k + 1;
                    continue;
                }
            }
            break;
        }
        if (raw || made_into_regex) out.push_back(std::move(pattern));
        i = j + 1;
    }
}

std::vector<std::string> engine_patterns() {
    std::vector<std::string> out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUARVEL_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        collect_patterns(text.str(), out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A text of n units of one hostile shape.
struct Hostile {
    std::string name;
    std::function<std::string(size_t)> make;
};

std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Every hostile text ends in a line holding each printable ASCII character once: a pattern whose required
// character (PCRE2 fails a search at once when the text lacks it) does not occur in the run itself must
// still try every position of the run.
std::string tail() {
    std::string s = "\n}\n";
    for (char c = 0x21; c < 0x7F; ++c) s.push_back(c);
    return s + "\n";
}

// A unit as the report shows it: line ends and tabs spelled out.
std::string shown(std::string_view unit) {
    std::string out = "'";
    for (const char c : unit) out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return out + "'";
}

std::vector<Hostile> hostile_texts() {
    std::vector<Hostile> out;
    // Runs of one unit: white space, words on lines and on one line, keywords the patterns begin with,
    // unclosed brackets and quotes, chains of names.
    for (const std::string_view unit : {"\n", " ", " \n", "word\n", "word ", "a", "A.", "A::", "import ", "import {",
                                        "public\n", "public ", "a = {\n", "pub(\n", "func (", "a, ", "(", "{", "<", "\"",
                                        "- ", "a:\n", "\\"}) {
        out.push_back({shown(unit) + " x n", [unit](size_t n) { return repeat(unit, n) + tail(); }});
    }
    // A head, then a run: the class heads whose spaces run on.
    for (const std::string_view head : {"class A :", "class A"}) {
        out.push_back({shown(head) + " then ' ' x n",
                       [head](size_t n) { return std::string(head) + repeat(" ", n) + tail(); }});
    }
    return out;
}

// The thread's processor time: what a scan costs whatever else the machine runs.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds for one scan of the text with every match taken, as the engine's scans take them. A match
// attempt stopped by a PCRE2 limit counts in `limits` (such a scan is quick, and wrong).
double scan_seconds(const Regex& pattern, const std::string& text, uint64_t* limits = nullptr) {
    auto state = std::make_shared<CancelState>();
    CancelStateGuard guard(state);
    const double start = thread_seconds();
    pattern.for_each(text, [](const Match&) { return true; });
    const double seconds = thread_seconds() - start;
    if (limits) *limits = state->pattern_limits.load();
    return seconds;
}

double best_of_three(const Regex& pattern, const std::string& text) {
    double best = scan_seconds(pattern, text);
    for (int i = 0; i < 2; ++i) best = std::min(best, scan_seconds(pattern, text));
    return best;
}

// Below this a scan is too short to tell growth from noise, and too short to matter.
constexpr double kNoticeable = 0.03;

// The sizes a hostile text is tried at: a scan four times as long as another.
constexpr size_t kLargeSize = 32000;
constexpr size_t kSmallSize = kLargeSize / 4;

// Empty when the pattern's time on the hostile text grows linearly and no attempt meets a limit; else what
// was seen. A scan of the large
// size that passes quickly is linear enough (a quadratic one takes a noticeable time there); one that takes
// longer is timed again against one of a quarter of the size, best of three each. Linear work takes four
// times as long; more than eight times fails.
std::string superlinear_growth(const Regex& pattern, const Hostile& hostile) {
    const std::string text = hostile.make(kLargeSize);
    uint64_t limits = 0;
    const double first = scan_seconds(pattern, text, &limits);
    if (limits != 0) return "match attempts stopped by a limit at n=" + std::to_string(kLargeSize);
    if (first < kNoticeable) return {};
    const double large = best_of_three(pattern, text);
    const double small = best_of_three(pattern, hostile.make(kSmallSize));
    if (large <= 8 * std::max(small, kNoticeable / 16)) return {};
    std::ostringstream out;
    out << small << " s at n=" << kSmallSize << ", " << large << " s at n=" << kLargeSize;
    return out.str();
}

TEST(BuiltinPatterns, LinearOnHostileText) {
    const std::vector<std::string> patterns = engine_patterns();
    // The reading of the sources must keep finding the engine's patterns (some 290 literals).
    ASSERT_GT(patterns.size(), 250u);
    const std::vector<Hostile> texts = hostile_texts();
    size_t compiled = 0;
    for (const auto& text : patterns) {
        const std::optional<Regex> pattern = Regex::try_compile(text);
        if (!pattern) continue;  // a raw literal that is no pattern
        ++compiled;
        for (const auto& hostile : texts) {
            const std::string seen = superlinear_growth(*pattern, hostile);
            EXPECT_TRUE(seen.empty()) << "/" << text << "/ on " << hostile.name << ": " << seen;
        }
    }
    EXPECT_GT(compiled, 250u);
}

// The measure itself: a pattern that backtracks on blank lines is caught, its rewrite passes.
TEST(BuiltinPatterns, GrowthMeasureSeesBacktracking) {
    // A quarter of the size: the quadratic pattern takes a noticeable time there already.
    const Hostile blank{"blank lines", [](size_t n) { return std::string(n / 4, '\n') + tail(); }};
    EXPECT_FALSE(superlinear_growth(Regex(R"((?m)^\s*(?:public)?\s*func\b)"), blank).empty());
    EXPECT_TRUE(superlinear_growth(Regex(R"((?m)^[^\S\n]*+(?:public\s*+)?func\b)"), blank).empty());
}

}  // namespace
}  // namespace builtin_patterns_test
}  // namespace quarvel::util
