// Repository paths and absolute paths: the one rule that makes a path relative to a root, and names that
// are not UTF-8 kept as bytes until a document shows them.
#include "util/repo_path.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {
namespace repo_path_test {
namespace {

TEST(RepoPathTest, RelativeToRoot) {
    struct Case {
        const char* root;
        const char* path;
        std::optional<std::string> relative;  // none: the path does not lie under the root
    };
    const Case cases[] = {
        {"/repo", "/repo/a/b.py", "a/b.py"},
        {"/repo/", "/repo//a/./b.py", "a/b.py"},
        {"/repo", "/repo", ""},
        {"/repo/", "/repo", ""},
        {"/r/", "/r/a.py", "a.py"},
        {"/repo", "/repository/a", std::nullopt},
        {"/a/b", "/a/bc", std::nullopt},
        {"/repo", "a/b", std::nullopt},
        {"repo", "/repo/a", std::nullopt},
        {"", "src/a.py", "src/a.py"},
        {"", "/src/a.py", std::nullopt},
        {"/", "/etc/x", "etc/x"},
        {"./r", "./r/a", "a"},
        {".", "./x", "x"},
        {"/r", "/r/./a/.", "a"},
        {"/r/a", "/r", std::nullopt},
        {"/r", "/r/a//b", "a/b"},
        {"/r", "/r/./a", "a"},
        {"/r", "/r/a/.", "a"},
        {"/r", "/r/.a/..b/..", ".a/..b/.."},
        {"/r//s", "/r/s/a", "a"},
        {"/r/./s", "/r/s/a", "a"},
        {"/r/s", "/r//s/a", "a"},
        {"/r/s", "/r/s/", ""},
    };
    for (const Case& c : cases) {
        const std::optional<RepoPath> got = relative_to_root(c.root, c.path);
        ASSERT_EQ(got.has_value(), c.relative.has_value()) << c.root << " | " << c.path;
        if (got) {
            EXPECT_EQ(got->bytes(), *c.relative) << c.root << " | " << c.path;
        }
        // The shown text is the relative one when there is one, else the path itself.
        EXPECT_EQ(relative_path_lossy(c.root, c.path), c.relative ? *c.relative : std::string(c.path));
        EXPECT_EQ(AbsPath(c.path).relative_text(c.root), relative_path_lossy(c.root, c.path));
    }
}

TEST(RepoPathTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const RepoPath name(std::string("dir/caf\xe9.txt"));
    EXPECT_EQ(name.bytes(), "dir/caf\xe9.txt");
    EXPECT_EQ(name.text(), "dir/caf\xef\xbf\xbd.txt");

    const AbsPath joined = AbsPath::join("/repo", name);
    EXPECT_EQ(joined.bytes(), "/repo/dir/caf\xe9.txt");
    EXPECT_EQ(joined.text(), "/repo/dir/caf\xef\xbf\xbd.txt");
    ASSERT_TRUE(joined.relative_to("/repo").has_value());
    EXPECT_EQ(*joined.relative_to("/repo"), name);
    EXPECT_EQ(joined.relative_text("/repo"), "dir/caf\xef\xbf\xbd.txt");

    EXPECT_EQ(AbsPath::join("/repo/", RepoPath("a.py")).bytes(), "/repo/a.py");
    EXPECT_EQ(AbsPath::join("/repo", RepoPath("/abs/a.py")).bytes(), "/abs/a.py");
}

// A resolver that walks each folder once gives what the file system's own canonical form gives, path by path,
// with symbolic links anywhere on the way: to a folder inside or outside, chained, dangling, in a loop, a
// file taken as a folder, and paths that are not plain (relative, ".", "..", repeated or trailing '/').
TEST(RepoPathTest, CanonicalPathsResolveAsTheFileSystemDoes) {
    namespace fs = std::filesystem;
    std::string base_text = (fs::temp_directory_path() / "quarvel-canonical-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base_text.data()), nullptr);
    const fs::path base = fs::canonical(base_text);
    const fs::path repo = base / "repo";
    fs::create_directories(repo / "a/b/c");
    fs::create_directories(base / "outside/d");
    std::ofstream(repo / "a/b/c/f.py") << "x";
    std::ofstream(repo / "a/b/g.py") << "x";
    std::ofstream(base / "outside/d/h.py") << "x";
    fs::create_directory_symlink("b", repo / "a/to_b");                 // a folder inside, relative
    fs::create_directory_symlink(base / "outside", repo / "a/out");      // a folder outside, absolute
    fs::create_symlink("to_b/c/f.py", repo / "a/file_link");             // a file through another link
    fs::create_symlink("missing/x", repo / "a/dangling");
    fs::create_symlink("loop2", repo / "a/loop1");
    fs::create_symlink("loop1", repo / "a/loop2");
    fs::create_directory_symlink("../..", repo / "a/b/up");              // back up the tree
    const std::vector<std::string> relative = {
        "a/b/c/f.py", "a/b/g.py", "a/to_b/c/f.py", "a/to_b/g.py", "a/out/d/h.py", "a/out/d", "a/file_link",
        "a/dangling", "a/loop1", "a/loop1/x", "a/b/up/a/b/g.py", "a/b/up/a/to_b/up/a/out/d/h.py",
        "a/b/g.py/x", "a/b/none.py", "a/none/x.py", "a/b/c", "a", "a/b/../g.py", "a/./b/g.py", "a//b/g.py",
        "a/b/c/",
        // Names of one folder in a row (looked up in the folder from the second on).
        "a/to_b", "a/out", "a/file_link", "a/dangling", "a/loop1", "a/none", "a/b",
    };
    std::vector<fs::path> paths;
    for (const std::string& r : relative) paths.push_back(repo / r);
    paths.push_back("/");
    paths.push_back(fs::path("relative/x"));
    CanonicalPaths resolver;
    for (int round = 0; round < 2; ++round) {  // the second time every folder is known already
        for (const fs::path& p : paths) {
            SCOPED_TRACE(p.native());
            std::error_code ec;
            const fs::path expected = fs::canonical(p, ec);
            const std::optional<fs::path> got = resolver.canonical(p);
            if (ec) {
                EXPECT_FALSE(got.has_value()) << got.value_or("").native();
            } else {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->native(), expected.native());
            }
        }
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace repo_path_test
}  // namespace quarvel
