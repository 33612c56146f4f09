// The impact markdown (header, notes, definition blocks, lists, footers) and the budget fit's order of
// cuts and its bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "impact/budget_fit.hpp"
#include "impact/markdown.hpp"
#include "util/float_order.hpp"

namespace quarvel::impact {
namespace markdown_test {
namespace {

CallerEntry caller(std::string path, std::string lines, double weight, Evidence evidence = Evidence::Resolved) {
    CallerEntry c;
    c.path = std::move(path);
    c.lines = std::move(lines);
    c.weight = weight;
    c.evidence = evidence;
    return c;
}

ChangedDefinition definition(std::string path, std::optional<std::string> symbol, std::string lines) {
    ChangedDefinition d;
    d.path = std::move(path);
    d.symbol = std::move(symbol);
    d.lines = std::move(lines);
    d.kind = "function";
    return d;
}

std::string md(const ImpactReport& r, MarkdownMode mode = MarkdownMode::Cli) { return render_impact_markdown(r, mode); }

TEST(ImpactMarkdown, EmptyReports) {
    ImpactReport r;
    r.empty = true;
    EXPECT_EQ(md(r),
              "quarvel impact for uncommitted changes: 0 changed file(s), 0 caller(s) outside the diff\n"
              "No changes to analyse. The working tree matches HEAD; HEAD~1..HEAD is the last commit.\n");
    r.range = "main..HEAD";
    EXPECT_EQ(md(r), "quarvel impact for `main..HEAD`: 0 changed file(s), 0 caller(s) outside the diff\n"
                     "No changes to analyse.\n");
    r.withheld_files = 2;
    EXPECT_EQ(md(r), "quarvel impact for `main..HEAD`: 0 changed file(s), 2 file(s) withheld by ignore rules, "
                     "0 caller(s) outside the diff\n"
                     "(the withheld files were not read: calls and tests in them are not counted)\n");

    // Only layout changes, nothing examined: the layout list without the no-callers line.
    ImpactReport l;
    l.empty = true;
    l.changed_files = {"a.py"};
    l.layout_only = {"a.py::f (1-3)"};
    EXPECT_EQ(md(l), "quarvel impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff\n"
                     "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
                     "  - `a.py::f (1-3)`\n");
    l.traced_definitions = 1;
    l.tests_known = true;
    l.limits = {LimitReason::Deadline};
    l.untested_unlisted = {"a.py::g (5-6)"};
    EXPECT_EQ(md(l), "quarvel impact for uncommitted changes: 1 changed file(s), 0 caller(s) outside the diff found "
                     "in a partial run, 0 without a static test link\n"
                     "(partial: deadline; callers may be missing)\n"
                     "No resolved static callers outside the diff in the analysed scope.\n"
                     "Changed only in comments, formatting or position, which no caller sees (callers not traced):\n"
                     "  - `a.py::f (1-3)`\n"
                     "Changed, no caller found in this partial run, no static test link:\n"
                     "  - `a.py::g (5-6)`\n");
}

TEST(ImpactMarkdown, Subjects) {
    struct Case {
        std::optional<std::string> range;
        std::optional<std::string> tree;
        std::optional<std::string> symbol;
        std::string head;
    };
    const Case cases[] = {
        {"HEAD", std::nullopt, std::nullopt, "quarvel impact for uncommitted changes: "},
        {std::nullopt, "0123456789abcdef", std::nullopt, "quarvel impact for staged changes (index tree 0123456789): "},
        {" staged ", "0123456789abcdef", std::nullopt, "quarvel impact for staged changes (index tree 0123456789): "},
        {"--cached", "0123456789abcdef", std::nullopt, "quarvel impact for staged changes (index tree 0123456789): "},
        {"main..topic", "0123456789abcdef", std::nullopt, "quarvel impact for the snapshot tree 0123456789: "},
        {std::nullopt, std::nullopt, "Owner.run", "quarvel impact for symbol `Owner.run`: 0 definition(s), "},
    };
    for (const Case& c : cases) {
        ImpactReport r;
        r.range = c.range;
        r.index_tree = c.tree;
        r.symbol = c.symbol;
        EXPECT_TRUE(md(r).starts_with(c.head)) << md(r);
    }
}

// One changed definition with callers outside the diff (and a possible one), a removed definition, a
// changed contract, a stale path and files that were not analysed.
ImpactReport fixture() {
    ImpactReport r;
    r.range = "main..HEAD";
    r.changed_files = {"src/jobs.py", "src/api.py"};
    r.deleted_files = {"docs/old.md"};
    r.untracked_files = {"new.py"};
    r.tests_known = true;
    r.untested_definitions = 1;
    ChangedDefinition run = definition("src/jobs.py", "run", "10-20");
    run.commits = 2;
    run.untested = true;
    CallerEntry a = caller("app/main.py", "3-9", 0.9);
    a.symbol = "main";
    a.tested_by = "tests/test_main.py";
    a.tested_via = "app/cli.py";
    CallerEntry b = caller("app/worker.py", "1-4", 0.5, Evidence::Name);
    b.relation = CallerRelation::Reference;
    b.file_tested = true;
    CallerEntry c = caller("app/hooks.py", "7-8", 0.4);
    c.registered_by = "app.task";
    CallerEntry p = caller("lib/maybe.py", "2-3", 0.1, Evidence::Candidate);
    p.reason = "import_unresolved";
    run.callers = {a, b, c, p};
    r.changed.push_back(run);
    ChangedDefinition gone = definition("src/api.py", "old_api", "4-8");
    gone.kind = "removed";
    gone.unresolved = "no caller file could be read";
    gone.missed_in = {UnanalysedFile{"big/gen.py", "python", UnanalysedReason::ParseTimeout, {7, 9}}};
    r.changed.push_back(gone);
    r.contracts = {ContractChange{"src/api.py", std::string("old_api"), ContractKind::RemovedApi}};
    r.stale_references = {StaleReference{"README.md", 12, "docs/old.md", "deleted"}};
    r.unanalysed_files = {UnanalysedFile{"big/gen.py", "python", UnanalysedReason::ParseTimeout, {}},
                          UnanalysedFile{"src/broken.py", "python", UnanalysedReason::ParsePartial, {41}}};
    return r;
}

TEST(ImpactMarkdown, FixtureLayout) {
    const ImpactReport r = fixture();
    EXPECT_EQ(md(r),
              "quarvel impact for `main..HEAD`: 3 changed file(s) (1 deleted), 1 untracked, 1 not analysed, 1 analysed "
              "only in part, 3 caller(s) outside the diff in the analysed files, callers unresolved for 1 symbol(s), "
              "1 without a static test link, 1 possible, 1 changed definition(s) without a static test link\n"
              "(not analysed — definitions, callers and tests in them are not counted: 1 python (parse timed out): "
              "`big/gen.py`)\n"
              "(analysed only in part — what sits on the lines the parse broke on is not counted: 1 python (parsed "
              "with errors): `src/broken.py`:41)\n"
              "- `src/jobs.py`::`run` (10-20) [touched by 2 commits] — no static test link\n"
              "  - called from `app/main.py`::`main` (3-9) — reachable from tests: `tests/test_main.py` via "
              "`app/cli.py`\n"
              "  - referenced from `app/worker.py`:1-4 — no static test link (its file has tests)\n"
              "  - called from `app/hooks.py`:7-8 — registered by `@app.task`; whatever reads that registry reaches "
              "it, which static test links do not follow\n"
              "  - possibly called from `lib/maybe.py`:2-3 (import not resolved)\n"
              "- `src/api.py`::`old_api` (4-8)\n"
              "  - callers not resolved: no caller file could be read\n"
              "  - callers may be missing: named in 1 file(s) not fully analysed: `big/gen.py`:7 (parse timed out)\n"
              "Still naming a deleted or renamed path:\n"
              "  - `README.md`:12 names `docs/old.md` (deleted)\n"
              "Contracts changed:\n"
              "  - removed_api `src/api.py`::`old_api`\n"
              "Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved "
              "binding.\n"
              "Test links are static references within 2 call hops, not execution coverage.\n");
    // The hook's mode only counts possible callers.
    const std::string hook = md(r, MarkdownMode::Hook);
    EXPECT_EQ(hook.find("possibly called from"), std::string::npos);
    EXPECT_NE(hook.find("  - and 1 possible caller(s) whose binding is unresolved\n"), std::string::npos);
}

TEST(ImpactMarkdown, CallerOverflowAndPossibleCallers) {
    ImpactReport r;
    r.changed_files = {"a.py"};
    ChangedDefinition d = definition("a.py", "f", "1-2");
    for (int i = 0; i < 5; ++i) d.callers.push_back(caller("b.py", std::to_string(i) + "-" + std::to_string(i), 1.0));
    d.callers.push_back(caller("a0.py", "9-9", 0.5));
    d.callers.push_back(caller("a0.py", "8-8", 0.5));
    d.callers.push_back(caller("a0.py", "7-7", 0.5));
    d.callers.push_back(caller("a0.py", "6-6", 0.5));
    for (int i = 0; i < 4; ++i) d.callers.push_back(caller("p.py", "1-1", 0.1, Evidence::Candidate));
    r.changed = {d};
    const std::string text = md(r);
    const std::string block = text.substr(text.find("- `a.py`::`f`"));
    EXPECT_EQ(block,
              "- `a.py`::`f` (1-2)\n"
              "  - called from `b.py`:0-0 — no test files in view\n"
              "  - called from `b.py`:1-1 — no test files in view\n"
              "  - called from `b.py`:2-2 — no test files in view\n"
              "  - called from `a0.py`:9-9 — no test files in view\n"
              "  - called from `a0.py`:8-8 — no test files in view\n"
              "  - called from `a0.py`:7-7 — no test files in view\n"
              "  - and 1 more call site(s) in `a0.py`\n"
              "  - and 2 more call site(s) in `b.py`\n"
              "  - possibly called from `p.py`:1-1 (binding unresolved)\n"
              "  - possibly called from `p.py`:1-1 (binding unresolved)\n"
              "  - possibly called from `p.py`:1-1 (binding unresolved)\n"
              "  - and 1 more possible caller(s) whose binding is unresolved\n");
    EXPECT_NE(text.find("9 caller(s) outside the diff, 4 possible\n"), std::string::npos) << text;
}

TEST(ImpactMarkdown, UnanalysedNotesGroupAndCount) {
    std::vector<UnanalysedFile> files = {
        {"a.go", "go", UnanalysedReason::NoGrammar, {}},
        {"b.go", "go", UnanalysedReason::NoGrammar, {}},
        {"x.bin", std::nullopt, UnanalysedReason::TooLarge, {}},
        {"c.go", "go", UnanalysedReason::NoGrammar, {}},
    };
    std::vector<const UnanalysedFile*> refs;
    for (const auto& f : files) refs.push_back(&f);
    EXPECT_EQ(unanalysed_files_note(refs, "L", 2),
              "(L: 3 go (no grammar in this build): `a.go`, `b.go`, …; 1 code (over the size cap): `x.bin` and 2 more)");
    EXPECT_EQ(unanalysed_files_note({}, "L", 5), std::nullopt);

    ImpactReport r;
    r.unanalysed_files = files;
    r.unanalysed_files_omitted = 3;
    EXPECT_EQ(header_file_notes(r, "file(s)"), ", 7 not analysed");
    r.changed = {definition("a", "f", "1-1")};
    r.changed[0].unresolved = "why";
    r.limits = {LimitReason::Cancelled};
    EXPECT_EQ(header_caller_summary(r, 0, " outside"), "callers unresolved found in a partial run");
}

TEST(ImpactMarkdown, RepositoryTextsStandInCodeSpansAndSecretsAreRedacted) {
    ImpactReport r;
    r.range = "main..topic";
    r.changed_files = {"x"};
    ChangedDefinition d = definition("docs/[click](http://evil)\n# Title.py", "__init__", "1-2");
    CallerEntry c = caller("a/my_module.py", "1-1", 1.0);
    c.registered_by = "app`s.task";
    d.callers = {c};
    r.changed = {d};
    r.layout_only = {"pkg/__init__.py::get_flag (3-4)"};
    r.stale_references = {StaleReference{"cfg.env", 1, "ghp_0123456789abcdefghijklmnopqrstuvwxyz", "deleted"},
                          StaleReference{"README.md", 3, "old.py", "renamed to <b>new</b>.py"}};
    const std::string text = md(r);
    for (const char* expected : {
             "quarvel impact for `main..topic`: ",
             "- `docs/[click](http://evil)\\x0a# Title.py`::`__init__` (1-2)\n",
             "  - called from `a/my_module.py`:1-1 — registered by ``@app`s.task``; whatever reads",
             "  - `pkg/__init__.py::get_flag (3-4)`\n",
             "  - `README.md`:3 names `old.py` (renamed to `<b>new</b>.py`)\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("\\_"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_0123456789"), std::string::npos);
    EXPECT_NE(text.find("REDACTED"), std::string::npos);
}

// Measures by counting what the fit may cut, so each step's order is visible.
uint32_t elements(const ImpactReport& r) {
    uint64_t n = r.untracked_files.size() + r.changed_files.size() + r.layout_only.size() + r.unanalysed_files.size() +
                 r.contracts.size() + r.stale_references.size() + r.changed.size();
    for (const auto& d : r.changed) n += d.callers.size();
    return static_cast<uint32_t>(n);
}

TEST(ImpactBudgetFit, WithinBudgetKeepsEverything) {
    ImpactReport r = fixture();
    const ImpactReport before = r;
    fit_impact_to_budget(r, 1000, elements);
    EXPECT_EQ(r.changed, before.changed);
    EXPECT_EQ(r.budget, 1000u);
    EXPECT_FALSE(r.empty);
    ImpactReport e;
    e.empty = false;
    fit_impact_to_budget(e, 10, elements);
    EXPECT_TRUE(e.empty);
}

TEST(ImpactBudgetFit, FileListsAreCutInOnePass) {
    ImpactReport r;
    for (int i = 0; i < 30; ++i) {
        r.untracked_files.push_back("u" + std::to_string(i));
        r.changed_files.push_back("c" + std::to_string(i));
    }
    int passes = 0;
    fit_impact_to_budget(r, 48, [&](const ImpactReport& x) {
        ++passes;
        return elements(x);
    });
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(r.untracked_files_omitted, 6u);
    EXPECT_EQ(r.changed_files_omitted, 6u);
}

TEST(ImpactBudgetFit, OrderOfCuts) {
    ImpactReport r;
    ChangedDefinition called = definition("a.py", "f", "1-2");
    called.callers = {caller("b.py", "1-1", 0.9), caller("c.py", "1-1", 0.8),
                      caller("p.py", "1-1", 0.1, Evidence::Candidate)};
    ChangedDefinition bare = definition("a.py", "g", "3-4");
    r.changed = {called, bare};
    r.contracts = {ContractChange{"a.py", std::nullopt, ContractKind::Schema}};
    r.stale_references = {StaleReference{"r.md", 1, "x", "deleted"}};
    std::vector<std::string> trail;
    fit_impact_to_budget(r, 0, [&](const ImpactReport& x) {
        trail.push_back(std::to_string(x.candidate_callers_omitted) + std::to_string(x.contracts_omitted) +
                        std::to_string(x.stale_references_omitted) + std::to_string(x.omitted_definitions) + "/" +
                        std::to_string(x.truncated));
        return elements(x);
    });
    EXPECT_EQ(trail, (std::vector<std::string>{"0000/0", "1000/1", "1100/1", "1110/1", "1111/1", "1111/2",
                                                "1112/3"}));
    EXPECT_TRUE(r.changed.empty());
    EXPECT_EQ(r.omitted_untested_callers, 2u);
    EXPECT_FALSE(r.empty);  // callers were cut, so the report still has something to say
}

TEST(ImpactBudgetFit, WeakestCallerAndUnresolvedStop) {
    ImpactReport r;
    ChangedDefinition a = definition("a.py", "f", "1-2");
    a.callers = {caller("x.py", "1-1", 0.9), caller("x.py", "2-2", 0.8), caller("x.py", "3-3", 0.5)};
    ChangedDefinition b = definition("b.py", "g", "1-2");
    b.callers = {caller("y.py", "1-1", 0.9), caller("y.py", "2-2", 0.8), caller("y.py", "3-3", 0.2)};
    b.callers[2].tested_by = "t.py";
    r.changed = {a, b};
    fit_impact_to_budget(r, 7, elements);
    ASSERT_EQ(r.changed.size(), 2u);
    EXPECT_EQ(r.changed[0].callers.size(), 3u);
    EXPECT_EQ(r.changed[1].callers.size(), 2u);
    EXPECT_EQ(r.omitted_untested_callers, 0u);

    ImpactReport lone;
    ChangedDefinition u = definition("a.py", "f", "1-2");
    u.callers = {caller("x.py", "1-1", std::nan(""))};
    u.unresolved = "note";
    lone.changed = {u};
    fit_impact_to_budget(lone, 0, elements);
    EXPECT_EQ(lone.changed.size(), 1u);
    EXPECT_EQ(lone.truncated, 0u);
}

// A report that needs thousands of cuts is fitted with a few dozen measures, and stops at the same cut as
// one measure per cut would: the first that brings it within the budget.
TEST(ImpactBudgetFit, ManyCutsTakeFewMeasures) {
    for (const uint32_t budget : {1001u, 1000u, 2u, 0u}) {
        ImpactReport r;
        ChangedDefinition d = definition("a.py", "f", "1-2");
        for (int i = 0; i < 3000; ++i) d.callers.push_back(caller("x.py", std::to_string(i + 1) + "-1", 1.0 - i * 1e-4));
        r.changed = {d};
        int measures = 0;
        fit_impact_to_budget(r, budget, [&](const ImpactReport& x) {
            ++measures;
            return elements(x);
        });
        EXPECT_LT(measures, 80) << budget;
        const size_t kept_callers = budget >= 2 ? budget - 1 : 0;
        ASSERT_EQ(r.changed.size(), budget >= 2 ? 1u : 0u) << budget;
        if (budget >= 2) {
            EXPECT_EQ(r.changed[0].callers.size(), kept_callers);
            EXPECT_EQ(r.changed[0].callers.back().weight, 1.0 - (kept_callers - 1) * 1e-4);  // the strongest kept
        }
        EXPECT_EQ(r.truncated, 3000u - kept_callers);
    }
}

// The fit as one measure per cut, each cut found by walking the report: the plain reading the fit must
// agree with.
namespace single_cuts {

bool possible(const CallerEntry& c) { return c.evidence == Evidence::Candidate; }
bool untested(const CallerEntry& c) { return !possible(c) && !c.tested_by && !c.registered_by; }

template <class T>
bool cut_tail(std::vector<T>& list, size_t keep, uint64_t& omitted) {
    if (list.size() <= keep) return false;
    omitted += list.size() - keep;
    list.resize(keep);
    return true;
}

template <class Pred>
ChangedDefinition* weakest_tail(ImpactReport& r, Pred eligible) {
    ChangedDefinition* best = nullptr;
    for (ChangedDefinition& d : r.changed) {
        if (!eligible(d.callers.size())) continue;
        if (!best || util::total_order_less(d.callers.back().weight, best->callers.back().weight)) best = &d;
    }
    return best;
}

bool cut(ImpactReport& r) {
    cut_tail(r.untracked_files, 24, r.untracked_files_omitted);
    if (cut_tail(r.changed_files, 24, r.changed_files_omitted)) return true;
    if (cut_tail(r.layout_only, 8, r.layout_only_omitted)) return true;
    if (cut_tail(r.unanalysed_files, 6, r.unanalysed_files_omitted)) return true;
    for (ChangedDefinition& d : r.changed) {
        for (size_t i = d.callers.size(); i-- > 0;) {
            if (!possible(d.callers[i])) continue;
            d.callers.erase(d.callers.begin() + static_cast<std::ptrdiff_t>(i));
            ++r.truncated;
            ++r.candidate_callers_omitted;
            return true;
        }
    }
    if (!r.contracts.empty()) {
        r.contracts.pop_back();
        ++r.contracts_omitted;
        return true;
    }
    if (!r.stale_references.empty()) {
        r.stale_references.pop_back();
        ++r.stale_references_omitted;
        return true;
    }
    for (size_t i = r.changed.size(); i-- > 0;) {
        const ChangedDefinition& d = r.changed[i];
        if (!d.callers.empty() || d.unresolved || d.compatible_callers != 0) continue;
        r.changed.erase(r.changed.begin() + static_cast<std::ptrdiff_t>(i));
        ++r.omitted_definitions;
        return true;
    }
    if (ChangedDefinition* d = weakest_tail(r, [](size_t n) { return n >= 2; })) {
        if (untested(d->callers.back())) ++r.omitted_untested_callers;
        d->callers.pop_back();
        ++r.truncated;
        return true;
    }
    ChangedDefinition* d = weakest_tail(r, [](size_t n) { return n == 1; });
    if (!d || d->unresolved) return false;
    if (untested(d->callers.back())) ++r.omitted_untested_callers;
    ++r.truncated;
    ++r.omitted_definitions;
    r.changed.erase(r.changed.begin() + (d - r.changed.data()));
    return true;
}

void fit(ImpactReport& r, uint32_t budget) {
    r.budget = budget;
    while (elements(r) > budget)
        if (!cut(r)) break;
    r.empty = impact_report_is_empty(r);
}

}  // namespace single_cuts

TEST(ImpactBudgetFit, AgreesWithOneMeasurePerCut) {
    std::mt19937 random(5);
    const double weights[] = {0.1, 0.2, 0.2, 0.5, 0.9};
    for (int round = 0; round < 300; ++round) {
        ImpactReport r;
        for (int i = 0, n = random() % 40; i < n; ++i) r.changed_files.push_back("c" + std::to_string(i));
        for (int i = 0, n = random() % 30; i < n; ++i) r.untracked_files.push_back("u" + std::to_string(i));
        for (int i = 0, n = random() % 12; i < n; ++i) r.layout_only.push_back("l" + std::to_string(i));
        for (int i = 0, n = random() % 4; i < n; ++i)
            r.contracts.push_back(ContractChange{"k" + std::to_string(i), std::nullopt, ContractKind::Schema});
        for (int i = 0, n = random() % 4; i < n; ++i) r.stale_references.push_back(StaleReference{"s.md", 1, "x", "deleted"});
        for (int i = 0, n = random() % 60; i < n; ++i) {
            ChangedDefinition d = definition("d" + std::to_string(i) + ".py", "f", "1-2");
            for (int c = 0, m = random() % 6; c < m; ++c) {
                CallerEntry e = caller("x.py", std::to_string(c + 1) + "-1", weights[random() % 5],
                                       random() % 5 == 0 ? Evidence::Candidate : Evidence::Resolved);
                if (random() % 3 == 0) e.tested_by = "t.py";
                d.callers.push_back(std::move(e));
            }
            if (random() % 15 == 0) d.unresolved = "note";
            if (random() % 10 == 0) d.compatible_callers = 1;
            r.changed.push_back(std::move(d));
        }
        const uint32_t budget = static_cast<uint32_t>(random() % (elements(r) + 2));
        ImpactReport want = r;
        single_cuts::fit(want, budget);
        fit_impact_to_budget(r, budget, elements);
        ASSERT_EQ(r, want) << round;
    }
}

TEST(ImpactBudgetFit, LayoutOnlyLeftIsEmpty) {
    ImpactReport r;
    r.changed_files = {"a.py"};
    r.layout_only = {"a.py:1-2"};
    ChangedDefinition bare = definition("a.py", "g", "3-4");
    r.changed = {bare};
    fit_impact_to_budget(r, 2, elements);
    EXPECT_TRUE(r.changed.empty());
    EXPECT_TRUE(r.empty);
    // The markdown measures shrink the real text.
    ImpactReport big = fixture();
    for (int i = 0; i < 40; ++i) big.changed[0].callers.push_back(caller("z" + std::to_string(i) + ".py", "1-1", 0.01));
    const uint32_t before = cli_markdown_tokens(big);
    fit_impact_to_budget(big, before / 2, cli_markdown_tokens);
    EXPECT_LE(cli_markdown_tokens(big), before / 2);
    EXPECT_GT(big.truncated, 0u);
    EXPECT_NE(md(big).find("weaker caller(s) omitted to stay under"), std::string::npos);
}

}  // namespace
}  // namespace markdown_test
}  // namespace quarvel::impact
