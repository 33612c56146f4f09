#include "impact/file_notes.hpp"

#include <algorithm>

#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "util/languages.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

// Bytes of oversized files' texts one run keeps for its definitions' searches.
constexpr uint64_t OVERSIZED_CACHE_BYTES = uint64_t{256} << 20;

std::optional<std::string> language_of(std::string_view path) {
    if (auto l = language_for_file(path)) return std::string(*l);
    return std::nullopt;
}

bool has_grammar(std::string_view path) {
    const LanguageSpec* spec = language_spec_for_path(path);
    return spec && grammar_language(spec->grammar_source()) != nullptr;
}

bool has_definition_kind(std::span<const Fragment* const> fragments) {
    for (const Fragment* f : fragments)
        if (is_definition_kind(f->kind)) return true;
    return false;
}

}  // namespace

bool contains_whole_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
        const size_t end = pos + word.size();
        if (pos > 0 && word_char_before(text, pos)) continue;
        if (end < text.size() && word_char_at(text, end)) continue;
        return true;
    }
    return false;
}

std::optional<UnanalysedFile> parse_note(const AnalysisInputs& in, std::string_view path, std::string_view rel,
                                         bool has_definition) {
    UnanalysedFile note{std::string(rel), language_of(rel), UnanalysedReason::NoGrammar, {}};
    if (!has_grammar(path)) return note;
    auto bytes = read_source_bytes(run_context_source(*in.run), path, in.root());
    if (!bytes) return std::nullopt;
    auto outcome = parse_outcome_cached(path, utf8_lossy(*bytes));
    if (!outcome || outcome->kind == ParseOutcome::Kind::Clean) return std::nullopt;
    if (outcome->kind == ParseOutcome::Kind::TimedOut) {
        note.reason = UnanalysedReason::ParseTimeout;
        return note;
    }
    note.reason = has_definition ? UnanalysedReason::ParsePartial : UnanalysedReason::ParseFailed;
    note.lines = outcome->lines;
    return note;
}

namespace {

// The lossy text of an oversized file, read once per run while the cache has room.
std::optional<std::string_view> oversized_text(const AnalysisInputs& in, const std::string& rel, FileNoteCache& cache,
                                               std::optional<std::string>& scratch) {
    if (auto it = cache.oversized_texts.find(rel); it != cache.oversized_texts.end()) {
        if (!it->second) return std::nullopt;
        return std::string_view(*it->second);
    }
    auto bytes = read_source_bytes(run_context_source(*in.run), join_repo_path(in.root(), rel).string(), in.root());
    std::optional<std::string> text;
    if (bytes) text = utf8_lossy(*bytes);
    const uint64_t size = text ? text->size() : 0;
    if (cache.oversized_bytes + size > OVERSIZED_CACHE_BYTES) {
        scratch = std::move(text);
        if (!scratch) return std::nullopt;
        return std::string_view(*scratch);
    }
    cache.oversized_bytes += size;
    auto& kept = cache.oversized_texts.emplace(rel, std::move(text)).first->second;
    if (!kept) return std::nullopt;
    return std::string_view(*kept);
}

}  // namespace

std::vector<UnanalysedFile> missed_caller_files(const AnalysisInputs& in, const Fragment& def, FileNoteCache& cache) {
    std::vector<UnanalysedFile> rows;
    if (!def.symbol) return rows;
    const RunContext& run = *in.run;
    const std::string name = unicode_lower(*def.symbol);
    StringSet listed;
    for (const auto& [path, identifiers] : in.files.identifiers) {
        if (!stop_check(run)) break;
        if (path == def.path() || !identifiers.contains(name) || !same_runtime_family(path, def.path())) continue;
        const bool has_def = has_definition_kind(in.files.fragments_of(path));
        if (!has_code_extension(path)) continue;
        auto cached = cache.parse_notes.find(path);
        if (cached == cache.parse_notes.end())
            cached = cache.parse_notes.emplace(path, parse_note(in, path, relative_path_lossy(in.root(), path), has_def))
                         .first;
        if (auto note = cached->second) {
            listed.insert(note->path);
            rows.push_back(std::move(*note));
        }
    }

    const std::string own_rel = relative_path_lossy(in.root(), std::string(def.path()));
    for (const auto& [path, reason] : limited_files_snapshot(run)) {
        if (reason != LimitReason::FileTooLarge || listed.contains(path) || path == own_rel) continue;
        if (!has_code_extension(path) || !same_runtime_family(path, def.path())) continue;
        if (!stop_check(run)) break;
        std::optional<std::string> scratch;
        const std::optional<std::string_view> text = oversized_text(in, path, cache, scratch);
        if (!text || !contains_whole_word(*text, *def.symbol)) continue;
        rows.push_back(UnanalysedFile{path, language_of(path), UnanalysedReason::TooLarge, {}});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UnanalysedFile& a, const UnanalysedFile& b) { return a.path < b.path; });
    return rows;
}

std::vector<UnanalysedFile> unanalysed_changed_files(const AnalysisInputs& in,
                                                     std::span<const std::string> changed_paths) {
    std::vector<UnanalysedFile> rows;
    const RunContext& run = *in.run;
    StringSet too_large;
    for (const auto& [path, reason] : limited_files_snapshot(run))
        if (reason == LimitReason::FileTooLarge) too_large.insert(path);
    // Files with fragments, keyed by root-relative path.
    StringMap<bool> has_definition;
    StringMap<std::string> stored_path;
    for (const auto& [path, fragments] : in.files.fragments) {
        const std::string rel = relative_path_lossy(in.root(), path);
        has_definition[rel] = has_definition_kind(fragments);
        stored_path.emplace(rel, path);
    }
    for (const std::string& rel : changed_paths) {
        if (!stop_check(run)) break;
        if (auto it = has_definition.find(rel); it != has_definition.end()) {
            if (!has_code_extension(rel)) continue;
            if (auto note = parse_note(in, stored_path.at(rel), rel, it->second)) rows.push_back(std::move(*note));
            continue;
        }
        if (!has_code_extension(rel)) continue;
        if (too_large.contains(rel)) {
            rows.push_back(UnanalysedFile{rel, language_of(rel), UnanalysedReason::TooLarge, {}});
            continue;
        }
        if (!read_source_bytes(run_context_source(run), join_repo_path(in.root(), rel).string(), in.root()))
            rows.push_back(UnanalysedFile{rel, language_of(rel), UnanalysedReason::Unreadable, {}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const UnanalysedFile& a, const UnanalysedFile& b) {
        if (a.language.has_value() != b.language.has_value()) return !a.language.has_value();
        if (a.language && *a.language != *b.language) return *a.language < *b.language;
        return a.path < b.path;
    });
    return rows;
}

}  // namespace quarvel::impact
