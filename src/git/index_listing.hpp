// The work tree's index as git lists it: every entry with the stat data git keeps for it, its flags, and
// whether git finds the file modified. Git looks at every file for that answer (its own stat check, with the
// file's bytes looked at again where the stat data cannot tell, as for a racily clean entry), so a caller that
// kept the same stat data with the id of the bytes it read can take git's look for its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"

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
    // Git found the file modified or gone (or could not judge it by its stat data, as for an entry added with
    // the intent to add).
    bool modified = false;
    IndexStat stat;
};

// The work tree's index listed by git ("ls-files" with each entry's stat data and flags) and, asked side by
// side, the files git finds modified ("diff-files", with git's stat check held to its strictest form whatever
// the repository's configuration says: a check that leaves out the change time or the inode would take a file
// rewritten with its size and modification time restored for the one it was).
struct IndexListing {
    std::string text;  // the listing, which the entries' views point into
    std::vector<IndexEntry> entries;
    // The index file stayed the same while git listed it and looked at the files, so that the entries' stat
    // data and git's verdicts are those of one index. Unknown (false) when the index file is not found beside
    // the root.
    bool settled = false;
};
[[nodiscard]] std::optional<IndexListing> list_index(const GitRun& git, std::string_view root);

// The entries of a listing made as list_index makes it, in the index's order, none modified; none when the
// text is not such a listing.
[[nodiscard]] std::optional<std::vector<IndexEntry>> parse_index_listing(std::string_view text);

}  // namespace quarvel::git
