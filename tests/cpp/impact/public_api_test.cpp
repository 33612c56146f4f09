// Public API checks: definitions by header and language, Rust modules by the crate's module chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "impact/public_api.hpp"

namespace quarvel::impact {
namespace public_api_test {
namespace {

namespace fs = std::filesystem;

TEST(ImpactPublicApi, Headers) {
    struct Case {
        const char* path;
        const char* name;
        const char* header;
        bool is_public;
    };
    const Case cases[] = {
        {"a.py", "run", "def run():", false},
        {"a.ts", "run", "  export function run() {", true},
        {"a.js", "run", "module.exports = run", true},
        {"a.js", "run", "exports.run = () => 1", true},
        {"a.go", "Run", "func run()", true},
        {"a.go", "run", "pub fn run()", false},
        {"a.go", "Écrire", "func Écrire()", false},
        {"a.rs", "run", "pub(crate) fn run()", false},
        {"a.rs", "run", "pub fn run()", true},
        {"A.java", "run", "public void run()", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_public_api(c.path, c.name, c.header), c.is_public) << c.header;
}

class RustCrate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quarvel-pubapi-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        context_ = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    bool is_public(const std::string& rel) { return rust_module_is_public(*context_, (root_ / rel).string()); }

    fs::path root_;
    RequestPtr context_;
};

TEST_F(RustCrate, ModuleChain) {
    write("Cargo.toml", "[package]\nname = \"c\"\n");
    write("src/lib.rs", "#[cfg(test)] #[allow(x)] pub mod r#a;\nmod hidden;\npub use self::reexp::Thing;\n");
    write("src/a/mod.rs", "pub mod b {\n}\nmod c;\n");
    write("src/a/b.rs", "");
    write("src/a/c.rs", "");
    write("src/hidden.rs", "");
    write("src/reexp.rs", "");
    write("src/main.rs", "");
    write("src/bin/tool.rs", "");
    EXPECT_TRUE(is_public("src/lib.rs"));
    EXPECT_FALSE(is_public("src/main.rs"));
    EXPECT_FALSE(is_public("src/bin/tool.rs"));
    EXPECT_TRUE(is_public("src/a/mod.rs"));
    EXPECT_TRUE(is_public("src/a/b.rs"));
    EXPECT_FALSE(is_public("src/a/c.rs"));
    EXPECT_FALSE(is_public("src/hidden.rs"));
    EXPECT_TRUE(is_public("src/reexp.rs"));
    EXPECT_TRUE(is_public("lonely/x.rs"));  // no crate around it
    EXPECT_TRUE(is_public("src/notes.md"));
    // A deeper module file that cannot be read makes its submodules public.
    write("src/lib.rs", "pub mod gone;\n");
    EXPECT_TRUE(is_public("src/gone/inner.rs"));
}

TEST_F(RustCrate, UnreadableCrateRootHidesEverything) {
    write("Cargo.toml", "[package]\n");
    write("src/a.rs", "");
    EXPECT_FALSE(is_public("src/a.rs"));
}

}  // namespace
}  // namespace public_api_test
}  // namespace quarvel::impact
