// The symbol target of the scoring pass and locate mode from a request to its JSON text, on small real
// repositories, with a plain scorer standing in for the scoring modes.
#include <gtest/gtest.h>

#include "support/path_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "support/git_test_support.hpp"
#include "support/plain_scorer.hpp"
#include "pipeline/locate_mode.hpp"
#include "pipeline/score_stage.hpp"
#include "pipeline/scoring_pass.hpp"

namespace quarvel {
namespace locate_mode_test {
namespace {

using namespace quarvel::test_paths;

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using V = std::vector<std::string>;

using testing::PlainScoring;

struct Project {
    TempDir d;
    std::string base;
    Project() {
        init_repo(d.path());
        write_file(d.path() / "lib.py",
                   "def parse(text):\n    parts = text.split(',')\n    return [p.strip() for p in parts]\n\n\n"
                   "def render(items):\n    return ', '.join(items)\n");
        write_file(d.path() / "app.py", "from lib import parse\n\n\ndef main(line):\n    return parse(line)\n");
        for (int i = 0; i < 12; ++i)
            write_file(d.path() / ("mod" + std::to_string(i) + ".py"),
                       "from lib import parse\n\n\ndef use" + std::to_string(i) + "(x):\n    return parse(x)\n");
        base = commit_all(d.path(), "Initial import");
        write_file(d.path() / "lib.py",
                   "def parse(text):\n    parts = text.split(';')\n    return [p.strip() for p in parts]\n\n\n"
                   "def render(items):\n    return ', '.join(items)\n");
    }
};

TEST(SymbolPassTest, TheDefinitionsAreTheChange) {
    PlainScoring scoring;
    Project p;
    auto state = compute_scored_state_pass(p.d.str(), AnalysisTarget::symbol("parse"), {}, 0.5, ScoringMode::Ego, 60,
                                           false);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(bytes_of(state->change.changed_files), (V{p.d.str() + "/lib.py"}));
    EXPECT_FALSE(state->scored.core.empty());
    EXPECT_TRUE(state->change.commit_messages.empty());
    EXPECT_EQ(state->change.commit_count, 0u);

    auto malformed = compute_scored_state_pass(p.d.str(), AnalysisTarget::symbol("a b"), {}, 0.5, ScoringMode::Ego, 60,
                                               false);
    ASSERT_FALSE(malformed.ok());
    EXPECT_EQ(malformed.error().engine.kind(), ErrorKind::SymbolMalformed);
    EXPECT_FALSE(malformed.error().git.has_value());

    auto missing = compute_scored_state_pass(p.d.str(), AnalysisTarget::symbol("lib.py:absent"), {}, 0.5,
                                             ScoringMode::Ego, 60, false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().engine.kind(), ErrorKind::SymbolNotFound);
    EXPECT_EQ(missing.error().message(), "no definition of \"absent\" found in lib.py");
}

boost::json::object parse_object(const std::string& text) { return boost::json::parse(text).as_object(); }

TEST(LocateModeTest, RequestToText) {
    PlainScoring scoring;
    Project p;
    LocateRequest request;
    request.root_dir = p.d.str();
    request.diff_range = "";
    auto text = build_locate_document(request);
    ASSERT_TRUE(text.ok()) << text.error().message();
    ASSERT_TRUE(text->starts_with(R"({"schema":"quarvel.locate.v1","name":")")) << *text;
    const auto doc = parse_object(*text);
    EXPECT_EQ(doc.at("changed_files").as_array().size(), 1u);
    const auto& items = doc.at("items").as_array();
    EXPECT_EQ(static_cast<size_t>(doc.at("item_count").to_number<uint64_t>()), items.size());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].as_object().at("role").as_string(), "changed");
    EXPECT_TRUE(doc.contains("provenance"));

    // A small budget trims the listing and says so, once.
    request.budget_tokens = 200;
    auto small = build_locate_document(request);
    ASSERT_TRUE(small.ok()) << small.error().message();
    const auto trimmed = parse_object(*small);
    const auto& kept = trimmed.at("items").as_array();
    EXPECT_LT(kept.size(), items.size());
    EXPECT_EQ(static_cast<size_t>(trimmed.at("item_count").to_number<uint64_t>()), kept.size());
    const auto& reasons = trimmed.at("coverage").as_object().at("limit_reasons").as_array();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), boost::json::value("selection_budget_exceeded")), 1);

    // Tau is checked before any work.
    struct Case {
        double tau;
        const char* message;
    };
    const Case bad[] = {{-0.5, "tau must be a finite value >= 0, got -0.5"},
                        {-2.0, "tau must be a finite value >= 0, got -2"},
                        {std::nan(""), "tau must be a finite value >= 0, got NaN"},
                        {std::numeric_limits<double>::infinity(), "tau must be a finite value >= 0, got inf"}};
    for (const Case& c : bad) {
        request.tau = c.tau;
        request.root_dir = "/nonexistent/quarvel";
        auto r = build_locate_document(request);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    request.root_dir = p.d.str();
    request.tau = -0.0;
    EXPECT_TRUE(build_locate_document(request).ok());
}

TEST(LocateModeTest, NoFragmentsGivesTheEmptySelection) {
    PlainScoring scoring;
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "a.py", "x = 1\n");
    const std::string base = commit_all(d.path(), "one");
    LocateRequest request;
    request.root_dir = d.str();
    request.diff_range = base + ".." + base;
    auto text = build_locate_document(request);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto doc = parse_object(*text);
    EXPECT_EQ(doc.at("budget_tokens").to_number<uint64_t>(), 0u);
    EXPECT_EQ(doc.at("item_count").to_number<uint64_t>(), 0u);
    EXPECT_EQ(doc.at("provenance").as_object().at("selection").as_object().at("tau").as_double(), 0.05);
}

}  // namespace
}  // namespace locate_mode_test
}  // namespace quarvel
