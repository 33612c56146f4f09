/*
 * Checks the path rules of the pipeline on plain strings: which names count as lockfiles, and how
 * a path is expressed relative to a root. The set lookup builds on the same relative form.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

using quarvel::is_lockfile;
using quarvel::relpath_in_set;
using quarvel::root_relative_text;

TEST(PipelinePaths, LockfileNames) {
    struct C {
        const char* path;
        bool lock;
    };
    // Only the last component counts, with exact case: a trailing slash is ignored, but
    // "yarn.lock/.." ends in another component.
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

TEST(PipelinePaths, RootRelativeText) {
    EXPECT_EQ(root_relative_text("/repo", "/repo/a/b.py"), "a/b.py");
    EXPECT_EQ(root_relative_text("/repo/", "/repo//a/./b.py"), "a/b.py");
    // The root itself yields an empty text, unlike a path outside it, which yields no value.
    EXPECT_EQ(root_relative_text("/repo", "/repo"), "");
    // "/repository" starts with the characters of "/repo", so a match must end at a component
    // boundary.
    EXPECT_FALSE(root_relative_text("/repo", "/repository/a").has_value());
    EXPECT_FALSE(root_relative_text("/repo", "a/b").has_value());
    quarvel::StringSet set{"a/b.py"};
    EXPECT_TRUE(relpath_in_set("/repo", "/repo/a/b.py", set));
    EXPECT_FALSE(relpath_in_set("/other", "/other2/a/b.py", set));
}
