// The JVM builder reads the words of every fragment with one walk: a line declaring a variable with a
// non-ASCII name adds no word any step reads, so the fragments with it draw the same edges as without it.
#include "edges/semantic/jvm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"

namespace quarvel::edges {
namespace jvm_test {
namespace {

// Builds one small set of Java fragments twice, the second time with a line declaring a non-ASCII
// variable added to each text, and requires the same edges from both runs. The table of specs
// feeds a helper that makes the fragments, runs the JVM builder and returns its edges sorted; the
// test compares the two lists.
struct Spec {
    const char* path;
    uint32_t start;
    uint32_t end;
    FragmentKind kind;
    const char* symbol;
    const char* text;
};

// The first two rows overlap on purpose of the data: the class text contains the method price,
// which is also a fragment of its own. Its return expression packs in the call forms that are easy
// to misread: a line break before "(", spaces around the dot, names behind "$" or a digit, and
// calls inside a string and a comment.
const Spec SHOP[] = {
    {"/r/a/Shop.java", 1, 40, FragmentKind::Class, "Shop",
     "package a;\nimport b.Helper;\npublic class Shop extends Base implements Priced {\n"
     "  int price(String name) {\n"
     "    String label = \"discount(name)\"; // total(x) in a comment\n"
     "    return base(discount(name)) + this.total(x) + $qux(1) + Shop.bar (2) + foo\n"
     "      (3) + new Helper().barx(1) + x.  barx(2) + helper . runit (3) + 9abc(1) + _under(2);\n"
     "  }\n}\n"},
    {"/r/a/Shop.java", 4, 8, FragmentKind::Function, "price",
     "  int price(String name) {\n"
     "    String label = \"discount(name)\"; // total(x) in a comment\n"
     "    return base(discount(name)) + this.total(x) + $qux(1) + Shop.bar (2) + foo\n"
     "      (3) + new Helper().barx(1) + x.  barx(2) + helper . runit (3) + 9abc(1) + _under(2);\n"
     "  }\n"},
    {"/r/a/Shop.java", 10, 12, FragmentKind::Function, "base", "  int base(int v) {\n    return total(v) + price(\"x\");\n  }\n"},
    {"/r/a/Shop.java", 13, 14, FragmentKind::Function, "discount", "  int discount(int v) { return v; }\n"},
    {"/r/a/Shop.java", 15, 16, FragmentKind::Function, "total", "  int total(int v) { return foo(v); }\n"},
    {"/r/a/Shop.java", 17, 18, FragmentKind::Function, "foo", "  int foo(int v) { return _under(v) + qux(v); }\n"},
    {"/r/a/Shop.java", 19, 20, FragmentKind::Function, "qux", "  int qux(int v) { return v; }\n"},
    {"/r/a/Shop.java", 21, 22, FragmentKind::Function, "_under", "  int _under(int v) { return v; }\n"},
    {"/r/a/Shop.java", 23, 24, FragmentKind::Function, "bar", "  static int bar(int v) { return v; }\n"},
    {"/r/b/Helper.java", 1, 20, FragmentKind::Class, "Helper",
     "package b;\npublic class Helper extends Base {\n  int barx(int v) { return runit(v); }\n}\n"},
    {"/r/b/Helper.java", 3, 3, FragmentKind::Function, "barx", "  int barx(int v) { return runit(v); }\n"},
    {"/r/b/Helper.java", 4, 4, FragmentKind::Function, "runit", "  int runit(int v) { return v; }\n"},
    {"/r/b/Base.java", 1, 3, FragmentKind::Class, "Base", "package b;\npublic abstract class Base {\n}\n"},
    {"/r/b/Priced.java", 1, 3, FragmentKind::Interface, "Priced", "package b;\npublic interface Priced {\n}\n"},
};

// Path, line range, kind and symbol are the same for both values of the flag, so a difference in
// the result can come only from the added text.
std::vector<EdgeEntry> edges_of(bool pattern_road) {
    std::vector<Fragment> fragments;
    for (const Spec& s : SHOP) {
        Fragment f = testing::make_fragment(s.path, s.start, s.end, s.kind, 10, std::string(s.symbol));
        f.content = make_shared_string(std::string(s.text) + (pattern_road ? "  int \xc3\xa9;\n" : ""));
        fragments.push_back(std::move(f));
    }
    // The request has to stay alive during the build, which is handed its stop and services; the
    // local pointer holds it until the function returns.
    auto ctx = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt,
                                            nullptr);
    return sorted_edges(JVMEdgeBuilder().build(fragments, std::nullopt, ctx->stop, ctx->services).by_id(fragments));
}

TEST(JVMBuilderTest, WordWalksDrawThePatternsEdges) {
    const std::vector<EdgeEntry> walked = edges_of(false);
    // Without this floor, two empty lists would compare equal and the test would pass with nothing
    // drawn.
    EXPECT_GT(walked.size(), 20u);
    EXPECT_EQ(walked, edges_of(true));
}

}  // namespace
}  // namespace jvm_test
}  // namespace quarvel::edges
