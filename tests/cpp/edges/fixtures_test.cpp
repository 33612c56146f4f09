// Runs every declarative edge-builder case under tests/fixtures/edges/<builder>/<case>/ (format in
// tests/fixtures/edges/README.md): the named builder over the case's fragments, checked against the
// case's expected and forbidden edges and discovery lines.
#include "support/edge_fixture.hpp"

#include "git/source.hpp"
#include "util/request_services.hpp"

namespace quarvel::edges::fixture {
namespace {

class EdgeFixture : public ::testing::TestWithParam<Case> {};

TEST_P(EdgeFixture, Case) {
    const Case& c = GetParam();
    // A case that could not be read carries the reason in its error, so the test fails here with
    // that text instead of running a half-filled case.
    ASSERT_TRUE(c.error.empty()) << c.name << ": " << c.error;
    BuilderPtr builder = registered_builder(c.builder);
    ASSERT_TRUE(builder) << c.name << ": no registered builder is named \"" << c.builder << "\"";
    Materialized m = materialize(c);

    // Without limits the run has no budget that could cut a builder short, so a missing edge is
    // the builder's own doing.
    RequestPtr context = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    use_source(context->services, nullptr, m.root);
    RepoRoot root;
    if (c.with_root) root = std::string_view(m.root);

    const EdgeDict edges = builder->build(m.fragments, root, context->stop, context->services).by_id(m.fragments);
    check_edges(c, m, edges);
    check_discovery(c, m, *builder, *context);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "a/b-1" becomes
// "a_b_1". Names must still differ after this replacement.
std::string case_test_name(const ::testing::TestParamInfo<Case>& info) {
    std::string out;
    for (char ch : info.param.name) out.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, EdgeFixture, ::testing::ValuesIn(load_all_cases()), case_test_name);

// An empty list would leave EdgeFixture with nothing to run, so emptiness has to fail in a test of
// its own.
TEST(EdgeFixtureFormat, EveryCaseReads) {
    const std::vector<Case> cases = load_all_cases();
    EXPECT_FALSE(cases.empty());
    for (const Case& c : cases) EXPECT_TRUE(c.error.empty()) << c.name << ": " << c.error;
}

}  // namespace
}  // namespace quarvel::edges::fixture
