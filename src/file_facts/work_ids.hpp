// The ids of work-tree files' bytes, remembered with the files' stat data as git's index remembers them: a
// file whose size, modification and change times (to the nanosecond), inode, device and mode are those it had
// when its bytes were read and hashed has the id of those bytes, unless it was modified within one step of its
// stamps of the moment the read began (a racily clean file, which may have been written again within that
// step: it is read and hashed again). A file whose stat data changed is read and hashed. The ids are those of
// the bytes read, never one the repository names.
//
// The process keeps one table per work tree; with a folder on disk (the file facts' folder) a new process
// starts with the table the last one wrote there (a private file of the user's, checked as every cache
// entry is, of bounded size, sealed with a checksum).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/index_listing.hpp"
#include "git/work_file.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::file_facts {

// The stat data an id is remembered with.
struct WorkStat {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint32_t mode = 0;

    friend bool operator==(const WorkStat&, const WorkStat&) = default;
};
[[nodiscard]] WorkStat work_stat(const struct stat& st);

struct WorkIdRecord {
    WorkStat stat;
    int64_t taken_ns = 0;  // the clock file stamps are taken from, before the file's status and bytes were read
    std::string key;       // the blob key of the bytes read (store.hpp's content_key)
};

// The coarsest step the stamps of `stat` may have been rounded to by their file system: the largest power of
// ten, up to a second, that both stamps are whole multiples of (two seconds when both are whole seconds).
[[nodiscard]] int64_t stamp_step_ns(const WorkStat& stat);
// Whether `kept` still gives the id of the file whose stat data is now `now`: all of it equal, and the file's
// last stamps a whole step before the read began.
[[nodiscard]] bool kept_id_stands(const WorkIdRecord& kept, const WorkStat& now);
// Whether git's index keeps `stat` for a file: every field it stores equal, cut as it cuts them.
[[nodiscard]] bool index_keeps(const git::IndexStat& index, const WorkStat& stat);
// The clock the system stamps files with, in nanoseconds since the epoch (a stamp given later is not less).
[[nodiscard]] int64_t stamp_clock_ns();

// One request's ids of the files of one work tree. key_of() may be called from several threads, each with
// folders of its own; keep() then keeps what was read for later requests.
class WorkIds {
public:
    // `root`: the work tree's canonical path. `file`: where the table is kept on disk (none: in the process
    // only); read when the process has none for the root yet.
    WorkIds(std::string root, std::optional<std::filesystem::path> file, StopToken* stop);

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    // The blob key of the bytes of the file at `relative` (a link's target text), read and hashed unless the
    // kept stat data stands for them; none when it is no file of the tree or is over `cap` bytes.
    [[nodiscard]] std::optional<std::string> key_of(git::WorkTreeFolders& folders, const RepoPath& relative,
                                                    uint64_t cap);
    // Whether git's look at the file at `relative` stands for one of this table's: git found the file
    // unmodified against an index entry of the blob key `key` and the stat data `index`, and this table holds
    // the same key for the file, read from it while it had that same stat data (outside the racy step). Git
    // has then seen the stat data the bytes read had. Neither reads nor looks at the file.
    [[nodiscard]] bool vouched(const RepoPath& relative, std::string_view key, const git::IndexStat& index) const;
    // Notes that `key` is the blob key of bytes read from the file at `relative` after `taken_ns`, with the
    // file's status now.
    void note(git::WorkTreeFolders& folders, const RepoPath& relative, std::string_view key, int64_t taken_ns);
    // Keeps what key_of() read and hashed, and what was noted, in the process's table.
    void keep();
    // Writes the process's table for the root to its file when it changed since it was read or written.
    void write(StopToken* stop);

    // How many files were read and hashed (the rest were known by their stat data).
    [[nodiscard]] uint64_t hashed() const noexcept { return hashed_; }

    struct Table;

private:
    std::string root_;
    std::optional<std::filesystem::path> file_;
    std::shared_ptr<const Table> table_;
    std::mutex mu_;
    std::vector<std::pair<std::string, WorkIdRecord>> fresh_;
    std::atomic<uint64_t> hashed_{0};
};

namespace work_ids_detail {
// Most bytes of a table file, and most files a table holds (a table passing it starts again from one
// request's files).
inline constexpr uint64_t MAX_FILE_BYTES = uint64_t{256} << 20;
inline constexpr size_t MAX_FILES = size_t{2} << 20;
// Work trees whose tables the process keeps.
inline constexpr size_t MAX_ROOTS = 64;
// Forgets every table of the process (tests).
void clear();
}  // namespace work_ids_detail

}  // namespace quarvel::file_facts
