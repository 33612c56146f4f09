// Impact analysis of Kotlin changes over small real repositories: callers found and judged by the Kotlin
// resolver (extension functions, overrides), public API of declarations, declarations the change removes,
// and framework registrations read from the declarations' annotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "git/source.hpp"
#include "support/git_test_support.hpp"
#include "impact/kotlin_callers.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/registrations.hpp"
#include "impact/run_impact.hpp"
#include "support/parse_deadline.hpp"
#include "support/test_request.hpp"

namespace quarvel::impact {
namespace kotlin_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using V = std::vector<std::string>;

// Takes the working tree when no range is given. The failure is an EXPECT because ASSERT needs a
// function returning void; after it an empty report comes back, so a test that looks up a
// definition stops at its own ASSERT instead of reading a missing result.
ImpactReport impact_of(const TempDir& d, std::optional<std::string> range = std::nullopt) {
    auto report = run_impact(d.str(), std::move(range), {}, 0.6, ScoringMode::Ego, 60);
    EXPECT_TRUE(report.ok()) << report.error().message();
    return report.ok() ? std::move(*report) : ImpactReport{};
}

// Returns the first match in report order, and an empty kind accepts any kind. Pass a kind where
// one name may appear both as removed and as changed. The pointer points into the report, so the
// report has to be a named variable that outlives it.
const ChangedDefinition* find_changed(const ImpactReport& r, std::string_view symbol, std::string_view kind = {}) {
    for (const ChangedDefinition& c : r.changed)
        if (c.symbol == symbol && (kind.empty() || c.kind == kind)) return &c;
    return nullptr;
}

// "path symbol evidence relation sites" per caller, sorted.
V caller_rows(const ChangedDefinition& c) {
    V rows;
    for (const CallerEntry& e : c.callers) {
        std::string sites;
        // The comma goes in front of each site except the first, so sites 4 and 9 read "4,9" and a
        // single site is just "4".
        for (uint32_t s : e.sites) sites += (sites.empty() ? "" : ",") + std::to_string(s);
        rows.push_back(e.path + " " + e.symbol.value_or("-") + " " + std::string(evidence_word(e.evidence)) + " " +
                       std::string(relation_word(e.relation)) + " " + sites);
    }
    // Sorting makes the expected rows independent of the order in which callers were found. The
    // order is that of the whole text, path first and then symbol, so the handle row precedes the
    // persist row although its call stands further down the file.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Rows keep the report's order, unlike those of caller_rows. Compare the whole vector only where
// at most one row is expected; otherwise search it for the row.
V contract_rows(const ImpactReport& r) {
    V rows;
    for (const ContractChange& c : r.contracts)
        rows.push_back(c.path + " " + c.symbol.value_or("-") + " " + std::string(contract_kind_word(c.kind)));
    return rows;
}

constexpr const char* REPO_KT =
    "package app\n"
    "\n"
    "class Repo {\n"
    "    fun load(): Int = 1\n"
    "}\n"
    "\n"
    "class Cache {\n"
    "    fun save(): Int = 0\n"
    "}\n"
    "\n"
    "fun Repo.save(): Int {\n"
    "    return load() + 1\n"
    "}\n";

constexpr const char* USE_KT =
    "package app\n"
    "\n"
    "fun persist(r: Repo): Int {\n"
    "    return r.save()\n"
    "}\n"
    "\n"
    "fun flush(c: Cache): Int {\n"
    "    return c.save()\n"
    "}\n"
    "\n"
    "fun handle(): Int {\n"
    "    val saver = Repo::save\n"
    "    return saver(Repo())\n"
    "}\n";

TEST(ImpactKotlinTest, ExtensionFunctionCallersAreJudgedByTheirReceiver) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/Repo.kt", REPO_KT);
    write_file(d.path() / "src/Use.kt", USE_KT);
    commit_all(d.path(), "base");
    std::string changed = REPO_KT;
    changed.replace(changed.find("load() + 1"), 10, "load() + 2");
    write_file(d.path() / "src/Repo.kt", changed);

    const ImpactReport r = impact_of(d);
    const ChangedDefinition* save = find_changed(r, "save");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->lines, "11-13");
    // A call on a Repo binds; the member of the unrelated Cache does not; a callable reference is a reference.
    EXPECT_EQ(caller_rows(*save),
              (V{"src/Use.kt handle resolved reference 12", "src/Use.kt persist resolved call 4"}));
    // The body changed, the signature did not: no public API contract.
    EXPECT_TRUE(r.contracts.empty()) << contract_rows(r).front();
}

TEST(ImpactKotlinTest, OverridesInDerivedClassesAreImplementations) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/Shape.kt",
               "package geo\n\nopen class Shape {\n    open fun area(): Int {\n        return 0\n    }\n}\n");
    write_file(d.path() / "src/Square.kt",
               "package geo\n\nclass Square : Shape() {\n    override fun area(): Int {\n        return 4\n    }\n}\n");
    write_file(d.path() / "src/Tile.kt",
               "package geo\n\nopen class Base {\n    open fun area(): Int = 9\n}\n\n"
               "class Tile : Base() {\n    override fun area(): Int = 1\n}\n");
    commit_all(d.path(), "base");
    write_file(d.path() / "src/Shape.kt",
               "package geo\n\nopen class Shape {\n    open fun area(): Int {\n        return -1\n    }\n}\n");

    const ImpactReport r = impact_of(d);
    const ChangedDefinition* area = find_changed(r, "area");
    ASSERT_NE(area, nullptr);
    // All four classes declare an area, so the path confirms that the entry is the one edited in
    // Shape.kt.
    EXPECT_EQ(area->path, "src/Shape.kt");
    // Tile overrides an area of a class that does not derive from Shape: not a caller.
    EXPECT_EQ(caller_rows(*area), (V{"src/Square.kt area resolved implementation 4"}));
}

TEST(ImpactKotlinTest, PublicApiOfKotlinDeclarations) {
    struct Case {
        const char* name;
        const char* after;
        // Expected rows in the form contract_rows gives them; an empty list means that the edit
        // must produce no contract at all.
        V contracts;
    };
    // One function per visibility, with otherwise equal signatures, so the cases differ in which
    // of them is edited and in whether the edit reaches the signature.
    const char* before =
        "package api\n\nfun open(a: Int): Int {\n    return a\n}\n\nprivate fun hidden(a: Int): Int {\n    return a\n}\n\n"
        "internal fun inner(a: Int): Int {\n    return a\n}\n";
    const std::vector<Case> cases = {
        {"public signature changed",
         "package api\n\nfun open(a: Int, b: Int): Int {\n    return a\n}\n\nprivate fun hidden(a: Int): Int {\n    return a\n}\n\n"
         "internal fun inner(a: Int): Int {\n    return a\n}\n",
         {"src/Api.kt open public_api"}},
        {"body only",
         "package api\n\nfun open(a: Int): Int {\n    return a + 1\n}\n\nprivate fun hidden(a: Int): Int {\n    return a\n}\n\n"
         "internal fun inner(a: Int): Int {\n    return a\n}\n",
         {}},
        {"private and internal signatures changed",
         "package api\n\nfun open(a: Int): Int {\n    return a\n}\n\nprivate fun hidden(a: Long): Int {\n    return 1\n}\n\n"
         "internal fun inner(a: Long): Int {\n    return 1\n}\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a repository of its own, so the base commit and the edit of one case
        // cannot show up in the diff of the next.
        TempDir d;
        init_repo(d.path());
        write_file(d.path() / "src/Api.kt", before);
        commit_all(d.path(), "base");
        write_file(d.path() / "src/Api.kt", c.after);
        EXPECT_EQ(contract_rows(impact_of(d)), c.contracts);
    }
}

TEST(ImpactKotlinTest, RemovedDeclarationsWithTheirCallers) {
    TempDir d;
    init_repo(d.path());
    // Each declaration leaves in its own way. greet is public and called from another file, quiet
    // is private and called only by keep, and shout is an extension whose name survives with
    // another receiver. The new text of keep no longer calls quiet, so no caller of it is left.
    write_file(d.path() / "src/Lib.kt",
               "package lib\n\nclass Box(val n: Int) {\n    constructor() : this(0)\n}\n\n"
               "fun greet(): String = \"hi\"\n\nprivate fun quiet(): Int = 1\n\nfun String.shout(): String = this\n\n"
               "fun keep(): Int = quiet()\n");
    write_file(d.path() / "src/App.kt",
               "package app\n\nimport lib.greet\nimport lib.shout\n\nfun main() {\n    println(greet())\n    println(\"a\".shout())\n}\n");
    write_file(d.path() / "src/Other.kt", "package other\n\nfun greet(): String = \"own\"\n\nfun local() = greet()\n");
    write_file(d.path() / "src/Note.java", "class Note { void f() { greet(); } }\n");
    // The base revision is kept because the last part of the test needs it as the start of a
    // committed range.
    const std::string base = commit_all(d.path(), "base");
    // greet goes; quiet goes; the receiver of shout changes; the secondary constructor goes.
    write_file(d.path() / "src/Lib.kt",
               "package lib\n\nclass Box(val n: Int)\n\nfun Int.shout(): Int = this\n\nfun keep(): Int = 1\n");

    const ImpactReport r = impact_of(d);
    const ChangedDefinition* greet = find_changed(r, "greet", "removed");
    ASSERT_NE(greet, nullptr);
    EXPECT_EQ(greet->path, "src/Lib.kt");
    EXPECT_EQ(greet->lines, "7-7");
    // Other.kt's own greet is not the removed one; the Java hit is not read.
    EXPECT_EQ(caller_rows(*greet), (V{"src/App.kt main resolved call 7"}));
    // The kind matters here: the new file still declares a shout, now on Int, and the entry wanted
    // is the one for the lost String version.
    const ChangedDefinition* shout = find_changed(r, "shout", "removed");
    ASSERT_NE(shout, nullptr);
    // The receiver of the call is a literal the resolver does not type: a candidate with its reason.
    EXPECT_EQ(caller_rows(*shout), (V{"src/App.kt main candidate call 8"}));
    // This has to be an ASSERT, since the next line indexes the first caller and would read past
    // the end of an empty list.
    ASSERT_EQ(shout->callers.size(), 1u);
    EXPECT_TRUE(shout->callers[0].reason.has_value());
    // Without callers a removed declaration is not listed; a constructor is never reported.
    EXPECT_EQ(find_changed(r, "quiet", "removed"), nullptr);
    EXPECT_EQ(find_changed(r, "constructor", "removed"), nullptr);
    // The rows are searched instead of compared as a whole, so the test fixes neither their order
    // nor what other contracts the edit yields. quiet is private, so its removal must not count as
    // removed API.
    const V contracts = contract_rows(r);
    EXPECT_NE(std::find(contracts.begin(), contracts.end(), "src/Lib.kt greet removed_api"), contracts.end());
    EXPECT_NE(std::find(contracts.begin(), contracts.end(), "src/Lib.kt shout removed_api"), contracts.end());
    EXPECT_EQ(std::find(contracts.begin(), contracts.end(), "src/Lib.kt quiet removed_api"), contracts.end());

    // The same over a committed range finds the callers at the head revision.
    commit_all(d.path(), "drop");
    // The commit above has to come first: until then HEAD equals the base and the range would be
    // empty. App.kt was never edited, so its caller and site must match those of the working tree
    // run.
    const ImpactReport ranged = impact_of(d, base + "..HEAD");
    ASSERT_NE(find_changed(ranged, "greet", "removed"), nullptr);
    EXPECT_EQ(caller_rows(*find_changed(ranged, "greet", "removed")), (V{"src/App.kt main resolved call 7"}));
}

TEST(ImpactKotlinTest, CallersOfRemovedAndChangedDeclarationsCarryTheirTests) {
    TempDir d;
    init_repo(d.path());
    // greet will be deleted and wave will get a new body, so a single caller, main, is reached
    // both through a removed and through a changed declaration. Both routes must attach the same
    // test file.
    write_file(d.path() / "src/main/kotlin/lib/Lib.kt",
               "package lib\n\nfun greet(): String = \"hi\"\n\nfun wave(): String {\n    return \"o/\"\n}\n");
    write_file(d.path() / "src/main/kotlin/app/App.kt",
               "package app\n\nimport lib.greet\nimport lib.wave\n\nfun main(): String {\n    return greet() + wave()\n}\n");
    write_file(d.path() / "src/test/kotlin/app/AppTest.kt",
               "package app\n\nimport org.junit.Test\n\nclass AppTest {\n    @Test\n    fun runsMain() {\n        main()\n    }\n}\n");
    commit_all(d.path(), "base");
    write_file(d.path() / "src/main/kotlin/lib/Lib.kt",
               "package lib\n\nfun wave(): String {\n    return \"\\\\o/\"\n}\n");
    const ImpactReport r = impact_of(d);
    const ChangedDefinition* greet = find_changed(r, "greet", "removed");
    ASSERT_NE(greet, nullptr);
    ASSERT_EQ(greet->callers.size(), 1u);
    EXPECT_EQ(greet->callers[0].symbol, "main");
    // The test belongs to the caller, not to the removed function: AppTest calls main and never
    // names greet.
    EXPECT_EQ(greet->callers[0].tested_by, "src/test/kotlin/app/AppTest.kt");
    const ChangedDefinition* wave = find_changed(r, "wave");
    ASSERT_NE(wave, nullptr);
    ASSERT_EQ(wave->callers.size(), 1u);
    EXPECT_EQ(wave->callers[0].evidence, Evidence::Resolved);
    EXPECT_EQ(wave->callers[0].tested_by, "src/test/kotlin/app/AppTest.kt");
}

TEST(ImpactKotlinTest, ASymbolQueryReportsNoRemovedDeclarations) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/Lib.kt", "package lib\n\nfun greet(): String = \"hi\"\n\nfun keep(): Int = 1\n");
    // This call to greet stays in place after the removal. A run over the whole diff would have a
    // removed declaration with a caller to report, which makes its absence from the symbol query
    // meaningful.
    write_file(d.path() / "src/App.kt", "package app\n\nimport lib.greet\n\nfun main() = greet()\n");
    commit_all(d.path(), "base");
    write_file(d.path() / "src/Lib.kt", "package lib\n\nfun keep(): Int = 2\n");
    // Called directly because impact_of covers only runs over a diff. keep is edited too, so the
    // queried symbol and the removed one come from the same changed file.
    auto report = run_symbol_impact(d.str(), "keep", {}, 0.6, ScoringMode::Ego, 60);
    ASSERT_TRUE(report.ok()) << report.error().message();
    for (const ChangedDefinition& c : report->changed) EXPECT_NE(c.kind, "removed");
    EXPECT_TRUE(report->contracts.empty());
}

TEST(ImpactKotlinTest, OnlyABindingCallerInsideTheDiffCountsAsCalledInTheDiff) {
    struct Case {
        const char* name;
        const char* app_before;
        const char* app_after;
        // Selects which of two lists must name greet: true for untested_called_in_diff, false for
        // untested_unlisted. In both cases main is edited on the line that calls a greet; only the
        // first imports it from lib.
        bool called_in_diff;
    };
    const std::vector<Case> cases = {
        {"binding caller changed with the definition",
         "package app\n\nimport lib.greet\n\nfun main(): String {\n    return greet()\n}\n",
         "package app\n\nimport lib.greet\n\nfun main(): String {\n    return greet() + \"!\"\n}\n", true},
        {"caller of its own greet changed with the definition",
         "package app\n\nfun greet(): String = \"own\"\n\nfun main(): String {\n    return greet()\n}\n",
         "package app\n\nfun greet(): String = \"own\"\n\nfun main(): String {\n    return greet() + \"!\"\n}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        init_repo(d.path());
        write_file(d.path() / "src/main/kotlin/lib/Lib.kt", "package lib\n\nfun greet(): String = \"hi\"\n");
        write_file(d.path() / "src/main/kotlin/app/App.kt", c.app_before);
        // A test file that calls neither greet nor main, so greet has no test and must land in one
        // of the untested lists. Those lists are read only after tests_known has been asserted.
        write_file(d.path() / "src/test/kotlin/XTest.kt", "class XTest {\n    fun nothing() {\n    }\n}\n");
        commit_all(d.path(), "base");
        write_file(d.path() / "src/main/kotlin/lib/Lib.kt", "package lib\n\nfun greet(): String = \"hello\"\n");
        write_file(d.path() / "src/main/kotlin/app/App.kt", c.app_after);
        const ImpactReport r = impact_of(d);
        ASSERT_TRUE(r.tests_known);
        // The body of greet did change, but it is not listed among the changed definitions here,
        // so the test looks for it in the labels of the untested lists.
        EXPECT_EQ(find_changed(r, "greet"), nullptr);
        // Both the path and the name are checked because App.kt has its own greet in the second
        // case, and a label for that one must not count. Anything else in the label is left open.
        const auto has_greet = [](const V& labels) {
            return std::any_of(labels.begin(), labels.end(), [](const std::string& l) {
                return l.find("lib/Lib.kt") != std::string::npos && l.find("greet") != std::string::npos;
            });
        };
        EXPECT_EQ(has_greet(r.untested_called_in_diff), c.called_in_diff);
        // The opposite of the check above, so greet must appear in exactly one of the two lists.
        EXPECT_EQ(has_greet(r.untested_unlisted), !c.called_in_diff);
    }
}

TEST(ImpactKotlinTest, RenamedAndUnreadableKotlinFiles) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/Old.kt", "package lib\n\nfun alpha(): Int = 1\n\nfun beta(): Int = 2\n");
    write_file(d.path() / "src/Bad.kt", "package lib\n\nfun gamma(): Int = 3\n");
    write_file(d.path() / "src/Use.kt",
               "package use\n\nimport lib.alpha\nimport lib.beta\nimport lib.gamma\n\n"
               "fun all(): Int = alpha() + beta() + gamma()\n");
    commit_all(d.path(), "base");
    git::testing::sh(d.path(), "git mv src/Old.kt src/New.kt");
    write_file(d.path() / "src/New.kt", "package lib\n\nfun alpha(): Int = 1\n\nfun more() = 3\n");
    // A file that is there but is not UTF-8 does not lose its declarations.
    write_file(d.path() / "src/Bad.kt", std::string("package lib\n\nfun gamma(): Int = 3 // \xff\xfe\n"));
    // Stages the texts written after the move. git mv alone leaves the old content of Old.kt in
    // the index under the new name, and the run below compares the index, not the working tree.
    git::testing::sh(d.path(), "git add -A");

    const ImpactReport r = impact_of(d, std::string("--cached"));
    // The renamed file is compared under its old name and reported under its new one: only beta is gone.
    V removed;
    // front() needs at least one caller. That holds for removed entries because a removed
    // declaration without callers is not listed.
    for (const ChangedDefinition& c : r.changed)
        if (c.kind == "removed") removed.push_back(c.path + " " + c.symbol.value_or("-") + " " + caller_rows(c).front());
    EXPECT_EQ(removed, (V{"src/New.kt beta src/Use.kt all resolved call 7"}));
    V gone;
    for (const ContractChange& c : r.contracts)
        if (c.kind == ContractKind::RemovedApi) gone.push_back(c.path + " " + c.symbol.value_or("-"));
    EXPECT_EQ(gone, (V{"src/New.kt beta"}));
    // The unreadable file is not passed over silently: its declarations are kept, and the report
    // names the failed read as a limit.
    EXPECT_NE(std::find(r.limits.begin(), r.limits.end(), LimitReason::ReadFailed), r.limits.end());
}

// A current Kotlin file read whole whose parse runs past the parser's time limit keeps its declarations and
// is no read failure. The text takes the parser far longer than the deadline set here (its error recovery
// nests ever deeper), the two small texts well under it.
TEST(ImpactKotlinTest, TimedOutParseOfACurrentFileIsNoReadFailure) {
    TempDir d;
    init_repo(d.path());
    const std::string head = "package lib\n\nfun delta(): Int = 4\n";
    const std::string big = "package lib\n\nfun epsilon(): Int = 5\n";
    write_file(d.path() / "src/Slow.kt", head);
    write_file(d.path() / "src/Big.kt", big);
    commit_all(d.path(), "base");
    std::string unclosed;
    // Each piece is 40 characters and opens three parentheses and one brace that are never closed,
    // with no line break. 10000 of them make 400000 characters with 40000 open brackets, all after
    // the complete declaration of delta.
    for (int i = 0; i < 10000; ++i) unclosed += "val x = listOf(a, mapOf(b to (c, {d -> e";
    write_file(d.path() / "src/Slow.kt", head + unclosed);
    // One above the read limit is named too large, not unreadable.
    write_file(d.path() / "src/Big.kt", big + std::string(SOURCE_READ_MAX_BYTES, ' '));
    git::testing::sh(d.path(), "git add -A");

    // Set after the repository is ready and kept as a named variable, so that it is still alive
    // while impact_of parses. An unnamed temporary would be gone before the next statement.
    const quarvel::testing::ScopedParseDeadline short_deadline(std::chrono::milliseconds(20));
    const ImpactReport r = impact_of(d, std::string("--cached"));
    EXPECT_EQ(find_changed(r, "delta", "removed"), nullptr);
    EXPECT_EQ(find_changed(r, "epsilon", "removed"), nullptr);
    EXPECT_EQ(std::find(r.limits.begin(), r.limits.end(), LimitReason::ReadFailed), r.limits.end());
}

TEST(ImpactKotlinTest, RegistrationsComeFromTheDeclarationsAnnotations) {
    TempDir d;
    init_repo(d.path());
    const std::string text =
        "package web\n\n"
        "import org.springframework.web.bind.annotation.GetMapping\n"
        "import com.example.Scheduled\n\n"
        "class Api {\n"
        "    @GetMapping(\"/items\")\n"
        "    fun list(): Int = 1\n\n"
        "    @Scheduled\n"
        "    fun tick(): Int = 2\n"
        "}\n";
    write_file(d.path() / "src/Api.kt", text);
    const std::string path = (d.path() / "src/Api.kt").string();
    // The id carries the absolute path and the line range, which ties a fragment to its place in
    // the file; the content is passed separately and has to be kept equal to those lines by hand.
    const auto make = [&](uint32_t start, uint32_t end, std::string content, std::optional<std::string> symbol,
                          FragmentKind kind) {
        Fragment f;
        f.id = fragment_id_for(make_shared_string(path), start, end);
        f.content = make_shared_string(std::move(content));
        f.kind = kind;
        f.symbol = std::move(symbol);
        return f;
    };
    // The fragments begin at the "fun" line: the annotation is not in their text.
    std::vector<Fragment> fragments = {
        make(1, 4, "package web\n\nimport org.springframework.web.bind.annotation.GetMapping\nimport com.example.Scheduled\n",
             std::nullopt, FragmentKind::Chunk),
        make(8, 8, "    fun list(): Int = 1\n", "list", FragmentKind::Function),
        make(11, 11, "    fun tick(): Int = 2\n", "tick", FragmentKind::Function),
    };
    const ImpactFileIndex index = build_impact_file_index(fragments);
    KotlinResolver kotlin(d.str(), test_requests::working_tree());
    BindingResolvers resolvers;
    // The bundle holds plain addresses of the index and the resolver, so both must live as long as
    // it is used. They are locals of this test for that reason.
    resolvers.root = d.str();
    resolvers.index = &index;
    resolvers.kotlin = &kotlin;
    EXPECT_EQ(registered_by_for(index, fragments[1], &resolvers), "GetMapping");
    // Scheduled is imported from a package that is not a framework's.
    EXPECT_EQ(registered_by_for(index, fragments[2], &resolvers), std::nullopt);
    // Without the Kotlin facts the text alone shows no annotation.
    EXPECT_EQ(registered_by_for(index, fragments[1]), std::nullopt);
}

TEST(ImpactKotlinTest, DeclarationOfAFragmentAndInnermostCallers) {
    TempDir d;
    init_repo(d.path());
    write_file(d.path() / "src/A.kt", "package a\n\nclass Outer {\n    fun run(): Int = 1\n}\n\nfun run(x: Int): Int = x\n");
    KotlinResolver kotlin(d.str(), test_requests::working_tree());
    const std::string path = (d.path() / "src/A.kt").string();
    const auto make = [&](uint32_t start, uint32_t end, std::optional<std::string> symbol, FragmentKind kind) {
        Fragment f;
        f.id = fragment_id_for(make_shared_string(path), start, end);
        // The text is a filler that does not match the file. The declarations expected below
        // therefore come from the file on disk, found through the path, lines and symbol.
        f.content = make_shared_string("x\n");
        f.kind = kind;
        f.symbol = std::move(symbol);
        return f;
    };
    const Fragment member = make(4, 4, "run", FragmentKind::Function);
    // The symbol carries a parameter suffix in brackets, and the lookup must still match it to the
    // declaration named run.
    const Fragment top = make(7, 7, "run[Int]", FragmentKind::Function);
    // Same lines as the fragment above but no symbol. The position alone must not yield a
    // declaration.
    const Fragment anonymous = make(7, 7, std::nullopt, FragmentKind::Function);
    auto m = kotlin_declaration_for(kotlin, d.str(), member);
    ASSERT_TRUE(m.has_value());
    // The fragment was given an absolute path; the declaration reports it relative to the
    // repository root.
    EXPECT_EQ(m->path, "src/A.kt");
    EXPECT_EQ(m->package, "a");
    EXPECT_TRUE(is_kotlin_member(m->declaration));
    auto t = kotlin_declaration_for(kotlin, d.str(), top);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(is_kotlin_member(t->declaration));
    EXPECT_FALSE(kotlin_declaration_for(kotlin, d.str(), anonymous).has_value());

    const Fragment chunk = make(1, 9, std::nullopt, FragmentKind::Chunk);
    const Fragment cls = make(3, 5, "Outer", FragmentKind::Class);
    const Fragment excerpt = make(4, 4, std::nullopt, FragmentKind::Excerpt);
    const std::vector<const Fragment*> file = {&chunk, &cls, &excerpt, &member};
    EXPECT_EQ(innermost_fragment_at_line(file, 4), &member);
    EXPECT_EQ(innermost_fragment_at_line(file, 5), &cls);
    EXPECT_EQ(innermost_fragment_at_line(file, 9), &chunk);
    EXPECT_EQ(innermost_fragment_at_line(file, 10), nullptr);
}

}  // namespace
}  // namespace kotlin_test
}  // namespace quarvel::impact
