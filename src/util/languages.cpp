/*
 * Names the language of a file in two ways: from its path alone, through the language table and a
 * few name rules, or from the first bytes of its content. The path lookups meet in
 * language_row_for_file, which gives a table row that the other functions reduce to a key.
 * sniff_language decides only what the path leaves open, and an empty answer from it sends the
 * caller back to the path's answer. The patterns and the vocabulary are built on first use and
 * shared from then on.
 */
#include "languages.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "types.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"

namespace quarvel {
namespace {

const util::Regex& matlab_pattern() {
    static const util::Regex re(R"((?m)^\s*(?:function\b|%|classdef\b))");
    return re;
}

// A class must be followed by a colon or a brace, so a forward declaration such as "class Foo;"
// does not count as C++.
const util::Regex& cpp_pattern() {
    static const util::Regex re(
        R"((?m)^\s*(?:class\s+\w+\s*[:{]|namespace\s+\w+|template\s*<|using\s+namespace\b|(?:public|private|protected)\s*:))");
    return re;
}

// These marks veto MATLAB in sniff_language; they never produce a key themselves.
const util::Regex& objc_pattern() {
    static const util::Regex re(R"((?m)^\s*(?:#import\b|#include\b|@interface\b|@implementation\b|@protocol\b))");
    return re;
}

// The first `limit` bytes of a text, cut back to the nearest character boundary at or below it.
std::string_view head_of(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The early return above guarantees that text[end] exists. Bytes of the form 10xxxxxx continue
    // a character, so a limit falling on the second byte of a two-byte character moves back by one
    // and drops that character whole.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view key(LanguageId id) { return language(id).key; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string_view> sniff_shebang(std::string_view content) {
    // Only 128 bytes are looked at, so a file with one huge line costs no long scan.
    std::string_view head = head_of(content, 128);
    std::string_view line = util::first_line(head);
    if (line.size() < 2 || !line.starts_with("#!")) return std::nullopt;
    auto pieces = split_unicode_white_space(line.substr(2));
    // A bare "#!" has no words, and pieces[0] below needs one.
    if (pieces.empty()) return std::nullopt;
    std::string_view interpreter = pieces[0];
    if (auto slash = interpreter.rfind('/'); slash != std::string_view::npos) {
        interpreter = interpreter.substr(slash + 1);
    }
    std::string_view name = interpreter;
    if (interpreter == "env") {
        auto it = std::find_if(pieces.begin() + 1, pieces.end(),
                               [](std::string_view p) { return !p.starts_with('-'); });
        if (it == pieces.end()) return std::nullopt;
        name = *it;
    }
    while (!name.empty() && (is_ascii_digit(name.back()) || name.back() == '.')) name.remove_suffix(1);
    if (name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh") return key(LanguageId::bash);
    if (name == "ruby") return key(LanguageId::ruby);
    if (name == "perl") return key(LanguageId::perl);
    if (name == "node") return key(LanguageId::javascript);
    if (name == "python") return key(LanguageId::python);
    return std::nullopt;
}

}  // namespace

// The name is looked up as given, so the caller must have lower-cased it.
std::optional<std::string_view> language_for_file_name(std::string_view lowercased_name) {
    if (const LanguageRow* row = file_name_language(lowercased_name)) return row->key;
    return std::nullopt;
}

std::optional<std::string_view> language_for_extension(std::string_view dotted_lowercased_ext) {
    if (const LanguageRow* row = named_extension_language(dotted_lowercased_ext)) return row->key;
    return std::nullopt;
}

// The rules run from most to least specific and the first hit wins, so their order is part of the
// result.
const LanguageRow* language_row_for_file(std::string_view path) {
    auto name = util::last_normal_component(path);
    if (!name) return nullptr;
    // Compared before lower-casing: a file called "build" does not match this rule.
    if (*name == "BUILD" || *name == "WORKSPACE") return &language(LanguageId::bazel);
    std::string lower = unicode_lower(*name);
    if (const LanguageRow* row = file_name_language(lower)) return row;
    // ".env.production" and the like; "settings.env" is named by its extension.
    if (lower.starts_with(".env.")) return &language(LanguageId::dotenv);
    // The extension goes before the dockerfile prefix, so a name such as "dockerfile.py" follows
    // its extension if the table names it, while "Dockerfile.prod" can still reach the prefix
    // rule.
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        if (const LanguageRow* row = named_extension_language(ext)) return row;
    }
    if (lower.size() >= 10 && lower.starts_with("dockerfile")) return &language(LanguageId::dockerfile);
    return nullptr;
}

std::optional<std::string_view> language_for_file(std::string_view path) {
    if (const LanguageRow* row = language_row_for_file(path)) return row->key;
    return std::nullopt;
}

std::optional<std::string> get_language_for_file(std::string_view path) {
    auto key = language_for_file(path);
    if (!key) return std::nullopt;
    return std::string(*key);
}

std::optional<std::string_view> sniff_language(std::string_view path, std::string_view content) {
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        const auto hit = find_extension(ext);
        // Content is consulted only for extensions marked as sniffed; for others the path's answer
        // stands, whatever the file holds.
        if (!hit || !hit->extension->marks.has(Mark::sniffed)) return std::nullopt;
        switch (hit->language->id) {
            case LanguageId::objectivec: {  // Objective-C or MATLAB
                std::string_view head = head_of(content, 4096);
                // Objective-C is tested first because a line starting with "%" can also occur
                // there, for instance inside a block comment. A file with both kinds of mark keeps
                // the path's answer.
                if (objc_pattern().is_match(head)) return std::nullopt;
                if (matlab_pattern().is_match(head)) return key(LanguageId::matlab);
                return std::nullopt;
            }
            case LanguageId::c:  // a C or a C++ header
                if (cpp_pattern().is_match(head_of(content, 4096))) return key(LanguageId::cpp);
                return std::nullopt;
            case LanguageId::typescript: {  // TypeScript or a Qt translation file
                // Byte order marks are skipped in the view only, because the tests below look at
                // the very start of the text and would miss a tag behind one.
                std::string_view rest = content;
                while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
                if (rest.starts_with("<?xml") || rest.starts_with("<!DOCTYPE TS") || rest.starts_with("<TS")) {
                    return key(LanguageId::xml);
                }
                return std::nullopt;
            }
            default:
                return std::nullopt;
        }
    }
    // Reached only without an extension. A name the path rules already settle, such as "BUILD",
    // must not be overruled by a shebang.
    if (!language_sniffed_by_shebang(path)) return std::nullopt;
    return sniff_shebang(content);
}

// False for a ".h" path too, although sniff_language does read that content: this answers for the
// shebang alone.
bool language_sniffed_by_shebang(std::string_view path) {
    return util::lowercase_dot_extension(path).empty() && !language_for_file(path);
}

const std::vector<std::string_view>& file_language_vocabulary() {
    static const std::vector<std::string_view> vocabulary = [] {
        // The set drops keys that several rows share and leaves the rest in byte order, which the
        // returned list keeps.
        std::set<std::string_view> keys;
        for (const LanguageRow& row : language_rows()) {
            // A language whose extensions are all unnamed, and which has no file names, cannot
            // come out of the table lookups by path, so it is left out.
            const bool named = !row.file_names.empty() ||
                               std::any_of(row.extensions.begin(), row.extensions.end(),
                                           [](const Extension& e) { return e.named; });
            // MATLAB is named from the content of ".m" files alone.
            if (named || row.id == LanguageId::matlab) keys.insert(row.key);
        }
        return std::vector<std::string_view>(keys.begin(), keys.end());
    }();
    return vocabulary;
}

}  // namespace quarvel
