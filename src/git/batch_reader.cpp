#include "git/batch_reader.hpp"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "git/listing.hpp"
#include "git/range.hpp"
#include "util/engine_thread.hpp"
#include "util/injected_failures.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel::git {

namespace {

constexpr size_t kReadBuffer = 8192;
constexpr size_t kHeaderMax = 4096;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// The two capacity-1 queues between a reader and its worker. Only one request is ever in flight: the
// reader sends one and waits for its reply.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> request;
    std::optional<BatchReply> reply;
    bool reader_gone = false;  // the request queue is closed
    bool worker_gone = false;  // the reply queue is closed
};

BatchReply failed(std::string text) {
    BatchReply r;
    r.kind = BatchReply::Kind::Failed;
    r.data = std::move(text);
    return r;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Buffered reads of the child's standard output.
class OutputReader {
public:
    explicit OutputReader(int fd) : fd_(fd) {}

    // Refills the buffer when empty. Returns the bytes available (0 at end of output) or -1 with errno.
    ssize_t fill() {
        if (pos_ < len_) return static_cast<ssize_t>(len_ - pos_);
        while (true) {
            ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return n;
        }
    }
    const char* data() const { return buf_ + pos_; }
    void consume(size_t n) { pos_ += n; }

private:
    int fd_;
    char buf_[kReadBuffer];
    size_t pos_ = 0;
    size_t len_ = 0;
};

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads `size` bytes into `out` (when given) or drops them. Returns an empty text on success, else the
// failure description.
std::optional<std::string> read_body(OutputReader& in, uint64_t size, std::string* out) {
    uint64_t left = size;
    size_t at = 0;
    while (left > 0) {
        ssize_t n = in.fill();
        if (n < 0) return "body read failed: " + errno_text(errno);
        if (n == 0) return std::string("body read failed: unexpected end of output");
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(n)));
        if (out) std::memcpy(out->data() + at, in.data(), take);
        at += take;
        in.consume(take);
        left -= take;
    }
    return std::nullopt;
}

// Blobs that tests make fail as if no memory were left.
InjectedFailures g_failing_blobs;

// One request: write the line, read the header and the body.
BatchReply serve(int in_fd, OutputReader& out, const std::string& line) {
    int err = 0;
    if (!write_all(in_fd, line, err)) return failed("write failed: " + errno_text(err));

    std::string header;
    bool terminated = false;
    while (header.size() < kHeaderMax) {
        ssize_t n = out.fill();
        if (n < 0) return failed("read failed: " + errno_text(errno));
        if (n == 0) break;
        size_t avail = std::min(static_cast<size_t>(n), kHeaderMax - header.size());
        const char* d = out.data();
        const void* nl = std::memchr(d, '\n', avail);
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - d) + 1 : avail;
        header.append(d, take);
        out.consume(take);
        if (nl) {
            terminated = true;
            break;
        }
    }
    if (header.empty()) return failed("unexpected EOF");
    if (!terminated) return failed("unterminated header");

    header.pop_back();  // the newline
    const std::optional<batch_detail::BatchHeader> parsed = batch_detail::parse_batch_header(header);
    if (!parsed) return failed("malformed header: " + utf8_lossy(header));
    if (!parsed->present) {
        BatchReply r;
        r.kind = BatchReply::Kind::NotFound;
        return r;
    }
    const std::string_view type_field = parsed->type;
    const uint64_t size = parsed->size;

    const bool keep = type_field == "blob" && size <= BATCH_BLOB_MAX_BYTES;
    BatchReply reply;
    if (keep) {
        reply.kind = BatchReply::Kind::Blob;
        g_failing_blobs.pass();
        reply.data.resize(static_cast<size_t>(size));
    }
    if (auto e = read_body(out, size, keep ? &reply.data : nullptr)) return failed(std::move(*e));

    ssize_t n = out.fill();
    if (n < 0) return failed("body read failed: " + errno_text(errno));
    if (n == 0 || *out.data() != '\n') return failed("record terminator missing");
    out.consume(1);

    if (keep) return reply;
    BatchReply other;
    if (type_field == "blob") {
        other.kind = BatchReply::Kind::TooLarge;
        other.size = size;
    } else {
        other.kind = BatchReply::Kind::NotFound;
    }
    return other;
}

void blob_batch_worker(std::shared_ptr<Channel> ch, UniqueFd child_in, UniqueFd child_out) {
    // However the worker ends, its pipes are closed and the reader learns it is gone.
    struct Gone {
        Channel& ch;
        UniqueFd& in;
        UniqueFd& out;
        ~Gone() {
            out.reset();
            in.reset();
            {
                std::lock_guard lk(ch.mu);
                ch.worker_gone = true;
            }
            ch.cv.notify_all();
        }
    } gone{*ch, child_in, child_out};
    // A child that died leaves a broken pipe: the write must fail with EPIPE instead of raising SIGPIPE,
    // which would end the whole host process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    OutputReader out(child_out.get());
    while (true) {
        std::string line;
        {
            std::unique_lock lk(ch->mu);
            ch->cv.wait(lk, [&] { return ch->request.has_value() || ch->reader_gone; });
            if (!ch->request) break;
            line = std::move(*ch->request);
            ch->request.reset();
        }
        BatchReply reply;
        try {
            reply = serve(child_in.get(), out, line);
        } catch (...) {
            // The child's answer was left part read: the worker ends, and the reader throws what it met.
            reply.kind = BatchReply::Kind::Failed;
            reply.failure = std::current_exception();
        }
        const bool stop = reply.kind == BatchReply::Kind::Failed;
        {
            std::lock_guard lk(ch->mu);
            if (ch->reader_gone) break;
            ch->reply = std::move(reply);
        }
        ch->cv.notify_all();
        if (stop) break;
    }
}

// A `git cat-file --batch` child with its input and output piped to us.
GitResult<GitChild> spawn_batch_child(const GitRun& git, std::string_view repository) {
    GitCommand cmd = git_command(repository);
    cmd.arg("cat-file").arg("--batch");
    cmd.stdin_mode = GitStdio::Piped;
    cmd.stdout_mode = GitStdio::Piped;
    cmd.stderr_mode = GitStdio::Null;
    return spawn_git(git, cmd);
}

}  // namespace

struct BlobBatchReader::Running {
    GitChild child;
    std::shared_ptr<Channel> channel;

    // Closes the request queue (an idle worker ends), then ends the child at once: every answer the reader
    // waits for is in or given up, and a child that only reads objects loses nothing by it, where letting
    // it finish on its own waits for a slow or faulty git (one that keeps running with its output closed).
    void finish() {
        {
            std::lock_guard lk(channel->mu);
            channel->reader_gone = true;
        }
        channel->cv.notify_all();
        kill_git_child(child);
        child.stdin_pipe.reset();
        child.stdout_pipe.reset();
        child.stderr_pipe.reset();
        // The worker holds the child's pipes: it ends once the child has (its output ends, or it was
        // waiting for a question), and the reader's end waits for it, so that no pipe outlives the reader.
        std::unique_lock lk(channel->mu);
        (void)channel->cv.wait_for(lk, std::chrono::seconds(2), [&] { return channel->worker_gone; });
    }
};

BlobBatchReader::BlobBatchReader(const StopToken&, std::string repository) : repository_(std::move(repository)) {}

BlobBatchReader::~BlobBatchReader() { close(); }

BlobBatchReader::BlobBatchReader(BlobBatchReader&&) noexcept = default;

BlobBatchReader& BlobBatchReader::operator=(BlobBatchReader&& o) noexcept {
    if (this != &o) {
        close();
        repository_ = std::move(o.repository_);
        running_ = std::move(o.running_);
    }
    return *this;
}

void BlobBatchReader::signal_end() noexcept {
    if (running_) signal_git_child_end(running_->child);
}

void BlobBatchReader::close() noexcept {
    if (!running_) return;
    std::unique_ptr<Running> r = std::move(running_);
    r->finish();
}

GitResult<std::string> BlobBatchReader::read_blob_at_revision(const GitRun& git, std::string_view revision,
                                                              std::string_view path) {
    if (auto v = validate_revision(revision); !v.ok()) return std::move(v).error();

    // No tree holds a name with a NUL byte, and a command line would silently cut it there.
    if (path.find('\0') != std::string_view::npos)
        return GitError::missing_object(std::string(revision) + ":" + utf8_lossy(path));
    if (contains_control_char(path)) return show_file(git, repository_, revision, path);

    // The name goes to git as its bytes: a name that is not UTF-8 is still the file's name.
    std::string spec(revision);
    spec.push_back(':');
    spec += path;
    return read_spec(git, spec, [&] { return show_file(git, repository_, revision, path); });
}

GitResult<std::string> BlobBatchReader::read_blob_by_id(const GitRun& git, std::string_view object_id) {
    const bool hex = !object_id.empty() && std::all_of(object_id.begin(), object_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex || (object_id.size() != 40 && object_id.size() != 64))
        return GitError::missing_object(utf8_lossy(object_id));
    return read_spec(git, std::string(object_id), [] { return GitResult<std::string>(GitError::protocol("the batch reader failed")); });
}

GitResult<std::string> BlobBatchReader::read_spec(const GitRun& git, const std::string& spec,
                                                  const std::function<GitResult<std::string>()>& fallback) {
    std::string line = spec + "\n";

    GitBound bound = git_bound(git.stop);
    if (bound.cancelled()) return GitError::cancelled();
    if (bound.expired()) return GitError::timeout(bound.timeout_secs);

    std::unique_ptr<Running> run = std::move(running_);
    if (!run) {
        auto spawned = spawn_batch_child(git, repository_);
        if (!spawned.ok()) return std::move(spawned).error();
        GitChild child = std::move(spawned).value();
        UniqueFd in = std::move(child.stdin_pipe);
        UniqueFd out = std::move(child.stdout_pipe);
        if (!in || !out) {
            in.reset();
            out.reset();
            kill_git_child(child);
            return GitError::protocol("failed to capture the batch pipes");
        }
        run = std::make_unique<Running>();
        run->channel = std::make_shared<Channel>();
        try {
            start_detached([channel = run->channel, in = std::move(in), out = std::move(out)]() mutable {
                blob_batch_worker(std::move(channel), std::move(in), std::move(out));
            });
        } catch (const std::system_error& e) {
            kill_git_child(child);
            return GitError::io(e.code());
        }
        run->child = std::move(child);
    }

    Channel& ch = *run->channel;
    {
        std::unique_lock lk(ch.mu);
        if (ch.worker_gone) {
            lk.unlock();
            run->finish();
            return GitError::protocol("connection closed before " + utf8_lossy(spec));
        }
        ch.reply.reset();
        ch.request = std::move(line);
    }
    ch.cv.notify_all();

    BatchReply reply;
    {
        std::unique_lock lk(ch.mu);
        while (true) {
            if (ch.reply) {
                reply = std::move(*ch.reply);
                ch.reply.reset();
                break;
            }
            if (ch.worker_gone) {
                reply = failed("worker exited");
                break;
            }
            if (bound.cancelled()) {
                lk.unlock();
                run->finish();
                return GitError::cancelled();
            }
            auto now = GitClock::now();
            if (bound.expired(now)) {
                lk.unlock();
                run->finish();
                return GitError::timeout(bound.timeout_secs);
            }
            auto until = now + kWaitSlice;
            if (bound.deadline && *bound.deadline < until) until = *bound.deadline;
            ch.cv.wait_until(lk, until);
        }
    }

    switch (reply.kind) {
        case BatchReply::Kind::Failed:
            run->finish();
            if (reply.failure) std::rethrow_exception(reply.failure);
            return fallback();
        case BatchReply::Kind::Blob:
            running_ = std::move(run);
            return std::move(reply.data);
        case BatchReply::Kind::NotFound:
            running_ = std::move(run);
            return GitError::missing_object(utf8_lossy(spec));
        case BatchReply::Kind::TooLarge:
            running_ = std::move(run);
            return GitError::blob_too_large(reply.size, utf8_lossy(spec));
    }
    return GitError::protocol("unreachable");
}

namespace batch_detail {

std::optional<BatchHeader> parse_batch_header(std::string_view header) {
    const size_t last = header.rfind(' ');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view tail = header.substr(last + 1);
    if (tail == "missing" || tail == "ambiguous") return BatchHeader{};
    const std::string_view rest = header.substr(0, last);
    const size_t prev = rest.rfind(' ');
    if (prev == std::string_view::npos || tail.empty()) return std::nullopt;
    BatchHeader out{true, rest.substr(prev + 1), 0};
    for (const char c : tail) {
        if (c < '0' || c > '9' || out.size > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        out.size = out.size * 10 + static_cast<uint64_t>(c - '0');
    }
    return out;
}

std::optional<std::vector<std::optional<std::string>>> split_batch_output(std::string_view out, size_t count) {
    std::vector<std::optional<std::string>> blobs;
    blobs.reserve(count);
    while (blobs.size() < count) {
        const size_t nl = out.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        const std::optional<BatchHeader> header = parse_batch_header(out.substr(0, nl));
        out.remove_prefix(nl + 1);
        if (!header) return std::nullopt;
        if (!header->present) {
            blobs.emplace_back();
            continue;
        }
        const uint64_t size = header->size;
        if (size >= out.size() || out[size] != '\n') return std::nullopt;
        if (header->type == "blob" && size <= BATCH_BLOB_MAX_BYTES) blobs.emplace_back(std::string(out.substr(0, size)));
        else blobs.emplace_back();
        out.remove_prefix(size + 1);
    }
    return blobs;
}

void fail_batch_blobs_for_tests(uint32_t count) noexcept { g_failing_blobs.arm(count); }

}  // namespace batch_detail

GitResult<std::vector<std::optional<std::string>>> read_blobs_by_id(const GitRun& git, std::string_view repository,
                                                                    std::span<const std::string> ids) {
    std::string input;
    for (const std::string& id : ids) {
        // An id is hexadecimal: anything else could be read as another request.
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return GitError::protocol("not an object id: " + utf8_lossy(id));
        input += id;
        input.push_back('\n');
    }
    if (ids.empty()) return std::vector<std::optional<std::string>>{};
    auto child = spawn_batch_child(git, repository);
    if (!child.ok()) return std::move(child).error();
    if (!child->stdin_pipe) {
        kill_git_child(*child);
        return GitError::protocol("failed to capture the batch pipes");
    }
    auto output = wait_git_output_feeding(std::move(child).value(), std::move(input), git_bound(git.stop));
    if (!output.ok()) return std::move(output).error();
    if (output->status != 0) return GitError::protocol("cat-file --batch failed");
    auto blobs = batch_detail::split_batch_output(output->out, ids.size());
    if (!blobs) return GitError::protocol("malformed cat-file --batch output");
    return std::move(*blobs);
}

}  // namespace quarvel::git
