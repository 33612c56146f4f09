// Name-hit checks: imports that bring a name from a file, and names qualified by a file's stem.
#include <gtest/gtest.h>

#include "git_test_support.hpp"
#include "impact/name_hits.hpp"

namespace quarvel::impact {
namespace {

using git::testing::TempDir;
using git::testing::write_file;

TEST(ImpactNameHits, ImportsBringNamesFromFiles) {
    TempDir dir;
    const auto& root = dir.path();
    write_file(root / "app/x.py", "from pkg.mod import foo as f\n\nf()\n");
    write_file(root / "pkg/__init__.py", "");
    write_file(root / "pkg/mod.py", "def foo():\n    pass\n");
    write_file(root / "pkg/other.py", "def foo():\n    pass\n");
    write_file(root / "web/a.js", "import * as api from './api';\napi.foo();\n");
    write_file(root / "web/api.js", "export function foo() {}\n");
    // The resolver is given the list of files, so a file added to this test must be written to
    // disk and named here too.
    ImportResolver resolver(root.string(), nullptr,
                            {"app/x.py", "pkg/__init__.py", "pkg/mod.py", "pkg/other.py", "web/a.js", "web/api.js"},
                            {});
    EXPECT_TRUE(module_resolves_to_file(resolver, "app/x.py", "pkg.mod", "pkg/mod.py"));
    // The line calls f, and the hit on foo is found through the alias in the file's import.
    EXPECT_TRUE(file_imports_name_from(resolver, "app/x.py", "f()", "foo", "pkg/mod.py"));
    // other.py defines foo as well, but the import names pkg.mod, so the same name elsewhere is no
    // hit.
    EXPECT_FALSE(file_imports_name_from(resolver, "app/x.py", "f()", "foo", "pkg/other.py"));
    EXPECT_FALSE(file_imports_name_from(resolver, "app/x.py", "f()", "bar", "pkg/mod.py"));
    EXPECT_TRUE(file_imports_name_from(resolver, "web/a.js", "api.foo();", "foo", "web/api.js"));
    // A namespace import brings in only api, so a bare foo() does not refer to the file while
    // api.foo() does.
    EXPECT_FALSE(file_imports_name_from(resolver, "web/a.js", "foo();", "foo", "web/api.js"));
}

TEST(ImpactNameHits, QualifiedByStem) {
    EXPECT_TRUE(name_qualified_by_stem("foo", "    util::foo(1);", "src/util.rs"));
    EXPECT_FALSE(name_qualified_by_stem("foo", "    util::foo(1);", "src/other.rs"));
    EXPECT_TRUE(name_qualified_by_stem("foo", "x = util.foo", "pkg/util.py"));
    // An empty path has an empty stem, so nothing is required before the dot.
    EXPECT_TRUE(name_qualified_by_stem("foo", "x = .foo", ""));
}

}  // namespace
}  // namespace quarvel::impact
