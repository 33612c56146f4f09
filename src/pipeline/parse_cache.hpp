// Reuse of parsed files across requests. What parsing one file gives (its fragments with their token
// counts, and whether the fragment cap cut it) depends only on the engine's code, its parse settings,
// whether the file is a changed one, the path text and the text itself (and, for a changed file the fragment
// cap cut, its hunks); it is kept under a key made of exactly these, the text named by its git blob id. Entries live in memory for the process (bounded, oldest
// first out) and on disk beside the token corpus cache, one binary entry per key under 256 fan-out
// directories, written privately and renamed into place, checked whole on reading (a damaged or truncated
// entry is a miss) and trimmed towards a byte budget.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/core.hpp"
#include "util/types.hpp"

namespace quarvel {

// The fragments of one file as the parse driver makes them, and whether the fragment cap cut them (recorded
// as "fragment_limit" by whoever parses the file).
struct ParsedFile {
    std::vector<Fragment> fragments;
    bool fragment_limited = false;
};

// The key of one parse: a SHA-1 over the settings, the changed flag, the path text and the text's blob id.
using ParseKey = std::array<uint8_t, 20>;

[[nodiscard]] ParseKey parse_key_for(std::string_view path, std::string_view text, bool is_changed);

// The key of a changed file's parse that the fragment cap cut: which fragments the cap keeps follows the
// file's hunks (those they touch stay), so the key of the whole parse is joined by the line numbers of the
// hunks on `path`, in their order.
[[nodiscard]] ParseKey cut_parse_key(const ParseKey& whole, std::string_view path, std::span<const HunkLines> hunks);

// Where a driver run finds and keeps parsed files: always the process's memory, and the directory on disk
// when one is usable.
struct ParseStore {
    std::optional<std::filesystem::path> dir;

    // The store for a run now: the disk directory is "fragments-v1" beside the token corpus cache's version
    // directory, created private; none when it is not safe to use or the engine's build cannot be told
    // apart from another build.
    [[nodiscard]] static ParseStore for_run();

    // The parsed file of the key with its fragments on `path`, from memory, else from disk (then kept in
    // memory too); none on a miss.
    [[nodiscard]] std::optional<ParsedFile> find(const ParseKey& key, const SharedString& path) const;
    // Keeps a parsed file in memory and, when there is a directory, on disk.
    void keep(const ParseKey& key, const ParsedFile& parsed) const;
    // Trims the disk directory towards its byte budget (a few fan-out directories per call).
    void trim() const;
};

namespace parse_cache_detail {

// Bytes on disk the parsed-file entries may take before the oldest go.
inline constexpr uint64_t DISK_BUDGET_BYTES = uint64_t{1} << 30;
// Bytes of fragment text and identifiers the memory store holds before the oldest entries go.
inline constexpr uint64_t MEMORY_BUDGET_BYTES = uint64_t{512} << 20;

// The entry format: a magic line, the key, the fragments (without their path), a checksum of all before it.
[[nodiscard]] std::string encode_entry(const ParseKey& key, const ParsedFile& parsed);
// The parsed file of an entry, its fragments put on `path`; none unless the entry is whole, well formed and
// made for `key`.
[[nodiscard]] std::optional<ParsedFile> decode_entry(std::string_view bytes, const ParseKey& key,
                                                     const SharedString& path);
// The entry file of a key under a directory (fan-out by the first two hexadecimal digits).
[[nodiscard]] std::filesystem::path entry_path(const std::filesystem::path& dir, const ParseKey& key);

struct Counters {
    uint64_t memory_hits = 0;
    uint64_t disk_hits = 0;
    uint64_t misses = 0;
    uint64_t disk_writes = 0;
};
[[nodiscard]] Counters counters();
// Empties the memory store and zeroes the counters.
void clear_memory();
// The memory store's budget (MEMORY_BUDGET_BYTES unless set otherwise).
void set_memory_budget(uint64_t bytes);

}  // namespace parse_cache_detail
}  // namespace quarvel
