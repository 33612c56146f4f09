// Test edges: each test file to the files its name points at (stronger when it also imports their
// module), and each such file back to the test; discovery proposes the tests of changed files and the
// subjects of changed tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edges/base.hpp"

namespace quarvel::edges {

// The lower-cased stem a test file's stem names ("test_foo", "FooTest", "foo.spec.stories" -> "foo"), or
// none.
[[nodiscard]] std::optional<std::string> test_file_pairing(std::string_view stem);

// A test file: is_test_path, or an extension marked `Mark::test` (Perl's ".t").
[[nodiscard]] bool is_test_file(std::string_view path);

class TestEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "test_edge"; }
    [[nodiscard]] std::string name() const override { return builder_name("TestEdgeBuilder"); }
};

}  // namespace quarvel::edges
