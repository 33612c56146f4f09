#include "impact/file_notes.hpp"

#include <algorithm>

#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "util/bounded_cache.hpp"
#include "util/file_stamp.hpp"
#include "util/languages.hpp"
#include "util/literal_matcher.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// How many names, and how many name occurrences in a text, go between two polls of the run.
constexpr uint64_t NAME_POLL_STRIDE = 1024;
constexpr uint64_t OCCURRENCE_POLL_STRIDE = 4096;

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

std::vector<uint32_t> whole_words_named(std::string_view text, std::span<const std::string> names, Request& run) {
    std::vector<uint32_t> out;
    // One pass over the text for every name at once; a name is named at an occurrence of its exact bytes
    // with no word character on either side.
    const std::optional<util::LiteralMatcher> matcher =
        names.size() > 1 ? util::LiteralMatcher::build(names) : std::nullopt;
    if (!matcher) {
        for (uint32_t k = 0; k < names.size(); ++k) {
            if (!stop_check(run.stop)) break;
            if (contains_whole_word(text, names[k])) out.push_back(k);
        }
        return out;
    }
    std::vector<char> named(names.size(), 0);
    uint64_t seen = 0;
    matcher->for_each(text, [&](const util::LiteralOccurrence& o) {
        if (!poll_run(run.stop, seen++, OCCURRENCE_POLL_STRIDE)) return false;
        if (named[o.pattern] != 0 || text.substr(o.begin, o.end - o.begin) != names[o.pattern]) return true;
        if ((o.begin > 0 && word_char_before(text, o.begin)) || (o.end < text.size() && word_char_at(text, o.end)))
            return true;
        named[o.pattern] = 1;
        return true;
    });
    for (uint32_t k = 0; k < names.size(); ++k)
        if (named[k] != 0) out.push_back(k);
    return out;
}

std::optional<UnanalysedFile> parse_note(const AnalysisInputs& in, std::string_view path, std::string_view rel,
                                         bool has_definition) {
    UnanalysedFile note{std::string(rel), language_of(rel), UnanalysedReason::NoGrammar, {}};
    if (!has_grammar(path)) return note;
    auto bytes = read_source_bytes(git::git_of(*in.run), path, in.root());
    if (!bytes) return std::nullopt;
    auto outcome = parse_outcome_cached(path, utf8_lossy(*bytes), &in.run->stop);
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

// The indices of the names the file's text names as whole words (those searched before the run stopped);
// none when it cannot be read.
std::optional<std::vector<uint32_t>> names_in_file(const AnalysisInputs& in, const std::string& rel,
                                                   std::span<const std::string> names) {
    auto bytes = read_source_bytes(git::git_of(*in.run), join_repo_path(in.root(), rel).string(), in.root());
    if (!bytes) return std::nullopt;
    // Text that is UTF-8 already is searched as read.
    std::string lossy;
    if (!is_valid_utf8(*bytes)) lossy = utf8_lossy(*bytes);
    const std::string_view text = lossy.empty() ? std::string_view(*bytes) : std::string_view(lossy);
    return whole_words_named(text, names, *in.run);
}

// What the working tree's oversized files were searched for, kept between requests under each file's stamp
// (util/file_stamp.hpp): per name, whether the file's text names it as a whole word.
constexpr size_t MAX_KEPT_OVERSIZED_FILES = 65536;
using OversizedSearches = util::BoundedCache<StringMap<bool>, std::string>;

OversizedSearches& oversized_searches() {
    static OversizedSearches kept(MAX_KEPT_OVERSIZED_FILES - 1);
    return kept;
}

// names_in_file for an oversized file: from what an earlier request found in the same bytes, else read and
// kept. A revision's files are always read.
std::optional<std::vector<uint32_t>> names_in_oversized_file(const AnalysisInputs& in, const std::string& rel,
                                                             std::span<const std::string> names) {
    if (in.run->services.source()) return names_in_file(in, rel, names);
    const std::string path = join_repo_path(in.root(), rel).string();
    FileStamper before;
    const std::string stamp = before.stamp(path);
    if (before.settled) {
        std::optional<std::vector<uint32_t>> known;
        oversized_searches().visit(path, stamp, [&](const StringMap<bool>& named) {
            std::vector<uint32_t> out;
            for (uint32_t k = 0; k < names.size(); ++k) {
                auto n = named.find(names[k]);
                if (n == named.end()) return;
                if (n->second) out.push_back(k);
            }
            known = std::move(out);
        });
        if (known) return known;
    }
    std::optional<std::vector<uint32_t>> found = names_in_file(in, rel, names);
    // Kept only when every name was searched in bytes that did not change while they were read.
    if (!found || !before.settled || !stop_check(in.run->stop)) return found;
    FileStamper after;
    if (after.stamp(path) != stamp || !after.settled) return found;
    oversized_searches().update(path, stamp, [&](StringMap<bool>& named) {
        for (uint32_t k = 0; k < names.size(); ++k)
            named.insert_or_assign(names[k], std::binary_search(found->begin(), found->end(), k));
        return true;
    });
    return found;
}

// Which of the run's names each oversized code file of the run's limits names: every file read once, side
// by side, its text not kept.
StringMap<std::vector<uint32_t>> oversized_names(const AnalysisInputs& in, std::span<const std::string> names) {
    Request& run = *in.run;
    std::vector<std::string> files;
    for (auto& [path, reason] : limited_files_snapshot(run.stop))
        if (reason == LimitReason::FileTooLarge && has_code_extension(path)) files.push_back(std::move(path));
    std::vector<std::optional<std::vector<uint32_t>>> found(files.size());
    std::vector<char> read(files.size(), 0);
    pool::parallel_for(files.size(), [&](size_t k) {
        if (!stop_check(run.stop)) return;
        found[k] = names_in_oversized_file(in, files[k], names);
        read[k] = 1;
    });
    StringMap<std::vector<uint32_t>> out;
    for (size_t k = 0; k < files.size(); ++k)
        if (read[k]) out.insert_or_assign(std::move(files[k]), found[k].value_or(std::vector<uint32_t>{}));
    return out;
}

}  // namespace

void set_definition_names(FileNoteCache& cache, std::span<const Fragment* const> definitions, Request& run) {
    for (size_t k = 0; k < definitions.size(); ++k) {
        if (!poll_run(run.stop, k, NAME_POLL_STRIDE)) break;
        const Fragment& def = *definitions[k];
        if (!def.symbol || !cache.name_index.emplace(*def.symbol, static_cast<uint32_t>(cache.names.size())).second)
            continue;
        cache.names.push_back(*def.symbol);
    }
}

std::vector<UnanalysedFile> missed_caller_files(const AnalysisInputs& in, const Fragment& def, FileNoteCache& cache) {
    std::vector<UnanalysedFile> rows;
    if (!def.symbol) return rows;
    Request& run = *in.run;
    const std::string name = unicode_lower(*def.symbol);
    StringSet listed;
    for (const auto& [path, identifiers] : in.files.identifiers) {
        if (!stop_check(run.stop)) break;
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
    // The run's names are searched in every oversized file at the first definition; a file the limits
    // gained since, or a name the run did not list, is searched now.
    if (!cache.oversized_names) cache.oversized_names = oversized_names(in, cache.names);
    const auto name_at = cache.name_index.find(*def.symbol);
    const std::string_view symbol = *def.symbol;
    for (const auto& [path, reason] : limited_files_snapshot(run.stop)) {
        if (reason != LimitReason::FileTooLarge || listed.contains(path) || path == own_rel) continue;
        if (!has_code_extension(path) || !same_runtime_family(path, def.path())) continue;
        if (!stop_check(run.stop)) break;
        bool named = false;
        auto known = cache.oversized_names->find(path);
        if (known != cache.oversized_names->end() && name_at != cache.name_index.end()) {
            named = std::binary_search(known->second.begin(), known->second.end(), name_at->second);
        } else {
            const std::string own(symbol);
            const auto found = names_in_oversized_file(in, path, std::span<const std::string>(&own, 1));
            named = found && !found->empty();
        }
        if (named) rows.push_back(UnanalysedFile{path, language_of(path), UnanalysedReason::TooLarge, {}});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UnanalysedFile& a, const UnanalysedFile& b) { return a.path < b.path; });
    return rows;
}

std::vector<UnanalysedFile> unanalysed_changed_files(const AnalysisInputs& in,
                                                     std::span<const std::string> changed_paths) {
    std::vector<UnanalysedFile> rows;
    Request& run = *in.run;
    StringSet too_large;
    for (const auto& [path, reason] : limited_files_snapshot(run.stop))
        if (reason == LimitReason::FileTooLarge) too_large.insert(path);
    // Files with fragments, keyed by root-relative path.
    StringMap<bool> has_definition;
    StringMap<std::string> stored_path;
    uint64_t step = 0;
    for (const auto& [path, fragments] : in.files.fragments) {
        // A stopped run lists no file: the loop below stops at once.
        if (!poll_run(run.stop, step++, IMPACT_POLL_STRIDE)) return rows;
        const std::string rel = relative_path_lossy(in.root(), path);
        has_definition[rel] = has_definition_kind(fragments);
        stored_path.emplace(rel, path);
    }
    for (const std::string& rel : changed_paths) {
        if (!stop_check(run.stop)) break;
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
        if (!read_source_bytes(git::git_of(run), join_repo_path(in.root(), rel).string(), in.root()))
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
