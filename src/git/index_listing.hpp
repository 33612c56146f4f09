// The work tree's index as git lists it: every entry with the stat data git keeps for it, its flags, and
// whether git finds the file modified. Git looks at every file for that answer (its own stat check, with the
// file's bytes hashed again where the stat data cannot tell, as for a racily clean entry), so a caller that
// kept the same stat data with the id of the bytes it read can take git's look for its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::git {

// The stat data git's index keeps for an entry: both times as seconds and nanoseconds, and the device, inode
// and size cut to their low 32 bits, as git stores them.
struct IndexStat {
    uint32_t ctime_s = 0;
    uint32_t ctime_ns = 0;
    uint32_t mtime_s = 0;
    uint32_t mtime_ns = 0;
    uint32_t dev = 0;
    uint32_t ino = 0;
    uint32_t size = 0;

    friend bool operator==(const IndexStat&, const IndexStat&) = default;
};

// One entry of the listing; the views point into the listing's text.
struct IndexEntry {
    std::string_view mode;
    std::string_view id;    // hex
    std::string_view path;  // as the index names it, relative to the work tree's root
    uint32_t stage = 0;
    // Marked assume-unchanged or skip-worktree: git does not look at the file at all.
    bool flagged = false;
    // Git found the file modified, gone or not to be judged by its stat data and bytes (an entry added with
    // the intent to add).
    bool modified = false;
    IndexStat stat;
};

// The arguments of the listing: git's own stat check held to its strict form whatever the repository's
// configuration says (a check that leaves out the change time or the inode would take a file rewritten with
// its size and modification time restored for the one it was).
[[nodiscard]] std::vector<std::string> index_listing_args();

// The entries of a listing made with index_listing_args(), in the index's order; none when the text is not
// such a listing.
[[nodiscard]] std::optional<std::vector<IndexEntry>> parse_index_listing(std::string_view text);

}  // namespace quarvel::git
