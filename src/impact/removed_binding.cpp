/*
 * Answers, from source text alone and without a parser, how C and C++ code defines, declares,
 * qualifies and looks up a name. HitFiles loads a file on first use and serves its line queries
 * and its include walk from that one cached entry. The free functions scan text: they find
 * whole-word occurrences, step back to the head of the statement, and keep a stack of open braces
 * to know the scope of a position. c_occurrence is the shared test that tells a bare name from a
 * member or a qualified one. The scanners need comments and literals blanked beforehand, because
 * they count every brace and semicolon they meet as code.
 */
#include "impact/removed_binding.hpp"

#include <algorithm>
#include <array>

#include "edges/semantic/cfamily.hpp"
#include "facts/bindings.hpp"
#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

// Most files one include walk reads: headers past it are taken as not included.
constexpr size_t MAX_INCLUDE_WALK = 256;

// Returns text.size() when only white space is left, so callers check the bound before they index
// with the result.
size_t skip_space_forward(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// The index of the last byte before `at` that is no white space, or npos.
size_t last_non_space_before(std::string_view text, size_t at) {
    // `at` is an exclusive bound, so a returned index can be passed straight back in to find the
    // non-space byte before that one.
    while (at > 0) {
        const char c = text[at - 1];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return at - 1;
        --at;
    }
    return std::string_view::npos;
}

bool has_word(std::string_view text, std::string_view word) {
    return find_whole_reference_name(text, word) != std::string_view::npos;
}

// Whether a line is a preprocessor line (after its indent).
bool is_directive(std::string_view line) { return trim_start_unicode_white_space(line).starts_with('#'); }

// The statement head before `at`: from after the last ';', '{' or '}' or preprocessor line before it.
std::string_view head_before(std::string_view text, size_t at) {
    size_t start = at;
    while (start > 0) {
        const char c = text[start - 1];
        if (c == ';' || c == '{' || c == '}') break;
        // A directive ends without ';' or a brace, so its words would otherwise run into the next
        // head. In "#if X\nint f(" the scan stops after the newline and the head is "int f(". The
        // test on start keeps start - 2 from wrapping below zero.
        if (c == '\n' && start >= 2) {
            const size_t previous = text.rfind('\n', start - 2);
            const size_t from = previous == std::string_view::npos ? 0 : previous + 1;
            if (is_directive(text.substr(from, start - 1 - from))) break;
        }
        --start;
    }
    return text.substr(start, at - start);
}

// Whether the '{' at `open` opens a namespace or a linkage block, whose contents stay at file scope.
bool opens_scope_block(std::string_view text, size_t open) {
    const std::string_view head = head_before(text, open);
    // A parenthesis marks a function body: the head of `extern "C" {` has none and opens a linkage
    // block, while that of "extern int f() {" has one and counts as an ordinary block.
    return has_word(head, "namespace") || (has_word(head, "extern") && head.find('(') == std::string_view::npos);
}

// The words after which a name is no declared variable ("return name;").
bool is_statement_word(std::string_view word) {
    // c_declares_function uses the list too: without it "return name(x);" would have the same
    // shape as "int name(x);".
    static constexpr std::array<std::string_view, 14> words = {
        "return", "case", "goto",      "else",   "do",      "sizeof",   "throw",
        "delete", "new",  "co_return", "typeof", "defined", "co_await", "co_yield"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The line of `text` around `at`.
std::string_view line_around(std::string_view text, size_t at) {
    const size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1);
    const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    const size_t end = text.find('\n', at);
    return text.substr(from, (end == std::string_view::npos ? text.size() : end) - from);
}

}  // namespace

// Keeps a reference to the state and a span over the paths, not copies, so both must outlive this
// object.
HitFiles::HitFiles(const ScoredState& state, std::span<const std::string> source_paths)
    : state_(state), source_paths_(source_paths) {}

HitFiles::Read& HitFiles::read(std::string_view path) {
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    // The entry is stored before anything can fail, so a file that is unreadable or not UTF-8
    // stays cached as an empty entry and is not read again.
    Read& r = files_[std::string(path)];
    if (!state_.request) return r;
    std::optional<LimitReason> why;
    std::optional<std::string> bytes =
        read_source_bytes(git::git_of(*state_.request), join_repo_path(state_.root, path).string(), state_.root, why);
    if (!bytes || !is_valid_utf8(*bytes)) return r;
    r.text = std::move(bytes);
    r.code = code_text(path, *r.text);
    // line_starts[k] is the offset of line k + 1. The text "a\nb\n" gives 0, 2 and 4, so a final
    // newline adds one empty line.
    r.line_starts.push_back(0);
    for (size_t i = 0; i < r.code->size(); ++i)
        if ((*r.code)[i] == '\n') r.line_starts.push_back(i + 1);
    return r;
}

const std::string* HitFiles::text(std::string_view path) {
    Read& r = read(path);
    return r.text ? &*r.text : nullptr;
}

std::optional<std::string_view> HitFiles::code_lines(std::string_view path, uint32_t first, uint32_t last) {
    Read& r = read(path);
    // A `first` past the end gives none, but a `last` past the end is cut to the end of the text,
    // which is why callers pass 1 and UINT32_MAX to get a whole file.
    if (!r.code || first == 0 || last < first || first > r.line_starts.size()) return std::nullopt;
    const std::string_view code = *r.code;
    const size_t from = r.line_starts[first - 1];
    size_t to = last < r.line_starts.size() ? r.line_starts[last] : code.size();
    // Only the last line loses its line ending; inner lines keep theirs. The test against `from`
    // stops an empty line from giving up a byte of the line before it.
    if (to > from && code[to - 1] == '\n') --to;
    if (to > from && code[to - 1] == '\r') --to;
    return code.substr(from, to - from);
}

std::optional<std::string_view> HitFiles::code_line(std::string_view path, uint32_t line) {
    return code_lines(path, line, line);
}

// Tries the path beside the including file first: "b/c.hpp" written in "src/a.cpp" is read as
// "src/b/c.hpp", whether or not source_paths_ lists it. Only when that cannot be read does it fall
// back to matching path endings, and then it returns every match, since the compiler's search
// directories are not known here.
std::vector<std::string> HitFiles::resolve_include(std::string_view from, std::string_view written) {
    const std::string_view dir = util::directory_of(from);
    std::string beside = util::normalize_relative_path(dir.empty() ? std::string(written) : std::string(dir) + "/" + std::string(written));
    if (text(beside)) return {std::move(beside)};
    // The index from file name to paths is built once, on the first include that is not found
    // beside its file, and narrows later lookups to paths with the same last component.
    if (!by_file_name_) {
        by_file_name_.emplace();
        for (const std::string& p : source_paths_)
            if (edges::is_c_family_path(p))
                if (auto name = util::last_normal_component(p)) (*by_file_name_)[std::string(*name)].push_back(p);
    }
    std::vector<std::string> out;
    const std::vector<std::string_view> want = util::normal_components(written);
    if (want.empty()) return out;
    auto it = by_file_name_->find(want.back());
    if (it == by_file_name_->end()) return out;
    for (const std::string& p : it->second) {
        const std::vector<std::string_view> have = util::normal_components(p);
        // Compares whole components from the end: "util/text.hpp" matches "src/util/text.hpp" but
        // not "src/myutil/text.hpp".
        if (have.size() >= want.size() && std::equal(want.rbegin(), want.rend(), have.rbegin())) out.push_back(p);
    }
    return out;
}

// Breadth-first walk in which `seen` keeps include cycles from queueing a file twice. `met` runs
// before the duplicate test, so it can be called more than once for one path.
template <class Met>
bool HitFiles::walk_includes(std::string_view from, Met met) {
    if (met(from)) return true;
    StringSet seen{std::string(from)};
    std::vector<std::string> queue{std::string(from)};
    // The limit counts files reached, including the start. It is tested between files, so the one
    // being expanded still has its whole include list handled.
    for (size_t i = 0; i < queue.size() && seen.size() < MAX_INCLUDE_WALK; ++i) {
        const std::string* t = text(queue[i]);
        if (!t) continue;
        // A copy is needed because push_back below may reallocate the queue while this path is
        // still in use.
        const std::string current = queue[i];
        for (const std::string& written : edges::c_written_includes(*t)) {
            for (std::string& p : resolve_include(current, written)) {
                if (met(p)) return true;
                if (seen.insert(p).second) queue.push_back(std::move(p));
            }
        }
    }
    return false;
}

bool HitFiles::includes(std::string_view from, std::string_view target) {
    return walk_includes(from, [&](std::string_view p) { return p == target; });
}

std::vector<std::string> HitFiles::included_files(std::string_view from) {
    std::vector<std::string> out;
    StringSet listed;
    (void)walk_includes(from, [&](std::string_view p) {
        // The walk offers the start file itself and may offer a header repeatedly, so both are
        // filtered here. Returning false each time makes the walk run to its end.
        if (p != from && listed.insert(std::string(p)).second) out.emplace_back(p);
        return false;
    });
    return out;
}

// A single forward pass: `next` holds the coming occurrence of the name, and the braces passed on
// the way tell whether it stands at file or namespace scope. The pass ends as soon as no
// occurrence is left.
CNameDefinitions c_name_definitions(std::string_view code, std::string_view name) {
    CNameDefinitions out;
    // Braces of blocks other than namespaces and linkage blocks, open before the position reached.
    std::vector<bool> open_blocks;  // true: a scope block (no depth)
    // Counts only the open blocks that are not scope blocks: inside "namespace a {" it is 0, and
    // inside a function body there it is 1.
    size_t depth = 0;
    size_t next = find_whole_reference_name(code, name);
    for (size_t i = 0; i < code.size() && next != std::string_view::npos; ++i) {
        if (i == next) {
            // Moved on before any of the `continue`s below, since a `next` left behind `i` would
            // never be met again.
            next = find_whole_reference_name(code, name, i + name.size());
            const std::string_view line = line_around(code, i);
            if (is_directive(line)) {
                std::string_view d = trim_start_unicode_white_space(line).substr(1);
                d = trim_start_unicode_white_space(d);
                if (d.starts_with("define")) {
                    d = trim_start_unicode_white_space(d.substr(6));
                    // The name must be the one being defined: "#define name(x)" counts, while
                    // "#define other name" and "#define name2" do not.
                    if (d.starts_with(name) && (d.size() == name.size() || !is_reference_name_byte(d[name.size()])))
                        out.macro = true;
                }
                continue;
            }
            // Tested after the directive branch, because a macro counts even when it is defined
            // inside a function body.
            if (depth != 0) continue;
            std::string qualifier;
            // A head such as "void Shape::name() {" defines a member of Shape rather than a free
            // function, so it is left out.
            if (c_occurrence(code, i, qualifier) != COccurrence::Plain) continue;
            size_t at = skip_space_forward(code, i + name.size());
            if (at >= code.size() || code[at] != '(') continue;
            at = after_matching_bracket(code, at);
            if (at == std::string_view::npos) continue;
            // Qualifiers and attributes between the parameters and the body.
            for (at = skip_space_forward(code, at); at < code.size() && code[at] != '{';) {
                // Passes over words such as "const" and groups such as the one in
                // "noexcept(true)". Anything else ends the scan, so a prototype stops at its ';'
                // and fails the test for '{' below.
                if (is_ascii_word_byte(code[at])) {
                    while (at < code.size() && is_ascii_word_byte(code[at])) ++at;
                } else if (code[at] == '(') {
                    at = after_matching_bracket(code, at);
                    if (at == std::string_view::npos) break;
                } else {
                    break;
                }
                at = skip_space_forward(code, at);
            }
            if (at >= code.size() || code[at] != '{') continue;
            if (has_word(head_before(code, i), "static")) {
                out.internal_function = true;
            } else {
                out.external_function = true;
                // The line is that of the name, not of the start of the head: two newlines before
                // the name give 3.
                out.external_lines.push_back(static_cast<uint32_t>(std::count(code.begin(), code.begin() + i, '\n')) + 1);
            }
            // The body's '{' has not been consumed: the loop reaches it later and raises the depth
            // for it.
            continue;
        }
        if (code[i] == '{') {
            const bool scope = opens_scope_block(code, i);
            open_blocks.push_back(scope);
            if (!scope) ++depth;
        } else if (code[i] == '}' && !open_blocks.empty()) {
            // Only a block that raised the depth lowers it, and a '}' with nothing open is
            // ignored, so the count cannot wrap below zero.
            if (!open_blocks.back()) --depth;
            open_blocks.pop_back();
        }
    }
    return out;
}

// Scans up to the start of `line`, so braces on that line itself have no effect.
std::vector<std::string> c_namespaces_at(std::string_view code, uint32_t line) {
    std::vector<std::optional<std::string>> open;  // a namespace's name, or none for another block
    uint32_t at_line = 1;
    for (size_t i = 0; i < code.size() && at_line < line; ++i) {
        if (code[i] == '\n') {
            ++at_line;
        } else if (code[i] == '{') {
            const std::string_view head = head_before(code, i);
            const size_t ns = find_whole_reference_name(head, "namespace");
            if (ns == std::string_view::npos) {
                // Other blocks need an entry as well, so that their '}' does not close the
                // namespace around them.
                open.emplace_back();
                continue;
            }
            std::string_view rest = trim_unicode_white_space(head.substr(ns + 9));
            // "namespace a::b {" opens both.
            std::string names(rest);
            // Both names share one entry because a single '}' closes them; they are split into "a"
            // and "b" at the end. An unnamed namespace leaves an empty string, which adds nothing.
            open.emplace_back(names);
        } else if (code[i] == '}' && !open.empty()) {
            open.pop_back();
        }
    }
    std::vector<std::string> out;
    for (const auto& o : open) {
        if (!o) continue;
        for (std::string_view part : word_runs(*o))
            if (!part.empty()) out.emplace_back(part);
    }
    return out;
}

bool CLookup::reaches(std::span<const std::string> scope) const {
    // Tests for a prefix: from inside a::b this finds members of the global namespace, of a and of
    // a::b, but not of a top-level b.
    if (scope.size() <= enclosing.size() && std::equal(scope.begin(), scope.end(), enclosing.begin())) return true;
    // A name written relative to a namespace around the directive ("using namespace detail;" inside a) is taken
    // as any namespace it ends.
    return std::any_of(named.begin(), named.end(), [&](const std::vector<std::string>& n) {
        // Tests for a suffix: {"detail"} reaches {"a", "detail"}. "using ::name;" yields an empty
        // list, which would end every scope and so is ruled out first.
        return !n.empty() && n.size() <= scope.size() && std::equal(n.rbegin(), n.rend(), scope.rbegin());
    });
}

// Each open block holds its own using-directives and using-declarations, so they lapse when its
// '}' pops it. With UINT32_MAX as the line the whole text is scanned, and if its braces balance
// only the file's own scope is left, which is how the usings of included headers are gathered.
CLookup c_lookup_at(std::string_view code, uint32_t line, std::string_view name) {
    struct Block {
        std::vector<std::string> namespaces;  // the ones the block opens ("namespace a::b {" opens two)
        std::vector<std::vector<std::string>> named;
    };
    std::vector<Block> open(1);  // the file's scope first
    const auto parts = [](std::string_view written) {
        std::vector<std::string> out;
        for (std::string_view part : word_runs(written))
            if (!part.empty()) out.emplace_back(part);
        return out;
    };
    uint32_t at_line = 1;
    for (size_t i = 0; i < code.size() && at_line < line; ++i) {
        const char c = code[i];
        if (c == '\n') {
            ++at_line;
        } else if (c == '{') {
            const std::string_view head = head_before(code, i);
            const size_t ns = find_whole_reference_name(head, "namespace");
            open.push_back(Block{ns == std::string_view::npos ? std::vector<std::string>{} : parts(head.substr(ns + 9)), {}});
        } else if (c == '}' && open.size() > 1) {
            // The first entry is the file's scope and is never popped, even by an unmatched '}'.
            open.pop_back();
        } else if (c == ';') {
            std::string_view statement = trim_unicode_white_space(head_before(code, i));
            if (!statement.starts_with("using") || find_whole_reference_name(statement, "using") != 0) continue;
            statement = trim_start_unicode_white_space(statement.substr(5));
            if (find_whole_reference_name(statement, "namespace") == 0) {
                open.back().named.push_back(parts(statement.substr(9)));
                continue;
            }
            // "using a::b::name;" declares the name of namespace a::b here.
            const size_t last = statement.rfind("::");
            // Splits at the last "::", so "using a::b::name;" gives a::b, and a declaration of
            // some other name is passed over.
            if (last == std::string_view::npos || trim_unicode_white_space(statement.substr(last + 2)) != name) continue;
            if (find_whole_reference_name(statement, "typename") == 0) statement = statement.substr(8);
            open.back().named.push_back(parts(statement.substr(0, last)));
        }
    }
    CLookup out;
    for (Block& b : open) {
        out.enclosing.insert(out.enclosing.end(), b.namespaces.begin(), b.namespaces.end());
        for (auto& n : b.named) out.named.push_back(std::move(n));
    }
    return out;
}

std::optional<std::string> c_head_qualifier(std::string_view head, std::string_view name) {
    for (size_t at = find_whole_reference_name(head, name); at != std::string_view::npos;
         at = find_whole_reference_name(head, name, at + 1)) {
        std::string qualifier;
        // A qualifier equal to the name is skipped, so the constructor head "Shape::Shape(" gives
        // none.
        if (c_occurrence(head, at, qualifier) == COccurrence::Qualified && !qualifier.empty() && qualifier != name)
            return qualifier;
    }
    return std::nullopt;
}

COccurrence c_occurrence(std::string_view line, size_t at, std::string& qualifier) {
    // Cleared first so that no return leaves the caller with the qualifier of an earlier call.
    qualifier.clear();
    const size_t before = last_non_space_before(line, at);
    if (before == std::string_view::npos) return COccurrence::Plain;
    if (line[before] == '.') return COccurrence::Member;
    // Only "->" marks a member; a lone '>' as in "Box<T> name" leaves the name plain.
    if (line[before] == '>' && before > 0 && line[before - 1] == '-') return COccurrence::Member;
    if (line[before] == ':' && before > 0 && line[before - 1] == ':') {
        const size_t end = before - 1;
        // The qualifier's name ends right before the "::" ("a::name"; "return ::name" has none); template
        // arguments of the qualifier ("Box<T>::name") are passed over.
        size_t q_end = end == 0 ? std::string_view::npos : end - 1;
        // Walks back to the '<' that balances the '>'. In "Box<T>::name" it goes from index 5 to
        // 3, and the qualifier then ends at index 2, giving "Box". Counting depth keeps nested
        // arguments together.
        if (q_end != std::string_view::npos && line[q_end] == '>') {
            size_t depth = 0;
            size_t i = q_end + 1;
            while (i > 0) {
                --i;
                if (line[i] == '>') ++depth;
                if (line[i] == '<' && --depth == 0) break;
            }
            q_end = i == 0 ? std::string_view::npos : last_non_space_before(line, i);
        }
        if (q_end == std::string_view::npos || !is_ascii_word_byte(line[q_end])) return COccurrence::Qualified;
        size_t q_start = q_end + 1;
        while (q_start > 0 && is_ascii_word_byte(line[q_start - 1])) --q_start;
        // Only the nearest component is taken: "a::b::name" gives "b", which callers compare with
        // the innermost namespace or the class.
        qualifier = std::string(line.substr(q_start, q_end + 1 - q_start));
        return COccurrence::Qualified;
    }
    return COccurrence::Plain;
}

// Looks for the shape of a declarator: a word, optional '*' or '&', the name, then a byte that can
// follow a declared name. One match anywhere in `code` is enough.
bool c_declares_variable(std::string_view code, std::string_view name) {
    for (size_t at = find_whole_reference_name(code, name); at != std::string_view::npos;
         at = find_whole_reference_name(code, name, at + name.size())) {
        if (is_directive(line_around(code, at))) continue;
        std::string qualifier;
        if (c_occurrence(code, at, qualifier) != COccurrence::Plain) continue;
        size_t before = last_non_space_before(code, at);
        // "(*name)": a pointer to a function, declared.
        const size_t after_name = skip_space_forward(code, at + name.size());
        if (before != std::string_view::npos && code[before] == '*' && after_name < code.size() && code[after_name] == ')') {
            const size_t star = last_non_space_before(code, before);
            if (star != std::string_view::npos && code[star] == '(') return true;
        }
        while (before != std::string_view::npos && (code[before] == '*' || code[before] == '&'))
            before = last_non_space_before(code, before);
        // Operators and brackets before the name mean it is being used: "x = name;" and "f(name)"
        // are both turned away here.
        if (before == std::string_view::npos || !is_ascii_word_byte(code[before])) continue;
        size_t word_start = before + 1;
        while (word_start > 0 && is_ascii_word_byte(code[word_start - 1])) --word_start;
        if (is_statement_word(code.substr(word_start, before + 1 - word_start))) continue;
        if (after_name >= code.size()) continue;
        const char c = code[after_name];
        // The ')' covers a last parameter, as in "f(int name)". A '(' is not in the list, as that
        // would be a function.
        if (c == ';' || c == ',' || c == '[' || c == ')') return true;
        if (c == '=' && (after_name + 1 >= code.size() || code[after_name + 1] != '=')) return true;
    }
    return false;
}

bool c_declares_function(std::string_view line, size_t at, std::string_view name) {
    size_t before = last_non_space_before(line, at);
    while (before != std::string_view::npos && (line[before] == '*' || line[before] == '&'))
        before = last_non_space_before(line, before);
    // A bare call such as "name(1);" has no type word before it, and in "x = name(1);" the byte
    // before is '=', so neither is a declaration.
    if (before == std::string_view::npos || !is_ascii_word_byte(line[before])) return false;
    size_t word_start = before + 1;
    while (word_start > 0 && is_ascii_word_byte(line[word_start - 1])) --word_start;
    if (is_statement_word(line.substr(word_start, before + 1 - word_start))) return false;
    size_t after = skip_space_forward(line, at + name.size());
    if (after >= line.size() || line[after] != '(') return false;
    after = after_matching_bracket(line, after);
    // A head whose parameters run past the line declares what it names.
    if (after == std::string_view::npos) return true;
    while (true) {
        after = skip_space_forward(line, after);
        // A line that ends after the parameters and any trailing words counts as a head, because
        // the '{' may stand on the next line.
        if (after >= line.size()) return true;
        if (!is_ascii_word_byte(line[after])) break;
        while (after < line.size() && is_ascii_word_byte(line[after])) ++after;
    }
    const char c = line[after];
    // Besides ';' and '{', this takes "= 0" or "= default", a constructor's ':' and the "->" of a
    // trailing return type.
    return c == ';' || c == '{' || c == '=' || c == ':' || c == '-';
}

}  // namespace quarvel::impact
