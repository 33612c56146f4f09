/*
 * Derives facts and notes about one changed definition: how many commits touched its lines, which
 * Rust trait it belongs to, whether its public signature is new, and whether its name is
 * ambiguous. The answers come from git output, source text and textual signature comparison rather
 * than from a parse tree. The public API check goes through a cache of base-revision texts, which
 * the caller passes in again for each definition so that a file's old text is fetched and indexed
 * once.
 */
#include "impact/definition_notes.hpp"

#include <vector>

#include "git/listing.hpp"
#include "git/range.hpp"
#include "impact/definition_shape.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/predicates.hpp"
#include "impact/public_api.hpp"
#include "impact/signature_pieces.hpp"
#include "git/runner.hpp"
#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/markdown.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"

namespace quarvel::impact {

// Counts distinct ids, so a repeated one adds nothing. Lines that are not exactly 40 or 64 hex
// digits after trimming, the lengths of SHA-1 and SHA-256 ids, are skipped, which lets other
// output pass through harmlessly.
uint64_t count_commit_ids(std::string_view output) {
    StringSet ids;
    util::LineReader reader(output, util::LineCr::BeforeNewline);
    for (std::string_view line; reader.next(line);) {
        const std::string_view t = trim_unicode_white_space(line);
        if (t.size() != 40 && t.size() != 64) continue;
        bool hex = true;
        for (char c : t) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex) ids.insert(std::string(t));
    }
    return ids.size();
}

// Zero means either no commits or no answer: a missing range, a passed deadline, a rejected
// revision and a failed git run all give it. Since each call may start a git process, definitions
// at position 50 and beyond are not looked up.
uint64_t count_definition_commits(const AnalysisInputs& in, const Fragment& def, size_t position) {
    if (!in.commit_range || position >= 50) return 0;
    if (in.deadline && std::chrono::steady_clock::now() >= *in.deadline) return 0;
    const auto& [base, head] = *in.commit_range;
    if (!git::validate_revision(base) || !git::validate_revision(head)) return 0;
    const std::string rel = relative_path_lossy(in.root(), std::string(def.path()));
    const std::vector<std::string> args = {
        "log",
        "--format=%H",
        "--no-patch",
        "-L",
        std::to_string(def.start_line()) + "," + std::to_string(def.end_line()) + ":" + rel,
        "--end-of-options",
        base + ".." + head,
    };
    auto out = git::run_git(git::git_of(*in.run), in.root(), args);
    if (!out) return 0;
    return count_commit_ids(*out);
}

namespace {

size_t leading_ws(std::string_view line) { return line.size() - trim_start_unicode_white_space(line).size(); }

// A leading "<...>" removed, nested brackets counted; a '>' after '-' does not close.
std::string_view drop_generic_prefix(std::string_view t) {
    // Depth tracking makes "<T: Into<U>> Show" lose its whole prefix and give "Show". In "<F: Fn()
    // -> i32> Run" the arrow's '>' is passed over, so the prefix ends at the next one. Unbalanced
    // brackets return the text unchanged.
    if (t.empty() || t.front() != '<') return t;
    int depth = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '<') {
            ++depth;
        } else if (t[i] == '>' && !(i > 0 && t[i - 1] == '-')) {
            if (--depth == 0) return trim_start_unicode_white_space(t.substr(i + 1));
        }
    }
    return t;
}

}  // namespace

std::optional<std::string> trait_name_of_head(std::string_view line) {
    std::string_view t = trim_unicode_white_space(line);
    if (t.starts_with("pub ")) t.remove_prefix(4);
    if (t.starts_with("unsafe ")) t.remove_prefix(7);
    std::string_view name;
    if (t.starts_with("impl")) {
        // An impl block without " for " is an inherent one and names no trait.
        const size_t f = t.find(" for ");
        if (f == std::string_view::npos) return std::nullopt;
        std::string_view s = trim_unicode_white_space(t.substr(4, f - 4));
        name = drop_generic_prefix(s);
    } else if (t.starts_with("trait ")) {
        name = t.substr(6);
    } else {
        return std::nullopt;
    }
    // Cutting at '<' comes before the search for "::", so a path inside generic arguments cannot
    // be mistaken for the trait's own. The single-colon cut must come last: "fmt::Display" has to
    // become "Display" first, or it would shrink to "fmt". That last cut turns "Shape:" from
    // "trait Shape: Debug" into "Shape".
    name = name.substr(0, std::min({name.find(' '), name.find('{'), name.find('<')}));
    if (size_t p = name.rfind("::"); p != std::string_view::npos) name = name.substr(p + 2);
    name = name.substr(0, name.find(':'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> rust_trait_note(const AnalysisInputs& in, const Fragment& def) {
    if (!def.path().ends_with(main_extension(LanguageId::rust))) return std::nullopt;
    auto bytes = read_source_bytes(git::git_of(*in.run), def.path(), in.root());
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    const std::vector<std::string_view> lines = util::split_lines(*bytes);
    // Line numbers are 1-based; a zero is treated as the first line.
    size_t index = def.start_line() == 0 ? 0 : def.start_line() - 1;
    if (index >= lines.size()) return std::nullopt;
    if (def.start_line() >= 2 && leading_ws(lines[index]) > 0) {
        const size_t indent = leading_ws(lines[index]);
        // Climbs to the nearest non-blank line with less indentation, taken as the head of the
        // enclosing block: a method indented by 4 reaches its "impl" line at 0. If that line is no
        // trait or trait impl head, there is no note.
        for (size_t i = index; i-- > 0;) {
            if (trim_unicode_white_space(lines[i]).empty()) continue;
            if (leading_ws(lines[i]) < indent) {
                index = i;
                break;
            }
        }
    }
    auto name = trait_name_of_head(lines[index]);
    if (!name) return std::nullopt;
    return "implements " + util::code_span(*name) + "; calls through " + util::code_span("dyn " + *name) +
           " or a generic bound are not resolved";
}

namespace {

// A byte of a word of the signature index: an ASCII letter, digit or '_', or any byte of a non-ASCII
// character (white space is already one ASCII space in a normalised text).
bool is_word_byte(char c) noexcept {
    // Setting bit 0x20 folds upper-case ASCII letters onto lower case, so one range test covers
    // both.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

// Calls `each(start, length)` for every word of the text, in order.
template <class Each>
void for_each_word(std::string_view text, Each&& each) {
    for (size_t i = 0; i < text.size();) {
        if (!is_word_byte(text[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && is_word_byte(text[i])) ++i;
        each(start, i - start);
    }
}

}  // namespace

// Tells whether the signature occurs anywhere in the base revision's file, both with white space
// collapsed; the signature must arrive already collapsed. No value means the old text could not be
// had. That failure is cached as an empty slot, so git is not asked again for the path.
std::optional<bool> BaseSignatureTexts::contains(const AnalysisInputs& in, std::string_view rel,
                                                 std::string_view signature) {
    auto [slot, fresh] = texts_.try_emplace(std::string(rel));
    if (fresh) {
        if (auto old = git::show_file_text(git::git_of(*in.run), in.root(), in.base_revision, rel)) {
            Text& text = slot->second.emplace();
            text.normalised = collapse_unicode_white_space(*old);
            const std::string_view normalised = text.normalised;
            for_each_word(normalised, [&](size_t start, size_t length) {
                const std::string_view word = normalised.substr(start, length);
                auto it = text.words.find(word);
                if (it == text.words.end()) it = text.words.try_emplace(std::string(word)).first;
                it->second.push_back(start);
            });
        }
    }
    if (!slot->second) return std::nullopt;
    const Text& text = *slot->second;
    // A word of the signature with a non-word byte of the signature on each side stands, wherever the
    // signature occurs, as a whole word of the text at the same distance from the signature's start: only
    // the places of that word (the signature's rarest such word) are compared.
    const std::vector<size_t>* places = nullptr;
    size_t offset = 0;
    for_each_word(signature, [&](size_t start, size_t length) {
        // The first and last words are left out when they touch the signature's ends, because in
        // the text they may be part of a longer word, which the index lists under another key.
        if (start == 0 || start + length == signature.size()) return;
        // A word absent from the text gets this empty list, which beats any other and makes the
        // answer false without a comparison. It is static because its address outlives the lambda
        // call.
        static const std::vector<size_t> none;
        const auto it = text.words.find(signature.substr(start, length));
        const std::vector<size_t>* found = it == text.words.end() ? &none : &it->second;
        // In "int add(int a, int b)" the word "add" has offset 4. If it occurs once, at 100, only
        // the text from 96 is compared.
        if (!places || found->size() < places->size()) places = found, offset = start;
    });
    // A signature such as "run()" has no inner word to look up, so the whole text is searched.
    if (!places) return text.normalised.find(signature) != std::string::npos;
    // The offset test keeps the unsigned subtraction from wrapping when the word stands too near
    // the start of the text.
    for (const size_t at : *places)
        if (at >= offset && text.normalised.compare(at - offset, signature.size(), signature) == 0) return true;
    return false;
}

// Reports a change when the current signature is not found in the old file, so a definition merely
// moved within its file counts as unchanged. An empty signature or an unavailable old text counts
// as changed. Kotlin files are decided by the resolver alone, and a null one gives false.
// Visibility is tested first, so non-public definitions cost no lookup of the old text.
bool public_api_changed(const AnalysisInputs& in, const Fragment& def, BaseSignatureTexts& base,
                        KotlinResolver* kotlin) {
    if (is_kotlin_path(def.path()))
        return kotlin && kotlin_public_api_changed(*kotlin, in.root(), in.base_revision, def);
    const std::string_view body = strip_leading_decorators(def.content_view());
    const std::string_view header = trim_start_unicode_white_space(util::first_line(body));
    const std::string_view name = def.symbol ? std::string_view(*def.symbol) : std::string_view{};
    if (!is_public_api(def.path(), name, header) || !rust_module_is_public(*in.run, def.path())) return false;
    const std::string signature = collapse_unicode_white_space(signature_head(def.content_view()));
    if (signature.empty()) return true;
    const std::string rel = relative_path_lossy(in.root(), std::string(def.path()));
    const std::optional<bool> found = base.contains(in, rel, signature);
    return !found || !*found;
}

// The definition must have a symbol, which is dereferenced unchecked. The count covers definitions
// of the same language, name and kind.
std::string ambiguous_name_note(const AnalysisInputs& in, const Fragment& def, const DefinitionFacts& facts) {
    const std::string& name = *def.symbol;
    const uint64_t count = in.name_count(facts.definition_language, name, def.kind);
    return util::code_span(name) + " has " + std::to_string(count) + " " + facts.definition_language +
           " definitions and this language has no binding model here";
}

}  // namespace quarvel::impact
