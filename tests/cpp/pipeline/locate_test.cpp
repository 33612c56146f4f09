// The locate listing: its JSON form, the reasons and overflow, the coverage and confidence, the assembly
// of items from a scored state and a selection, and the trimming to the token budget.
#include <gtest/gtest.h>

#include "support/path_test_support.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "support/credential_check.hpp"
#include "support/graph_fixture.hpp"
#include "pipeline/context_result.hpp"
#include "pipeline/locate_assembly.hpp"
#include "pipeline/locate_coverage.hpp"
#include "pipeline/locate_document.hpp"
#include "pipeline/locate_mode.hpp"
#include "pipeline/locate_reasons.hpp"
#include "pipeline/provenance_dump.hpp"
#include "util/json.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace locate_test {
namespace {

using namespace quarvel::test_paths;

using testing::FixtureEdge;
using testing::graph_of;
using testing::make_fragment;
using V = std::vector<std::string>;

LocateItem item(std::string path, std::optional<std::string_view> role = std::nullopt,
                std::optional<std::string_view> group = std::nullopt) {
    LocateItem i;
    i.path = std::move(path);
    i.lines = "1-2";
    i.kind = "function";
    i.role = role;
    i.group = group;
    i.score = 0.5;
    i.tokens = 42;
    i.reasons = {role ? LocateReason::changed() : LocateReason::post_pass()};
    return i;
}

TEST(LocateDocumentTest, KeyOrderAndOmissions) {
    LocateDocument d;
    d.name = "repo";
    EXPECT_EQ(write_locate_document(d),
              R"({"schema":"quarvel.locate.v1","name":"repo","budget_tokens":0,)"
              R"("summary":{"files":0,"changed":0,"context":0,"tests":0},"item_count":0,"items":[]})");

    LocateItem bare = item("a.py");
    EXPECT_EQ(json::to_text(boost::json::value(locate_item_value(bare)), json::ExponentForm::Signed),
              R"({"path":"a.py","lines":"1-2","kind":"function","score":0.5,"tokens":42,"reasons":[{"type":"post_pass"}]})");

    LocateItem full = item("t/a.py", "changed", "test");
    full.symbol = "run";
    full.reasons = {LocateReason::edge("semantic", "b.py", 0.25), LocateReason::proximity(2),
                    LocateReason::changed()};
    EXPECT_EQ(json::to_text(boost::json::value(locate_item_value(full)), json::ExponentForm::Signed),
              R"({"path":"t/a.py","lines":"1-2","kind":"function","symbol":"run","role":"changed","group":"test",)"
              R"("score":0.5,"tokens":42,"reasons":[{"type":"edge","category":"semantic","from":"b.py","mass":0.25},)"
              R"({"type":"proximity","seed_hops":2},{"type":"changed"}]})");

    // Every optional member, in order.
    d.commit_message = "m";
    d.commit_messages = {"m1"};
    d.commit_count = 3;
    d.changed_files = {"a.py"};
    d.deleted_files = {"d.py"};
    d.renamed_files = {{"o.py", "n.py"}};
    d.lockfile_changes = {"Cargo.lock"};
    d.ignored_changes = {"i.log"};
    d.policy_excluded_count = 2;
    d.budget_tokens = 100;
    d.items = {bare};
    d.summary = recount_locate_summary(d.items);
    d.item_count = 1;
    d.coverage.next_up = 1;
    d.coverage.confidence = 0.5;
    d.overflow = {{"c.py", "3-4", 0.125, 7, "post-pass candidate"}};
    d.overflow_count = 1;
    d.redactions = Redactions{1, {"aws_access_key"}};
    const std::string text = write_locate_document(d);
    const V keys = {"\"schema\"",       "\"name\"",          "\"commit_message\"", "\"commit_messages\"",
                    "\"commit_count\"", "\"changed_files\"", "\"deleted_files\"",  "\"renamed_files\"",
                    "\"lockfile_changes\"", "\"ignored_changes\"", "\"policy_excluded_count\"", "\"budget_tokens\"",
                    "\"summary\"",      "\"item_count\"",    "\"items\"",          "\"coverage\"",
                    "\"overflow\"",     "\"overflow_count\"", "\"redactions\""};
    size_t at = 0;
    for (const auto& k : keys) {
        const size_t found = text.find(k + ":", at);
        ASSERT_NE(found, std::string::npos) << k << " in " << text;
        at = found;
    }
    EXPECT_NE(text.find(R"("renamed_files":[{"from":"o.py","to":"n.py"}])"), std::string::npos);
    EXPECT_NE(text.find(R"("coverage":{"next_up":1,"confidence":0.5})"), std::string::npos);
    EXPECT_NE(text.find(R"("overflow":[{"path":"c.py","lines":"3-4","score":0.125,"tokens":7,"why":"post-pass candidate"}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("redactions":{"count":1,"categories":["aws_access_key"]})"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

// A document with every field set, each text made by `t` from its plain value. A field the document gains is
// set here too, so that the screens below see it.
LocateDocument every_field_document(const std::function<std::string(std::string)>& t) {
    LocateDocument d;
    d.name = t("repo");
    d.commit_message = t("m");
    d.commit_messages = {t("m1")};
    d.commit_count = 3;
    d.changed_files = {t("a.py")};
    d.deleted_files = {t("d.py")};
    d.renamed_files = {{t("o.py"), t("n.py")}};
    d.lockfile_changes = {t("Cargo.lock")};
    d.ignored_changes = {t("i.log")};
    d.policy_excluded_count = 2;
    d.budget_tokens = 100;
    LocateItem i = item(t("a.py"), "changed", "test");
    i.lines = t("1-2");
    i.kind = t("function");
    i.symbol = t("run");
    i.reasons = {LocateReason::edge(t("semantic"), t("b.py"), 0.25), LocateReason::proximity(2)};
    d.items = {i};
    d.summary = recount_locate_summary(d.items);
    d.item_count = 1;
    d.coverage.unparsed_files = {t("u.py")};
    d.coverage.zero_edge_files = {t("z.py")};
    d.coverage.limit_reasons = {LimitReason::NonUtf8Content};
    d.coverage.limited_files = {{t("l.py"), LimitReason::NonUtf8Content}};
    d.coverage.unrepresented_changed_files = {t("r.py")};
    d.coverage.no_fragment_changed_files = {t("f.py")};
    d.coverage.confidence = 0.5;
    Provenance p;
    p.diff_range = t("a..b");
    p.effective_config_hash = t("0123456789abcdef");
    d.provenance = p;
    d.overflow = {{t("c.py"), t("3-4"), 0.125, 7, t("post-pass candidate")}};
    d.overflow_count = 1;
    d.redactions = Redactions{1, {t("aws_access_key")}};
    return d;
}

// Every text of the document passes the credential screen as it is written; the document's own texts are
// screened in place with the same member list, once each, and the document written from the screened one is
// the same.
TEST(LocateDocumentTest, TheWriterScreensEveryText) {
    const LocateDocument d = every_field_document(testing::with_credential);
    const std::string text = write_locate_document(d);
    // name, 2 commit texts, 6 listed paths, the item's path, lines, kind, symbol, reason category and source,
    // 5 coverage paths, 2 provenance texts, the overflow entry's path, lines and why, the redaction category.
    EXPECT_EQ(testing::redacted_strings(text), 26u) << text;

    LocateDocument screened = d;
    const Redactions found = screen_locate_document(screened);
    // All but the provenance's, which its own writer screens.
    EXPECT_EQ(found.count, 24u);
    EXPECT_EQ(found.categories, V{"aws_access_key"});
    EXPECT_EQ(screen_locate_document(screened).count, 0u);
    EXPECT_EQ(write_locate_document(screened), text);

    const LocateDocument plain = every_field_document([](std::string s) { return s; });
    LocateDocument clean = plain;
    EXPECT_EQ(screen_locate_document(clean).count, 0u);
    EXPECT_EQ(write_locate_document(clean), write_locate_document(plain));
}

TEST(LocateDocumentTest, CoverageIsWrittenOnlyWithSomethingBeyondCapsAndLimitedFiles) {
    LocateDocument d;
    d.coverage.capped = {LimitReason::FileTooLarge};
    d.coverage.limited_files = {{"big.py", LimitReason::FileTooLarge}};
    d.coverage.confidence = 0.75;
    EXPECT_TRUE(coverage_is_empty(d.coverage));
    EXPECT_EQ(write_locate_document(d).find("coverage"), std::string::npos);

    d.coverage.limit_reasons = {LimitReason::Deadline};
    EXPECT_FALSE(coverage_is_empty(d.coverage));
    EXPECT_NE(write_locate_document(d).find(
                  R"("coverage":{"limit_reasons":["deadline"],"capped":["file_too_large"],)"
                  R"("limited_files":[{"path":"big.py","reason":"file_too_large"}],"confidence":0.75})"),
              std::string::npos);

    LocateCoverage truncated;
    truncated.ppr_truncated = true;
    EXPECT_FALSE(coverage_is_empty(truncated));
}

TEST(LocateDocumentTest, FloatsAndStrings) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{0.5, "0.5"},     {2.0, "2.0"},     {0.0, "0.0"},   {-0.0, "-0.0"},
                          {0.00001, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {1e16, "1e+16"},
                          {1e15, "1000000000000000.0"}, {std::nan(""), "null"},
                          {std::numeric_limits<double>::infinity(), "null"}};
    for (const Case& c : cases) {
        LocateItem i = item("a");
        i.score = c.value;
        const std::string text = json::to_text(boost::json::value(locate_item_value(i)), json::ExponentForm::Signed);
        EXPECT_NE(text.find(std::string("\"score\":") + c.text + ","), std::string::npos) << text;
    }
    LocateItem odd = item("q\"uo\te\\ \x01 caf\xc3\xa9/x");
    const std::string text = json::to_text(boost::json::value(locate_item_value(odd)), json::ExponentForm::Signed);
    EXPECT_NE(text.find("\"path\":\"q\\\"uo\\te\\\\ \\u0001 caf\xc3\xa9/x\""), std::string::npos) << text;
}

TEST(LocateDocumentTest, Summary) {
    const std::vector<LocateItem> items = {item("t/a.py", "changed", "test"), item("t/a.py")};
    EXPECT_EQ(recount_locate_summary(items), (LocateSummary{1, 1, 1, 1}));
    EXPECT_EQ(recount_locate_summary({}), LocateSummary{});
}

// A state over fragments of /repo with hand-set scores, core and graph.
struct Fixture {
    ScoredState state;
    Fixture(std::vector<Fragment> fragments, std::vector<double> scores, std::vector<size_t> core,
            std::vector<FixtureEdge> edges = {}) {
        state.root = "/repo";
        state.scored.outcome.graph = graph_of(fragments, edges);
        for (size_t i = 0; i < fragments.size(); ++i)
            if (i < scores.size()) state.scored.outcome.scores.insert_or_assign(fragments[i].id, scores[i]);
        for (size_t i : core) state.scored.core.insert(fragments[i].id);
        state.scored.outcome.candidates = fragments;
        state.scored.fragments = std::move(fragments);
    }
    const Fragment& f(size_t i) const { return state.scored.fragments[i]; }
};

TEST(LocateReasonsTest, RowsByMassThenCategoryWithTheStrongestSource) {
    // 0 and 1 reach 3 by semantic edges (0.3 in all, 1 the stronger), 2 by a sibling edge of 0.3.
    Fixture fx({make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/b.py", 1, 2), make_fragment("/repo/c.py", 1, 2),
                make_fragment("/repo/t.py", 1, 2)},
               {1.0, 1.0, 1.0, 0.5}, {0},
               {{0, 3, 0.1, EdgeCategory::Semantic},
                {1, 3, 0.2, EdgeCategory::Semantic},
                {2, 3, 0.3, EdgeCategory::Sibling}});
    auto table = build_edge_reason_table(fx.state);
    ASSERT_TRUE(table.contains(fx.f(3).id));
    const auto& rows = table.at(fx.f(3).id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].category, "semantic");
    EXPECT_EQ(rows[0].from, "/repo/b.py");
    EXPECT_NEAR(rows[0].mass, 0.3, 1e-12);
    EXPECT_EQ(rows[1].category, "sibling");

    Fixture heavier({make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/c.py", 1, 2), make_fragment("/repo/t.py", 1, 2)},
                    {1.0, 1.0, 0.5}, {0},
                    {{0, 2, 0.3, EdgeCategory::Semantic}, {1, 2, 0.4, EdgeCategory::Sibling}});
    EXPECT_EQ(build_edge_reason_table(heavier.state).at(heavier.f(2).id)[0].category, "sibling");

    Fixture prefix({make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/c.py", 1, 2), make_fragment("/repo/t.py", 1, 2)},
                   {1.0, 1.0, 0.5}, {0},
                   {{0, 2, 0.3, EdgeCategory::ConfigGeneric}, {1, 2, 0.3, EdgeCategory::Config}});
    EXPECT_EQ(build_edge_reason_table(prefix.state).at(prefix.f(2).id)[0].category, "config");

    // A source scored 0 carries nothing.
    Fixture zero({make_fragment("/repo/a.py", 1, 2), make_fragment("/repo/t.py", 1, 2)}, {0.0, 0.5}, {},
                 {{0, 1, 0.3, EdgeCategory::Semantic}});
    EXPECT_TRUE(build_edge_reason_table(zero.state).empty());
}

TEST(LocateReasonsTest, OverflowOrderEntriesAndWhy) {
    // c is the change; x is reached from it by an edge, y only links to it, z and a.py/b.py stand apart.
    Fixture fx({make_fragment("/repo/c.py", 1, 5), make_fragment("/repo/y.py", 1, 5), make_fragment("/repo/x.py", 1, 5),
                make_fragment("/repo/z.py", 1, 5), make_fragment("/repo/b.py", 3, 9), make_fragment("/repo/a.py", 7, 9),
                make_fragment("/repo/a.py", 2, 9)},
               {1.0, 0.5, 0.5, 0.0}, {0},
               {{0, 2, 1.0, EdgeCategory::Semantic}, {1, 0, 1.0, EdgeCategory::Structural}});
    BudgetedSelection sel;
    sel.selected = {fx.f(0)};
    const FragmentIdSet ids = {fx.f(0).id};
    const auto table = build_edge_reason_table(fx.state);
    const auto hops = compute_seed_hops(fx.state.scored.core, fx.state.scored.outcome.graph, nullptr);
    const LocateOverflow o = build_overflow(fx.state, sel, ids, table, hops);
    EXPECT_EQ(o.count, 6u);
    V got;
    for (const auto& e : o.entries) got.push_back(e.path + ":" + e.lines + " " + e.why);
    EXPECT_EQ(got, (V{"x.py:1-5 semantic from c.py", "y.py:1-5 1 hop(s) from a change", "a.py:2-9 post-pass candidate",
                      "a.py:7-9 post-pass candidate", "b.py:3-9 post-pass candidate", "z.py:1-5 post-pass candidate"}));
    EXPECT_EQ(o.entries[4].score, 0.0);

    // 120 candidates: 50 entries, best first, all counted.
    std::vector<Fragment> many;
    std::vector<double> scores;
    for (uint32_t i = 0; i < 120; ++i) {
        many.push_back(make_fragment("/repo/m" + std::to_string(i) + ".py", 1, 2));
        scores.push_back(0.123456 + 0.001 * ((i * 37) % 120));
    }
    Fixture big(many, scores, {});
    const LocateOverflow b = build_overflow(big.state, BudgetedSelection{}, {}, {}, {});
    EXPECT_EQ(b.count, 120u);
    ASSERT_EQ(b.entries.size(), LOCATE_OVERFLOW_MAX_ENTRIES);
    EXPECT_EQ(b.entries[0].score, 0.2425);  // 0.242456 kept to 4 decimals
    for (size_t i = 1; i < b.entries.size(); ++i) EXPECT_GE(b.entries[i - 1].score, b.entries[i].score);

    const LocateOverflow none = build_overflow(Fixture({}, {}, {}).state, BudgetedSelection{}, {}, {}, {});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.next_up, 0u);
    EXPECT_TRUE(none.entries.empty());
}

TEST(LocateReasonsTest, NextUp) {
    struct Case {
        const char* name;
        uint32_t selection_budget;
        std::vector<uint32_t> selected;
        std::vector<uint32_t> candidates;  // in score order
        uint64_t next_up;
    };
    const Case cases[] = {
        {"room for the smallest", 1000, {990}, {400, 5}, 0},
        {"slack of a quarter", 1000, {1000}, {200, 60, 10}, 1},
        {"nothing left", 1000, {1000}, {}, 0},
        // The selected sum runs past the 32-bit range: it stops there, so nothing remains and only the slack
        // counts (a wrapped sum would leave room and give 0).
        {"sum past 32 bits", 4000000000u, {3000000000u, 3000000000u}, {500000000, 400000000, 200000000}, 2},
    };
    for (const Case& c : cases) {
        std::vector<Fragment> frags;
        std::vector<double> scores;
        BudgetedSelection sel;
        sel.selection_budget = c.selection_budget;
        for (size_t i = 0; i < c.selected.size(); ++i)
            sel.selected.push_back(make_fragment("/repo/s" + std::to_string(i) + ".py", 1, 2, FragmentKind::Function,
                                                 c.selected[i]));
        for (size_t i = 0; i < c.candidates.size(); ++i) {
            frags.push_back(make_fragment("/repo/c" + std::to_string(i) + ".py", 1, 2, FragmentKind::Function,
                                          c.candidates[i]));
            scores.push_back(1.0 - 0.1 * static_cast<double>(i));
        }
        Fixture fx(frags, scores, {});
        EXPECT_EQ(build_overflow(fx.state, sel, {}, {}, {}).next_up, c.next_up) << c.name;
    }
}

TEST(LocateCoverageTest, Confidence) {
    struct Case {
        uint64_t n, unparsed, zero_edge, context, next_up;
        bool truncated;
        double confidence;
    };
    const Case cases[] = {
        {4, 1, 2, 3, 1, false, 0.28}, {4, 1, 2, 3, 1, true, 0.18}, {3, 0, 0, 2, 0, true, 0.9},
        {0, 0, 0, 0, 0, false, 1.0},  {2, 0, 0, 0, 3, false, 0.0}, {1, 1, 0, 5, 0, true, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(locate_confidence(c.n, c.unparsed, c.zero_edge, c.context, c.next_up, c.truncated), c.confidence)
            << c.n << " " << c.unparsed << " " << c.zero_edge << " " << c.context << " " << c.next_up;
}

TEST(LocateCoverageTest, ZeroEdgeUnrepresentedAndNoFragmentFiles) {
    // Changed: a.md (linked by an incoming edge), b.md (only an outgoing edge), c.md (isolated), d.md (no
    // fragment), e.md (reached only from a fragment scored 0).
    Fixture fx({make_fragment("/repo/a.md", 1, 2), make_fragment("/repo/b.md", 1, 2), make_fragment("/repo/c.md", 1, 2),
                make_fragment("/repo/e.md", 1, 2), make_fragment("/repo/x.md", 1, 2), make_fragment("/repo/z.md", 1, 2)},
               {1.0, 1.0, 1.0, 0.5, 1.0, 0.0}, {0, 1, 2, 3},
               {{4, 0, 1.0, EdgeCategory::Document}, {1, 4, 1.0, EdgeCategory::Document},
                {5, 3, 1.0, EdgeCategory::Document}});
    fx.state.change.changed_files = abs_paths({"/repo/a.md", "/repo/b.md", "/repo/c.md", "/repo/d.md", "/repo/e.md"});
    const V changed = {"a.md", "b.md", "c.md", "d.md", "e.md"};
    BudgetedSelection sel;
    sel.selected = {fx.f(0), fx.f(4)};
    const auto table = build_edge_reason_table(fx.state);
    const LocateCoverage c = build_locate_coverage(fx.state, sel, changed, table, 1, 2);
    EXPECT_TRUE(c.unparsed_files.empty());  // not code
    EXPECT_EQ(c.zero_edge_files, (V{"c.md", "e.md"}));
    EXPECT_EQ(c.unrepresented_changed_files, (V{"b.md", "c.md", "e.md"}));
    EXPECT_EQ(c.no_fragment_changed_files, (V{"d.md"}));
    EXPECT_EQ(c.limit_reasons, (std::vector<LimitReason>{LimitReason::SanitizationRedaction}));
    EXPECT_EQ(c.next_up, 1u);
    // n = 5, zero-edge 2, one context fragment selected, next_up 1: 0.6 x 0.5.
    EXPECT_EQ(c.confidence, 0.3);
}

TEST(LocateAssemblyTest, ItemsRolesReasonsAndGroups) {
    // 0 core; 1 excerpt; 2 core with edges; 3 reached by an edge and by hops; 4 reached by an edge only
    // (from a node with no path to the core); 5 hops only; 6 nothing.
    std::vector<Fragment> frags = {
        make_fragment("/repo/src/core.py", 1, 9),
        make_fragment("/repo/src/core.py", 3, 4, FragmentKind::Excerpt),
        make_fragment("/repo/tests/settings.yaml", 1, 2),
        make_fragment("/repo/src/model.rs", 1, 9, FragmentKind::Struct, 10, "Model"),
        make_fragment("/repo/config/app.d/run", 1, 2),
        make_fragment("/repo/cfg/app.TOML", 1, 2, FragmentKind::FunctionSignature),
        make_fragment("/repo/src/free.py", 1, 2),
        make_fragment("/repo/src/island.py", 1, 2),
    };
    Fixture fx(frags, {1.0, 1.0, 1.0, 0.123456, 0.5, 0.2, 0.0, 1.0}, {0, 2},
               {{0, 3, 0.5, EdgeCategory::Semantic}, {0, 2, 0.5, EdgeCategory::Semantic},
                {7, 4, 0.25, EdgeCategory::Similarity}, {5, 0, 1.0, EdgeCategory::Structural}});
    fx.state.change.changed_files = abs_paths({"/repo/src/core.py"});
    fx.state.change.commit_count = 5;
    fx.state.change.commit_message = "fix: key AKIAIOSFODNN7EXAMPLE leaked";
    BudgetedSelection sel;
    sel.selected = {fx.f(0), fx.f(1), fx.f(2), fx.f(3), fx.f(4), fx.f(5), fx.f(6)};
    sel.commit_messages = {"a", "b", "c", "d", "e"};
    sel.budget = 900;
    sel.tau = 0.05;
    const LocateDocument d = assemble_locate(fx.state, sel);
    ASSERT_EQ(d.items.size(), 7u);
    V roles, groups, kinds, reasons;
    for (const auto& i : d.items) {
        roles.push_back(std::string(i.role.value_or("-")));
        groups.push_back(std::string(i.group.value_or("-")));
        kinds.push_back(i.kind);
        std::string r;
        for (const auto& x : i.reasons) {
            if (!r.empty()) r += ",";
            r += x.type == LocateReasonType::Changed    ? "changed"
                 : x.type == LocateReasonType::Edge     ? "edge:" + x.category + ":" + x.from
                 : x.type == LocateReasonType::Proximity ? "hops:" + std::to_string(x.seed_hops)
                                                          : std::string("post_pass");
        }
        reasons.push_back(r);
    }
    EXPECT_EQ(roles, (V{"changed", "changed", "changed", "-", "-", "-", "-"}));
    EXPECT_EQ(groups, (V{"-", "-", "test", "type", "-", "config", "-"}));
    EXPECT_EQ(kinds[1], "excerpt");
    EXPECT_EQ(kinds[5], "functionsignature");
    EXPECT_EQ(reasons, (V{"changed", "changed", "changed", "edge:semantic:src/core.py,hops:1",
                          "edge:similarity:src/island.py", "hops:1", "post_pass"}));
    EXPECT_EQ(d.items[3].score, 0.1235);
    EXPECT_EQ(d.items[3].symbol, std::optional<std::string>("Model"));
    EXPECT_EQ(d.items[3].reasons[0].mass, 0.5);
    EXPECT_EQ(d.name, "repo");
    EXPECT_EQ(d.commit_count, 0u);  // not more than the messages shown
    EXPECT_EQ(d.changed_files, (V{"src/core.py"}));
    EXPECT_EQ(d.budget_tokens, 900u);
    EXPECT_EQ(d.item_count, 7u);
    EXPECT_EQ(d.summary, (LocateSummary{6, 3, 4, 1}));
    ASSERT_TRUE(d.commit_message.has_value());
    EXPECT_EQ(d.commit_message->find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
    ASSERT_TRUE(d.redactions.has_value());
    EXPECT_EQ(d.redactions->count, 1u);
    EXPECT_EQ(std::count(d.coverage.limit_reasons.begin(), d.coverage.limit_reasons.end(),
                         LimitReason::SanitizationRedaction),
              1);
    ASSERT_TRUE(d.provenance.has_value());
    EXPECT_EQ(d.overflow_count, 1u);  // island.py

    fx.state.change.commit_count = 6;
    fx.state.change.commit_message.reset();
    const LocateDocument d6 = assemble_locate(fx.state, sel);
    EXPECT_EQ(d6.commit_count, 6u);
    EXPECT_FALSE(d6.redactions.has_value());

    EXPECT_EQ(repository_display_name("/srv/repo"), "repo");
    EXPECT_EQ(repository_display_name("/"), "/");
}

// A document of the given items (paths; role "changed" when marked with a leading '*').
LocateDocument doc_of(const V& specs, uint32_t budget) {
    LocateDocument d;
    d.name = "repo";
    d.budget_tokens = budget;
    d.overflow_count = 3;
    for (const auto& s : specs) {
        const bool changed = s.front() == '*';
        d.items.push_back(item(changed ? s.substr(1) : s, changed ? std::optional<std::string_view>("changed")
                                                                  : std::nullopt));
    }
    d.summary = recount_locate_summary(d.items);
    d.item_count = d.items.size();
    return d;
}

V paths_of(const LocateDocument& d) {
    V out;
    for (const auto& i : d.items) out.push_back((i.role ? "*" : "") + i.path);
    return out;
}

TEST(LocateTrimTest, VictimsBookKeepingAndWhatCannotBeTrimmed) {
    const V specs = {"*src/a.py", "*src/a.py", "src/ctx.py"};
    const uint32_t full = locate_document_tokens(doc_of(specs, 0));
    const uint32_t item_tokens = locate_item_tokens(doc_of(specs, 0).items[2]);

    // One token over: the context item goes, and nothing else.
    LocateDocument one = doc_of(specs, full - 1);
    trim_locate_document(one);
    EXPECT_EQ(paths_of(one), (V{"*src/a.py", "*src/a.py"}));
    EXPECT_EQ(one.overflow_count, 4u);
    EXPECT_EQ(one.item_count, 2u);
    EXPECT_EQ(one.summary, (LocateSummary{1, 2, 0, 0}));
    EXPECT_EQ(one.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded}));
    EXPECT_NE(write_locate_document(one).find(R"("coverage":{"limit_reasons":["selection_budget_exceeded"])"),
              std::string::npos);

    // Further over: the changed items stay, even a later one of a file that already has one; the document
    // stays over its budget and says the budget cut it.
    LocateDocument two = doc_of(specs, full - item_tokens - 1);
    two.coverage.limit_reasons = {LimitReason::Deadline, LimitReason::SanitizationRedaction};
    trim_locate_document(two);
    EXPECT_EQ(paths_of(two), (V{"*src/a.py", "*src/a.py"}));
    EXPECT_EQ(two.overflow_count, 4u);
    EXPECT_EQ(two.coverage.limit_reasons,
              (std::vector<LimitReason>{LimitReason::Deadline, LimitReason::SelectionBudgetExceeded,
                                        LimitReason::SanitizationRedaction}));
    EXPECT_GT(locate_document_tokens(two), two.budget_tokens);

    // Only changed items, one per file, at any budget below them: every changed item stays, nothing joins the overflow count, and the coverage says the budget
    // cut the document.
    for (const V& changed : {V{"*a.py", "*b.py", "*c.py"}, V{"*a.py", "*b.py", "*c.py", "*d.py", "*e.py", "*f.py"}}) {
        const uint32_t full_changed = locate_document_tokens(doc_of(changed, 0));
        for (const uint32_t budget : {full_changed - 1, full_changed / 2, uint32_t{10}}) {
            LocateDocument floor = doc_of(changed, budget);
            trim_locate_document(floor);
            EXPECT_EQ(paths_of(floor), changed) << budget;
            EXPECT_EQ(floor.item_count, changed.size());
            EXPECT_EQ(floor.overflow_count, 3u);
            EXPECT_EQ(floor.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded}));
            EXPECT_GT(locate_document_tokens(floor), floor.budget_tokens);
        }
    }
    // Context items go, from the last, before the changed items at the floor.
    LocateDocument mixed = doc_of({"*a.py", "ctx1.py", "*b.py", "ctx2.py"}, 10);
    trim_locate_document(mixed);
    EXPECT_EQ(paths_of(mixed), (V{"*a.py", "*b.py"}));
    EXPECT_EQ(mixed.overflow_count, 5u);
    EXPECT_EQ(mixed.summary, (LocateSummary{2, 2, 0, 0}));
    LocateDocument bare = doc_of({}, 10);  // over its budget with nothing to remove at all
    trim_locate_document(bare);
    EXPECT_EQ(bare.coverage.limit_reasons, (std::vector<LimitReason>{LimitReason::SelectionBudgetExceeded}));
    EXPECT_EQ(bare.overflow_count, 3u);

    // A budget of 0 trims nothing.
    LocateDocument zero = doc_of(specs, 0);
    trim_locate_document(zero);
    EXPECT_EQ(zero.items.size(), 3u);
}

TEST(LocateTrimTest, OverflowEntriesGoBeforeAnyItem) {
    const V specs = {"*src/a.py", "src/ctx.py"};
    const auto with_overflow = [&](uint32_t budget) {
        LocateDocument d = doc_of(specs, budget);
        for (int i = 0; i < 50; ++i)
            d.overflow.push_back(LocateOverflowEntry{"pkg/mod" + std::to_string(i) + ".py", "1-9", 0.5, 60,
                                                     "semantic from src/a.py"});
        d.overflow_count = 120;
        return d;
    };
    const uint32_t full = locate_document_tokens(with_overflow(0));
    const uint32_t entry = locate_overflow_entry_tokens(with_overflow(0).overflow.back());

    // A little over: the weakest entries go, every item stays and the counts are unchanged.
    LocateDocument little = with_overflow(full - entry - 1);
    trim_locate_document(little);
    EXPECT_EQ(little.overflow.size(), 48u);
    EXPECT_EQ(little.overflow.front().path, "pkg/mod0.py");
    EXPECT_EQ(paths_of(little), specs);
    EXPECT_EQ(little.overflow_count, 120u);
    EXPECT_TRUE(little.coverage.limit_reasons.empty());

    // Far over: every entry, then the context item.
    LocateDocument kept = doc_of({"*src/a.py"}, 0);
    kept.overflow_count = 121;
    kept.coverage.limit_reasons = {LimitReason::SelectionBudgetExceeded};
    LocateDocument far = with_overflow(locate_document_tokens(kept) + 5);
    trim_locate_document(far);
    EXPECT_TRUE(far.overflow.empty());
    EXPECT_EQ(paths_of(far), (V{"*src/a.py"}));
    EXPECT_EQ(far.overflow_count, 121u);
    EXPECT_LE(locate_document_tokens(far), far.budget_tokens);
}

}  // namespace
}  // namespace locate_test
}  // namespace quarvel
