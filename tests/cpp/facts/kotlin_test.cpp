// Kotlin facts: what the walk records per construct, the lookups over facts, and the facts cache.
#include "facts/kotlin.hpp"
#include "facts/kotlin_source.hpp"

#include <gtest/gtest.h>

#include <map>

#include "parsers/grammar_registry.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace kotlin_test {
namespace {

using namespace kotlin_receiver;
using Kind = KotlinReferenceKind;

// Parses a snippet and walks it directly, without going through the facts cache, so the tests of
// the walk neither depend on cached entries nor leave any behind. The tree is freed on return and
// the tests read only the facts. Most of them look facts up by name with the two helpers below,
// and the cache tests at the end use the cached entry points instead.
KotlinFacts facts_of(std::string_view text) {
    const TSLanguage* language = grammar_language("kotlin");
    EXPECT_NE(language, nullptr);
    TreePtr tree = parse_with_deadline("kotlin", language, text);
    EXPECT_TRUE(tree);
    return walk_kotlin_tree(ts_tree_root_node(tree.get()), text);
}

// Returns the first declaration of that name in list order, or null when there is none. Names that
// occur twice, such as toString below, need a loop of their own. The pointer goes into the facts
// passed in, so those must outlive it.
const KotlinDeclaration* declaration(const KotlinFacts& f, std::string_view name) {
    for (const auto& d : f.declarations) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

// Reduces references to receiver and kind, in list order, so one comparison checks how often a
// name is referenced as well as how.
std::vector<std::pair<KotlinReceiver, Kind>> references_named(const KotlinFacts& f, std::string_view name) {
    std::vector<std::pair<KotlinReceiver, Kind>> out;
    for (const auto& r : f.references) {
        if (r.name == name) out.emplace_back(r.receiver, r.kind);
    }
    return out;
}

using Refs = std::vector<std::pair<KotlinReceiver, Kind>>;

// The walk selects nodes by kind name, and a name the grammar does not have would simply match no
// node. This test turns such a mismatch into a plain failure that prints the kind.
TEST(KotlinFacts, GrammarHasTheKindsTheWalkReads) {
    const TSLanguage* kotlin = grammar_language("kotlin");
    ASSERT_NE(kotlin, nullptr);
    for (std::string_view kind :
         {"import_header", "import_alias", "wildcard_import", "package_header", "identifier", "string_literal",
          "character_literal", "interpolated_expression", "interpolated_identifier", "line_comment",
          "multiline_comment", "delegation_specifier", "function_value_parameters", "parameter", "class_parameter",
          "binding_pattern_kind", "lambda_parameters", "variable_declaration", "catch_block", "for_statement",
          "user_type", "type_identifier", "call_expression", "callable_reference", "navigation_expression",
          "navigation_suffix", "directly_assignable_expression", "this_expression", "simple_identifier",
          "value_argument", "statements", "function_body", "lambda_literal", "anonymous_initializer",
          "control_structure_body", "anonymous_function", "secondary_constructor", "function_declaration",
          "property_declaration", "modifiers", "class_body", "enum_class_body"}) {
        // Symbol 0 means that the grammar has no such kind. The last argument asks for named
        // nodes, not for literal tokens of the same spelling.
        EXPECT_NE(ts_language_symbol_for_name(kotlin, kind.data(), static_cast<uint32_t>(kind.size()), true), 0) << kind;
    }
}

TEST(KotlinFacts, PackageAndImports) {
    const auto f = facts_of("package c.`d`\n\nimport a.b.C as D\nimport a.b.*\nimport x.`y`.Z\n\nclass K\n");
    EXPECT_EQ(f.package, "c.d");
    // Each entry holds the path, the alias, the line counted from 1 and whether it is a wildcard.
    // A wildcard import keeps the path in front of the star, and backquotes are dropped.
    const std::vector<KotlinImport> imports = {
        {"a.b.C", "D", 3, false}, {"a.b", std::nullopt, 4, true}, {"x.y.Z", std::nullopt, 5, false}};
    EXPECT_EQ(f.imports, imports);
    EXPECT_FALSE(facts_of("class K\n").package.has_value());
    const auto empty = facts_of("");
    // Empty text gives facts equal to a default-constructed value, not an error.
    EXPECT_EQ(empty, KotlinFacts{});
}

TEST(KotlinFacts, DeclarationsChainsAndVisibility) {
    const auto f = facts_of(
        "class A {\n"
        "    class B {\n"
        "        fun f() {}\n"
        "    }\n"
        "}\n"
        "private class P {\n"
        "    fun g() {}\n"
        "}\n"
        "class Pub {\n"
        "    override fun toString(): String = \"\"\n"
        "}\n"
        "internal class In {\n"
        "    override fun toString(): String = \"\"\n"
        "}\n"
        "interface I {\n"
        "    fun i1()\n"
        "    fun i2() {}\n"
        "}\n"
        "abstract class Abs {\n"
        "    abstract fun h()\n"
        "}\n"
        "fun params(a: Int, b: Int = 0, c: String = \"\") {}\n"
        "class C(val id: Int, name: String)\n"
        "fun Repo.save(): Unit {}\n"
        "val Repo.size: Int get() = 1\n"
        "class Holder {\n"
        "    @Deprecated(\"x\")\n"
        "    inner class Wrong\n"
        "}\n"
        "sealed interface Shape {\n"
        "    object Dot : Shape, Other()\n"
        "}\n"
        "typealias Alias = Map<String, Int>\n"
        "class Box {\n"
        "    companion object {\n"
        "        fun make() = Box()\n"
        "    }\n"
        "}\n");
    // The chain runs from the outermost type inwards and leaves out the declaration's own name.
    EXPECT_EQ(declaration(f, "f")->enclosing_names, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(declaration(f, "A")->enclosing_names.empty());
    // Two visibilities are kept: g has no modifier itself, but it sits in the private class P, so
    // its effective visibility is Private.
    EXPECT_EQ(declaration(f, "g")->declared_visibility, KotlinVisibility::Unspecified);
    EXPECT_EQ(declaration(f, "g")->effective_visibility, KotlinVisibility::Private);
    // Two classes override toString, so both results are collected in source order: the one in Pub
    // stays Unspecified, the one in In becomes Internal from its class.
    std::vector<KotlinVisibility> to_string;
    for (const auto& d : f.declarations) {
        if (d.name == "toString") to_string.push_back(d.effective_visibility);
    }
    EXPECT_EQ(to_string, (std::vector<KotlinVisibility>{KotlinVisibility::Unspecified, KotlinVisibility::Internal}));
    // In an interface a function without a body counts as abstract though no modifier says so. One
    // with a body does not.
    EXPECT_TRUE(declaration(f, "i1")->is_abstract);
    EXPECT_FALSE(declaration(f, "i2")->is_abstract);
    EXPECT_TRUE(declaration(f, "h")->is_abstract);
    // Parameters with a default value count towards the total only: of a, b and c, just a is
    // required.
    EXPECT_EQ(declaration(f, "params")->total_params, 3u);
    EXPECT_EQ(declaration(f, "params")->required_params, 1u);
    // A class declaration has no parameter count at all, which is different from a count of zero.
    EXPECT_FALSE(declaration(f, "A")->total_params.has_value());

    // A constructor parameter marked val is also recorded as a property of its class. The plain
    // parameter "name" of the same constructor is not, as the null lookup below confirms.
    const KotlinDeclaration* id = declaration(f, "id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->kind, "property");
    EXPECT_EQ(id->enclosing_names, (std::vector<std::string>{"C"}));
    EXPECT_EQ(id->signature, "val id: Int");
    EXPECT_EQ(id->declared_type, "Int");
    EXPECT_EQ(declaration(f, "name"), nullptr);

    EXPECT_EQ(declaration(f, "save")->receiver_type, "Repo");
    EXPECT_EQ(declaration(f, "save")->signature, "fun Repo.save(): Unit");
    EXPECT_EQ(declaration(f, "size")->receiver_type, "Repo");
    EXPECT_EQ(declaration(f, "params")->receiver_type, std::nullopt);
    EXPECT_EQ(declaration(f, "Wrong")->annotations, (std::vector<std::string>{"Deprecated"}));
    EXPECT_TRUE(declaration(f, "Wrong")->is_inner);
    EXPECT_EQ(declaration(f, "Shape")->kind, "interface");
    EXPECT_EQ(declaration(f, "Alias")->kind, "typealias");
    EXPECT_EQ(declaration(f, "Companion")->kind, "companion");
    // An unnamed companion takes its place in the chain under the name "Companion".
    EXPECT_EQ(declaration(f, "make")->enclosing_names, (std::vector<std::string>{"Box", "Companion"}));

    std::map<std::string, std::vector<std::string>> supertypes;
    for (const auto& s : f.supertypes) supertypes[s.type_name] = s.supertype_names;
    // The parentheses of a superclass constructor call are not part of the name, so Other() reads
    // as "Other".
    EXPECT_EQ(supertypes["Dot"], (std::vector<std::string>{"Shape", "Other"}));
    // Checked before the indexing below, because operator[] would insert a missing key and an
    // unrecorded class would then look like one without supertypes.
    EXPECT_TRUE(supertypes.contains("A"));
    EXPECT_TRUE(supertypes["A"].empty());
    EXPECT_FALSE(supertypes.contains("Alias"));

    for (size_t i = 1; i < f.declarations.size(); ++i) {
        const auto& a = f.declarations[i - 1];
        const auto& b = f.declarations[i];
        // Declarations are sorted by start. When two start at the same byte, the longer one comes
        // first, so a container precedes what it contains.
        EXPECT_TRUE(a.start_byte < b.start_byte || (a.start_byte == b.start_byte && a.end_byte >= b.end_byte));
    }
}

TEST(KotlinFacts, LocalBindings) {
    const std::string text =
        "fun f() {\n"
        "    val x = Foo()\n"
        "    x.run()\n"
        "    for (item in items) { }\n"
        "    try { } catch (e: IOException) { }\n"
        "    list.map { v -> v }\n"
        "}\n";
    const auto f = facts_of(text);
    // A val inside a function body is recorded as a local binding and not as a declaration.
    EXPECT_EQ(declaration(f, "x"), nullptr);
    // The pointers go into f.local_bindings and hold while f is unchanged. A repeated name would
    // keep only its last binding, so the snippet uses each name once.
    std::map<std::string, const KotlinLocalBinding*> by_name;
    for (const auto& b : f.local_bindings) by_name[b.name] = &b;
    ASSERT_TRUE(by_name.contains("x"));
    const auto& x = *by_name["x"];
    EXPECT_EQ(x.initializer_call, (KotlinInitializerCall{"Foo", std::nullopt}));
    // The expected offset is the line break right after Foo(), so x becomes visible only once its
    // whole declaration has ended and cannot be seen from its own initializer.
    EXPECT_EQ(x.visible_from, text.find("\n    x.run"));
    // The scope of x starts at the first statement of the body, not at the opening brace. For a
    // loop variable it starts at "for", for an exception at "catch", and for a lambda parameter at
    // the lambda's brace.
    EXPECT_EQ(text.substr(x.scope_start, 3), "val");
    ASSERT_TRUE(by_name.contains("item"));
    EXPECT_EQ(text.substr(by_name["item"]->scope_start, 4), "for ");
    ASSERT_TRUE(by_name.contains("e"));
    EXPECT_EQ(by_name["e"]->declared_type, "IOException");
    EXPECT_EQ(text.substr(by_name["e"]->scope_start, 5), "catch");
    ASSERT_TRUE(by_name.contains("v"));
    EXPECT_EQ(text[by_name["v"]->scope_start], '{');

    EXPECT_EQ(references_named(f, "Foo"), (Refs{{Absent{}, Kind::Call}}));
    EXPECT_EQ(references_named(f, "run"), (Refs{{Named{"x"}, Kind::Call}}));
    // Only the use in x.run() is a reference. The name in the declaration itself is not.
    EXPECT_EQ(references_named(f, "x"), (Refs{{Absent{}, Kind::Name}}));
}

TEST(KotlinFacts, References) {
    const auto f = facts_of(
        "val y = x\n"
        "fun g() {\n"
        "    f(count = n)\n"
        "    list.map(::transform)\n"
        "    val l = String::length\n"
        "    a.b.c.d()\n"
        "    make().load()\n"
        "    this.items.add(1)\n"
        "    val t: pkg.Type = z\n"
        "}\n");
    EXPECT_EQ(references_named(f, "x"), (Refs{{Absent{}, Kind::Name}}));
    EXPECT_EQ(references_named(f, "f"), (Refs{{Absent{}, Kind::Call}}));
    EXPECT_EQ(references_named(f, "n"), (Refs{{Absent{}, Kind::Name}}));
    // The label of a named argument is not a reference, while its value n is.
    EXPECT_TRUE(references_named(f, "count").empty());
    EXPECT_EQ(references_named(f, "transform"), (Refs{{Absent{}, Kind::CallableReference}}));
    // The name before the colons becomes the receiver, and it is also recorded as a reference in
    // its own right on the next line.
    EXPECT_EQ(references_named(f, "length"), (Refs{{Named{"String"}, Kind::CallableReference}}));
    EXPECT_EQ(references_named(f, "String"), (Refs{{Absent{}, Kind::Name}}));
    // Every step of a.b.c.d() is a reference of its own, with what stands before it as receiver: a
    // path for d and c, a single name for b and nothing for a. Only the last step is the call.
    EXPECT_EQ(references_named(f, "d"), (Refs{{Path{{"a", "b", "c"}}, Kind::Call}}));
    EXPECT_EQ(references_named(f, "c"), (Refs{{Path{{"a", "b"}}, Kind::Name}}));
    EXPECT_EQ(references_named(f, "b"), (Refs{{Named{"a"}, Kind::Name}}));
    EXPECT_EQ(references_named(f, "a"), (Refs{{Absent{}, Kind::Name}}));
    // When the receiver is itself a call, the name of the called function is kept, so a later
    // lookup can ask what make returns.
    EXPECT_EQ(references_named(f, "load"), (Refs{{CallResult{"make"}, Kind::Call}}));
    EXPECT_EQ(references_named(f, "make"), (Refs{{Absent{}, Kind::Call}}));
    EXPECT_EQ(references_named(f, "add"), (Refs{{Path{{"this", "items"}}, Kind::Call}}));
    // A qualified type has a path as its receiver even with one qualifier, unlike an expression,
    // where a single qualifier gives Named.
    EXPECT_EQ(references_named(f, "Type"), (Refs{{Path{{"pkg"}}, Kind::Type}}));
    // References are ordered by offset, and equal offsets are allowed.
    for (size_t i = 1; i < f.references.size(); ++i) EXPECT_LE(f.references[i - 1].offset, f.references[i].offset);
}

TEST(KotlinFacts, CommentsStringsAndSuspectLines) {
    const std::string text =
        "// class Ghost\n"
        "val s = \"text ${user.name} and $id\"\n";
    const auto f = facts_of(text);
    // An interpolated string is ordinary code for the grammar and must not mark its line as
    // suspect.
    EXPECT_TRUE(f.suspect_lines.empty());
    EXPECT_TRUE(references_named(f, "Ghost").empty());
    const size_t open = text.find('"');
    const size_t user = text.find("user");
    const size_t close_brace = text.find('}');
    const size_t id = text.find("id\"");
    const std::vector<std::pair<uint64_t, uint64_t>> spans = {
        {0, 14}, {open, user - 2}, {close_brace, id - 1}, {id + 2, id + 3}};
    // The "${", "}" and "$" stay inside the spans; the interpolated text does not.
    ASSERT_GE(f.non_code_spans.size(), 3u);
    // A span runs up to but not including its end. The comment takes bytes 0 to 13, so its span is
    // 0 to 14 and the line break stays outside.
    EXPECT_EQ(f.non_code_spans.front(), spans.front());
    // Names inside an interpolation are real code, so no span may cover the start of "user" or
    // "id". Both are recorded as references below.
    for (const auto& [start, end] : f.non_code_spans) {
        EXPECT_FALSE(start <= user && user < end);
        EXPECT_FALSE(start <= id && id < end);
    }
    EXPECT_EQ(references_named(f, "name"), (Refs{{Named{"user"}, Kind::Name}}));
    EXPECT_EQ(references_named(f, "user"), (Refs{{Absent{}, Kind::Name}}));
    EXPECT_EQ(references_named(f, "id"), (Refs{{Absent{}, Kind::Name}}));

    const auto broken = facts_of("package p\n\nclass Broken(\n");
    ASSERT_FALSE(broken.suspect_lines.empty());
    EXPECT_NE(std::find(broken.suspect_lines.begin(), broken.suspect_lines.end(), 3u), broken.suspect_lines.end());
    EXPECT_TRUE(std::is_sorted(broken.suspect_lines.begin(), broken.suspect_lines.end()));
    EXPECT_EQ(std::adjacent_find(broken.suspect_lines.begin(), broken.suspect_lines.end()), broken.suspect_lines.end());
}

TEST(KotlinFacts, Lookups) {
    const auto f = facts_of("class Node {\n  val a = 1\n  class Node {\n    val b = 2\n  }\n  val c = 3\n}\n");
    const KotlinDeclaration* inner = innermost_declaration_at_line(f.declarations, "Node", 4);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->start_line, 3u);
    EXPECT_EQ(innermost_declaration_at_line(f.declarations, "Node", 6)->start_line, 1u);
    EXPECT_EQ(innermost_declaration_at_line(f.declarations, "Node", 7)->start_line, 1u);
    EXPECT_EQ(innermost_declaration_at_line(f.declarations, "Node", 8), nullptr);
    EXPECT_EQ(innermost_declaration_at_line({}, "Node", 1), nullptr);

    // The numbers are the offset from which the binding is visible, then the start and the end of
    // its scope. At offset 30 both bindings apply, and the second wins with a scope of 35 bytes
    // against 100.
    const std::vector<KotlinLocalBinding> bindings = {{"x", {}, {}, 10, 0, 100}, {"x", {}, {}, 20, 15, 50}};
    EXPECT_EQ(innermost_local_binding(bindings, "x", 5), nullptr);       // not yet visible
    EXPECT_EQ(innermost_local_binding(bindings, "x", 12), &bindings[0]);
    EXPECT_EQ(innermost_local_binding(bindings, "x", 30), &bindings[1]);  // smaller scope
    EXPECT_EQ(innermost_local_binding(bindings, "x", 100), nullptr);      // scope end is exclusive
    EXPECT_EQ(innermost_local_binding(bindings, "y", 30), nullptr);

    for (std::string_view kind : {"class", "interface", "object", "companion", "typealias"}) {
        EXPECT_TRUE(is_kotlin_type_kind(kind));
    }
    // The test is on the exact kind word, so neither a capitalised form nor an empty one passes.
    for (std::string_view kind : {"fun", "property", "constructor", "Class", ""}) EXPECT_FALSE(is_kotlin_type_kind(kind));
}

TEST(KotlinFactsCache, LimitReplacementAndConfirmation) {
    // The cache is shared by the whole process, so entries left by other tests would upset the
    // counts below.
    clear_kotlin_facts_cache();
    const TSLanguage* language = grammar_language("kotlin");
    ASSERT_NE(language, nullptr);
    TreePtr tree = parse_with_deadline("kotlin", language, "");
    ASSERT_TRUE(tree);
    // Entries are told apart by their text, so one tree of an empty source serves for all of them.
    // The loop stops one short of the limit to check the counts on both sides of it.
    for (size_t i = 0; i < KOTLIN_FACTS_CACHE_MAX_ENTRIES - 1; ++i) {
        (void)extract_kotlin_facts(tree.get(), "// " + std::to_string(i));
    }
    EXPECT_EQ(kotlin_facts_cache_size(), 8191u);
    (void)extract_kotlin_facts(tree.get(), "// next");
    EXPECT_EQ(kotlin_facts_cache_size(), 8192u);
    (void)extract_kotlin_facts(tree.get(), "// one more");
    // The cache may fill up to its limit of 8192 exactly. The next new text empties it first, so
    // that text is the only entry left.
    EXPECT_EQ(kotlin_facts_cache_size(), 1u);

    // A hit hands out the stored facts; storing the same text again replaces them, and an old holder
    // keeps its copy intact.
    const std::string text = "package p\nclass K\n";
    // The text is not in the cache at this point, so this call has to work the facts out and store
    // them. The repeated call then returns the same object.
    SharedKotlinFacts first = kotlin_facts_for_source(text);
    ASSERT_TRUE(first);
    EXPECT_EQ(kotlin_facts_for_source(text), first);
    TreePtr k_tree = parse_with_deadline("kotlin", language, text);
    SharedKotlinFacts second = extract_kotlin_facts(k_tree.get(), text);
    // This compares pointers: extracting again made a new object. The last check of this test
    // compares the contents, which are equal.
    EXPECT_NE(second, first);
    EXPECT_EQ(kotlin_facts_for_source(text), second);
    EXPECT_EQ(first->package, "p");
    EXPECT_EQ(*first, *second);
}

TEST(KotlinFactsCache, ParseStrategyPrimesTheCache) {
    clear_kotlin_facts_cache();
    const std::string text = "package primed\n\nclass Primed {\n    fun go() {}\n}\n";
    parsers::TreeSitterStrategy strategy;
    auto path = std::make_shared<const std::string>("src/Primed.kt");
    ASSERT_FALSE(strategy.parse(path, text, test_requests::never_stops()).empty());
    // Parsing a file for its chunks also stores its facts, so a later lookup does not have to
    // parse the text again.
    EXPECT_EQ(kotlin_facts_cache_size(), 1u);
    SharedKotlinFacts facts = kotlin_facts_for_source(text);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->package, "primed");
    // The size is unchanged after the lookup, so it found the entry under the same text instead of
    // adding a second one.
    EXPECT_EQ(kotlin_facts_cache_size(), 1u);
}

}  // namespace
}  // namespace kotlin_test
}  // namespace quarvel
