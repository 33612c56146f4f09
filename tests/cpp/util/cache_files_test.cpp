/*
 * These tests check the on-disk caches at three levels: a single sealed entry, the private folder
 * tree that holds entry files, and segments that pack many entries into one file. Most build a
 * temporary folder, write through the cache's own functions, then change one thing (a byte, a
 * mode, an owner, an age) and check that the read is refused or that only the expected files are
 * left. The cache folder is found through environment variables, so tests of that lookup set them
 * with ScopedEnv. Cases that need a file of another user run only as root.
 */
#include "util/cache_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/private_files.hpp"
#include "util/request_services.hpp"

namespace quarvel::util {
namespace cache_files_test {
namespace {

namespace fs = std::filesystem;
using git::testing::files_under;
using git::testing::mode_of;
using git::testing::TempDir;
using git::testing::write_file;
using quarvel::testing::ScopedEnv;



// The key is the digest of one field, so equal texts give equal keys and a test can make a key
// again from its text instead of passing it around.
CacheKey key_of(std::string_view text) {
    CacheKeyHash h;
    h.add_field(text);
    return h.digest();
}

// ---- sealed entries -------------------------------------------------------------------------------

std::string sample_entry(const CacheKey& key) {
    // An entry carries no field names or types that a caller passes, so a reader must ask for the
    // fields in the order written here. The empty text is there to show that a field of length
    // zero still takes its place.
    SealedEntryWriter w("test entry 1\n", key);
    w.u8(7);
    w.u32(0x01020304);
    w.u64(0x1122334455667788ULL);
    w.text("hello");
    w.text("");
    return std::move(w).seal();
}

TEST(CacheFilesSealedEntry, RoundTripReadsTheFieldsInOrder) {
    const CacheKey key = key_of("a");
    const std::string bytes = sample_entry(key);
    // Sealing the same fields under the same key twice must give the same bytes, so nothing like a
    // time or a random value may enter an entry.
    EXPECT_EQ(bytes, sample_entry(key)) << "one content, one entry";
    auto in = SealedEntryReader::open(bytes, "test entry 1\n", key);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->u8(), 7);
    EXPECT_EQ(in->u32(), 0x01020304u);
    EXPECT_EQ(in->u64(), 0x1122334455667788ULL);
    EXPECT_EQ(in->text(), "hello");
    EXPECT_EQ(in->text(), "");
    // Reading up to the exact end is no failure. Only the next read fails, and it gives 0 rather
    // than stopping, so a caller can read all its fields first and check failed() once afterwards.
    EXPECT_FALSE(in->failed());
    EXPECT_TRUE(in->at_end());
    EXPECT_EQ(in->u32(), 0u);
    EXPECT_TRUE(in->failed()) << "a read past the end fails the reader";
}

// An entry opens only when it is complete, unchanged and asked for with the same format line and
// key. Otherwise open gives nothing, and no field can be read from it.
TEST(CacheFilesSealedEntry, DamagedTruncatedOrForeignEntriesDoNotOpen) {
    const CacheKey key = key_of("a");
    const std::string bytes = sample_entry(key);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        // XOR with a nonzero value changes the byte whatever it was, so each round really tests a
        // damaged entry. The loop covers the format line and the end of the entry as well as its
        // fields.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
        EXPECT_FALSE(SealedEntryReader::open(damaged, "test entry 1\n", key)) << "byte " << i;
    }
    // The lengths run from 0, an empty file, to one byte short of the whole entry.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(SealedEntryReader::open(bytes.substr(0, n), "test entry 1\n", key)) << "length " << n;
    EXPECT_FALSE(SealedEntryReader::open(bytes + "x", "test entry 1\n", key));
    EXPECT_FALSE(SealedEntryReader::open(bytes, "test entry 1\n", key_of("b"))) << "made for another key";
    EXPECT_FALSE(SealedEntryReader::open(bytes, "test entry 2\n", key)) << "another format";
}

// Both hashes take in the letters abc, split as ab|c and a|bc. Without a length before each field
// the two would hash the same bytes, and two different requests would share one cache entry.
TEST(CacheFilesSealedEntry, KeyFieldsAreLengthPrefixed) {
    CacheKeyHash ab_c, a_bc;
    ab_c.add_field("ab");
    ab_c.add_field("c");
    a_bc.add_field("a");
    a_bc.add_field("bc");
    EXPECT_NE(ab_c.digest(), a_bc.digest());
}

// ---- where entries live ---------------------------------------------------------------------------

TEST(CacheFilesPlace, EntryPathFansOutByTheKeysHexadecimalDigits) {
    // The first byte gives the folder, ab. The other 19 bytes give the file name of 38 digits:
    // bytes 1 to 18 are zero and make 36 zeros, then byte 19 makes 0f, whose leading zero must not
    // be lost.
    CacheKey key{};
    key[0] = 0xAB;
    key[19] = 0x0F;
    EXPECT_EQ(cache_entry_path("/c", key), fs::path("/c/ab") / (std::string(36, '0') + "0f"));
}

// The first part lets the cache make its folders and checks their modes, the second puts a link
// where the cache folder would be, and the third leaves no usable base at all.
TEST(CacheFilesPlace, CacheDirIsPrivateAndRefusedWhenALink) {
    TempDir tmp;
    {
        // The base does not exist yet, so the call below has to make both it and the folder
        // things-v1 inside it.
        ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", (tmp.path() / "base").string());
        auto dir = private_cache_dir_from_env("things-v1");
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, tmp.path() / "base" / "things-v1");
        EXPECT_EQ(mode_of(*dir), 0700u);
        const fs::path entry = cache_entry_path(*dir, key_of("x"));
        // The fan-out folder is missing at this point: writing the entry makes it, with mode 0700,
        // as checked below.
        ASSERT_TRUE(write_cache_entry(entry, "bytes"));
        EXPECT_EQ(mode_of(entry), 0600u);
        EXPECT_EQ(mode_of(entry.parent_path()), 0700u);
        EXPECT_EQ(read_cache_entry(entry), "bytes");
        // The entry has 5 bytes and the limit is 4. A file over the limit gives nothing, not its
        // first 4 bytes.
        EXPECT_EQ(read_cache_entry(entry, 4), std::nullopt) << "over the size limit";
    }
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directories(tmp.path() / "c");
    // Here the base is a real folder and the link stands in the place of the cache folder itself.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "c" / "things-v1");
    ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", (tmp.path() / "c").string());
    EXPECT_EQ(private_cache_dir_from_env("things-v1"), std::nullopt);
    // A relative path is not taken as a base, and with XDG_CACHE_HOME empty and HOME unset there
    // is nothing to fall back on. The result is then no cache, not a folder under the working
    // directory.
    ScopedEnv none("QUARVEL_TOKEN_CACHE_DIR", "relative"), xdg("XDG_CACHE_HOME", ""), home("HOME", std::nullopt);
    EXPECT_EQ(private_cache_dir_from_env("things-v1"), std::nullopt);
}

// A base that is refused (a link, open to others, another user's) gets nothing made in it or behind it, the
// folder the user named and the engine's folders under the XDG or home cache alike.
TEST(CacheFilesPlace, ARefusedBaseGetsNothingMadeInIt) {
    struct Case {
        const char* name;
        const char* knob;  // QUARVEL_TOKEN_CACHE_DIR below the temporary folder; null: XDG_CACHE_HOME is "xdg"
        const char* refused;  // the folder made refused, below the temporary folder
        const char* how;      // "link", "open", "other"
    };
    const std::vector<Case> cases = {
        {"named base a link", "base", "base", "link"},
        {"named base open to others", "base", "base", "open"},
        {"named base of another user", "base", "base", "other"},
        {"XDG base a link", nullptr, "xdg/quarvel/token-cache", "link"},
        {"XDG engine folder a link", nullptr, "xdg/quarvel", "link"},
        {"XDG base open to its group", nullptr, "xdg/quarvel/token-cache", "open"},
        {"XDG engine folder of another user", nullptr, "xdg/quarvel", "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give a folder to another user, so without root these cases are passed
        // over.
        if (std::string_view(c.how) == "other" && ::geteuid() != 0) continue;
        TempDir tmp;
        const fs::path refused = tmp.path() / c.refused;
        const fs::path behind = tmp.path() / "elsewhere";
        fs::create_directories(behind);
        // Only the parents are made here. The last folder of the path is made below, as a link or
        // as a real folder, and must not exist before that.
        fs::create_directories(refused.parent_path());
        if (std::string_view(c.how) == "link") {
            fs::create_directory_symlink(behind, refused);
        } else {
            fs::create_directory(refused);
            // The mode is set by chmod because the mode a new folder gets is cut by the umask. The
            // folder of another user keeps 0700, so its owner is the only reason left to refuse
            // it.
            ASSERT_EQ(::chmod(refused.c_str(), std::string_view(c.how) == "open" ? 0777 : 0700), 0);
            if (std::string_view(c.how) == "other") {
                ASSERT_EQ(::chown(refused.c_str(), 4242, 4242), 0);
            }
        }
        // With the knob unset the lookup goes on to XDG_CACHE_HOME, so the XDG cases reach the
        // engine's own folders below it.
        ScopedEnv knob("QUARVEL_TOKEN_CACHE_DIR",
                       c.knob != nullptr ? std::optional<std::string>((tmp.path() / c.knob).string()) : std::nullopt);
        ScopedEnv xdg("XDG_CACHE_HOME", (tmp.path() / "xdg").string());
        for (const char* name : {"things-v1", "facts-v1"}) EXPECT_EQ(private_cache_dir_from_env(name), std::nullopt);
        EXPECT_TRUE(fs::is_empty(behind)) << "nothing behind the link";
        // For a link, is_empty would look through it at the folder behind, which the line above
        // has already checked.
        if (std::string_view(c.how) != "link") {
            EXPECT_TRUE(fs::is_empty(refused)) << "nothing in the refused folder";
        }
        if (std::string_view(c.how) == "other") {
            ASSERT_EQ(::chown(refused.c_str(), ::geteuid(), ::getegid()), 0);
        }
    }
}

// What another user may have written, or may still write, is not read: a folder another user owns or whose
// group or others may write, an entry file that is not the user's alone. Cases that need a file of another
// user are left out unless the test runs as root (which may give files away).
TEST(CacheFilesPlace, WhatAnotherUserMayWriteIsNotRead) {
    const bool root = ::geteuid() == 0;
    TempDir tmp;
    const fs::path base = tmp.path() / "base";
    ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", base.string());
    // This call makes the base and the cache folder with private modes, so each case below starts
    // from a tree that is accepted.
    const fs::path dir = *private_cache_dir_from_env("things-v1");
    const fs::path entry = cache_entry_path(dir, key_of("x"));
    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
        bool give_away;  // to another user
    };
    // Each case changes either the fan-out folder or the entry file, and either its mode or its
    // owner. The cases that give a file away keep the private mode, so the owner alone must cause
    // the refusal.
    const std::vector<Case> cases = {
        {"fan-out folder writable by others", entry.parent_path(), 0777, false},
        {"fan-out folder writable by its group", entry.parent_path(), 0770, false},
        {"fan-out folder of another user", entry.parent_path(), 0700, true},
        {"entry writable by others", entry, 0606, false},
        {"entry of another user", entry, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.give_away && !root) continue;
        // The entry is written and read back in every round before anything is changed. A refusal
        // further down can then only come from the change this case makes.
        ASSERT_TRUE(write_cache_entry(entry, "bytes"));
        ASSERT_EQ(read_cache_entry(entry), "bytes");
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        if (c.give_away) {
            ASSERT_EQ(::chown(c.path.c_str(), 4242, 4242), 0);
        }
        EXPECT_EQ(read_cache_entry(entry), std::nullopt);
        // A folder that others may write is refused for writing too. For an entry file only the
        // read is checked, and the next round writes a new entry at the same path.
        if (c.path == entry.parent_path()) {
            EXPECT_FALSE(write_cache_entry(entry, "other"));
        }
        if (c.give_away) {
            ASSERT_EQ(::chown(c.path.c_str(), ::geteuid(), ::getegid()), 0);
        }
        // Owner and mode must be put back before the next round: a fan-out folder left at 0777
        // would make that round's first write fail.
        ASSERT_EQ(::chmod(c.path.c_str(), c.path == entry ? 0600 : 0700), 0);
    }
    // The last argument is a head the entry must begin with. When it matches, the whole entry is
    // returned, head included; a head longer than the entry cannot match.
    EXPECT_EQ(read_cache_entry(entry, MAX_CACHE_ENTRY_BYTES, "byt"), "bytes");
    EXPECT_EQ(read_cache_entry(entry, MAX_CACHE_ENTRY_BYTES, "other"), std::nullopt) << "another head";
    EXPECT_EQ(read_cache_entry(entry, MAX_CACHE_ENTRY_BYTES, "bytes and more"), std::nullopt);

    // The cache folder and the base it lies in.
    for (const fs::path& folder : {dir, base}) {
        SCOPED_TRACE(folder);
        // The loop opens up the cache folder first and then the base alone, so the second round
        // shows that a private cache folder in a base others may write is refused as well.
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        EXPECT_EQ(private_cache_dir_from_env("things-v1"), std::nullopt);
        // A folder that exists with too wide a mode is refused and not quietly tightened: once the
        // mode is put back by hand, the next lookup succeeds again.
        EXPECT_FALSE(ensure_private_directory(folder));
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        EXPECT_EQ(private_cache_dir_from_env("things-v1"), dir);
    }
}

// A large entry is read in pieces, the run polled between them: a stopped run reads none.
TEST(CacheFilesPlace, AStoppedRunReadsNoLargeEntry) {
    TempDir tmp;
    const fs::path entry = tmp.path() / "ab" / "entry";
    // Three full pieces and 5 bytes more, so one read takes several pieces and has points between
    // them where the stop can be seen.
    const std::string bytes(3 * READ_PIECE_BYTES + 5, 'x');
    ASSERT_TRUE(write_cache_entry(entry, bytes));
    RequestPtr run = request_for_timeout(300);
    // The size limit equals the size of the entry, which is still within it. The same call is
    // repeated after the cancel, so the stop is the only difference.
    EXPECT_EQ(read_cache_entry(entry, bytes.size(), {}, stop_of(run)), bytes);
    run->stop.cancel_state()->cancel();
    EXPECT_EQ(read_cache_entry(entry, bytes.size(), {}, stop_of(run)), std::nullopt);
    EXPECT_EQ(read_cache_entry(entry, bytes.size()), bytes) << "read without a token";
}

// ---- trimming -----------------------------------------------------------------------------------

void write_aged(const fs::path& p, size_t size, int64_t age_secs) {
    write_file(p, std::string(size, 'x'));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    timespec times[2];
    // The age is taken off the present time, so a negative age gives a file modified in the
    // future, which one of the tests below uses.
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count() - age_secs;
    times[0] = times[1] = timespec{static_cast<time_t>(secs), 0};
    // A failed ASSERT returns from this helper only. The test that called it goes on, although it
    // is marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A budget for the whole cache is split evenly over 256 fan-out folders: 25600 / 256 = 100 bytes
// each. One call looks at 16 folders from the given start, and a folder over its share loses its
// oldest files until it is at 80 or less.
TEST(CacheFilesEviction, BudgetBoundaries) {
    // max 25600: 100 bytes per fan-out directory, trimmed down to 80.
    TempDir cache;
    const fs::path d00 = cache.path() / "00", d01 = cache.path() / "01", d10 = cache.path() / "10";
    write_aged(d00 / "old", 40, 500);
    write_aged(d00 / "mid", 40, 400);
    write_aged(d00 / "new", 20, 300);  // exactly 100: not trimmed
    write_aged(d01 / "old", 40, 500);
    write_aged(d01 / "mid", 40, 400);
    write_aged(d01 / "new", 21, 300);  // 101: the oldest goes (61 <= 80)
    write_aged(d10 / "old", 200, 500);  // outside the window of 16 from start 0
    evict_cache_entries(cache.path(), 25600, 0);
    EXPECT_EQ(files_under(d00), (std::vector<std::string>{"mid", "new", "old"}));
    EXPECT_EQ(files_under(d01), (std::vector<std::string>{"mid", "new"}));
    EXPECT_EQ(files_under(d10), (std::vector<std::string>{"old"}));

    evict_cache_entries(cache.path(), 25600, 250);  // window 250..255, 0..9 wraps round
    EXPECT_EQ(files_under(d10), (std::vector<std::string>{"old"}));
    // The window is now 10 to 25, and folder 10 in hexadecimal is number 16, so it is reached. Its
    // only file has 200 bytes and goes although nothing else is left: eviction does not spare the
    // newest entry.
    evict_cache_entries(cache.path(), 25600, 10);
    EXPECT_TRUE(files_under(d10).empty());

    // The folder now holds 150 bytes, which a budget of 25600 would trim, so the four files left
    // below show that a budget of 0 switches eviction off.
    write_aged(d00 / "more", 50, 100);
    evict_cache_entries(cache.path(), 0, 0);  // 0: no eviction
    EXPECT_EQ(files_under(d00).size(), 4u);
}

// The linked folder holds 400 bytes and its number, 3, lies in the window from 0. If the link were
// followed, files outside the cache would be deleted.
TEST(CacheFilesEviction, LinkedFanOutDirectoryIsNotFollowed) {
    TempDir cache, outside;
    write_aged(outside.path() / "old", 200, 500);
    write_aged(outside.path() / "new", 200, 100);
    fs::create_directory_symlink(outside.path(), cache.path() / "03");
    evict_cache_entries(cache.path(), 25600, 0);
    EXPECT_EQ(files_under(outside.path()), (std::vector<std::string>{"new", "old"}))
        << "files reached through a link in the cache are not the cache's to delete";
}

// A temporary file may belong to a write still going on, so its age decides: under a minute it is
// neither listed nor counted, from 60 seconds on it is treated like any other entry.
TEST(CacheFilesEviction, TemporaryFilesYoungerThanAMinuteAreLeftAlone) {
    TempDir cache;
    const fs::path d = cache.path() / "00";
    write_aged(d / ".e.1.0.tmp", 90, 59);  // neither counted nor deleted
    write_aged(d / "a", 30, 500);
    write_aged(d / "b", 30, 400);
    EXPECT_EQ(list_cache_entries(d).size(), 2u);
    evict_cache_entries(cache.path(), 25600, 0);
    // With the young temporary file the folder holds 150 bytes, which would be over its share of
    // 100, so counting that file would have cost an entry.
    EXPECT_EQ(files_under(d).size(), 3u) << "60 bytes counted: under budget";

    write_aged(d / ".f.1.1.tmp", 30, 600);  // old enough: counted, and the oldest
    evict_cache_entries(cache.path(), 25600, 0);  // 90 counted > 80... but only > 100 trims
    EXPECT_EQ(files_under(d).size(), 4u);
    write_aged(d / "c", 20, 100);  // 110 counted: the old temporary file goes first (80 <= 80)
    evict_cache_entries(cache.path(), 25600, 0);
    EXPECT_EQ(files_under(d), (std::vector<std::string>{".e.1.0.tmp", "a", "b", "c"}));

    write_aged(d / ".g.1.2.tmp", 10, -30);  // modified in the future: skipped
    EXPECT_EQ(list_cache_entries(d).size(), 3u);

    const fs::path d2 = cache.path() / "02";
    // These two files stand on either side of the limit: 59 seconds is left out, 60 is listed. The
    // third has .tmp in the middle of its name only, so it is an ordinary entry and is listed at
    // age 0.
    write_aged(d2 / ".x.1.4.tmp", 1, 59);
    write_aged(d2 / ".y.1.5.tmp", 1, 60);
    write_aged(d2 / "plain.tmp.json", 1, 0);
    auto listed = list_cache_entries(d2);
    std::vector<std::string> names;
    for (const auto& e : listed) names.push_back(e.path.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".y.1.5.tmp", "plain.tmp.json"}));
}

// ---- segments -----------------------------------------------------------------------------------

const SegmentFormat kSegments{"test segment 1\n", key_of("folder")};

// `count` entries of a writer: keys and bytes that name the writer and the entry.
SegmentEntries entries_of(std::string_view writer, size_t count) {
    SegmentEntries out;
    for (size_t i = 0; i < count; ++i) {
        // For writer w and i = 8 the key is made from w/8 and the bytes are "bytes of w/8" and one
        // dot, since 8 % 7 is 1. The same arguments give the same entries, so a test can make them
        // again to compare; the dots vary the lengths.
        const std::string name = std::string(writer) + "/" + std::to_string(i);
        out.emplace_back(key_of(name), "bytes of " + name + std::string(i % 7, '.'));
    }
    return out;
}

// What a fresh index of the folder finds for each key.
std::map<std::string, std::string> found_in(const fs::path& dir, const SegmentEntries& asked) {
    // A new index is made for each call, so what is found comes from the files in the folder and
    // not from an earlier refresh. A key that is not found is left out, so a lost entry shows up
    // when the result is compared with as_map.
    SegmentIndex index(kSegments);
    index.refresh(dir);
    std::map<std::string, std::string> out;
    for (const auto& [key, bytes] : asked) {
        if (auto got = index.find(key)) out[cache_key_hex(key)] = *got;
    }
    return out;
}

// An entry that occurs twice in the list falls into one place here, as it does in found_in, so the
// two maps can be compared directly.
std::map<std::string, std::string> as_map(const SegmentEntries& entries) {
    std::map<std::string, std::string> out;
    for (const auto& [key, bytes] : entries) out[cache_key_hex(key)] = bytes;
    return out;
}

// A segment is checked at two moments: open checks everything but the entries' own bytes, and read
// checks the bytes of the one entry asked for. The test changes every byte in turn and counts
// which of the two refuses it.
TEST(CacheFilesSegments, RoundTripAndNoDamagedByteGivesOtherBytes) {
    TempDir dir;
    const SegmentEntries entries = entries_of("w", 3);
    const std::string bytes = encode_segment(kSegments, entries);
    const fs::path file = dir.path() / std::string(40, 'a');
    write_file(file, bytes);
    {
        std::optional<SegmentFile> opened = SegmentFile::open(file, kSegments);
        ASSERT_TRUE(opened.has_value());
        // The rows come back in the order the entries were given, which the loops here rely on to
        // compare by index.
        ASSERT_EQ(opened->rows().size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(opened->rows()[i].key, entries[i].first);
            EXPECT_EQ(opened->read(opened->rows()[i]), entries[i].second);
        }
    }
    EXPECT_EQ(found_in(dir.path(), entries), as_map(entries));

    // Another format, another folder key, a link, an empty segment.
    EXPECT_FALSE(SegmentFile::open(file, SegmentFormat{"test segment 2\n", kSegments.folder_key}));
    EXPECT_FALSE(SegmentFile::open(file, SegmentFormat{kSegments.magic, key_of("another build")}));
    fs::create_symlink(file, dir.path() / "link");
    // The link leads to a segment that opens under its own name, so the link itself is the reason
    // for the refusal.
    EXPECT_FALSE(SegmentFile::open(dir.path() / "link", kSegments));
    write_file(dir.path() / "empty", encode_segment(kSegments, {}));
    // An empty segment opens and has no rows, which is not the same as a segment that is refused.
    ASSERT_TRUE(SegmentFile::open(dir.path() / "empty", kSegments));
    EXPECT_TRUE(SegmentFile::open(dir.path() / "empty", kSegments)->rows().empty());

    // Every strict prefix and a trailing byte are refused whole; a changed byte anywhere either refuses the
    // segment or the one entry it lies in, and never gives other bytes for a key.
    const fs::path damaged = dir.path() / "damaged";
    for (size_t n = 0; n < bytes.size(); ++n) {
        write_file(damaged, bytes.substr(0, n));
        EXPECT_FALSE(SegmentFile::open(damaged, kSegments)) << n;
    }
    write_file(damaged, bytes + "x");
    EXPECT_FALSE(SegmentFile::open(damaged, kSegments));
    size_t whole_refusals = 0, entry_refusals = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        write_file(damaged, changed);
        std::optional<SegmentFile> opened = SegmentFile::open(damaged, kSegments);
        if (!opened) {
            ++whole_refusals;
            continue;
        }
        size_t refused = 0;
        for (size_t i = 0; i < opened->rows().size(); ++i) {
            std::optional<std::string> got = opened->read(opened->rows()[i]);
            if (!got) {
                ++refused;
                continue;
            }
            EXPECT_EQ(opened->rows()[i].key, entries[i].first) << at;
            EXPECT_EQ(*got, entries[i].second) << at;
        }
        // When the segment still opens, the changed byte lies in the bytes of one entry. That
        // entry alone is refused and the others can still be read.
        EXPECT_EQ(refused, 1u) << at;
        entry_refusals += refused;
    }
    size_t entry_bytes = 0;
    for (const auto& e : entries) entry_bytes += e.second.size();
    // The three entries have 12, 13 and 14 bytes, so exactly 39 changes are caught by read. A
    // change at any other position must make open refuse the segment, which the next line counts.
    EXPECT_EQ(entry_refusals, entry_bytes);
    EXPECT_EQ(whole_refusals, bytes.size() - entry_bytes);
}

// Merging reads the segments back and writes their entries as one. It must not drop an entry, and
// must not delete a segment it could not read in full, since that may belong to another build.
TEST(CacheFilesSegments, MergingKeepsEveryEntryAndLeavesWhatItCannotReadWhole) {
    TempDir dir;
    // The limits are the bytes the folder may hold (0 for no trimming), the number of segments it
    // may hold before a merge, here 3, and the largest size a merge may make, here 1 MiB.
    const SegmentLimits limits{0, 3, 1 << 20};
    SegmentEntries all;
    for (int w = 0; w < 3; ++w) {
        const SegmentEntries e = entries_of("w" + std::to_string(w), 4);
        all.insert(all.end(), e.begin(), e.end());
        ASSERT_TRUE(add_segment(dir.path(), kSegments, e, limits));
    }
    EXPECT_EQ(list_segments(dir.path()).size(), 3u);
    // A fourth segment holding an entry again, a segment of another build and a damaged one: more than three
    // segments, so the writer merges the ones it can read whole into one.
    SegmentEntries fourth = entries_of("w3", 2);
    fourth.push_back(all.front());
    // The last entry of the fourth segment repeats one already in the list and is left out, so the
    // list holds 12 + 2 = 14 different entries, the number of rows expected of the merged segment.
    all.insert(all.end(), fourth.begin(), fourth.end() - 1);
    const SegmentFormat other{kSegments.magic, key_of("another build")};
    write_file(dir.path() / std::string(40, 'b'), encode_segment(other, entries_of("x", 2)));
    std::string broken = encode_segment(kSegments, entries_of("y", 2));
    broken.back() ^= 1;
    write_file(dir.path() / std::string(40, 'c'), broken);
    ASSERT_TRUE(add_segment(dir.path(), kSegments, fourth, limits));

    std::vector<std::string> names;
    for (const auto& e : list_segments(dir.path())) names.push_back(e.path.filename().string());
    ASSERT_EQ(names.size(), 3u) << "four merged into one; the two it cannot read whole are left";
    std::erase_if(names, [](const std::string& n) { return n == std::string(40, 'b') || n == std::string(40, 'c'); });
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(found_in(dir.path(), all), as_map(all));
    auto merged = SegmentFile::open(dir.path() / names[0], kSegments);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->rows().size(), all.size()) << "an entry kept twice is merged once";
    EXPECT_EQ(mode_of(dir.path() / names[0]), 0600u);

    // Segments larger than a merge may make are left as they are.
    TempDir big;
    // Each entry is already longer than the 10 bytes a merge may make, so nothing can be merged
    // and all five segments stay, although the limit on their number is 2.
    for (int w = 0; w < 5; ++w) ASSERT_TRUE(add_segment(big.path(), kSegments, entries_of("b" + std::to_string(w), 3),
                                                        SegmentLimits{0, 2, 10}));
    EXPECT_EQ(list_segments(big.path()).size(), 5u);
}

// Trimming goes by modification time, so the test sets the times itself; segments written within
// moments of each other would have no clear order.
TEST(CacheFilesSegments, TrimmingDropsTheOldestSegmentsAndNeverTheNewOne) {
    TempDir dir;
    const SegmentLimits no_limit{0, 100, 1 << 20};
    std::vector<fs::path> written;
    for (int w = 0; w < 6; ++w) {
        ASSERT_TRUE(add_segment(dir.path(), kSegments, entries_of("w" + std::to_string(w), 3), no_limit));
        // add_segment does not tell the name of the file it made, so the new segment is found as
        // the one path not seen before. This holds only because these limits cause no merge or
        // trimming.
        for (const auto& e : list_segments(dir.path()))
            if (std::find(written.begin(), written.end(), e.path) == written.end()) written.push_back(e.path);
        ASSERT_EQ(written.size(), static_cast<size_t>(w + 1));
        // Ages 600, 500, ... seconds: written in that order.
        const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() - 600 + 100 * w;
        timespec times[2];
        times[0] = times[1] = timespec{static_cast<time_t>(secs), 0};
        ASSERT_EQ(::utimensat(AT_FDCWD, written.back().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // All seven segments have three entries of the same lengths, so the size of one serves for
    // each. Three fit into three and a half, four do not, and the seventh is the newest because it
    // keeps its real time.
    const uint64_t one = fs::file_size(written.front());
    // Room for three segments and a half: the seventh segment stays, with the two newest before it.
    ASSERT_TRUE(add_segment(dir.path(), kSegments, entries_of("w6", 3), SegmentLimits{one * 7 / 2, 100, 1 << 20}));
    std::vector<fs::path> left;
    for (const auto& e : list_segments(dir.path())) left.push_back(e.path);
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 3u);
    for (int w = 0; w < 4; ++w) EXPECT_FALSE(fs::exists(written[w])) << w;
    EXPECT_TRUE(fs::exists(written[4]));
    EXPECT_TRUE(fs::exists(written[5]));
    EXPECT_EQ(found_in(dir.path(), entries_of("w6", 3)), as_map(entries_of("w6", 3)));
}

// Writers that add and merge segments in one folder at once (as two processes do) lose nothing, and a
// reader meanwhile finds only the bytes written for a key.
TEST(CacheFilesSegments, WritersAtOnceLoseNoEntryAndAReaderSeesOnlyWholeOnes) {
    TempDir dir;
    const SegmentLimits limits{0, 2, 1 << 20};  // merges at nearly every write
    constexpr int WRITERS = 4, ROUNDS = 12;
    std::atomic<bool> done{false};
    std::atomic<size_t> read_back{0}, wrong{0};
    // The full list is made before any thread starts and is only read afterwards, so the reader
    // needs no lock for it. Each writer makes its own entries again from the same names.
    SegmentEntries all;
    for (int w = 0; w < WRITERS; ++w)
        for (int r = 0; r < ROUNDS; ++r) {
            const SegmentEntries e = entries_of("w" + std::to_string(w) + "r" + std::to_string(r), 5);
            all.insert(all.end(), e.begin(), e.end());
        }
    const std::map<std::string, std::string> expected = as_map(all);
    std::thread reader([&] {
        SegmentIndex index(kSegments);
        while (!done.load()) {
            index.refresh(dir.path());
            for (const auto& [key, bytes] : all) {
                // A key not found is no error here: its segment may not be written yet, or may
                // have been merged away since the refresh. Only bytes that differ from those
                // written for the key count as wrong.
                if (auto got = index.find(key)) {
                    ++read_back;
                    if (*got != bytes) ++wrong;
                }
            }
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < WRITERS; ++w) {
        // The writer's number is captured by value, since the loop changes it while the thread
        // runs. The folder, the limits and the counters are captured by reference and outlive the
        // threads, which are joined below.
        writers.emplace_back([&, w] {
            for (int r = 0; r < ROUNDS; ++r)
                if (!add_segment(dir.path(), kSegments,
                                 entries_of("w" + std::to_string(w) + "r" + std::to_string(r), 5), limits))
                    ++failed;
        });
    }
    for (auto& t : writers) t.join();
    // The reader is stopped only after every writer has been joined, so it can run alongside all
    // their writes and merges. The checks below then look at a folder that no longer changes.
    done = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(found_in(dir.path(), all), expected);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_TRUE(is_segment_name(e.path().filename().native())) << "no temporary file is left behind";
}

// A folder another user owns or may write, or one holding a segment that is not the user's alone, is not
// read at all; a segment that is not the user's alone does not open.
TEST(CacheFilesSegments, AFolderAnotherUserMayWriteIsNotRead) {
    TempDir dir;
    const SegmentEntries entries = entries_of("w", 3);
    ASSERT_TRUE(add_segment(dir.path(), kSegments, entries, SegmentLimits{}));
    const fs::path segment = list_segments(dir.path()).at(0).path;
    SegmentIndex index(kSegments);
    EXPECT_TRUE(index.refresh(dir.path()));
    EXPECT_EQ(index.find(entries[0].first), entries[0].second);

    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    EXPECT_FALSE(index.refresh(dir.path()));
    // A refused refresh also drops what the index had loaded before, so an entry found a moment
    // ago is no longer given out.
    EXPECT_EQ(index.find(entries[0].first), std::nullopt);
    EXPECT_FALSE(add_segment(dir.path(), kSegments, entries_of("v", 1), SegmentLimits{}));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);

    ASSERT_EQ(::chmod(segment.c_str(), 0666), 0);
    EXPECT_FALSE(SegmentFile::open(segment, kSegments));
    // One segment that others may write makes the whole folder unread, not just that segment. A
    // segment that is merely damaged is passed over instead.
    EXPECT_FALSE(index.refresh(dir.path()));
    EXPECT_EQ(found_in(dir.path(), entries), (std::map<std::string, std::string>{}));
    ASSERT_EQ(::chmod(segment.c_str(), 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(segment.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(SegmentFile::open(segment, kSegments));
        EXPECT_FALSE(index.refresh(dir.path()));
        ASSERT_EQ(::chown(segment.c_str(), ::geteuid(), ::getegid()), 0);
    }
    EXPECT_TRUE(index.refresh(dir.path()));
    EXPECT_EQ(found_in(dir.path(), entries), as_map(entries));
}

// The sizes a segment states are checked against their bounds before anything is allocated for them; writers
// cut what they keep into segments within those bounds.
TEST(CacheFilesSegments, StatedSizesAreCheckedBeforeAnythingIsAllocated) {
    TempDir dir;
    // The start of a segment is built by hand, the format line and then the 20 bytes of the folder
    // key, so that open gets as far as the stated row count.
    const std::string head = std::string(kSegments.magic) +
                             std::string(reinterpret_cast<const char*>(kSegments.folder_key.data()), 20);
    const auto sparse = [&](const std::string& name, uint32_t rows, uint64_t size) {
        std::string bytes = head;
        // The row count is written as four bytes, lowest first: 258, which is 0x0102, becomes 02
        // 01 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(rows >> (8 * i)));
        bytes.append(8, '\0');
        const fs::path file = dir.path() / name;
        write_file(file, bytes);
        // The file is stretched to the wanted size with zeros, so a huge size can be stated
        // without writing that many bytes.
        fs::resize_file(file, size);
        return file;
    };
    // This is the length of a segment with one row too many and no entry bytes: the head, 12
    // bytes, 40 for each row and 8 more. The length agrees with the stated count, so comparing the
    // two would not refuse the file.
    const uint64_t index_of_max = head.size() + 12 + (MAX_SEGMENT_ROWS + 1) * 40 + 8;
    EXPECT_FALSE(SegmentFile::open(sparse(std::string(40, 'a'), UINT32_MAX, head.size() + 12 + uint64_t{UINT32_MAX} * 40 + 8),
                                   kSegments));
    EXPECT_FALSE(SegmentFile::open(sparse(std::string(40, 'b'), MAX_SEGMENT_ROWS + 1, index_of_max), kSegments));
    EXPECT_FALSE(SegmentFile::open(sparse(std::string(40, 'c'), 0, MAX_SEGMENT_BYTES + 1), kSegments));
    SegmentIndex index(kSegments);
    // Segments that do not open are passed over and the refresh still succeeds, with no segment
    // loaded.
    EXPECT_TRUE(index.refresh(dir.path()));
    EXPECT_EQ(index.segment_count(), 0u);
    for (const auto& e : list_segments(dir.path())) fs::remove(e.path);

    // An entry over the entry bound is refused with its segment.
    const SegmentEntries large = {{key_of("large"), std::string(MAX_CACHE_ENTRY_BYTES + 1, 'x')}};
    write_file(dir.path() / std::string(40, 'd'), encode_segment(kSegments, large));
    EXPECT_FALSE(SegmentFile::open(dir.path() / std::string(40, 'd'), kSegments));
    fs::remove(dir.path() / std::string(40, 'd'));

    // More entries than a segment holds are written as two segments, every entry found.
    const SegmentEntries many = entries_of("many", MAX_SEGMENT_ROWS + 3);
    // The entries are three more than one segment may hold, so add_segment has to cut them. The
    // folder was emptied before, so the count of two below is of this call's segments alone.
    ASSERT_TRUE(add_segment(dir.path(), kSegments, many, SegmentLimits{0, 32, uint64_t{64} << 20}));
    EXPECT_EQ(list_segments(dir.path()).size(), 2u);
    EXPECT_TRUE(index.refresh(dir.path()));
    size_t found = 0;
    // A missing entry compares unequal to the expected bytes, so it lowers the count just as wrong
    // bytes would. Counting gives one check at the end instead of one for each of the many
    // entries.
    for (const auto& [key, bytes] : many) found += index.find(key) == bytes ? 1 : 0;
    EXPECT_EQ(found, many.size());
}

}  // namespace
}  // namespace cache_files_test
}  // namespace quarvel::util
