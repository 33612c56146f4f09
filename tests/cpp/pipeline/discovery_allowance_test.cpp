// Discovery's allowance over a whole scoring pass: what it leaves out is recorded, and what the change
// includes stays.
#include "pipeline/scoring_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "discovery/ranking.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/limits_report.hpp"

namespace quarvel {
namespace discovery_allowance_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using testing::ScopedEnv;

// A changed C file, the header it includes, and more files that include a header of its name than the
// allowance admits.
TEST(DiscoveryAllowancePassTest, LeftOutFilesAreRecordedAndTheHeaderStays) {
    ScopedEnv cache("QUARVEL_TOKEN_CACHE_DIR", std::nullopt);
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "core/engine.c", "#include \"engine_impl.h\"\nint engine_step(int x) { return x + 1; }\n");
    write_file(d.path() / "core/engine_impl.h", "int engine_step(int x);\n");
    for (int i = 0; i < 200; ++i)
        write_file(d.path() / ("plugins/p" + std::to_string(i) + "/use.c"),
                   "#include <engine.h>\nint use" + std::to_string(i) + "(void) { return 0; }\n");
    commit_all(d.path(), "Initial import");
    write_file(d.path() / "core/engine.c", "#include \"engine_impl.h\"\nint engine_step(int x) { return x + 2; }\n");

    auto r = compute_scored_state_pass(d.str(), AnalysisTarget::diff_range(std::nullopt), {}, 0.5, ScoringMode::Ego,
                                       60, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const ScoredState& state = r.value();
    EXPECT_TRUE(state.request->stop.has_reason(LimitReason::DiscoveryTruncated));
    EXPECT_EQ(state.scored.discovery_sources.size(), discovery_allowance(1).files);
    EXPECT_TRUE(state.scored.discovery_sources.contains(d.str() + "/core/engine_impl.h"));
    // The coverage's resources are the five counters, however much the allowance left out.
    const auto report = limits_report(state.request->stop, state.request->counters, {}, {});
    ASSERT_TRUE(report.has_value());
    const boost::json::value doc = limits_report_to_value(*report);
    std::vector<std::string> keys;
    for (const auto& field : doc.at("resources").as_object()) keys.emplace_back(field.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source_bytes", "parsed_files", "candidate_files",
                                              "edge_contributions", "final_edges"}));
}

}  // namespace
}  // namespace discovery_allowance_test
}  // namespace quarvel
