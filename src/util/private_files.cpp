#include "util/private_files.hpp"

#include "util/environment.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace quarvel::util {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env_dir(std::string_view name) {
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> v = environment.find(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return fs::path(*v);
}

bool ensure_private_directory(const fs::path& dir) {
    if (dir.empty() || !create_missing_directories(dir).ok()) return false;
    return is_private_directory(dir);
}

bool is_private_status(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_private_directory(const fs::path& dir) {
    struct stat st {};
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && is_private_status(st);
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A private file opened for writing (and reading, with O_RDWR in `flags`) without waiting: O_NONBLOCK keeps the open of a FIFO nobody reads
// from blocking, and the descriptor is kept only when it is a regular file. -1 otherwise.
int open_private_regular_file(const fs::path& path, int flags) {
    const int access = (flags & O_RDWR) != 0 ? 0 : O_WRONLY;
    const int fd = ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags,
                          0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

// The file's writers of every process and thread take turns: what one finds at the end of the file (a line cut
// by a crash, or the part of its own short write) is not, at the same moment, another's line being written.
// A lock held by someone else past a short while is not waited for: the append goes ahead without it.
class AppendTurn {
public:
    explicit AppendTurn(int fd) : fd_(fd) {
        using namespace std::chrono;
        const auto give_up = steady_clock::now() + milliseconds(200);
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (steady_clock::now() >= give_up) return;
            std::this_thread::sleep_for(microseconds(200));
        }
    }
    ~AppendTurn() {
        if (held_) (void)::flock(fd_, LOCK_UN);
    }
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

}  // namespace

bool append_private_file(const fs::path& path, std::string_view bytes) {
    const int fd = open_private_regular_file(path, O_APPEND | O_RDWR);
    if (fd < 0) return false;
    bool ok = false;
    {
        const AppendTurn turn(fd);
        std::string joined;
        struct stat st {};
        char last = '\n';
        // A file that ends inside a line (a crash while it was written) gets a line feed first, so the new line
        // stays a line of its own. Only in turn: the end of a line another writer is writing is no such end.
        if (turn.held() && !bytes.empty() && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
            ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
            joined.reserve(bytes.size() + 1);
            joined.push_back('\n');
            joined.append(bytes);
            bytes = joined;
        }
        // One write, so that writers who take no turn never interleave within it: with O_APPEND it lands at
        // the end as a whole, or in part when the disk is full; in turn, the part is taken off again (where it
        // starts is known from where the write left the offset).
        ssize_t n = -1;
        while ((n = ::write(fd, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
        }
        ok = n >= 0 && static_cast<size_t>(n) == bytes.size();
        if (!ok && n > 0 && turn.held()) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= n) (void)::ftruncate(fd, end - n);
        }
    }
    return ::close(fd) == 0 && ok;
}

bool create_empty_private_file(const fs::path& path) {
    const int fd = open_private_regular_file(path, 0);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, 0) == 0;
    return ::close(fd) == 0 && ok;
}

bool write_file_via_temp(const fs::path& target, const fs::path& temp, std::string_view bytes) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

namespace {

std::atomic<uint64_t> g_temp_counter{0};

Error os_error(std::string_view what, const fs::path& path, int err) {
    return Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

uint64_t clock_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

Status<> create_missing_directories(const fs::path& dir) {
    if (dir.empty()) return Unit{};
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        int err = errno;
        if (err != EEXIST) return os_error("cannot create directory", current, err);
        struct stat st {};
        if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return os_error("cannot create directory", current, ENOTDIR);
    }
    return Unit{};
}

Result<AtomicFileWriter> AtomicFileWriter::create(const fs::path& target) {
    const fs::path dir = target.parent_path();
    const std::string base = target.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_temp_counter.fetch_add(1)) + "-" +
                           std::to_string(clock_nanos() % 1000000007);
        fs::path temp = dir.empty() ? fs::path(name) : dir / name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return AtomicFileWriter(target, std::move(temp), fd);
        if (errno != EEXIST) return os_error("cannot create", temp, errno);
    }
    return Error("cannot create a temporary file beside " + target.string());
}

AtomicFileWriter::AtomicFileWriter(fs::path target, fs::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
    buffer_.reserve(BUFFER_BYTES);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::exchange(o.temp_, {})), fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
    if (this != &o) {
        discard();
        target_ = std::move(o.target_);
        temp_ = std::exchange(o.temp_, {});
        fd_ = std::exchange(o.fd_, -1);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status<> AtomicFileWriter::flush() {
    size_t off = 0;
    while (off < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return os_error("cannot write", temp_, n < 0 ? errno : EIO);
        off += static_cast<size_t>(n);
    }
    buffer_.clear();
    return Unit{};
}

Status<> AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return Error("write after commit to " + target_.string());
    if (buffer_.size() + bytes.size() > BUFFER_BYTES) {
        if (auto s = flush(); !s) return s;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= BUFFER_BYTES) return flush();
    return Unit{};
}

Status<> AtomicFileWriter::commit(Durability durability) {
    if (fd_ < 0) return Error("commit after commit to " + target_.string());
    if (auto s = flush(); !s) {
        discard();
        return s;
    }
    if (durability == Durability::Flushed) {
        int rc = 0;
        while ((rc = ::fsync(fd_)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            Error e = os_error("cannot flush", temp_, errno);
            discard();
            return e;
        }
    }
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        Error e = os_error("cannot close", temp_, errno);
        discard();
        return e;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        Error e = os_error("cannot replace", target_, err);
        discard();
        return e;
    }
    temp_.clear();
    return Unit{};
}

}  // namespace quarvel::util
