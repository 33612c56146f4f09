#include "git/source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>
#include <memory>
#include <new>
#include <string>

#include "git/batch_reader.hpp"
#include "git/listing.hpp"
#include "git/runner.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/file_stamp.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace source_test {
namespace {

using git::GitErrorKind;
using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::sh;
using git::testing::TempDir;
using git::testing::write_file;
namespace fs = std::filesystem;

RequestPtr unlimited_context() { return new_request(ResourceLimits::unlimited(), NO_LIMIT); }

bool has_reason(Request& ctx, LimitReason r) { return ctx.stop.has_reason(r); }

// How recent a change keeps a file's stamp from vouching for it, for one scope: a test repository's files
// are moments old, and a blob is kept between requests only under stamps that vouch.
struct UnsettledFileNanos {
    explicit UnsettledFileNanos(int64_t nanos) : before(set_unsettled_file_nanos(nanos)) {}
    ~UnsettledFileNanos() { set_unsettled_file_nanos(before); }
    UnsettledFileNanos(const UnsettledFileNanos&) = delete;
    UnsettledFileNanos& operator=(const UnsettledFileNanos&) = delete;
    int64_t before;
};

// One repository shared by the reader tests: a small file, a directory, blobs at the size boundary.
class BatchReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        init_repo(dir_->path());
        write_file(dir_->path() / "a.txt", "alpha\n");
        write_file(dir_->path() / "sub/b.txt", "beta\n");
        write_file(dir_->path() / "exact.bin", std::string(git::BATCH_BLOB_MAX_BYTES, 'x'));
        write_file(dir_->path() / "over.bin", std::string(git::BATCH_BLOB_MAX_BYTES + 1, 'y'));
        write_file(dir_->path() / "tab\tname.txt", "tabbed\n");
        commit_all(dir_->path(), "one");
        write_file(dir_->path() / "a.txt", "alpha two\n");
        commit_all(dir_->path(), "two");
    }
    static void TearDownTestSuite() {
        dir_.reset();
    }
    static std::string repo() { return dir_->str(); }
    static inline std::unique_ptr<TempDir> dir_;
};

TEST_F(BatchReaderTest, ReadsBlobsAndSurvivesMissingObjectsAndTrees) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());
    EXPECT_FALSE(reader.running());

    auto a = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, "alpha two\n");
    EXPECT_TRUE(reader.running());

    auto old = reader.read_blob_at_revision(own, "HEAD~1", "a.txt");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(*old, "alpha\n");

    auto missing = reader.read_blob_at_revision(own, "HEAD", "nope.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), GitErrorKind::MissingObject);
    EXPECT_EQ(missing.error().message(), "Path not found: HEAD:nope.txt");

    auto tree = reader.read_blob_at_revision(own, "HEAD", "sub");
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().kind(), GitErrorKind::MissingObject);

    // The child stayed up and serves the next request.
    EXPECT_TRUE(reader.running());
    auto b = reader.read_blob_at_revision(own, "HEAD", "sub/b.txt");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, "beta\n");

    // A name that is not UTF-8 is asked for by its bytes; the message of its absence shows it lossily.
    auto bad = reader.read_blob_at_revision(own, "HEAD", std::string("a\xFF.txt"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), GitErrorKind::MissingObject);
    EXPECT_EQ(bad.error().text(), "HEAD:a\xEF\xBF\xBD.txt");

    reader.close();
    EXPECT_FALSE(reader.running());
    auto again = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(again.ok());
}

// A blob named by its id is read without a tree lookup; what is not a blob's full id is refused.
TEST_F(BatchReaderTest, ReadsBlobsByTheirIds) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());
    auto id_of = [&](const std::string& spec) {
        std::string out = sh(repo(), "git rev-parse " + spec);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    const std::string now = id_of("HEAD:a.txt");
    auto a = reader.read_blob_by_id(own, now);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, "alpha two\n");
    auto old = reader.read_blob_by_id(own, id_of("HEAD~1:a.txt"));
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(*old, "alpha\n");
    std::string upper = now;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    for (const std::string& refused : {id_of("HEAD:sub"), std::string(40, '0'), std::string(), std::string("HEAD"),
                                       std::string("-v"), now.substr(0, 39), upper, now + " x"}) {
        auto r = reader.read_blob_by_id(own, refused);
        ASSERT_FALSE(r.ok()) << refused;
        EXPECT_EQ(r.error().kind(), GitErrorKind::MissingObject) << refused;
    }
    auto again = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(again.ok()) << "the child serves the next request";
    EXPECT_EQ(*again, "alpha two\n");
}

// A failure on the reader's worker thread (a failed allocation for a blob's bytes) is thrown on the thread
// that asked, never left on the worker, whose end would end the process; the reader then starts anew.
TEST_F(BatchReaderTest, AFailedAllocationOnTheWorkerIsThrownToTheAsker) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());
    ASSERT_TRUE(reader.read_blob_at_revision(own, "HEAD", "sub/b.txt").ok());
    git::batch_detail::fail_batch_blobs_for_tests(1);
    EXPECT_THROW((void)reader.read_blob_at_revision(own, "HEAD", "a.txt"), std::bad_alloc);
    EXPECT_FALSE(reader.running());
    auto again = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, "alpha two\n");
}

// The same for the thread that feeds the ids to a batch child read in one go.
TEST_F(BatchReaderTest, AFailureFeedingABatchChildIsThrownToTheAsker) {
    auto listed = git::run_git(test_requests::own_git(), repo(), {"rev-parse", "HEAD:a.txt"});
    ASSERT_TRUE(listed.ok());
    const std::vector<std::string> ids{listed->substr(0, listed->find('\n'))};
    git::fail_stdin_feeds_for_tests(1);
    EXPECT_THROW((void)git::read_blobs_by_id(test_requests::own_git(), repo(), ids), std::bad_alloc);
    auto blobs = git::read_blobs_by_id(test_requests::own_git(), repo(), ids);
    ASSERT_TRUE(blobs.ok()) << blobs.error().message();
    EXPECT_EQ(*blobs, (std::vector<std::optional<std::string>>{"alpha two\n"}));
}

TEST_F(BatchReaderTest, SizeBoundary) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());
    auto exact = reader.read_blob_at_revision(own, "HEAD", "exact.bin");
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), git::BATCH_BLOB_MAX_BYTES);

    auto over = reader.read_blob_at_revision(own, "HEAD", "over.bin");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), GitErrorKind::BlobTooLarge);
    EXPECT_EQ(over.error().number(), git::BATCH_BLOB_MAX_BYTES + 1);
    EXPECT_EQ(over.error().message(), "cat-file: blob too large (16000001 bytes): HEAD:over.bin");

    // Body skipped, the child still answers.
    auto a = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, "alpha two\n");
}

TEST_F(BatchReaderTest, ProtocolFallbacksAndRefusals) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());

    // A path with a control character goes through `git show`; no batch child is started.
    auto tabbed = reader.read_blob_at_revision(own, "HEAD", "tab\tname.txt");
    ASSERT_TRUE(tabbed.ok()) << tabbed.error().message();
    EXPECT_EQ(*tabbed, "tabbed\n");
    EXPECT_FALSE(reader.running());

    // A header longer than 4096 bytes breaks the protocol: the read falls back to `git show` (which
    // fails for a missing path) and the next read starts a fresh child.
    std::string long_path(5000, 'p');
    auto broken = reader.read_blob_at_revision(own, "HEAD", long_path);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), GitErrorKind::CommandFailed);
    EXPECT_TRUE(broken.error().message().starts_with("git show failed: fatal:")) << broken.error().message();
    EXPECT_FALSE(reader.running());
    auto a = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(reader.running());

    // A NUL byte would cut the name on a command line: such a path is simply missing.
    auto nul = reader.read_blob_at_revision(own, "HEAD", std::string("a.txt\0tab\tname.txt", 18));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().kind(), GitErrorKind::MissingObject);

    // Revisions are checked before anything runs.
    auto opt = reader.read_blob_at_revision(own, "--output=/tmp/x", "a.txt");
    ASSERT_FALSE(opt.ok());
    EXPECT_EQ(opt.error().kind(), GitErrorKind::InvalidRange);
    auto show_opt = git::show_file(test_requests::own_git(), repo(), "-p", "a.txt");
    ASSERT_FALSE(show_opt.ok());
    EXPECT_EQ(show_opt.error().kind(), GitErrorKind::InvalidRange);
}

// The pids of this process's git children.
std::vector<pid_t> git_children() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = git::testing::read_file(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(git)") == std::string::npos) continue;
        // after ") " come the state and the parent pid
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::vector<std::string> nul_fields(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\0', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

TEST_F(BatchReaderTest, ChildDeathBehindTheReadersBack) {
    const test_requests::OwnGit own;
    git::BlobBatchReader reader(own.stop(), repo());
    {
        // The repository's own configuration and the caller's git environment do not reach the child.
        quarvel::testing::ScopedEnv git_dir("GIT_DIR", "/nonexistent/.git");
        ASSERT_TRUE(reader.read_blob_at_revision(own, "HEAD", "a.txt").ok());
    }
    auto kids = git_children();
    ASSERT_EQ(kids.size(), 1u);
    auto argv = nul_fields(git::testing::read_file("/proc/" + std::to_string(kids[0]) + "/cmdline"));
    std::vector<std::string> expected{"git"};
    for (auto setting : git::GIT_CHILD_CONFIG) {
        expected.emplace_back("-c");
        expected.emplace_back(setting);
    }
    for (std::string a : {std::string("-C"), repo(), std::string("cat-file"), std::string("--batch")})
        expected.push_back(a);
    EXPECT_EQ(argv, expected);
    auto env = nul_fields(git::testing::read_file("/proc/" + std::to_string(kids[0]) + "/environ"));
    EXPECT_NE(std::find(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=0"), env.end());
    EXPECT_EQ(std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GIT_DIR="); }),
              env.end());
    ::kill(kids[0], SIGKILL);
    ASSERT_TRUE(git::testing::process_gone(kids[0]));
    // The broken pipe fails the batch request (not the process); the read falls back to `git show`.
    auto a = reader.read_blob_at_revision(own, "HEAD", "sub/b.txt");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(*a, "beta\n");
    EXPECT_FALSE(reader.running());
    auto again = reader.read_blob_at_revision(own, "HEAD", "a.txt");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(reader.running());
}

TEST_F(BatchReaderTest, CancelAndTimeoutStartNoChild) {
    CancelStatePtr cancel = std::make_shared<CancelState>();
    RequestPtr ctx;
    {
        CancelStateGuard scope(cancel);
        ctx = unlimited_context();
    }
    git::BlobBatchReader reader(ctx->stop, repo());
    cancel->cancel();
    auto r = reader.read_blob_at_revision(git::git_of(*ctx), "HEAD", "a.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::Cancelled);
    EXPECT_FALSE(reader.running());
}

TEST_F(BatchReaderTest, CapturedContextBoundsAPoolThread) {
    // A reader of a cancelled run is bounded by that run on another thread that reads for it.
    CancelStatePtr cancel = std::make_shared<CancelState>();
    std::optional<git::BlobBatchReader> reader;
    RequestPtr run;
    {
        CancelStateGuard scope(cancel);
        run = unlimited_context();
        reader.emplace(run->stop, repo());
    }
    cancel->cancel();
    git::GitResult<std::string> r = git::GitError::cancelled();
    std::thread([&] { r = reader->read_blob_at_revision(git::git_of(*run), "HEAD", "a.txt"); }).join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), GitErrorKind::Cancelled);

    // A reader is bounded by the run of each read it is handed.
    const test_requests::OwnGit own;
    git::BlobBatchReader plain(own.stop(), repo());
    RequestPtr zero = git_request(0);
    auto t = plain.read_blob_at_revision(git::git_of(*zero), "HEAD", "a.txt");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "timeout after 0s");
}

TEST_F(BatchReaderTest, SnapshotReadsTheRevisionNotTheWorkingTree) {
    RequestPtr ctx = unlimited_context();
    EXPECT_EQ(open_range_source(ctx->stop, repo(), std::nullopt), nullptr);
    EXPECT_EQ(open_range_source(ctx->stop, repo(), std::string_view("HEAD")), nullptr);
    SourceSnapshotPtr snap = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD~1"));
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->revision(), "HEAD~1");

    use_source(ctx->services, snap);
    EXPECT_EQ(ctx->services.source(), snap);

    write_file(dir_->path() / "untracked.txt", "only here\n");
    EXPECT_EQ(read_source_text(git::git_of(*ctx), repo() + "/a.txt"), std::optional<std::string>("alpha\n"));
    EXPECT_EQ(read_source_text(git::git_of(*ctx), repo() + "/untracked.txt"), std::nullopt);
    EXPECT_EQ(read_source_text(git::git_of(*ctx), "/elsewhere/a.txt"), std::nullopt);
    EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());

    // A request without the snapshot reads the working tree.
    EXPECT_EQ(read_source_text(test_requests::own_git(), repo() + "/untracked.txt"),
              std::optional<std::string>("only here\n"));
    EXPECT_EQ(ctx->services.source(), snap);

    // A timed-out blob read records "deadline" on the request that reads, not on another that shares the
    // snapshot.
    RequestPtr zero = git_request(0);
    use_source(zero->services, snap);
    RequestPtr other = unlimited_context();
    use_source(other->services, snap);
    EXPECT_EQ(read_source_bytes(git::git_of(*zero), repo() + "/sub/b.txt"), std::nullopt);
    EXPECT_TRUE(has_reason(*zero, LimitReason::Deadline));
    EXPECT_FALSE(has_reason(*other, LimitReason::Deadline));
    fs::remove(dir_->path() / "untracked.txt");
}

// The one reading of a record's header, for the reader that asks blob by blob and for the one that hands
// every id at once: exactly the forms git writes.
TEST(BatchOutput, HeaderForms) {
    using git::batch_detail::parse_batch_header;
    struct Case {
        std::string_view header;
        bool parsed;
        bool present;
        std::string_view type;
        uint64_t size;
    };
    const Case cases[] = {
        {"1111 blob 3", true, true, "blob", 3},
        {"1111 tree 0", true, true, "tree", 0},
        {"1111 blob 18446744073709551615", true, true, "blob", UINT64_MAX},
        {"1111 missing", true, false, "", 0},
        {"HEAD:a b missing", true, false, "", 0},  // a name with a space, as asked
        {"1111 ambiguous", true, false, "", 0},
        {"1111 blob 18446744073709551616", false, false, "", 0},  // past 64 bits
        {"1111 blob +3", false, false, "", 0},
        {"1111 blob 3 ", false, false, "", 0},
        {"1111 blob x", false, false, "", 0},
        {"1111 blob ", false, false, "", 0},
        {"blob 3", false, false, "", 0},  // no id
        {"1111blob", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.header));
        const auto h = parse_batch_header(c.header);
        ASSERT_EQ(h.has_value(), c.parsed);
        if (!h) continue;
        EXPECT_EQ(h->present, c.present);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->size, c.size);
    }
}

TEST(BatchOutput, SplitsRecordsInOrder) {
    using Blobs = std::vector<std::optional<std::string>>;
    const std::string ok = "1111 blob 3\nabc\n2222 missing\n3333 tree 2\nxy\n4444 blob 0\n\n";
    EXPECT_EQ(git::batch_detail::split_batch_output(ok, 4), (Blobs{"abc", std::nullopt, std::nullopt, ""}));
    EXPECT_EQ(git::batch_detail::split_batch_output(ok, 2), (Blobs{"abc", std::nullopt}));
    // Malformed or short answers are no answer at all.
    for (const std::string bad : {"1111 blob 3\nabc\n", "1111 blob 4\nabc\n", "1111 blob 2\nabc\n",
                                  "1111 blob x\nabc\n", "1111blob\n", "1111 blob 3\nabc"}) {
        EXPECT_EQ(git::batch_detail::split_batch_output(bad, 2), std::nullopt) << bad;
    }
}

TEST_F(BatchReaderTest, PreloadedBlobsAnswerReadsWithoutGit) {
    // Read by id in one child: the blobs, with nothing for an unknown id or one over the cap.
    auto listed = git::run_git(test_requests::own_git(), repo(), {"rev-parse", "HEAD:a.txt", "HEAD~1:a.txt", "HEAD:over.bin"});
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> ids;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
    ids.push_back(std::string(40, '0'));
    auto blobs = git::read_blobs_by_id(test_requests::own_git(), repo(), ids);
    ASSERT_TRUE(blobs.ok()) << blobs.error().message();
    EXPECT_EQ(*blobs, (std::vector<std::optional<std::string>>{"alpha two\n", "alpha\n", std::nullopt, std::nullopt}));
    EXPECT_FALSE(git::read_blobs_by_id(test_requests::own_git(), repo(), std::vector<std::string>{"HEAD"}).ok());

    RequestPtr ctx = unlimited_context();
    const git::GitRun git = git::git_of(*ctx);
    SourceSnapshotPtr snap = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD~1"));
    ASSERT_NE(snap, nullptr);
    use_source(ctx->services, snap);
    auto entries = list_tree_entries(git, snap, {});
    ASSERT_TRUE(entries.ok() && entries->has_value());
    // Over the budget nothing is read; within it every blob under the cap is.
    const UnsettledFileNanos settled(0);
    source_detail::clear_kept_blobs();
    EXPECT_EQ(preload_source_blobs(git, *snap, **entries, 10), 0u);
    EXPECT_EQ(snap->preloaded("a.txt"), std::nullopt);
    ASSERT_EQ(preload_source_blobs(git, *snap, **entries, uint64_t{1} << 26), (*entries)->size() - 1);
    EXPECT_EQ(snap->preloaded("over.bin"), std::nullopt);

    // The snapshot's reads and the parse's reads at its revision come from memory: no git child starts.
    const uint64_t children = git::spawned_git_children();
    EXPECT_EQ(read_source_text(git, repo() + "/a.txt"), std::optional<std::string>("alpha\n"));
    EXPECT_EQ(read_source_text(git, repo() + "/sub/b.txt"), std::optional<std::string>("beta\n"));
    git::BlobBatchReader reader(ctx->stop, repo());
    const std::vector<std::string> at{"HEAD~1"};
    const SourceTextOutcome parsed = load_source_text(git, repo() + "/a.txt", repo(), at, &reader, false);
    EXPECT_EQ(parsed.kind, SourceTextOutcome::Kind::Text);
    EXPECT_EQ(parsed.text, "alpha\n");
    EXPECT_EQ(git::spawned_git_children(), children);

    // Dropped, the reads go to git again and still give the revision's bytes.
    snap->drop_preloaded();
    EXPECT_EQ(read_source_text(git, repo() + "/a.txt"), std::optional<std::string>("alpha\n"));
    EXPECT_GT(git::spawned_git_children(), children);

    // A later request's snapshot finds the same blobs kept by id: its read-ahead asks git for nothing.
    SourceSnapshotPtr later = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD~1"));
    const uint64_t before_later = git::spawned_git_children();
    EXPECT_EQ(preload_source_blobs(git, *later, **entries, uint64_t{1} << 26), (*entries)->size() - 1);
    EXPECT_EQ(git::spawned_git_children(), before_later);
    EXPECT_EQ(later->preloaded("sub/b.txt"), std::optional<std::string>("beta\n"));
    EXPECT_EQ(source_detail::clear_kept_blobs(), (*entries)->size() - 1);
}

TEST(SnapshotReaders, ReadAheadByManyChildrenKeepsEveryPathWithItsBytes) {
    // Enough files of uneven sizes that the read-ahead is shared among children: every path holds its own
    // bytes whichever child read it.
    TempDir d;
    init_repo(d.path());
    constexpr int FILES = 70;
    auto bytes_of = [](int i) { return std::string(1 + (i * 37) % 500, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    for (int i = 0; i < FILES; ++i) write_file(d.path() / ("f" + std::to_string(i) + ".txt"), bytes_of(i));
    commit_all(d.path(), "files");
    RequestPtr ctx = unlimited_context();
    const git::GitRun git = git::git_of(*ctx);
    source_detail::clear_kept_blobs();
    SourceSnapshotPtr snap = open_range_source(ctx->stop, d.str(), std::string_view("HEAD..HEAD"));
    ASSERT_NE(snap, nullptr);
    use_source(ctx->services, snap);
    auto entries = list_tree_entries(git, snap, {});
    ASSERT_TRUE(entries.ok() && entries->has_value());
    ASSERT_EQ(preload_source_blobs(git, *snap, **entries, uint64_t{1} << 26), static_cast<size_t>(FILES));
    for (int i = 0; i < FILES; ++i)
        EXPECT_EQ(snap->preloaded("f" + std::to_string(i) + ".txt"), std::optional<std::string>(bytes_of(i))) << i;
    source_detail::clear_kept_blobs();
}

// A repository whose git answers a blob's id with other bytes (a replacement, or a loose object whose bytes
// do not hash to its name) gets those bytes for its own request, but the process keeps nothing of them under
// that id: another repository holding the real blob reads its own bytes.
TEST(SnapshotReaders, BytesGivenForAnotherIdAreNotKeptUnderIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& repo, const std::string& id, const std::string& other_id)> forge;
    };
    const std::vector<Case> cases = {
        {"replace ref",
         [](const fs::path& repo, const std::string& id, const std::string& other_id) {
             sh(repo, "git replace " + id + " " + other_id);
         }},
        {"forged loose object",
         [](const fs::path& repo, const std::string& id, const std::string& other_id) {
             const std::string loose = ".git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
             const std::string other = ".git/objects/" + other_id.substr(0, 2) + "/" + other_id.substr(2);
             sh(repo, "chmod u+w " + loose + " && cp " + other + " " + loose);
         }},
    };
    const UnsettledFileNanos settled(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir honest, hostile;
        for (const fs::path& repo : {honest.path(), hostile.path()}) {
            init_repo(repo);
            write_file(repo / "notes.py", "lookup('frobnicate')\n");
            commit_all(repo, "one");
        }
        const std::string id = git::testing::trimmed(sh(hostile.path(), "git rev-parse HEAD:notes.py"));
        const std::string other_id =
            git::testing::trimmed(sh(hostile.path(), "printf 'lookup(\"nothing\")\\n' | git hash-object -w --stdin"));
        c.forge(hostile.path(), id, other_id);

        source_detail::clear_kept_blobs();
        const auto preload = [](const fs::path& repo) {
            RequestPtr ctx = unlimited_context();
            const git::GitRun git = git::git_of(*ctx);
            SourceSnapshotPtr snap = open_range_source(ctx->stop, repo.string(), std::string_view("HEAD..HEAD"));
            use_source(ctx->services, snap);
            auto entries = list_tree_entries(git, snap, {});
            EXPECT_TRUE(entries.ok() && entries->has_value());
            EXPECT_EQ(preload_source_blobs(git, *snap, **entries, uint64_t{1} << 26), 1u);
            return snap->preloaded("notes.py");
        };
        EXPECT_EQ(preload(hostile.path()), std::optional<std::string>("lookup(\"nothing\")\n"));
        EXPECT_EQ(source_detail::clear_kept_blobs(), 0u);
        EXPECT_EQ(preload(hostile.path()), std::optional<std::string>("lookup(\"nothing\")\n"));
        EXPECT_EQ(preload(honest.path()), std::optional<std::string>("lookup('frobnicate')\n"));
        EXPECT_EQ(source_detail::clear_kept_blobs(), 1u) << "the honest blob is kept";
    }
}

// What a later request's read-ahead takes from the blobs kept in the process is what git answers for their
// ids now, in that repository: after a replacement is added or removed, a loose object is forged (over a
// loose one, over a packed one, or where the repository lacks the blob another repository read), a warm
// read-ahead reads what a cold one reads. Before, it read the bytes kept by the id, whatever git answered.
TEST(SnapshotReaders, KeptBlobsAreWhatGitAnswersNow) {
    const std::string text = "lookup('frobnicate')\n";
    const std::string other_text = "lookup(\"nothing that was here before, in many more words\")\n";
    using Step = std::function<void(const fs::path& repo, const std::string& id, const std::string& other_id)>;
    const auto loose = [](const std::string& id) { return ".git/objects/" + id.substr(0, 2) + "/" + id.substr(2); };
    const Step nothing = [](const fs::path&, const std::string&, const std::string&) {};
    const Step forge = [&](const fs::path& repo, const std::string& id, const std::string& other_id) {
        sh(repo, "mkdir -p " + loose(id).substr(0, 15) + " && { chmod u+w " + loose(id) + " 2>/dev/null; true; } && cp " +
                     loose(other_id) + " " + loose(id));
    };
    const Step drop = [&](const fs::path& repo, const std::string& id, const std::string&) {
        sh(repo, "rm -f " + loose(id));
    };
    struct Case {
        const char* name;
        Step prepare;  // before the first read-ahead
        Step change;   // after the warm read-aheads
        bool other_before;  // whether git answers notes.py with the other text before the change
        bool other;         // and after it
        bool missing;       // whether git has no answer for it after the change
    };
    const std::vector<Case> cases = {
        {"replace ref added", nothing,
         [](const fs::path& repo, const std::string& id, const std::string& other_id) {
             sh(repo, "git replace " + id + " " + other_id);
         },
         false, true, false},
        {"replace ref removed",
         [](const fs::path& repo, const std::string& id, const std::string& other_id) {
             sh(repo, "git replace " + id + " " + other_id);
         },
         [](const fs::path& repo, const std::string& id, const std::string&) { sh(repo, "git replace -d " + id); },
         true, false, false},
        {"forged loose object", nothing, forge, false, true, false},
        {"forged loose object over a packed one", [](const fs::path& repo, const std::string&, const std::string&) {
             sh(repo, "git gc -q");
         }, forge, false, false, false},
        {"a blob the repository lost, which another repository has", nothing, drop, false, false, true},
        {"a forged blob where the repository had none",
         nothing,
         [&](const fs::path& repo, const std::string& id, const std::string& other_id) {
             drop(repo, id, other_id);
             forge(repo, id, other_id);
         },
         false, true, false},
    };
    const UnsettledFileNanos settled(0);
    struct ReadAhead {
        std::optional<std::string> notes;
        bool read_blobs = false;  // git was asked for blobs, not only where the objects stand
    };
    const auto read_ahead = [](const fs::path& repo) {
        RequestPtr ctx = unlimited_context();
        const git::GitRun git = git::git_of(*ctx);
        SourceSnapshotPtr snap = open_range_source(ctx->stop, repo.string(), std::string_view("HEAD..HEAD"));
        use_source(ctx->services, snap);
        auto entries = list_tree_entries(git, snap, {});
        EXPECT_TRUE(entries.ok() && entries->has_value());
        const uint64_t before = git::spawned_git_children();
        preload_source_blobs(git, *snap, **entries, uint64_t{1} << 26);
        return ReadAhead{snap->preloaded("notes.py"), git::spawned_git_children() > before + 1};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir honest, hostile, scratch;
        for (const fs::path& repo : {honest.path(), hostile.path()}) {
            init_repo(repo);
            write_file(repo / "notes.py", text);
            write_file(repo / "other.py", "other = 1\n");
            commit_all(repo, "one");
        }
        const std::string id = git::testing::trimmed(sh(hostile.path(), "git rev-parse HEAD:notes.py"));
        write_file(scratch.path() / "other.txt", other_text);
        const std::string other_id = git::testing::trimmed(
            sh(hostile.path(), "git hash-object -w " + (scratch.path() / "other.txt").string()));
        c.prepare(hostile.path(), id, other_id);
        source_detail::clear_kept_blobs();
        EXPECT_TRUE(read_ahead(honest.path()).read_blobs);
        EXPECT_TRUE(read_ahead(hostile.path()).read_blobs);
        const ReadAhead again = read_ahead(hostile.path());
        // An unchanged store is read from memory, unless a replacement may answer ids with other bytes.
        EXPECT_EQ(again.read_blobs, c.other_before);
        EXPECT_EQ(again.notes, std::optional<std::string>(c.other_before ? other_text : text));

        c.change(hostile.path(), id, other_id);
        const ReadAhead warm = read_ahead(hostile.path());
        source_detail::clear_kept_blobs();
        const ReadAhead cold = read_ahead(hostile.path());
        const std::optional<std::string> expected =
            c.missing ? std::nullopt : std::optional<std::string>(c.other ? other_text : text);
        EXPECT_EQ(cold.notes, expected);
        EXPECT_EQ(warm.notes, cold.notes);
        EXPECT_EQ(read_ahead(honest.path()).notes, std::optional<std::string>(text));
    }
    source_detail::clear_kept_blobs();
}

// Where git reads objects from another store as well (alternates), nothing kept stands for its answer: every
// read-ahead asks git.
TEST(SnapshotReaders, AnAlternateStoreKeepsNothing) {
    const UnsettledFileNanos settled(0);
    TempDir base, repo;
    for (const fs::path& r : {base.path(), repo.path()}) {
        init_repo(r);
        write_file(r / "notes.py", "lookup('frobnicate')\n");
        commit_all(r, "one");
    }
    write_file(repo.path() / ".git/objects/info/alternates", (base.path() / ".git/objects").string() + "\n");
    source_detail::clear_kept_blobs();
    for (int i = 0; i < 2; ++i) {
        RequestPtr ctx = unlimited_context();
        const git::GitRun git = git::git_of(*ctx);
        SourceSnapshotPtr snap = open_range_source(ctx->stop, repo.str(), std::string_view("HEAD..HEAD"));
        auto entries = list_tree_entries(git, snap, {});
        ASSERT_TRUE(entries.ok() && entries->has_value());
        EXPECT_EQ(preload_source_blobs(git, *snap, **entries, uint64_t{1} << 26), 1u);
        EXPECT_EQ(snap->preloaded("notes.py"), std::optional<std::string>("lookup('frobnicate')\n"));
    }
    EXPECT_EQ(source_detail::clear_kept_blobs(), 0u);
}

TEST(SnapshotReaders, ManyThreadsReadSideBySide) {
    // More threads than the snapshot has readers, each reading every file: every read gives that file's
    // bytes at the revision, whichever reader served it.
    TempDir d;
    init_repo(d.path());
    constexpr int FILES = 24;
    for (int i = 0; i < FILES; ++i)
        write_file(d.path() / ("f" + std::to_string(i) + ".txt"), std::string(100 + i, static_cast<char>('a' + i % 26)));
    commit_all(d.path(), "files");
    for (int i = 0; i < FILES; ++i) write_file(d.path() / ("f" + std::to_string(i) + ".txt"), "changed\n");
    RequestPtr ctx = unlimited_context();
    SourceSnapshotPtr snap = open_range_source(ctx->stop, d.str(), std::string_view("HEAD..HEAD"));
    ASSERT_NE(snap, nullptr);
    constexpr int THREADS = 3 * static_cast<int>(SourceSnapshot::READERS);
    std::vector<int> wrong(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (int k = 0; k < FILES; ++k) {
                    const int i = (k + t) % FILES;
                    auto blob = snap->read_blob(git::git_of(*ctx), "f" + std::to_string(i) + ".txt");
                    if (!blob.ok() || *blob != std::string(100 + i, static_cast<char>('a' + i % 26))) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
}

TEST_F(BatchReaderTest, TreeListings) {
    auto none = list_tree_entries(test_requests::own_git(), nullptr, {});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "x/y.txt", "12345");
    write_file(d.path() / "z.txt", "1");
    sh(d.path(), "ln -s z.txt link");
    commit_all(d.path(), "c");
    const test_requests::OwnGit own;
    auto snap = open_range_source(own.stop(), d.str(), std::string_view("HEAD.."));
    ASSERT_NE(snap, nullptr);
    use_source(own.services(), snap);
    auto entries = list_tree_entries(own, snap, {});
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    ASSERT_TRUE(entries->has_value());
    ASSERT_EQ((*entries)->size(), 2u);  // the symbolic link is skipped
    EXPECT_EQ((**entries)[0].path, d.str() + "/x/y.txt");
    EXPECT_EQ((**entries)[0].size, 5u);
    EXPECT_EQ((**entries)[1].path, d.str() + "/z.txt");

    auto only = list_tree_entries(own, snap, std::vector<std::string>{"x"});
    ASSERT_TRUE(only.ok());
    EXPECT_EQ((*only)->size(), 1u);

    auto refused = list_tree_entries(own, snap, std::vector<std::string>{"--output=x"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), GitErrorKind::InvalidPath);

    auto files = list_source_files(own, d.str());
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(path_texts(*files), (std::vector<std::string>{"x/y.txt", "z.txt"}));

    write_file(d.path() / "new.txt", "n");
    auto work = list_source_files(test_requests::own_git(), d.str());
    ASSERT_TRUE(work.ok());
    std::vector<std::string> sorted = path_texts(*work);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"link", "new.txt", "x/y.txt", "z.txt"}));
}

// The working tree's source files are git's own "ls-files -co --exclude-standard" list, in its order, whether
// the listings come from git now or from the answers the request kept.
TEST_F(BatchReaderTest, WorkingTreeSourceFilesAreGitsListing) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "b/kept.py", "k");
    write_file(d.path() / "a.py", "a");
    write_file(d.path() / "build/tracked.o", "t");  // tracked although ignored
    commit_all(d.path(), "c");
    write_file(d.path() / ".gitignore", "build/\n*.log\n");
    commit_all(d.path(), "ignore");
    write_file(d.path() / "build/new.o", "n");  // untracked and ignored
    write_file(d.path() / "c.log", "l");         // untracked and ignored
    write_file(d.path() / "d/new.py", "n");      // untracked
    write_file(d.path() / "0.txt", "z");         // untracked, sorts before the index's files
    sh(d.path(), "git rm -q --cached a.py");      // deleted from the index, still on disk: untracked
    std::vector<std::string> expected;
    {
        const std::string listed = sh(d.path(), "git ls-files -co --exclude-standard -z");
        for (size_t start = 0; start < listed.size();) {
            const size_t end = listed.find('\0', start);
            expected.push_back(listed.substr(start, end - start));
            start = end == std::string::npos ? listed.size() : end + 1;
        }
    }
    ASSERT_EQ(expected.size(), 6u);
    auto alone = list_source_files(test_requests::own_git(), d.str());
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(path_texts(*alone), expected);
    const RequestPtr request = request_for_timeout(60);
    for (int ask = 0; ask < 2; ++ask) {
        auto kept = list_source_files(git::git_of(*request), d.str());
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(path_texts(*kept), expected) << "ask " << ask;
    }
}

// ---- working-tree reads and loading text -------------------------------------------------------

class WorkingTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_repo(repo_.path());
        write_file(repo_.path() / "ok.txt", "fine\n");
        write_file(outside_.path() / "secret.txt", "outside\n");
        fs::create_symlink(outside_.path() / "secret.txt", repo_.path() / "escape.txt");
        fs::create_directory_symlink(outside_.path(), repo_.path() / "escape_dir");
        fs::create_symlink(repo_.path() / "ok.txt", repo_.path() / "inside_link.txt");
        ASSERT_EQ(::mkfifo((repo_.path() / "pipe.txt").c_str(), 0600), 0);
    }
    std::string root() const { return repo_.str(); }
    std::string at(const std::string& rel) const { return root() + "/" + rel; }
    TempDir repo_;
    TempDir outside_;
};

TEST_F(WorkingTreeTest, ContainedReads) {
    RequestPtr ctx = unlimited_context();
    const git::GitRun git = git::git_of(*ctx);
    EXPECT_EQ(read_source_bytes(git, at("ok.txt"), root()), std::optional<std::string>("fine\n"));
    // A link is what git stores for it, its target text, wherever it points; nothing is read through it.
    EXPECT_EQ(read_source_bytes(git, at("inside_link.txt"), root()), std::optional<std::string>(at("ok.txt")));
    EXPECT_EQ(read_source_bytes(git, at("escape.txt"), root()), outside_.str() + "/secret.txt");
    EXPECT_EQ(read_source_bytes(git, at("escape_dir/secret.txt"), root()), std::nullopt);
    EXPECT_EQ(read_source_bytes(git, at("../" + outside_.path().filename().string() + "/secret.txt"), root()),
              std::nullopt);

    // A FIFO without a writer is refused instead of blocking the reader (which would hang the test).
    EXPECT_EQ(read_source_bytes(git, at("pipe.txt"), root()), std::nullopt);

    EXPECT_EQ(read_source_bytes(git, at("ok.txt") + std::string(1, '\0') + "x", root()), std::nullopt);

    // A directory and a missing file are silent.
    EXPECT_EQ(read_source_bytes(git, root(), root()), std::nullopt);
    EXPECT_EQ(read_source_bytes(git, at("missing.txt"), root()), std::nullopt);
    EXPECT_TRUE(ctx->stop.reasons_snapshot().empty());

    // Oversized (sparse) file: refused from its size, recorded.
    {
        int fd = ::open(at("huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(SOURCE_READ_MAX_BYTES + 1)), 0);
        ::close(fd);
    }
    EXPECT_EQ(read_source_bytes(git, at("huge.txt"), root()), std::nullopt);
    EXPECT_TRUE(has_reason(*ctx, LimitReason::FileTooLarge));

    // The root attached to the run contains reads that pass no root of their own.
    use_source(ctx->services, nullptr, root());
    EXPECT_EQ(read_source_text(git, at("escape_dir/secret.txt")), std::nullopt);
    EXPECT_EQ(read_source_text(git, outside_.str() + "/secret.txt"), std::nullopt);
    EXPECT_EQ(read_source_text(git, at("escape.txt")), outside_.str() + "/secret.txt");
    EXPECT_EQ(read_source_text(git, at("ok.txt")), std::optional<std::string>("fine\n"));

    // Text must be strict UTF-8.
    write_file(repo_.path() / "ff.txt", "\xFF\xFE");
    EXPECT_EQ(read_source_bytes(git, at("ff.txt")), std::optional<std::string>("\xFF\xFE"));
    EXPECT_EQ(read_source_text(git, at("ff.txt")), std::nullopt);
}

TEST_F(WorkingTreeTest, LoadSourceText) {
    using Kind = SourceTextOutcome::Kind;
    auto load = [&](const std::string& path, bool changed = false) {
        return load_source_text(test_requests::own_git(), path, root(), {}, nullptr, changed);
    };
    write_file(repo_.path() / "logo.PNG", "text really");
    write_file(repo_.path() / ".png", "dot name\n");
    EXPECT_EQ(load("logo.PNG").kind, Kind::Unavailable);
    EXPECT_EQ(load(".png").kind, Kind::Text);

    write_file(repo_.path() / "changed_ok.txt", std::string(5000000, 'a'));
    write_file(repo_.path() / "changed_big.txt", std::string(5000001, 'a'));
    write_file(repo_.path() / "plain_ok.txt", std::string(100000, 'a'));
    write_file(repo_.path() / "plain_big.txt", std::string(100001, 'a'));
    EXPECT_EQ(load("changed_ok.txt", true).kind, Kind::Text);
    EXPECT_EQ(load("changed_big.txt", true).kind, Kind::TooLarge);
    EXPECT_EQ(load("plain_ok.txt").kind, Kind::Text);
    EXPECT_EQ(load("plain_big.txt").kind, Kind::TooLarge);

    write_file(repo_.path() / "late_nul.txt", std::string(8192, 'a') + std::string(1, '\0'));
    write_file(repo_.path() / "early_nul.txt", std::string("ab\0cd", 5));
    EXPECT_EQ(load("late_nul.txt").kind, Kind::Text);
    EXPECT_EQ(load("early_nul.txt").kind, Kind::Unavailable);

    write_file(repo_.path() / "crlf.txt", "\xEF\xBB\xBFone\r\ntwo\r\nlone\rcr\xC3\n");
    SourceTextOutcome crlf = load("crlf.txt");
    ASSERT_EQ(crlf.kind, Kind::Text);
    EXPECT_EQ(crlf.text, "one\ntwo\nlone\rcr\xEF\xBF\xBD\n");
    EXPECT_TRUE(crlf.non_utf8);

    EXPECT_EQ(load("escape_dir/secret.txt").kind, Kind::Unavailable);
    EXPECT_EQ(load("../" + outside_.path().filename().string() + "/secret.txt").kind, Kind::Unavailable);
    EXPECT_EQ(load(outside_.str() + "/secret.txt").kind, Kind::Unavailable);
    EXPECT_EQ(load("pipe.txt").kind, Kind::Unavailable);
    // Links load as their target text, as git diffs them.
    for (const auto& [link, target] : {std::pair{"escape.txt", outside_.str() + "/secret.txt"},
                                       std::pair{"inside_link.txt", at("ok.txt")}}) {
        const SourceTextOutcome o = load(link);
        ASSERT_EQ(o.kind, Kind::Text) << link;
        EXPECT_EQ(o.text, target) << link;
    }
}

TEST(SourceText, LoadAtRevisions) {
    using Kind = SourceTextOutcome::Kind;
    TempDir repo;
    const std::string root = repo.str();
    init_repo(repo.path());
    write_file(repo.path() / "f.txt", std::string(100001, 'b'));
    std::string first = commit_all(repo.path(), "big");
    write_file(repo.path() / "f.txt", "small\r\n");
    std::string second = commit_all(repo.path(), "small");
    write_file(repo.path() / "f.txt", "working\n");
    write_file(repo.path() / "ok.txt", "fine\n");

    const std::vector<std::string> both{first, second};
    RequestPtr ctx = unlimited_context();
    const git::GitRun git = git::git_of(*ctx);
    git::BlobBatchReader reader(ctx->stop, root);
    for (git::BlobBatchReader* r : {static_cast<git::BlobBatchReader*>(nullptr), &reader}) {
        SourceTextOutcome o = load_source_text(git, "f.txt", root, both, r, false);
        ASSERT_EQ(o.kind, Kind::Text);
        EXPECT_EQ(o.text, "small\n");
    }
    // Through a symbolic link to the root, a file is the root's file of that name, at the revisions as in
    // the working tree.
    TempDir links;
    fs::create_directory_symlink(repo.path(), links.path() / "root");
    const std::string linked = (links.path() / "root").string();
    fs::remove(repo.path() / "f.txt");
    EXPECT_EQ(load_source_text(git, "f.txt", linked, both, nullptr, false).text, "small\n");
    EXPECT_EQ(load_source_text(git, "ok.txt", linked, both, nullptr, false).kind, Kind::Text);
    write_file(repo.path() / "f.txt", "working\n");

    // Missing at the revisions: the working tree answers when the run reads it...
    SourceTextOutcome wt = load_source_text(git, "ok.txt", root, both, &reader, false);
    ASSERT_EQ(wt.kind, Kind::Text);
    EXPECT_EQ(wt.text, "fine\n");
    // ...and not when the run reads a revision.
    use_source(ctx->services, open_range_source(ctx->stop, root, std::string_view("HEAD~1..HEAD")));
    EXPECT_EQ(load_source_text(git, "ok.txt", root, {}, nullptr, false).kind, Kind::Unavailable);
    EXPECT_EQ(load_source_text(git, "f.txt", root, std::vector<std::string>{first}, &reader, false).kind, Kind::TooLarge);
    EXPECT_EQ(load_source_text(git, "f.txt", root, std::vector<std::string>{first}, nullptr, false).kind, Kind::TooLarge);

    // A git time-out ends the load even though the working tree holds the file.
    RequestPtr zero = git_request(0);
    SourceTextOutcome limited = load_source_text(git::git_of(*zero), "f.txt", root, both, nullptr, false);
    EXPECT_EQ(limited.kind, Kind::Limited);
    EXPECT_EQ(limited.reason, LimitReason::Deadline);
}

TEST(SourceText, DecodeAndSniff) {
    auto d = decode_source_text("\xEF\xBB\xBFok\r\n");
    EXPECT_EQ(d.text, "ok\n");
    EXPECT_FALSE(d.non_utf8);
    auto bad = decode_source_text("a\xC3(b\r\n");
    EXPECT_EQ(bad.text, "a\xEF\xBF\xBD(b\n");
    EXPECT_TRUE(bad.non_utf8);
    EXPECT_EQ(decode_source_text("\xEF\xBB").text, "\xEF\xBF\xBD");
    EXPECT_TRUE(has_nul_prefix(std::string("a\0", 2)));
    EXPECT_FALSE(has_nul_prefix(std::string(8192, 'a') + std::string(1, '\0')));
    EXPECT_EQ(util::binary_extensions().size(), 51u);
}

}  // namespace
}  // namespace source_test
}  // namespace quarvel
