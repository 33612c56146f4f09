// Repository paths and absolute paths: the one rule that makes a path relative to a root, and names that
// are not UTF-8 kept as bytes until a document shows them.
#include "util/repo_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace repo_path_test
}  // namespace quarvel
