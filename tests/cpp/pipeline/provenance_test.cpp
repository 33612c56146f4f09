/*
 * Checks the provenance record of a run: how a diff range becomes base, head and a working tree
 * flag, how the effective configuration is hashed, and which keys are written in plain and in full
 * mode. The range test resolves against a real repository with two commits. The others build a
 * configuration from the environment, so they first clear the engine's variables with a guard
 * object, then set single ones in narrower scopes and compare hashes or the exact JSON text.
 */
#include "pipeline/provenance.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "pipeline/knob_table.hpp"
#include "pipeline/provenance_writer.hpp"
#include "util/json.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace provenance_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using testing::ScopedEnv;

// Holds one guard without a value for each engine knob and one for the provenance mode, as long as
// the object lives. Declare it first in a test: later guards are then destroyed before it, so each
// one puts back the state it found.
class CleanKnobs {
public:
    CleanKnobs() {
        for (auto k : ENGINE_KNOBS) guards_.push_back(std::make_unique<ScopedEnv>(std::string(k), std::nullopt));
        guards_.push_back(std::make_unique<ScopedEnv>("QUARVEL_PROVENANCE", std::nullopt));
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

std::string text(const boost::json::value& v) { return json::to_text(v, json::ExponentForm::Signed); }

TEST(ProvenanceInput, ResolutionTable) {
    TempDir tmp;
    init_repo(tmp.path());
    write_file(tmp.path() / "a.txt", "1\n");
    const std::string first = commit_all(tmp.path(), "one");
    write_file(tmp.path() / "a.txt", "2\n");
    const std::string second = commit_all(tmp.path(), "two");
    const std::string root = tmp.str();

    // An empty base or head means that no revision was resolved. HEAD is the second commit, so
    // HEAD~1 is the first. A single revision compares with the working tree; a split range does
    // not, even when its right side cannot be resolved.
    struct Case {
        std::optional<std::string> range;
        std::optional<std::string> base;
        std::optional<std::string> head;
        bool working_tree;
    } cases[] = {
        {std::nullopt, second, std::nullopt, true},
        {first + ".." + second, first, second, false},
        {"HEAD~1...HEAD", first, second, false},
        {" HEAD~1.. ", first, second, false},        // empty right side: HEAD
        {"..HEAD", std::nullopt, std::nullopt, true},  // empty left side: no split, not a revision
        {"HEAD~1", first, std::nullopt, true},
        {"HEAD~1..deadbeef", first, "deadbeef", false},       // all hex, unknown: kept as written
        {"HEAD~1..no-such-branch", first, std::nullopt, false},
        {"-x..HEAD", std::nullopt, second, false},  // a revision starting with '-' is never run
    };
    for (const auto& c : cases) {
        ProvenanceInput in = resolve_provenance_input(test_requests::own_git(),
            root, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt, EffectiveConfig{});
        const std::string label = c.range.value_or("<none>");
        // The range is reported as it was written, spaces included, although resolving ignores
        // them.
        EXPECT_EQ(in.diff_range, c.range) << label;
        EXPECT_EQ(in.base, c.base) << label;
        EXPECT_EQ(in.head, c.head) << label;
        EXPECT_EQ(in.working_tree, c.working_tree) << label;
    }

    TempDir empty;
    init_repo(empty.path());
    // A repository without commits has no HEAD to resolve, so the base stays empty while the
    // working tree is still the thing analysed.
    ProvenanceInput none = resolve_provenance_input(test_requests::own_git(), empty.str(), std::nullopt, EffectiveConfig{});
    EXPECT_FALSE(none.base);
    EXPECT_TRUE(none.working_tree);
}

TEST(ProvenanceHash, FollowsEffectiveValuesOnly) {
    CleanKnobs clean;
    const EffectiveConfig defaults = effective_config(scoring_options(ScoringMode::Ego), 300);
    const std::string h = hash_effective_config(defaults);
    // Sixteen hex digits are the full 64 bits of the hash.
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // FNV-1a 64 over the overrides-free compact text.
    {
        std::string t;
        write_effective_config(defaults, t);
        uint64_t x = 0xcbf29ce484222325ULL;
        // The product wraps modulo 2^64, as the hash requires. Reading the bytes as unsigned keeps
        // values above 127 from being sign-extended before the xor.
        for (unsigned char c : t) x = (x ^ c) * 0x100000001b3ULL;
        // Sixteen digits and the terminating zero.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
        EXPECT_EQ(h, buf);
    }
    {
        // Restating a default is listed as an override but does not change the hash.
        ScopedEnv restated("QUARVEL_OP_UTILITY_ETA", "0.2");
        ScopedEnv depth("QUARVEL_OP_GRAPH_DEPTH", "2");
        EffectiveConfig c = effective_config(scoring_options(ScoringMode::Ego), 300);
        // Both variables are counted because they are set, not because their values differ from
        // the defaults.
        EXPECT_EQ(c.overrides.size(), 2u);
        EXPECT_EQ(hash_effective_config(c), h);
    }
    {
        ScopedEnv depth("QUARVEL_OP_GRAPH_DEPTH", "3");
        EXPECT_NE(hash_effective_config(effective_config(scoring_options(ScoringMode::Ego), 300)), h);
    }
    EffectiveConfig other = defaults;
    // The configuration is a copy, so the defaults stay usable for the scan below.
    other.alpha = 0.7;
    EXPECT_NE(hash_effective_config(other), h);
    // Leading zeros are kept: scan a few values until one hashes below 2^60.
    bool saw_leading_zero = false;
    // If the hash spreads evenly, one value in sixteen starts with a zero digit, so 400 tries all
    // but surely meet one. A formatter that dropped the zero would give 15 digits and fail the
    // size check.
    for (int i = 0; i < 400 && !saw_leading_zero; ++i) {
        EffectiveConfig c = defaults;
        c.graph_depth = static_cast<uint64_t>(i);
        std::string v = hash_effective_config(c);
        EXPECT_EQ(v.size(), 16u);
        saw_leading_zero = v[0] == '0';
    }
    EXPECT_TRUE(saw_leading_zero);
}

TEST(ProvenanceWriter, PlainModeFourKeys) {
    CleanKnobs clean;
    ProvenanceInput in;
    in.base = "abc";
    in.working_tree = true;
    in.effective_config = effective_config(scoring_options(ScoringMode::Ego), 300);
    Provenance p = build_provenance(in, std::nullopt);
    EXPECT_FALSE(p.effective_config || p.resource_limits || p.selection);
    boost::json::object parent;
    write_provenance_field(parent, p);
    // The diff range and the head are unset, and their keys are left out rather than written as
    // null.
    EXPECT_EQ(text(parent.at("provenance")),
              R"({"schema":"quarvel.provenance.v1","engine":{"name":"quarvel","version":"0.1.0"},)"
              R"("input":{"base":"abc","working_tree":true},"effective_config_hash":")" +
                  hash_effective_config(in.effective_config) + R"("})");

    // Anything but exactly "full" is plain mode.
    for (const char* v : {"FULL", " full", "full ", "1", ""}) {
        ScopedEnv mode("QUARVEL_PROVENANCE", std::string(v));
        EXPECT_FALSE(build_provenance(in, std::nullopt).effective_config) << v;
    }
}

TEST(ProvenanceWriter, FullModeWithSelection) {
    CleanKnobs clean;
    // The two variables are set in the opposite order to the one in which the overrides are
    // expected below.
    ScopedEnv b("QUARVEL_PIT_BLEND", "0.65");
    ScopedEnv a("QUARVEL_FILE_ADMISSION", "1");
    ScopedEnv mode("QUARVEL_PROVENANCE", "full");
    ProvenanceInput in;
    in.diff_range = "main..topic";
    in.base = "b";
    in.head = "h";
    in.working_tree = false;
    in.effective_config = effective_config(scoring_options(ScoringMode::Ego), 120);
    // A value that is not finite has to reach the JSON as null, which is checked on the rescue
    // object below.
    in.effective_config.at(knob::OP_RESCUE_BUDGET_FRACTION) = std::numeric_limits<double>::quiet_NaN();
    Provenance p = build_provenance(in, ProvenanceSelection{9000, 9000, 0.25, "admission"});
    ASSERT_TRUE(p.effective_config && p.resource_limits);
    boost::json::object parent;
    write_provenance_field(parent, p);
    const auto& o = parent.at("provenance").as_object();
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    // The order of the keys is part of the format, so the list is compared as a sequence and not
    // as a set.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash",
                                              "effective_config", "selection", "resource_limits"}));
    EXPECT_EQ(text(o.at("input")), R"({"diff_range":"main..topic","base":"b","head":"h","working_tree":false})");
    EXPECT_EQ(text(o.at("selection")),
              R"({"budget_tokens":9000,"budget_requested":9000,"tau":0.25,"gate":"admission"})");
    const auto& cfg = o.at("effective_config").as_object();
    EXPECT_EQ(cfg.size(), 22u);
    EXPECT_TRUE(cfg.at("rescue").at("budget_fraction").is_null());
    // Compared by stored kind, because an integer 60 would be written without the decimal part and
    // so change the hashed text.
    EXPECT_EQ(cfg.at("rrf_k").kind(), boost::json::kind::double_);  // 60 stays a float
    EXPECT_EQ(text(cfg.at("overrides")), R"({"QUARVEL_FILE_ADMISSION":"1","QUARVEL_PIT_BLEND":"0.65"})");
    EXPECT_EQ(text(cfg.at("tokenizer")), R"({"id":"o200k_base","safety_factor":1.0})");
    // This is the second argument given to effective_config above.
    EXPECT_EQ(o.at("resource_limits").at("max_wall_secs").as_uint64(), 120u);
    // The object shows the same configuration the hash was taken over, overrides aside.
    EffectiveConfig no_overrides = in.effective_config;
    no_overrides.overrides.clear();
    boost::json::object shown = cfg;
    // Assigning to an existing key keeps its place in the object, so the two texts can still be
    // compared byte for byte.
    shown["overrides"] = boost::json::object();
    EXPECT_EQ(text(shown), effective_config_json(no_overrides));

    // No budget asked for and a non-finite tau.
    p.selection = ProvenanceSelection{8000, std::nullopt, std::numeric_limits<double>::infinity(), "none"};
    boost::json::object again;
    write_provenance_field(again, p);
    // An absent optional drops its key, while a number that is not finite keeps its key with the
    // value null.
    EXPECT_EQ(text(again.at("provenance").at("selection")), R"({"budget_tokens":8000,"tau":null,"gate":"none"})");
}

}  // namespace
}  // namespace provenance_test
}  // namespace quarvel
