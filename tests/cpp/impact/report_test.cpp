#include "impact/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>

#include "util/tokenizer.hpp"

namespace quarvel::impact {
namespace report_test {
namespace {

TEST(ImpactReport, BareReportWritesSixKeys) {
    ImpactReport r;
    r.name = "repo";
    EXPECT_EQ(write_impact_json(r),
              R"({"schema":"quarvel.impact.v1","name":"repo","changed_files":[],"changed":[],"empty":false,)"
              R"("tests_known":false})");
}

// A report with every field set, each text made by `t` from its plain value. A field a report gains is set
// here too, so that the key order and the credential screen below both see it.
ImpactReport every_field_report(const std::function<std::string(std::string)>& t) {
    ImpactReport r;
    r.name = t("repo");
    r.range = t("a..b");
    r.index_tree = t("t1");
    r.symbol = t("Thing");
    r.changed_files = {t("a.py")};
    r.untracked_files = {t("n.py")};
    r.deleted_files = {t("old.py")};
    r.stale_references = {{t("docs/x.md"), 0, t("old.py"), t("deleted")}};
    r.stale_references_omitted = 2;
    r.commit_count = 3;
    ChangedDefinition d;
    d.path = t("a.py");
    d.symbol = t("run");
    d.lines = t("1-9");
    d.kind = t("function");
    d.commits = 2;
    CallerEntry c;
    c.path = t("b.py");
    c.lines = t("4-8");
    c.weight = 1.0;
    c.tested_by = t("test_b");
    c.tested_via = t("b.py");
    c.file_tested = true;
    c.registered_by = t("@route");
    c.evidence = Evidence::Resolved;
    c.reason = t("import");
    c.relation = CallerRelation::Reference;
    c.sites = {5, 7};
    d.callers = {c};
    d.unresolved = t("2 unresolved");
    d.untested = true;
    d.compatible_callers = 1;
    d.missed_in = {{t("c.kt"), t("kotlin"), UnanalysedReason::ParsePartial, {3}}};
    r.changed = {d};
    r.contracts = {{t("api.py"), std::nullopt, ContractKind::PublicApi}};
    r.empty = false;
    r.truncated = 1;
    r.changed_files_omitted = 1;
    r.untracked_files_omitted = 1;
    r.contracts_omitted = 1;
    r.limits = {LimitReason::Deadline, LimitReason::Cancelled};
    r.tests_known = true;
    r.untested_definitions = 1;
    r.untested_unlisted = {t("u")};
    r.untested_called_in_diff = {t("v")};
    r.layout_only = {t("w")};
    r.lockfile_changes = {t("poetry.lock")};
    r.layout_only_omitted = 1;
    r.withheld_files = 4;
    r.unanalysed_files = {{t("big.py"), std::nullopt, UnanalysedReason::TooLarge, {}}};
    r.unanalysed_files_omitted = 1;
    r.traced_definitions = 9;  // never written
    return r;
}

TEST(ImpactReport, EveryFieldInKeyOrder) {
    const ImpactReport r = every_field_report([](std::string s) { return s; });
    EXPECT_EQ(write_impact_json(r),
              R"({"schema":"quarvel.impact.v1","name":"repo","range":"a..b","index_tree":"t1","symbol":"Thing",)"
              R"("changed_files":["a.py"],"untracked_files":["n.py"],"deleted_files":["old.py"],)"
              R"("stale_references":[{"path":"docs/x.md","line":0,"target":"old.py","kind":"deleted"}],)"
              R"("stale_references_omitted":2,"commit_count":3,)"
              R"("changed":[{"path":"a.py","symbol":"run","lines":"1-9","kind":"function","commits":2,)"
              R"("callers":[{"path":"b.py","lines":"4-8","weight":1.0,"tested_by":"test_b","tested_via":"b.py",)"
              R"("file_tested":true,"registered_by":"@route","evidence":"resolved","reason":"import",)"
              R"("relation":"reference","sites":[5,7]}],"unresolved":"2 unresolved","untested":true,)"
              R"("compatible_callers":1,"missed_in":[{"path":"c.kt","language":"kotlin","reason":"parse_partial",)"
              R"("lines":[3]}]}],"contracts":[{"path":"api.py","kind":"public_api"}],"empty":false,"truncated":1,)"
              R"("changed_files_omitted":1,"untracked_files_omitted":1,"contracts_omitted":1,)"
              R"("limits":["deadline","cancelled"],"tests_known":true,"untested_definitions":1,)"
              R"("untested_unlisted":["u"],"untested_called_in_diff":["v"],"layout_only":["w"],)"
              R"("lockfile_changes":["poetry.lock"],"layout_only_omitted":1,"withheld_files":4,)"
              R"("unanalysed_files":[{"path":"big.py","reason":"too_large"}],"unanalysed_files_omitted":1})");
}

TEST(ImpactReport, CallerAndDefinitionOmissions) {
    ChangedDefinition d;
    d.path = "a.py";
    d.lines = "1-2";
    d.kind = "functionsignature";
    ImpactReport r;
    r.name = "n";
    r.changed = {d};
    const std::string bare = write_impact_json(r);
    EXPECT_NE(bare.find(R"({"path":"a.py","lines":"1-2","kind":"functionsignature","callers":[]})"),
              std::string::npos)
        << bare;

    struct Case {
        double weight;
        CallerRelation relation;
        std::optional<std::string> reason;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1.0, CallerRelation::Call, std::nullopt, R"("weight":1.0,"evidence":"name"})"},
        {1e-6, CallerRelation::Implementation, std::nullopt, R"("weight":1e-6,"evidence":"name","relation":"implementation"})"},
        {1e16, CallerRelation::Call, "alias", R"("weight":1e+16,"evidence":"name","reason":"alias"})"},
        {-0.0, CallerRelation::Reference, "alias", R"("weight":-0.0,"evidence":"name","reason":"alias","relation":"reference"})"},
        {inf, CallerRelation::Call, std::nullopt, R"("weight":null,"evidence":"name"})"},
        {std::nan(""), CallerRelation::Call, std::nullopt, R"("weight":null,"evidence":"name"})"},
        {0.00001, CallerRelation::Call, std::nullopt, R"("weight":0.00001,"evidence":"name"})"},
    };
    for (const Case& c : cases) {
        CallerEntry e;
        e.path = "b.py";
        e.lines = "3-4";
        e.weight = c.weight;
        e.relation = c.relation;
        e.reason = c.reason;
        r.changed[0].callers = {e};
        const std::string doc = write_impact_json(r);
        EXPECT_NE(doc.find(std::string(R"({"path":"b.py","lines":"3-4",)") + c.expected), std::string::npos) << doc;
    }
}

TEST(ImpactReport, TextsAreEscaped) {
    ImpactReport r;
    r.name = "n";
    r.symbol = "a\tb\"c\\d\x01/\xc3\xa9";
    const std::string doc = write_impact_json(r);
    EXPECT_NE(doc.find(R"("symbol":"a\tb\"c\\d\u0001/)" "\xc3\xa9\""), std::string::npos) << doc;
}

// Every text of the document passes the credential screen as it is written, whichever field holds it: with a
// credential in each text of the every-field report, no string of the document keeps it, and each text that
// came from the report says what was redacted (the writer's own words, such as enum names, are left alone).
TEST(ImpactReport, TheWriterScreensEveryText) {
    const std::string key = "AKIAIOSFODNN7EXAMPLE";
    const ImpactReport r = every_field_report([&](std::string s) { return s + " " + key; });
    const std::string doc = write_impact_json(r);
    EXPECT_EQ(doc.find(key), std::string::npos) << doc;

    size_t screened = 0;
    const std::function<void(const boost::json::value&)> walk = [&](const boost::json::value& v) {
        if (v.is_object()) {
            for (const auto& member : v.get_object()) walk(member.value());
        } else if (v.is_array()) {
            for (const auto& item : v.get_array()) walk(item);
        } else if (v.is_string()) {
            const std::string_view text = v.get_string();
            EXPECT_EQ(text.find(key), std::string_view::npos) << text;
            if (text.find("[REDACTED:") != std::string_view::npos) ++screened;
        }
    };
    walk(boost::json::parse(doc));
    // name, range, index_tree, symbol, 3 file lists, stale reference (3), definition (5), caller (6), missed-in
    // note (2), contract, 4 label lists, unanalysed note: every text the report holds.
    EXPECT_EQ(screened, 29u) << doc;

    // The token measure is taken of the screened document.
    EXPECT_EQ(impact_json_tokens(r), estimate_tokens(doc));
}

TEST(ImpactReport, NamesAndLabels) {
    EXPECT_EQ(repository_name("/home/me/project"), "project");
    EXPECT_EQ(repository_name("/home/me/project/"), "project");
    EXPECT_EQ(repository_name("/"), "/");
    EXPECT_EQ(repository_name("/srv/caf\xe9"), "caf\xef\xbf\xbd");
    EXPECT_EQ(definition_label("a/b.py", std::string("Thing.run"), 3, 9), "a/b.py::Thing.run (3-9)");
    EXPECT_EQ(definition_label("a/b.py", std::nullopt, 3, 9), "a/b.py:3-9");
}

TEST(ImpactReport, TokenMeasureFollowsTheDocument) {
    ImpactReport r;
    r.name = "repo";
    const std::string doc = write_impact_json(r);
    EXPECT_EQ(impact_json_tokens(r), estimate_tokens(doc));
    // A larger report measures more.
    r.changed_files.assign(50, "some/long/path/to/a/file.py");
    EXPECT_GT(impact_json_tokens(r), estimate_tokens(doc));
}

}  // namespace
}  // namespace report_test
}  // namespace quarvel::impact
