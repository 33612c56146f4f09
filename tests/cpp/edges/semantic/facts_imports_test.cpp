// The import and definition facts of Python, JavaScript and Go texts: one reading per text, shared by the
// edge builders and name binding, and where the two roads read the same statements differently.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "facts/bindings.hpp"
#include "facts/go.hpp"
#include "facts/go_bindings.hpp"
#include "facts/javascript.hpp"
#include "facts/python.hpp"
#include "support/git_test_support.hpp"
#include "util/regex.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"
#include "support/random_text.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace facts_imports_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;

// A table as "local=M:module" / "local=N:module.name" entries, sorted, with "*module" for whole-module
// imports.
std::vector<std::string> table_of(const FileImports& t) {
    std::vector<std::string> out;
    for (const auto& [local, b] : t.bindings)
        out.push_back(local + (b.kind == ImportBinding::Kind::Module ? "=M:" + b.module : "=N:" + b.module + "." + b.name));
    for (const std::string& m : t.star_modules) out.push_back("*" + m);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(const StringSet& s) {
    std::vector<std::string> out(s.begin(), s.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Python: the context road's modules ("from" entries as "module:name,name") beside the binding table.
TEST(ImportFactsTest, PythonRoadsReadTheSameStatementsByTheirOwnRules) {
    struct Case {
        std::string text;
        std::vector<std::string> context;  // imported modules, then "module:names" of each from-import
        std::vector<std::string> binding;
    };
    const Case cases[] = {
        // The context road takes the first module of an import statement; binding takes every one, bound by
        // its first component.
        {"import a.b, c\n", {"a.b"}, {"a=M:a", "c=M:c"}},
        {"import a.b as ab\n", {"a.b"}, {"ab=M:a.b"}},
        // Aliases: the context road keeps the imported name, binding binds the alias to it.
        {"from m import x as y, z\n", {"m:x,z"}, {"y=N:m.x", "z=N:m.z"}},
        // A wildcard names nothing on the context road and takes in the whole module on the binding road.
        {"from .m import *\n", {".m:"}, {"*.m"}},
        // A parenthesised list over several lines is read whole on both roads.
        {"from m import (\n    x,  # first\n    y,\n)\n", {"m:x,y"}, {"x=N:m.x", "y=N:m.y"}},
        // A comment after a one-line list: binding cuts it; the context road reads the line as it stands.
        {"from m import x  # see y, z\n", {"m:x,z"}, {"x=N:m.x"}},
        // An indented import (inside a function or a conditional) counts on both roads.
        {"def f():\n    import os.path\n    from m import x\n", {"os.path", "m:x"}, {"os=M:os", "x=N:m.x"}},
        {"x = 1  # import nothing\n", {}, {}},
    };
    for (const Case& c : cases) {
        const PythonFacts facts = read_python_facts(c.text);
        std::vector<std::string> context(facts.imported_modules.begin(), facts.imported_modules.end());
        for (const PythonFromImport& from : facts.from_imports) {
            std::string names;
            for (const std::string& n : from.names) names += (names.empty() ? "" : ",") + n;
            context.push_back(from.module + ":" + names);
        }
        EXPECT_EQ(context, c.context) << c.text;
        EXPECT_EQ(table_of(facts.imports), c.binding) << c.text;
        EXPECT_EQ(table_of(parse_python_imports(c.text)), c.binding) << c.text;
    }
}

// JavaScript: the context road's specifiers beside the binding table.
TEST(ImportFactsTest, JavaScriptRoadsReadTheSameStatementsByTheirOwnRules) {
    struct Case {
        std::string text;
        std::vector<std::string> specifiers;
        std::vector<std::string> binding;
    };
    const Case cases[] = {
        {"import d, { a, b as c } from './m'\n", {"./m"}, {"a=N:./m.a", "c=N:./m.b", "d=N:./m.default"}},
        {"import * as ns from './m'\n", {"./m"}, {"ns=M:./m"}},
        // A re-export binds names for impact analysis but is no import on the context road.
        {"export { a } from './m'\nexport * from './n'\n", {}, {"*./n", "a=N:./m.a"}},
        // A require or import() whose result is not bound is an import on the context road only.
        {"require('./side');\nimport('./lazy');\n", {"./lazy", "./side"}, {}},
        {"const { a, b: c } = require('./m');\n", {"./m"}, {"a=N:./m.a", "c=N:./m.b"}},
        {"import('./m').then((mod) => mod.run());\n", {"./m"}, {"mod=M:./m"}},
        // A side-effect import names no module on either road.
        {"import './polyfill';\n", {}, {}},
    };
    for (const Case& c : cases) {
        const JavaScriptFacts facts = read_javascript_facts(c.text);
        EXPECT_EQ(sorted(facts.specifiers), c.specifiers) << c.text;
        EXPECT_EQ(sorted(edges::js_import_specifiers(c.text)), c.specifiers) << c.text;
        EXPECT_EQ(table_of(*javascript_import_table(c.text)), c.binding) << c.text;
        EXPECT_EQ(table_of(parse_js_imports(c.text)), c.binding) << c.text;
    }
}

TEST(ImportFactsTest, ExportsAndNamedImportsOfAJavaScriptText) {
    const JavaScriptFacts facts = read_javascript_facts(
        "export default function main() {}\nexport abstract class Shape {}\nconst a = 1, b = 2;\n"
        "export { a, b as bee };\nimport { x as y, z } from './m';\n");
    EXPECT_EQ(facts.declared_exports, (std::vector<std::string>{"main", "Shape"}));
    EXPECT_EQ(facts.listed_exports, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(facts.named_imports, (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(sorted(facts.definitions), (std::vector<std::string>{"a", "main"}));
}

// The definitions and the declared exports of an ASCII text are read without their patterns, and must be
// what the patterns find: a table of the forms that decide it (white space over lines, words the pattern
// takes and then leaves, a match running over the next line's start), then random texts of the patterns'
// words and separators.
TEST(ImportFactsTest, DeclarationsOfAnAsciiTextAreThoseThePatternsFind) {
    const util::Regex definition(
        R"re((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*))re");
    const util::Regex exported(
        R"re((?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum|abstract\s+class)\s+)([A-Za-z_$]\w*))re");
    const auto by_pattern = [&](const util::Regex& pattern, std::string_view text) {
        std::vector<std::string> out;
        pattern.for_each(text, [&](const util::Match& m) {
            out.emplace_back(m.str(text, 1));
            return true;
        });
        return out;
    };
    const auto definitions_by_pattern = [&](std::string_view text) {
        StringSet names;
        for (std::string& name : by_pattern(definition, text)) names.insert(std::move(name));
        return sorted(names);
    };
    using Names = std::vector<std::string>;
    struct Case {
        std::string_view text;
        Names definitions;
        Names exports;  // in text order
    };
    const Case cases[] = {
        {"export type\ntype X = 1\n", {"type"}, {"type"}},
        {"export default\n\nfoo\nclass A {}", {"A"}, {}},
        {"  \n\t export async function* gen() {}\nfunction  *star() {}\nfunction*$x", {"$x", "gen", "star"}, {"gen"}},
        {"async function f() {}\nexport default async function g() {}\nexport async\nx\nlet y", {"f", "g", "y"}, {"g"}},
        {"constructor x\nlets go\nconst\n\n$a1$b = 1\nvar 9lives\nenum E\rinterface I", {"$a1", "E"}, {}},
        {"x = 1; const y = 2\n  export const z\r\nfunction\n(", {"z"}, {"z"}},
        {"function function f", {"function"}, {}},
        {"export abstract class Shape {}\nexport abstract  \n class\tB\nabstract class C\nexport const a\nexport const a",
         {"B", "a"}, {"Shape", "B", "a", "a"}},
    };
    for (const Case& c : cases) {
        const JavaScriptFacts facts = read_javascript_facts(c.text);
        EXPECT_EQ(sorted(facts.definitions), c.definitions) << c.text;
        EXPECT_EQ(definitions_by_pattern(c.text), c.definitions) << c.text;
        EXPECT_EQ(facts.declared_exports, c.exports) << c.text;
        EXPECT_EQ(by_pattern(exported, c.text), c.exports) << c.text;
    }
    const std::string_view words[] = {"export", "default", "async",  "function", "class", "const", "let",
                                      "var",    "interface", "type", "enum",     "abstract", "*",   "$",
                                      "_a",     "Z9",      "0",      " ",        "  ",    "\n",   "\r",
                                      "\t",     "\v",      "\f",     "(",        ";",     "x",     "functionx"};
    test_random::XorShift rng(0x853C49E6748FEA9BULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, words, round % 24);
        const JavaScriptFacts facts = read_javascript_facts(text);
        ASSERT_EQ(sorted(facts.definitions), definitions_by_pattern(text)) << text;
        ASSERT_EQ(facts.declared_exports, by_pattern(exported, text)) << text;
    }
}

// The export and named-import lists are read only from texts where the word stands before a brace, and the
// specifiers only from texts with "from" after an "import" or a call of require or import; on random
// texts of the patterns' pieces (a Unicode space among them) they are still those the patterns find.
TEST(ImportFactsTest, ListsAndSpecifiersAreThoseThePatternsFind) {
    const util::Regex specifier(
        R"re((?m)(?:import\s+[^'"`;]*?\s+from\s+['"]([^'"]+)['"]|require\s*\(\s*['"]([^'"]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)))re");
    const auto specifiers_by_pattern = [&](std::string_view text) {
        StringSet out;
        specifier.for_each(text, [&](const util::Match& m) {
            for (size_t g = 1; g <= 3; ++g) {
                if (m.has(g)) {
                    out.emplace(m.str(text, g));
                    break;
                }
            }
            return true;
        });
        return sorted(out);
    };
    const util::Regex export_list(R"re(\bexport\s*\{([^}]*)\})re");
    const util::Regex named_import(R"re((?m)import\s*\{([^}]+)\}\s*from)re");
    const auto names_by = [](const util::Regex& pattern, std::string_view text) {
        std::vector<std::string> out;
        pattern.for_each(text, [&](const util::Match& m) {
            for (std::string_view piece : util::split_at(m.str(text, 1), ',')) {
                piece = trim_unicode_white_space(piece);
                piece = trim_unicode_white_space(piece.substr(0, piece.find(" as ")));
                if (!piece.empty()) out.emplace_back(piece);
            }
            return true;
        });
        return out;
    };
    const std::string_view pieces[] = {"export", "import", "{",   "}",   " ",        "\n", "\u00a0", "\u00e9", "a",
                                       "b as c", ",",      "from", "xexport", "'m'", "require", "(",      ")",
                                       "required", "\"n\""};
    test_random::XorShift rng(0x2545F4914F6CDD1DULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, pieces, round % 16);
        const JavaScriptFacts facts = read_javascript_facts(text);
        ASSERT_EQ(facts.listed_exports, names_by(export_list, text)) << text;
        ASSERT_EQ(facts.named_imports, names_by(named_import, text)) << text;
        ASSERT_EQ(sorted(facts.specifiers), specifiers_by_pattern(text)) << text;
    }
}

// Python's definitions of an ASCII text are read without the pattern too, and must be what the pattern
// finds: a table of the forms that decide it (white space over lines before and after a keyword, a match
// running over the next line's start, words that only begin with a keyword), then random texts of the
// pattern's words and separators.
TEST(ImportFactsTest, PythonDefinitionsOfAnAsciiTextAreThoseThePatternFinds) {
    const util::Regex pattern(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");
    const auto by_pattern = [&](std::string_view text) {
        StringSet out;
        pattern.for_each(text, [&](const util::Match& m) {
            out.emplace(m.str(text, 1));
            return true;
        });
        return sorted(out);
    };
    using Names = std::vector<std::string>;
    const std::pair<std::string_view, Names> cases[] = {
        {"def f(x):\n    return x\nclass A(B):\n    async def g(self): pass\n", {"A", "f", "g"}},
        {"  \n\t def\n\n  spread(): pass\nclass\tC9_:", {"C9_", "spread"}},
        {"def\nclass Hidden: pass", {"class"}},
        {"define x\nclassy y\nasync  x\nasyncdef z\nasync\n def _w\n", {"_w"}},
        {"x = 1; def y(): pass\n  def 9no\ndef\n(\n\rdef r\vdef v", {"r"}},
        {"async def\tasync def inner", {"async"}},
    };
    for (const auto& [text, names] : cases) {
        EXPECT_EQ(sorted(read_python_facts(text).definitions), names) << text;
        EXPECT_EQ(by_pattern(text), names) << text;
    }
    const std::string_view words[] = {"def", "class", "async", "_a", "Z9", "0", " ",  "  ", "\n", "\r", "\t",
                                      "\v", "\f", "\x1c", "\x1f", "(", ":", "#", "x", "defx", "classy", "asyncio"};
    test_random::XorShift rng(0x2545F4914F6CDD1DULL);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, words, round % 24);
        ASSERT_EQ(sorted(read_python_facts(text).definitions), by_pattern(text)) << text;
    }
}

// One text is read once: the edge road, related-file discovery and name binding share the facts.
TEST(ImportFactsTest, EveryRoadSharesTheFactsOfOneText) {
    const std::string py = "from .models import User as U\nimport pkg.util\n";
    const std::string js = "import { a } from './b';\n";
    TempDir dir;
    write_file(dir.path() / "pkg/views.py", py);
    write_file(dir.path() / "web/a.ts", js);
    clear_python_facts_cache();
    clear_javascript_facts_cache();
    const SharedPythonFacts py_facts = python_facts(py);
    const SharedJavaScriptFacts js_facts = javascript_facts(js);
    EXPECT_EQ(python_facts(py), py_facts);
    EXPECT_EQ(javascript_facts(js), js_facts);
    EXPECT_EQ(python_facts_cache_size(), 1u);
    EXPECT_EQ(javascript_facts_cache_size(), 1u);
    const SharedFileImports js_table = javascript_import_table(js);
    EXPECT_EQ(javascript_import_table(js), js_table);
    EXPECT_EQ(javascript_facts_cache_size(), 2u);

    ImportResolver resolver = ImportResolver::for_repository(dir.str(), test_requests::working_tree(), {"pkg/views.py", "web/a.ts"});
    EXPECT_EQ(resolver.file_import_table("pkg/views.py").get(), &py_facts->imports);
    EXPECT_EQ(resolver.file_import_table("web/a.ts"), js_table);

    const edges::PythonImportScan scan = edges::scan_python_imports(py, (dir.path() / "pkg/views.py").string(), dir.str());
    EXPECT_EQ(sorted(scan.module_prefixes), (std::vector<std::string>{"pkg", "pkg.models", "pkg.util"}));
    ASSERT_EQ(scan.from_imports.size(), 1u);
    EXPECT_EQ(scan.from_imports[0].first, "pkg.models");
    EXPECT_EQ(scan.from_imports[0].second, std::vector<std::string>{"User"});
    EXPECT_EQ(python_facts_cache_size(), 1u);
}

// The module names a whole-file reader takes without the rest of the facts are the facts' own, and so are
// the prefixes built from them, on texts made of import-like pieces (comments, continuations, relative
// modules, CRLF, non-ASCII white space, words that only start like a keyword).
TEST(ImportFactsTest, ImportModulesAloneAreTheFactsModules) {
    const std::vector<std::string> pieces = {
        "import a.b\n", "  import  c, d\n", "import\n  e.f\n", "from .m import (\n", "    x,  # y\n", ")\n",
        "from ..p.q import *\n", "from ... import z\n", "from . import w\n", "from r import s \\\n", "  t\n",
        "# import hidden\n", "x = 'import q'\n", "importer = 1\n", "fromage import k\n", "from  import u\n",
        "\timport tab.mod\r\n", "\xC2\xA0import nbsp\n", "import \xC3\xA9t\xC3\xA9\n", "def f():\n",
        "    from .deep.er import v as vv\n", "class C:\n", "\n", "\r\n", "from x.y import", "import",
    };
    TempDir dir;
    const std::string file = (dir.path() / "pkg/sub/mod.py").string();
    std::mt19937 rng(20261215);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        const PythonFacts facts = read_python_facts(text);
        const PythonImportModules modules = read_python_import_modules(text);
        EXPECT_EQ(modules.imported, facts.imported_modules) << text;
        std::vector<std::string> from;
        for (const PythonFromImport& f : facts.from_imports) from.push_back(f.module);
        EXPECT_EQ(modules.from, from) << text;
        EXPECT_EQ(sorted(edges::python_import_prefixes(text, file, dir.str())),
                  sorted(edges::scan_python_imports(text, file, dir.str()).module_prefixes))
            << text;
    }
}

// The modules a whole-file reader (and the facts, for plain imports) take from an ASCII text are read without
// the patterns, and must be those the patterns capture: a table of the forms that decide it (white space over lines around every word, a
// list that is only white space, words that only begin with a keyword), then random texts of the patterns'
// words and separators.
TEST(ImportFactsTest, ImportModulesOfAnAsciiTextAreThoseThePatternsFind) {
    const util::Regex imports(R"re((?m)^\s*import\s+([\w.]+))re");
    const util::Regex froms(R"re((?m)^\s*from\s+([\w.]+)\s+import\s+(.+))re");
    const auto by_pattern = [](const util::Regex& re, std::string_view text) {
        std::vector<std::string> out;
        re.for_each(text, [&](const util::Match& m) {
            out.emplace_back(m.str(text, 1));
            return true;
        });
        return out;
    };
    using Modules = std::vector<std::string>;
    const std::tuple<std::string_view, Modules, Modules> cases[] = {
        {"import a.b, c\nfrom .m import x\n  import\n\n d9._e\n", {"a.b", "d9._e"}, {".m"}},
        {"from a\n import b\nfrom c import \n\nfrom d import\t\n", {"b"}, {"a", "c"}},
        {"from e import \n\n", {}, {}},
        {"from f import\nimport g\nfrom h import", {"g"}, {"f"}},
        {"importer x\nfromage import y\nx = 1; import z\nimport .w\r\n\vimport v", {".w", "v"}, {}},
    };
    for (const auto& [text, imported, from] : cases) {
        const PythonImportModules modules = read_python_import_modules(text);
        EXPECT_EQ(modules.imported, imported) << text;
        EXPECT_EQ(modules.from, from) << text;
        EXPECT_EQ(by_pattern(imports, text), imported) << text;
        EXPECT_EQ(by_pattern(froms, text), from) << text;
    }
    const std::string_view words[] = {"import", "from", "m.n", ".", "x", "_9", "(", ",", "#", " ", "  ", "\n",
                                      "\r", "\t", "\v", "\f", "\x1c", "importer", "fromage", "*"};
    test_random::XorShift rng(0x2545F4914F6CDD1DULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string text = test_random::text_of_pieces(rng, words, round % 24);
        const PythonImportModules modules = read_python_import_modules(text);
        ASSERT_EQ(modules.imported, by_pattern(imports, text)) << text;
        ASSERT_EQ(modules.from, by_pattern(froms, text)) << text;
        ASSERT_EQ(read_python_facts(text).imported_modules, modules.imported) << text;
    }
}

// The declarations and definitions of texts that are not ASCII are read by the same scans, and must be what
// the patterns find: random texts of the patterns' words with characters of every kind the pattern engine
// tells apart (letters, marks, Unicode white space, ill-formed bytes).
TEST(ImportFactsTest, DeclarationsAndDefinitionsOfAnyTextAreThoseThePatternsFind) {
    const util::Regex js_definition(
        R"re((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*))re");
    const util::Regex js_export(
        R"re((?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum|abstract\s+class)\s+)([A-Za-z_$]\w*))re");
    const util::Regex py_definition(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");
    const util::Regex py_import(R"re((?m)^\s*import\s+([\w.]+))re");
    const util::Regex py_from(R"re((?m)^\s*from\s+([\w.]+)\s+import\s+(.+))re");
    const auto by_pattern = [](const util::Regex& pattern, std::string_view text) {
        std::vector<std::string> out;
        pattern.for_each(text, [&](const util::Match& m) {
            out.emplace_back(m.str(text, 1));
            return true;
        });
        return out;
    };
    const auto as_set = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    };
    const std::string_view js_words[] = {"export", "default", "async", "function", "class", "const", "let", "abstract",
                                         "*", "$", "_a", "Z9", " ", "\n", "\t", "(", "x"};
    const std::string_view py_words[] = {"def", "class", "async", "import", "from", "m.n", "_a", "Z9", " ", "\n",
                                         "\t", "(", ":", "x", "defx"};
    test_random::XorShift rng(0xF1357AEA2E62A9C5ULL);
    for (int round = 0; round < 30000; ++round) {
        const std::string js = test_random::text_of_pieces_and_others(rng, js_words, round % 24, 4);
        const JavaScriptFacts js_facts = read_javascript_facts(js);
        ASSERT_EQ(sorted(js_facts.definitions), as_set(by_pattern(js_definition, js))) << js;
        ASSERT_EQ(js_facts.declared_exports, by_pattern(js_export, js)) << js;
        const std::string py = test_random::text_of_pieces_and_others(rng, py_words, round % 24, 4);
        const PythonFacts py_facts = read_python_facts(py);
        ASSERT_EQ(sorted(py_facts.definitions), as_set(by_pattern(py_definition, py))) << py;
        const PythonImportModules modules = read_python_import_modules(py);
        ASSERT_EQ(modules.imported, by_pattern(py_import, py)) << py;
        ASSERT_EQ(modules.from, by_pattern(py_from, py)) << py;
        ASSERT_EQ(py_facts.imported_modules, modules.imported) << py;
    }
}

// Go: the context road's line scan beside the name-binding road's syntax tree, over whole files.
TEST(ImportFactsTest, GoRoadsReadTheSameFileByTheirOwnRules) {
    struct Case {
        std::string text;
        std::vector<std::string> context_imports;
        std::vector<std::string> context_definitions;  // types, then functions
        std::vector<std::string> tree_imports;          // "alias=path" or "path"
        std::vector<std::string> tree_definitions;      // "Receiver.Name" or "Name"
    };
    const Case cases[] = {
        // A back-quoted import path is read from the tree only.
        {"package p\nimport (\n\tf \"fmt\"\n\t`raw/path`\n)\n", {"fmt"}, {}, {"f=fmt", "raw/path"}, {}},
        // The context road names exported types and functions declared at a line's start; the tree gives
        // every top-level declaration, grouped and unexported ones, with a method's receiver.
        {"package p\ntype (\n\tA int\n\tb int\n)\ntype C struct{}\nfunc (c *C) Run() {}\nfunc helper() {}\n",
         {},
         {"C", "Run"},
         {},
         {"A", "C", "C.Run", "b", "helper"}},
        // An import line inside a block comment is an import on the context road only.
        {"package p\n/*\nimport \"old\"\n*/\nimport \"new\"\n", {"new", "old"}, {}, {"new"}, {}},
    };
    for (const Case& c : cases) {
        const GoTextFacts text = read_go_text_facts(c.text);
        EXPECT_EQ(text.package, std::optional<std::string>("p")) << c.text;
        EXPECT_EQ(sorted(text.import_paths), c.context_imports) << c.text;
        std::vector<std::string> context = sorted(text.type_names);
        for (const std::string& n : sorted(text.func_names)) context.push_back(n);
        EXPECT_EQ(context, c.context_definitions) << c.text;

        const SharedGoFileBindings tree = go_file_facts(test_requests::never_stops(), c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(tree->package, "p") << c.text;
        std::vector<std::string> imports;
        for (const GoImport& i : tree->imports) imports.push_back(i.alias ? *i.alias + "=" + i.path : i.path);
        std::sort(imports.begin(), imports.end());
        EXPECT_EQ(imports, c.tree_imports) << c.text;
        std::vector<std::string> definitions;
        for (const GoDeclaration& d : tree->declarations)
            definitions.push_back(d.receiver ? *d.receiver + "." + d.name : d.name);
        std::sort(definitions.begin(), definitions.end());
        EXPECT_EQ(definitions, c.tree_definitions) << c.text;
    }
}

TEST(ImportFactsTest, GoResolverSharesTheTreeFactsOfATextAndAFragmentShareItsScan) {
    const std::string text = "package store\n\nimport \"example.com/m/db\"\n\nfunc init() {}\n";
    TempDir dir;
    write_file(dir.path() / "store/a.go", text);
    write_file(dir.path() / "other/b.go", text);
    clear_go_facts_cache();
    GoResolver resolver(dir.str(), test_requests::working_tree());
    const SharedGoFileBindings a = resolver.go_file_bindings("store/a.go");
    ASSERT_TRUE(a);
    EXPECT_EQ(resolver.go_file_bindings("other/b.go"), a);  // two files of one text: one walk
    EXPECT_EQ(go_file_facts(test_requests::never_stops(), text), a);
    const SharedGoTextFacts scan = go_text_facts(text);
    EXPECT_EQ(go_text_facts(text), scan);
    EXPECT_TRUE(scan->declares_init);
    EXPECT_EQ(sorted(edges::go_import_paths(text)), std::vector<std::string>{"example.com/m/db"});
    EXPECT_EQ(go_facts_cache_size(), 2u);
}

// Threads reading, storing and emptying the caches at once all see the facts of their own text.
TEST(ImportFactsTest, ThreadsShareTheCachesSafely) {
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) texts.push_back("import m" + std::to_string(i) + "\nfrom a import b\n");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const std::string& text = texts[static_cast<size_t>((round + t) % 16)];
                const SharedPythonFacts facts = python_facts(text);
                if (facts->imported_modules.size() != 1 || !text.starts_with("import " + facts->imported_modules[0]))
                    ++wrong[static_cast<size_t>(t)];
                if (javascript_import_table(text)->bindings.size() != 0) ++wrong[static_cast<size_t>(t)];
                if (go_text_facts(text)->package) ++wrong[static_cast<size_t>(t)];
                if (round % 50 == t) clear_python_facts_cache();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(ImportFactsTest, AFullCacheIsEmptiedBeforeTheNextEntry) {
    clear_python_facts_cache();
    for (size_t i = 0; i < PYTHON_FACTS_CACHE_MAX_ENTRIES; ++i) (void)python_facts("import m" + std::to_string(i) + "\n");
    EXPECT_EQ(python_facts_cache_size(), PYTHON_FACTS_CACHE_MAX_ENTRIES);
    const SharedPythonFacts last = python_facts("import last\n");
    EXPECT_EQ(python_facts_cache_size(), 1u);
    EXPECT_EQ(last->imported_modules, std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace facts_imports_test
}  // namespace quarvel
