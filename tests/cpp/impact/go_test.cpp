// Impact analysis through the Go binding model (declaration lookup, caller verdicts, file reach, callers
// found by searching the files that can name a package), callers of removed definitions, and runs that
// stop at their deadline or on cancellation.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/git_test_support.hpp"
#include "facts/go_bindings.hpp"
#include "impact/analyse.hpp"
#include "impact/analysis_inputs.hpp"
#include "impact/go_references.hpp"
#include "impact/go_binding_road.hpp"
#include "impact/reachability.hpp"
#include "impact/run_impact.hpp"
#include "parsers/mod.hpp"
#include "pipeline/scoring_pass.hpp"
#include "support/test_request.hpp"

namespace quarvel::impact {
namespace go_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;

const char* const UTIL_GO = "package util\n\nfunc Parse(s string) int {\n\treturn len(s)\n}\n";
const char* const SAME_GO = "package util\n\nfunc Twice(s string) int {\n\treturn Parse(s) * 2\n}\n";
const char* const SERVER_GO =
    "package util\n\ntype Server struct{}\n\nfunc (s *Server) Start() {\n\ts.Start()\n}\n\n"
    "func Boot(s *Server) {\n\ts.Start()\n}\n";
const char* const MAIN_GO =
    "package main\n\nimport \"example.com/m/pkg/util\"\n\nfunc Run() int {\n\treturn util.Parse(\"x\")\n}\n";
// The called function is also named `Parse`, but it comes from `pkg/zzz`, a package the fixture
// does not write. A match by name alone would wrongly count `Far` as a caller.
const char* const FAR_GO =
    "package other\n\nimport \"example.com/m/pkg/zzz\"\n\nfunc Far() int {\n\treturn zzz.Parse(\"y\")\n}\n";

// A Go module: a package with a function, a same-package caller, a method; an importing caller and a
// caller of another package's function of the same name.
struct GoModule {
    TempDir d;
    GoModule() {
        init_repo(d.path());
        // The module path joined with a directory gives the import path: `example.com/m` and
        // `pkg/util` make the import that `main.go` uses.
        write_file(d.path() / "go.mod", "module example.com/m\n\ngo 1.21\n");
        write_file(d.path() / "pkg" / "util" / "util.go", UTIL_GO);
        write_file(d.path() / "pkg" / "util" / "same.go", SAME_GO);
        write_file(d.path() / "pkg" / "util" / "server.go", SERVER_GO);
        write_file(d.path() / "app" / "main.go", MAIN_GO);
        write_file(d.path() / "other" / "far.go", FAR_GO);
        // Everything is committed first, so whatever a test writes afterwards is the diff against
        // this state.
        commit_all(d.path(), "base");
    }
    // The text is a mere "x", with an absolute path and a real span. Expected lines such as 6 can
    // therefore come only from the Go files on disk, not from the fragment's own text.
    [[nodiscard]] Fragment frag(const std::string& rel, uint32_t start, uint32_t end,
                                std::optional<std::string> symbol) const {
        return parsers::make_fragment(std::make_shared<const std::string>(d.str() + "/" + rel), start, end, "x\n",
                                      FragmentKind::Function, std::move(symbol));
    }
};

TEST(ImpactGoRoads, DefinitionRecordsAndCallerVerdicts) {
    GoModule m;
    GoResolver resolver(m.d.str(), test_requests::working_tree());
    const Fragment parse = m.frag("pkg/util/util.go", 3, 5, "Parse");
    const Fragment start = m.frag("pkg/util/server.go", 5, 7, "Server.Start");

    // The fragment carries an absolute path, while the record found for it holds one relative to
    // the root.
    const std::optional<GoDefinition> found = go_definition_for(resolver, m.d.str(), start);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "pkg/util/server.go");
    EXPECT_EQ(found->name, "Start");  // Type.Method is looked up by the method's name
    EXPECT_EQ(found->package, "util");
    EXPECT_EQ(found->start_line, 5u);
    // A fragment starting before its record (a doc comment above it) finds the next record of the name.
    EXPECT_EQ(go_definition_for(resolver, m.d.str(), m.frag("pkg/util/util.go", 1, 5, "Parse"))->start_line, 3u);
    // A name the file does not declare gives no record, and neither does a fragment without a
    // symbol, so callers have to check the optional before reading it.
    EXPECT_FALSE(go_definition_for(resolver, m.d.str(), m.frag("pkg/util/util.go", 3, 5, "Missing")));
    EXPECT_FALSE(go_definition_for(resolver, m.d.str(), m.frag("pkg/util/util.go", 3, 5, std::nullopt)));

    struct Case {
        const char* what;
        Fragment caller;
        // Points to one of the two locals above, which outlive the table.
        const Fragment* definition;
        BindingKind kind;
        std::vector<uint32_t> lines;
    };
    const std::vector<Case> cases = {
        {"imported package", m.frag("app/main.go", 5, 7, "Run"), &parse, BindingKind::Bound, {6}},
        {"same package, unqualified", m.frag("pkg/util/same.go", 3, 5, "Twice"), &parse, BindingKind::Bound, {4}},
        {"no import of the package", m.frag("other/far.go", 5, 7, "Far"), &parse, BindingKind::Empty, {}},
        {"the method's own body", m.frag("pkg/util/server.go", 5, 7, "Server.Start"), &start, BindingKind::Empty, {}},
        {"lines without a use", m.frag("app/main.go", 1, 4, std::nullopt), &parse, BindingKind::Empty, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BindingVerdict v = go_caller_binding(resolver, m.d.str(), c.caller, *c.definition);
        // Kind and lines are checked together, so a Bound verdict with the wrong site fails as
        // well.
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(v.lines, c.lines);
    }
    // The method called on a typed parameter elsewhere in the file is seen.
    EXPECT_NE(go_caller_binding(resolver, m.d.str(), m.frag("pkg/util/server.go", 9, 11, "Boot"), start).kind(),
              BindingKind::Empty);

    // The dispatcher takes the Go road for two Go files and sees nothing without a Go resolver.
    ImpactFileIndex index;
    BindingResolvers resolvers;
    resolvers.root = m.d.str();
    resolvers.index = &index;
    const Fragment run = m.frag("app/main.go", 5, 7, "Run");
    // The root and index are set but `go` is still null, so a caller that really binds comes out
    // Empty. The same call after the next line gives Bound, which shows that the resolver alone
    // makes the difference.
    EXPECT_EQ(resolve_caller_binding(resolvers, run, parse, "Parse").kind(), BindingKind::Empty);
    resolvers.go = &resolver;
    EXPECT_EQ(resolve_caller_binding(resolvers, run, parse, "Parse").kind(), BindingKind::Bound);
}

TEST(ImpactGoRoads, FilesAndFragmentsReachThroughPackages) {
    GoModule m;
    GoResolver resolver(m.d.str(), test_requests::working_tree());
    // The index and the set of roots stay empty, so the positive answers below have to come from
    // the Go resolver.
    const ImpactFileIndex index;
    const StringSet roots;
    BindingResolvers resolvers;
    resolvers.root = m.d.str();
    resolvers.index = &index;
    resolvers.go = &resolver;
    // The context keeps pointers to the locals above, so they must live as long as it is used.
    const ReachabilityContext ctx{&resolvers, PackageScope{m.d.str(), &roots, &index}};
    const auto abs = [&](const char* rel) { return m.d.str() + "/" + rel; };
    // `same.go` has no import; files of one package directory reach each other without one.
    EXPECT_TRUE(file_reaches_definition_file(ctx, abs("pkg/util/same.go"), abs("pkg/util/util.go")));
    EXPECT_TRUE(file_reaches_definition_file(ctx, abs("app/main.go"), abs("pkg/util/util.go")));   // imports it
    EXPECT_FALSE(file_reaches_definition_file(ctx, abs("other/far.go"), abs("pkg/util/util.go")));  // another package
    // Reach has a direction: `main.go` imports `util`, but `util` does not import `app`.
    EXPECT_FALSE(file_reaches_definition_file(ctx, abs("pkg/util/util.go"), abs("app/main.go")));   // not imported
    // A file that does not exist gives false, not an error.
    EXPECT_FALSE(file_reaches_definition_file(ctx, abs("missing/x.go"), abs("pkg/util/util.go")));

    const Fragment parse = m.frag("pkg/util/util.go", 3, 5, "Parse");
    EXPECT_TRUE(fragment_references_definition(ctx, m.frag("app/main.go", 5, 7, "Run"), parse));
    // `Far` does call something named `Parse`, so only the package it comes from can tell it apart
    // from `Run`.
    EXPECT_FALSE(fragment_references_definition(ctx, m.frag("other/far.go", 5, 7, "Far"), parse));
}

// Returns the first caller with the symbol, or null if none is listed, which the tests use to
// assert absence. The pointer leads into the definition's own list, so the report has to outlive
// it.
const CallerEntry* caller_named(const ChangedDefinition& d, const std::string& symbol) {
    auto it = std::find_if(d.callers.begin(), d.callers.end(), [&](const CallerEntry& c) { return c.symbol == symbol; });
    return it == d.callers.end() ? nullptr : &*it;
}

TEST(ImpactGoAnalysis, CallersOfAChangedGoFunction) {
    GoModule m;
    write_file(m.d.path() / "cmd" / "dot" / "dot.go",
               "package dot\n\nimport . \"example.com/m/pkg/util\"\n\nfunc Dotted() int {\n\treturn Parse(\"d\")\n}\n");
    write_file(m.d.path() / "cmd" / "alias" / "alias.go",
               "package alias\n\nimport u \"example.com/m/pkg/util\"\n\nfunc Aliased() func(string) int {\n"
               "\treturn u.Parse\n}\n");
    // The new callers must be committed before `Parse` is edited. Left in the working tree they
    // would belong to the diff themselves, and callers inside the diff are not listed.
    commit_all(m.d.path(), "more callers");
    write_file(m.d.path() / "pkg" / "util" / "util.go",
               "package util\n\nfunc Parse(s string) int {\n\treturn len(s) + 1\n}\n");
    auto report = run_impact(m.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    auto parse = std::find_if(report->changed.begin(), report->changed.end(),
                              [](const ChangedDefinition& d) { return d.symbol == "Parse"; });
    // Stops the test before `parse` is dereferenced, should the definition be missing from the
    // report.
    ASSERT_NE(parse, report->changed.end());
    EXPECT_EQ(parse->path, "pkg/util/util.go");
    // The four are Run, Twice, Dotted and Aliased. `Far` is not among them, as checked separately
    // below.
    ASSERT_EQ(parse->callers.size(), 4u);
    const CallerEntry* run = caller_named(*parse, "Run");
    const CallerEntry* twice = caller_named(*parse, "Twice");
    ASSERT_TRUE(run && twice);
    EXPECT_EQ(run->path, "app/main.go");
    EXPECT_EQ(run->evidence, Evidence::Resolved);
    EXPECT_EQ(run->relation, CallerRelation::Call);
    EXPECT_EQ(run->sites, (std::vector<uint32_t>{6}));
    EXPECT_EQ(twice->path, "pkg/util/same.go");
    EXPECT_EQ(twice->evidence, Evidence::Resolved);
    EXPECT_EQ(caller_named(*parse, "Far"), nullptr);
    const CallerEntry* dotted = caller_named(*parse, "Dotted");  // a dot import
    ASSERT_NE(dotted, nullptr);
    EXPECT_EQ(dotted->evidence, Evidence::Resolved);
    const CallerEntry* aliased = caller_named(*parse, "Aliased");  // a function value through an import alias
    ASSERT_NE(aliased, nullptr);
    EXPECT_EQ(aliased->evidence, Evidence::Resolved);
    // `return u.Parse` hands the function on without calling it, so the relation is Reference and
    // not Call, though the evidence is just as strong.
    EXPECT_EQ(aliased->relation, CallerRelation::Reference);
    EXPECT_EQ(aliased->sites, (std::vector<uint32_t>{6}));
}

TEST(ImpactGoAnalysis, CallerInsideTheDiffIsNotListed) {
    GoModule m;
    write_file(m.d.path() / "pkg" / "util" / "util.go",
               "package util\n\nfunc Parse(s string) int {\n\treturn len(s) + 1\n}\n");
    // Only the argument changes, from "x" to "xy", and the call stays. `Run` is therefore missing
    // from the list because it lies in the diff, not because it stopped calling `Parse`.
    write_file(m.d.path() / "app" / "main.go",
               "package main\n\nimport \"example.com/m/pkg/util\"\n\nfunc Run() int {\n\treturn util.Parse(\"xy\")\n}\n");
    auto report = run_impact(m.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    auto parse = std::find_if(report->changed.begin(), report->changed.end(),
                              [](const ChangedDefinition& d) { return d.symbol == "Parse"; });
    ASSERT_NE(parse, report->changed.end());
    EXPECT_EQ(caller_named(*parse, "Run"), nullptr);
    // `same.go` is untouched, so its caller must survive; without this check an empty list would
    // pass the test too.
    EXPECT_NE(caller_named(*parse, "Twice"), nullptr);
}

// The search over the Go files that can name the definition's package, on its own (without the graph):
// rows for callers outside the diff, none for a caller already among the candidates, and a caller inside
// the diff only marks the definition as called there.
TEST(ImpactGoAnalysis, ReferenceSearchOverImportingFiles) {
    // `run_changed` puts `Run` into the diff, and `run_is_candidate` enters it as already found
    // before the search starts. The other two fields are the expected symbols and the expected
    // flag.
    struct Case {
        const char* what;
        bool run_changed;
        bool run_is_candidate;
        std::vector<std::string> rows;
        bool called_in_diff;
    };
    // `Twice` is never touched, so it appears in all three rows. `Run` drops out of the last two
    // for different reasons, and only the one inside the diff sets the flag.
    const std::vector<Case> cases = {
        {"every caller", false, false, {"Run", "Twice"}, false},
        {"a caller already found", false, true, {"Twice"}, false},
        {"a caller inside the diff", true, false, {"Twice"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own module, since the edits below would otherwise carry over into the
        // next one.
        GoModule m;
        write_file(m.d.path() / "pkg" / "util" / "util.go",
                   "package util\n\nfunc Parse(s string) int {\n\treturn len(s) + 1\n}\n");
        if (c.run_changed)
            write_file(m.d.path() / "app" / "main.go",
                       "package main\n\nimport \"example.com/m/pkg/util\"\n\nfunc Run() int {\n\treturn util.Parse(\"z\")\n}\n");
        // Must follow the edits, because the diff is taken from the working tree. The state also
        // has to outlive the inputs and context below, which refer to it.
        auto state = compute_scored_state_pass(m.d.str(), AnalysisTarget::diff_range(std::nullopt), {}, 0.6,
                                               ScoringMode::Ego, 60, true);
        ASSERT_TRUE(state.ok()) << state.error().message();
        const AnalysisInputs in = build_analysis_inputs(*state, std::nullopt, std::nullopt, std::nullopt);
        // Finds the fragments the analysis itself holds, by absolute path and symbol, so the
        // definition and the prepared candidate are the run's own objects and not copies made by
        // the fixture.
        const auto named = [&](const std::string& rel, const std::string& symbol) -> const Fragment* {
            for (const Fragment* f : in.files.fragments_of(in.root() + "/" + rel))
                if (f->symbol == symbol) return f;
            return nullptr;
        };
        const Fragment* parse = named("pkg/util/util.go", "Parse");
        const Fragment* run = named("app/main.go", "Run");
        // Both pointers are used below, so a fragment missing from the run has to end the test
        // here.
        ASSERT_TRUE(parse && run);
        GoResolver go(in.root(), test_requests::working_tree());
        BindingResolvers resolvers;
        resolvers.root = in.root();
        resolvers.index = &in.files;
        resolvers.go = &go;
        const FragmentIdSet exempt;
        // The last three members are null: this search has to work without what they would supply.
        const CallerContext ctx{&in, DiffMembership{&state->scored.core, &exempt, false, &in.change}, nullptr, nullptr, nullptr};
        DefinitionCallers callers;
        // Puts `Run` in the list beforehand, as if an earlier step had found it; the search must
        // then add no second row for it.
        if (c.run_is_candidate) callers.candidates.push_back(CallerCandidate{run, 1.0, {}});
        // Results come back through `callers`: new rows in `binding_rows`, and the flag for calls
        // from inside the diff.
        add_go_reference_callers(ctx, resolvers, *parse, callers);
        std::vector<std::string> rows;
        for (const CallerCandidate& row : callers.binding_rows) {
            rows.push_back(row.caller->symbol.value_or(""));
            EXPECT_EQ(row.verdict.kind, 2);
            EXPECT_EQ(row.verdict.relation, CallerRelation::Call);
        }
        // Sorting keeps the check independent of the order in which files are searched; the
        // expected lists are alphabetical for the same reason.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(callers.called_in_diff, c.called_in_diff);
    }
}

// An untested Go definition without callers outside the diff is listed by whether a caller inside the diff
// binds to it.
TEST(ImpactGoAnalysis, UntestedDefinitionCalledInsideTheDiff) {
    const std::string label = "pkg/util/util.go::Parse (3-5)";
    struct Case {
        const char* what;
        const char* main_go;
        const char* same_go;
        bool called_in_diff;
    };
    // In both cases `Run` and `Twice` are edited and lie in the diff, so neither can be listed as
    // an outside caller. What differs is whether they still use `Parse`: the second version calls
    // `util.Boot`, which also keeps the import in use, and `len`.
    const std::vector<Case> cases = {
        {"callers in the diff bind",
         "package main\n\nimport \"example.com/m/pkg/util\"\n\nfunc Run() int {\n\treturn util.Parse(\"xy\")\n}\n",
         "package util\n\nfunc Twice(s string) int {\n\treturn Parse(s) * 3\n}\n", true},
        {"changed files no longer call it",
         "package main\n\nimport \"example.com/m/pkg/util\"\n\nfunc Run() int {\n\tutil.Boot(nil)\n\treturn 0\n}\n",
         "package util\n\nfunc Twice(s string) int {\n\treturn len(s) * 2\n}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GoModule m;
        // The test file exercises `Boot` only. The project thus has tests, and the report can say
        // so, while `Parse` remains untested.
        write_file(m.d.path() / "pkg" / "util" / "util_test.go",
                   "package util\n\nimport \"testing\"\n\nfunc TestBoot(t *testing.T) {\n\tBoot(&Server{})\n}\n");
        // Committed before the edits, so the test itself is not part of the diff.
        commit_all(m.d.path(), "a test");
        write_file(m.d.path() / "pkg" / "util" / "util.go",
                   "package util\n\nfunc Parse(s string) int {\n\treturn len(s) + 1\n}\n");
        write_file(m.d.path() / "app" / "main.go", c.main_go);
        write_file(m.d.path() / "pkg" / "util" / "same.go", c.same_go);
        // `Far` is pulled into the diff as well. Its `zzz.Parse` shares only the name, so it must
        // not set the flag; in the second case it is the one remaining call to something named
        // `Parse`.
        write_file(m.d.path() / "other" / "far.go",
                   "package other\n\nimport \"example.com/m/pkg/zzz\"\n\nfunc Far() int {\n\treturn zzz.Parse(\"z\")\n}\n");
        auto report = run_impact(m.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
        ASSERT_TRUE(report.ok()) << report.error().message();
        EXPECT_TRUE(report->tests_known);
        // With no caller outside the diff, `Parse` has no entry here and can show up only in the
        // two lists checked next.
        for (const ChangedDefinition& d : report->changed) EXPECT_NE(d.symbol, "Parse");
        const auto has = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), label) != v.end(); };
        // The two lists exclude each other: the label stands in the first if a changed caller
        // binds to `Parse`, and in the second if none does.
        EXPECT_EQ(has(report->untested_called_in_diff), c.called_in_diff);
        EXPECT_EQ(has(report->untested_unlisted), !c.called_in_diff);
    }
}

// `gone` is removed from lib.py while app.py still calls it, `spare` without callers; the exported `unused` is
// removed from util.js without callers too.
struct RemovedProject {
    TempDir d;
    RemovedProject() {
        init_repo(d.path());
        write_file(d.path() / "lib.py",
                   "def keep(x):\n    return x\n\n\ndef gone(x):\n    return x * 2\n\n\ndef spare():\n    return 0\n");
        write_file(d.path() / "app.py", "from lib import gone\n\n\ndef main(v):\n    return gone(v)\n");
        // The test reaches `gone` only through `main`, which gives the caller a test to be
        // credited with.
        write_file(d.path() / "tests" / "test_app.py",
                   "from app import main\n\n\ndef test_main():\n    assert main(1) == 2\n");
        write_file(d.path() / "util.js",
                   "export function unused() {\n  return 0;\n}\n\nexport function kept() {\n  return 1;\n}\n");
        commit_all(d.path(), "base");
        // Takes out `gone` and `spare` and leaves `app.py` as it was, so its import and its call
        // now refer to nothing. The edits stay uncommitted and form the diff.
        write_file(d.path() / "lib.py", "def keep(x):\n    return x\n");
        write_file(d.path() / "util.js", "export function kept() {\n  return 1;\n}\n");
    }
};

// Separates two outputs for removed code: a definition is listed for the callers it leaves behind,
// while a contract is reported even without callers.
TEST(ImpactRemovedListing, ListedWithTheirCallersAndContracts) {
    RemovedProject p;
    auto report = run_impact(p.d.str(), std::nullopt, {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    auto gone = std::find_if(report->changed.begin(), report->changed.end(),
                             [](const ChangedDefinition& d) { return d.symbol == "gone"; });
    ASSERT_NE(gone, report->changed.end());
    EXPECT_EQ(gone->kind, "removed");
    EXPECT_EQ(gone->path, "lib.py");
    ASSERT_EQ(gone->callers.size(), 1u);
    const CallerEntry& caller = gone->callers[0];
    EXPECT_EQ(caller.path, "app.py");
    EXPECT_EQ(caller.symbol, "main");
    EXPECT_EQ(caller.tested_by, "tests/test_app.py");  // the scored fragment's static test link
    EXPECT_FALSE(caller.file_tested);
    // Without callers a removed definition is not listed; its contract (public API) stays, ahead of the others.
    EXPECT_EQ(std::count_if(report->changed.begin(), report->changed.end(),
                            [](const ChangedDefinition& d) { return d.symbol == "unused" || d.symbol == "spare"; }),
              0);
    std::vector<std::string> removed_api;
    for (const ContractChange& c : report->contracts)
        if (c.kind == ContractKind::RemovedApi) removed_api.push_back(c.symbol.value_or(""));
    // Only the exported JavaScript function counts here. The removed Python functions yield no
    // such contract, not even `gone`, which still has a caller.
    EXPECT_EQ(removed_api, (std::vector<std::string>{"unused"}));
    ASSERT_FALSE(report->contracts.empty());
    EXPECT_EQ(report->contracts[0].kind, ContractKind::RemovedApi);
}

TEST(ImpactRemovedListing, NotSearchedForASymbol) {
    RemovedProject p;
    // The tree holds the same removals as in the test before, but the run asks about `keep`, which
    // still exists, so no removed definition and no removed contract may appear.
    auto report = run_symbol_impact(p.d.str(), "keep", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    for (const ChangedDefinition& d : report->changed) EXPECT_NE(d.kind, "removed");
    for (const ContractChange& c : report->contracts) EXPECT_NE(c.kind, ContractKind::RemovedApi);
}

// A state whose run has already stopped: nothing is traced or searched, and the report says why.
TEST(ImpactStoppedRun, ReportsItsLimitAndStartsNoSearch) {
    struct Case {
        const char* what;
        bool cancel;
        LimitReason reason;
    };
    for (const Case& c : {Case{"deadline passed", false, LimitReason::Deadline},
                          Case{"cancelled", true, LimitReason::Cancelled}}) {
        SCOPED_TRACE(c.what);
        RemovedProject p;
        std::filesystem::remove(p.d.path() / "tests" / "test_app.py");  // a deleted file: stale paths to look for
        // Computed with a normal time limit so that scoring completes. The stopped request is put
        // in afterwards, which confines the stop to the analysis under test.
        auto state = compute_scored_state_pass(p.d.str(), AnalysisTarget::diff_range(std::nullopt), {}, 0.6,
                                               ScoringMode::Ego, 60, true);
        ASSERT_TRUE(state.ok()) << state.error().message();
        auto cancel = std::make_shared<CancelState>();
        // Cancelled before the request is built, so the analysis sees the stop from its first
        // check on.
        if (c.cancel) cancel->cancel();
        const Instant now = std::chrono::steady_clock::now();
        std::optional<Instant> deadline;
        // One second in the past, so it has run out however fast the machine is. The cancelled
        // case gets no deadline, which leaves cancellation as its only cause to stop.
        if (!c.cancel) deadline = now - std::chrono::seconds(1);
        state->request = std::make_shared<Request>(ResourceLimits::unlimited(), deadline, std::nullopt,
                                                          std::nullopt, cancel);
        // The deadline is passed here as well as in the request, so both hold the same instant, or
        // none when cancelled.
        const ImpactReport report = analyse_impact(*state, std::nullopt, std::nullopt, deadline);
        EXPECT_NE(std::find(report.limits.begin(), report.limits.end(), c.reason), report.limits.end());
        // A stopped run must not look like a diff without changes: the report is not empty,
        // although nothing was traced.
        EXPECT_FALSE(report.empty);
        EXPECT_EQ(report.traced_definitions, 0u);
        EXPECT_TRUE(report.changed.empty());
        EXPECT_TRUE(report.stale_references.empty());
        // The project does remove the exported `unused`, which a full run reports as a contract.
        // Its absence here shows that the search for removed definitions did not run.
        for (const ContractChange& cc : report.contracts) EXPECT_NE(cc.kind, ContractKind::RemovedApi);
    }
}

}  // namespace
}  // namespace go_test
}  // namespace quarvel::impact
