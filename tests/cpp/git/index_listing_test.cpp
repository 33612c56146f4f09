// The index as git lists it with each entry's stat data and flags: the listing is read entry by entry, and
// anything else is no listing.
#include "git/index_listing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::git {
namespace {

using namespace std::string_literals;

const std::string ID(40, 'a');
const std::string STAT = "  ctime: 1700000001:5\n  mtime: 1700000000:7\n  dev: 2049\tino: 77\n  uid: 0\tgid: 0\n"
                         "  size: 120\tflags: 4000\n";

std::string entry(char tag, const std::string& path, const std::string& stage = "0") {
    return tag + " 100644 "s + ID + " " + stage + "\t" + path + '\0' + STAT;
}

TEST(IndexListing, EntriesAndFlags) {
    const std::string text = entry('H', "a b.c") + entry('H', "mod.c") + entry('h', "au.c") +
                             entry('S', "sw.c") + entry('s', "both.c") + entry('M', "conflict.c", "2") +
                             entry('H', "line\n  ctime: 1:1\n.c");
    const std::optional<std::vector<IndexEntry>> entries = parse_index_listing(text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 7u);
    const IndexEntry& a = (*entries)[0];
    EXPECT_EQ(a.path, "a b.c");
    EXPECT_EQ(a.mode, "100644");
    EXPECT_EQ(a.id, ID);
    EXPECT_EQ(a.stage, 0u);
    EXPECT_FALSE(a.flagged || a.modified);
    EXPECT_EQ(a.stat, (IndexStat{.ctime_s = 1700000001, .ctime_ns = 5, .mtime_s = 1700000000, .mtime_ns = 7,
                                 .dev = 2049, .ino = 77, .size = 120}));
    EXPECT_FALSE((*entries)[1].flagged || (*entries)[1].modified);
    for (size_t i : {2, 3, 4}) EXPECT_TRUE((*entries)[i].flagged) << (*entries)[i].path;
    EXPECT_EQ((*entries)[5].stage, 2u);
    EXPECT_EQ((*entries)[6].path, "line\n  ctime: 1:1\n.c");
    EXPECT_TRUE(parse_index_listing("")->empty());

    // Not a listing: an unknown tag, stat data cut short or missing, an entry without its path's end.
    const std::string not_listings[] = {
        entry('C', "mod.c"),
        entry('K', "a.c"),
        entry('H', "a.c").substr(0, entry('H', "a.c").size() - 3),
        "H 100644 "s + ID + " 0\ta.c" + '\0',
        "H 100644 "s + ID + " 0\ta.c",
        "H100644 "s + ID + " 0\ta.c" + '\0' + STAT,
    };
    for (const std::string& t : not_listings) EXPECT_FALSE(parse_index_listing(t)) << t;
}

}  // namespace
}  // namespace quarvel::git
