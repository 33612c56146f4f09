/*
 * Holds the small text rules that the impact code shares: patterns for member lines and path
 * tokens, readers for annotations and imports, and helpers for symbol names, path components and
 * capped lists. They work on single lines or path pieces, so they apply across languages but know
 * nothing of the surrounding syntax. Each pattern is compiled at its first use and then kept for
 * the life of the program.
 */
#include "impact/vocabulary.hpp"

#include <algorithm>
#include <array>

#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

}  // namespace

// Accepts a name followed by a type, a value or a closing comma, as in "readonly id: string",
// "size = 3" or "**kwargs,". A line such as "return x" fails because none of these follows the
// first word.
const util::Regex& member_line_pattern() {
    static const util::Regex re(R"(^\s*(readonly\s+)?\*{0,2}[A-Za-z_$][\w$]*\s*(\??\s*:|=|,\s*$))");
    return re;
}

// Three forms leave a member optional: "name?: string", "name: int = 3" and "name = 3". A plain
// "name: int" does not match, nor does "name == 3", because the character after the first '=' may
// not be another one.
const util::Regex& defaulted_line_pattern() {
    static const util::Regex re(R"(^\s*(readonly\s+)?[A-Za-z_$][\w$]*\s*(\?\s*:[^=]*|:[^=]*=\s*\S.*|=\s*[^=\s].*)$)");
    return re;
}

// The middle class demands at least one letter, digit, '_' or '$', so runs of punctuation such as
// "..." or "--" are no tokens.
const util::Regex& path_token_pattern() {
    static const util::Regex re(R"([A-Za-z0-9_./@~$+-]*[A-Za-z0-9_$][A-Za-z0-9_./@~$+-]*)");
    return re;
}

// The result is empty for a file of no known language, so callers must not take two empty results
// for the same family.
std::string_view runtime_family(std::string_view path) {
    const LanguageRow* language = language_row_for_file(path);
    if (language == nullptr) return {};
    return language->runtime.empty() ? language->key : language->runtime;
}

void write_labelled_list(std::string& out, std::string_view label, std::span<const std::string> items, size_t limit,
                         uint64_t extra) {
    if (items.empty() && extra == 0) return;
    out.append(label).push_back('\n');
    const size_t shown = std::min(limit, items.size());
    for (size_t i = 0; i < shown; ++i) out.append("  - ").append(items[i]).push_back('\n');
    // Items cut off here are added to those the caller already left out: 7 items with a limit of 5
    // and an extra of 2 end in "and 4 more".
    const uint64_t rest = static_cast<uint64_t>(items.size() - shown) + extra;
    if (rest != 0) out.append("  - and ").append(std::to_string(rest)).append(" more\n");
}

// Without a '[' the search returns npos, and the whole text is kept.
std::string_view symbol_head(std::string_view text) noexcept { return text.substr(0, text.find('[')); }

// Each call resumes after the line last read and yields one name, "Bar" for "@org.foo.Bar(x)".
// Blank lines are passed over; the first other line ends the sequence for good.
std::optional<std::string> AnnotationNames::next() {
    if (done_) return std::nullopt;
    for (std::string_view line; lines_.next(line);) {
        const std::string_view trimmed = trim_unicode_white_space(line);
        if (trimmed.empty()) continue;
        if (!trimmed.starts_with('@')) break;
        std::string_view name = trimmed.substr(1);
        // The name ends at '(' or at the first white-space character.
        size_t end = 0;
        // If trimming the start of the remainder removes nothing, the next character is not white
        // space; this also covers white space outside ASCII.
        while (end < name.size() && name[end] != '(' &&
               trim_start_unicode_white_space(name.substr(end)).size() == name.size() - end)
            ++end;
        name = name.substr(0, end);
        // Done after the cut at '(', so dots inside the arguments cannot be mistaken for the
        // package separator.
        if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
        return std::string(name);
    }
    done_ = true;
    return std::nullopt;
}

bool imports_framework_name(std::string_view text, std::string_view name) {
    static constexpr std::string_view prefixes[] = {"jakarta.",     "org.springframework.", "javax.",
                                                    "io.micronaut.", "io.quarkus.",          "org.eclipse.microprofile."};
    util::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
        const std::string_view trimmed = trim_unicode_white_space(line);
        if (!trimmed.starts_with("import ")) continue;
        std::string_view path = trimmed.substr(7);
        while (path.ends_with(';')) path.remove_suffix(1);
        path = trim_unicode_white_space(path);
        // An alias is cut off, so the imported name is compared and not the local one.
        if (const size_t as = path.find(" as "); as != std::string_view::npos) path = path.substr(0, as);
        const bool framework = std::any_of(std::begin(prefixes), std::end(prefixes),
                                           [&](std::string_view p) { return path.starts_with(p); });
        if (!framework) continue;
        // A wildcard import does not list its names, so any name is taken as possibly imported.
        if (path.ends_with(".*")) return true;
        // The dot before the name is required: "jakarta.ws.rs.Path" imports "Path", but
        // "jakarta.x.MyPath" does not.
        if (path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

// Components are lowered before the lookup, so the names must be in lower case to match. For
// "src/Billing/x", "src" is skipped as too general and "billing" is looked up.
bool any_path_component_matches(const StringSet& names, std::string_view path) {
    static constexpr std::string_view skipped[] = {"src",   "lib",    "app",     "pkg",     "cmd",
                                                   "main",  "java",   "test",    "scala",   "tests",
                                                   "kotlin", "source", "include", "sources", "internal"};
    for (std::string_view component : util::walker_components(path)) {
        if (!valid_utf8(component)) continue;
        const std::string lower = unicode_lower(component);
        if (lower.size() < 2) continue;
        if (std::find(std::begin(skipped), std::end(skipped), lower) != std::end(skipped)) continue;
        if (names.contains(lower)) return true;
    }
    return false;
}

}  // namespace quarvel::impact
