// The git object batch reader: one long-lived `git cat-file --batch` child per reader, fed by one worker
// thread, so that reading many files at a revision costs one child instead of one per file.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace quarvel::git {

// Objects above this many bytes are never held in memory (their bodies are skipped).
inline constexpr uint64_t BATCH_BLOB_MAX_BYTES = 16000000;

// The worker's answer to one request.
struct BatchReply {
    enum class Kind : uint8_t { Blob, NotFound, TooLarge, Failed };
    Kind kind = Kind::Failed;
    std::string data;   // Blob: the bytes; Failed: a short description
    uint64_t size = 0;  // TooLarge: the announced size
    // Failed: what the worker threw while it served the request (a failed allocation), thrown again by the
    // reader on the thread that asked.
    std::exception_ptr failure;
};

// Owned by one user at a time (a SourceSnapshot keeps its reader behind a mutex). Starts nothing until
// the first read, and each read runs under the request it is handed. Its child only reads objects: it is
// killed when the reader ends, never waited for.
class BlobBatchReader {
public:
    // new_blob_batch_reader
    BlobBatchReader(const StopToken& stop, std::string repository);
    // drop_blob_batch_reader: ends a running child (close()).
    ~BlobBatchReader();
    BlobBatchReader(BlobBatchReader&&) noexcept;
    BlobBatchReader& operator=(BlobBatchReader&&) noexcept;
    BlobBatchReader(const BlobBatchReader&) = delete;
    BlobBatchReader& operator=(const BlobBatchReader&) = delete;

    // The bytes of `path` at `revision`: through the batch child, or through `git show` where the batch
    // protocol cannot carry the path (control characters) or has broken down. What the worker threw while it
    // read (a failed allocation) is thrown here, once its child is ended.
    [[nodiscard]] GitResult<std::string> read_blob_at_revision(const GitRun& git, std::string_view revision,
                                                               std::string_view path);
    // The bytes of the blob named by its object id (hexadecimal): git looks up no tree. Where the batch
    // protocol has broken down the answer is a Protocol error (the caller may ask by revision and path).
    [[nodiscard]] GitResult<std::string> read_blob_by_id(const GitRun& git, std::string_view object_id);

    // Ends a running child at the end of a pass, at once, its worker and pipes with it; the reader stays
    // usable (a later read starts a new one).
    void close() noexcept;
    // Sends a running child its end without waiting for it (close() then reaps it): readers closed together
    // wait for their children's ends side by side.
    void signal_end() noexcept;

    [[nodiscard]] bool running() const noexcept { return running_ != nullptr; }
    [[nodiscard]] const std::string& repository() const noexcept { return repository_; }

    struct Running;

private:
    // Asks the batch child for `spec`; `fallback` answers when the child fails.
    GitResult<std::string> read_spec(const GitRun& git, const std::string& spec,
                                     const std::function<GitResult<std::string>()>& fallback);

    std::string repository_;
    std::unique_ptr<Running> running_;
};

// The bytes of many objects named by id, read through one `git cat-file --batch` child that is handed
// every id at once (no round trip per object): one entry per id, in order, empty for an object that is
// missing, not a blob or larger than BATCH_BLOB_MAX_BYTES. Fails when git cannot be run, stops before it
// answered every id, or its run times out or is cancelled.
[[nodiscard]] GitResult<std::vector<std::optional<std::string>>> read_blobs_by_id(const GitRun& git,
                                                                                 std::string_view repository,
                                                                                 std::span<const std::string> ids);

namespace batch_detail {
// The header line of one `cat-file --batch` record, without its newline: "<id> <type> <size>", or
// "<name> missing" / "<name> ambiguous" (absent, no body follows). None when it is neither.
struct BatchHeader {
    bool present = false;
    std::string_view type;
    uint64_t size = 0;
};
[[nodiscard]] std::optional<BatchHeader> parse_batch_header(std::string_view header);

// The records of a `cat-file --batch` answer to `count` requests, in order (see read_blobs_by_id); none when
// the answer is malformed or holds fewer records.
[[nodiscard]] std::optional<std::vector<std::optional<std::string>>> split_batch_output(std::string_view out,
                                                                                       size_t count);

// Makes the next `count` blobs the readers' workers are about to hold fail as if no memory were left (tests).
void fail_batch_blobs_for_tests(uint32_t count) noexcept;
}  // namespace batch_detail

}  // namespace quarvel::git
