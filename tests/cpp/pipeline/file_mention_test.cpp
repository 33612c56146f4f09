// Which limited files concern a change: known paths, and source files importing a changed module.
#include <gtest/gtest.h>

#include "support/git_test_support.hpp"
#include "pipeline/file_mention.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace file_mention_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;

TEST(FileMentionTest, ModuleNames) {
    struct C {
        const char* path;
        std::optional<std::string> want;
    };
    const C cases[] = {{"src/lib.rs", std::nullopt},  {"pkg/__init__.py", std::nullopt},
                       {"app/index.ts", std::nullopt}, {"a/io.py", std::nullopt},
                       {"src/parser.rs", "parser"},    {".bashrc", ".bashrc"},
                       {"util.test.js", "util.test"},  {"Makefile", "Makefile"},
                       {"x/..", std::nullopt},         {"main.go", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(changed_file_module_name(c.path), c.want) << c.path;
}

TEST(FileMentionTest, ImportLikeLines) {
    TempDir d;
    struct C {
        std::string line;
        std::string name;
        bool want;
    };
    const C cases[] = {
        {"    from utils.io import read", "utils", true},
        {"import utils", "utils", true},
        {"#import utils", "utils", false},
        {"importutils", "utils", false},
        {"#include <utils.h>", "utils", true},
        {"use self::api::client;", "api", true},
        {"require('./api')", "api", true},
        {"requires api", "api", true},
        {"import api", "Api", false},
        {"x = utils", "utils", false},
        {"\u3000import caf\u00e9_x", "caf\u00e9_x", true},  // Unicode white space and letters
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string rel = "f" + std::to_string(i++) + ".py";
        write_file(d.path() / rel, "# header\n" + c.line + "\n");
        MentionContext ctx{d.path(), {c.name}, {}, nullptr};
        EXPECT_EQ(imports_any_name(ctx, rel), c.want) << c.line;
    }
}

TEST(FileMentionTest, GatesBeforeReading) {
    TempDir d;
    write_file(d.path() / "notes.txt", "import utils\n");
    write_file(d.path() / "Script", "import utils\n");
    write_file(d.path() / "big.py", "import utils\n" + std::string(100001, '#'));
    write_file(d.path() / "ok.py", "import utils\n");
    MentionContext ctx{d.path(), {"utils"}, {"gone/known.py"}, nullptr};
    EXPECT_TRUE(imports_any_name(ctx, "gone/known.py"));  // known, never read
    EXPECT_FALSE(imports_any_name(ctx, "notes.txt"));     // not a source extension
    EXPECT_FALSE(imports_any_name(ctx, "Script"));        // no extension
    EXPECT_FALSE(imports_any_name(ctx, "big.py"));        // over the per-file cap
    EXPECT_FALSE(imports_any_name(ctx, "missing.py"));
    EXPECT_TRUE(imports_any_name(ctx, "ok.py"));
    MentionContext no_names{d.path(), {}, {"gone/known.py"}, nullptr};
    EXPECT_FALSE(imports_any_name(no_names, "ok.py"));
    EXPECT_TRUE(mention_filter(ctx)("ok.py"));
}

// Through a snapshot, the per-file cap is told from the revision's listing or from the bytes read: a file
// of exactly the cap is read and accepted, one byte more is not, whatever the working tree holds.
TEST(FileMentionTest, SnapshotCapAtTheBoundary) {
    TempDir d;
    git::testing::init_repo(d.path());
    const std::string head = "import utils\n";
    write_file(d.path() / "at_cap.py", head + std::string(100000 - head.size(), '#'));
    write_file(d.path() / "over_cap.py", head + std::string(100001 - head.size(), '#'));
    write_file(d.path() / "small.py", head);
    git::testing::commit_all(d.path(), "first");
    // The working tree no longer agrees with the revision: only the snapshot is read.
    write_file(d.path() / "over_cap.py", head);
    write_file(d.path() / "small.py", "x = 1\n");
    auto snapshot = std::make_shared<SourceSnapshot>(test_requests::never_stops(), d.str(), "HEAD");
    MentionContext ctx{d.path(), {"utils"}, {}, snapshot};
    EXPECT_TRUE(imports_any_name(ctx, "at_cap.py"));
    EXPECT_FALSE(imports_any_name(ctx, "over_cap.py"));
    EXPECT_TRUE(imports_any_name(ctx, "small.py"));
    EXPECT_FALSE(imports_any_name(ctx, "missing.py"));
}

}  // namespace
}  // namespace file_mention_test
}  // namespace quarvel
