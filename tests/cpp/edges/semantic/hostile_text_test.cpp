// Texts that once made a builder's pattern run into PCRE2's limits, which then ended the builder's scan of
// the file: what follows the hostile part is still read. And the facts that the patterns rewritten for
// linear time read must be the ones they read before on ordinary code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "edges/semantic/cfamily.hpp"
#include "edges/semantic/dotnet.hpp"
#include "edges/semantic/elixir.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/semantic/swift.hpp"
#include "support/graph_fixture.hpp"
#include "support/test_request.hpp"
#include "util/request_services.hpp"

namespace quarvel::edges {
namespace hostile_text_test {
namespace {

Fragment with_text(const std::string& path, std::string text) {
    Fragment f = testing::make_fragment(path, 1, 1, FragmentKind::Chunk);
    f.content = make_shared_string(std::move(text));
    f.identifiers = identifier_set(f.content_view(), FRAGMENT_IDENTIFIER_MIN_LEN);
    return f;
}

std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}
using Names = std::vector<std::string>;

// A class head followed by thousands of blank lines and a brace (no declaration where the blank lines
// end): the classes after them are still declared, so a file naming one links to the file declaring it.
TEST(HostileText, DotNetClassesAfterManyBlankLinesAreDeclared) {
    std::vector<Fragment> fragments;
    fragments.push_back(with_text("/r/Shop/Head.cs", "public class Head\n" + std::string(5000, '\n') +
                                                         "{\n}\npublic sealed class OrderLedger { }\n"));
    fragments.push_back(with_text("/r/App/Main.cs", "class Main { OrderLedger ledger; }\n"));
    const EdgeDict edges = DotNetEdgeBuilder()
                               .build(fragments, std::string_view("/r"), test_requests::never_stops(),
                                      test_requests::outside_request().services)
                               .by_id(fragments);
    EXPECT_TRUE(edges.contains(EdgeKey{fragments[1].id, fragments[0].id}));
}

// A chain "A.A.A..." of 100,000 links: the module named after it is still referenced.
TEST(HostileText, ElixirModuleReferenceAfterALongChain) {
    std::vector<Fragment> fragments;
    std::string chain;
    for (int i = 0; i < 100'000; ++i) chain += "A.";
    fragments.push_back(with_text("/r/lib/caller.ex", "x = " + chain + "\nLedgerStore.fetch(1)\n"));
    fragments.push_back(with_text("/r/lib/ledger_store.ex", "defmodule LedgerStore do\nend\n"));
    const EdgeDict edges = ElixirEdgeBuilder()
                               .build(fragments, std::string_view("/r"), test_requests::never_stops(),
                                      test_requests::outside_request().services)
                               .by_id(fragments);
    EXPECT_TRUE(edges.contains(EdgeKey{fragments[0].id, fragments[1].id}));
}

// The declarations the rewritten patterns read where white space or modifiers run over lines, or stand
// where a rewrite could have changed the match.
TEST(HostileText, RewrittenPatternsReadOrdinaryCodeAsBefore) {
    // Modifiers and keyword on separate lines, blank lines before a declaration, no space after a modifier.
    EXPECT_EQ(sorted(swift_declared_names("\n\n   \n  public\n\n  func spaced()\nopen final class Boxed: X {}\n"
                                          "privatefunc glued()\n  static func twice()\n")),
              (Names{"Boxed", "glued", "spaced", "twice"}));
    const std::vector<std::pair<std::string, Names>> bases = {
        {"class A<T>  \n  : Base\n", {"Base"}},
        {"class A\n\n:\n\n Base, IOther\n", {"Base", "IOther"}},
        {"interface IShape: IDrawable\n", {"IDrawable"}},
    };
    for (const auto& [text, names] : bases) EXPECT_EQ(sorted(dotnet_base_type_names(text)), names) << text;
    // A return type on its own line, as GNU style writes it, and a long prefix of words.
    EXPECT_EQ(sorted(c_defined_function_names("static int\nparse_line(char *s) {\n}\n"
                                              "static inline const unsigned long long int *widest(void) {\n}\n")),
              (Names{"parse_line", "widest"}));
    EXPECT_EQ(sorted(jvm_declared_type_names("@Deprecated\npublic\nabstract class Multi {}\n"
                                             "public static final class Inner {}\n",
                                             "A.java")),
              (Names{"Inner", "Multi"}));
}

}  // namespace
}  // namespace hostile_text_test
}  // namespace quarvel::edges
