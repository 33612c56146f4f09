// Verdict fold, import tables, tsconfig aliases, workspace packages and module resolution.
#include "facts/bindings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/git_test_support.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace bindings_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;
using Kind = BindingKind;
using RKind = ModuleResolution::Kind;

// A small repository of files on disk and a resolver over all of them.
struct Repo {
    // Owns the files on disk, so it must live as long as a resolver or loader still reads from
    // this repository.
    TempDir dir;
    std::vector<std::string> paths;

    // The map yields its keys in sorted order, so paths is sorted too. Tests that call the package
    // builder directly pass this same list.
    explicit Repo(const std::map<std::string, std::string>& files) {
        for (const auto& [path, text] : files) {
            write_file(dir.path() / path, text);
            paths.push_back(path);
        }
    }
    // Returns a fresh resolver per call, so counters such as tables_read start without the effect
    // of earlier tests.
    [[nodiscard]] ImportResolver resolver() const {
        return ImportResolver::for_repository(dir.str(), test_requests::working_tree(), paths);
    }
};

// ---- outcomes and verdicts ----------------------------------------------------------------------

TEST(BindingVerdictTest, FoldKeepsStrongestKindFirstReasonAndLines) {
    // A new verdict is Empty, the weakest kind, so the first merged outcome replaces it whatever
    // its kind. Here even not_bound takes over together with its line and flag.
    BindingVerdict v;
    EXPECT_EQ(v.kind(), Kind::Empty);
    merge_binding_outcome(v, BindingOutcome::not_bound(), true, 3);
    EXPECT_EQ(v.kind(), Kind::NotBound);
    EXPECT_EQ(v.lines, std::vector<uint32_t>{3});
    EXPECT_TRUE(v.flag);

    BindingVerdict w;
    merge_binding_outcome(w, BindingOutcome::unresolved(binding_reason::IMPORT_UNRESOLVED), true, 4);
    merge_binding_outcome(w, BindingOutcome::bound(), true, 9);
    merge_binding_outcome(w, BindingOutcome::unresolved(binding_reason::AMBIGUOUS_MODULE), false, 12);
    EXPECT_EQ(w.kind(), Kind::Bound);
    EXPECT_EQ(w.lines, std::vector<uint32_t>{9});
    EXPECT_TRUE(w.flag);

    BindingVerdict u;
    // Three outcomes of equal strength. The first reason stays, lines keep the order of arrival
    // and not numeric order, giving 5 then 2, and the repeated 5 is not added again.
    merge_binding_outcome(u, BindingOutcome::unresolved(binding_reason::IMPORT_UNRESOLVED), true, 5);
    merge_binding_outcome(u, BindingOutcome::unresolved(binding_reason::AMBIGUOUS_MODULE), true, 2);
    merge_binding_outcome(u, BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED), false, 5);
    EXPECT_EQ(u.outcome.reason, binding_reason::IMPORT_UNRESOLVED);
    EXPECT_EQ(u.lines, (std::vector<uint32_t>{5, 2}));
    EXPECT_FALSE(u.flag);  // the repeated line's false mark still clears it

    // A stronger outcome restarts the flag from its own mark.
    merge_binding_outcome(u, BindingOutcome::bound(), true, 7);
    EXPECT_TRUE(u.flag);
    // A bound outcome has no reason, so the one left by the unresolved outcomes has to go when the
    // kind changes.
    EXPECT_EQ(u.outcome.reason, std::string_view{});
}

// The extension decides the language without regard to case, and it must follow a non-empty stem:
// .py alone is a hidden file name, not a Python file. In a.d.ts the part after the last dot
// counts. An extension with an invalid byte matches nothing.
TEST(BindingLanguageTest, ByExtensionAndImportLines) {
    const std::pair<const char*, BindingLanguage> paths[] = {
        {"src/App.TSX", BindingLanguage::JavaScript}, {"lib/mod.PYI", BindingLanguage::Python},
        {"a.d.ts", BindingLanguage::JavaScript},      {"x.mjs", BindingLanguage::JavaScript},
        {"x.cts", BindingLanguage::JavaScript},       {"setup.cfg", BindingLanguage::None},
        {"Makefile", BindingLanguage::None},          {".py", BindingLanguage::None},
        {"pkg/..", BindingLanguage::None},            {"a.vue", BindingLanguage::None},
        // The file name is the last normal component, and only its own dot counts.
        {"lib/mod.py/", BindingLanguage::Python},     {"x.ts/Makefile", BindingLanguage::None},
        {"notes.", BindingLanguage::None},            {"a/b.P\xFF", BindingLanguage::None},
        {"src/./app.Js", BindingLanguage::JavaScript},
    };
    for (const auto& [path, want] : paths) EXPECT_EQ(binding_language_for_path(path), want) << path;

    // The keyword must be followed by a space, so a tab after import or a longer word such as
    // importlib does not qualify. An export line counts when it names a source module, which
    // "export default foo" does not. Leading white space may lie outside ASCII.
    const std::pair<const char*, bool> lines[] = {
        {"    from x import y", true},      {"export { a } from './a'", true}, {"export default foo", false},
        {"import\tos", false},              {"from", false},                   {"import os", true},
        {"importlib.reload(m)", false},     {"\xE3\x80\x80import os", true},   {"export * from './m'", true},
    };
    for (const auto& [line, want] : lines) EXPECT_EQ(is_import_line(line), want) << line;
}

// ---- Python import statements -------------------------------------------------------------------

std::map<std::string, ImportBinding> sorted(const FileImports& t) {
    // Copying into an ordered map makes the comparison independent of the order in which the table
    // holds its entries, and makes a failure print in key order.
    return {t.bindings.begin(), t.bindings.end()};
}

// Expected entry for a local name that stands for a whole module.
ImportBinding M(std::string m) { return ImportBinding::of_module(std::move(m)); }
// Expected entry for a name taken from a module. The second argument is the name in that module,
// which differs from the local one when there is an alias; the local name is the map key in the
// tables below.
ImportBinding N(std::string m, std::string n) { return ImportBinding::of_name(std::move(m), std::move(n)); }

// Checks how Python statements become table entries keyed by local name. Star imports bind no
// known name, so they go to a separate list in source order.
TEST(PythonImportsTest, StatementForms) {
    struct Case {
        const char* text;
        std::map<std::string, ImportBinding> bindings;
        std::vector<std::string> stars;
    };
    // "import a.b.c" binds the first part, a, while the form with "as" binds the full dotted
    // module. When two statements bind x, the later one wins, giving name y of module n. Damaged
    // input loses as little as possible: "y z" is dropped but x and w stay, and an unclosed
    // bracket still yields a and b.
    const Case cases[] = {
        {"from pkg.mod import (\n    a,  # note\n    b,\n)\n", {{"a", N("pkg.mod", "a")}, {"b", N("pkg.mod", "b")}}, {}},
        {"import os, \\\n    sys\n", {{"os", M("os")}, {"sys", M("sys")}}, {}},
        {"def f():\n    import json\n", {{"json", M("json")}}, {}},
        {"from . import views\n", {{"views", N(".", "views")}}, {}},
        {"from ..core.models import User as U\n", {{"U", N("..core.models", "User")}}, {}},
        {"from pkg import *\nfrom other import *\n", {}, {"pkg", "other"}},
        {"import a.b.c\nimport a.b.c as abc\n", {{"a", M("a")}, {"abc", M("a.b.c")}}, {}},
        {"from m import x\nfrom n import y as x\n", {{"x", N("n", "y")}}, {}},
        {"import os; import sys\n", {}, {}},
        {"importlib.reload(x)\n", {}, {}},
        {"from m import (a,\n b\n", {{"a", N("m", "a")}, {"b", N("m", "b")}}, {}},
        {"from m import a # , b\n", {{"a", N("m", "a")}}, {}},
        {"from m import x, y z, w\r\n", {{"x", N("m", "x")}, {"w", N("m", "w")}}, {}},
        {"from m import (\n\n    a)\nimport q\n", {{"a", N("m", "a")}, {"q", M("q")}}, {}},
        // How a line starts: white space of any kind before the keyword, comments, and near keywords.
        {"\t\f import os\n  \v from m import a\n", {{"os", M("os")}, {"a", N("m", "a")}}, {}},
        {"\u00a0import os\n\u2003\u2003from m import a\n", {{"os", M("os")}, {"a", N("m", "a")}}, {}},
        {"  # import os\nx = 1  # from m import a\n#from n import b\n", {}, {}},
        {"fimport os\nfrom_m import a\nifrom m import b\n\u00e9import c\n", {}, {}},
        {"\n\n   \n\t\nimport os\n", {{"os", M("os")}}, {}},
    };
    // Both halves of the result are compared for each text, so a star import wrongly stored as a
    // binding fails twice.
    for (const Case& c : cases) {
        FileImports t = parse_python_imports(c.text);
        EXPECT_EQ(sorted(t), c.bindings) << c.text;
        EXPECT_EQ(t.star_modules, c.stars) << c.text;
    }
}

// ---- JavaScript / TypeScript import forms -------------------------------------------------------

TEST(JsImportsTest, ImportForms) {
    struct Case {
        const char* text;
        std::map<std::string, ImportBinding> bindings;
        std::vector<std::string> stars;
    };
    // Type-only imports are recorded like ordinary ones, without the word type. For a dynamic
    // import the callback's first parameter stands for the module, so mod maps to ./lazy. An
    // invalid item such as 1b is skipped and its neighbours are kept. An import kept for its side
    // effects binds nothing.
    const Case cases[] = {
        {"import React, { useState, type FC as F } from 'react';",
         {{"React", N("react", "default")}, {"useState", N("react", "useState")}, {"F", N("react", "FC")}},
         {}},
        {"import type { Props } from './types'", {{"Props", N("./types", "Props")}}, {}},
        {"import * as ns from \"./m\"", {{"ns", M("./m")}}, {}},
        {"import D, * as ns from './m'", {{"D", N("./m", "default")}, {"ns", M("./m")}}, {}},
        {"import {\n  a,\n  b as c,\n} from './multi'", {{"a", N("./multi", "a")}, {"c", N("./multi", "b")}}, {}},
        {"import './side-effect';", {}, {}},
        {"export * from './a'", {}, {"./a"}},
        {"export * as util from './util'", {{"util", M("./util")}}, {}},
        {"export { default as Button } from './Button'", {{"Button", N("./Button", "default")}}, {}},
        {"export type { T } from './t'", {{"T", N("./t", "T")}}, {}},
        {"const { a, b: c } = require('./m')", {{"a", N("./m", "a")}, {"c", N("./m", "b")}}, {}},
        {"const x = require('./m')", {{"x", M("./m")}}, {}},
        {"let y = await import('./n')", {{"y", M("./n")}}, {}},
        {"import('./lazy').then(async (mod) => mod.run())", {{"mod", M("./lazy")}}, {}},
        {"import('./lazy').then(function (m2) {})", {{"m2", M("./lazy")}}, {}},
        {"import { a, 1b, c } from './m'", {{"a", N("./m", "a")}, {"c", N("./m", "c")}}, {}},
        {"// import hidden from './h'\n", {{"hidden", N("./h", "default")}}, {}},
        {"import x from './a'\nconst x = require('./b')", {{"x", M("./b")}}, {}},
    };
    for (const Case& c : cases) {
        FileImports t = parse_js_imports(c.text);
        EXPECT_EQ(sorted(t), c.bindings) << c.text;
        EXPECT_EQ(t.star_modules, c.stars) << c.text;
    }
    // A dollar sign and letters outside ASCII may start an identifier. A leading digit, a hyphen
    // and the empty string are refused.
    EXPECT_TRUE(is_js_identifier("$el"));
    EXPECT_TRUE(is_js_identifier("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(is_js_identifier("9a"));
    EXPECT_FALSE(is_js_identifier("a-b"));
    EXPECT_FALSE(is_js_identifier(""));
}

// Covers reading, caching and the inputs that give an empty table: a file type without a parser,
// text that is not valid UTF-8 and a file that does not exist. None of these is an error for the
// caller.
TEST(FileImportTableTest, ReadsOnceAndCachesEmptyTables) {
    Repo repo({{"a.ts", "import { x } from './b'\n"},
               {"b.py", "from .c import d\n"},
               {"c.vue", "import y from './y'\n"},
               {"bad.js", std::string("import z from './z'\n\xff\xfe")}});
    ImportResolver r = repo.resolver();
    // Kept so that the later call can be compared with it by pointer, not by content.
    auto a = r.file_import_table("a.ts");
    EXPECT_EQ(sorted(*a), (std::map<std::string, ImportBinding>{{"x", N("./b", "x")}}));
    EXPECT_EQ(sorted(*r.file_import_table("b.py")), (std::map<std::string, ImportBinding>{{"d", N(".c", "d")}}));
    EXPECT_TRUE(r.file_import_table("c.vue")->bindings.empty());
    // The first line of bad.js is a valid import, yet the table is empty: invalid bytes further on
    // rule out the file as a whole.
    EXPECT_TRUE(r.file_import_table("bad.js")->bindings.empty());
    EXPECT_TRUE(r.file_import_table("missing.ts")->bindings.empty());
    // Taken after the five first requests, so the count already includes what they cost.
    const size_t reads = r.tables_read();
    // The same pointer comes back, which shows that the cached table itself is returned and not an
    // equal copy.
    EXPECT_EQ(r.file_import_table("a.ts"), a);
    EXPECT_TRUE(r.file_import_table("missing.ts")->bindings.empty());
    // Asking again for the missing file costs no read either. Empty tables are cached too;
    // otherwise an absent import target would be looked up on disk at each mention.
    EXPECT_EQ(r.tables_read(), reads);
    (void)r.file_import_table("./a.ts");  // another spelling is another entry
    // The cache key is the path as spelled, without normalising. Callers that mix spellings get
    // correct tables but pay for an extra read.
    EXPECT_EQ(r.tables_read(), reads + 1);
}

// ---- tsconfig -----------------------------------------------------------------------------------

TEST(TsConfigTest, ConfigFileNames) {
    // Only the last path component counts: it has to begin with tsconfig or jsconfig and end in
    // .json. A directory called tsconfig is therefore not enough, and neither is a prefix such as
    // my- or a further ending such as .bak.
    const std::pair<const char*, bool> names[] = {
        {"tsconfig.json", true},      {"web/tsconfig.base.json", true}, {"jsconfig.json", true},
        {"a/jsconfig.app.json", true}, {"tsconfig.json.bak", false},     {"web/my-tsconfig.json", false},
        {"tsconfig/x.json", false},   {"src/main.ts", false},           {"", false},
    };
    for (const auto& [path, config] : names) EXPECT_EQ(is_ts_config_path(path), config) << path;
}

TEST(TsConfigTest, NormalizeAndRelaxedJson) {
    // Parent steps that would climb above the root are dropped, so "../x" becomes "x", and a
    // leading slash is lost. The results are therefore relative to the repository root in each of
    // these rows.
    const std::pair<const char*, const char*> paths[] = {
        {"./src/../lib/./a", "lib/a"}, {"../x", "x"}, {"/abs/p", "abs/p"}, {"", ""}, {"a//b/", "a/b"},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(normalize_relative_path(in), out) << in;

    const std::string text = R"({
  // a comment with "quotes"
  "compilerOptions": { /* block */ "baseUrl": "./", "url": "http://x.test//y", "esc": "a\"//b",
    "paths": { "a/*": ["src/a/*",], },
  },
})";
    std::string plain = relaxed_json_to_json(text);
    EXPECT_NE(plain.find("\"http://x.test//y\""), std::string::npos);
    EXPECT_NE(plain.find(R"("a\"//b")"), std::string::npos);
    EXPECT_EQ(plain.find("comment"), std::string::npos);
    EXPECT_EQ(plain.find("block"), std::string::npos);
    // The comma before the closing bracket is gone, since strict JSON does not allow it there.
    EXPECT_NE(plain.find("[\"src/a/*\"]"), std::string::npos);
}

// Each directory holds one way of extending a configuration. The loader returns the merged
// settings and a complete mark, which is false when part of the chain could not be followed.
TEST(TsConfigTest, ExtendsChainsAliasesAndBaseUrl) {
    Repo repo({
        {"base.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"x/*": ["base/*"], "y": ["y0"]}}})"},
        {"a.json", R"({"compilerOptions": {"paths": {"x/*": ["a/*"], "k": "notarray"}}})"},
        {"b.json", R"({"compilerOptions": {"paths": {"x/*": ["b/*"]}}})"},
        {"web/tsconfig.json", R"({"extends": "../base", "compilerOptions": {"paths": {"src/*": ["src/*"]}}})"},
        {"multi/tsconfig.json", R"({"extends": ["../a.json", "../b.json"]})"},
        {"inherit/tsconfig.json", R"({"extends": "../base.json", "compilerOptions": {}})"},
        {"pkg/tsconfig.json", R"({"extends": "@tsconfig/node18/tsconfig.json"})"},
        {"missing/tsconfig.json", R"({"extends": "./nothere"})"},
        {"loop/tsconfig.json", R"({"extends": "./tsconfig.json", "compilerOptions": {"baseUrl": "src"}})"},
        {"empty/tsconfig.json", ""},
        {"num/tsconfig.json", R"({"extends": 3, "compilerOptions": {"baseUrl": 4, "paths": []}})"},
    });
    ImportResolver r = repo.resolver();
    // The last argument is the depth at which the chain starts. It has to be 0 here, because the
    // limit that ends a self-extending file is counted from it.
    auto load = [&](const char* p) { return load_tsconfig_paths(test_requests::working_tree(), repo.dir.str(), r.files(), p, 0); };

    TsConfig web = load("web/tsconfig.json");
    EXPECT_TRUE(web.complete);
    // baseUrl is "." in base.json at the root, so it resolves against the file that declares it
    // and gives the empty path, not web.
    EXPECT_EQ(web.base_url, std::optional<std::string>(""));
    // Alias targets are resolved against the directory of the configuration that declares "paths",
    // which is web here, although the inherited base URL is the root.
    EXPECT_EQ(web.paths_base, std::optional<std::string>("web"));
    ASSERT_EQ(web.aliases.size(), 1u);  // own "paths" replace the inherited ones
    EXPECT_EQ(web.aliases[0].pattern, "src/*");

    TsConfig multi = load("multi/tsconfig.json");
    ASSERT_EQ(multi.aliases.size(), 2u);
    EXPECT_EQ(multi.aliases[0].pattern, "k");
    // A target that is not an array leaves the pattern in place with no targets, so the alias is
    // still known.
    EXPECT_TRUE(multi.aliases[0].targets.empty());
    EXPECT_EQ(multi.aliases[1], (PathAlias{"x/*", {"b/*"}}));

    TsConfig inherit = load("inherit/tsconfig.json");
    EXPECT_TRUE(inherit.complete);
    EXPECT_EQ(inherit.base_url, std::optional<std::string>(""));
    // Without "paths" of its own, even with an empty compilerOptions, the file keeps both aliases
    // of base.json.
    EXPECT_EQ(inherit.aliases.size(), 2u);

    // An extends that names a package does not lead to a repository file, so the settings may lack
    // aliases. The mark lets resolution answer unresolvable where it would otherwise say not
    // local.
    EXPECT_FALSE(load("pkg/tsconfig.json").complete);
    EXPECT_FALSE(load("missing/tsconfig.json").complete);
    TsConfig loop = load("loop/tsconfig.json");  // a file extending itself stops at the depth limit
    EXPECT_FALSE(loop.complete);
    // The file's own settings survive the endless chain, and src is joined to the directory of the
    // file, giving loop/src.
    EXPECT_EQ(loop.base_url, std::optional<std::string>("loop/src"));
    EXPECT_EQ(load("empty/tsconfig.json"), TsConfig{});
    TsConfig num = load("num/tsconfig.json");
    // Values of the wrong type are ignored as if absent. An extends of 3 is no chain at all, so
    // nothing is missing and the result counts as complete.
    EXPECT_TRUE(num.complete);
    EXPECT_FALSE(num.base_url);
    EXPECT_TRUE(num.aliases.empty());
}

// A link inside the repository leads to a configuration outside it. If the loader followed it, the
// alias z would appear in the result.
TEST(TsConfigTest, ReadsStayInsideTheRoot) {
    TempDir outside;
    write_file(outside.path() / "evil.json", R"({"compilerOptions": {"paths": {"z": ["z"]}}})");
    Repo repo(std::map<std::string, std::string>{{"tsconfig.json", "{}"}});
    std::error_code ec;
    std::filesystem::create_symlink(outside.path() / "evil.json", repo.dir.path() / "linked.json", ec);
    // Stops the test when the link could not be created, because the checks below would then be
    // about a missing file.
    ASSERT_FALSE(ec);
    // linked.json is listed as a known file, so the refusal below comes from where the link leads
    // and not from an unknown path.
    StringSet files{"tsconfig.json", "linked.json"};
    TsConfig linked = load_tsconfig_paths(test_requests::working_tree(), repo.dir.str(), files, "linked.json", 0);
    EXPECT_TRUE(linked.aliases.empty());
    EXPECT_FALSE(linked.complete);
}

// ---- workspace packages ---------------------------------------------------------------------------

TEST(WorkspacePackagesTest, ManifestsEntriesAndSkips) {
    Repo repo({
        {"package.json", R"({"name": "root-app", "main": "./././lib/index.js"})"},
        {"packages/ui/package.json",
         R"({"name": "ui-kit", "exports": {".": {"import": "./dist/index.mjs", "default": "./dist/index.js"}}, "main": "dist/index.cjs"})"},
        {"packages/src/package.json", R"({"name": "srcfirst", "source": "src/index.ts", "main": "lib/index.js"})"},
        {"packages/str/package.json", R"({"name": "str", "exports": "./index.js"})"},
        {"packages/bare/package.json", R"({"name": "bare"})"},
        {"packages/num/package.json", R"({"name": 5})"},
        {"packages/bad/package.json", "{ not json"},
        {"node_modules/react/package.json", R"({"name": "react"})"},
        {"apps/web/node_modules/x/package.json", R"({"name": "x"})"},
    });
    WorkspacePackages map = build_workspace_packages(test_requests::working_tree(), repo.dir.str(), repo.paths);
    std::map<std::string, WorkspacePackage> got(map.begin(), map.end());
    // Entries are relative to the package directory and ordered by preference. For ui-kit the two
    // conditions under exports come before main, and for srcfirst the source entry precedes main.
    // Leading "./" steps are removed, however many there are. A package without entries, like
    // bare, is still listed.
    std::map<std::string, WorkspacePackage> want{
        {"root-app", {"", {"lib/index.js"}}},
        {"ui-kit", {"packages/ui", {"dist/index.mjs", "dist/index.js", "dist/index.cjs"}}},
        {"srcfirst", {"packages/src", {"src/index.ts", "lib/index.js"}}},
        {"str", {"packages/str", {"index.js"}}},
        {"bare", {"packages/bare", {}}},
    };
    EXPECT_EQ(got, want);
}

// ---- module resolution ----------------------------------------------------------------------------

TEST(ModuleResolutionTest, PythonRules) {
    Repo repo({{"app/api/views.py", ""}, {"app/api/models.py", ""}, {"app/core/__init__.py", ""},
               {"app/api/__init__.py", ""}, {"src/utils.py", ""}, {"tests/utils.py", ""}, {"x.py", ""},
               {"src/app.py", ""}, {"main.py", ""}, {"a/b/c.py", ""}, {"lib/pkg/mod.py", ""}});
    ImportResolver r = repo.resolver();
    struct Case {
        const char* importer;
        const char* specifier;
        ModuleResolution want;
    };
    // One dot means the importer's own package and each further dot goes up a level, stopping at
    // the root: from a/b/c.py four dots would climb past it, so "....x" gives x.py. Absolute names
    // may match below a source directory, as pkg.mod does under lib. For utils, src/app.py gets
    // its neighbour, while main.py has no closer candidate and gets both. The full dotted name
    // must match, so core.nothing finds nothing.
    const Case cases[] = {
        {"app/api/views.py", ".models", ModuleResolution::one("app/api/models.py")},
        {"app/api/views.py", "..core", ModuleResolution::one("app/core/__init__.py")},
        {"app/api/views.py", ".", ModuleResolution::one("app/api/__init__.py")},
        {"app/api/views.py", ".nothing", ModuleResolution::unresolvable()},
        {"a/b/c.py", "....x", ModuleResolution::one("x.py")},
        {"app/api/views.py", "requests", ModuleResolution::not_local()},
        {"src/app.py", "utils", ModuleResolution::one("src/utils.py")},
        {"main.py", "utils", {RKind::Several, {"src/utils.py", "tests/utils.py"}}},
        {"main.py", "pkg.mod", ModuleResolution::one("lib/pkg/mod.py")},
        {"main.py", "api", ModuleResolution::one("app/api/__init__.py")},
        {"main.py", "core.nothing", ModuleResolution::not_local()},
        {"notes.md", "./x", ModuleResolution::unresolvable()},
    };
    for (const Case& c : cases) EXPECT_EQ(r.resolve_module_files(c.importer, c.specifier), c.want) << c.specifier;
}

// Two configurations are in play: the root one applies to src and other, and web has its own,
// whose extends cannot be followed. Importers are chosen to fall under one or the other.
TEST(ModuleResolutionTest, JavaScriptRules) {
    Repo repo({
        {"src/ui/index.tsx", ""}, {"src/ui/button.tsx", ""}, {"src/ui/card/index.js", ""},
        {"src/util.ts", ""}, {"src/old.js", ""}, {"src/old.ts", ""}, {"src/lib/store.ts", ""},
        {"src/config.ts", ""}, {"src/star.ts", ""},
        {"tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"lib/*": ["src/lib/*"], "*": ["src/*"], "config": ["src/config"]}}})"},
        {"web/tsconfig.json", R"({"extends": "@org/base", "compilerOptions": {"paths": {"~/*": ["src/*"]}}})"},
        {"web/src/page.ts", ""}, {"web/src/app.ts", ""},
        {"packages/ui-kit/package.json", R"({"name": "ui-kit", "main": "dist/index.js"})"},
        {"packages/ui-kit/src/index.ts", ""}, {"packages/ui-kit/src/button.tsx", ""},
        {"packages/scoped/package.json", R"({"name": "@org/scoped", "exports": "./lib/main.js"})"},
        {"packages/scoped/lib/main.ts", ""},
        {"other/a.ts", ""},
    });
    ImportResolver r = repo.resolver();
    struct Case {
        const char* importer;
        const char* specifier;
        ModuleResolution want;
    };
    // "../util.js" finds util.ts because no util.js exists, while "../old.js" takes the exact file
    // even though old.ts is there too. ui-kit names dist/index.js as its entry, which is not in
    // the repository, so src/index.ts is used instead. The scoped package combines both steps: its
    // exports entry is lib/main.js and the file found is lib/main.ts.
    const Case cases[] = {
        {"src/ui/index.tsx", "./button", ModuleResolution::one("src/ui/button.tsx")},
        {"src/ui/index.tsx", "./card", ModuleResolution::one("src/ui/card/index.js")},
        {"src/ui/index.tsx", "../util.js", ModuleResolution::one("src/util.ts")},
        {"src/ui/index.tsx", "../old.js", ModuleResolution::one("src/old.js")},
        {"src/ui/index.tsx", ".", ModuleResolution::one("src/ui/index.tsx")},
        {"src/ui/index.tsx", "./nothing", ModuleResolution::unresolvable()},
        {"src/ui/index.tsx", "../../../../src/util", ModuleResolution::one("src/util.ts")},
        {"src/ui/index.tsx", "lib/store", ModuleResolution::one("src/lib/store.ts")},
        {"src/ui/index.tsx", "config", ModuleResolution::one("src/config.ts")},
        {"src/ui/index.tsx", "star", ModuleResolution::one("src/star.ts")},
        {"src/ui/index.tsx", "react", ModuleResolution::unresolvable()},  // "*" matched, no file
        {"other/a.ts", "lib/none", ModuleResolution::unresolvable()},
        {"web/src/page.ts", "~/app", ModuleResolution::one("web/src/app.ts")},
        {"web/src/page.ts", "react", ModuleResolution::unresolvable()},  // extends not followed
        {"web/src/page.ts", "@/thing", ModuleResolution::unresolvable()},
        {"web/src/page.ts", "ui-kit", ModuleResolution::one("packages/ui-kit/src/index.ts")},
        {"web/src/page.ts", "ui-kit/button", ModuleResolution::one("packages/ui-kit/src/button.tsx")},
        {"web/src/page.ts", "@org/scoped", ModuleResolution::one("packages/scoped/lib/main.ts")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(r.resolve_module_files(c.importer, c.specifier), c.want) << c.importer << " " << c.specifier;

    // Without any configuration a bare specifier is not local; "#" and "/" specifiers are unresolvable.
    Repo plain({{"a.ts", ""}, {"b/c.ts", ""}});
    // With no configuration there is no alias that could claim a bare name, so react can be ruled
    // out with certainty here, unlike under the two configurations above.
    ImportResolver p = plain.resolver();
    EXPECT_EQ(p.resolve_module_files("b/c.ts", "react"), ModuleResolution::not_local());
    EXPECT_EQ(p.resolve_module_files("b/c.ts", "#internal"), ModuleResolution::unresolvable());
    EXPECT_EQ(p.resolve_module_files("b/c.ts", "/abs"), ModuleResolution::unresolvable());
    // Taken after three different questions. Repeating two of them must leave the count unchanged,
    // so negative answers are cached as well as found files.
    const size_t computed = p.resolutions_computed();
    EXPECT_EQ(p.resolve_module_files("b/c.ts", "react"), ModuleResolution::not_local());
    EXPECT_EQ(p.resolve_module_files("b/c.ts", "#internal"), ModuleResolution::unresolvable());
    EXPECT_EQ(p.resolutions_computed(), computed);
}

TEST(ModuleResolutionTest, AliasMatching) {
    auto m = match_path_alias("lib/store", "lib/*");
    // The result is optional, so a failed match must end the test here, before it is dereferenced.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->captured, "store");
    EXPECT_EQ(m->specificity, 4u);
    auto s = match_path_alias("@app/x.css", "@app/*.css");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->captured, "x");
    // The pattern's suffix .css has to be present in full; .cs is not accepted as a partial match.
    EXPECT_FALSE(match_path_alias("@app/.cs", "@app/*.css"));
    // A pattern without a star gets the largest possible value, so an exact alias ranks above a
    // wildcard of whatever length.
    EXPECT_EQ(match_path_alias("config", "config")->specificity, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(match_path_alias("configs", "config"));
    // Pins the number of suffixes tried for a JavaScript path, so adding or removing one has to be
    // a deliberate change that includes this line.
    EXPECT_EQ(js_probe_suffixes().size(), 16u);
}

}  // namespace
}  // namespace bindings_test
}  // namespace quarvel
