// The record build_impact leaves for the hook: filed only when the change pending after the analysis is the
// one taken before it, with the request's own context installed (whose kept git answers must not stand in
// for the check afterwards).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "hook/review_record.hpp"
#include "hook/state.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace review_record_test {
namespace {

namespace fs = std::filesystem;
using git::testing::sh;
using git::testing::TempDir;
using git::testing::write_file;
using quarvel::testing::ScopedEnv;

ImpactReport some_report() {
    ImpactReport report;
    report.empty = false;
    report.name = "r";
    report.changed_files = {"a.py"};
    return report;
}

TEST(ReviewRecord, FiledOnlyForTheChangeStillPending) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> during_analysis;
        bool filed;
    };
    const Case cases[] = {
        {"nothing moved", [](const fs::path&) {}, true},
        {"another tracked file edited", [](const fs::path& r) { write_file(r / "b.py", "def b():\n    return 3\n"); }, false},
        {"the analysed file edited again", [](const fs::path& r) { write_file(r / "a.py", "def a():\n    return 9\n"); }, false},
        {"a new untracked file", [](const fs::path& r) { write_file(r / "c.py", "def c():\n    return 4\n"); }, false},
        {"the change staged and committed", [](const fs::path& r) { sh(r, "git add -A && git commit -qm more"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        ScopedEnv cache{"QUARVEL_CACHE_DIR", state.str()};
        ScopedEnv no_marker{"QUARVEL_NO_MARKER", std::nullopt};
        TempDir dir;
        const fs::path repo = fs::canonical(dir.path());
        sh(repo, "git init -q -b main . && printf 'def a():\\n    return 1\\n' > a.py && "
                 "printf 'def b():\\n    return 2\\n' > b.py && git add . && git commit -qm init");
        write_file(repo / "a.py", "def a():\n    return 5\n");

        // One request: its run answers for the identity, the analysis and the record.
        const RequestPtr run = request_for_timeout(60);
        const std::optional<ChangeUnderReview> reviewed = change_under_review(git::git_of(*run), repo.string(), "HEAD");
        ASSERT_TRUE(reviewed.has_value());
        c.during_analysis(repo);
        record_reviewed_change(*reviewed, some_report(), stop_of(run));
        EXPECT_EQ(hook::read_review_record("id-" + reviewed->identity, hook::STATE_FRESH_SECS).has_value(), c.filed);
    }
}

}  // namespace
}  // namespace review_record_test
}  // namespace quarvel::impact
