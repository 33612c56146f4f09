// Builders whose edges are the product of two fragment lists: up to MAX_PRODUCT_PAIRS pairs the product is
// linked whole, past it each builder links its bounded part (the declarative cases under
// tests/fixtures/edges hold the small products).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edges/semantic/dotnet.hpp"
#include "edges/semantic/prisma.hpp"
#include "edges/semantic/terraform.hpp"
#include "edges/weights.hpp"
#include "support/git_test_support.hpp"
#include "support/graph_fixture.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges {
namespace product_bound_test {
namespace {

Fragment with_text(const std::string& path, uint32_t line, std::string text) {
    Fragment f = testing::make_fragment(path, line, line, FragmentKind::Chunk);
    f.content = make_shared_string(std::move(text));
    f.identifiers = identifier_set(f.content_view(), FRAGMENT_IDENTIFIER_MIN_LEN);
    return f;
}

// Lists of SIDE fragments make a product at the bound; one more fragment takes it past.
constexpr uint32_t SIDE = 32;
static_assert(uint64_t{SIDE} * SIDE == MAX_PRODUCT_PAIRS);

bool linked(const EdgeDict& edges, const Fragment& from, const Fragment& to) {
    return edges.contains(EdgeKey{from.id, to.id});
}

TEST(ProductBoundTest, BoundIsOnTheProduct) {
    EXPECT_TRUE(product_within_bound(SIDE, SIDE));
    EXPECT_FALSE(product_within_bound(SIDE, SIDE + 1));
    EXPECT_TRUE(product_within_bound(1, MAX_PRODUCT_PAIRS));
    EXPECT_FALSE(product_within_bound(MAX_PRODUCT_PAIRS + 1, 1));
    EXPECT_TRUE(product_within_bound(0, UINT64_MAX));
    EXPECT_FALSE(product_within_bound(UINT64_MAX, UINT64_MAX));
}

// Client fragments naming one model each, and a schema of one model per fragment: SIDE x SIDE links every
// client fragment to every model; one model more links each to the model it names.
TEST(ProductBoundTest, PrismaClientsReachEveryModelUpToTheBound) {
    for (const uint32_t models : {SIDE, SIDE + 1}) {
        std::vector<Fragment> fragments;
        for (uint32_t m = 0; m < models; ++m)
            fragments.push_back(
                with_text("/r/prisma/schema.prisma", m + 1, "model Model" + std::to_string(m) + " {\n}\n"));
        for (uint32_t c = 0; c < SIDE; ++c)
            fragments.push_back(with_text("/r/src/c" + std::to_string(c) + ".ts", 1,
                                          "prisma.model" + std::to_string(c) + ".findMany()\n"));
        const EdgeDict edges =
            PrismaEdgeBuilder().build(fragments, std::string_view("/r"), test_requests::never_stops(), test_requests::outside_request().services).by_id(fragments);
        const Fragment& client3 = fragments[models + 3];
        const bool whole = models == SIDE;
        EXPECT_TRUE(linked(edges, client3, fragments[3])) << models;
        EXPECT_EQ(linked(edges, client3, fragments[5]), whole) << models;
        EXPECT_EQ(edges.at(EdgeKey{client3.id, fragments[3].id}), edge_weight("prisma_client").weight);
    }
}

// A namespace declared by one fragment in each of n files (more than the eight files a bounded namespace
// may span): up to SIDE declarers they are tied with each other, past it not at all; a partial type of n
// parts links every pair up to SIDE parts, past it each part with the first few only.
TEST(ProductBoundTest, DotNetNamespacesAndPartialTypesUpToTheBound) {
    for (const uint32_t n : {SIDE, SIDE + 1}) {
        std::vector<Fragment> fragments;
        for (uint32_t i = 0; i < n; ++i)
            fragments.push_back(with_text("/r/Core/Part" + std::to_string(i) + ".cs", 1,
                                          "namespace Shop.Core\n{\n    public partial class Order { }\n}\n"));
        fragments.push_back(with_text("/r/App/Main.cs", 1, "using Shop.Core;\n"));
        const EdgeDict edges =
            DotNetEdgeBuilder().build(fragments, std::string_view("/r"), test_requests::never_stops(), test_requests::outside_request().services).by_id(fragments);
        const bool whole = n == SIDE;
        const Fragment& main = fragments.back();
        // One importing fragment with n declarers stays within the bound either way.
        EXPECT_TRUE(linked(edges, main, fragments[30])) << n;
        // Declarers with each other: the partial parts link the first eight with all, the namespace nothing.
        EXPECT_TRUE(linked(edges, fragments[2], fragments[30])) << n;
        EXPECT_EQ(linked(edges, fragments[20], fragments[30]), whole) << n;
        EXPECT_EQ(linked(edges, fragments[30], fragments[20]), whole) << n;
    }
}

// A module source whose directory holds n fragments: up to the bound it reaches each of them, past it the
// file's representative only.
TEST(ProductBoundTest, TerraformModuleSourceReachesEveryFragmentUpToTheBound) {
    git::testing::TempDir d;
    git::testing::write_file(d.path() / "modules/net/main.tf", "variable \"x\" {}\n");
    git::testing::write_file(d.path() / "main.tf", "module \"net\" {\n  source = \"./modules/net\"\n}\n");
    for (const uint64_t n : {MAX_PRODUCT_PAIRS, MAX_PRODUCT_PAIRS + 1}) {
        std::vector<Fragment> fragments;
        fragments.push_back(with_text(d.str() + "/main.tf", 1, "module \"net\" {\n  source = \"./modules/net\"\n}\n"));
        for (uint32_t i = 0; i < n; ++i)
            fragments.push_back(with_text(d.str() + "/modules/net/main.tf", i + 1, "# line\n"));
        fragments.back().token_count = 50;  // the representative
        const EdgeDict edges =
            TerraformEdgeBuilder().build(fragments, std::string_view(d.str()), test_requests::never_stops(), test_requests::outside_request().services).by_id(fragments);
        const bool whole = n == MAX_PRODUCT_PAIRS;
        EXPECT_TRUE(linked(edges, fragments[0], fragments.back())) << n;
        EXPECT_EQ(linked(edges, fragments[0], fragments[1]), whole) << n;
        EXPECT_EQ(edges.size(), whole ? 2 * n : 2u) << n;
    }
}

}  // namespace
}  // namespace product_bound_test
}  // namespace quarvel::edges
