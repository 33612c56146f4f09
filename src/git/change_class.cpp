/*
 * Turns diff text into runs of adjacent removed and added lines, and tells whether a run alters
 * code or merely its spelling. Both sides of a run are reduced, by the rules of the path's
 * language, to tokens, import groups and indentation ranks; equal results make the change
 * mechanical. An open comment, docstring, bracket or import carries over from one line to the
 * next, so a side's lines must come in file order. The final choice of a class is separate: it
 * takes the mechanical verdict as an argument and returns the first reason that fits.
 */
#include "change_class.hpp"

#include <algorithm>
#include <array>

#include "util/change_terms.hpp"
#include "git/changes.hpp"
#include "git/patch.hpp"
#include "util/language_table.hpp"
#include "util/limits_report.hpp"
#include "util/stop_token.hpp"
#include "source.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel {

namespace {

// ---- code points -------------------------------------------------------------------------------

// A character and its length in bytes; an ill-formed sequence reads as U+FFFD.
struct CodePoint {
    char32_t c;
    size_t len;
};

CodePoint decode_at(std::string_view s, size_t i) {
    const size_t at = i;
    const char32_t c = next_char(s, i);
    // The decoder moved i past the character, so the difference is the length in bytes.
    return {c, i - at};
}

// The character that ends right before byte i (i > 0), and its byte length.
CodePoint decode_before(std::string_view s, size_t i) {
    const size_t end = i;
    const char32_t c = previous_char(s, i);
    return {c, end - i};
}

bool is_word(char32_t c) { return c == '$' || is_word_char(c); }

// ---- tokens ------------------------------------------------------------------------------------

const std::string kContinues = "<continues>";

bool is_open(std::string_view t) { return t == "(" || t == "[" || t == "{"; }
bool is_close(std::string_view t) { return t == ")" || t == "]" || t == "}"; }
// The stream must not be empty, since its last token is read unchecked; both callers test that
// first.
bool ends_statement(const std::vector<std::string>& stream) {
    const std::string& last = stream.back();
    return last == ";" || last == "{" || last == "}";
}

// Splits one line into tokens, dropping white space and comments. The caller keeps in_block
// between lines, so a block comment opened on one line swallows the following ones until its end
// mark. A line with nothing but comment or space gives no tokens.
std::vector<std::string> tokenize_line(std::string_view line, const FamilyFlags& f, bool& in_block) {
    std::vector<std::string> out;
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        if (in_block) {
            size_t close = line.find("*/", i);
            if (close == std::string_view::npos) return out;
            i = close + 2;
            in_block = false;
            continue;
        }
        CodePoint cp = decode_at(line, i);
        if (is_unicode_white_space(cp.c)) {
            i += cp.len;
            continue;
        }
        if (f.c_comments && line.substr(i, 2) == "//") break;
        if (f.hash_comments && cp.c == '#') {
            // Without hash_anywhere a hash opens a comment just at the line start, after white
            // space or after a semicolon. In "a#b" it stays a token of its own, and so does the
            // text behind it.
            bool starts_comment = f.hash_anywhere || i == 0;
            if (!starts_comment) {
                const char32_t prev = decode_before(line, i).c;
                starts_comment = prev == ';' || is_unicode_white_space(prev);
            }
            if (starts_comment) break;
        }
        if (f.c_comments && line.substr(i, 2) == "/*") {
            in_block = true;
            i += 2;
            continue;
        }
        if (cp.c == '"' || cp.c == '\'' || cp.c == '`') {
            const char open = static_cast<char>(cp.c);
            size_t j = i + 1;
            while (j < n) {
                // A backslash takes the next byte with it, so an escaped quote does not end the
                // string. On a backslash at the line end j passes n, which is why the end is
                // clamped below.
                if (line[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (line[j] == open) break;
                ++j;
            }
            size_t end = std::min(j, n);
            // Single and double quotes are written alike, so 'a' and "a" give the same token and a
            // change of quote style disappears. Backticks stay apart because they mark a different
            // kind of literal. A string left open runs to the line end and still gets its closing
            // mark.
            const char delim = open == '`' ? '`' : '"';
            std::string tok;
            tok.reserve(end - i + 1);
            tok.push_back(delim);
            tok.append(line.substr(i + 1, end - i - 1));
            tok.push_back(delim);
            out.push_back(std::move(tok));
            i = j < n ? j + 1 : n;
            continue;
        }
        if (is_word(cp.c)) {
            size_t j = i + cp.len;
            while (j < n) {
                CodePoint next = decode_at(line, j);
                if (!is_word(next.c)) break;
                j += next.len;
            }
            out.emplace_back(line.substr(i, j - i));
            i = j;
            continue;
        }
        // Whatever is neither space, comment, string nor word becomes a token of one character, so
        // "==" gives two tokens. Spacing between such characters is therefore lost as well.
        out.emplace_back(line.substr(i, cp.len));
        i += cp.len;
    }
    return out;
}

// Tells a name, keyword or number from punctuation and string tokens, which start with a quote
// mark. A token that starts with a dollar sign does not count here, though the tokenizer keeps
// that sign inside words.
bool begins_like_word(std::string_view tok) {
    if (tok.empty()) return false;
    CodePoint cp = decode_at(tok, 0);
    return cp.c == '_' || is_unicode_alphanumeric(cp.c);
}

// ---- diff text ---------------------------------------------------------------------------------

const util::Regex& mechanical_line_pattern() {
    // Compiled once, on first use. The key names must open the line and be followed by a colon or
    // an equals sign; the digest, the three-part version number and the hexadecimal run may stand
    // further in. Letter case is ignored and the spaces of the pattern do not count.
    static const util::Regex re(
        "(?ix)"
        "(^\\s*(tag|version|rev|ref|sha|digest|image|newTag|newName|commit|checksum|integrity)\\s*[:=])"
        "|(sha256:[0-9a-f]{12,})"
        "|(\\bv?\\d+\\.\\d+\\.\\d+(?:[-+.][0-9A-Za-z.]+)?\\b)"
        "|(\\b[0-9a-f]{7,64}\\b)");
    return re;
}

}  // namespace

FamilyFlags family_flags_for_path(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    FamilyFlags f;
    const auto hit = find_extension(ext);
    // For an extension the table does not know the flags keep their initial values.
    if (!hit) return f;
    const Marks marks = hit->extension->marks;
    f.hash_comments = marks.has(Mark::hash_comments);
    f.hash_anywhere = marks.has(Mark::hash_anywhere);
    f.c_comments = marks.has(Mark::c_comments);
    f.python = marks.has(Mark::bound) && hit->language->binding == BindingLanguage::Python;
    // Svelte and Vue files are named one by one because they hold script code, whatever family the
    // table gives them.
    f.script_continuation = hit->language->family == Family::js ||
                            extension_of(ext, {LanguageId::svelte, LanguageId::vue});
    f.indentation = marks.has(Mark::indented);
    return f;
}

uint64_t indent_width(std::string_view line) {
    uint64_t width = 0;
    size_t i = 0;
    while (i < line.size()) {
        CodePoint cp = decode_at(line, i);
        if (cp.c == '\t') {
            // A tab adds a flat 8 rather than moving to the next tab stop, so a space and a tab
            // make 9. The widths are compared by rank later, not used as columns.
            width += 8;
        } else if (is_unicode_white_space(cp.c)) {
            width += 1;
        } else {
            break;
        }
        i += cp.len;
    }
    return width;
}

std::vector<ChangeRun> summarize_diff_changes(std::string_view diff_text) {
    std::vector<ChangeRun> runs;
    const git::Patch patch = git::parse_patch(diff_text);
    for (const git::PatchSection& section : patch.sections) {
        std::string path;
        // The new name wins, so a renamed file goes by its present path; the old one serves where
        // the new side has no name, as in a deletion.
        if (section.has_new_header && section.new_name) {
            path = git::utf8_lossy(*section.new_name);
        } else if (section.has_old_header && section.old_name) {
            path = git::utf8_lossy(*section.old_name);
        }
        for (const git::PatchHunk& hunk : section.hunks) {
            uint32_t old_counter = hunk.old_start;
            uint32_t new_counter = hunk.new_start;
            bool run_open = false;
            std::optional<std::string> last_context;
            for (size_t i = hunk.header + 1; i < hunk.end; ++i) {
                std::string_view line = patch.lines[i];
                // With the carriage return gone, a line whose ending alone changed reads the same
                // on both sides.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                char first = line.empty() ? '\0' : line.front();
                if (first == '+' || first == '-') {
                    if (!run_open) {
                        ChangeRun run;
                        run.path = path;
                        // The context line just before the run moves into it. It stays unset when
                        // the hunk opens with a changed line.
                        run.before_context = std::move(last_context);
                        last_context.reset();
                        run.old_start = old_counter;
                        run.new_start = new_counter;
                        runs.push_back(std::move(run));
                        run_open = true;
                    }
                    ChangeRun& run = runs.back();
                    if (first == '-') {
                        run.removed_lines.emplace_back(line.substr(1));
                        ++run.removed_count;
                        ++old_counter;
                    } else {
                        if (run.added_count == 0) run.new_start = new_counter;
                        run.added_lines.emplace_back(line.substr(1));
                        ++run.added_count;
                        ++new_counter;
                    }
                    continue;
                }
                // The note about a missing final newline is no line of either file: it advances no
                // counter and does not end the run, so the removed and added forms of a last line
                // stay together.
                if (first == '\\') continue;
                // A context line that lost its leading space altogether counts as an empty line.
                std::string_view text = line.empty() ? line : line.substr(1);
                if (run_open) {
                    runs.back().after_context = std::string(text);
                    run_open = false;
                }
                // One context line between two runs serves both, as the end of the first and the
                // start of the second.
                last_context = std::string(text);
                ++old_counter;
                ++new_counter;
            }
        }
    }

    for (ChangeRun& run : runs) {
        // A side without lines points at the line before the change, as git does for empty ranges.
        // In a hunk starting at 10 on both sides, one context line and then an added line give old
        // 11 and new 11, and old becomes 10. A new file's old start of 0 stays 0.
        if (run.removed_count == 0 && run.old_start > 0) --run.old_start;
        if (run.added_count == 0 && run.new_start > 0) --run.new_start;
    }
    return runs;
}

// Removes semicolons and the comma before a closing bracket, which formatters add or drop freely.
// The exception is Python's one-element tuple, where the comma carries the meaning, so open
// brackets are kept on a stack with their comma counts.
std::vector<std::string> drop_optional_punctuation(std::span<const std::string> tokens, const FamilyFlags& flags) {
    struct Open {
        bool grouping;
        uint64_t commas;
    };
    std::vector<Open> stack;
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::string& tok = tokens[k];
        if (is_open(tok)) {
            bool grouping = false;
            if (tok == "(") {
                if (k == 0) {
                    grouping = true;
                } else {
                    const std::string& prev = tokens[k - 1];
                    // A parenthesis after a name, a closing parenthesis or a closing square
                    // bracket is a call or parameter list; after anything else, or as the first
                    // token, it groups.
                    grouping = !begins_like_word(prev) && prev != ")" && prev != "]";
                }
            }
            stack.push_back({grouping, 0});
        } else if (tok == ",") {
            if (!stack.empty()) ++stack.back().commas;
        } else if (is_close(tok)) {
            if (!stack.empty()) stack.pop_back();
        }
        if (tok == ";") continue;
        if (tok == "," && k + 1 < tokens.size() && is_close(tokens[k + 1])) {
            // The count already includes this comma. In "x = (1,)" the bracket groups and the
            // count is 1, so the comma stays; "(1, 2,)" has 2 and "f(1,)" is a call, so both lose
            // theirs.
            bool tuple_comma = flags.python && !stack.empty() && stack.back().grouping && stack.back().commas == 1;
            if (!tuple_comma) continue;
        }
        out.push_back(tok);
    }
    return out;
}

// Puts the names of one import in order so that a reordered list compares equal: import { b, a }
// from "m" becomes the tokens import { a b } from "m". Names start after the first brace, or after
// the word import where there is none; tokens with neither, such as an include, come back
// unsorted.
std::vector<std::string> sort_import_names(std::span<const std::string> tokens, const FamilyFlags& flags) {
    std::vector<std::string> t = drop_optional_punctuation(tokens, flags);
    auto brace = std::find(t.begin(), t.end(), "{");
    size_t start;
    if (brace != t.end()) {
        start = static_cast<size_t>(brace - t.begin()) + 1;
    } else {
        auto imp = std::find(t.begin(), t.end(), "import");
        if (imp == t.end()) return t;
        start = static_cast<size_t>(imp - t.begin()) + 1;
    }
    size_t end = start;
    while (end < t.size() && t[end] != "}") ++end;
    std::vector<std::string> names;
    for (size_t i = start; i < end; ++i) {
        const std::string& tok = t[i];
        // Separators and parentheses go too, so a list wrapped in parentheses equals the same list
        // written bare.
        if (tok == "," || tok == "(" || tok == ")" || tok == "{") continue;
        names.push_back(tok);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(start));
    out.insert(out.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    out.insert(out.end(), t.begin() + static_cast<std::ptrdiff_t>(end), t.end());
    return out;
}

// Reduces one side of a run to the form that is compared. The context lines add no tokens of their
// own: they tell whether a docstring may follow, where the indentation starts and whether the
// neighbouring line continues a statement.
NormalizedSide normalize_change_side(std::span<const std::string> lines, const FamilyFlags& flags,
                                     const std::optional<std::string>& before,
                                     const std::optional<std::string>& after) {
    NormalizedSide side;
    bool def_header = false;
    std::vector<uint64_t> widths;
    if (before) {
        std::string_view b = trim_unicode_white_space(*before);
        // A run may begin right under a function or class header that did not change, and its
        // first line can then be a docstring.
        def_header = (b.starts_with("def ") || b.starts_with("async def ") || b.starts_with("class ")) &&
                     !b.empty() && b.back() == ':';
        // The context's indentation is ranked with the rest, so moving a line out of its block
        // shows even when it is the sole changed line.
        if (flags.indentation && !b.empty()) widths.push_back(indent_width(*before));
    }

    std::optional<std::string_view> docstring;
    bool in_block = false;
    int64_t depth = 0;
    std::optional<std::vector<std::string>> open_import;
    std::vector<std::string>& stream = side.tokens;

    // Closes the import being gathered; open_import must hold one.
    auto finish_import = [&] {
        side.import_groups.push_back(sort_import_names(*open_import, flags));
        open_import.reset();
    };

    for (const std::string& line : lines) {
        std::string_view lead = trim_start_unicode_white_space(line);
        if (docstring) {
            if (lead.find(*docstring) != std::string_view::npos) docstring.reset();
            continue;
        }
        if (flags.python && def_header && (lead.starts_with("\"\"\"") || lead.starts_with("'''"))) {
            std::string_view delim = lead.substr(0, 3);
            // The search skips the opening quotes, so a docstring that ends on its own line leaves
            // nothing open. Otherwise the following lines are skipped up to and including the one
            // with the same quotes.
            if (lead.substr(3).find(delim) == std::string_view::npos) docstring = delim == "\"\"\"" ? "\"\"\"" : "'''";
            def_header = false;
            continue;
        }
        std::vector<std::string> toks = tokenize_line(line, flags, in_block);
        // Leaving before def_header is set again lets blank and comment lines stand between a
        // header and its docstring.
        if (toks.empty()) continue;
        const std::string& first = toks.front();
        def_header = (first == "def" || first == "class" || first == "async") && toks.back() == ":";
        const bool at_top = depth == 0;
        // Lines that start inside brackets may be indented freely, so they are left out of the
        // ranks.
        if (at_top && flags.indentation) widths.push_back(indent_width(line));
        bool begins_import = false;
        if (at_top) {
            begins_import = first == "import" || (first == "#" && toks.size() > 1 && toks[1] == "include") ||
                            first == "use" || first == "from" || first == "require" ||
                            (first == "export" && std::find(toks.begin(), toks.end(), "from") != toks.end());
        }
        // In script languages a line that starts with a parenthesis, square bracket or backtick
        // joins the statement above unless that one was ended. This must be judged while the
        // semicolons are still in the stream.
        bool continues = at_top && flags.script_continuation &&
                         (first == "(" || first == "[" || first.starts_with("`")) && !stream.empty() &&
                         !ends_statement(stream);
        for (const std::string& t : toks) {
            if (is_open(t)) ++depth;
            else if (is_close(t)) --depth;
        }
        if (open_import || begins_import) {
            if (!open_import) open_import.emplace();
            open_import->insert(open_import->end(), toks.begin(), toks.end());
            // An import spread over several lines is gathered until its brackets balance. Setting
            // the depth to 0 keeps a surplus closing bracket from affecting the lines after it.
            if (depth <= 0) {
                finish_import();
                depth = 0;
            }
        } else {
            // The marker keeps a difference that dropping semicolons would erase: "a" followed by
            // "(b)" gives a, marker, (, b, ), while "a;" followed by "(b)" gives the same tokens
            // without the marker.
            if (continues) stream.push_back(kContinues);
            stream.insert(stream.end(), std::make_move_iterator(toks.begin()), std::make_move_iterator(toks.end()));
        }
    }
    // An import whose closing bracket lies beyond the run still counts as a group.
    if (open_import) finish_import();
    // The unchanged line after the run matters too: taking the semicolon from "a;" above a line
    // "(b)" joins the two, and the marker makes the sides differ.
    if (flags.script_continuation && after) {
        std::string_view a = trim_start_unicode_white_space(*after);
        if ((a.starts_with("(") || a.starts_with("[") || a.starts_with("`")) && !stream.empty() &&
            !ends_statement(stream)) {
            stream.push_back(kContinues);
        }
    }
    // Import lines compare as a sorted set of groups, apart from the code, so changing their order
    // or place is no difference.
    std::sort(side.import_groups.begin(), side.import_groups.end());
    std::vector<uint64_t> distinct = widths;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    side.indent_ranks.reserve(widths.size());
    // Each width becomes its place among the distinct widths: 4, 8, 4 gives 0, 1, 0, and so does
    // 2, 4, 2. Reindenting a file evenly thus compares equal, while a changed nesting does not.
    for (uint64_t w : widths) {
        side.indent_ranks.push_back(
            static_cast<uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), w) - distinct.begin()));
    }
    // This comes last because the continuation checks above look for the semicolons it removes.
    side.tokens = drop_optional_punctuation(stream, flags);
    return side;
}

namespace {

// The root-relative path of a file's part of the diff, read from its header lines alone.
std::string part_path(std::string_view part) {
    // Cutting at the first hunk header spares parsing the hunks; the newline before it is kept so
    // the last header line stays whole. A part without hunks is parsed in full.
    const size_t body = part.find("\n@@");
    const git::Patch header = git::parse_patch(part.substr(0, body == std::string_view::npos ? part.size() : body + 1));
    for (const git::PatchSection& section : header.sections) {
        if (section.has_new_header && section.new_name) return git::utf8_lossy(*section.new_name);
        if (section.has_old_header && section.old_name) return git::utf8_lossy(*section.old_name);
    }
    return {};
}

}  // namespace

// Summarizes the diff file by file within the size bounds. After a stop it still reads parts that
// fit a small byte allowance, so a late stop does not leave the result needlessly empty, and it
// reports what it skips.
std::vector<ChangeRun> summarize_bounded_diff_changes(StopToken& stop, std::string_view diff_text) {
    std::vector<ChangeRun> runs;
    size_t read_after_stop = 0;
    size_t named_after_stop = 0;
    uint64_t polled = 0;
    for (std::string_view part : bounded_change_text(diff_text, stop)) {
        // The parts are views into diff_text, so pointer arithmetic gives the offset where each
        // one ends. If text follows there that does not open another file, this file's part was
        // shortened.
        const size_t end = static_cast<size_t>(part.data() - diff_text.data()) + part.size();
        const bool cut = end < diff_text.size() && !diff_text.substr(end).starts_with("diff --git ");
        if (cut) {
            // A shortened part may end inside a line, which would read as a false change.
            // "+ab\n+cd" keeps "+ab\n"; a part with no newline becomes empty.
            const size_t last_line_end = part.rfind('\n');
            part = part.substr(0, last_line_end == std::string_view::npos ? 0 : last_line_end + 1);
        }
        if (!poll_run(stop, polled++, 1)) {
            // A skipped part does not use up the allowance, so a smaller one later may still be
            // read.
            if (read_after_stop + part.size() > SUMMARY_BYTES_AFTER_STOP) {
                // The files left out are named, as many as a result lists.
                if (named_after_stop < MAX_LIMITED_FILES) {
                    const LimitReason reason = stop.is_cancelled() ? LimitReason::Cancelled : LimitReason::Deadline;
                    record_file_limit(stop, reason, part_path(part));
                    ++named_after_stop;
                }
                continue;
            }
            read_after_stop += part.size();
        }
        // Recorded after the stop check, so a skipped file is not also reported as too large.
        if (cut) record_file_limit(stop, LimitReason::FileTooLarge, part_path(part));
        std::vector<ChangeRun> more = summarize_diff_changes(part);
        if (cut)
            for (ChangeRun& r : more) r.cut_short = true;
        runs.insert(runs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return runs;
}

// Both sides get the same context, so just the changed lines can make them differ. Adding a lone
// comment line is mechanical: it yields no tokens, and neither does the empty removed side.
bool is_mechanical_change(const ChangeRun& run) {
    FamilyFlags flags = family_flags_for_path(run.path);
    NormalizedSide removed = normalize_change_side(run.removed_lines, flags, run.before_context, run.after_context);
    NormalizedSide added = normalize_change_side(run.added_lines, flags, run.before_context, run.after_context);
    return removed == added;
}

bool matches_mechanical_line(std::string_view line) { return mechanical_line_pattern().is_match(line); }

ChangeClass change_reason(bool generated, bool has_hunks, bool multi_line_hunk, std::span<const std::string> lines,
                          bool mechanical) {
    using namespace change_classes;
    if (generated) return kGeneratedHeader;
    if (!has_hunks) return kNoHunks;
    // Lines are required here because a run without text would compare equal to itself and prove
    // nothing.
    if (!lines.empty() && mechanical) return kMechanical;
    // Tested before the version pattern, so a hunk of several lines is classed as multi-line even
    // if every line is a version edit.
    if (multi_line_hunk) return kMultiLine;
    // Must precede the test below, which holds for an empty list and would report version edits.
    if (lines.empty()) return kNoDiffText;
    // One line that does not match is enough to make the change an ordinary single-line one.
    if (std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return matches_mechanical_line(l); })) {
        return kVersionEdits;
    }
    return kSingleLine;
}

}  // namespace quarvel
