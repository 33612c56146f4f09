// The bounded parallel parse driver: reads files through the run's source with a size cap, cuts each
// into fragments with the first parse strategy that yields any, bounds the fragments per file with a
// deterministic choice, shortens the long fragments of generated files, drops fragments already
// produced in the request, and stops between batches on the deadline, cancellation or the total
// byte budget. It never fails: what it skipped is recorded on the request.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/source.hpp"
#include "parse_cache.hpp"
#include "parsers/core.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace pool {
class TaskGroup;
}  // namespace pool

// Batches of files (each as large as the pool has workers) whose parsing may overlap: a new batch is read
// only when the batch this many places before it has been parsed. Stop checks still run before every
// batch is read; after a stop, at most the batches already in flight are completed.
inline constexpr size_t PARSE_WINDOW_BATCHES = 16;

// What reading one file for parsing gave (text, too large, unavailable, or stopped by a git limit).
using LoadedText = SourceTextOutcome;

// Reads one file (path text as the caller holds it) for parsing; called on the driver's thread unless the
// driver is told the loader may run on several threads at once.
using SourceLoader = std::function<LoadedText(std::string_view path)>;

// Parses `files` (paths joined to the repository root; the path text becomes every fragment's path)
// read at `revisions` (empty: the working tree) through `reader` (optional, held exclusively), adding
// the returned ids to `seen`. Changed files (`is_changed`) get the larger size and fragment caps and
// no total-byte check; fragments touching `hunks` are kept past the cap. With `saves`, the parse store's
// segment of the new parses (read by later processes only) is written by a task of that group, which the
// caller waits for, instead of before the fragments are returned.
[[nodiscard]] std::vector<Fragment> parse_files_within_budget(std::span<const std::string> files,
                                                              std::string_view root,
                                                              std::span<const std::string> revisions,
                                                              FragmentIdSet& seen, git::BlobBatchReader* reader,
                                                              bool is_changed, Request& context,
                                                              std::span<const HunkLines> hunks,
                                                              pool::TaskGroup* saves = nullptr);

// The same for any hunk record type (such as the change set's `Hunk`).
template <std::ranges::input_range R>
    requires(!std::same_as<std::ranges::range_value_t<R>, HunkLines>)
[[nodiscard]] std::vector<Fragment> parse_files_within_budget(std::span<const std::string> files,
                                                              std::string_view root,
                                                              std::span<const std::string> revisions,
                                                              FragmentIdSet& seen, git::BlobBatchReader* reader,
                                                              bool is_changed, Request& context,
                                                              const R& hunks, pool::TaskGroup* saves = nullptr) {
    auto lines = hunk_lines_of_all(hunks);
    return parse_files_within_budget(files, root, revisions, seen, reader, is_changed, context,
                                     std::span<const HunkLines>(lines), saves);
}

// The driver with an explicit file loader (the working-tree and revision reads replaced).
[[nodiscard]] std::vector<Fragment> parse_files_with_loader(std::span<const std::string> files,
                                                            std::string_view root, FragmentIdSet& seen,
                                                            bool is_changed, Request& context,
                                                            std::span<const HunkLines> hunks,
                                                            const SourceLoader& loader,
                                                            pool::TaskGroup* saves = nullptr);

// The fragments of one file that was read: strategy, per-file cap with its deterministic choice,
// generated-file truncation; `fragment_limited` for an over-cap file that is not generated. No token counts.
// The parse follows the run of `stop`.
[[nodiscard]] ParsedFile parse_file_fragments(const SharedString& path, std::string_view text, std::string_view root,
                                              bool is_changed, std::span<const HunkLines> hunks, StopToken& stop);

// parse_file_fragments, recording "fragment_limit" on the context for a limited file (path relative to
// `root`).
[[nodiscard]] std::vector<Fragment> parse_one_file(std::string_view path, std::string_view text,
                                                   std::string_view root, bool is_changed,
                                                   std::span<const HunkLines> hunks, Request& context);

namespace fragmentation_detail {
// The driver with an explicit look-ahead window (1: every batch is parsed before the next is read). With
// `parallel_reads` the files of a batch are read on the pool (the loader must allow it). Every file's
// fragments come with their token counts, through the run's parse store (a file with a hunk of its own is
// always parsed afresh); the store's segment is written by a task of `saves` when there is one.
[[nodiscard]] std::vector<Fragment> parse_files_windowed(std::span<const std::string> files, std::string_view root,
                                                         FragmentIdSet& seen, bool is_changed,
                                                         Request& context, std::span<const HunkLines> hunks,
                                                         const SourceLoader& loader, size_t window,
                                                         bool parallel_reads = false,
                                                         pool::TaskGroup* saves = nullptr);
// The over-cap choice: the `cap` longest fragments that are not priority fragments (stable by span),
// plus every priority fragment (generated-file headers, fragments touching a hunk of `path`), in id order.
[[nodiscard]] std::vector<Fragment> select_over_cap(std::vector<Fragment> fragments, uint64_t cap, bool generated,
                                                    std::string_view path, std::span<const HunkLines> hunks);
// Generated-file truncation: fragments of more than 30 lines whose content has more than 30 lines keep
// their first 30 lines and a marker line, with a new id and an immediate token count.
void truncate_generated(std::vector<Fragment>& fragments);
// Makes `count` parses of the driver's jobs, after the next `skip`, fail as if no memory were left (tests).
void fail_parses_for_tests(uint32_t count, uint32_t skip = 0) noexcept;
}  // namespace fragmentation_detail

}  // namespace quarvel
