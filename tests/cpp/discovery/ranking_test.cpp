// Ranked discovery under a request's allowance: the rank order, the cut and its counts, the C family's
// graded include evidence, the order of the builders' answers, and a whole scoring pass where the allowance
// leaves files out.
#include "discovery/ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/json/serialize.hpp>

#include "discovery/mod.hpp"
#include "discovery/registry.hpp"
#include "discovery/token_corpus.hpp"
#include "edges/semantic/bazel.hpp"
#include "edges/semantic/cfamily.hpp"
#include "edges/semantic/dart.hpp"
#include "edges/semantic/dotnet.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/julia.hpp"
#include "edges/semantic/jvm.hpp"
#include "edges/semantic/python.hpp"
#include "edges/semantic/rust.hpp"
#include "edges/semantic/terraform.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/limits_report.hpp"

namespace quarvel {
namespace ranking_test {
namespace {

using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::TempDir;
using git::testing::write_file;
using testing::ScopedEnv;
using Paths = std::vector<std::string>;
using Tags = std::vector<std::pair<std::string, std::string_view>>;

DiscoveredPath dp(std::string path, Evidence evidence, uint8_t hops = 1, bool imports_changed = false) {
    return DiscoveredPath{std::move(path), evidence, hops, imports_changed};
}

TEST(DiscoveryRankingTest, AllowanceFollowsTheChangeNotTheRepository) {
    // (changed files, diff bytes) -> files: the first few changed files widen it; up to ALLOWANCE_CHANGE_BYTES
    // of diff nothing else changes, past that the files shrink in the ratio of that share to the diff,
    // rounded down.
    const std::vector<std::tuple<size_t, uint64_t, uint64_t>> cases = {
        {0, 0, 176},      {1, 0, 180},       {2, 0, 184},      {4, 0, 192},       {5, 0, 192},
        {63, 0, 192},     {5000, 0, 192},    {1, 96000, 180},  {1, 96001, 179},   {1, 192000, 90},
        {111, 427633, 43}, {347, 885760, 20}, {4, 960000, 19},  {1, 1u << 30, 0},  {1, UINT64_MAX, 0},
    };
    for (const auto& [changed, bytes, files] : cases)
        EXPECT_EQ(discovery_allowance(changed, bytes).files, files)
            << changed << " changed, " << bytes << " bytes of diff";
}

TEST(DiscoveryRankingTest, DirectoryDistanceToTheNearestChangedFile) {
    const Paths changed{"/r/mm/a.c", "/r/include/linux/x.h"};
    const DirectoryDistance distance(changed);
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"/r/mm/b.c", 0},           {"/r/mm//sub/./c.c", 1},     {"/r/include/linux/mm.h", 0},
        {"/r/arch/x86/mm/h.c", 4},  {"/r/top.c", 1},             {"/r/include/asm-generic/y.h", 2},
    };
    for (const auto& [path, steps] : cases) EXPECT_EQ(distance(path), steps) << path;
    EXPECT_EQ(DirectoryDistance(Paths{})("/r/a/b.c"), 0u) << "no changed file: no distance";
}

TEST(DiscoveryRankingTest, StrongestEvidenceSurvivesTheCut) {
    const Paths changed{"/r/src/x.c"};
    std::vector<RankedSlot> slots(3);
    slots[0] = {"structural",
                {dp("/r/lib/a.c", Evidence::Association), dp("/r/src/b.h", Evidence::Direct),
                 dp("/r/far/c.c", Evidence::Indirect, 2), dp("/r/src/near2.c", Evidence::Indirect, 2),
                 dp("/r/src/e.c", Evidence::Reference)}};
    slots[1] = {"test_pairing", {dp("/r/tests/x_test.c", Evidence::Direct)}};
    slots[2] = {"lexical_bm25", {dp("/r/src/z.c", Evidence::Lexical), dp("/r/lib/a.c", Evidence::Lexical),
                                 dp("/r/src//b.h", Evidence::Lexical)}};

    // Everything fits: the merged order and the first finders, as without an allowance.
    RankedDiscovery all = rank_discoveries(slots, changed, DiscoveryAllowance{});
    EXPECT_EQ(all.paths, (Paths{"/r/lib/a.c", "/r/src/b.h", "/r/far/c.c", "/r/src/near2.c", "/r/src/e.c",
                                "/r/tests/x_test.c", "/r/src/z.c"}));
    EXPECT_EQ(all.proposed, 7u);
    EXPECT_EQ(all.left_out, 0u);
    EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{7}).paths, all.paths);

    // Cut: rank order, evidence first, then hops, then nearness to the change.
    RankedDiscovery cut = rank_discoveries(slots, changed, DiscoveryAllowance{5});
    EXPECT_EQ(cut.paths, (Paths{"/r/src/b.h", "/r/tests/x_test.c", "/r/src/e.c", "/r/src/near2.c", "/r/far/c.c"}));
    EXPECT_EQ(cut.tagged.front(), (std::pair<std::string, std::string_view>{"/r/src/b.h", "structural"}));
    EXPECT_EQ(cut.proposed, 7u);
    EXPECT_EQ(cut.left_out, 2u);
    EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{0}).left_out, 7u);
}

TEST(DiscoveryRankingTest, APathRanksByItsBestProposalAndKeepsItsFirstFinder) {
    const Paths changed{"/r/x.py"};
    std::vector<RankedSlot> slots(2);
    slots[0] = {"lexical_bm25", {dp("/r/weak.py", Evidence::Lexical), dp("/r/both.py", Evidence::Lexical)}};
    slots[1] = {"structural", {dp("/r/mid.py", Evidence::Indirect, 2), dp("/r/./both.py", Evidence::Direct)}};
    RankedDiscovery cut = rank_discoveries(slots, changed, DiscoveryAllowance{1});
    EXPECT_EQ(cut.tagged, (Tags{{"/r/both.py", "lexical_bm25"}}));
}

TEST(DiscoveryRankingTest, FilesUsingAChangedNameGoFirstInTheGradeTheCutGoesThrough) {
    // Importers of a changed module: three beside it, two far away that call its changed name; a lexical
    // answer after them.
    const Paths changed{"/r/pkg/core.py"};
    std::vector<RankedSlot> slots{
        {"structural",
         {dp("/r/pkg/a.py", Evidence::Direct), dp("/r/pkg/b.py", Evidence::Direct), dp("/r/pkg/c.py", Evidence::Direct),
          dp("/r/far/x/y/caller1.py", Evidence::Direct), dp("/r/far/x/y/caller2.py", Evidence::Direct)}},
        {"lexical_bm25", {dp("/r/pkg/similar.py", Evidence::Lexical)}}};
    std::vector<std::string> asked;
    std::mutex asked_mu;
    // The callers use the changed name (0); every file uses a name of the change that tells nothing (1).
    const ChangedNameUse callers = [&](std::string_view path) {
        std::lock_guard lock(asked_mu);
        asked.emplace_back(path);
        return path.find("caller") != std::string_view::npos ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{1};
    };
    const auto kept = [&](uint64_t allowance) {
        asked.clear();
        return rank_discoveries(slots, changed, DiscoveryAllowance{allowance}, callers).paths;
    };
    // The cut goes through the importers: the callers go first, then the nearest others.
    EXPECT_EQ(kept(3), (Paths{"/r/far/x/y/caller1.py", "/r/far/x/y/caller2.py", "/r/pkg/a.py"}));
    EXPECT_EQ(asked.size(), 5u);
    // Without the test, nearness decides.
    EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{3}).paths,
              (Paths{"/r/pkg/a.py", "/r/pkg/b.py", "/r/pkg/c.py"}));
    // A cut between two grades keeps the better one whole and asks nothing; so does a cut of nothing.
    EXPECT_EQ(kept(5).size(), 5u);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(kept(0).empty());
    EXPECT_TRUE(asked.empty());
}

TEST(DiscoveryRankingTest, ACommonChangedNameLiftsOnlyTheFilesThatImportTheChangedModule) {
    // One grade of proposals that import nothing of the change (found by their words, a rare term, their
    // name or a configuration key), in the strategy's own order, best first: two good matches, then four
    // files that use a changed name most files of the grade use (a namesake, more likely). The cut keeps the
    // good matches; a changed name only lifts the files that import the changed module.
    const Paths changed{"/r/pkg/core.py"};
    for (const Evidence evidence : {Evidence::Lexical, Evidence::RareTerm, Evidence::Association, Evidence::Direct}) {
        std::vector<RankedSlot> slots{{"lexical_bm25", {}}};
        for (const char* name : {"best1", "best2", "user1", "user2", "user3", "user4"})
            slots[0].paths.push_back(dp(std::string("/r/pkg/") + name + ".py", evidence));
        const ChangedNameUse uses = [](std::string_view path) {
            return path.find("user") != std::string_view::npos ? std::vector<uint32_t>{0} : std::vector<uint32_t>{};
        };
        EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{2}, uses).paths,
                  (Paths{"/r/pkg/best1.py", "/r/pkg/best2.py"}))
            << "evidence " << int(evidence);
    }
}

TEST(DiscoveryRankingTest, CallersGoBeforePlainImportersWhateverTheirShare) {
    // Importers of a changed module (one hop, its own imports name it), nearest first: plain importers beside
    // it, callers further away; or files two hops away, tied to the change through another file. Each case:
    // the files (name -> the changed names it uses), their hops, the allowance, the files kept in order.
    const Paths changed{"/r/pkg/core.ts"};
    struct Case {
        std::vector<std::pair<std::string, std::vector<uint32_t>>> files;
        uint64_t allowance;
        Paths kept;
        uint8_t hops = 1;
    };
    using U = std::vector<uint32_t>;
    const std::vector<Case> cases = {
        // Callers are the majority of the grade: they still fill the allowance before any plain importer.
        {{{"plain1", {}}, {"plain2", {}}, {"x/caller1", {0}}, {"x/caller2", {0}}, {"x/caller3", {0}}},
         3, {"x/caller1", "x/caller2", "x/caller3"}},
        {{{"plain1", {}}, {"plain2", {}}, {"x/caller1", {0}}, {"x/caller2", {0}}, {"x/caller3", {0}}},
         4, {"x/caller1", "x/caller2", "x/caller3", "plain1"}},
        // Every file but one uses the one name: the users go first, nearest first.
        {{{"plain1", {}}, {"a/caller1", {0}}, {"a/b/caller2", {0}}, {"a/b/c/caller3", {0}}},
         2, {"a/caller1", "a/b/caller2"}},
        // A name few files use ranks its users ahead of those of a name most use; both before plain importers.
        {{{"plain1", {}}, {"x/common1", {0}}, {"x/common2", {0}}, {"x/common3", {0}}, {"x/y/rare", {0, 1}},
          {"x/y/z/rare2", U{1}}},
         4, {"x/y/rare", "x/y/z/rare2", "x/common1", "x/common2"}},
        {{{"plain1", {}}, {"plain2", {}}, {"x/common1", {0}}, {"x/common2", {0}}, {"x/common3", {0}},
          {"x/y/rare", {0, 1}}},
         5, {"x/y/rare", "x/common1", "x/common2", "x/common3", "plain1"}},
        // Two hops away a name most files use is no evidence (a namesake, more likely): nearness decides;
        // a name few of them use still puts its users first.
        {{{"plain1", {}}, {"x/far1", {0}}, {"x/far2", {0}}, {"x/far3", {0}}}, 2, {"plain1", "x/far1"}, 2},
        {{{"plain1", {}}, {"x/far1", {0}}, {"x/far2", {0}}, {"x/far3", {0}}, {"x/y/rare", {0, 1}}},
         2, {"x/y/rare", "plain1"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<RankedSlot> slots{{"structural", {}}};
        std::unordered_map<std::string, std::vector<uint32_t>> uses;
        for (const auto& [name, names] : c.files) {
            slots[0].paths.push_back(dp("/r/pkg/" + name + ".ts", Evidence::Direct, c.hops, c.hops == 1));
            uses["/r/pkg/" + name + ".ts"] = names;
        }
        const ChangedNameUse use = [&](std::string_view path) { return uses.at(std::string(path)); };
        Paths expected;
        for (const std::string& name : c.kept) expected.push_back("/r/pkg/" + name + ".ts");
        EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{c.allowance}, use).paths, expected)
            << c.files.size() << " files at " << int(c.hops) << " hops, allowance " << c.allowance;
    }
}

TEST(DiscoveryRankingTest, AmongEqualsTheAnswersOwnOrderDecides) {
    // Equal evidence, hops and nearness: a strategy's answer lists its stronger proposals first, and the cut
    // keeps them; a second strategy's equals come after the first one's.
    const Paths changed{"/r/src/x.rs"};
    const std::vector<DiscoveredPath> ranked{dp("/r/src/d.rs", Evidence::Reference), dp("/r/src/b.rs", Evidence::Reference),
                                             dp("/r/src/e.rs", Evidence::Reference), dp("/r/src/a.rs", Evidence::Reference),
                                             dp("/r/src/c.rs", Evidence::Reference)};
    std::vector<RankedSlot> slots{{"structural", ranked},
                                  {"test_pairing", {dp("/r/src/0.rs", Evidence::Reference)}},
                                  {"lexical_bm25", {dp("/r/z.rs", Evidence::Lexical), dp("/r/y.rs", Evidence::Lexical)}}};
    auto kept = [&](uint64_t allowance) { return rank_discoveries(slots, changed, DiscoveryAllowance{allowance}).paths; };
    EXPECT_EQ(kept(3), (Paths{"/r/src/d.rs", "/r/src/b.rs", "/r/src/e.rs"}));
    EXPECT_EQ(kept(7), (Paths{"/r/src/d.rs", "/r/src/b.rs", "/r/src/e.rs", "/r/src/a.rs", "/r/src/c.rs", "/r/src/0.rs",
                              "/r/z.rs"}));
}

// ---- the ensemble under an allowance ------------------------------------------------------------

class RankedFake final : public DiscoveryStrategy {
public:
    RankedFake(std::string_view name, std::vector<DiscoveredPath> found) : name_(name), found_(std::move(found)) {}
    Paths discover(const DiscoveryContext&) const override {
        Paths out;
        for (const auto& f : found_) out.push_back(f.path);
        return out;
    }
    std::vector<DiscoveredPath> discover_ranked(const DiscoveryContext&) const override { return found_; }
    std::string_view name() const noexcept override { return name_; }

private:
    std::string_view name_;
    std::vector<DiscoveredPath> found_;
};

TEST(DiscoveryRankingTest, EnsembleAdmitsWithinTheContextsAllowance) {
    DiscoveryContext ctx;
    ctx.root = "/r";
    ctx.changed = {"/r/a/x.c"};
    std::vector<DiscoveredPath> many;
    for (int i = 0; i < 40; ++i) many.push_back(dp("/r/far/f" + std::to_string(i) + ".c", Evidence::Indirect, 2));
    many.push_back(dp("/r/a/x.h", Evidence::Direct));
    auto structural = std::make_shared<const RankedFake>("structural", many);
    EnsembleDiscovery ensemble({structural});
    const TaggedDiscovery unlimited = ensemble.discover_tagged(ctx);
    EXPECT_EQ(unlimited.paths.size(), 41u);
    EXPECT_EQ(unlimited.left_out, 0u);
    ctx.allowance = DiscoveryAllowance{3};
    const TaggedDiscovery cut = ensemble.discover_tagged(ctx);
    EXPECT_EQ(cut.paths, (Paths{"/r/a/x.h", "/r/far/f0.c", "/r/far/f1.c"}));
    EXPECT_EQ(cut.proposed, 41u);
    EXPECT_EQ(cut.left_out, 38u);
}

// A strategy that reads the corpus before it answers, as the structural and lexical ones do.
class CorpusReadingFake final : public DiscoveryStrategy {
public:
    explicit CorpusReadingFake(std::vector<DiscoveredPath> found) : found_(std::move(found)) {}
    Paths discover(const DiscoveryContext&) const override { return {}; }
    std::vector<DiscoveredPath> discover_ranked(const DiscoveryContext& context) const override {
        (void)context.token_corpus();
        return found_;
    }
    std::string_view name() const noexcept override { return "structural"; }

private:
    std::vector<DiscoveredPath> found_;
};

// What an earlier request kept of every candidate: its counts of whatever terms are asked, taken from the
// texts it read then.
class KeptCounts final : public CorpusFacts {
public:
    explicit KeptCounts(StringMap<std::string> texts) : texts_(std::move(texts)) {}
    KnownCorpusDocs corpus_docs(std::span<const std::string> candidates, const StringSet* terms,
                                StopToken*) const override {
        KnownCorpusDocs out;
        out.docs.resize(candidates.size());
        out.known.assign(candidates.size(), 0);
        if (terms == nullptr) return out;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const auto it = texts_.find(candidates[i]);
            if (it == texts_.end()) continue;
            out.docs[i] = tokenize_corpus_text(candidates[i], it->second, *terms);
            out.known[i] = 1;
        }
        return out;
    }
    void record_doc(std::string_view, const TokenCorpusDoc&, const StringSet&) const override {}

private:
    StringMap<std::string> texts_;
};

// Of the grade the allowance cuts through, the files that use a changed name as written go first, whether
// the request reads the files or takes what an earlier request counted of them (then the files are not read
// again: here they cannot be). A file that writes the name in other letters does not use it.
TEST(DiscoveryRankingTest, TheFilesThatUseAChangedNameAreToldByKeptCountsAsByTheTexts) {
    const TempDir d;  // the files' folder: nothing is ever written there
    const auto at = [&](std::string_view rel) { return d.str() + "/" + std::string(rel); };
    const std::vector<std::pair<std::string_view, std::string_view>> files = {
        {"pkg/a.py", "import pkg.core\n\ndef work_a(value):\n    return value\n"},
        {"pkg/b.py", "import pkg.core\n\ndef work_b(value):\n    return value\n"},
        {"pkg/c.py", "import pkg.core\n\ndef work_c(value):\n    return value\n"},
        {"far/x/y/caller1.py", "from pkg.core import helper\n\ndef use_1(v):\n    return helper(v)\n"},
        {"far/x/y/caller2.py", "from pkg.core import helper\n\ndef use_2(v):\n    return helper(v) + 1\n"},
        {"far/x/y/shout.py", "import pkg.core\n\nHELPER = Helper = 3\n"},
    };
    StringMap<std::string> texts;
    std::vector<DiscoveredPath> found;
    for (const auto& [rel, text] : files) {
        texts.insert_or_assign(at(rel), std::string(text));
        found.push_back(dp(at(rel), Evidence::Direct));
    }
    const EnsembleDiscovery ensemble({std::make_shared<const CorpusReadingFake>(found)});
    for (const bool kept : {false, true}) {
        DiscoveryContext ctx;
        ctx.root = d.str();
        ctx.changed = {at("pkg/core.py")};
        ctx.changed_names = {"helper"};
        ctx.allowance = DiscoveryAllowance{3};
        for (const auto& [rel, text] : files) ctx.candidates.push_back(at(rel));
        if (kept)
            ctx.corpus_facts = std::make_shared<const KeptCounts>(texts);
        else
            for (const auto& [path, text] : texts) ctx.candidate_texts.insert_or_assign(path, text);
        EXPECT_EQ(ensemble.discover_tagged(ctx).paths,
                  (Paths{at("far/x/y/caller1.py"), at("far/x/y/caller2.py"), at("pkg/a.py")}))
            << (kept ? "kept counts" : "texts");
    }
}

// ---- the corpus keeps what the strategies look up ---------------------------------------------

TEST(DiscoveryRankingTest, ProjectedCorpusGivesTheSameDiscoveries) {
    ScopedEnv cache("QUARVEL_TOKEN_CACHE_DIR", std::nullopt);
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto make = [] {
        auto ctx = std::make_unique<DiscoveryContext>();
        ctx->root = "/repo";
        const std::vector<std::pair<std::string, std::string>> files = {
            {"/repo/a.py", "def render_table(rows):\n    return rows\nclass Widget: pass\n"},
            {"/repo/b.py", "from a import render_table\nrender_table([])\nunrelated_words here and there\n"},
            {"/repo/c.py", "import os\nos.path.join('x')\nRENDER_TABLE = 1\n"},
            {"/repo/d.py", "def other():\n    return Widget()\n"},
            {"/repo/\xc3\xa9" "t\xc3\xa9.py", "Z\xc3\x89" "COLE = render_table\n"},
        };
        for (const auto& [path, text] : files) {
            ctx->candidates.push_back(path);
            ctx->candidate_texts.insert_or_assign(path, text);
        }
        ctx->changed = {"/repo/a.py"};
        ctx->change_text = "+def render_table(rows):\n+    return sorted(rows)\n";
        ctx->query_terms = identifier_set(ctx->change_text, 3);
        return ctx;
    };
    const EnsembleDiscovery ensemble = discovery_strategies_for(5, true);
    auto projected = make();
    auto full = make();
    const std::vector<TokenCorpusDoc>& whole = full->token_corpus();  // built before the ensemble: every term
    const TaggedDiscovery a = ensemble.discover_tagged(*projected);
    const TaggedDiscovery b = ensemble.discover_tagged(*full);
    EXPECT_EQ(a.tagged, b.tagged);
    EXPECT_FALSE(a.paths.empty());
    const std::vector<TokenCorpusDoc>& kept = projected->token_corpus();
    ASSERT_EQ(kept.size(), whole.size());
    size_t kept_terms = 0, all_terms = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].len, whole[i].len) << kept[i].path;
        for (const auto& [term, count] : kept[i].terms) EXPECT_EQ(whole[i].terms.at(term), count);
        kept_terms += kept[i].terms.size();
        all_terms += whole[i].terms.size();
    }
    EXPECT_LT(kept_terms, all_terms);
    // A token with non-ASCII letters is lower-cased as the full tokenizer does.
    const StringSet terms{"z\xc3\xa9" "cole", "render_table"};
    const TokenCorpusDoc one = tokenize_corpus_text("x", "Z\xc3\x89" "COLE = render_table + Render_Table\n", terms);
    EXPECT_EQ(one.len, 3u);
    EXPECT_EQ(one.terms.at("z\xc3\xa9" "cole"), 1u);
    EXPECT_EQ(one.terms.at("render_table"), 2u);
}

// ---- the C family's include evidence ------------------------------------------------------------

class CFamilyDiscoveryTest : public ::testing::Test {
protected:
    TempDir d;
    std::string p(const std::string& rel) const { return d.str() + "/" + rel; }
    void put(const std::string& rel, const std::string& text) const { write_file(d.path() / rel, text); }
};

TEST_F(CFamilyDiscoveryTest, OwnIncludesResolveToTheirHeaderAndFurtherFilesAreWeaker) {
    const RequestPtr run = unlimited_request();
    put("mm/core.c", "#include <linux/mm.h>\n#include \"internal.h\"\n#include <asm/page.h>\nint core_fn(void);\n");
    put("include/linux/mm.h", "#include <linux/types.h>\nint mm_fn(void);\n");
    put("tools/include/linux/mm.h", "int tools_mm(void);\n");
    put("mm/internal.h", "int internal(void);\n");
    put("include/linux/types.h", "typedef int t;\n");
    for (const char* arch : {"x86", "arm", "mips"})
        put(std::string("arch/") + arch + "/include/asm/page.h", "int page(void);\n");
    put("mm/user.c", "#include <linux/core.h>\nint user(void) { return core_fn(); }\n");
    put("drivers/a.c", "#include <linux/mm.h>\nint a(void);\n");
    put("drivers/unrelated.c", "#include <linux/other.h>\nint b(void);\n");

    const Paths changed{p("mm/core.c")};
    Paths candidates;
    for (const char* rel : {"include/linux/mm.h", "tools/include/linux/mm.h", "mm/internal.h", "include/linux/types.h",
                            "arch/x86/include/asm/page.h", "arch/arm/include/asm/page.h",
                            "arch/mips/include/asm/page.h", "mm/user.c", "drivers/a.c", "drivers/unrelated.c"})
        candidates.push_back(p(rel));
    const edges::CFamilyEdgeBuilder builder;
    const std::string root = d.str();
    std::vector<DiscoveredPath> found = builder.discover_related_files(changed, candidates, root, nullptr, run->stop, run->services);
    auto evidence_of = [&](const std::string& rel) -> std::pair<Evidence, uint8_t> {
        for (const auto& f : found)
            if (f.path == p(rel)) return {f.evidence, f.hops};
        ADD_FAILURE() << rel << " not found";
        return {Evidence::Lexical, 0};
    };
    using E = std::pair<Evidence, uint8_t>;
    EXPECT_EQ(evidence_of("include/linux/mm.h"), E(Evidence::Direct, 1));
    EXPECT_EQ(evidence_of("mm/internal.h"), E(Evidence::Direct, 1));
    EXPECT_EQ(evidence_of("tools/include/linux/mm.h"), E(Evidence::Indirect, 1)) << "same name, not the header";
    EXPECT_EQ(evidence_of("arch/arm/include/asm/page.h"), E(Evidence::Indirect, 1)) << "no one nearest header";
    EXPECT_EQ(evidence_of("mm/user.c"), E(Evidence::Reference, 1));
    EXPECT_EQ(evidence_of("include/linux/types.h"), E(Evidence::Indirect, 2));
    EXPECT_EQ(evidence_of("drivers/a.c"), E(Evidence::Indirect, 2));
    EXPECT_EQ(found.size(), 9u);

    // Under a tight allowance the resolved headers come first.
    std::vector<RankedSlot> slots{{"structural", found}};
    EXPECT_EQ(rank_discoveries(slots, changed, DiscoveryAllowance{2}).paths,
              (Paths{p("mm/internal.h"), p("include/linux/mm.h")}));
}

// ---- the order of the builders' answers ----------------------------------------------------------

// Plain proposals, listed in whatever order the builder met them.
class PlainBuilder final : public edges::EdgeBuilder {
public:
    explicit PlainBuilder(Paths found) : found_(std::move(found)) {}
    edges::BuiltEdges build(std::span<const Fragment>, edges::RepoRoot, StopToken&,
                            RequestServices&) const override {
        return {};
    }
    std::vector<DiscoveredPath> discover_related_files(std::span<const std::string>, std::span<const std::string>,
                                                       edges::RepoRoot, const edges::FileTextCache*, StopToken&,
                                                       RequestServices&) const override {
        return edges::in_path_order(found_, Evidence::Indirect);
    }
    std::string name() const override { return "plain"; }

private:
    Paths found_;
};

TEST(BuilderAnswerOrderTest, PlainProposalsRankInPathOrderWhateverOrderTheyCameIn) {
    const RequestPtr run = unlimited_request();
    const Paths listed{"/r/d.rs", "/r/b.rs", "/r/e.rs", "/r/a.rs", "/r/c.rs"};
    Paths reversed(listed.rbegin(), listed.rend());
    Paths rotated(listed.begin() + 2, listed.end());
    rotated.insert(rotated.end(), listed.begin(), listed.begin() + 2);
    auto kept = [&](const Paths& found, uint64_t allowance) {
        const std::vector<DiscoveredPath> answer =
            PlainBuilder(found).discover_related_files(Paths{"/r/x.rs"}, {}, edges::RepoRoot{}, nullptr, run->stop, run->services);
        std::vector<RankedSlot> slots{{"structural", answer}};
        return rank_discoveries(slots, Paths{"/r/x.rs"}, DiscoveryAllowance{allowance}).paths;
    };
    EXPECT_EQ(kept(listed, 3), (Paths{"/r/a.rs", "/r/b.rs", "/r/c.rs"}));
    for (uint64_t allowance : {1u, 3u, 4u}) {
        SCOPED_TRACE(allowance);
        EXPECT_EQ(kept(reversed, allowance), kept(listed, allowance));
        EXPECT_EQ(kept(rotated, allowance), kept(listed, allowance));
    }
}

// Many module names, so that an answer walking a hash table of them would come out of name order.
constexpr std::array<std::string_view, 14> MODULE_NAMES{"alpha", "bravo",  "charlie", "delta",    "echo",
                                                        "foxtrot", "golf", "hotel",   "india",    "juliet",
                                                        "kilo",  "lima",   "mike",    "november"};

class BuilderAnswerFixture : public ::testing::Test {
protected:
    TempDir d;
    RequestPtr run = unlimited_request();
    std::string p(const std::string& rel) const { return d.str() + "/" + rel; }
    void put(const std::string& rel, const std::string& text) const { write_file(d.path() / rel, text); }
    Paths relative(const std::vector<DiscoveredPath>& found) const {
        Paths out;
        for (const DiscoveredPath& f : found) out.push_back(f.path.substr(d.str().size() + 1));
        return out;
    }
};

TEST_F(BuilderAnswerFixture, RustModulesMoreChangedFilesNameComeFirstThenByName) {
    // a.rs names every module, b.rs only mike and echo: those two first, then the rest by name; user.rs,
    // which names a module found at the first hop, comes a hop further.
    std::string a_text;
    for (auto it = MODULE_NAMES.rbegin(); it != MODULE_NAMES.rend(); ++it)
        a_text += "use crate::" + std::string(*it) + "::Item;\n";
    put("src/a.rs", a_text);
    put("src/b.rs", "use crate::mike::Item;\nuse crate::echo::Item;\n");
    Paths candidates{p("src/a.rs"), p("src/b.rs")};
    for (std::string_view name : MODULE_NAMES) {
        put("src/" + std::string(name) + ".rs", "pub struct Item;\n");
        candidates.push_back(p("src/" + std::string(name) + ".rs"));
    }
    put("src/user.rs", "use crate::golf::Item;\n");
    candidates.push_back(p("src/user.rs"));

    const Paths changed{p("src/a.rs"), p("src/b.rs")};
    const std::vector<DiscoveredPath> found =
        edges::RustEdgeBuilder().discover_related_files(changed, candidates, d.str(), nullptr, run->stop, run->services);
    Paths expected{"src/echo.rs", "src/mike.rs"};
    for (std::string_view name : MODULE_NAMES)
        if (name != "echo" && name != "mike") expected.push_back("src/" + std::string(name) + ".rs");
    expected.push_back("src/user.rs");
    EXPECT_EQ(relative(found), expected);
    ASSERT_EQ(found.size(), expected.size());
    EXPECT_EQ(found.front().hops, 1);
    EXPECT_EQ(found.back().hops, 2);
}

TEST_F(BuilderAnswerFixture, PythonImportedModulesComeInNameOrder) {
    std::string app;
    for (auto it = MODULE_NAMES.rbegin(); it != MODULE_NAMES.rend(); ++it) app += "import " + std::string(*it) + "\n";
    put("app.py", app);
    Paths candidates{p("app.py")};
    for (std::string_view name : MODULE_NAMES) {
        put(std::string(name) + ".py", "VALUE = 1\n");
        candidates.push_back(p(std::string(name) + ".py"));
    }
    const std::vector<DiscoveredPath> found =
        edges::PythonEdgeBuilder().discover_related_files(Paths{p("app.py")}, candidates, d.str(), nullptr, run->stop, run->services);
    Paths expected;
    for (std::string_view name : MODULE_NAMES) expected.push_back(std::string(name) + ".py");
    EXPECT_EQ(relative(found), expected);
}

TEST_F(BuilderAnswerFixture, ImportersOfAChangedModuleAreMarkedAsSuch) {
    // Per language: the changed file, which imports `helper`; `user`, which imports the changed file, or
    // files that reach the changed code with no import (its own package, namespace, library or module); the
    // files each builder finds and which of them it says import the changed module.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // the first one is changed
        std::function<std::vector<DiscoveredPath>(const Paths&, const Paths&, const std::string&)> discover;
        std::vector<std::pair<std::string, bool>> found;  // path -> imports the changed module
    };
    const auto with = [this](auto builder) {
        return [this, builder](const Paths& changed, const Paths& candidates, const std::string& root) {
            return builder.discover_related_files(changed, candidates, root, nullptr, run->stop, run->services);
        };
    };
    const std::vector<Case> cases = {
        {"python",
         {{"pkg/core.py", "from pkg.helper import h\n\ndef save(v):\n    return h(v)\n"},
          {"pkg/helper.py", "def h(v):\n    return v\n"},
          {"pkg/user.py", "from pkg.core import save\n\nsave(1)\n"}},
         with(edges::PythonEdgeBuilder()),
         {{"pkg/helper.py", false}, {"pkg/user.py", true}}},
        {"typescript",
         {{"src/core.ts", "import { h } from \"./helper\";\nexport function save(v: number) { return h(v); }\n"},
          {"src/helper.ts", "export function h(v: number) { return v; }\n"},
          {"src/user.ts", "import { save } from \"./core\";\nsave(1);\n"}},
         with(edges::JavaScriptEdgeBuilder()),
         {{"src/user.ts", true}, {"src/helper.ts", false}}},
        {"go",
         {{"core/core.go", "package core\n\nimport \"example.com/m/helper\"\n\nfunc Save() int { return helper.H() }\n"},
          {"core/other.go", "package core\n\nfunc Other() int { return Save() }\n"},
          {"core/core_test.go", "package core_test\n\nimport \"example.com/m/core\"\n\nvar _ = core.Save\n"},
          {"helper/helper.go", "package helper\n\nfunc H() int { return 1 }\n"},
          {"user/user.go", "package user\n\nimport \"example.com/m/core\"\n\nfunc U() int { return core.Save() }\n"}},
         with(edges::GoEdgeBuilder()),
         {{"core/other.go", true}, {"core/core_test.go", true}, {"helper/helper.go", false}, {"user/user.go", true}}},
        {"rust",
         {{"src/core.rs", "use crate::helper::H;\npub fn save() -> H { H }\n"},
          {"src/helper.rs", "pub struct H;\n"},
          {"src/user.rs", "use crate::core::save;\nfn u() { save(); }\n"}},
         with(edges::RustEdgeBuilder()),
         {{"src/helper.rs", false}, {"src/user.rs", true}}},
        {"java",
         {{"src/Core.java", "class Core {\n  Helper helper;\n}\n"},
          {"src/Helper.java", "class Helper {\n}\n"},
          {"src/User.java", "class User {\n  Core core;\n}\n"}},
         with(edges::JVMEdgeBuilder()),
         {{"src/Helper.java", false}, {"src/User.java", true}}},
        {"c",
         {{"lib/core.c", "#include \"helper.h\"\nint save(void) { return h(); }\n"},
          {"lib/helper.h", "int h(void);\n"},
          {"lib/user.c", "#include \"core.h\"\nint u(void) { return save(); }\n"}},
         with(edges::CFamilyEdgeBuilder()),
         {{"lib/helper.h", false}, {"lib/user.c", true}}},
        // Top-level functions are reached by their bare names within a Kotlin package; Java code only
        // through its types.
        {"kotlin",
         {{"src/app/Core.kt", "package app\n\nimport other.Tool\n\nfun save(h: Helper, t: Tool, l: Legacy) = 1\n"},
          {"src/app/Helper.kt", "package app\n\nclass Helper\n"},
          {"src/app/Legacy.java", "package app;\n\nclass Legacy {}\n"},
          {"src/other/Tool.kt", "package other\n\nclass Tool\n"}},
         with(edges::JVMEdgeBuilder()),
         {{"src/app/Helper.kt", true}, {"src/app/Legacy.java", false}, {"src/other/Tool.kt", false}}},
        // C# code sees its own namespace and the namespaces around it.
        {"csharp",
         {{"Shop.Orders/Cart.cs", "using Shop.Common;\n\nnamespace Shop.Orders\n{\n    public class Cart : Base { }\n}\n"},
          {"Shop.Orders/Line.cs", "namespace Shop.Orders\n{\n    class Line { }\n}\n"},
          {"Shop.Orders/Tax/Rate.cs", "namespace Shop.Orders.Tax;\n\nclass Rate { }\n"},
          {"Shop.Common/Base.cs", "namespace Shop.Common\n{\n    public class Base { }\n}\n"}},
         with(edges::DotNetEdgeBuilder()),
         {{"Shop.Orders/Line.cs", true}, {"Shop.Orders/Tax/Rate.cs", true}, {"Shop.Common/Base.cs", false}}},
        // A library's parts, named relative to it; a part of the same name elsewhere is another library's.
        {"dart",
         {{"lib/src/model.dart", "import 'util.dart';\n\npart 'model.g.dart';\n\nclass Model {}\n"},
          {"lib/src/model.g.dart", "part of 'model.dart';\n"},
          {"lib/src/util.dart", "int twice(int v) => v * 2;\n"},
          {"lib/other/model.g.dart", "part of 'model.dart';\n"}},
         with(edges::DartEdgeBuilder()),
         {{"lib/src/model.g.dart", true}, {"lib/src/util.dart", false}, {"lib/other/model.g.dart", false}}},
        {"dart part",
         {{"lib/src/view.dart", "part of '../app.dart';\n\nclass View {}\n"},
          {"lib/app.dart", "part 'src/view.dart';\n"}},
         with(edges::DartEdgeBuilder()),
         {{"lib/app.dart", true}}},
        // An included file runs inside the including module.
        {"julia",
         {{"src/Shop.jl", "module Shop\nusing Dates\ninclude(\"cart.jl\")\nconst RATE = 2\nend\n"},
          {"src/cart.jl", "total(x) = x * RATE\n"},
          {"src/dates.jl", "today() = 1\n"},
          {"test/cart.jl", "check() = 1\n"}},
         with(edges::JuliaEdgeBuilder()),
         {{"src/cart.jl", true}, {"src/dates.jl", false}, {"test/cart.jl", false}}},
        // The files of a Terraform module (its directory) share their names; a module it calls does not.
        {"terraform",
         {{"infra/main.tf", "resource \"aws_s3_bucket\" \"logs\" {\n  bucket = \"logs\"\n}\n\n"
                            "module \"net\" {\n  source = \"./modules/net\"\n}\n"},
          {"infra/outputs.tf", "output \"logs_arn\" {\n  value = aws_s3_bucket.logs.arn\n}\n"},
          {"infra/modules/net/main.tf", "variable \"cidr\" {}\n"}},
         with(edges::TerraformEdgeBuilder()),
         {{"infra/outputs.tf", true}, {"infra/modules/net/main.tf", false}}},
        // A build file that loads the changed extension imports it; another build file does not.
        {"bazel",
         {{"tools/defs.bzl", "def my_rule(name):\n    pass\n"},
          {"app/BUILD", "load(\"//tools:defs.bzl\", \"my_rule\")\n\nmy_rule(name = \"app\")\n"},
          {"lib/BUILD", "filegroup(name = \"lib\")\n"}},
         with(edges::BazelEdgeBuilder()),
         {{"app/BUILD", true}, {"lib/BUILD", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Paths candidates;
        for (const auto& [rel, text] : c.files) {
            put(c.name + "/" + rel, text);
            candidates.push_back(p(c.name + "/" + rel));
        }
        std::vector<std::pair<std::string, bool>> found;
        for (const DiscoveredPath& f : c.discover(Paths{candidates.front()}, candidates, p(c.name)))
            if (f.hops == 1) found.emplace_back(f.path.substr(d.str().size() + c.name.size() + 2), f.imports_changed);
        std::sort(found.begin(), found.end());
        std::vector<std::pair<std::string, bool>> expected = c.found;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

}  // namespace
}  // namespace ranking_test
}  // namespace quarvel
