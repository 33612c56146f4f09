// The engine's on-disk caches of what it read from file content: where they live, how one entry file is
// written and read, how a cache folder is trimmed towards a byte budget, and the sealed binary entry that
// names the key it was made for and ends with a checksum of everything before it. Every cache folder and
// file is private (see private_files.hpp); an entry that is damaged, truncated or made for another key
// reads as none, so what is on disk is never trusted beyond what it proves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sha1.hpp"

namespace quarvel::util {

// ---- where the caches live ------------------------------------------------------------------------

// The base directory of the engine's caches of file content: QUARVEL_TOKEN_CACHE_DIR, else
// $XDG_CACHE_HOME/quarvel/token-cache, else $HOME/.cache/quarvel/token-cache, read from the environment
// now. Empty, relative or unset values count as unset; none when nothing is left.
[[nodiscard]] std::optional<std::filesystem::path> cache_base_from_env();

// The cache folder `name` under that base, created private (0700, owned by the user, not a symbolic link);
// none when there is no base or the folder is not safe to use.
[[nodiscard]] std::optional<std::filesystem::path> private_cache_dir_from_env(std::string_view name);

// A cache key: the SHA-1 of everything its entry depends on.
using CacheKey = Sha1::Digest;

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
// The bytes of an entry: a regular file (a symbolic link is not followed) of at most `max_bytes`; none
// otherwise.
[[nodiscard]] std::optional<std::string> read_cache_entry(const std::filesystem::path& entry,
                                                          uint64_t max_bytes = MAX_CACHE_ENTRY_BYTES);

// ---- trimming -------------------------------------------------------------------------------------

struct CacheEntryInfo {
    int64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;
    uint64_t size = 0;
    std::filesystem::path path;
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

}  // namespace quarvel::util
