// Reuse of parsed files across requests. What parsing one file gives (its fragments with their token
// counts, and whether the fragment cap cut it) depends only on the engine's code, its parse settings,
// whether the file is a changed one, the path text, the path inside its repository (which says whether the
// file is generated) and the text itself (and, for a changed file the fragment cap cut, its hunks); it is
// kept under a key made of exactly these, the text named by the git blob id of its bytes.
// Entries live in memory for the process (bounded, oldest first out) and on disk beside the token corpus
// cache: a driver run that parsed files the disk did not hold writes their entries as one segment file
// (util/cache_files), not one file per parsed file. Segments are private, written to a temporary name and
// renamed into place, merged when the folder holds many and trimmed oldest first towards a byte budget; a
// process reads the segments' indexes when it first looks a key up in a run and each entry is checked whole
// on reading (a damaged, truncated or foreign one is a miss). A directory that is not private, or that holds
// a segment another user owns or may write, is neither read nor written in the run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/core.hpp"
#include "util/cache_files.hpp"
#include "util/types.hpp"

namespace quarvel {

// The fragments of one file as the parse driver makes them, and whether the fragment cap cut them (recorded
// as "fragment_limit" by whoever parses the file).
struct ParsedFile {
    std::vector<Fragment> fragments;
    bool fragment_limited = false;
};

// The key of one parse: a SHA-1 over the settings, the changed flag, the path text, the path relative to the
// repository's `root` and the text's blob id.
using ParseKey = std::array<uint8_t, 20>;

[[nodiscard]] ParseKey parse_key_for(std::string_view path, std::string_view root, std::string_view text,
                                     bool is_changed);

// The key of a changed file's parse that the fragment cap cut: which fragments the cap keeps follows the
// file's hunks (those they touch stay), so the key of the whole parse is joined by the line numbers of the
// hunks on `path`, in their order.
[[nodiscard]] ParseKey cut_parse_key(const ParseKey& whole, std::string_view path, std::span<const HunkLines> hunks);

namespace parse_cache_detail {
struct RunEntries;
}  // namespace parse_cache_detail

// Where a driver run finds and keeps parsed files: always the process's memory, and the directory on disk
// when one is usable. find() and keep() may be called from several threads at once.
struct ParseStore {
    std::optional<std::filesystem::path> dir;

    // The store for a run now: the disk directory is "fragments-v2" beside the token corpus cache's version
    // directory, created private; none when it is not safe to use or the engine's build cannot be told
    // apart from another build. The first look at the disk stops opening segments once `stop` stops.
    [[nodiscard]] static ParseStore for_run(StopToken& stop);

    // The parsed file of the key with its fragments on `path`, from memory, else from disk (then kept in
    // memory too); none on a miss. `text` is the file's text the key was made of. The run's first look at
    // the disk brings the process's index of its segments up to date.
    [[nodiscard]] std::optional<ParsedFile> find(const ParseKey& key, const SharedString& path,
                                                 std::string_view text) const;
    // Keeps a parsed file of `text` in memory and, when there is a directory, among the entries the run
    // writes (a segment is written early when they grow past the segment size, SEGMENT_BYTES).
    void keep(const ParseKey& key, const ParsedFile& parsed, std::string_view text) const;
    // Writes the entries kept since the last save as one segment, then merges and trims the directory.
    void save() const;

private:
    // Whether the run reads and writes the directory: the process's index of its segments brought up to
    // it at the run's first look, and the directory private with every segment the user's.
    [[nodiscard]] bool disk_usable() const;

    std::shared_ptr<parse_cache_detail::RunEntries> run_;
    StopToken* stop_ = nullptr;
};

namespace parse_cache_detail {

// Bytes on disk the parsed-file segments may take before the oldest go.
inline constexpr uint64_t DISK_BUDGET_BYTES = uint64_t{1} << 30;
// Entry bytes a run gathers before it writes them as a segment, and the largest segment a merge makes.
inline constexpr uint64_t SEGMENT_BYTES = uint64_t{64} << 20;
// Segments the directory holds before a writer merges the smallest.
inline constexpr size_t MERGE_ABOVE_SEGMENTS = 32;
// Bytes of fragment text and identifiers the memory store holds before the oldest entries go.
inline constexpr uint64_t MEMORY_BUDGET_BYTES = uint64_t{512} << 20;

// The entry format: a magic line, the key, the fragments (without their path), a checksum of all before it.
// A fragment whose text is its lines of the file's `text` (as the parsers cut them) is written without
// its text, which the reader takes from the same lines again.
[[nodiscard]] std::string encode_entry(const ParseKey& key, const ParsedFile& parsed, std::string_view text);
// The parsed file of an entry of the file's `text`, its fragments put on `path`; none unless the entry is
// whole, well formed and made for `key`.
[[nodiscard]] std::optional<ParsedFile> decode_entry(std::string_view bytes, const ParseKey& key,
                                                     const SharedString& path, std::string_view text);
// The format of the directory's segments (the folder key names the engine build and parse settings).
[[nodiscard]] util::SegmentFormat segment_format();

struct Counters {
    uint64_t memory_hits = 0;
    uint64_t disk_hits = 0;
    uint64_t misses = 0;
    uint64_t disk_writes = 0;     // entries written to disk
    uint64_t segment_writes = 0;  // segment files written (merges not counted)
};
[[nodiscard]] Counters counters();
// Empties the memory store, forgets the segments read and zeroes the counters.
void clear_memory();
// The disk directory's limits (DISK_BUDGET_BYTES, MERGE_ABOVE_SEGMENTS and SEGMENT_BYTES unless set
// otherwise).
void set_disk_limits(const util::SegmentLimits& limits);
[[nodiscard]] util::SegmentLimits disk_limits();
// The memory store's budget (MEMORY_BUDGET_BYTES unless set otherwise).
void set_memory_budget(uint64_t bytes);

}  // namespace parse_cache_detail
}  // namespace quarvel
