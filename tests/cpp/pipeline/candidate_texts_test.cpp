#include "pipeline/candidate_texts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "git/runner.hpp"
#include "git/source.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace candidate_texts_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;

// A repository of two commits: texts in several directories, a compiled library among them.
class ReadAheadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        init_repo(dir_->path());
        write_file(dir_->path() / "a.py", "alpha = 1\n");
        write_file(dir_->path() / "sub/b.py", "beta = 2\n");
        write_file(dir_->path() / "sub/deeper/c.py", "gamma = 3\n" + std::string(40, '#') + "\n");
        write_file(dir_->path() / "lib/fast.so", std::string("\x7f" "ELF", 4) + std::string(100, '\1'));
        commit_all(dir_->path(), "one");
        write_file(dir_->path() / "a.py", "alpha = 11\n");
        write_file(dir_->path() / "lib/fast.so", std::string("\x7f" "ELF", 4) + std::string(200, '\2'));
        commit_all(dir_->path(), "two");
    }
    static void TearDownTestSuite() {
        dir_.reset();
    }
    static std::string repo() { return dir_->str(); }
    static std::vector<std::string> absolute(std::initializer_list<const char*> paths) {
        std::vector<std::string> out;
        for (const char* p : paths) out.push_back(repo() + "/" + p);
        return out;
    }
    static inline std::unique_ptr<TempDir> dir_;
};

// A file of a binary extension is never read ahead with the changed files (nothing reads it as text, and
// a change of compiled libraries would have git inflate megabytes); it is still read from git when asked
// for, with the revision's bytes.
TEST_F(ReadAheadTest, ChangedLibrariesAreLeftToGit) {
    source_detail::clear_kept_blobs();
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    SourceSnapshotPtr head = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD"));
    ASSERT_NE(head, nullptr);
    use_source(ctx->services, head);
    EXPECT_EQ(preload_changed_texts(head, absolute({"a.py", "lib/fast.so"}), *ctx), 1u);
    EXPECT_EQ(head->preloaded("a.py"), std::optional<std::string>("alpha = 11\n"));
    EXPECT_EQ(head->preloaded("lib/fast.so"), std::nullopt);
    EXPECT_EQ(read_source_bytes(git::git_of(*ctx), repo() + "/lib/fast.so"),
              std::optional<std::string>(std::string("\x7f" "ELF", 4) + std::string(200, '\2')));
    source_detail::clear_kept_blobs();
}

TEST_F(ReadAheadTest, ReadAheadsAddUpAndFollowTheSnapshotRevision) {
    // The changed files are read ahead first, the candidates later: the snapshot keeps both.
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    source_detail::clear_kept_blobs();
    SourceSnapshotPtr head = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD"));
    ASSERT_NE(head, nullptr);
    use_source(ctx->services, head);
    const std::vector<std::string> changed = absolute({"a.py"});
    const std::vector<std::string> candidates = absolute({"sub/b.py"});
    EXPECT_EQ(preload_changed_texts(head, changed, *ctx), 1u);
    EXPECT_EQ(preload_candidate_texts(head, candidates, *ctx), 1u);
    EXPECT_EQ(head->preloaded("a.py"), std::optional<std::string>("alpha = 11\n"));
    EXPECT_EQ(head->preloaded("sub/b.py"), std::optional<std::string>("beta = 2\n"));
    const uint64_t children = git::spawned_git_children();
    EXPECT_EQ(read_source_text(git::git_of(*ctx), repo() + "/a.py"), std::optional<std::string>("alpha = 11\n"));
    EXPECT_EQ(git::spawned_git_children(), children);

    // The process keeps the blobs by id: another revision's snapshot of the same path gets that revision's
    // bytes, never the ones kept for the later commit.
    SourceSnapshotPtr older = open_range_source(ctx->stop, repo(), std::string_view("HEAD~1..HEAD~1"));
    EXPECT_EQ(preload_changed_texts(older, changed, *ctx), 1u);
    EXPECT_EQ(older->preloaded("a.py"), std::optional<std::string>("alpha = 1\n"));
    source_detail::clear_kept_blobs();
}

}  // namespace
}  // namespace candidate_texts_test
}  // namespace quarvel
