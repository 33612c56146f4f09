#include "util/cache_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "util/private_files.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::util {

namespace fs = std::filesystem;

namespace {

constexpr int64_t TEMP_FILE_GRACE_SECS = 60;
// The checksum's keys: a sealed entry's last 8 bytes are the SipHash-1-3 of everything before it.
constexpr uint64_t SEAL_K0 = 0x7175617276656c31ULL;
constexpr uint64_t SEAL_K1 = 0x6672616773;

std::atomic<uint64_t> cache_temp_counter{0};

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `size` bytes at the end of `out`, growing it piece by piece; false on an error. Stops early at
// the end of the file.
bool read_appending(int fd, std::string& out, uint64_t size) {
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(size));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data() + start + done, static_cast<size_t>(size) - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(start + done);
    return true;
}

// The entry file open for reading, with its status, when it is a regular file of the user's alone (a symbolic
// link is not followed) in a private folder; a closed descriptor otherwise. The folder is opened first and the
// file inside it, so that both checks are of what is read.
OwnedFd open_private_entry(const fs::path& path, struct stat& st) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const OwnedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode) || !is_private_status(st)) return OwnedFd(-1);
    OwnedFd file(::openat(dir.fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_private_status(st)) return OwnedFd(-1);
    return file;
}

std::optional<std::string> read_entry_file(const fs::path& path, uint64_t max_bytes, std::string_view head,
                                           StopToken* stop) {
    struct stat st {};
    const OwnedFd file = open_private_entry(path, st);
    if (file.fd < 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes || size < head.size()) return std::nullopt;
    std::string bytes;
    // The head tells a file of another kind, build or key before the rest is read.
    if (!read_appending(file.fd, bytes, head.size()) || bytes != head) return std::nullopt;
    // The rest in pieces, the run polled between them: a file grows in memory only as it is read.
    for (uint64_t left = size - head.size(); left > 0;) {
        const uint64_t piece = std::min(left, READ_PIECE_BYTES);
        const size_t before = bytes.size();
        if (!read_appending(file.fd, bytes, piece)) return std::nullopt;
        if (bytes.size() - before < piece) break;  // the file ended sooner
        left -= piece;
        if (left > 0 && stop != nullptr && !poll_run(*stop, 0, 1)) return std::nullopt;
    }
    return bytes;
}

fs::path temp_entry_path(const fs::path& entry) {
    uint64_t n = cache_temp_counter.fetch_add(1, std::memory_order_relaxed);
    std::string name(1, '.');
    name += entry.filename().native();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(n);
    name += ".tmp";
    return entry.parent_path() / name;
}

uint64_t seal_checksum(std::string_view body) { return siphash13(body, SEAL_K0, SEAL_K1); }

// Reads exactly `size` bytes at `offset`; false on an error or an early end of the file.
bool read_exactly_at(int fd, char* out, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t get_le(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
}

// A row of a segment's index: the key, the offset, the length and the checksum of the entry.
constexpr size_t SEGMENT_ROW_BYTES = 20 + 8 + 4 + 8;

std::atomic<uint64_t> segment_name_counter{0};

// A name no other writer picks: the SHA-1 of this process, the clocks, a counter and the segment's index,
// whose rows hold every entry's checksum (so the entries' bytes need no second pass).
std::string new_segment_name(std::string_view index) {
    CacheKeyHash h;
    h.add_u64(static_cast<uint64_t>(::getpid()));
    h.add_u64(segment_name_counter.fetch_add(1, std::memory_order_relaxed));
    h.add_u64(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    h.add_u64(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    h.add_u64(siphash13(index));
    return cache_key_hex(h.digest());
}

// The index of a segment encode_segment made of `entries`: all but the entries' bytes at its end.
std::string_view segment_index(std::string_view segment, const SegmentEntries& entries) {
    size_t data = 0;
    for (const auto& entry : entries) data += entry.second.size();
    return segment.substr(0, segment.size() - std::min(data, segment.size()));
}

void put_le(std::string& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// ---- where the caches live ------------------------------------------------------------------------

namespace {

// Where the caches live: the folder the user named (taken as it is, a link in it included) and the folders
// below it that are the engine's own, the last of them the base.
struct CacheBase {
    fs::path named;
    std::vector<std::string_view> own;
};

std::optional<CacheBase> cache_base_parts() {
    // A folder named for the caches is the engine's as much as one it made: it is the base.
    if (auto dir = absolute_env_dir(knob::TOKEN_CACHE_DIR.name)) return CacheBase{*dir, {}};
    if (auto xdg = absolute_env_dir("XDG_CACHE_HOME")) return CacheBase{*xdg, {"quarvel", "token-cache"}};
    if (auto home = absolute_env_dir("HOME")) return CacheBase{*home / ".cache", {"quarvel", "token-cache"}};
    return std::nullopt;
}

// Makes the folder (mode 0700) when it is missing, then asks whether it is private: what is refused gets
// nothing made in it.
bool make_private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return is_private_directory(dir);
}

}  // namespace

std::optional<fs::path> cache_base_from_env() {
    std::optional<CacheBase> parts = cache_base_parts();
    if (!parts) return std::nullopt;
    fs::path base = parts->named;
    for (std::string_view part : parts->own) base /= part;
    return base;
}

std::optional<fs::path> private_cache_dir_from_env(std::string_view name) {
    std::optional<CacheBase> parts = cache_base_parts();
    if (!parts) return std::nullopt;
    // The named folder's own parents are made when missing; from the named folder on (or from the engine's
    // folders under the home's or XDG's cache), each folder is checked private before anything is made in
    // it, so a link, a folder of another user's or one open to others gets no sub-folder.
    fs::path dir = parts->named;
    if (parts->own.empty()) {
        if (!create_missing_directories(dir.parent_path()).ok() || !make_private_folder(dir)) return std::nullopt;
    } else {
        if (!create_missing_directories(dir).ok()) return std::nullopt;
        for (std::string_view part : parts->own)
            if (!make_private_folder(dir /= part)) return std::nullopt;
    }
    if (!make_private_folder(dir /= name)) return std::nullopt;
    return dir;
}

std::string cache_key_hex(const CacheKey& key) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(key.size() * 2);
    for (const uint8_t b : key) {
        hex.push_back(HEX[b >> 4]);
        hex.push_back(HEX[b & 15]);
    }
    return hex;
}

fs::path repository_pack_path(const fs::path& dir, std::string_view root) {
    Sha1 sha;
    sha.add(root);
    return dir / cache_key_hex(sha.finish());
}

fs::path cache_entry_path(const fs::path& dir, const CacheKey& key) {
    const std::string hex = cache_key_hex(key);
    return dir / hex.substr(0, 2) / hex.substr(2);
}

// ---- one entry ------------------------------------------------------------------------------------

bool write_cache_entry(const fs::path& entry, std::string_view bytes) {
    if (!ensure_private_directory(entry.parent_path())) return false;
    // A leftover temporary file of an earlier process with the same id makes the exclusive create fail:
    // the next name is tried.
    for (int attempt = 0; attempt < 4; ++attempt) {
        fs::path temp = temp_entry_path(entry);
        if (write_file_via_temp(entry, temp, bytes)) return true;
        struct stat st {};
        if (::lstat(temp.c_str(), &st) != 0) return false;  // failed for another reason than the name
    }
    return false;
}

std::optional<std::string> read_cache_entry(const fs::path& entry, uint64_t max_bytes, std::string_view head,
                                            StopToken* stop) {
    return read_entry_file(entry, max_bytes, head, stop);
}

std::optional<struct stat> private_entry_status(const fs::path& entry) {
    struct stat st {};
    if (open_private_entry(entry, st).fd < 0) return std::nullopt;
    return st;
}

// ---- trimming -------------------------------------------------------------------------------------

std::vector<CacheEntryInfo> list_cache_entries(const fs::path& dir) {
    std::vector<CacheEntryInfo> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    const auto now = std::chrono::system_clock::now();
    const int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t now_nanos = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        CacheEntryInfo info;
        info.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
        info.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
        if (info.mtime_secs < 0) info.mtime_secs = 0, info.mtime_nanos = 0;
        info.size = static_cast<uint64_t>(st.st_size);
        info.path = path;
        info.private_file = is_private_status(st);
        const std::string name = path.filename().string();
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "tmp") {
            // Age of a temporary file: it must lie at least 60 seconds in the past.
            int64_t age_secs = now_secs - info.mtime_secs;
            if (static_cast<int64_t>(info.mtime_nanos) > now_nanos) --age_secs;
            if (info.mtime_secs > now_secs || (info.mtime_secs == now_secs && info.mtime_nanos > now_nanos) ||
                age_secs < TEMP_FILE_GRACE_SECS)
                continue;
        }
        out.push_back(std::move(info));
    }
    return out;
}

void evict_cache_entries(const fs::path& cache_dir, uint64_t max_bytes, uint32_t start) {
    if (max_bytes == 0) return;
    const uint64_t per_dir = max_bytes / 256;
    const auto target = static_cast<uint64_t>(static_cast<double>(per_dir) * 0.8);
    static constexpr char HEX[] = "0123456789abcdef";
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t n = (start + i) % 256;
        const char name[3] = {HEX[n >> 4], HEX[n & 15], '\0'};
        const fs::path dir = cache_dir / name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are not followed
        std::vector<CacheEntryInfo> entries = list_cache_entries(dir);
        uint64_t sum = 0;
        for (const CacheEntryInfo& e : entries) sum += e.size;
        if (sum <= per_dir) continue;
        std::stable_sort(entries.begin(), entries.end(), [](const CacheEntryInfo& a, const CacheEntryInfo& b) {
            return std::pair(a.mtime_secs, a.mtime_nanos) < std::pair(b.mtime_secs, b.mtime_nanos);
        });
        for (const CacheEntryInfo& e : entries) {
            if (sum <= target) break;
            if (::unlink(e.path.c_str()) == 0) sum -= std::min(sum, e.size);
        }
    }
}

void evict_cache_entries(const fs::path& cache_dir, uint64_t max_bytes) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    uint32_t start = 0;
    if (since.count() > 0) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
        start = static_cast<uint32_t>(nanos & 0xFF);
    }
    evict_cache_entries(cache_dir, max_bytes, start);
}

void trim_cache_folder(const fs::path& dir, uint64_t max_bytes, const fs::path& keep) {
    trim_cache_folder(dir, max_bytes, std::span<const fs::path>(&keep, 1));
}

void trim_cache_folder(const fs::path& dir, uint64_t max_bytes, std::span<const fs::path> keep) {
    if (max_bytes == 0) return;
    std::vector<CacheEntryInfo> entries = list_cache_entries(dir);
    uint64_t sum = 0;
    for (const CacheEntryInfo& e : entries) sum += e.size;
    std::stable_sort(entries.begin(), entries.end(), [](const CacheEntryInfo& a, const CacheEntryInfo& b) {
        return std::pair(a.mtime_secs, a.mtime_nanos) < std::pair(b.mtime_secs, b.mtime_nanos);
    });
    for (const CacheEntryInfo& e : entries) {
        if (sum <= max_bytes) break;
        if (std::find(keep.begin(), keep.end(), e.path) != keep.end()) continue;
        if (::unlink(e.path.c_str()) == 0) sum -= std::min(sum, e.size);
    }
}

// ---- sealed entries -------------------------------------------------------------------------------

void CacheKeyHash::add_u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    sha_.add(std::string_view(b, sizeof b));
}

SealedEntryWriter::SealedEntryWriter(std::string_view magic, const CacheKey& key) : out_(magic) {
    out_.append(reinterpret_cast<const char*>(key.data()), key.size());
}

void SealedEntryWriter::u32(uint32_t v) { put_le(out_, v, 4); }
void SealedEntryWriter::u64(uint64_t v) { put_le(out_, v, 8); }

void SealedEntryWriter::text(std::string_view bytes) {
    u32(static_cast<uint32_t>(bytes.size()));
    out_.append(bytes);
}

std::string SealedEntryWriter::seal() && {
    put_le(out_, seal_checksum(out_), 8);
    return std::move(out_);
}

std::optional<SealedEntryReader> SealedEntryReader::open(std::string_view bytes, std::string_view magic,
                                                         const CacheKey& key) {
    const size_t head = magic.size() + key.size();
    if (bytes.size() < head + 8) return std::nullopt;
    const std::string_view sealed = bytes.substr(0, bytes.size() - 8);
    uint64_t checksum = 0;
    for (size_t i = 0; i < 8; ++i)
        checksum |= uint64_t{static_cast<unsigned char>(bytes[sealed.size() + i])} << (8 * i);
    if (checksum != seal_checksum(sealed)) return std::nullopt;
    if (sealed.substr(0, magic.size()) != magic) return std::nullopt;
    if (sealed.substr(magic.size(), key.size()) != std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))
        return std::nullopt;
    return SealedEntryReader(sealed.substr(head));
}

std::string_view SealedEntryReader::take(size_t n) {
    if (failed_ || n > body_.size() - at_) {
        failed_ = true;
        return {};
    }
    std::string_view out = body_.substr(at_, n);
    at_ += n;
    return out;
}

uint64_t SealedEntryReader::number(size_t width) {
    return get_le(take(width));
}

// ---- segments -------------------------------------------------------------------------------------

std::string encode_segment(const SegmentFormat& format, const SegmentEntries& entries) {
    SealedEntryWriter index(format.magic, format.folder_key);
    index.u32(static_cast<uint32_t>(entries.size()));
    uint64_t data_size = 0;
    for (const auto& entry : entries) data_size += entry.second.size();
    index.u64(data_size);
    uint64_t offset = 0;
    for (const auto& [key, bytes] : entries) {
        index.raw(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        index.u64(offset);
        index.u32(static_cast<uint32_t>(bytes.size()));
        index.u64(seal_checksum(bytes));
        offset += bytes.size();
    }
    std::string out = std::move(index).seal();
    out.reserve(out.size() + offset);
    for (const auto& [key, bytes] : entries) out.append(bytes);
    return out;
}

SegmentFile::SegmentFile(int fd, uint64_t size, uint64_t data_start, std::vector<SegmentRow> rows)
    : fd_(fd), size_(size), data_start_(data_start), rows_(std::move(rows)) {}

SegmentFile::SegmentFile(SegmentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      data_start_(other.data_start_),
      rows_(std::move(other.rows_)) {}

SegmentFile& SegmentFile::operator=(SegmentFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        data_start_ = other.data_start_;
        rows_ = std::move(other.rows_);
    }
    return *this;
}

SegmentFile::~SegmentFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<SegmentFile> SegmentFile::open(const fs::path& path, const SegmentFormat& format) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto fail = [fd]() -> std::optional<SegmentFile> {
        ::close(fd);
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_private_status(st)) return fail();
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > MAX_SEGMENT_BYTES) return fail();
    // The head (magic, folder key, row count, entry bytes) tells the index's length and the file's: the
    // index is then read and checked.
    const size_t head = format.magic.size() + format.folder_key.size() + 4 + 8;
    if (size < head + 8) return fail();
    std::string bytes(head, '\0');
    if (!read_exactly_at(fd, bytes.data(), head, 0)) return fail();
    if (std::string_view(bytes).substr(0, format.magic.size()) != format.magic ||
        std::string_view(bytes).substr(format.magic.size(), format.folder_key.size()) !=
            std::string_view(reinterpret_cast<const char*>(format.folder_key.data()), format.folder_key.size()))
        return fail();
    const uint64_t count = get_le(std::string_view(bytes).substr(head - 12, 4));
    const uint64_t data_size = get_le(std::string_view(bytes).substr(head - 8, 8));
    if (count > MAX_SEGMENT_ROWS) return fail();
    const uint64_t index_size = head + count * SEGMENT_ROW_BYTES + 8;
    if (index_size > size || data_size != size - index_size) return fail();
    bytes.resize(static_cast<size_t>(index_size));
    if (!read_exactly_at(fd, bytes.data() + head, bytes.size() - head, head)) return fail();
    std::optional<SealedEntryReader> opened = SealedEntryReader::open(bytes, format.magic, format.folder_key);
    if (!opened) return fail();
    SealedEntryReader& in = *opened;
    in.u32();
    in.u64();
    std::vector<SegmentRow> rows(static_cast<size_t>(count));
    for (SegmentRow& row : rows) {
        const std::string_view key = in.take(row.key.size());
        std::copy(key.begin(), key.end(), row.key.begin());
        row.offset = in.u64();
        row.length = in.u32();
        row.checksum = in.u64();
        if (in.failed() || row.offset > data_size || row.length > data_size - row.offset ||
            row.length > MAX_CACHE_ENTRY_BYTES)
            return fail();
    }
    if (!in.at_end()) return fail();
    return SegmentFile(fd, size, index_size, std::move(rows));
}

std::optional<std::string> SegmentFile::read(const SegmentRow& row) const {
    std::string bytes(row.length, '\0');
    if (!read_exactly_at(fd_, bytes.data(), bytes.size(), data_start_ + row.offset)) return std::nullopt;
    if (seal_checksum(bytes) != row.checksum) return std::nullopt;
    return bytes;
}

bool is_segment_name(std::string_view name) {
    return name.size() == 40 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<CacheEntryInfo> list_segments(const fs::path& dir) {
    std::vector<CacheEntryInfo> out = list_cache_entries(dir);
    std::erase_if(out, [](const CacheEntryInfo& e) { return !is_segment_name(e.path.filename().native()); });
    return out;
}

size_t merge_segments(const fs::path& dir, const SegmentFormat& format, const SegmentLimits& limits) {
    std::vector<CacheEntryInfo> segments = list_segments(dir);
    if (segments.size() <= limits.merge_above) return 0;
    // A folder that holds what another user may have made is left as it is.
    if (!is_private_directory(dir) ||
        std::any_of(segments.begin(), segments.end(), [](const CacheEntryInfo& e) { return !e.private_file; }))
        return 0;
    std::stable_sort(segments.begin(), segments.end(),
                     [](const CacheEntryInfo& a, const CacheEntryInfo& b) { return a.size < b.size; });
    SegmentEntries merged;
    boost::unordered_flat_set<CacheKey, CacheKeyHasher> seen;
    std::vector<const CacheEntryInfo*> copied;
    uint64_t bytes = 0;
    for (const CacheEntryInfo& s : segments) {
        if (bytes + s.size > std::min(limits.merge_max_bytes, MAX_SEGMENT_BYTES)) break;
        std::optional<SegmentFile> file = SegmentFile::open(s.path, format);
        if (!file) continue;  // another format, damaged, or gone: not this merge's to remove
        if (merged.size() + file->rows().size() > MAX_SEGMENT_ROWS) break;
        SegmentEntries entries;
        entries.reserve(file->rows().size());
        bool whole = true;
        for (const SegmentRow& row : file->rows()) {
            std::optional<std::string> entry = file->read(row);
            if (!entry) {
                whole = false;
                break;
            }
            entries.emplace_back(row.key, std::move(*entry));
        }
        if (!whole) continue;
        bytes += s.size;
        for (auto& entry : entries) {
            if (seen.insert(entry.first).second) merged.push_back(std::move(entry));
        }
        copied.push_back(&s);
    }
    if (copied.size() < 2) return 0;
    const std::string out = encode_segment(format, merged);
    const fs::path target = dir / new_segment_name(segment_index(out, merged));
    if (!write_cache_entry(target, out)) return 0;
    // The merged segment is as old as the newest of its sources, so that trimming still takes the oldest
    // entries first.
    const CacheEntryInfo* newest = *std::max_element(copied.begin(), copied.end(), [](const auto* a, const auto* b) {
        return std::pair(a->mtime_secs, a->mtime_nanos) < std::pair(b->mtime_secs, b->mtime_nanos);
    });
    const struct timespec times[2] = {{newest->mtime_secs, static_cast<long>(newest->mtime_nanos)},
                                      {newest->mtime_secs, static_cast<long>(newest->mtime_nanos)}};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    size_t removed = 0;
    for (const CacheEntryInfo* s : copied) removed += ::unlink(s->path.c_str()) == 0 ? 1 : 0;
    return removed;
}

bool add_segment(const fs::path& dir, const SegmentFormat& format, const SegmentEntries& entries,
                 const SegmentLimits& limits) {
    if (entries.empty()) return false;
    // Runs of the entries that one segment holds, each written as a segment of its own: their bytes within
    // half the bound leave room for the index of the most rows.
    const uint64_t max_bytes = MAX_SEGMENT_BYTES / 2;
    std::vector<fs::path> written;
    for (size_t begin = 0; begin < entries.size();) {
        size_t end = begin;
        uint64_t bytes_in = 0;
        while (end < entries.size() && end - begin < MAX_SEGMENT_ROWS &&
               (end == begin || bytes_in + entries[end].second.size() <= max_bytes))
            bytes_in += entries[end++].second.size();
        const SegmentEntries run(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                                 entries.begin() + static_cast<std::ptrdiff_t>(end));
        const std::string bytes = encode_segment(format, run);
        const fs::path target = dir / new_segment_name(segment_index(bytes, run));
        if (!write_cache_entry(target, bytes)) return false;
        written.push_back(target);
        begin = end;
    }
    merge_segments(dir, format, limits);
    trim_cache_folder(dir, limits.max_folder_bytes, written);
    return true;
}

bool SegmentIndex::refresh(const fs::path& dir, StopToken* stop) {
    const std::vector<CacheEntryInfo> listed = list_segments(dir);
    std::lock_guard lock(mu_);
    if (dir != dir_) {
        segments_.clear();
        refused_.clear();
        rows_.clear();
        dir_ = dir;
    }
    // What another user may have put into the folder is not read, nor anything beside it.
    if (!is_private_directory(dir) ||
        std::any_of(listed.begin(), listed.end(), [](const CacheEntryInfo& e) { return !e.private_file; })) {
        segments_.clear();
        refused_.clear();
        rows_.clear();
        return false;
    }
    bool stopped = false;
    std::map<std::string, std::shared_ptr<const SegmentFile>> now;
    std::set<std::string> refused;
    std::vector<std::shared_ptr<const SegmentFile>> added;
    for (const CacheEntryInfo& e : listed) {
        std::string name = e.path.filename().string();
        if (auto it = segments_.find(name); it != segments_.end()) {
            now.emplace(std::move(name), it->second);
            continue;
        }
        // A segment is never changed once in place: one refused before is refused again.
        if (refused_.contains(name)) {
            refused.insert(std::move(name));
            continue;
        }
        // Segments not opened before the run stopped are opened by a later refresh.
        if (stopped || (stop != nullptr && !poll_run(*stop, 0, 1))) {
            stopped = true;
            continue;
        }
        std::optional<SegmentFile> file = SegmentFile::open(e.path, format_);
        if (!file) {
            refused.insert(std::move(name));
            continue;
        }
        auto opened = std::make_shared<const SegmentFile>(std::move(*file));
        added.push_back(opened);
        now.emplace(std::move(name), std::move(opened));
    }
    const bool dropped = now.size() != segments_.size() + added.size();
    segments_ = std::move(now);
    refused_ = std::move(refused);
    if (dropped) {
        rebuild_rows_locked();
        return true;
    }
    for (const auto& segment : added) {
        for (const SegmentRow& row : segment->rows()) rows_.try_emplace(row.key, Location{segment, row});
    }
    return true;
}

void SegmentIndex::rebuild_rows_locked() {
    rows_.clear();
    for (const auto& [name, segment] : segments_) {
        for (const SegmentRow& row : segment->rows()) rows_.try_emplace(row.key, Location{segment, row});
    }
}

std::optional<std::string> SegmentIndex::find(const CacheKey& key) const {
    Location at;
    {
        std::lock_guard lock(mu_);
        const auto it = rows_.find(key);
        if (it == rows_.end()) return std::nullopt;
        at = it->second;
    }
    return at.segment->read(at.row);
}

void SegmentIndex::clear() {
    std::lock_guard lock(mu_);
    segments_.clear();
    refused_.clear();
    rows_.clear();
    dir_.clear();
}

size_t SegmentIndex::segment_count() const {
    std::lock_guard lock(mu_);
    return segments_.size();
}

}  // namespace quarvel::util
