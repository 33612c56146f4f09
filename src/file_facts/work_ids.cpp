/*
 * Gives the content key of a work-tree file from its remembered stat data where that still stands
 * for the bytes, and reads and hashes the file otherwise. A WorkIds takes its root's table from
 * the process-wide set, or loads it from disk, and answers from that unchanging snapshot without a
 * lock. New records gather in fresh_ until keep() merges them into a copy that replaces the
 * process's table. write() saves what keep() published, so it has to come after it. The instance's
 * mutex and the process's are never held together.
 */
#include "file_facts/work_ids.hpp"

#include <time.h>

#include <algorithm>

#include "file_facts/store.hpp"
#include "util/cache_files.hpp"
#include "util/fork_guard.hpp"

namespace quarvel::file_facts {

namespace fs = std::filesystem;

// Not changed once it is published: it is shared as a pointer to const, so readers need no lock
// and an update builds a new one.
struct WorkIds::Table {
    StringMap<WorkIdRecord> files;  // by repository path
};

namespace {

constexpr std::string_view TABLE_MAGIC = "quarvel work ids 1\n";
// Bytes of a record besides its path and key: six numbers of 8 bytes and one of 4, and the two lengths.
constexpr size_t RECORD_FIXED_BYTES = 7 * 8 + 4 + 2 * 4;

// Both members are read and changed only under mu. Disk work is done outside it.
struct Tables {
    util::ProcessMutex mu{util::ForkRank::tables};
    StringMap<std::shared_ptr<const WorkIds::Table>> by_root;
    StringSet unwritten;  // roots whose table changed since it was read or written
};

Tables& tables() {
    static Tables t;
    return t;
}

int64_t stamp_ns(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

util::CacheKey table_key(std::string_view root) {
    util::CacheKeyHash h;
    h.add_field(root);
    return h.digest();
}

// Returns a whole table or nullptr, never a part of one: the constructor then begins with an empty
// table, which costs only reading and hashing again.
std::shared_ptr<const WorkIds::Table> read_table(const fs::path& file, std::string_view root, StopToken* stop) {
    const std::optional<std::string> bytes =
        util::read_cache_entry(file, work_ids_detail::MAX_FILE_BYTES, TABLE_MAGIC, stop);
    if (!bytes) return nullptr;
    std::optional<util::SealedEntryReader> opened = util::SealedEntryReader::open(*bytes, TABLE_MAGIC, table_key(root));
    if (!opened) return nullptr;
    util::SealedEntryReader& in = *opened;
    const uint64_t count = in.u64();
    if (count > work_ids_detail::MAX_FILES || count > in.size() / RECORD_FIXED_BYTES) return nullptr;
    auto table = std::make_shared<WorkIds::Table>();
    table->files.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const std::string_view path = in.text();
        WorkIdRecord r;
        r.stat.dev = in.u64();
        r.stat.ino = in.u64();
        r.stat.size = in.u64();
        r.stat.mtime_ns = static_cast<int64_t>(in.u64());
        r.stat.ctime_ns = static_cast<int64_t>(in.u64());
        r.stat.mode = in.u32();
        r.taken_ns = static_cast<int64_t>(in.u64());
        r.key = std::string(in.text());
        // Asked once per record, after its last field and before the insert, so a record cut short
        // never enters the table.
        if (in.failed()) return nullptr;
        table->files.insert_or_assign(std::string(path), std::move(r));
    }
    // Bytes left after the last record mean the count and the contents disagree, so nothing is
    // taken from the file.
    if (!in.at_end()) return nullptr;
    return table;
}

// The order and widths of the fields must match read_table() exactly. Signed times travel as their
// unsigned bit patterns and are cast back there.
std::string encode_table(const WorkIds::Table& table, std::string_view root) {
    util::SealedEntryWriter out(TABLE_MAGIC, table_key(root));
    out.u64(table.files.size());
    for (const auto& [path, r] : table.files) {
        out.text(path);
        out.u64(r.stat.dev);
        out.u64(r.stat.ino);
        out.u64(r.stat.size);
        out.u64(static_cast<uint64_t>(r.stat.mtime_ns));
        out.u64(static_cast<uint64_t>(r.stat.ctime_ns));
        out.u32(r.stat.mode);
        out.u64(static_cast<uint64_t>(r.taken_ns));
        out.text(r.key);
    }
    return std::move(out).seal();
}

}  // namespace

WorkStat work_stat(const struct stat& st) {
    WorkStat s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime_ns = stamp_ns(st.st_mtim);
    s.ctime_ns = stamp_ns(st.st_ctim);
    s.mode = static_cast<uint32_t>(st.st_mode);
    return s;
}

// Tries each power of ten in turn. Stamps ending in .120000000 and .500000000 seconds are both
// multiples of 10,000,000 ns but not of 100,000,000, so the step is 10 ms. A coarse result only
// makes kept_id_stands() stricter.
int64_t stamp_step_ns(const WorkStat& stat) {
    constexpr int64_t SECOND = 1'000'000'000;
    int64_t step = 1;
    while (step < SECOND && stat.mtime_ns % (step * 10) == 0 && stat.ctime_ns % (step * 10) == 0) step *= 10;
    // Whole seconds: a file system that keeps two-second stamps may have rounded them.
    return step == SECOND ? 2 * SECOND : step;
}

bool kept_id_stands(const WorkIdRecord& kept, const WorkStat& now) {
    if (!(kept.stat == now) || kept.key.empty()) return false;
    // A stamp within one step of the read's start may be given again to a write that came after the read:
    // the same stat data may then hold other bytes.
    const int64_t last = std::max(kept.stat.mtime_ns, kept.stat.ctime_ns);
    // With both stamps at 5 s the step is 2 s: a read begun at 6.5 s does not stand (5 > 4.5), one
    // begun at 7 s does (5 <= 5).
    const int64_t step = stamp_step_ns(kept.stat);
    return last <= kept.taken_ns - step;
}

// Compares the low 32 bits, so a size of 4 GiB + 5 equals a stored 5. A time before the epoch
// becomes 4294967295 in both its parts. The mode is not compared here.
bool index_keeps(const git::IndexStat& index, const WorkStat& stat) {
    constexpr int64_t SECOND = 1'000'000'000;
    const auto low = [](auto v) { return static_cast<uint32_t>(v); };
    const auto seconds = [&](int64_t ns) { return low(ns >= 0 ? ns / SECOND : -1); };
    const auto rest = [&](int64_t ns) { return low(ns >= 0 ? ns % SECOND : -1); };
    return index.ctime_s == seconds(stat.ctime_ns) && index.ctime_ns == rest(stat.ctime_ns) &&
           index.mtime_s == seconds(stat.mtime_ns) && index.mtime_ns == rest(stat.mtime_ns) &&
           index.dev == low(stat.dev) && index.ino == low(stat.ino) && index.size == low(stat.size);
}

int64_t stamp_clock_ns() {
    // The kernel stamps files from its coarse clock (or, for a finer stamp, from a time not less than it).
    struct timespec ts {};
    // When both clocks fail the result is 0, which kept_id_stands() refuses for any file stamped
    // at the epoch or later, so such a record just leads to another read.
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 && ::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return stamp_ns(ts);
}

WorkIds::WorkIds(std::string root, std::optional<fs::path> file, StopToken* stop)
    : root_(std::move(root)), file_(std::move(file)) {
    Tables& t = tables();
    {
        std::lock_guard lock(t.mu);
        if (auto it = t.by_root.find(root_); it != t.by_root.end()) {
            table_ = it->second;
            return;
        }
    }
    // Read without the lock, so a large file does not hold up requests for other roots.
    std::shared_ptr<const Table> read = file_ ? read_table(*file_, root_, stop) : nullptr;
    std::lock_guard lock(t.mu);
    // Looked up again because another thread may have installed a table during the read; that one
    // wins, as it may already hold newer records.
    if (auto it = t.by_root.find(root_); it != t.by_root.end()) {
        table_ = it->second;
        return;
    }
    table_ = read ? std::move(read) : std::make_shared<const Table>();
    // At the bound all roots are dropped together. Instances that hold one of the tables keep it
    // alive through their own pointer.
    if (t.by_root.size() >= work_ids_detail::MAX_ROOTS) {
        t.by_root.clear();
        t.unwritten.clear();
    }
    t.by_root.insert_or_assign(root_, table_);
}

std::optional<std::string> WorkIds::key_of(git::WorkTreeFolders& folders, const RepoPath& relative, uint64_t cap) {
    struct stat st {};
    if (folders.status(relative, st) != git::WorkFileKind::Ok) return std::nullopt;
    const WorkStat now = work_stat(st);
    if (auto it = table_->files.find(relative.bytes()); it != table_->files.end() && kept_id_stands(it->second, now))
        return it->second.key;
    // Read and hashed: the clock first, then the status the read begins with.
    WorkIdRecord r;
    // The clock must come before the read: a write during or after the read is then stamped no
    // earlier than taken_ns, and kept_id_stands() refuses the record. Taken afterwards, it could
    // make old bytes pass for the new ones.
    r.taken_ns = stamp_clock_ns();
    git::WorkFile file = folders.read(relative, cap, &st);
    if (file.kind != git::WorkFileKind::Ok) return std::nullopt;
    hashed_.fetch_add(1, std::memory_order_relaxed);
    r.stat = work_stat(st);
    r.key = content_key(file.bytes);
    std::string key = r.key;
    // Only the append is locked, so threads read and hash side by side.
    std::lock_guard lock(mu_);
    fresh_.emplace_back(relative.bytes(), std::move(r));
    return key;
}

// The record is checked against its own stat data, which leaves the tests for an empty key and for
// the racy step. The regular-file test keeps out links, whose key is that of their target text.
bool WorkIds::vouched(const RepoPath& relative, std::string_view key, const git::IndexStat& index) const {
    auto it = table_->files.find(relative.bytes());
    if (it == table_->files.end()) return false;
    const WorkIdRecord& kept = it->second;
    return kept.key == key && S_ISREG(kept.stat.mode) && kept_id_stands(kept, kept.stat) &&
           index_keeps(index, kept.stat);
}

// The status is taken after the caller's read, so taken_ns must date from before that read: a
// change in between then carries a stamp too late for the record to stand. Nothing is noted if the
// status fails.
void WorkIds::note(git::WorkTreeFolders& folders, const RepoPath& relative, std::string_view key, int64_t taken_ns) {
    struct stat st {};
    if (folders.status(relative, st) != git::WorkFileKind::Ok) return;
    WorkIdRecord r;
    r.stat = work_stat(st);
    r.taken_ns = taken_ns;
    r.key = std::string(key);
    // A file that already stands for the same bytes is kept as it is.
    if (auto it = table_->files.find(relative.bytes());
        it != table_->files.end() && it->second.key == r.key && kept_id_stands(it->second, r.stat))
        return;
    std::lock_guard lock(mu_);
    fresh_.emplace_back(relative.bytes(), std::move(r));
}

// Swapping fresh_ out makes a second call do nothing until more is noted. The size test counts a
// path present in both sets twice, so a merge may start afresh slightly below the bound. This
// instance's own table_ stays as it was.
void WorkIds::keep() {
    std::vector<std::pair<std::string, WorkIdRecord>> fresh;
    {
        std::lock_guard lock(mu_);
        fresh.swap(fresh_);
    }
    if (fresh.empty()) return;
    Tables& t = tables();
    std::lock_guard lock(t.mu);
    auto it = t.by_root.find(root_);
    auto next = std::make_shared<Table>();
    // Laid over the table the process holds now (another request may have kept one since this one began);
    // one that would pass its bound starts again from this request's files.
    if (it != t.by_root.end() && it->second->files.size() + fresh.size() <= work_ids_detail::MAX_FILES)
        next->files = it->second->files;
    // Later records for the same path replace earlier ones.
    for (auto& [path, r] : fresh) next->files.insert_or_assign(std::move(path), std::move(r));
    // Only a new root can push the set past its bound; replacing a known root's table does not
    // make it grow.
    if (it == t.by_root.end() && t.by_root.size() >= work_ids_detail::MAX_ROOTS) {
        t.by_root.clear();
        t.unwritten.clear();
    }
    t.by_root.insert_or_assign(root_, next);
    t.unwritten.insert(root_);
}

// Does nothing without a file on disk or when the root has no unwritten change. The shared pointer
// lets the table be encoded after the lock is released.
void WorkIds::write(StopToken* stop) {
    if (!file_ || !poll_run(stop, 0, 1)) return;
    std::shared_ptr<const Table> table;
    {
        Tables& t = tables();
        std::lock_guard lock(t.mu);
        auto it = t.by_root.find(root_);
        if (it == t.by_root.end() || !t.unwritten.contains(root_)) return;
        table = it->second;
        // Cleared before the writing, so that a keep() running meanwhile sets the mark again and
        // its table is written next time.
        t.unwritten.erase(root_);
    }
    const std::string bytes = encode_table(*table, root_);
    if (bytes.size() > work_ids_detail::MAX_FILE_BYTES || !util::write_cache_entry(*file_, bytes)) {
        std::lock_guard lock(tables().mu);
        // The mark is put back so that a later call tries again.
        tables().unwritten.insert(root_);
    }
}

namespace work_ids_detail {
// Instances already built keep their snapshot; one built afterwards reads its file again if it has
// one.
void clear() {
    std::lock_guard lock(tables().mu);
    tables().by_root.clear();
    tables().unwritten.clear();
}
}  // namespace work_ids_detail

}  // namespace quarvel::file_facts
