// Where file text comes from during a run, and how it is loaded for parsing.
//
// Text helpers (decoding, sniffing, extension checks) are pure; the source snapshot reads files at the
// head revision of a range through one long-lived `git cat-file --batch` child.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>


#include "git/batch_reader.hpp"
#include "git/error.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"  // utf8_lossy, is_valid_utf8, join_repo_path

namespace quarvel {

// Process-wide constants of text loading, built once.
struct TextSniffLimits {
    size_t binary_sniff_bytes = 8192;   // length of the NUL sniff
    size_t generated_header_lines = 10; // head examined by generated-file detection
};
const TextSniffLimits& text_sniff_limits();


struct DecodedText {
    std::string text;
    bool non_utf8 = false;  // invalid sequences were replaced
};
// Parse input: a leading byte-order mark dropped, invalid UTF-8 replaced and flagged, CRLF made LF.
DecodedText decode_source_text(std::string_view bytes);

// True when a NUL byte occurs within the first min(length, binary_sniff_bytes) bytes.
bool has_nul_prefix(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// The source snapshot: file content at the head revision of a range, read through one batch reader.

struct TreeEntry;

class SourceSnapshot {
public:
    // The readers are created here (not started), each bounded at its end by the request of `stop`.
    SourceSnapshot(const StopToken& stop, std::string root, std::string revision);
    SourceSnapshot(const SourceSnapshot&) = delete;
    SourceSnapshot& operator=(const SourceSnapshot&) = delete;

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] const std::string& revision() const noexcept { return revision_; }

    // The blob of a root-relative path at the snapshot's revision, read by one of the snapshot's readers
    // (each a batch child that answers one request at a time, so that several threads read side by side;
    // a thread waits when all are busy). A reader that failed with an exception marks the snapshot broken:
    // later reads give Protocol "a reader panicked". A path the revision's tree lists is read by its blob
    // id (git then looks up no tree); the tree is listed once, on the first read.
    [[nodiscard]] git::GitResult<std::string> read_blob(const git::GitRun& git, std::string_view relative_path);

    // Readers of a snapshot; each starts its child on its first read.
    static constexpr size_t READERS = 8;

    // Ends the readers' children side by side: a request that is done with its snapshot waited for each child
    // of a large repository to end in turn (the end of a child that maps the packs is not instant). The
    // listings (a path and an id for every file of the tree) are freed on the pool.
    ~SourceSnapshot();

    // Once the git reads of the request of `stop` can no longer be answered (its deadline passed, or it was
    // cancelled), sends the children of the readers no thread holds their end, so that they end while the
    // request finishes rather than after it (the snapshot's end reaps them). Does nothing before then.
    void end_idle_readers_once_over(const StopToken& stop);

    // Bytes read ahead for root-relative paths (see preload_source_blobs), added to those kept before:
    // read_blob and the parse's reads at this revision answer them from memory until drop_preloaded.
    void keep_preloaded(StringMap<std::shared_ptr<const std::string>> blobs);
    void drop_preloaded();
    // The bytes read ahead for a root-relative path, when there are.
    [[nodiscard]] std::optional<std::string> preloaded(std::string_view relative_path) const;
    // Whether bytes were read ahead for a root-relative path.
    [[nodiscard]] bool holds_preloaded(std::string_view relative_path) const;

    // Hands the tree's listing and the bytes read ahead to the pool to be freed there (a request that is done
    // with the snapshot does not spend its caller's time freeing the listing of a large tree); later calls
    // list the tree again. The readers stay, to end with the snapshot.
    void release_listings_later();

    // The blobs of the revision's tree as list_tree_entries names them, listed by git once for the snapshot
    // (a failed listing is asked again by the next caller).
    [[nodiscard]] git::GitResult<std::shared_ptr<const std::vector<TreeEntry>>> tree_entries(const git::GitRun& git);

private:
    std::string root_;
    std::string revision_;
    std::mutex reader_mu_;
    std::condition_variable reader_free_;
    bool reader_broken_ = false;
    std::vector<git::BlobBatchReader> readers_;
    std::vector<size_t> idle_readers_;  // positions in readers_ of the readers no thread holds
    mutable std::mutex preloaded_mu_;
    StringMap<std::shared_ptr<const std::string>> preloaded_;  // copied out of the lock
    std::mutex tree_mu_;
    std::shared_ptr<const std::vector<TreeEntry>> tree_;  // once listed
    pool::OnceCell ids_once_;
    StringMap<std::string> ids_;  // root-relative path -> blob id, once listed
};
using SourceSnapshotPtr = std::shared_ptr<SourceSnapshot>;

// The snapshot of a range's head revision for the request of `stop`; none without a range or when the text
// is not a range.
[[nodiscard]] SourceSnapshotPtr open_range_source(const StopToken& stop, std::string_view repository,
                                                  std::optional<std::string_view> range);

// Makes the snapshot (none: the working tree) the request's source. `working_root` names the repository
// whose working tree the request reads, so that working-tree reads through read_source_bytes stay inside it.
void use_source(RequestServices& services, SourceSnapshotPtr snapshot, std::string_view working_root = {});

// The limit reason of a failed git read or listing: a time-out "deadline", a cancellation "cancelled" (a
// read cut short by a cancel did not fail), a blob too large "file_too_large", anything else "read_failed".
[[nodiscard]] LimitReason limit_reason_for_git_error(git::GitErrorKind kind);

// Largest working-tree file read_source_bytes hands out (the batch reader's blob cap).
inline constexpr uint64_t SOURCE_READ_MAX_BYTES = git::BATCH_BLOB_MAX_BYTES;

// A file's bytes through the request's source snapshot (path joined to the root), or from the working tree.
// Never fails: an unreadable file is absent, and failures that matter are recorded on the request as limit
// reasons. Working-tree reads open regular files only, never block on FIFOs or devices, stay inside `root`
// (or the request's working root) and refuse files above SOURCE_READ_MAX_BYTES.
[[nodiscard]] std::optional<std::string> read_source_bytes(const git::GitRun& git, std::string_view path,
                                                           std::string_view root = {});
// The same, also saying why a file is absent: `why` is the reason recorded for it ("file_too_large",
// "deadline", "cancelled", "read_failed"), none when the file is simply not there.
[[nodiscard]] std::optional<std::string> read_source_bytes(const git::GitRun& git, std::string_view path,
                                                           std::string_view root, std::optional<LimitReason>& why);
// The same, read through `snapshot` (none: the working tree) in place of the request's source.
[[nodiscard]] std::optional<std::string> read_source_bytes_through(const git::GitRun& git,
                                                                   const SourceSnapshotPtr& snapshot,
                                                                   std::string_view path, std::string_view root,
                                                                   std::optional<LimitReason>& why);
// The canonical form of the work tree `root` that working-tree reads resolve paths against (none: `root` is
// empty and the request names no work tree, and a path's own folder is taken as the system resolves it).
[[nodiscard]] std::optional<std::string> canonical_work_root(const git::GitRun& git, std::string_view root);
// The same without recording anything on the request: a look at a file that the request's own reads may read
// again (and then record what keeps it from them).
[[nodiscard]] std::optional<std::string> read_source_bytes_unrecorded(const git::GitRun& git,
                                                                      const SourceSnapshotPtr& snapshot,
                                                                      std::string_view path, std::string_view root);
// The file's content as strict UTF-8 through the request's source; invalid UTF-8 is absent.
[[nodiscard]] std::optional<std::string> read_source_text(const git::GitRun& git, std::string_view path,
                                                          std::string_view root = {});

// ---------------------------------------------------------------------------------------------
// Listings of the snapshot's revision.

struct TreeEntry {
    std::string path;  // the snapshot root joined with the tree path
    std::string object_id;
    uint64_t size = 0;
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// The blobs of the snapshot's tree (symbolic links and submodules skipped), in git's order; none without a
// snapshot. The whole tree (no paths) is the snapshot's one listing.
[[nodiscard]] git::GitResult<std::optional<std::vector<TreeEntry>>> list_tree_entries(
    const git::GitRun& git, const SourceSnapshotPtr& snapshot, std::span<const std::string> paths);
// Reads the blobs of `entries` (paths as listed, each at most the batch reader's cap) through one batch
// child handed every id at once, and keeps them in the snapshot for its reads: a request that reads most of
// a small repository's files pays one child instead of a round trip per file. Blobs read so whose bytes
// have the id they were asked by are also kept for the process (within PRELOAD_KEPT_BYTES, emptied whole
// when full), so that a later request asks git only for the files that changed: kept for the repository's
// object store and under the stamps of what git's answer rested on when it was read (git/object_store.hpp),
// so that a later request takes them only where git would answer the same id with the same bytes now.
// Reads nothing when the sizes add up to more than `budget_bytes`, or on a failure of git (the reads then
// go to git one by one as before). Returns how many of `entries` the snapshot now holds (what earlier calls
// kept stays beside them).
size_t preload_source_blobs(const git::GitRun& git, SourceSnapshot& snapshot, std::span<const TreeEntry> entries,
                            uint64_t budget_bytes);
inline constexpr uint64_t PRELOAD_KEPT_BYTES = uint64_t{64} << 20;
namespace source_detail {
// Empties the process's blobs kept by object id; how many it held.
size_t clear_kept_blobs();
}  // namespace source_detail

// Root-relative paths of the files of the request's snapshot, or of the working tree's tracked and
// untracked files.
[[nodiscard]] git::GitResult<std::vector<RepoPath>> list_source_files(const git::GitRun& git, std::string_view root);

// ---------------------------------------------------------------------------------------------
// Loading source text for parsing.

struct SourceTextOutcome {
    enum class Kind : uint8_t { Text, TooLarge, Unavailable, Limited };
    Kind kind = Kind::Unavailable;
    std::string text;                          // Text
    bool non_utf8 = false;                     // Text: invalid UTF-8 was replaced
    LimitReason reason = LimitReason::Deadline;  // Limited: deadline or cancelled
};

// The file's text fit for parsing: at the given revisions first (through `reader` when given, else
// `git show`), then from the working tree when the request reads it. Never fails.
[[nodiscard]] SourceTextOutcome load_source_text(const git::GitRun& git, std::string_view path, std::string_view root,
                                                 std::span<const std::string> revisions,
                                                 git::BlobBatchReader* reader, bool is_changed);

}  // namespace quarvel
