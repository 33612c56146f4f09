#include "util/cache_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "util/private_files.hpp"
#include "util/types.hpp"

namespace quarvel::util {

namespace fs = std::filesystem;

namespace {

constexpr int64_t TEMP_FILE_GRACE_SECS = 60;
// The checksum's keys: a sealed entry's last 8 bytes are the SipHash-1-3 of everything before it.
constexpr uint64_t SEAL_K0 = 0x7175617276656c31ULL;
constexpr uint64_t SEAL_K1 = 0x6672616773;

std::atomic<uint64_t> cache_temp_counter{0};

std::optional<std::string> read_entry_file(const fs::path& path, uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_bytes) {
        std::string bytes;
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        bool ok = true;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        if (ok) {
            bytes.resize(done);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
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

void put_le(std::string& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// ---- where the caches live ------------------------------------------------------------------------

std::optional<fs::path> cache_base_from_env() {
    std::optional<fs::path> base = absolute_env_dir("QUARVEL_TOKEN_CACHE_DIR");
    if (!base) {
        if (auto xdg = absolute_env_dir("XDG_CACHE_HOME")) base = *xdg / "quarvel" / "token-cache";
    }
    if (!base) {
        if (auto home = absolute_env_dir("HOME")) base = *home / ".cache" / "quarvel" / "token-cache";
    }
    return base;
}

std::optional<fs::path> private_cache_dir_from_env(std::string_view name) {
    std::optional<fs::path> base = cache_base_from_env();
    if (!base) return std::nullopt;
    fs::path dir = *base / name;
    if (!ensure_private_directory(dir)) return std::nullopt;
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

std::optional<std::string> read_cache_entry(const fs::path& entry, uint64_t max_bytes) {
    return read_entry_file(entry, max_bytes);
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
    if (max_bytes == 0) return;
    std::vector<CacheEntryInfo> entries = list_cache_entries(dir);
    uint64_t sum = 0;
    for (const CacheEntryInfo& e : entries) sum += e.size;
    std::stable_sort(entries.begin(), entries.end(), [](const CacheEntryInfo& a, const CacheEntryInfo& b) {
        return std::pair(a.mtime_secs, a.mtime_nanos) < std::pair(b.mtime_secs, b.mtime_nanos);
    });
    for (const CacheEntryInfo& e : entries) {
        if (sum <= max_bytes) break;
        if (e.path == keep) continue;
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
    const std::string_view b = take(width);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
    return v;
}

}  // namespace quarvel::util
