// Name-hit checks: imports that bring a name from a file, and names qualified by a file's stem.
#include <gtest/gtest.h>

#include "support/git_test_support.hpp"
#include "impact/name_hits.hpp"
#include "support/test_request.hpp"

namespace quarvel::impact {
namespace name_hits_test {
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
    ImportResolver resolver(root.string(), test_requests::working_tree(),
                            {"app/x.py", "pkg/__init__.py", "pkg/mod.py", "pkg/other.py", "web/a.js", "web/api.js"},
                            {});
    EXPECT_TRUE(module_resolves_to_file(resolver, "app/x.py", "pkg.mod", "pkg/mod.py"));
    EXPECT_TRUE(file_imports_name_from(resolver, "app/x.py", "f()", "foo", "pkg/mod.py"));
    EXPECT_FALSE(file_imports_name_from(resolver, "app/x.py", "f()", "foo", "pkg/other.py"));
    EXPECT_FALSE(file_imports_name_from(resolver, "app/x.py", "f()", "bar", "pkg/mod.py"));
    EXPECT_TRUE(file_imports_name_from(resolver, "web/a.js", "api.foo();", "foo", "web/api.js"));
    EXPECT_FALSE(file_imports_name_from(resolver, "web/a.js", "foo();", "foo", "web/api.js"));
}

TEST(ImpactNameHits, ImportsThroughModulesThatPassTheNameOn) {
    TempDir dir;
    const auto& root = dir.path();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"lib/store.ts", "export function save(r: string) { return r; }\nexport class Store {}\n"},
        {"lib/other.ts", "export function save(r: string) { return r; }\n"},
        {"lib/index.ts", "export * from './store';\n"},
        {"named/index.ts", "export { save, Store as Keeper } from '../lib/store';\n"},
        {"chain/index.ts", "export * from '../lib';\n"},
        {"app/alias.ts", "import { save as persist } from '../lib';\n"},
        {"app/plain.ts", "import { save } from '../lib';\n"},
        {"app/owner.ts", "import { Store as Box } from '../lib';\n"},
        {"app/space.ts", "import * as lib from '../lib';\n"},
        {"app/renamed.ts", "import { Keeper } from '../named';\n"},
        {"app/named.ts", "import { save } from '../named';\n"},
        {"app/chain.ts", "import { save } from '../chain';\n"},
        {"app/elsewhere.ts", "import { save } from '../lib/other';\n"},
    };
    std::vector<std::string> paths;
    for (const auto& [path, text] : files) {
        write_file(root / path, text);
        paths.push_back(path);
    }
    ImportResolver resolver(root.string(), test_requests::working_tree(), paths, {});
    struct Case {
        std::string file, line, name, target;
        bool imports;
    };
    const std::vector<Case> cases = {
        {"app/alias.ts", "persist(x)", "save", "lib/store.ts", true},
        {"app/plain.ts", "save(x)", "save", "lib/store.ts", true},
        {"app/plain.ts", "save(x)", "save", "lib/other.ts", false},
        {"app/owner.ts", "new Box().save()", "Store", "lib/store.ts", true},
        {"app/space.ts", "lib.save(x)", "save", "lib/store.ts", true},
        {"app/space.ts", "save(x)", "save", "lib/store.ts", false},
        {"app/named.ts", "save(x)", "save", "lib/store.ts", true},
        {"app/renamed.ts", "new Keeper()", "Store", "lib/store.ts", false},  // exported under another name
        {"app/chain.ts", "save(x)", "save", "lib/store.ts", true},
        {"app/elsewhere.ts", "save(x)", "save", "lib/store.ts", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_imports_name_from(resolver, c.file, c.line, c.name, c.target), c.imports)
            << c.file << " " << c.name << " from " << c.target;
}

TEST(ImpactNameHits, QualifiedByStem) {
    EXPECT_TRUE(name_qualified_by_stem("foo", "    util::foo(1);", "src/util.rs"));
    EXPECT_FALSE(name_qualified_by_stem("foo", "    util::foo(1);", "src/other.rs"));
    EXPECT_TRUE(name_qualified_by_stem("foo", "x = util.foo", "pkg/util.py"));
    EXPECT_TRUE(name_qualified_by_stem("foo", "x = .foo", ""));
}

}  // namespace
}  // namespace name_hits_test
}  // namespace quarvel::impact
