/*
 * Builds a text stamp from lstat fields and clears a flag, never set again here, once a stamped
 * file cannot vouch for itself. Clock and threshold are read once, at construction, so one stamper
 * judges all its files against the same moment.
 */
#include "util/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace quarvel {
namespace {

std::atomic<int64_t> g_unsettled_nanos{int64_t{2'000'000'000}};

int64_t nanos_of(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

int64_t set_unsettled_file_nanos(int64_t nanos) { return g_unsettled_nanos.exchange(nanos); }

FileStamper::FileStamper()
    : now_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count()),
      unsettled_(g_unsettled_nanos.load(std::memory_order_relaxed)) {}

std::string FileStamper::stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) settled = false;
        return "-";
    }
    // lstat describes the link itself, so a change to its target would not show.
    if (S_ISLNK(st.st_mode)) settled = false;
    // With the default threshold and now_ at 10 s, a change at 8.5 s unsettles, one at 8 s does
    // not.
    if (std::max(nanos_of(st.st_mtim), nanos_of(st.st_ctim)) > now_ - unsettled_) settled = false;
    return std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_dev) + ":" + std::to_string(nanos_of(st.st_mtim)) + ":" +
           std::to_string(nanos_of(st.st_ctim));
}

}  // namespace quarvel
