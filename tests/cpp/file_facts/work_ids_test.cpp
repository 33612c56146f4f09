// Ids of work-tree files kept with their stat data: a kept id stands only while every field of the stat data is
// equal and the file's stamps lie a whole step of their granularity before the read began (a racily clean file
// is hashed again); a file whose stat data moved is read again; the table a process writes is taken by the
// next one only when whole.
#include "file_facts/work_ids.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "file_facts/store.hpp"
#include "git/blob_id.hpp"
#include "git/index_listing.hpp"
#include "git/runner.hpp"
#include "util/request_services.hpp"
#include "support/git_test_support.hpp"

namespace quarvel::file_facts {
namespace {

namespace fs = std::filesystem;
using git::testing::TempDir;
using git::testing::write_file;

constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000'000'000;

WorkIdRecord record_at(int64_t mtime, int64_t ctime, int64_t taken) {
    WorkIdRecord r;
    r.stat = WorkStat{.dev = 2049, .ino = 77, .size = 120, .mtime_ns = mtime, .ctime_ns = ctime, .mode = 0100644};
    r.taken_ns = taken;
    r.key = std::string(20, 'k');
    return r;
}

TEST(WorkIds, AKeptIdStandsOnlyForEqualStatDataOutsideTheRacyStep) {
    const int64_t t = 1'700'000'000 * SECOND + 123'456'789;  // nanosecond stamps
    struct Case {
        const char* what;
        WorkIdRecord kept;
        bool stands;
    };
    const Case cases[] = {
        {"stamps well before the read", record_at(t - 5 * MS, t - 5 * MS, t), true},
        {"modified in the read's own tick", record_at(t, t - 5 * MS, t), false},
        {"changed in the read's own tick", record_at(t - 5 * MS, t, t), false},
        {"stamped after the read began", record_at(t + MS, t + MS, t), false},
        {"one nanosecond before the read", record_at(t - 1, t - 1, t), true},
        // Whole-second stamps may be rounded by two seconds: a read within them is racy.
        {"second stamps, read 1.5 s later", record_at(t / SECOND * SECOND, t / SECOND * SECOND, t / SECOND * SECOND + 1500 * MS), false},
        {"second stamps, read 3 s later", record_at(t / SECOND * SECOND, t / SECOND * SECOND, t / SECOND * SECOND + 3 * SECOND), true},
        // Microsecond stamps: a read within the microsecond is racy.
        {"microsecond stamps, read 0.5 us later", record_at(t / 1000 * 1000, t / 1000 * 1000, t / 1000 * 1000 + 500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kept_id_stands(c.kept, c.kept.stat), c.stands);
    }
    // Any field that moved: the file is read again, however old its stamps.
    const WorkIdRecord old = record_at(t - SECOND, t - SECOND, t);
    const auto moved = [&](auto change) {
        WorkStat now = old.stat;
        change(now);
        return kept_id_stands(old, now);
    };
    EXPECT_FALSE(moved([](WorkStat& s) { s.size += 1; }));
    EXPECT_FALSE(moved([](WorkStat& s) { s.mtime_ns += 1; }));
    EXPECT_FALSE(moved([](WorkStat& s) { s.ctime_ns += 1; }));
    EXPECT_FALSE(moved([](WorkStat& s) { s.ino += 1; }));
    EXPECT_FALSE(moved([](WorkStat& s) { s.dev += 1; }));
    EXPECT_FALSE(moved([](WorkStat& s) { s.mode = 0120777; }));
    EXPECT_TRUE(moved([](WorkStat&) {}));
}

TEST(WorkIds, StepOfStamps) {
    EXPECT_EQ(stamp_step_ns(record_at(5 * SECOND + 123'456'789, 5 * SECOND + 1, 0).stat), 1);
    EXPECT_EQ(stamp_step_ns(record_at(5 * SECOND + 123'456'000, 5 * SECOND + 7'000, 0).stat), 1000);
    EXPECT_EQ(stamp_step_ns(record_at(5 * SECOND, 9 * SECOND, 0).stat), 2 * SECOND);
}

// Files one request hashed are known to the next by their stat data, in the process and from the table on
// disk; a file rewritten with its size and modification time restored is read again (its change time moved),
// and a damaged table is not used.
TEST(WorkIds, KeptIdsAcrossRequestsAndProcesses) {
    struct Reset {
        ~Reset() { work_ids_detail::clear(); }
    } reset;
    work_ids_detail::clear();
    TempDir tree, cache;
    write_file(tree.path() / "src/a.c", "int a;\n");
    write_file(tree.path() / "src/b.c", "int b;\n");
    fs::create_symlink("a.c", tree.path() / "src/link.c");
    // The files' stamps a while before the first read, so that it is not racy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const fs::path file = cache.path() / "table.ids";
    const std::string root = tree.path().string();
    const auto ask = [&](const std::string& rel) {
        WorkIds ids(root, file, nullptr);
        git::WorkTreeFolders folders(root);
        std::optional<std::string> key = ids.key_of(folders, RepoPath(rel), 1 << 20);
        ids.keep();
        ids.write(nullptr);
        return std::pair(key, ids.hashed());
    };
    EXPECT_EQ(ask("src/a.c"), std::pair(std::optional(content_key("int a;\n")), uint64_t{1}));
    EXPECT_EQ(ask("src/a.c"), std::pair(std::optional(content_key("int a;\n")), uint64_t{0}));
    EXPECT_EQ(ask("src/link.c"), std::pair(std::optional(content_key("a.c")), uint64_t{1}));
    EXPECT_EQ(ask("src/link.c").second, 0u);
    EXPECT_EQ(ask("src/none.c"), std::pair(std::optional<std::string>(), uint64_t{0}));

    // A new process reads the table the last one wrote.
    work_ids_detail::clear();
    EXPECT_EQ(ask("src/a.c"), std::pair(std::optional(content_key("int a;\n")), uint64_t{0}));

    // The same size and modification time with other bytes: the change time moved.
    struct stat before {};
    ASSERT_EQ(::stat((tree.path() / "src/a.c").c_str(), &before), 0);
    write_file(tree.path() / "src/a.c", "int z;\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.path() / "src/a.c").c_str(), times, 0), 0);
    EXPECT_EQ(ask("src/a.c"), std::pair(std::optional(content_key("int z;\n")), uint64_t{1}));

    // A damaged table is read as none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ask("src/b.c").second, 1u);
    work_ids_detail::clear();
    std::string bytes = git::testing::read_file(file);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(file, bytes);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(ask("src/b.c").second, 1u);
}

// Git's listing of the index, made by git: where git finds a file unmodified, the entry's id and stat data
// stand for the bytes the table read only when they are the key and the stat data the table kept. A file
// rewritten at the same size with its times restored is listed as modified even where the repository's
// configuration leaves the change time and the inode out of git's check, and a file a clean filter staged under
// the id of the bytes read before is not taken for them.
TEST(WorkIds, GitsLookStandsOnlyForTheStatDataTheBytesReadHad) {
    struct Reset {
        ~Reset() { work_ids_detail::clear(); }
    } reset;
    work_ids_detail::clear();
    TempDir tree;
    const std::string root = tree.path().string();
    git::testing::init_repo(tree.path());
    for (const char* name : {"a", "b", "c"}) write_file(tree.path() / (name + std::string(".c")), "int " + std::string(name) + ";\n");
    git::testing::commit_all(tree.path(), "files");
    // The index written a moment after the files: git takes no entry for racily clean.
    const auto settle_index = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        git::testing::sh(tree.path(), "git update-index -q --refresh --force-write-index");
    };
    settle_index();
    {
        WorkIds ids(root, std::nullopt, nullptr);
        git::WorkTreeFolders folders(root);
        for (const char* name : {"a.c", "b.c", "c.c"}) EXPECT_TRUE(ids.key_of(folders, RepoPath(name), 1 << 20));
        ids.keep();
    }
    git::testing::sh(tree.path(), "git config core.checkStat minimal && git config core.trustCtime false");
    struct stat before {};
    ASSERT_EQ(::stat((tree.path() / "b.c").c_str(), &before), 0);
    write_file(tree.path() / "b.c", "int z;\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.path() / "b.c").c_str(), times, 0), 0);
    write_file(tree.path() / ".git/info/attributes", "c.c filter=old\n");
    git::testing::sh(tree.path(), "git config filter.old.clean 'sed s/z/c/' && git add c.c");
    write_file(tree.path() / "c.c", "int z;\n");
    git::testing::sh(tree.path(), "git add c.c");
    settle_index();

    const RequestPtr run = unlimited_request();
    const std::optional<git::IndexListing> listing = git::list_index(git::git_of(*run), root);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->settled);
    std::map<std::string, git::IndexEntry> by_path;
    for (const git::IndexEntry& e : listing->entries) by_path.emplace(std::string(e.path), e);
    ASSERT_EQ(by_path.size(), 3u);
    EXPECT_EQ(by_path["c.c"].id, git::blob_id_hex(git::blob_id_of("int c;\n"))) << "staged under the old id";
    EXPECT_TRUE(by_path["b.c"].modified);
    const WorkIds ids(root, std::nullopt, nullptr);
    const auto stands = [&](const std::string& name) {
        const git::IndexEntry& e = by_path[name];
        return !e.modified && !e.flagged && ids.vouched(RepoPath(name), *blob_key_from_hex(e.id), e.stat);
    };
    EXPECT_TRUE(stands("a.c"));
    EXPECT_FALSE(stands("c.c"));
}

}  // namespace
}  // namespace quarvel::file_facts
