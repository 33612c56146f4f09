// The scanners of the Python and JavaScript/TypeScript builders (the builders' edges and discovery are
// covered by the declarative cases under tests/fixtures/edges/python and javascript).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include "edges/charging_poll.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "support/git_test_support.hpp"
#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"
#include "util/pool.hpp"

namespace quarvel::edges {
namespace python_js_test {
namespace {

std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PythonScannerTest, RelativeModulesAndPrefixes) {
    const RepoRoot none;
    struct Case {
        const char* module;
        const char* file;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {".models", "pkg/sub/views.py", "pkg.sub.models"}, {"..", "pkg/sub/views.py", "pkg"},
        {"..util", "pkg/sub/views.py", "pkg.util"},         {".models", "app.py", "models"},
        {".", "app.py", std::nullopt},                       {"..x", "app.py", std::nullopt},
        {"os.path", "app.py", "os.path"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_python_relative_module(c.module, c.file, none), c.want) << c.module;
    // Root-joined paths as a run passes them: climbing stops at the repository's top.
    const RepoRoot root = std::string_view("/r");
    const Case joined[] = {
        {".models", "/r/pkg/sub/views.py", "pkg.sub.models"}, {"..", "/r/pkg/sub/views.py", "pkg"},
        {"...x", "/r/pkg/sub/views.py", "x"},                  {"...", "/r/pkg/views.py", std::nullopt},
        {"....x", "/r/pkg/sub/views.py", std::nullopt},
    };
    for (const Case& c : joined) EXPECT_EQ(resolve_python_relative_module(c.module, c.file, root), c.want) << c.module;

    StringSet prefixes;
    insert_dotted_prefixes("a..b", prefixes);
    EXPECT_EQ(sorted(prefixes), (std::vector<std::string>{"a", "a.", "a..b"}));
}

TEST(PythonScannerTest, ImportStatements) {
    const RepoRoot root = std::string_view("/r");
    const std::string text =
        "import a.b, c\n"
        "from m import (x, y as z)\n"
        "from n import p as q, r\n"
        "from o import (\n    s,  # why\n    t,\n)\n"
        "from u import v, \\\n    w\n"
        "from star import *\n"
        "from ... import nothing\n";
    PythonImportScan scan = scan_python_imports(text, "/r/pkg/mod.py", root);
    EXPECT_EQ(sorted(scan.module_prefixes), (std::vector<std::string>{"a", "a.b", "m", "n", "o", "star", "u"}));
    using Entry = std::pair<std::string, std::vector<std::string>>;
    const std::vector<Entry> want = {
        {"m", {"x", "y"}}, {"n", {"p", "r"}}, {"o", {"s", "t"}}, {"u", {"v", "w"}}, {"star", {}},
    };
    EXPECT_EQ(scan.from_imports, want);

    EXPECT_EQ(sorted(python_called_names("if x(1): print(f(2)); Foo (3)")), (std::vector<std::string>{"Foo", "f", "x"}));
    EXPECT_EQ(sorted(python_capitalized_names("None and Foo.BAR or foo")), (std::vector<std::string>{"BAR", "Foo", "None"}));
}

TEST(JavaScriptScannerTest, SpecifiersAndRelativeResolution) {
    const std::string text =
        "import x from './a'\n"
        "import {\n  b,\n  c,\n} from \"./multi\"\n"
        "const y = require( './b' )\n"
        "const z = import('./c')\n"
        "import './side-effect'\n"
        "export { q } from './reexport'\n"
        "import React from 'react'\n";
    EXPECT_EQ(sorted(js_import_specifiers(text)), (std::vector<std::string>{"./a", "./b", "./c", "./multi", "react"}));

    const StringSet known = {"src/util.ts", "src/shared/api.ts", "src/components/index.ts", "src/theme.ts",
                             "src/button.ts", "src/plain.js"};
    struct Case {
        const char* importer;
        const char* specifier;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"src/app.ts", "./util", "src/util.ts"},
        {"src/app/main.ts", "../shared/api", "src/shared/api.ts"},
        {"src/app.ts", "./util.js", "src/util.ts"},
        {"src/app.ts", "./theme.css", "src/theme.ts"},
        {"src/app.ts", "./button.styles", "src/button.ts"},
        {"src/app.ts", "./components", "src/components/index.ts"},
        {"src/app.ts", "./plain.js", "src/plain.js"},
        {"src/app.ts", "react", std::nullopt},
        {"src/app.ts", "./missing", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_js_relative_import(c.importer, c.specifier, known), c.want) << c.specifier;
    EXPECT_TRUE(is_js_family_path("App.vue"));
    EXPECT_TRUE(is_js_family_path("index.MJS"));
    EXPECT_TRUE(is_js_family_path("types.d.ts"));
    EXPECT_FALSE(is_js_family_path(".eslintrc"));
}

// A relative import between two files whose product of fragments is past MAX_PRODUCT_PAIRS does not mesh
// them: each importing fragment reaches the imported file's representative (its first fragment here) and
// the fragments defining an exported name it mentions. So the edges grow with the importing file and what
// it uses, not with the product of the two files.
TEST(JavaScriptBuilderTest, PastTheBoundImportLinksGrowWithTheFilesNotTheirProduct) {
    std::vector<Fragment> fragments;
    auto add = [&](const std::string& path, uint32_t line, std::string text) {
        Fragment f = testing::make_fragment(path, line, line, FragmentKind::Chunk);
        f.content = make_shared_string(std::move(text));
        f.identifiers = identifier_set(f.content_view(), FRAGMENT_IDENTIFIER_MIN_LEN);
        fragments.push_back(std::move(f));
    };
    add("/r/a.ts", 1, "import { fmt } from './big'\n");
    for (uint32_t i = 2; i <= 60; ++i) add("/r/a.ts", i, "const local" + std::to_string(i) + " = 1\n");
    add("/r/a.ts", 61, "const shown = fmt(2)\n");
    for (uint32_t i = 1; i <= 69; ++i) add("/r/big.ts", i, "const v" + std::to_string(i) + " = 1\n");
    add("/r/big.ts", 70, "export function fmt(x) { return x }\n");
    ASSERT_FALSE(product_within_bound(61, 70));
    const Fragment& import_line = fragments[0];
    const Fragment& caller = fragments[60];
    const Fragment& imported_rep = fragments[61];
    const Fragment& fmt = fragments.back();

    const EdgeDict edges =
        JavaScriptEdgeBuilder().build(fragments, std::string_view("/r"), test_requests::never_stops(), test_requests::outside_request().services).by_id(fragments);
    // The 61 importing fragments to the imported representative, and the two that mention fmt (the import
    // line, and the caller by the import and by its call) to fmt: each pair both ways.
    EXPECT_EQ(edges.size(), 2u * (61u + 2u));
    EXPECT_DOUBLE_EQ(edges.at(EdgeKey{caller.id, imported_rep.id}), JS_IMPORT_WEIGHT);
    EXPECT_DOUBLE_EQ(edges.at(EdgeKey{import_line.id, fmt.id}), JS_IMPORT_WEIGHT);
    EXPECT_DOUBLE_EQ(edges.at(EdgeKey{fmt.id, import_line.id}), JS_IMPORT_WEIGHT * JS_REVERSE_FACTOR);
    EXPECT_GE(edges.at(EdgeKey{caller.id, fmt.id}), JS_IMPORT_WEIGHT);
    EXPECT_FALSE(edges.contains(EdgeKey{fragments[5].id, fragments[70].id}));  // neither mentioned nor a representative

    // The run's edge budget still stops the builder within one charging stride and one importing fragment's
    // links (30 meshed fragments, both ways).
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_edge_contributions = 10;
    auto ctx = std::make_shared<Request>(limits, std::nullopt, std::nullopt, std::nullopt, nullptr);
    std::vector<Fragment> many;
    for (uint32_t f = 0; f < 40; ++f) {
        for (uint32_t i = 1; i <= 30; ++i) {
            Fragment x = testing::make_fragment("/r/m" + std::to_string(f) + ".ts", i, i, FragmentKind::Chunk);
            x.content = make_shared_string("import { v } from './m" + std::to_string((f + 1) % 40) + "'\n");
            many.push_back(std::move(x));
        }
    }
    pool::ChargeScope charging(ctx->stop);
    const EdgeDict stopped = JavaScriptEdgeBuilder().build(many, std::string_view("/r"), ctx->stop, ctx->services).by_id(many);
    EXPECT_EQ(pool::charged(), stopped.size());
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::EdgeContributionLimit));
    ASSERT_TRUE(product_within_bound(30, 30));
    EXPECT_LE(stopped.size(), 10u + EDGE_CHARGE_STRIDE + 2u * 30u);
}

// The second wave of discovery takes every candidate's specifiers against the frontier's file names: the
// files found in the first wave (here 600 importers of the changed file, 1,200 names) against 300 files of
// eight long specifiers that repeat the names' first bytes. Comparing each specifier with each name took
// minutes and let the run pass its deadline by as long; one pass over each specifier ends within the
// deadline and a generous margin for a loaded machine under sanitizers.
TEST(JavaScriptDiscoveryTest, SecondWaveIsOnePassOverEachSpecifier) {
    git::testing::TempDir dir;
    const std::filesystem::path root = dir.path();
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    const std::string changed = (root / "src/shared/changed.ts").string();
    write(changed, "export function changedHelper(value: number): number {\n  return value + 1;\n}\n");
    std::vector<std::string> candidates{changed};
    std::vector<std::string> users;
    for (int i = 0; i < 600; ++i) {
        const std::string n = std::to_string(1000 + i);
        users.push_back((root / ("src/users/user" + n + ".ts")).string());
        write(users.back(), "import { changedHelper } from '../../shared/changed';\nexport function use" + n +
                                "(x: number): number {\n  return changedHelper(x);\n}\n");
        candidates.push_back(users.back());
    }
    std::string repeated;
    for (int k = 0; k < 1000; ++k) repeated += "us";
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int k = 0; k < 8; ++k)
            text += "import { part" + std::to_string(k) + " } from '" + repeated + std::to_string(i * 8 + k) + "';\n";
        candidates.push_back((root / ("src/others/other" + std::to_string(1000 + i) + ".ts")).string());
        write(candidates.back(), text + "export const other = 1;\n");
    }
    std::sort(candidates.begin(), candidates.end());
    const std::string root_text = root.string();
    const std::vector<std::string> changed_files{changed};

    auto discover = [&](const RequestPtr& run) {
        return proposed_paths(JavaScriptEdgeBuilder().discover_related_files(changed_files, candidates,
                                                                             RepoRoot(root_text), nullptr, run->stop,
                                                                             run->services));
    };
    const auto start = std::chrono::steady_clock::now();
    (void)discover(std::make_shared<Request>(ResourceLimits::unlimited(),
                                                start + std::chrono::seconds(1), std::nullopt, std::nullopt, nullptr));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.0 + 10.0);

    // Unbounded, the waves find the importers and nothing else.
    std::vector<std::string> found = discover(unlimited_request());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, users);
}

double seconds_to_build(const std::vector<Fragment>& fragments, std::optional<uint64_t> poll_allowance) {
    auto ctx = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, poll_allowance,
                                            nullptr);
    const auto start = std::chrono::steady_clock::now();
    (void)PythonEdgeBuilder().build(fragments, std::string_view("/r"), ctx->stop, ctx->services);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Python builder polls while it indexes its fragments, not only once it links them: told to stop at
// its first poll, it returns before the bulk of the work (the indexes alone were most of it). The margin is
// generous for a loaded machine.
TEST(PythonBuilderTest, StopsWhileIndexing) {
    std::vector<Fragment> fragments;
    for (uint32_t m = 0; m < 400; ++m) {
        const std::string path = "/r/pkg/mod" + std::to_string(m) + ".py";
        for (uint32_t i = 1; i <= 20; ++i) {
            Fragment f = testing::make_fragment(path, i * 4, i * 4 + 3, FragmentKind::Function);
            f.content = make_shared_string("from pkg.mod" + std::to_string((m + 1) % 400) + " import f" +
                                           std::to_string(i) + "\nimport pkg.mod" + std::to_string(m * 7 % 400) +
                                           "\ndef f" + std::to_string(i) + "(Value):\n    return helper(Value) + f" +
                                           std::to_string(i + 1) + "(Value)\n");
            f.identifiers = identifier_set(f.content_view(), FRAGMENT_IDENTIFIER_MIN_LEN);
            fragments.push_back(std::move(f));
        }
    }
    double full = 1e9, stopped = 1e9;
    for (int round = 0; round < 3; ++round) {
        full = std::min(full, seconds_to_build(fragments, std::nullopt));
        stopped = std::min(stopped, seconds_to_build(fragments, uint64_t{0}));
    }
    EXPECT_LT(stopped, 0.1 * full) << "full build " << full << " s, stopped at the first poll " << stopped << " s";
}

}  // namespace
}  // namespace python_js_test
}  // namespace quarvel::edges
