// The engine's on-disk caches of what it read from file content: where they live, how one entry file is
// written and read, how a cache folder is trimmed towards a byte budget, and the sealed binary entry that
// names the key it was made for and ends with a checksum of everything before it. Every cache folder and
// file is private (see private_files.hpp): a folder another user owns or may write, or a file that is not
// the user's alone, is not read. An entry that is damaged, truncated, made for another key or larger than
// its bound reads as none, so what is on disk is never trusted beyond what it proves; no size a file states
// is allocated before it is checked against a bound, and large files are read in pieces between which the
// thread's run is polled (a stopped run reads none). Caches that keep many small
// entries write them as segments: one file holding the entries one writer had to keep, found through its
// index, so that a request creates a few files rather than one per entry.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/fork_guard.hpp"
#include "util/knobs.hpp"
#include "util/sha1.hpp"
#include "util/stop_token.hpp"

namespace quarvel::knob {
inline constexpr Knob TOKEN_CACHE_DIR = text_knob("QUARVEL_TOKEN_CACHE_DIR", KnobParse::Directory, "");
}

namespace quarvel::util {

// ---- where the caches live ------------------------------------------------------------------------

// The base directory of the engine's caches of file content: QUARVEL_TOKEN_CACHE_DIR, else
// $XDG_CACHE_HOME/quarvel/token-cache, else $HOME/.cache/quarvel/token-cache, read from the request's
// environment now. Empty, relative or unset values count as unset; none when nothing is left.
[[nodiscard]] std::optional<std::filesystem::path> cache_base_from_env();

// The cache folder `name` under that base, created private (0700, owned by the user, not a symbolic link);
// none when there is no base, or the base or the folder is not private (util::is_private_directory).
[[nodiscard]] std::optional<std::filesystem::path> private_cache_dir_from_env(std::string_view name);

// A cache key: the SHA-1 of everything its entry depends on.
using CacheKey = Sha1::Digest;

// A hash-table hasher of keys (their first bytes: a key is a SHA-1 already).
struct CacheKeyHasher {
    size_t operator()(const CacheKey& key) const noexcept {
        size_t h = 0;
        for (size_t i = 0; i < sizeof h; ++i) h |= size_t{key[i]} << (8 * i);
        return h;
    }
};

// The key in lower-case hexadecimal.
[[nodiscard]] std::string cache_key_hex(const CacheKey& key);

// The entry file of a key under a folder: the key in lower-case hexadecimal, its first two digits naming
// one of 256 fan-out directories.
[[nodiscard]] std::filesystem::path cache_entry_path(const std::filesystem::path& dir, const CacheKey& key);

// The pack file of one repository in a folder of packs: the SHA-1 of the repository's root path text, in
// lower-case hexadecimal.
[[nodiscard]] std::filesystem::path repository_pack_path(const std::filesystem::path& dir, std::string_view root);

// ---- one entry ------------------------------------------------------------------------------------

// Largest entry read by default (an entry of a 100000-byte file is far smaller).
inline constexpr uint64_t MAX_CACHE_ENTRY_BYTES = uint64_t{16} << 20;

// Writes an entry through a private temporary file beside it, renamed into place (its fan-out directory
// made private first). False when nothing was written.
bool write_cache_entry(const std::filesystem::path& entry, std::string_view bytes);
// The bytes of an entry: a regular file of the user's alone (a symbolic link is not followed) in a private
// folder, of at most `max_bytes`, starting with `head`; none otherwise, or when `stop` (none: never) stopped
// while it was read (in pieces of READ_PIECE_BYTES, the head first).
[[nodiscard]] std::optional<std::string> read_cache_entry(const std::filesystem::path& entry,
                                                          uint64_t max_bytes = MAX_CACHE_ENTRY_BYTES,
                                                          std::string_view head = {}, StopToken* stop = nullptr);
// The status of an entry file that read_cache_entry would read (the same rules, the size and head aside);
// none for any other.
[[nodiscard]] std::optional<struct stat> private_entry_status(const std::filesystem::path& entry);
// Bytes read between two polls of the run.
inline constexpr uint64_t READ_PIECE_BYTES = uint64_t{1} << 20;

// ---- trimming -------------------------------------------------------------------------------------

struct CacheEntryInfo {
    int64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;
    uint64_t size = 0;
    std::filesystem::path path;
    bool private_file = false;  // the user's, not writable by group or others
};

// Regular files of one folder; temporary files ("*.tmp") only once they are 60 seconds old.
[[nodiscard]] std::vector<CacheEntryInfo> list_cache_entries(const std::filesystem::path& dir);

// Trims the 16 fan-out directories from `start` on (mod 256) towards the budget: a directory over
// max / 256 bytes loses its oldest entries until it is at or below 80 % of that. 0: no limit.
void evict_cache_entries(const std::filesystem::path& cache_dir, uint64_t max_bytes, uint32_t start);
// The same with the start taken from the wall clock.
void evict_cache_entries(const std::filesystem::path& cache_dir, uint64_t max_bytes);

// Removes the oldest entries of a folder without fan-out directories, never `keep`, until the rest take at
// most `max_bytes` (0: no limit).
void trim_cache_folder(const std::filesystem::path& dir, uint64_t max_bytes, const std::filesystem::path& keep);
// The same, never any of `keep`.
void trim_cache_folder(const std::filesystem::path& dir, uint64_t max_bytes, std::span<const std::filesystem::path> keep);

// ---- sealed entries -------------------------------------------------------------------------------

// Field-wise hashing of a key: length-prefixed fields, so that no two field sequences hash alike.
class CacheKeyHash {
public:
    void add(std::string_view bytes) { sha_.add(bytes); }
    void add_u64(uint64_t v);
    void add_field(std::string_view bytes) {
        add_u64(bytes.size());
        add(bytes);
    }
    [[nodiscard]] CacheKey digest() { return sha_.finish(); }

private:
    Sha1 sha_;
};

// An entry built front to back: a magic line, the key, the caller's fields (little-endian numbers, texts
// with a 32-bit length), then by seal() a checksum of all before it.
class SealedEntryWriter {
public:
    SealedEntryWriter(std::string_view magic, const CacheKey& key);

    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v);
    void u64(uint64_t v);
    void text(std::string_view bytes);
    // Bytes as they are, of a length the reader knows.
    void raw(std::string_view bytes) { out_.append(bytes); }
    // The entry's bytes; the writer is spent afterwards.
    [[nodiscard]] std::string seal() &&;

private:
    std::string out_;
};

// The fields of a sealed entry read back in the order they were written. open() gives none unless the
// bytes end with the checksum of all before it and start with the magic and the key; a read past the end
// marks the reader failed (and reads zeros or an empty text).
class SealedEntryReader {
public:
    [[nodiscard]] static std::optional<SealedEntryReader> open(std::string_view bytes, std::string_view magic,
                                                               const CacheKey& key);

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] bool at_end() const { return at_ == body_.size(); }
    // Bytes of the fields (what a count read from the entry can be checked against).
    [[nodiscard]] size_t size() const { return body_.size(); }

    std::string_view take(size_t n);
    uint8_t u8() { return static_cast<uint8_t>(number(1)); }
    uint32_t u32() { return static_cast<uint32_t>(number(4)); }
    uint64_t u64() { return number(8); }
    std::string_view text() { return take(u32()); }

private:
    explicit SealedEntryReader(std::string_view body) : body_(body) {}
    uint64_t number(size_t width);

    std::string_view body_;
    size_t at_ = 0;
    bool failed_ = false;
};

// ---- segments -------------------------------------------------------------------------------------

// A segment file: a sealed index (the format's magic line, the folder's key, the number of rows, the bytes
// of the entries, then each row: an entry's key, its offset counted from the end of the index, its length
// and the checksum of its bytes) followed by the entries' bytes, which end the file. Segments are named by 40 hexadecimal digits, written once (private,
// through a temporary file renamed into place) and never changed afterwards: they are only merged into a
// new segment and then removed, or trimmed whole, oldest first. A reader that opened a segment keeps
// reading it after another process removed it.

// What every segment of a folder is made under: the index's magic line and the folder's key (what all of
// its entries depend on, such as the engine build). A segment made under another is not read.
struct SegmentFormat {
    std::string_view magic;
    CacheKey folder_key{};
};

struct SegmentRow {
    CacheKey key{};
    uint64_t offset = 0;
    uint32_t length = 0;
    uint64_t checksum = 0;
};

using SegmentEntries = std::vector<std::pair<CacheKey, std::string>>;

// The bytes of a segment holding the entries in the given order.
[[nodiscard]] std::string encode_segment(const SegmentFormat& format, const SegmentEntries& entries);

// A segment open for reading: its index read and checked whole, its entries read when asked for.
class SegmentFile {
public:
    // None unless `path` is a regular file of the user's alone (a symbolic link is not followed) of at most
    // MAX_SEGMENT_BYTES whose index is whole and of this format, of at most MAX_SEGMENT_ROWS rows, whose
    // rows lie inside the file and take at most MAX_CACHE_ENTRY_BYTES each, and which ends where its entries
    // end.
    [[nodiscard]] static std::optional<SegmentFile> open(const std::filesystem::path& path, const SegmentFormat& format);

    SegmentFile(SegmentFile&& other) noexcept;
    SegmentFile& operator=(SegmentFile&& other) noexcept;
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;
    ~SegmentFile();

    [[nodiscard]] const std::vector<SegmentRow>& rows() const { return rows_; }
    // The bytes of one of its rows; none unless they are read whole and match the row's checksum.
    [[nodiscard]] std::optional<std::string> read(const SegmentRow& row) const;
    // Bytes of the file.
    [[nodiscard]] uint64_t size() const { return size_; }

private:
    SegmentFile(int fd, uint64_t size, uint64_t data_start, std::vector<SegmentRow> rows);

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t data_start_ = 0;
    std::vector<SegmentRow> rows_;
};

// Most rows a segment holds, and most bytes a segment file takes: a segment stating more is damaged. Writers
// cut what they keep into segments within both.
inline constexpr uint64_t MAX_SEGMENT_ROWS = uint64_t{1} << 18;
inline constexpr uint64_t MAX_SEGMENT_BYTES = uint64_t{256} << 20;

// Whether a file name is a segment's (40 lower-case hexadecimal digits).
[[nodiscard]] bool is_segment_name(std::string_view name);
// The segment files of a folder.
[[nodiscard]] std::vector<CacheEntryInfo> list_segments(const std::filesystem::path& dir);

struct SegmentLimits {
    // Bytes the folder may take before its oldest files go (0: no limit).
    uint64_t max_folder_bytes = 0;
    // More segments than this are merged, smallest first, into one of about merge_max_bytes at most.
    size_t merge_above = 32;
    uint64_t merge_max_bytes = uint64_t{64} << 20;
};

// Writes the entries into the folder as a new segment (none when there are no entries), or as several when
// they are more than one segment holds (MAX_SEGMENT_ROWS, MAX_SEGMENT_BYTES); then, when the folder holds more
// than merge_above segments, merges the smallest ones into one and removes them, and trims the folder's
// oldest files towards its budget (never the new segments). Two processes may do this in one folder at
// once: a merge removes only the segments it copied whole, so at worst an entry is kept twice. False when a
// segment was not written.
bool add_segment(const std::filesystem::path& dir, const SegmentFormat& format, const SegmentEntries& entries,
                 const SegmentLimits& limits);

// Merges the smallest segments of the folder (at least two, together about merge_max_bytes and at most
// MAX_SEGMENT_ROWS rows) into one new segment when it holds more than merge_above, then removes those it
// copied. Returns the number of segments removed.
size_t merge_segments(const std::filesystem::path& dir, const SegmentFormat& format, const SegmentLimits& limits);

// The entries of a folder's segments by key, for a process that looks keys up: segments are opened and
// their indexes read when refresh() first meets them, and dropped when they are gone from the folder.
// Safe to use from several threads.
class SegmentIndex {
public:
    explicit SegmentIndex(const SegmentFormat& format) : format_(format) {}

    // Brings the index up to the folder as it is now (a new folder starts it afresh), opening segments until
    // `stop` (none: never) stops. False, with the index emptied, when the folder may not be used: it is not
    // private or holds a segment that is not the user's alone.
    bool refresh(const std::filesystem::path& dir, StopToken* stop = nullptr);
    // The bytes of a key's entry; none when no segment read holds it whole.
    [[nodiscard]] std::optional<std::string> find(const CacheKey& key) const;
    // Forgets every segment.
    void clear();
    [[nodiscard]] size_t segment_count() const;

private:
    struct Location {
        std::shared_ptr<const SegmentFile> segment;
        SegmentRow row;
    };
    void rebuild_rows_locked();

    SegmentFormat format_;
    mutable ProcessMutex mu_{ForkRank::segments};
    std::filesystem::path dir_;
    std::map<std::string, std::shared_ptr<const SegmentFile>> segments_;  // by file name
    std::set<std::string> refused_;  // names of segments that did not open (another format, damaged)
    boost::unordered_flat_map<CacheKey, Location, CacheKeyHasher> rows_;
};

}  // namespace quarvel::util
