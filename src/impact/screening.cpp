/*
 * Judges from the diff hunks that touch a definition how much its change matters to callers. One
 * verdict says that lines were merely moved or laid out anew, another that existing calls still
 * fit, and a last step gathers these and other facts about the definition. Both verdicts need
 * every touching hunk to pass, and no hunks at all gives false. Layout verdicts are cached by hunk
 * address, so the hunks must stay in place while the cache is in use.
 */
#include "impact/screening.hpp"

#include "edges/file_index.hpp"
#include "facts/bindings.hpp"
#include "impact/definition_shape.hpp"
#include "impact/signature_pieces.hpp"
#include "impact/vocabulary.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/lines.hpp"

namespace quarvel::impact {
namespace {

// The non-blank lines, each without its trailing white space.
std::vector<std::string_view> kept_lines(std::span<const std::string> lines) {
    // The views point into the strings of `lines`, which must outlive the result. Leading white
    // space is kept, so a block indented differently does not count as the same block.
    std::vector<std::string_view> out;
    for (const std::string& l : lines) {
        const std::string_view t = trim_end_unicode_white_space(l);
        if (!trim_unicode_white_space(t).empty()) out.push_back(t);
    }
    return out;
}

// A file's path and a block of its kept lines as one key (a line holds no newline).
std::string block_key(std::string_view path, std::span<const std::string_view> lines) {
    std::string key(path);
    key.push_back('\0');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) key.push_back('\n');
        key.append(lines[i]);
    }
    return key;
}

bool removes_only(const ChangeRun& h) { return h.added_count == 0 && h.added_lines.empty(); }
bool adds_only(const ChangeRun& h) { return h.removed_count == 0 && h.removed_lines.empty(); }

// `n=3` can count as optional by its default and `x?: number` by its mark. `cb: () => void` does
// not pass, as the `=` of an arrow is no default. The prefixes are tested at the first character,
// so a leading space would hide them.
bool optional_parameter(std::string_view p) {
    if (p.empty()) return false;
    if (p.find('=') != std::string_view::npos && p.find("=>") == std::string_view::npos && !is_required_field_default(p))
        return true;
    return p.find("?:") != std::string_view::npos || p.front() == '*' || p.starts_with("...");
}

std::string joined(std::span<const std::string> lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// `def f(a, b):` replaced by `def f(a, b, c=0):` passes: what surrounds the parameters is equal,
// the first two match in order, and the third is optional. The hunk must lie wholly within the
// definition's head.
bool removal_hunk_compatible(const ChangeRun& h, uint32_t first, uint32_t last, const Fragment& def, uint64_t head_end) {
    if (first < def.start_line() || last >= head_end) return false;
    auto old_sig = split_signature(joined(h.removed_lines));
    auto new_sig = split_signature(joined(h.added_lines));
    if (!old_sig || !new_sig) return false;
    if (old_sig->head != new_sig->head || old_sig->tail != new_sig->tail) return false;
    // Strictly more parameters are required, which also keeps the index into the new list in range
    // in the loop below.
    if (new_sig->params.size() <= old_sig->params.size()) return false;
    for (size_t i = 0; i < old_sig->params.size(); ++i)
        if (old_sig->params[i] != new_sig->params[i]) return false;
    for (size_t i = old_sig->params.size(); i < new_sig->params.size(); ++i)
        if (!optional_parameter(new_sig->params[i])) return false;
    return true;
}

bool insertion_hunk_compatible(const ChangeRun& h, uint32_t last, const Fragment& def, uint64_t head_end) {
    // The first non-blank content line after the inserted block.
    std::optional<std::string_view> following;
    util::LineReader reader(def.content_view(), util::LineCr::AtLineEnd);
    uint64_t number = def.start_line();
    for (std::string_view line; reader.next(line); ++number) {
        if (number < uint64_t{last} + 1) continue;
        if (trim_unicode_white_space(line).empty()) continue;
        following = line;
        break;
    }
    const bool type_like =
        def.kind == FragmentKind::Class || def.kind == FragmentKind::Struct || def.kind == FragmentKind::Interface;
    // Outside a type, an insertion must end within the head, where parameters stand; a type may
    // also gain defaulted lines in its body.
    if (!type_like && last >= head_end) return false;
    // An entry put in front of existing members could shift arguments that callers pass by
    // position.
    if (following && member_line_pattern().is_match(*following)) return false;
    for (const std::string& line : h.added_lines) {
        if (trim_unicode_white_space(line).empty()) continue;
        const std::string_view body = trim_start_unicode_white_space(line);
        if (body.starts_with("__")) return false;
        if (!defaulted_line_pattern().is_match(line)) return false;
        if (line.find("=>") != std::string::npos || is_required_field_default(line)) return false;
    }
    return true;
}

}  // namespace

bool is_layout_only_change(std::span<const ChangeRun* const> touching, std::span<const ChangeRun> hunks) {
    return LayoutVerdicts(hunks).layout_only(touching);
}

// The whole added block must equal a whole block removed in the same path, blank lines and
// trailing white space aside. The index of removed blocks is built on first use and is not used up
// by a match, so two equal insertions can both match one removal.
bool LayoutVerdicts::is_moved_in(const ChangeRun& h) {
    if (!adds_only(h)) return false;
    const std::vector<std::string_view> added = kept_lines(h.added_lines);
    if (added.empty()) return false;
    if (!removed_blocks_) {
        removed_blocks_.emplace();
        for (const ChangeRun& other : hunks_)
            if (removes_only(other)) removed_blocks_->insert(block_key(other.path, kept_lines(other.removed_lines)));
    }
    return removed_blocks_->contains(block_key(h.path, added));
}

bool LayoutVerdicts::layout_only(std::span<const ChangeRun* const> touching) {
    if (touching.empty()) return false;
    for (const ChangeRun* h : touching) {
        // The false placed here is a placeholder, replaced at once for a fresh hunk; a hunk shared
        // by several definitions is judged once.
        auto [it, fresh] = verdicts_.try_emplace(h, false);
        if (fresh) it->second = is_mechanical_change(*h) || is_moved_in(*h);
        if (!it->second) return false;
    }
    return true;
}

bool is_compatible_change(const Fragment& def, std::span<const ChangeRun* const> touching) {
    if (touching.empty()) return false;
    const uint64_t head_end = uint64_t{def.start_line()} + util::count_lines(signature_head(def.content_view()));
    for (const ChangeRun* h : touching) {
        uint32_t first = h->new_start;
        uint32_t last = first + h->added_count - 1;
        if (h->added_count == 0) {
            if (first == 0) first = 1;
            last = first;
        }
        const bool removes = h->removed_count > 0 || !h->removed_lines.empty();
        const bool ok = removes ? removal_hunk_compatible(*h, first, last, def, head_end)
                                : insertion_hunk_compatible(*h, last, def, head_end);
        if (!ok) return false;
    }
    return true;
}

// The order matters: `has_binding_model` decides whether `constructed` is looked up, and both
// decide whether the name is checked for ambiguity.
DefinitionFacts definition_facts(const AnalysisInputs& in, const Fragment& def,
                                 std::span<const ChangeRun* const> touching) {
    DefinitionFacts facts;
    facts.compatible_change = !in.symbol_mode() && is_compatible_change(def, touching);
    facts.is_member = is_member_definition(def, in.files.holders_of(def.path()));
    const std::string stem = edges::file_stem_string(def.path());
    if (is_valid_utf8(stem)) facts.file_stem = stem;
    facts.definition_language = std::string(language_for_file(def.path()).value_or(std::string_view{}));
    if (def.symbol) {
        const BindingLanguage bl = binding_language_for_path(def.path());
        facts.has_binding_model = bl == BindingLanguage::Python || bl == BindingLanguage::JavaScript ||
                                  util::path_of(def.path(), {LanguageId::kotlin, LanguageId::go});
    }
    if (!facts.has_binding_model) facts.constructed = constructed_type(in, def);
    const bool path_form_query = in.symbol && in.symbol->find(':') != std::string::npos;
    // A query holding a colon skips this check. Otherwise a count of 3 makes the name ambiguous,
    // while 2 does not.
    if (!facts.has_binding_model && def.symbol && !path_form_query && !facts.constructed)
        facts.ambiguous_name = in.name_count(facts.definition_language, *def.symbol, def.kind) >= 3;
    return facts;
}

}  // namespace quarvel::impact
