// Private temporary files and directories (see git/temp_files.hpp).
#include "git/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "util/environment.hpp"

namespace quarvel::git {

namespace fs = std::filesystem;

namespace {

// Keeps names apart within the process, even when two threads read the same clock value; the
// process id in the name keeps processes apart.
std::atomic<uint64_t> g_temp_file_counter{0};

}  // namespace

// Returns only the part below one second, so 12.25 s after the epoch gives 250000000. Values
// repeat and don't order events; a clock set before the epoch gives 0.
uint64_t wall_clock_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0;
    return static_cast<uint64_t>(ns % 1'000'000'000);
}

fs::path temp_directory() {
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> t = environment.find("TMPDIR");
    // A TMPDIR that names no folder is no place for a file: as good as unset.
    if (t && t->starts_with('/')) {
        std::error_code ec;
        fs::path dir(*t);
        // The error code overload doesn't throw: a folder that can't be examined counts as none
        // and falls through to /tmp.
        if (fs::is_directory(dir, ec)) return dir;
    }
    return fs::path("/tmp");
}

std::optional<fs::path> write_temp_file(std::string_view text) {
    const fs::path dir = temp_directory();
    // Only a name already taken leads to another try, and each try draws a new counter value. Any
    // other open error ends at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = "quarvel-ignore-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_temp_file_counter.fetch_add(1)) + "-" + std::to_string(wall_clock_nanos()) +
                           ".tmp";
        fs::path path = dir / name;
        // O_EXCL makes creation fail if the name exists, even as a symbolic link, so an existing
        // file is never overwritten. Mode 0600 limits access to the owner, and O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        size_t off = 0;
        bool ok = true;
        // One write may take only part of the text: if 4096 of 10000 bytes go out, the next call
        // starts at 4096 with 5904 left. Empty text skips the loop and leaves an empty file.
        while (off < text.size()) {
            ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            off += static_cast<size_t>(n);
        }
        // Close can report a write error that came late, so its failure also discards the file.
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            std::error_code ec;
            fs::remove(path, ec);
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    // Without this test, self-assignment would delete the very file the object holds.
    if (this != &o) {
        remove();
        // Leaves the source with an empty path, so that its remove() does nothing and the file has
        // one owner.
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

std::optional<TempFile> TempFile::write(std::string_view text) {
    auto p = write_temp_file(text);
    if (!p) return std::nullopt;
    return TempFile(std::move(*p));
}

void TempFile::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    // Makes a second call a no-op, even if the deletion failed.
    path_.clear();
}

std::optional<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
    std::string tmpl = (temp_directory() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real name only after this
    // call.
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    return PrivateTempDir(fs::path(tmpl));
}

PrivateTempDir::~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace quarvel::git
