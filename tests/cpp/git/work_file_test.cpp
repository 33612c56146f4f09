/*
 * Checks how paths in a work tree are read and named when symbolic links are involved, using real
 * files in temporary folders. The fixture builds a fresh tree for each test, with a second folder
 * beside it as the place links and paths can escape to. One test reads paths through
 * read_work_file and compares kind, bytes and link flag. The other turns absolute paths into
 * tree-relative ones, then asks which paths count as directories of the tree.
 */
#include "git/work_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/git_test_support.hpp"

namespace quarvel::git {
namespace work_file_test {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A tree with a file, links of every kind and a FIFO, beside a folder outside it.
class WorkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root_.path() / "app/core.py", "def area():\n    return 1\n");
        write_file(root_.path() / ".env", "SECRET=1\n");
        write_file(outside_.path() / "secret.txt", "outside\n");
        fs::create_symlink("../.env", root_.path() / "app/notes.py");
        fs::create_symlink("core.py", root_.path() / "app/alias.py");
        fs::create_symlink(outside_.path() / "secret.txt", root_.path() / "app/out.py");
        fs::create_symlink("app", root_.path() / "linked");
        // The target is never created: a symbolic link can be made without one, so reading this
        // entry succeeds only if the link itself is read.
        fs::create_symlink("gone.py", root_.path() / "app/dangling.py");
        // Opening a FIFO for reading normally blocks until a writer appears, so a reader that
        // opened this like a plain file could hang the test. The fatal assertion keeps the test
        // body from running without the pipe.
        ASSERT_EQ(::mkfifo((root_.path() / "app/pipe.py").c_str(), 0600), 0);
    }
    std::string root() const { return root_.str(); }
    TempDir root_;
    TempDir outside_;
};

TEST_F(WorkFileTest, ReadsFilesAndLinksAsGitStoresThem) {
    struct Case {
        const char* path;
        WorkFileKind kind;
        std::string bytes;
        bool link;
    };
    // For a link the expected bytes are its stored target text, not the target's content. A ".."
    // part gives Outside even where it would resolve inside the tree, as "app/../.env" would.
    const Case cases[] = {
        {"app/core.py", WorkFileKind::Ok, "def area():\n    return 1\n", false},
        {"./app//core.py", WorkFileKind::Ok, "def area():\n    return 1\n", false},
        {"app/notes.py", WorkFileKind::Ok, "../.env", true},
        {"app/alias.py", WorkFileKind::Ok, "core.py", true},
        {"app/out.py", WorkFileKind::Ok, outside_.str() + "/secret.txt", true},
        {"app/dangling.py", WorkFileKind::Ok, "gone.py", true},
        {"linked", WorkFileKind::Ok, "app", true},
        // Beyond a link: no file of the tree, whatever the link leads to.
        {"linked/core.py", WorkFileKind::Missing, "", false},
        {"linked/notes.py", WorkFileKind::Missing, "", false},
        {"app/core.py/x", WorkFileKind::Missing, "", false},
        {"app/missing.py", WorkFileKind::Missing, "", false},
        {"app/pipe.py", WorkFileKind::NotRegular, "", false},
        {"app", WorkFileKind::NotRegular, "", false},
        {"", WorkFileKind::NotRegular, "", false},
        {"app/../.env", WorkFileKind::Outside, "", false},
        {"/etc/hostname", WorkFileKind::Outside, "", false},
    };
    for (const Case& c : cases) {
        const WorkFile r = read_work_file(root(), RepoPath(c.path), 1 << 20);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        EXPECT_EQ(r.link, c.link) << c.path;
    }
    EXPECT_EQ(read_work_file(root(), RepoPath("app/core.py"), 5).kind, WorkFileKind::TooLarge);
    // The limit is inclusive and applies to the link text: "../.env" is 7 bytes, so 7 passes and 6
    // is too large, while the 9 bytes of the .env file play no part.
    EXPECT_EQ(read_work_file(root(), RepoPath("app/notes.py"), 7).kind, WorkFileKind::Ok);
    EXPECT_EQ(read_work_file(root(), RepoPath("app/notes.py"), 6).kind, WorkFileKind::TooLarge);
}

TEST_F(WorkFileTest, PathsOfTheTreeKeepTheirOwnNames) {
    TempDir aliases;
    fs::create_directory_symlink(root_.path(), aliases.path() / "root");
    const std::string alias = (aliases.path() / "root").string();
    struct Case {
        std::string root;
        std::string path;
        // An empty string means the root itself; nullopt means the path lies outside the tree.
        std::optional<std::string> rel;
    };
    // Here ".." is resolved rather than refused: "/app/../app/core.py" stays inside, while
    // "/app/../../x" climbs above the root and gives nullopt.
    const Case cases[] = {
        {root(), root() + "/app/notes.py", "app/notes.py"},  // never the target's name
        {root(), root() + "/./app//alias.py", "app/alias.py"},
        {root(), root() + "/linked/core.py", "linked/core.py"},
        {alias, alias + "/app/notes.py", "app/notes.py"},      // the root as given
        {alias, root() + "/app/notes.py", "app/notes.py"},     // its canonical form
        {root(), alias + "/app/notes.py", "app/notes.py"},     // another spelling: the folder resolved
        {root(), root() + "/app/../app/core.py", "app/core.py"},
        {root(), root() + "/app/../../x", std::nullopt},
        {root(), outside_.str() + "/secret.txt", std::nullopt},
        {root(), root(), ""},
    };
    for (const Case& c : cases) {
        const std::optional<RepoPath> rel = work_tree_relative(c.root, root(), c.path);
        EXPECT_EQ(rel ? std::optional<std::string>(rel->bytes()) : std::nullopt, c.rel) << c.root << " " << c.path;
    }
    EXPECT_TRUE(directory_of_tree(root(), root(), root() + "/app"));
    EXPECT_TRUE(directory_of_tree(alias, root(), alias + "/app"));
    EXPECT_TRUE(directory_of_tree(root(), root(), root()));
    // The link leads to app, a real directory of the tree, yet is not accepted as one itself.
    EXPECT_FALSE(directory_of_tree(root(), root(), root() + "/linked"));
    EXPECT_FALSE(directory_of_tree(root(), root(), outside_.str()));
    EXPECT_FALSE(directory_of_tree(root(), root(), root() + "/missing"));
}

}  // namespace
}  // namespace work_file_test
}  // namespace quarvel::git
