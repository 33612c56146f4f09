// Keeps the machine's git configuration out of every git command the tests run, the engine's own children
// included: before any test (or any test's static set-up) runs, the process takes an empty user
// configuration, no system configuration, an empty folder as XDG_CONFIG_HOME (git's user attributes and
// excludes files live there) and an identity of its own. A test that is about the user's configuration
// sets its own for its scope (support/env_guard.hpp). Linked into every test binary.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quarvel::testing_support {
namespace {

namespace fs = std::filesystem;

class HiddenGitConfiguration {
public:
    HiddenGitConfiguration() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quarvel-gtest-config-XXXXXX";
        if (::mkdtemp(tmpl.data())) folder_ = tmpl;
        // Without a folder of its own, one that cannot exist: git reads nothing under it.
        ::setenv("XDG_CONFIG_HOME", folder_.empty() ? "/dev/null" : folder_.c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::unsetenv("GIT_CONFIG_SYSTEM");
        ::setenv("GIT_AUTHOR_NAME", "T", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "T", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
    }
    ~HiddenGitConfiguration() {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    HiddenGitConfiguration(const HiddenGitConfiguration&) = delete;
    HiddenGitConfiguration& operator=(const HiddenGitConfiguration&) = delete;

private:
    std::string folder_;
};

// Constructed before main (gtest_main) runs the tests.
const HiddenGitConfiguration hidden;

}  // namespace
}  // namespace quarvel::testing_support
