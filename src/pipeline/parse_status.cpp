/*
 * Sorts a file into one parse verdict by a row of checks, each costlier than the last: extension,
 * grammar, stop state, size, bytes and finally the parse. The first check that fails decides, so a
 * file that is not code is never read. The parse goes through the shared outcome cache with the
 * request's stop token.
 */
#include "pipeline/parse_status.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "git/source.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "util/path_text.hpp"
#include "util/types.hpp"
#include "util/vocabularies.hpp"
#include "util/request_services.hpp"

namespace quarvel {

FileParseStatus file_parse_status(std::string_view root, std::string_view relative, Request& run) {
    const std::string ext = util::lowercase_dot_extension(relative);
    if (ext.empty() || !CODE_EXTENSIONS().contains(ext)) return FileParseStatus::NotCode;
    const LanguageSpec* spec = language_spec_for_path(relative);
    if (!spec || !grammar_language(spec->name)) return FileParseStatus::NoGrammar;
    // A stopped request reads and parses nothing more (the read would start a git child for a text that
    // the request let go of, the parse would run a whole file).
    if (!stop_check(run.stop)) return FileParseStatus::Stopped;
    const std::string full = join_repo_path(std::filesystem::path(std::string(root)), relative).string();
    const uint64_t cap = run.stop.limits().max_changed_file_bytes;
    const SourceSnapshotPtr source = run.services.source();
    if (!source) {
        // Tested before the read so that an oversized file is not loaded. A failed lstat falls
        // through, and the read decides.
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > cap) return FileParseStatus::Unreadable;
    }
    auto bytes = read_source_bytes(git::git_of(run), full, root);
    // Tested again because a request with a source skips the lstat. A text of exactly `cap` bytes
    // still passes.
    if (!bytes || bytes->size() > cap) return FileParseStatus::Unreadable;
    auto outcome = parse_outcome_cached(relative, utf8_lossy(*bytes), &run.stop);
    // Must come before the next test: a parse cut short by the stop would otherwise be reported as
    // a missing grammar.
    if (!outcome && run.stop.stopped()) return FileParseStatus::Stopped;
    if (!outcome) return FileParseStatus::NoGrammar;
    switch (outcome->kind) {
        case ParseOutcome::Kind::Clean: return FileParseStatus::Clean;
        case ParseOutcome::Kind::ErrorLines: return FileParseStatus::ErrorLines;
        case ParseOutcome::Kind::TimedOut: return FileParseStatus::TimedOut;
    }
    return FileParseStatus::Clean;
}

}  // namespace quarvel
