// The text facts of the JVM, C family, .NET, Swift and Dart builders that the declarative cases reach only
// through edges: imported and declared names, packages, Scala imports from a tree and from lines, base
// lists, and the C family builder's stop on a cancelled run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "edges/semantic/cfamily.hpp"
#include "edges/semantic/dart.hpp"
#include "edges/semantic/dotnet.hpp"
#include "edges/semantic/jvm.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/semantic/swift.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges {
namespace languages_test {
namespace {

std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}
using Names = std::vector<std::string>;

TEST(JvmFacts, ImportedNamesByLanguage) {
    struct Row {
        std::string path;
        std::string text;
        Names names;
    };
    const std::vector<Row> rows = {
        // An explicit import keeps its class; a static import names the class of its member.
        {"A.java", "import a.b.C;\nimport java.util.*;\nimport static org.x.Tools.run;\n", {"a.b.C", "java.util.*", "org.x.Tools"}},
        {"A.JAVA", "import static org.x.util.tools.*;\nimport a.b.Missing\n", {"org.x.util.tools"}},
        {"B.kt", "import kotlinx.coroutines.flow.Flow as F\nimport a.b.*\nimport a.b.C.D\n", {"a.b.*", "a.b.C", "kotlinx.coroutines.flow.Flow"}},
        {"C.scala", "import a.b.{C, D => E, _}\nimport foo\n", {"a.b", "a.b.C", "a.b.D", "foo"}},
        {"C.sc", "import a.b._\nimport c.d.*\n", {"a.b", "c.d"}},
        {"Main.groovy", "import a.b.C;\n", {}},
        {"Makefile", "import a.b.C;\n", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(sorted(jvm_imported_names(row.text, row.path)), row.names) << row.text;
}

TEST(JvmFacts, PackagesAndDeclaredTypes) {
    EXPECT_EQ(jvm_package_name("package com.acme.Tools;\n", "A.java"), "com.acme");
    EXPECT_EQ(jvm_package_name("package Com.acme;\n", "A.java"), std::nullopt);
    EXPECT_EQ(jvm_package_name("package a\npackage b\nclass X\n", "A.scala"), "a.b");
    EXPECT_EQ(jvm_package_name("package a {\n  class X\n}\npackage c\n", "A.scala"), "a");
    EXPECT_EQ(scala_package_from_lines("package object util\npackage a.b {\npackage c\n"), "a.b");
    EXPECT_EQ(sorted(jvm_declared_type_names("public final class A {}\n@interface Ann {}\nenum E {}\n", "A.java")),
              (Names{"A", "Ann", "E"}));
    EXPECT_EQ(sorted(jvm_declared_type_names("data class D(val x: Int)\nobject O\n", "A.kts")), (Names{"D", "O"}));
    EXPECT_EQ(sorted(jvm_declared_type_names("sealed trait T {}\ncase class K()\n", "A.scala")), (Names{"K", "T"}));
    EXPECT_TRUE(jvm_declared_type_names("class A {}\n", "A.groovy").empty());
    EXPECT_EQ(first_code_line_indent("\n  @Override\n    void run() {}\n"), 4u);
    EXPECT_EQ(first_code_line_indent("@A\n\n"), 0u);
}

TEST(JvmFacts, ScalaImportsFromTreeAndLines) {
    const std::vector<ScalaImport> expected = {{"a.b", {"C", "D"}, true}, {"x", {"Y"}, false}};
    const std::string text = "import a.b.{C, D => E, _}\nimport x.Y\n";
    EXPECT_EQ(scala_imports_from_lines(text), expected);
    if (grammar_language("scala") != nullptr) {
        const auto facts = scala_facts(text);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->imports, expected);
        const auto parents = scala_facts("class A extends Base[T] with Mixin\nclass B extends a.b.Root\n");
        ASSERT_TRUE(parents.has_value());
        EXPECT_TRUE(parents->extends_types.contains("Base"));
        EXPECT_TRUE(parents->extends_types.contains("Root"));
    }
    // A text that does not parse has no facts; its imports come from the lines, braces joined over lines
    // but never across a line that starts another import.
    const std::string broken = "import a.{\n  B, // first\n  C\n}\nimport d.E\nclass {{{\n";
    EXPECT_EQ(scala_facts(broken), std::nullopt);
    EXPECT_EQ(scala_imports(broken), (std::vector<ScalaImport>{{"a", {"B", "C"}, false}, {"d", {"E"}, false}}));
    EXPECT_EQ(scala_imports_from_lines("import a.{\nimport b.C\n"),
              (std::vector<ScalaImport>{{"a", {}, false}, {"b", {"C"}, false}}));
    EXPECT_EQ(scala_imports_from_lines("import a.b.given\nimport `x`.{`y`, z as w}\n"),
              (std::vector<ScalaImport>{{"a.b", {}, true}, {"`x`", {"y", "z"}, false}}));
    EXPECT_EQ(scala_selector_imported_name("Foo as Bar"), "Foo");
    EXPECT_EQ(scala_selector_imported_name(" Foo => Bar"), " Foo ");
}

TEST(JvmFacts, ScalaFactsCacheConfirmsTheText) {
    // Two texts asked for in turn each get their own facts, however the cache is keyed.
    const auto a = scala_facts("package one\nclass A\n");
    const auto b = scala_facts("package two\nclass B\n");
    if (grammar_language("scala") == nullptr) GTEST_SKIP() << "no scala grammar";
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->package, "one");
    EXPECT_EQ(b->package, "two");
    EXPECT_EQ(scala_facts("package one\nclass A\n")->package, "one");
}

TEST(CFamilyFacts, DefinitionsAndIncludeTargets) {
    EXPECT_EQ(sorted(c_defined_function_names("static int value(int x) {\n    return value(x);\n}\n"
                                              "    return compute(x);\n    else fallback(x);\nint ab(void);\n")),
              (Names{"value"}));
    EXPECT_EQ(sorted(c_defined_function_names("int _private(void) {\n}\nstatic inline void run(void);\n")),
              (Names{"_private", "run"}));
    // The words before a name are whole Unicode words: "éreturn" and "return2" are types, not "return".
    EXPECT_EQ(sorted(c_defined_function_names("\xC3\xA9return value(int x) {\n}\nreturn2 other(int y) {\n}\n"
                                              "x\xC3\xA9 return skipped(z);\n")),
              (Names{"other", "value"}));
    // Pointer and reference marks before the name, in every spelling: each of these defines its name.
    const std::pair<std::string_view, Names> marked[] = {
        {"robj *createObject(int type, void *ptr) {\n", {"createObject"}},
        {"robj* createObject(int type) {\n", {"createObject"}},
        {"robj * createObject(int type) {\n", {"createObject"}},
        {"static char **splitArgs(const char *line) {\n", {"splitArgs"}},
        {"const Widget &widgetOf(int id) {\n", {"widgetOf"}},
        {"Widget&& takeWidget(Widget&& w) {\n", {"takeWidget"}},
        {"static inline void *zmallocRaw(size_t n);\n", {"zmallocRaw"}},
        // A statement stays a statement, a mark or not.
        {"    return *valueOf(x);\n    else &other(y);\n", {}},
        // No word before the marks: an assignment through a call's result, not a definition.
        {"*target(x) = 1;\n", {}},
        // A name in parentheses behind a macro is the name, never the type before it.
        {"LUALIB_API void (luaL_register) (lua_State *L, const char *libname) {\n", {"luaL_register"}},
        {"LUALIB_API int (luaL_loadstring) (lua_State *L, const char *s);\n", {"luaL_loadstring"}},
        {"LUA_API lua_State *(lua_newstate) (lua_Alloc f, void *ud) {\n", {"lua_newstate"}},
        {"static int (plain) (int a) {\n", {"plain"}},
        // A pointer to a function is no function, and a type word is no name.
        {"static void (*handler)(int);\nint (*table[4])(void);\n", {}},
    };
    for (const auto& [text, names] : marked) EXPECT_EQ(sorted(c_defined_function_names(text)), names) << text;
    EXPECT_EQ(sorted(c_include_targets("#include <sys/util.h>\n# import \"Widget.h\"\n#include <dir/>\n")),
              (Names{"", "Widget.h", "dir/", "sys/util.h", "util.h"}));
    EXPECT_TRUE(is_c_family_path("src/Foo.C"));
    EXPECT_TRUE(is_c_family_path("x.MM"));
    EXPECT_FALSE(is_c_family_path("foo.inl"));
}

TEST(CFamilyFacts, CancelledRunStopsAtTheFirstPoll) {
    std::vector<Fragment> fragments;
    for (const std::string path : {"a/x.h", "a/x.c", "b/y.c"}) {
        Fragment f;
        f.id = fragment_id_for(make_shared_string(path), 1, 2);
        f.content = make_shared_string("#include \"x.h\"\nint y_call(void) { return x_fn(); }\n");
        fragments.push_back(std::move(f));
    }
    EXPECT_FALSE(CFamilyEdgeBuilder().build(fragments, std::nullopt, test_requests::never_stops(), test_requests::outside_request().services).empty());
    RequestPtr run = request_for_timeout(300);
    run->stop.cancel_state()->cancel();
    EXPECT_TRUE(CFamilyEdgeBuilder().build(fragments, std::nullopt, run->stop, run->services).empty());
}

// The definitions are filed in blocks of fragments: names are read at their fragment's place past the first
// block, a name defined in more than eight distinct files links nowhere (a file's several definitions count
// once), a fragment's own names are no references, and a fragment reads the names of the last with its id.
TEST(CFamilyFacts, CallsAndTypesReachTheirDefinitionsAcrossTheIndex) {
    std::vector<Fragment> fragments;
    const auto add = [&](const std::string& path, uint32_t line, std::string text) {
        Fragment f;
        f.id = fragment_id_for(make_shared_string(path), line, line);
        f.content = make_shared_string(std::move(text));
        fragments.push_back(std::move(f));
        return static_cast<uint32_t>(fragments.size() - 1);
    };
    for (uint32_t i = 0; i < 70; ++i) add("f/filler.c", i + 1, "int filler_" + std::to_string(i) + "(void) {\n");
    std::vector<uint32_t> shared, crowd, twice;
    for (int k = 0; k < 8; ++k) shared.push_back(add("d/def" + std::to_string(k) + ".c", 1, "int shared_fn(int a) {\n"));
    for (int k = 0; k < 9; ++k) crowd.push_back(add("e/def" + std::to_string(k) + ".c", 1, "int crowd_fn(int a) {\n"));
    for (int k = 0; k < 8; ++k) twice.push_back(add("w/def" + std::to_string(k) + ".c", 1, "int twice_fn(int a) {\n"));
    twice.push_back(add("w/def0.c", 3, "static int\ntwice_fn(int a) {\n"));
    const uint32_t other_own = add("d/other.c", 1, "int own_fn(int a) {\n");
    const uint32_t widget = add("t/widget.h", 1, "struct Widget {\n");
    const uint32_t other_gadget = add("t/gadget.h", 1, "struct Gadget {\n");
    const uint32_t main = add("c/main.c", 1,
                              "struct Gadget {\n"
                              "int own_fn(Widget w, Gadget g) {\n"
                              "  shared_fn(1); crowd_fn(2); twice_fn(3); own_fn(4); filler_3(5);\n");
    const uint32_t help = add("c/help.c", 1, "int helper_fn(int a) {\n");
    // Two fragments with one id: the first reads the names of the second, which defines nothing.
    const uint32_t dup_first = add("c/dup.c", 1, "int helper_fn(int a) {\n");
    const uint32_t dup_second = add("c/dup.c", 1, "  helper_fn(2);\n");

    BuiltEdges built = CFamilyEdgeBuilder().build(fragments, std::nullopt, test_requests::never_stops(),
                                                  test_requests::outside_request().services);
    const PositionedEdges* edges = built.by_position();
    ASSERT_NE(edges, nullptr);
    std::set<std::pair<uint32_t, uint32_t>> links;
    for (const PositionedEdges::Row& row : edges->rows)
        for (const PositionedLink& l : row.links) links.emplace(row.source, l.target);
    const auto linked = [&](uint32_t from, uint32_t to) { return links.contains({from, to}); };

    for (const uint32_t d : shared) EXPECT_TRUE(linked(main, d)) << d;
    for (const uint32_t d : crowd) EXPECT_FALSE(linked(main, d)) << d;
    for (const uint32_t d : twice) EXPECT_TRUE(linked(main, d)) << d;
    EXPECT_TRUE(linked(main, 3));  // filler_3, in the first block
    EXPECT_FALSE(linked(main, 4));
    EXPECT_FALSE(linked(main, other_own));     // its own function
    EXPECT_TRUE(linked(main, widget));         // a type it uses
    EXPECT_FALSE(linked(main, other_gadget));  // its own type
    EXPECT_TRUE(linked(dup_first, help));      // helper_fn is not among the names it reads
    EXPECT_TRUE(linked(dup_second, help));
    EXPECT_FALSE(linked(dup_first, dup_second));
    EXPECT_FALSE(linked(help, dup_first));  // the definition's own name
}

TEST(DotNetFacts, NamespacesAndBaseLists) {
    EXPECT_EQ(sorted(dotnet_imported_namespaces(
                  "using System.Collections.Generic;\nglobal using static System.Math;\nusing Json = Shop.Json;\n"
                  "using var stream = Open();\nusing (var s = Open())\nopen System.IO\n",
                  "A.cs")),
              (Names{"Shop.Json", "System.Collections.Generic", "System.Math"}));
    EXPECT_EQ(sorted(dotnet_imported_namespaces("open System.IO\nusing A.B;\n", "A.fsx")), (Names{"System.IO"}));
    EXPECT_TRUE(dotnet_imported_namespaces("using A.B;\n", "A.vb").empty());
    EXPECT_EQ(sorted(dotnet_declared_namespaces("namespace A.B;\nNamespace Shop.Core\n")), (Names{"A.B"}));
    struct Row {
        std::string text;
        Names bases;
    };
    const std::vector<Row> rows = {
        {"public class OrderService : ServiceBase<Order>, IOrderService\n", {"IOrderService", "ServiceBase"}},
        {"class Foo\n    : Bar\n{\n", {"Bar"}},
        {"class A : B {\n", {"B"}},
        {"class A<T> : B<T>, IC where T : class, IDisposable\n", {"B", "IC"}},
        {"record R(int X) : Base(X);\n", {}},
        {"struct S : IEquatable<S> // compares\n", {"IEquatable"}},
        {"class A : System.Exception, lower\n", {"System.Exception"}},
    };
    for (const auto& row : rows) EXPECT_EQ(sorted(dotnet_base_type_names(row.text)), row.bases) << row.text;
    EXPECT_TRUE(is_dotnet_builder_path("All.SLN"));
    EXPECT_FALSE(is_dotnet_builder_path("dir/.cs"));
}

TEST(SwiftAndDartFacts, ImportsDeclarationsAndDirectives) {
    EXPECT_EQ(sorted(swift_imported_modules("import Foundation\nimport class Kit.Button\nimport func Kit.render\n"
                                            "import classic\n@testable import Hidden\nimport\nFoo\n")),
              (Names{"Foundation", "Kit", "classic"}));
    EXPECT_EQ(sorted(swift_declared_names("public final class Player: Entity {\nopen func update()\nfunc reset()\n"
                                          "public static func make()\noverride func viewDidLoad()\n")),
              (Names{"Player", "reset", "update"}));
    EXPECT_EQ(sorted(dart_directive_uris("import 'package:app/a.dart';\nexport \"b.dart\";\npart 'c.dart';\n"
                                         "part of 'lib.dart';\npart of my_library;\n  x; import 'no.dart';\n")),
              (Names{"b.dart", "c.dart", "lib.dart", "package:app/a.dart"}));
    EXPECT_TRUE(is_swift_path("A.SWIFT"));
    EXPECT_FALSE(is_dart_path(".dart"));
}

}  // namespace
}  // namespace languages_test
}  // namespace quarvel::edges
