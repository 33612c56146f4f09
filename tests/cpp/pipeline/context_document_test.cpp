#include "pipeline/context_document.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/credential_check.hpp"
#include "util/json.hpp"

namespace quarvel {
namespace context_document_test {
namespace {

std::string text(const boost::json::object& o) { return json::to_text(o, json::ExponentForm::Signed); }

std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& m : o) out.emplace_back(m.key());
    return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ContextDocument, EmptyRecordAndTheThreeLatencyForms) {
    DiffContextResult r = empty_context_result("/srv/repo-name-that-does-not-exist");
    EXPECT_EQ(text(context_document_value(r, true, 12.34)),
              R"({"schema":"quarvel.context.v1","name":"repo-name-that-does-not-exist","type":"diff_context",)"
              R"("fragment_count":0,"fragments":[],"latency":{"total_ms":12.3}})");
    EXPECT_EQ(text(context_document_value(r, false, 12.34)),
              R"({"schema":"quarvel.context.v1","name":"repo-name-that-does-not-exist","type":"diff_context",)"
              R"("fragment_count":0,"fragments":[],"latency":{}})");

    // With diagnostics the caller's elapsed time is not used anywhere.
    ContextDiagnostics d;
    d.pre_phase_ms = 1.0;
    d.parse_changed_ms = 2.25;
    d.universe_walk_ms = 2.24;
    d.discovery_ms = 0.05;
    d.parse_discovered_ms = kNaN;
    d.tokenization_ms = 3.0;
    d.graph_build_ms = 4.0;
    d.scoring_ms = 5.0;
    d.selection_ms = 6.0;
    d.scoring_selection_ms = 15.0;
    d.total_ms = 20.54;
    d.candidate_count = 7;
    d.edge_count = 8;
    d.greedy_iters = 9;
    d.edges_before_cap = 10;
    d.edges_dropped_by_cap = 11;
    d.nodes_capped = 12;
    d.max_out_edges_per_node = 64;
    d.ppr_forward_pushes = 13;
    d.ppr_backward_pushes = 14;
    d.stopping_certificate = 0.123456;
    d.peak_rss_bytes = 4096;
    d.ppr_truncated = true;
    d.edge_emissions_by_category = {{5, EdgeCategory::Semantic, 3}, {2, EdgeCategory::Structural, 2}};
    r.latency = d;
    auto doc = context_document_value(r, true, 999.0);
    const auto& latency = doc.at("latency").as_object();
    EXPECT_EQ(keys(latency),
              (std::vector<std::string>{"pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms",
                                        "parse_discovered_ms", "tokenization_ms", "graph_build_ms",
                                        "scoring_selection_ms", "total_ms", "scoring_ms", "selection_ms",
                                        "candidate_count", "edge_count", "greedy_iters", "edges_before_cap",
                                        "edges_dropped_by_cap", "nodes_capped", "max_out_edges_per_node",
                                        "ppr_truncated", "ppr_forward_pushes", "ppr_backward_pushes",
                                        "stopping_certificate", "peak_rss_bytes", "edge_emissions_by_category"}));
    EXPECT_EQ(text(latency),
              R"({"pre_phase_ms":1.0,"parse_changed_ms":2.3,"universe_walk_ms":2.2,"discovery_ms":0.1,)"
              R"("parse_discovered_ms":null,"tokenization_ms":3.0,"graph_build_ms":4.0,"scoring_selection_ms":15.0,)"
              R"("total_ms":20.5,"scoring_ms":5.0,"selection_ms":6.0,"candidate_count":7,"edge_count":8,)"
              R"("greedy_iters":9,"edges_before_cap":10,"edges_dropped_by_cap":11,"nodes_capped":12,)"
              R"("max_out_edges_per_node":64,"ppr_truncated":true,"ppr_forward_pushes":13,"ppr_backward_pushes":14,)"
              R"("stopping_certificate":0.123456,"peak_rss_bytes":4096,)"
              R"("edge_emissions_by_category":{"semantic":{"deduped":3,"raw":5},"structural":{"deduped":2,"raw":2}}})");
    EXPECT_EQ(text(doc).find("999"), std::string::npos);

    r.latency->stopping_certificate = kNaN;
    EXPECT_TRUE(context_document_value(r, false, 0).at("latency").at("stopping_certificate").is_null());
}

TEST(ContextDocument, KeyOrderAndOmissionRules) {
    DiffContextResult r = empty_context_result("/x/repo");
    r.commit_message = "msg";
    r.commit_messages = {"m1", "m2"};
    r.commit_count = 5;
    r.changed_files = {"a.py"};
    r.changes = {{"a.py", 0, true, false}, {"g.py", 3, false, true}};
    r.deleted_files = {"d.py"};
    r.renamed_files = {{"old.py", "new.py"}};
    r.lockfile_changes = {"poetry.lock"};
    r.ignored_changes = {"build/x"};
    r.policy_excluded_count = 2;
    ContextFragment f;
    f.path = "a.py";
    f.lines = "1-3";
    f.role = "changed";
    f.kind = "function";
    f.symbol = "main";
    f.content = make_shared_string("def main():\n");
    ContextFragment bare;
    bare.path = "b.py";
    bare.lines = "4-4";
    bare.kind = "chunk";
    r.fragments = {f, bare};
    r.fragment_count = 2;
    Provenance p;
    p.effective_config_hash = "0123456789abcdef";
    r.provenance = p;
    LimitsReport coverage;
    coverage.status = "complete";
    coverage.capped = {LimitReason::EdgeLimit};
    r.coverage = coverage;
    r.redactions = Redactions{2, {"jwt", "private_key"}};
    auto doc = context_document_value(r, false, 0);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema", "name", "type", "commit_message", "commit_messages",
                                                   "commit_count", "changed_files", "changes", "deleted_files",
                                                   "renamed_files", "lockfile_changes", "ignored_changes",
                                                   "policy_excluded_count", "fragment_count", "fragments",
                                                   "provenance", "coverage", "redactions", "latency"}));
    EXPECT_EQ(text(doc.at("changes").as_array()[0].as_object()),
              R"({"path":"a.py","class":"content","represented":true})");
    EXPECT_EQ(text(doc.at("changes").as_array()[1].as_object()),
              R"({"path":"g.py","class":"generated","represented":false,"no_fragments":true})");
    EXPECT_EQ(text(doc.at("renamed_files").as_array()[0].as_object()), R"({"from":"old.py","to":"new.py"})");
    EXPECT_EQ(text(doc.at("fragments").as_array()[0].as_object()),
              R"({"path":"a.py","lines":"1-3","role":"changed","kind":"function","symbol":"main",)"
              R"("content":"def main():\n"})");
    EXPECT_EQ(text(doc.at("fragments").as_array()[1].as_object()), R"({"path":"b.py","lines":"4-4","kind":"chunk"})");
    // Only capped reasons: complete, "capped" without "limit_reasons".
    EXPECT_EQ(text(doc.at("coverage").as_object()),
              R"({"status":"complete","capped":["edge_limit"],"resources":{"source_bytes":0,"parsed_files":0,)"
              R"("candidate_files":0,"edge_contributions":0,"final_edges":0}})");
    EXPECT_EQ(text(doc.at("redactions").as_object()), R"({"count":2,"categories":["jwt","private_key"]})");

    // Zero counts and empty lists are left out; a fragment count of 0 is still written.
    DiffContextResult zero = empty_context_result("/x/repo");
    zero.provenance = p;
    auto z = context_document_value(zero, false, 0);
    EXPECT_EQ(keys(z), (std::vector<std::string>{"schema", "name", "type", "fragment_count", "fragments",
                                                 "provenance", "latency"}));
}

// A result with every field set, each text made by `t` from its plain value (the engine's own words too, which
// the record holds as views of `words`). A field the record gains is set here too, so that the screens below
// see it.
struct EveryField {
    std::vector<std::string> words;
    DiffContextResult record;
};

EveryField every_field(const std::function<std::string(std::string)>& t) {
    EveryField f;
    f.words = {t("quarvel.context.v1"), t("diff_context"), t("changed"), t("function"), t("quarvel.provenance.v1"),
               t("quarvel"), t("0.1.0"), t("abc123"), t("admission")};
    f.words.shrink_to_fit();
    const auto word = [&](size_t i) { return std::string_view(f.words[i]); };
    DiffContextResult& r = f.record;
    r.schema = word(0);
    r.name = t("repo");
    r.type = word(1);
    r.commit_message = t("msg");
    r.commit_messages = {t("m1"), t("m2")};
    r.commit_count = 5;
    r.changed_files = {t("a.py")};
    r.changes = {{t("a.py"), 0, true, true}};
    r.deleted_files = {t("d.py")};
    r.renamed_files = {{t("old.py"), t("new.py")}};
    r.lockfile_changes = {t("poetry.lock")};
    r.ignored_changes = {t("build/x")};
    r.policy_excluded_count = 2;
    ContextFragment fragment;
    fragment.path = t("a.py");
    fragment.lines = t("1-3");
    fragment.role = word(2);
    fragment.kind = word(3);
    fragment.symbol = t("main");
    fragment.content = make_shared_string(t("def main():\n"));
    r.fragments = {fragment};
    r.fragment_count = 1;
    Provenance p;
    p.schema = word(4);
    p.engine_name = word(5);
    p.engine_version = word(6);
    p.engine_build = word(7);
    p.diff_range = t("a..b");
    p.base = t("a");
    p.head = t("b");
    p.effective_config_hash = t("0123456789abcdef");
    p.selection = ProvenanceSelection{100, 200, 0.05, word(8)};
    r.provenance = p;
    LimitsReport coverage;
    coverage.status = t("partial");
    coverage.limit_reasons = {LimitReason::NonUtf8Content};
    coverage.limited_files = {{t("l.py"), LimitReason::NonUtf8Content}};
    coverage.lossy_files = {t("l.py")};
    r.coverage = coverage;
    r.redactions = Redactions{1, {t("aws_access_key")}};
    r.latency = ContextDiagnostics{};
    return f;
}

// Every text of the document passes the credential screen as it is written, whichever member holds it; the
// record's own texts are screened in place with the same member list, once each, and the document written
// from the screened record is the same (a screened text passes the writer's screen unchanged).
TEST(ContextDocument, TheWriterScreensEveryText) {
    const EveryField f = every_field(testing::with_credential);
    const std::string doc = text(context_document_value(f.record, false, 0));
    // schema, name, type, 2 + 2 commit texts, changed, change, deleted, 2 renamed, lock-file and ignored paths,
    // the fragment's path, lines, role, kind, symbol and content, 9 provenance texts, the coverage's status,
    // limited and lossy paths, the redaction category: every text the record holds.
    EXPECT_EQ(testing::redacted_strings(doc), 32u) << doc;

    // The record's own texts: name, commit texts, listed paths, the change's path, the fragment's path,
    // lines, symbol and content.
    DiffContextResult screened = f.record;
    screened.redactions.reset();
    screen_context_result(screened);
    ASSERT_TRUE(screened.redactions);
    EXPECT_EQ(screened.redactions->count, 15u);
    EXPECT_EQ(screened.redactions->categories, std::vector<std::string>{"aws_access_key"});
    screen_context_result(screened);
    EXPECT_EQ(screened.redactions->count, 15u);  // nothing left to replace
    screened.redactions = f.record.redactions;
    EXPECT_EQ(text(context_document_value(screened, false, 0)), doc);

    // Without credentials nothing changes: the document is the plain one.
    const EveryField plain = every_field([](std::string s) { return s; });
    DiffContextResult clean = plain.record;
    screen_context_result(clean);
    EXPECT_EQ(clean.redactions->count, 1u);  // the record's own, untouched
    EXPECT_EQ(text(context_document_value(clean, false, 0)), text(context_document_value(plain.record, false, 0)));
    EXPECT_EQ(testing::redacted_strings(text(context_document_value(clean, false, 0))), 0u);
}

}  // namespace
}  // namespace context_document_test
}  // namespace quarvel
