/*
 * Checks three path rules: which names count as lock files, when a file below a root is found in a
 * set of relative paths, and how opening a repository turns a root directory and requested paths
 * into a top level and a normalised path list. The first two run on plain strings. The last builds
 * a real repository in a temporary directory and compares the opened root and paths, or the
 * error's kind and text.
 */
#include "pipeline/mod.hpp"

#include <gtest/gtest.h>

using quarvel::is_lockfile;
using quarvel::relpath_in_set;

TEST(PipelinePaths, LockfileNames) {
    struct C {
        const char* path;
        bool lock;
    };
    // Only the last component counts, compared whole and by case: leading directories and one
    // trailing slash are ignored, while a ".bak" suffix or a final ".." makes it another name.
    const C cases[] = {
        {"package-lock.json", true}, {"web/app/package-lock.json", true}, {"go.sum", true},
        {"/repo/Cargo.lock", true},  {"uv.lock", true},                    {"cabal.project.freeze", true},
        {"pnpm-lock.yaml", true},    {"Package.resolved", true},          {"gradle.lockfile", true},
        {"bun.lockb", true},         {"sub/yarn.lock/", true},            {"Package-Lock.json", false},
        {"cargo.lock", false},       {"yarn.lock.bak", false},            {"yarn.lock/..", false},
        {"", false},                 {"/", false},                        {"lock", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_lockfile(c.path), c.lock) << c.path;
}

TEST(PipelinePaths, RelativePathInSet) {
    // The set holds U+FFFD (ef bf bd) where the path below has the lone byte e9, which is not
    // valid UTF-8 there.
    quarvel::StringSet set{"a/b.py", "caf\xef\xbf\xbd.py"};
    EXPECT_TRUE(relpath_in_set("/repo", "/repo/a/b.py", set));
    EXPECT_TRUE(relpath_in_set("/repo", "/repo/caf\xe9.py", set));  // compared by text
    // The root is a text prefix of this path but not one of its parent directories.
    EXPECT_FALSE(relpath_in_set("/other", "/other2/a/b.py", set));
}

#include "support/git_test_support.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace mod_test {
namespace {

using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using V = std::vector<std::string>;

TEST(PipelineOpen, RootAndRequestedPaths) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/a.py", "a\n");
    write_file(d.path() / "docs/r.md", "r\n");
    std::filesystem::create_directory_symlink(d.path() / "src", d.path() / "link");
    const std::string top = d.str();
    struct Case {
        std::string root_dir;
        V paths;
        V want;
    };
    // With no paths given, a root below the top level becomes the path itself. One path naming the
    // top level, as ".", "" or absolute, empties the whole list, so the "src" beside it is
    // dropped.
    const Case cases[] = {
        {top, {}, {}},
        {top + "/src", {}, {"src"}},
        {top + "/src/", {"docs"}, {"docs"}},  // given paths count from the top level
        {top, {"src/", "docs"}, {"src", "docs"}},
        {top, {"src", "."}, {}},
        {top, {"src", ""}, {}},
        {top, {"src", top}, {}},
        {top, {top + "/link/a.py"}, {"src/a.py"}},  // an absolute path is canonicalised first
        {top + "/link", {}, {"src"}},
    };
    for (const auto& c : cases) {
        auto r = open_repository(test_requests::own_git(), c.root_dir, c.paths);
        ASSERT_TRUE(r.ok()) << c.root_dir << ": " << r.error().message();
        EXPECT_EQ(r->root, top) << c.root_dir;
        EXPECT_EQ(r->paths, c.want) << c.root_dir;
    }
    // The error text has to be the path exactly as it was given.
    for (const V& bad : {V{":(glob)x"}, V{"-p"}, V{"../out"}, V{"/etc"}, V{"a\x01"}}) {
        auto r = open_repository(test_requests::own_git(), top, bad);
        ASSERT_FALSE(r.ok()) << bad[0];
        EXPECT_EQ(r.error().kind(), git::GitErrorKind::InvalidPath) << bad[0];
        EXPECT_EQ(r.error().text(), bad[0]);
    }
    TempDir plain;
    auto r = open_repository(test_requests::own_git(), plain.str(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), git::GitErrorKind::NotARepo);
    EXPECT_EQ(r.error().message(), "not a git repository: " + plain.str());
}

}  // namespace
}  // namespace mod_test
}  // namespace quarvel
