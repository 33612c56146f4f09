/*
 * Checks which files are offered as candidates from three origins: the git index with the working
 * tree, the blobs of a revision, and a directory walk outside a repository. Tests fill a temporary
 * directory, list it through a request and compare root-relative paths in order. The request also
 * carries the outcome: files dropped for size and the reasons a listing stopped are read back from
 * its stop state afterwards. A revision is chosen by installing a source in the request's services
 * before listing; otherwise the working tree is used. Listing can also be split into an early part
 * and a finishing part, which must match the single call.
 */
#include "pipeline/candidate_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "git/source.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace candidate_files_test {
namespace {

namespace fs = std::filesystem;
using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::sh;
using git::testing::TempDir;
using git::testing::write_file;

// Contents whose interpreter line lets a file without an extension be recognised as code.
const std::string PY_SHEBANG = "#!/usr/bin/env python3\nprint('hi')\n";
const std::string SH_SHEBANG = "#!/bin/sh\necho hi\n";

// Root-relative forms of candidate paths, for readable expectations.
std::vector<std::string> rel(const fs::path& root, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    // The conversion is purely lexical, so links are not resolved and files need not exist. Order
    // is kept, which makes the expectations below check the order of the listing as well.
    for (const std::string& p : paths) out.push_back(fs::path(p).lexically_relative(root).generic_string());
    return out;
}

// Limited files are recorded by root-relative path, so pass "over.py" and not the absolute form.
// Path and reason must match in the same entry.
bool has_limited(Request& run, const std::string& path, LimitReason reason) {
    for (const auto& [p, r] : limited_files_snapshot(run.stop))
        if (p == path && r == reason) return true;
    return false;
}

// Each test gets its own directory and request, because googletest builds a new fixture object per
// test. Recorded limits stay with the request, so a test that compares several listings must
// replace run_ between them or it would see the earlier records.
class CandidateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        run_ = request_for_timeout(300);
    }

    // The defaults exclude nothing and request no particular path, which lists the whole root.
    // Exclusions are absolute paths, while requested paths are relative to the root.
    std::vector<std::string> list(const PathSet& excluded = PathSet(), std::vector<std::string> paths = {}) {
        return rel(root(), list_candidate_files(root().string(), excluded, paths, *run_));
    }
    const fs::path& root() const { return dir_.path(); }

    TempDir dir_;
    RequestPtr run_;
};

TEST_F(CandidateFiles, WorkingTreeFiltersLanguageSizeSecretsAndIgnores) {
    init_repo(root());
    write_file(root() / ".gitignore", "build/\n!build/keep.py\n*.log.py\n");
    write_file(root() / "a.py", "x = 1\n");
    write_file(root() / "data.xyz", "unknown extension\n");
    write_file(root() / "run", PY_SHEBANG);           // extension-less, sniffed
    write_file(root() / "notes", "plain words\n");    // extension-less, no interpreter line
    write_file(root() / ".myrc", SH_SHEBANG);          // only a leading dot: no extension, sniffed
    write_file(root() / "credentials", SH_SHEBANG);    // a candidate by content, withheld as secret
    // 100000 bytes is the largest size accepted; the next file, one byte longer, is dropped and
    // recorded.
    write_file(root() / "exact.py", std::string(100000, 'a'));
    write_file(root() / "over.py", std::string(100001, 'a'));
    write_file(root() / "build" / "keep.py", "y = 2\n");  // re-included, but its directory is ignored
    write_file(root() / "trace.log.py", "z = 3\n");
    write_file(root() / "gone.py", "g = 1\n");
    write_file(root() / "sub" / "b.go", "package sub\n");
    // Plain add skips ignored files, so the two are forced into the index. Being tracked does not
    // rescue them: the ignore rules are applied to the listing again.
    sh(root(), "git add -A && git add -f build/keep.py trace.log.py");
    // Removal has to follow the add, so that the index names a file the disk no longer has.
    fs::remove(root() / "gone.py");  // still in the index

    EXPECT_EQ(list(), (std::vector<std::string>{".gitignore", ".myrc", "a.py", "exact.py", "run", "sub/b.go"}))
        << "ignored, secret, unknown, too large and deleted files are never candidates";
    EXPECT_TRUE(has_limited(*run_, "over.py", LimitReason::FileTooLarge));
    // Only the size limit leaves a record; files dropped as ignored, secret or of unknown language
    // leave none either.
    EXPECT_EQ(limited_files_snapshot(run_->stop).size(), 1u) << "the deleted file records nothing";
}

TEST_F(CandidateFiles, ExcludedPathsComparedAsPathsAndRecordNothing) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    // Over the size limit on purpose: exclusion must win before the size is recorded, or the
    // snapshot checked below would hold this file.
    write_file(root() / "big.py", std::string(200000, 'b'));
    sh(root(), "git add -A");
    PathSet excluded;
    // The doubled slash and the "." segment spell the same path as the listed one, so a plain
    // string comparison would miss it.
    excluded.insert(root().string() + "//./big.py");
    excluded.insert(root().string() + "/a.py");
    EXPECT_TRUE(list(excluded).empty());
    EXPECT_TRUE(limited_files_snapshot(run_->stop).empty());
}

// A listing made before the change is known records nothing of its own; finished with the changed files
// excluded, it gives and records what the whole listing does. One given up lists nothing.
TEST_F(CandidateFiles, ListingMadeAheadFinishesAsTheWholeListing) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    write_file(root() / "b.py", "y\n");
    write_file(root() / "big.py", std::string(100001, 'b'));
    // Two files are too large but only big.py is excluded. The finishing step must therefore drop
    // one held size record and keep the other.
    write_file(root() / "huge.py", std::string(100001, 'h'));
    commit_all(root(), "one");
    PathSet excluded;
    excluded.insert(root().string() + "/a.py");
    excluded.insert(root().string() + "//big.py");
    for (const bool revision : {false, true}) {
        SCOPED_TRACE(revision ? "revision" : "working tree");
        // A new request starts with no recorded limits, and the source is opened again because it
        // is tied to the stop state of its own request.
        const auto fresh_run = [&] {
            run_ = request_for_timeout(300);
            if (revision)
                use_source(run_->services, open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD")));
        };
        fresh_run();
        // The single-call result is the reference that the split listing has to reproduce, both in
        // files and in records.
        const std::vector<std::string> whole = list(excluded);
        const auto whole_limited = limited_files_snapshot(run_->stop);
        EXPECT_EQ(whole, (std::vector<std::string>{"b.py"}));
        EXPECT_EQ(whole_limited, (std::vector<std::pair<std::string, LimitReason>>{{"huge.py", LimitReason::FileTooLarge}}));

        fresh_run();
        CandidateListing ahead = list_candidates_unexcluded(root().string(), {}, *run_);
        EXPECT_TRUE(limited_files_snapshot(run_->stop).empty()) << "nothing is recorded before the listing is finished";
        // Exclusions are first given here, after the files were already listed. The early listing
        // is moved in and must not be used again.
        EXPECT_EQ(rel(root(), finish_candidate_listing(std::move(ahead), root().string(), excluded, {}, *run_)), whole);
        EXPECT_EQ(limited_files_snapshot(run_->stop), whole_limited);

        // This token is separate from the request's own stop state: it gives up the early listing
        // alone. The result is then empty in every field checked, with no failure set, so giving
        // up is not mistaken for an error.
        std::stop_source given_up;
        given_up.request_stop();
        const CandidateListing none = list_candidates_unexcluded(root().string(), {}, *run_, given_up.get_token());
        EXPECT_TRUE(none.files.empty() && none.too_large.empty() && !none.failure && !none.walk);
    }
}

// A failing listing says so when it is finished, not before.
TEST_F(CandidateFiles, ListingFailureIsRecordedWhenFinished) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    commit_all(root(), "one");
    // Overwriting the index after the commit makes git's listing fail while the directory is still
    // a repository. The failure travels inside the early listing and reaches the request only when
    // that listing is finished.
    write_file(root() / ".git" / "index", "garbage, not an index");
    CandidateListing ahead = list_candidates_unexcluded(root().string(), {}, *run_);
    EXPECT_FALSE(run_->stop.has_reason(LimitReason::ReadFailed));
    EXPECT_TRUE(finish_candidate_listing(std::move(ahead), root().string(), PathSet(), {}, *run_).empty());
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::ReadFailed));
}

TEST_F(CandidateFiles, SymlinksInsideAndOutsideTheRoot) {
    TempDir outside;
    write_file(outside.path() / "far.py", "far\n");
    init_repo(root());
    write_file(root() / "real.py", "r\n");
    // Both links are added to the index, one leading to a file inside the root and one outside it.
    // Neither becomes a candidate, so a target inside the tree makes no difference.
    fs::create_symlink(root() / "real.py", root() / "link.py");
    fs::create_symlink(outside.path() / "far.py", root() / "out.py");
    write_file(root() / "pkg/mod.py", "m\n");
    sh(root(), "git add -A");
    // A tracked folder replaced by a link to a folder of the tree: git still lists its files.
    fs::remove_all(root() / "pkg");
    // The link is made before its target exists, which is allowed; the next line creates the
    // target. That file is written after the add and is untracked, so real_pkg/mod.py is not
    // listed under its own path either.
    fs::create_directory_symlink(root() / "real_pkg", root() / "pkg");
    write_file(root() / "real_pkg/mod.py", "m\n");
    // A link is the path text git stores for it, never a file of code, and what lies beyond a link is no
    // file of the tree: only the file itself is a candidate (as at a revision).
    EXPECT_EQ(list(), (std::vector<std::string>{"real.py"}));
}

TEST_F(CandidateFiles, RequestedPathsRestrictTheListing) {
    init_repo(root());
    write_file(root() / "a" / "x.py", "x\n");
    write_file(root() / "b" / "y.py", "y\n");
    sh(root(), "git add -A");
    // A requested directory stands for the files below it, so a/x.py is left out although it is
    // tracked.
    EXPECT_EQ(list(PathSet(), {"b"}), (std::vector<std::string>{"b/y.py"}));
}

TEST_F(CandidateFiles, EmptyListingGivesNothingAndDoesNotWalk) {
    init_repo(root());
    // Never added, so the index is empty and git succeeds with no files. A directory walk would
    // find this file, which is how the empty result shows that no walk took place.
    write_file(root() / "untracked.py", "u\n");
    EXPECT_TRUE(list().empty());
}

TEST_F(CandidateFiles, HeadRevisionListsItsBlobsNotTheWorkingTree) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    write_file(root() / "tool", PY_SHEBANG);
    write_file(root() / "notes", "plain words\n");                 // extension-less, no language
    write_file(root() / "zz_run", SH_SHEBANG);
    write_file(root() / "blob", std::string(100001, 'q'));        // extension-less and too large
    write_file(root() / "big.py", std::string(100001, 'q'));
    write_file(root() / "exact.py", std::string(100000, 'q'));
    // The commit stores the link as a blob holding the text "a.py"; it must be told from a regular
    // file by its mode, not by its name.
    fs::create_symlink("a.py", root() / "alias.py");
    write_file(root() / "ignored.py", "i\n");
    commit_all(root(), "one");
    // Written after the commit, so this file is itself no candidate of the revision, yet its rule
    // removes the committed ignored.py.
    write_file(root() / ".gitignore", "ignored.py\n");  // on disk only: the ignore rules still apply
    write_file(root() / "disk_only.py", "d\n");
    // The revision still has this file, and its interpreter line is read from the blob, so it
    // stays in the expected list.
    fs::remove(root() / "tool");

    use_source(run_->services, open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD")));
    EXPECT_EQ(list(), (std::vector<std::string>{"a.py", "exact.py", "tool", "zz_run"}))
        << "symbolic links, files only on disk and ignored files are not candidates";
    // The extension alone marks big.py as code, so its size is worth recording. The file named
    // blob would need its content read to be recognised, and at this size it is not read.
    EXPECT_TRUE(has_limited(*run_, "big.py", LimitReason::FileTooLarge));
    EXPECT_FALSE(has_limited(*run_, "blob", LimitReason::FileTooLarge)) << "not read, not recorded";
}

TEST_F(CandidateFiles, FailingListingInsideARepositoryRecordsAndReturnsNothing) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    commit_all(root(), "one");
    // The tracked a.py is still on disk, so falling back to a walk would return it and hide the
    // failure.
    write_file(root() / ".git" / "index", "garbage, not an index");
    EXPECT_TRUE(list().empty()) << "no walk inside a repository";
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::ReadFailed));
}

TEST_F(CandidateFiles, CancelledListingRecordsAndReturnsNothing) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    sh(root(), "git add -A");
    // Cancelled before the listing starts, so the very first git call is already affected.
    run_->stop.cancel_state()->cancel();
    EXPECT_TRUE(list().empty());
    // A listing cut off by the cancel says so: it neither failed nor ran out of time.
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::Cancelled));
    EXPECT_FALSE(run_->stop.has_reason(LimitReason::Deadline));
}

// A run that stops while the candidates are listed (git answered, the files are being looked at) lists
// none: nothing after a stop reads them.
TEST_F(CandidateFiles, ListingStoppedAfterGitAnsweredReturnsNothing) {
    init_repo(root());
    for (int i = 0; i < 40; ++i) write_file(root() / ("m" + std::to_string(i) + ".py"), "x\n");
    commit_all(root(), "one");
    for (const bool revision : {false, true}) {
        SCOPED_TRACE(revision ? "revision" : "working tree");
        // The first check of the run finds it stopped; git's own bounds (deadline, cancel) are untouched.
        run_ = std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, uint64_t{0},
                                            std::make_shared<CancelState>());
        if (revision)
            use_source(run_->services, open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD")));
        // Files already looked at are not returned as a partial list. The stop is recorded as
        // Deadline, unlike the cancelled request of the previous test.
        EXPECT_TRUE(list().empty());
        EXPECT_TRUE(run_->stop.has_reason(LimitReason::Deadline));
    }
}

TEST_F(CandidateFiles, RevisionListingFailureRecordsAndReturnsNothing) {
    init_repo(root());
    write_file(root() / "a.py", "x\n");
    commit_all(root(), "one");
    // The repository is sound and has a committed file, so the empty result can come only from the
    // revision name, which git cannot resolve.
    use_source(run_->services, std::make_shared<SourceSnapshot>(run_->stop, root().string(), "no-such-revision"));
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::ReadFailed));
}

TEST_F(CandidateFiles, WalkOutsideARepositorySkipsHiddenAndVendorDirectories) {
    // If the temporary directory itself lies in a work tree, git would answer for that repository
    // and no walk would happen, so the test cannot apply there.
    if (sh(root(), "git rev-parse --is-inside-work-tree", false).starts_with("true")) GTEST_SKIP();
    write_file(root() / "src" / "a.py", "a\n");
    // Directories with a leading dot and the two cache or dependency folders are skipped at any
    // depth shown here, and .github is skipped directly under the root.
    write_file(root() / "src" / ".cache" / "b.py", "b\n");
    write_file(root() / "src" / "__pycache__" / "c.py", "c\n");
    write_file(root() / "web" / "node_modules" / "d.js", "d\n");
    write_file(root() / ".github" / "e.py", "e\n");
    write_file(root() / "tools" / ".hidden" / "f.py", "f\n");
    write_file(root() / ".myrc", SH_SHEBANG);  // hidden files are visited
    write_file(root() / "secret.pem", "k\n");
    write_file(root() / "skip.py", "s\n");
    // The ignore file is honoured even though there is no repository, which keeps skip.py out of
    // the list.
    write_file(root() / ".gitignore", "skip.py\n");
    EXPECT_EQ(list(), (std::vector<std::string>{".gitignore", ".myrc", "src/a.py"}));
    EXPECT_EQ(list(PathSet(), {"tools/.hidden"}), (std::vector<std::string>{"tools/.hidden/f.py"}))
        << "a walk root is walked whatever its name";
    EXPECT_TRUE(list(PathSet(), {"../"}).empty()) << "a walk root outside the root is not walked";
    // Being outside a repository is a normal case, so falling back to the walk leaves no reason on
    // the request.
    EXPECT_TRUE(run_->stop.reasons_snapshot().empty());
}

TEST_F(CandidateFiles, WalkIsDepthFirstByNameAndStopsAtTheCap) {
    write_file(root() / "a.py", "1\n");
    write_file(root() / "b" / "x.py", "2\n");
    write_file(root() / "b" / "y.txt", "3\n");
    write_file(root() / "c.py", "4\n");
    write_file(root() / "d.py", "5\n");
    // The walk is called directly, so this test does not depend on whether git finds a repository.
    // The last argument is the cap on the number of files.
    const auto all = rel(root(), walk_candidate_files(root().string(), PathSet(), {}, *run_, 100));
    EXPECT_EQ(all, (std::vector<std::string>{"a.py", "b/x.py", "b/y.txt", "c.py", "d.py"}));
    const auto capped = rel(root(), walk_candidate_files(root().string(), PathSet(), {}, *run_, 3));
    // The files of b come before c.py, so a cap of 3 ends inside that directory's entries and
    // gives exactly the first three of the full walk.
    EXPECT_EQ(capped, (std::vector<std::string>{"a.py", "b/x.py", "b/y.txt"}));
    EXPECT_TRUE(run_->stop.reasons_snapshot().empty()) << "the cap records nothing";
}

TEST_F(CandidateFiles, WithheldFilterFailsClosed) {
    // git cannot answer for a root that does not exist: every path counts as ignored.
    const std::string missing = (root() / "nope").string();
    // An unanswered ignore check must withhold the file rather than let it through.
    EXPECT_TRUE(drop_withheld_paths(git::git_of(*run_), missing, {missing + "/a.py"}).empty());
    // Either reason is accepted; what matters is that the empty result comes with a recorded
    // cause.
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::ReadFailed) || run_->stop.has_reason(LimitReason::Deadline));
}

}  // namespace
}  // namespace candidate_files_test
}  // namespace quarvel
