// What the tests of a road on small real git repositories share: the temporary folder and the git helpers
// (support/git_test_support.hpp), the path values of support/path_test_support.hpp and `V`, a list of
// texts. A test file says `using namespace quarvel::repo_fixture;` inside its own namespace.
#pragma once

#include <string>
#include <vector>

#include "support/git_test_support.hpp"
#include "support/path_test_support.hpp"

namespace quarvel::repo_fixture {

using namespace quarvel::test_paths;

using git::testing::commit_all;
using git::testing::GitStandIn;
using git::testing::init_repo;
using git::testing::sh;
using git::testing::shell_quote;
using git::testing::TempDir;
using git::testing::write_file;
using V = std::vector<std::string>;

}  // namespace quarvel::repo_fixture
