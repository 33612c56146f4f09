// Shell discovery: the files a changed script sources or runs, for scripts named by extension and for
// extension-less files whose shebang names bash; any other changed file proposes nothing, whatever its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edges/base.hpp"
#include "edges/semantic/shell.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges {
namespace shell_test {
namespace {

TEST(ShellDiscovery, ScriptsByExtensionOrShebangOnly) {
    FileTextCache cache;
    cache.emplace("ci/build.sh", "source ./ci/env.sh\n");
    cache.emplace("tools/deploy", "#!/bin/bash\nsource ./tools/common.sh\n");
    cache.emplace("tools/notes", "source ./tools/ignored.sh\n");          // no shebang
    cache.emplace("app/main.py", "#!/bin/bash\nsource ./app/setup.sh\n");  // an extension decides
    cache.emplace("Makefile", "#!/bin/bash\nsource ./make.sh\n");           // a name decides
    cache.emplace("ci/env.sh", "X=1\n");
    cache.emplace("tools/common.sh", "Y=1\n");
    cache.emplace("tools/ignored.sh", "Z=1\n");
    cache.emplace("app/setup.sh", "W=1\n");
    cache.emplace("make.sh", "V=1\n");
    const std::vector<std::string> changed = {"ci/build.sh", "tools/deploy", "tools/notes", "app/main.py",
                                              "Makefile"};
    const std::vector<std::string> candidates = {"ci/env.sh", "tools/common.sh", "tools/ignored.sh", "app/setup.sh",
                                                 "make.sh"};
    EXPECT_EQ(proposed_paths(ShellEdgeBuilder().discover_related_files(changed, candidates, std::nullopt, &cache,
                                                                       test_requests::never_stops(),
                                                                       test_requests::outside_request().services)),
              (std::vector<std::string>{"ci/env.sh", "tools/common.sh"}));
}

}  // namespace
}  // namespace shell_test
}  // namespace quarvel::edges
