// The Kotlin declaration node helpers over real trees of the pinned Kotlin grammar.
#include "facts/kotlin_decl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "parsers/grammar_registry.hpp"

namespace quarvel {
namespace kotlin_decl_test {
namespace {

// Keeps a snippet and its syntax tree side by side, because a tree node carries only byte offsets
// and the helpers under test need the text to read names from them. Each test parses one or more
// snippets, picks nodes out by grammar kind and position, and compares what the helpers say with a
// fixed expectation. Nodes point into the tree, so they may be used only while their Parsed object
// lives.
struct Parsed {
    std::string text;
    TreePtr tree;

    // The text is moved into the member first and the member is what gets parsed. Parsing the
    // argument in the body would read a moved-from string.
    explicit Parsed(std::string source) : text(std::move(source)) {
        tree = parse_with_deadline("kotlin", grammar_language("kotlin"), text);
    }

    // Nodes of `kind` in document order.
    std::vector<TSNode> all(std::string_view kind) const {
        std::vector<TSNode> out;
        // Held in a std::function because a lambda cannot call itself by name. A node is recorded
        // before its children are visited, so an outer declaration comes ahead of the ones nested
        // in it, and the tests index the result on that basis.
        std::function<void(TSNode)> visit = [&](TSNode node) {
            if (node_kind(node) == kind) out.push_back(node);
            for (TSNode child : node_children(node)) visit(child);
        };
        visit(ts_tree_root_node(tree.get()));
        return out;
    }
    TSNode first(std::string_view kind) const {
        auto nodes = all(kind);
        // An EXPECT, since the fatal ASSERT macros need a function that returns void. When nothing
        // matches, the failure is recorded and a zeroed node is returned instead of reading the
        // front of an empty vector.
        EXPECT_FALSE(nodes.empty()) << kind;
        return nodes.empty() ? TSNode{} : nodes.front();
    }
};

std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("<none>"); }

TEST(KotlinDecl, KindWordsAndNames) {
    struct Case {
        std::string source;
        std::string node_kind;
        std::string kind_word;
        std::string name;
    };
    // The less obvious rows: a companion without a name reads as "Companion", a secondary
    // constructor takes the name of its class, backquotes are dropped from a name, and a
    // destructuring declaration is a property without a name.
    const std::vector<Case> cases = {
        {"interface Foo\n", "class_declaration", "interface", "Foo"},
        {"enum class Color { RED }\n", "class_declaration", "class", "Color"},
        {"data class P(val x: Int)\n", "class_declaration", "class", "P"},
        {"object Registry\n", "object_declaration", "object", "Registry"},
        {"typealias Id = String\n", "type_alias", "typealias", "Id"},
        {"class A { companion object { } }\n", "companion_object", "companion", "Companion"},
        {"class A { companion object Factory { } }\n", "companion_object", "companion", "Factory"},
        {"class Box { constructor(x: Int) { } }\n", "secondary_constructor", "constructor", "Box"},
        {"fun Widget.draw(): Unit { }\n", "function_declaration", "fun", "draw"},
        {"fun `weird name`() = 1\n", "function_declaration", "fun", "weird name"},
        {"val size: Int = 1\n", "property_declaration", "property", "size"},
        {"fun f() { val (a, b) = pair }\n", "property_declaration", "property", "<none>"},
    };
    for (const auto& c : cases) {
        Parsed p(c.source);
        // Stops here on a failed parse, since looking for nodes would ask a null tree for its
        // root.
        ASSERT_TRUE(p.tree) << c.source;
        TSNode node = p.first(c.node_kind);
        EXPECT_EQ(opt(kotlin_declaration_kind(node)), c.kind_word) << c.source;
        EXPECT_EQ(opt(kotlin_declaration_name(node, p.text)), c.name) << c.source;
    }
    // The root of a file is not a declaration, so it has no kind word.
    Parsed p("import a.b\n");
    EXPECT_FALSE(kotlin_declaration_kind(ts_tree_root_node(p.tree.get())).has_value());
}

TEST(KotlinDecl, PropertiesRunOverTheirAccessors) {
    Parsed p(
        "class A {\n"
        "    var size: Int\n"
        "        get() = 1\n"
        "        set(v) {\n"
        "        }\n"
        "    val plain = 2\n"
        "}\n");
    auto props = p.all("property_declaration");
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(kotlin_declaration_lines(props[0]).end_line, 5u);
    EXPECT_EQ(kotlin_declaration_lines(props[1]).end_line, 6u);
    // With no accessor after it, the property ends exactly where its own node ends.
    EXPECT_EQ(kotlin_declaration_lines(props[1]).end_byte, ts_node_end_byte(props[1]));
}

TEST(KotlinDecl, LocalityOfDeclarations) {
    Parsed p(
        "val top = 1\n"
        "class A {\n"
        "    val member = 1\n"
        "    init { val inInit = 1 }\n"
        "    val g: Int get() { val inGetter = 1; return inGetter }\n"
        "    fun f() {\n"
        "        val inBody = 1\n"
        "        run { val inLambda = 1 }\n"
        "        class Local { val localMember = 1 }\n"
        "        val o = object { val inObject = 1 }\n"
        "    }\n"
        "}\n"
        "enum class E { X; val inEnum = 1 }\n");
    std::vector<std::pair<std::string, bool>> seen;
    // Nodes arrive parent first, which is why "o" is expected before "inObject", the property
    // inside its initializer.
    for (TSNode node : p.all("property_declaration")) {
        seen.emplace_back(std::string(opt(kotlin_declaration_name(node, p.text))), kotlin_ancestor_test(node));
    }
    // The nearest enclosing construct decides. An init block, getter, function body or lambda
    // makes a property local, while a class, object or enum body makes it a member again, even
    // deep inside a function: "inBody" is local, "localMember" is not.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"top", false},   {"member", false}, {"inInit", true},     {"g", false},      {"inGetter", true},
        {"inBody", true}, {"inLambda", true}, {"localMember", false}, {"o", true}, {"inObject", false},
        {"inEnum", false},
    };
    EXPECT_EQ(seen, expected);
    // A class declared inside a function body is local; the root has no parent.
    EXPECT_TRUE(kotlin_ancestor_test(p.all("class_declaration")[1]));
    EXPECT_FALSE(kotlin_ancestor_test(ts_tree_root_node(p.tree.get())));
}

TEST(KotlinDecl, LocalFunctions) {
    // The grammar reads the body of a class that delegates, and of one whose head has a modifier it does not
    // know, as a lambda given to an expression: their functions are members.
    Parsed p(
        "fun top() {\n"
        "    fun inBody() {}\n"
        "    run { fun inLambda() {} }\n"
        "    class Local { fun localMember() {} }\n"
        "}\n"
        "class A {\n"
        "    init { fun inInit() {} }\n"
        "    fun member() = run { fun inExpressionBody() {} }\n"
        "    val handler = { fun inInitializer() {} }\n"
        "    val o = object { fun inObject() {} }\n"
        "}\n"
        "class D(val c: C) : C by c {\n"
        "    fun delegating() {\n"
        "        fun inDelegating() {}\n"
        "    }\n"
        "}\n"
        "@Suppress(\"x\")\npublic actual open class Node {\n"
        "    private val next = atomic<Any>(this)\n"
        "    public actual fun actualMember() {}\n"
        "}\n");
    std::vector<std::pair<std::string, bool>> seen;
    for (TSNode node : p.all("function_declaration")) {
        std::vector<TSNode> ancestors;
        // Climbing from the function gathers the nearest parent first and stops at the null parent
        // above the root. The function's own node is left out.
        for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up)) ancestors.push_back(up);
        // Reversed so that the list handed to kotlin_local_function runs from the root down to the
        // direct parent.
        std::reverse(ancestors.begin(), ancestors.end());
        seen.emplace_back(std::string(opt(kotlin_declaration_name(node, p.text))), kotlin_local_function(ancestors));
    }
    // "delegating" and "actualMember" must come out as members although the grammar puts them in a
    // lambda, while "inDelegating", one function deeper, is still local.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"top", false},          {"inBody", true},           {"inLambda", true},      {"localMember", false},
        {"inInit", true},        {"member", false},          {"inExpressionBody", true}, {"inInitializer", true},
        {"inObject", false},     {"delegating", false},      {"inDelegating", true},  {"actualMember", false},
    };
    EXPECT_EQ(seen, expected);
}

TEST(KotlinDecl, TypesCallsAnnotationsAndVisibility) {
    Parsed p(
        "@Inject @field:Named(\"x\") private val a: Map<String, List<Int>> = load(1)\n"
        "internal val b: Widget? = repo.load(id)\n"
        "val c = a.b.load()\n"
        "fun Widget.draw(): Unit { }\n"
        "fun make(): pkg.Thing<T> = TODO()\n");
    auto props = p.all("property_declaration");
    ASSERT_EQ(props.size(), 3u);
    // The declared type is reduced to its simple name: type arguments, the nullable mark and a
    // package qualifier are all dropped, so Map<String, List<Int>> gives "Map" and Widget? gives
    // "Widget".
    EXPECT_EQ(opt(kotlin_declared_type(props[0], p.text)), "Map");
    EXPECT_EQ(opt(kotlin_declared_type(props[1], p.text)), "Widget");
    EXPECT_EQ(opt(kotlin_declared_type(props[2], p.text)), "<none>");
    EXPECT_EQ(kotlin_initializer_call(props[0], p.text), (KotlinInitializerCall{"load", std::nullopt}));
    EXPECT_EQ(kotlin_initializer_call(props[1], p.text), (KotlinInitializerCall{"load", std::string("repo")}));
    // The receiver may be at most one plain name. In a.b.load() it has two parts, so no call is
    // reported.
    EXPECT_FALSE(kotlin_initializer_call(props[2], p.text).has_value());

    auto functions = p.all("function_declaration");
    ASSERT_EQ(functions.size(), 2u);
    // For an extension function the type is that of its receiver, Widget, and not the return type
    // Unit.
    EXPECT_EQ(opt(kotlin_declared_type(functions[0], p.text)), "Widget");
    EXPECT_EQ(opt(kotlin_declared_type(functions[1], p.text)), "Thing");
    EXPECT_FALSE(kotlin_initializer_call(functions[0], p.text).has_value());

    auto modifiers = p.all("modifiers");
    ASSERT_GE(modifiers.size(), 2u);
    // Annotation names come in source order, and a use-site target such as "field:" is not part of
    // the name.
    EXPECT_EQ(kotlin_annotation_names(modifiers[0], p.text), (std::vector<std::string_view>{"Inject", "Named"}));
    EXPECT_EQ(kotlin_visibility_of_modifiers(modifiers[0], p.text), KotlinVisibility::Private);
    EXPECT_EQ(kotlin_visibility_of_modifiers(modifiers[1], p.text), KotlinVisibility::Internal);
}

TEST(KotlinDecl, WordsDottedNamesAndNormalizedText) {
    Parsed p("private inner class A\nabstract class inner_helper\nclass innermost\nclass Inner\n");
    auto classes = p.all("class_declaration");
    ASSERT_EQ(classes.size(), 4u);
    // Matching is by whole word and respects case, so "innermost" and "Inner" do not count.
    EXPECT_TRUE(contains_word(classes[0], p.text, "inner"));
    EXPECT_TRUE(contains_word(classes[1], p.text, "inner"));  // the underscore separates pieces
    EXPECT_FALSE(contains_word(classes[2], p.text, "inner"));
    EXPECT_FALSE(contains_word(classes[3], p.text, "inner"));

    Parsed imports("package com.example.ui\nimport com.`fun`.Thing\n");
    auto identifiers = imports.all("identifier");
    ASSERT_EQ(identifiers.size(), 2u);
    // The parts are joined with dots and lose their backquotes, so com.`fun`.Thing reads as
    // com.fun.Thing.
    EXPECT_EQ(dotted_identifier_text(identifiers[0], imports.text), "com.example.ui");
    EXPECT_EQ(dotted_identifier_text(identifiers[1], imports.text), "com.fun.Thing");

    const std::string text = "fun  f(\n     x: Int\n)";
    // Each run of white space, line breaks included, becomes a single space.
    EXPECT_EQ(normalized_source_text(text, 0, text.size()), "fun f( x: Int )");
    // Offset 5 is the "f" after the two spaces, and an end beyond the text is cut back to its
    // size.
    EXPECT_EQ(normalized_source_text(text, 5, 1000), "f( x: Int )");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, which takes three bytes, rather than
    // making the whole text absent.
    EXPECT_EQ(normalized_source_text("a\xff b", 0, 4), "a\xEF\xBF\xBD b");
    EXPECT_EQ(normalized_source_text("  ", 0, 2), "");
}

TEST(KotlinDecl, SmallReaders) {
    Parsed p("class Box<T>(val v: T)\n");
    TSNode cls = p.first("class_declaration");
    auto id = child_of_kind(cls, "type_identifier");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(opt(node_source_text(*id, p.text)), "Box");
    EXPECT_FALSE(child_of_kind(cls, "no_such_kind").has_value());
    EXPECT_EQ(opt(kotlin_simple_name(cls, p.text)), "Box");
    // The class's own name is a bare type_identifier and not a user_type, so the first type found
    // is the T of the parameter.
    EXPECT_EQ(opt(first_user_type_name(cls, p.text)), "T");

    // Text that is not valid UTF-8 reads as absent.
    std::string bad = "class B\xff\xfe\n";
    Parsed q(bad);
    EXPECT_FALSE(node_source_text(ts_tree_root_node(q.tree.get()), q.text).has_value());
}

}  // namespace
}  // namespace kotlin_decl_test
}  // namespace quarvel
