/*
 * Exercises the discovery strategies, each of which proposes repository paths for a change, and
 * the ensemble that runs them side by side and merges their answers. A test builds a context of
 * candidate and changed texts, sets query terms, change text or a request on it, then calls a
 * strategy and compares the exact path order. Strategies in one context share its token corpus, so
 * several tests also check whether that corpus was built. Requests that are cancelled or run out
 * of checks show that the work ends early and leaves a recorded reason, while a null request means
 * nothing can stop it.
 */
#include "discovery/mod.hpp"

#include <gtest/gtest.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/lexical_bm25.hpp"
#include "discovery/registry.hpp"
#include "discovery/reverse_reference.hpp"
#include "discovery/structural.hpp"
#include "discovery/test_pairing.hpp"
#include "discovery/token_corpus.hpp"
#include "support/env_guard.hpp"
#include "git/source.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace mod_test {
namespace {

using testing::ScopedEnv;
using Tags = std::vector<std::pair<std::string, std::string_view>>;
using Paths = std::vector<std::string>;

// Discovery contexts over texts held in memory: no repository, no token cache.
class DiscoveryTest : public ::testing::Test {
protected:
    // Held as members, so they take effect before a test body starts and last until its fixture is
    // destroyed. Without them a cache directory from the developer's environment could affect the
    // results.
    ScopedEnv own_{"QUARVEL_TOKEN_CACHE_DIR", std::nullopt};
    ScopedEnv xdg_{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnv home_{"HOME", std::nullopt};

    // Must use the same prefix as the root set in context(), because expected paths are compared
    // as whole strings.
    static std::string p(const std::string& rel) { return "/repo/" + rel; }
    // Candidates with their texts, in order; changed paths with theirs (readable by strategies).
    static std::unique_ptr<DiscoveryContext> context(const std::vector<std::pair<std::string, std::string>>& candidates,
                                                     const std::vector<std::pair<std::string, std::string>>& changed = {},
                                                     std::string change_text = {}) {
        // Query terms, change tokens and the request stay unset here; a test that needs them
        // assigns them before calling a strategy.
        auto ctx = std::make_unique<DiscoveryContext>();
        ctx->root = "/repo";
        for (const auto& [rel, text] : candidates) {
            ctx->candidates.push_back(p(rel));
            ctx->candidate_texts.insert_or_assign(p(rel), text);
        }
        for (const auto& [rel, text] : changed) {
            ctx->changed.push_back(p(rel));
            // Changed texts share the map with candidate texts, so a path in both lists ends up
            // with the changed text. Such a file is still listed as a candidate, which is how
            // tests check that strategies leave changed files out.
            ctx->candidate_texts.insert_or_assign(p(rel), text);
        }
        ctx->change_text = std::move(change_text);
        return ctx;
    }
    static Paths ps(std::initializer_list<const char*> rels) {
        Paths out;
        for (const char* r : rels) out.push_back(p(r));
        return out;
    }
};

// ---- the ensemble -------------------------------------------------------------------------------

class FakeStrategy final : public DiscoveryStrategy {
public:
    // The name is kept as a view, so callers must pass a literal or another string that outlives
    // the strategy and the tags made from it.
    FakeStrategy(std::string_view name, Paths paths, int delay_ms = 0) : name_(name), paths_(std::move(paths)), delay_ms_(delay_ms) {}
    Paths discover(const DiscoveryContext&) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        return paths_;
    }
    std::string_view name() const noexcept override { return name_; }

private:
    std::string_view name_;
    Paths paths_;
    int delay_ms_;
};

// Records the request each call is handed.
class ProbeStrategy final : public DiscoveryStrategy {
public:
    // One probe object is called from several threads at once. Both vectors grow under the same
    // lock, so entry i of each belongs to the same call.
    Paths discover(const DiscoveryContext& context) const override {
        std::lock_guard lock(mu_);
        runs_.push_back(context.run);
        sources_.push_back(context.run ? context.run->services.source() : nullptr);
        return {};
    }
    std::string_view name() const noexcept override { return "probe"; }
    // Mutable because discover() is const. The test reads the vectors without the lock, which is
    // sound only after the ensemble has returned.
    mutable std::mutex mu_;
    mutable std::vector<RequestPtr> runs_;
    mutable std::vector<SourceSnapshotPtr> sources_;
};

TEST_F(DiscoveryTest, EnsembleMergesInListOrderAndTagsTheFirstFinder) {
    auto ctx = context({});
    // The first strategy finishes last: the merge follows the list, not the completion order.
    auto first = std::make_shared<const FakeStrategy>("structural", Paths{"/repo/b", "/repo/a"}, 80);
    // Eight proposals shrink to four. From this list a is already taken and the second c is a
    // repeat; from the third, //b equals b, ./d is new and keeps its spelling, and d equals ./d.
    auto second = std::make_shared<const FakeStrategy>("lexical_bm25", Paths{"/repo/a", "/repo/c", "/repo/c"});
    auto third = std::make_shared<const FakeStrategy>("reverse_reference", Paths{"/repo//b", "/repo/./d", "/repo/d"});
    EnsembleDiscovery ensemble({first, second, third});
    TaggedDiscovery got = ensemble.discover_tagged(*ctx);
    EXPECT_EQ(got.paths, (Paths{"/repo/b", "/repo/a", "/repo/c", "/repo/./d"}));
    EXPECT_EQ(got.tagged, (Tags{{"/repo/b", "structural"},
                                {"/repo/a", "structural"},
                                {"/repo/c", "lexical_bm25"},
                                {"/repo/./d", "reverse_reference"}}));
    // The untagged call has to agree with the tagged one, although it runs the strategies a second
    // time with the same delays.
    EXPECT_EQ(ensemble.discover(*ctx), got.paths);
    EXPECT_EQ(second->discover_tagged(*ctx).tagged,
              (Tags{{"/repo/a", "lexical_bm25"}, {"/repo/c", "lexical_bm25"}, {"/repo/c", "lexical_bm25"}}))
        << "a strategy's own tagged list is not merged";
    EXPECT_TRUE(EnsembleDiscovery({}).discover_tagged(*ctx).paths.empty());
}

TEST_F(DiscoveryTest, ParallelStrategiesAreHandedTheRequestAndItsSource) {
    auto ctx = context({});
    RequestPtr run = request_for_timeout(300);
    ctx->source = std::make_shared<SourceSnapshot>(run->stop, "/repo", "HEAD");
    // The source is put both on the context and in the request's services. The probe reads it
    // through the request, so this call is what makes the later comparison with ctx->source
    // meaningful.
    use_source(run->services, ctx->source);
    ctx->run = run;
    auto probe = std::make_shared<const ProbeStrategy>();
    // Listing one strategy six times gives six separate calls, because the merge removes repeated
    // paths and not repeated strategies.
    EnsembleDiscovery ensemble({probe, probe, probe, probe, probe, probe});
    (void)ensemble.discover_tagged(*ctx);
    // ASSERT rather than EXPECT, since the loop below indexes six entries and would read past the
    // end if a call were missing.
    ASSERT_EQ(probe->runs_.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(probe->runs_[i], run);
        EXPECT_EQ(probe->sources_[i], ctx->source);
    }
}

TEST_F(DiscoveryTest, RegistryBuildsTheRequestsEnsemble) {
    auto names = [](const EnsembleDiscovery& e) {
        std::vector<std::string_view> out;
        for (const auto& s : e.strategies()) out.push_back(s->name());
        return out;
    };
    // The number becomes the lexical strategy's top_k and the flag appends reverse_reference. The
    // order is part of the contract: a path found by two strategies is tagged with the earlier
    // one.
    EnsembleDiscovery plain = discovery_strategies_for(7, false);
    EXPECT_EQ(names(plain), (std::vector<std::string_view>{"structural", "test_pairing", "lexical_bm25"}));
    // A cast to a reference throws std::bad_cast if the third strategy is of another type, so a
    // changed order fails here instead of reading a wrong object.
    EXPECT_EQ(dynamic_cast<const LexicalBm25Discovery&>(*plain.strategies()[2]).top_k(), 7u);
    EXPECT_EQ(names(discovery_strategies_for(1, true)),
              (std::vector<std::string_view>{"structural", "test_pairing", "lexical_bm25", "reverse_reference"}));
    EXPECT_EQ(plain.name(), "ensemble");
}

TEST_F(DiscoveryTest, CancelledRequestCutsDiscoveryShort) {
    std::vector<std::pair<std::string, std::string>> cands;
    for (int i = 0; i < 300; ++i) cands.emplace_back("f" + std::to_string(i) + ".py", "def shared_name(): pass\n");
    auto ctx = context(cands, {{"src/shared.py", "def shared_name(): pass\n"}}, "shared_name");
    ctx->query_terms.insert("shared_name");
    RequestPtr run = request_for_timeout(300);
    ctx->run = run;
    // Cancelling before discovery starts makes the outcome independent of timing. Two reasons are
    // expected afterwards: the cause, Cancelled, and the effect, DiscoveryTruncated.
    run->stop.cancel_state()->cancel();
    TaggedDiscovery got = discovery_strategies_for(5, true).discover_tagged(*ctx);
    EXPECT_TRUE(got.paths.empty());
    EXPECT_TRUE(run->stop.has_reason(LimitReason::Cancelled));
    EXPECT_TRUE(run->stop.has_reason(LimitReason::DiscoveryTruncated));
}

TEST_F(DiscoveryTest, EachRequestStopsOnItsOwnRun) {
    // Two requests side by side: one cancelled, one live. Discovery of either polls its own run only.
    std::vector<std::pair<std::string, std::string>> cands;
    // The name occurs in 300 documents, above the limits of 3 for rare terms and 64 for name-only
    // references that later tests pin down. The live request therefore depends on the lexical
    // ranking for its paths.
    for (int i = 0; i < 300; ++i) cands.emplace_back("f" + std::to_string(i) + ".py", "def shared_name(): pass\n");
    RequestPtr cancelled = request_for_timeout(300);
    cancelled->stop.cancel_state()->cancel();
    RequestPtr live = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    struct Case {
        RequestPtr own;
        bool finds;
    };
    // The cancelled request goes first, so a stop kept in shared state would spoil the live one
    // that follows. Each case also gets a fresh context, and so a corpus of its own.
    for (const Case& c : {Case{cancelled, false}, Case{live, true}}) {
        auto ctx = context(cands, {{"src/shared.py", "def shared_name(): pass\n"}}, "shared_name");
        ctx->query_terms.insert("shared_name");
        ctx->run = c.own;
        TaggedDiscovery got = discovery_strategies_for(5, true).discover_tagged(*ctx);
        EXPECT_EQ(!got.paths.empty(), c.finds);
        EXPECT_EQ(c.own->stop.has_reason(LimitReason::DiscoveryTruncated), !c.finds);
    }
    EXPECT_TRUE(live->stop.reasons_snapshot().empty()) << "the cancelled request's stop is not the live one's";
}

TEST_F(DiscoveryTest, PathHelpers) {
    // Repeated slashes and "." components do not count when paths are compared, but a leading
    // slash does: an absolute path differs from the relative one with the same components.
    EXPECT_TRUE(same_path("/r//a/./b", "/r/a/b"));
    EXPECT_FALSE(same_path("/r/a", "r/a"));
    // Paths are ordered component by component: "a" is a prefix of "a.py" and sorts first.
    // Comparing whole strings would give the opposite, because '.' (0x2E) is below '/' (0x2F).
    EXPECT_TRUE(path_order_less("src/a/x.py", "src/a.py"));
    EXPECT_FALSE(path_order_less("src/a.py", "src/a/x.py"));
    EXPECT_TRUE(path_order_less("src/a", "src/a/b"));
    // Just the last extension is removed, so Foo.Test.TS keeps ".test". A leading dot starts a
    // name and not an extension, and ".." has no stem.
    EXPECT_EQ(lowercase_file_stem("/r/Foo.Test.TS"), "foo.test");
    EXPECT_EQ(lowercase_file_stem("/r/.bashrc"), ".bashrc");
    EXPECT_EQ(lowercase_file_stem("/r/Makefile"), "makefile");
    EXPECT_EQ(lowercase_file_stem("/r/.."), "");
    // The parent is normalised too, so differently spelled paths in one directory share a key. A
    // bare file name gives an empty key.
    EXPECT_EQ(parent_path_key("/r//a/b.py"), "/r/a");
    EXPECT_EQ(parent_path_key("b.py"), "");
}

TEST_F(DiscoveryTest, ContextTextFromLoadedTextsOrTheSource) {
    auto ctx = context({{"a.py", "loaded"}});
    std::string storage;
    EXPECT_EQ(read_context_text(*ctx, "/repo/a.py", storage), std::optional<std::string_view>("loaded"));
    // This context has neither a loaded text nor a source for the path. The answer is nullopt,
    // which callers can tell apart from a file whose text is empty.
    EXPECT_EQ(read_context_text(*ctx, "/repo/missing.py", storage), std::nullopt);
}

// ---- test pairing ---------------------------------------------------------------------------------

TEST_F(DiscoveryTest, TestPairingFindsTestsAndSameStemNeighbours) {
    struct Case {
        const char* what;
        std::vector<const char*> changed, candidates, expected;
    };
    // Each case lists its changed paths, its candidates and the expected paths in candidate order.
    // In the JVM case foo matches footest, footests, foospec and fooit, but FooTestUtils has more
    // after the suffix and is left out. For spec.rb nothing remains before the word "spec", so the
    // file counts as a subject that wants tests.
    const std::vector<Case> cases = {
        {"tests by name, same stem in the same directory",
         {"src/auth/login.py"},
         {"tests/test_login.py", "src/auth/login_test.go", "src/auth/Login.md", "docs/login.md"},
         {"tests/test_login.py", "src/auth/login_test.go", "src/auth/Login.md"}},
        {"a changed test file wants nothing", {"web/app.spec.ts"}, {"web/app.ts", "web/app.spec.ts"}, {}},
        {"JVM suffixes",
         {"src/main/kotlin/Foo.kt"},
         {"src/test/kotlin/FooTest.kt", "src/test/kotlin/FooTests.kt", "src/test/kotlin/FooSpec.kt",
          "src/test/kotlin/FooIT.kt", "src/test/kotlin/FooTestUtils.kt"},
         {"src/test/kotlin/FooTest.kt", "src/test/kotlin/FooTests.kt", "src/test/kotlin/FooSpec.kt",
          "src/test/kotlin/FooIT.kt"}},
        {"no JVM suffixes for other languages", {"foo.py"}, {"footest.py", "foo_test.py"}, {"foo_test.py"}},
        {"a short stem is a subject", {"spec.rb"}, {"spec_spec.rb", "spec_test.rb", "x/spec.md"}, {"spec_spec.rb", "spec_test.rb"}},
        {"stems compared lower-cased", {"Parser.go"}, {"parser_test.go", "PARSER_TEST.go"}, {"parser_test.go", "PARSER_TEST.go"}},
        {"a changed candidate is never returned", {"a/login.py", "a/test_login.py"}, {"a/test_login.py"}, {}},
        {"no changed paths", {}, {"test_x.py"}, {}},
    };
    for (const Case& c : cases) {
        // Built by hand without texts, because pairing is decided from the paths alone.
        auto ctx = std::make_unique<DiscoveryContext>();
        for (const char* x : c.changed) ctx->changed.push_back(p(x));
        for (const char* x : c.candidates) ctx->candidates.push_back(p(x));
        Paths expected;
        for (const char* x : c.expected) expected.push_back(p(x));
        EXPECT_EQ(TestPairingDiscovery().discover(*ctx), expected) << c.what;
    }
}

// ---- structural ---------------------------------------------------------------------------------

TEST_F(DiscoveryTest, StructuralTakesTermsOfAtMostThreeDocuments) {
    // common_four is in four documents and brings none, and missing_term is in no document.
    // other_rare then brings b and d, and rare_three, in a, b and c, adds just a and c because b
    // is already listed.
    auto ctx = context({{"a.py", "rare_three common_four"},
                        {"b.py", "rare_three common_four other_rare"},
                        {"c.py", "rare_three common_four"},
                        {"d.py", "common_four other_rare"},
                        {"e.py", "unrelated"}});
    ctx->query_terms = {"rare_three", "common_four", "other_rare", "missing_term"};
    EXPECT_EQ(StructuralDiscovery().discover(*ctx), ps({"b.py", "d.py", "a.py", "c.py"}))
        << "terms visited in byte order (other_rare, then rare_three), each path once";

    ctx = context({{"a.py", "x_one"}, {"b.py", "x_one"}, {"c.py", "x_one"}, {"d.py", "x_one"}});
    ctx->query_terms = {"x_one"};
    EXPECT_TRUE(StructuralDiscovery().discover(*ctx).empty()) << "a term held by 4 documents brings none";

    // Documents holding fewer terms than the query and documents holding more are matched alike.
    ctx = context({{"a.py", "zeta_t"}, {"b.py", "alpha_t beta_t zeta_t gamma_t"}, {"c.py", "beta_t"}});
    // beta_t sorts first and brings b and c; zeta_t, held by a and b, then adds a. Document b
    // holds four terms against two in the query, while a and c hold one each.
    ctx->query_terms = {"zeta_t", "beta_t"};
    EXPECT_EQ(StructuralDiscovery().discover(*ctx), ps({"b.py", "c.py", "a.py"}));

    ctx = context({{"a.py", "x_one"}});
    EXPECT_TRUE(StructuralDiscovery().discover(*ctx).empty());
    EXPECT_TRUE(ctx->corpus.built()) << "built without query terms, for the other strategies";
}

TEST_F(DiscoveryTest, StructuralRareTermsAnswerAStopPromptly) {
    // Forty documents and a hundred query terms: every document costs a hundred look-ups, so a request that
    // stops while they are matched is noticed within a few documents, not after tens of them.
    std::vector<std::pair<std::string, std::string>> docs;
    StringSet terms;
    for (int i = 0; i < 100; ++i) terms.insert("query_term_" + std::to_string(i));
    // Document i holds just query_term_i, so forty of the hundred terms have one document each and
    // the full answer is forty paths.
    for (int i = 0; i < 40; ++i) docs.emplace_back("d" + std::to_string(i) + ".py", "query_term_" + std::to_string(i));
    auto ctx = context(docs);
    ctx->query_terms = terms;
    // Runs with no request set, which proves the documents do match. The empty answer below can
    // then be put down to the stop.
    ASSERT_EQ(structural_rare_term_paths(*ctx).size(), 40u);

    // A request that may check itself five times, then is past its deadline.
    auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, 5,
                                            std::make_shared<CancelState>());
    ctx->run = run;
    EXPECT_TRUE(structural_rare_term_paths(*ctx).empty());
    EXPECT_TRUE(run->stop.stopped());
    EXPECT_TRUE(run->stop.has_reason(LimitReason::DiscoveryTruncated));

    // A stopped request neither builds the corpus for its rare terms nor waits for one.
    auto fresh = context(docs);
    fresh->query_terms = terms;
    // The request is reused in its stopped state, so this context is already stopped before its
    // first step.
    fresh->run = run;
    EXPECT_TRUE(StructuralDiscovery().discover(*fresh).empty());
    EXPECT_FALSE(fresh->corpus.built());
}

// A change of many distinct names hands the corpus hundreds of thousands of terms: each strategy adds them
// with the request asked every few thousand, so that a request whose deadline passes meanwhile stops adding
// them instead of hashing every one first.
TEST_F(DiscoveryTest, ManyQueryTermsAreAddedWithTheRequestAskedBetween) {
    // Far more terms than one interval between checks, so adding them without asking the request
    // would show up clearly in the count.
    constexpr size_t TERMS = 100000;
    auto ctx = context({{"a.py", "unrelated"}});
    std::vector<std::string> tokens;
    // The first number scatters the names instead of letting them arrive sorted: i = 1 gives
    // name_7919_1, and i = 127 wraps round to name_5710_127. The suffix i keeps each name
    // distinct, which the exact count below relies on.
    for (size_t i = 0; i < TERMS; ++i)
        tokens.push_back("name_" + std::to_string(i * 7919 % 1000003) + "_" + std::to_string(i));
    ctx->query_terms = StringSet(tokens.begin(), tokens.end());
    // The same names are offered as query terms and as change tokens, so either strategy has the
    // full hundred thousand to add.
    ctx->change_tokens = tokens;
    ctx->change_tokens_min_len = static_cast<size_t>(bm25_params().min_term_len);
    const StructuralDiscovery structural;
    const LexicalBm25Discovery lexical(10);
    for (const DiscoveryStrategy* strategy : {static_cast<const DiscoveryStrategy*>(&structural),
                                              static_cast<const DiscoveryStrategy*>(&lexical)}) {
        SCOPED_TRACE(strategy->name());
        // Clears the spent request left by the previous round; otherwise the second strategy would
        // be cut short here and miss the full count.
        ctx->run = nullptr;
        StringSet whole;
        EXPECT_TRUE(strategy->add_corpus_terms(*ctx, whole));
        EXPECT_EQ(whole.size(), TERMS);
        // A request that may check itself three times, then is past its deadline.
        auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, 3,
                                             std::make_shared<CancelState>());
        ctx->run = run;
        StringSet cut;
        (void)strategy->add_corpus_terms(*ctx, cut);
        // The bound is loose on purpose: batches added before the checks run out may remain, but
        // fewer than 25000 terms in all.
        EXPECT_LT(cut.size(), TERMS / 4);
        EXPECT_TRUE(run->stop.has_reason(LimitReason::DiscoveryTruncated));
    }
}

TEST_F(DiscoveryTest, StructuralRareTermsCutShortByTheirGroupAreAbandonedNotJoined) {
    // Documents enough for several chunks of the rare-term scan, which runs inside the ensemble's group.
    std::vector<std::pair<std::string, std::string>> docs;
    // i % 2000 is 0 for 0, 2000 and 4000, so rare_word is in exactly three documents, the most a
    // rare term may have. The other 4997 hold common_word, which is far over the limit.
    for (int i = 0; i < 5000; ++i)
        docs.emplace_back("d" + std::to_string(i) + ".py", i % 2000 == 0 ? "rare_word" : "common_word");
    auto ctx = context(docs);
    ctx->query_terms = {"rare_word", "common_word"};
    ASSERT_EQ(structural_rare_term_paths(*ctx).size(), 3u);

    // A sibling's failure cancels the group while the scan runs: its chunks never run, and the scan says so
    // instead of joining postings no chunk wrote.
    bool abandoned = false;
    // The flag is written inside the task and read after wait(), so the two accesses cannot
    // overlap.
    pool::TaskGroup ensemble;
    ensemble.run([&] {
        // Cancelling does not interrupt the task that is already running, so the call below still
        // happens. TBB passes the cancellation on to parallel work nested in this context, which
        // is how the scan's chunks come to be skipped.
        tbb::task::current_context()->cancel_group_execution();
        try {
            (void)structural_rare_term_paths(*ctx);
        } catch (const pool::PassAbandoned&) {
            // Caught inside the task so that the test can tell this exception from others; if it
            // escaped, the group would carry it to wait().
            abandoned = true;
        }
    });
    ensemble.wait();
    EXPECT_TRUE(abandoned);
}

TEST_F(DiscoveryTest, StructuralNeverReturnsAChangedFile) {
    // a.py is both a candidate and a changed file with the same text. The rare term occurs in both
    // files, yet just b.py may be proposed.
    auto ctx = context({{"a.py", "rare_term"}, {"b.py", "rare_term"}}, {{"a.py", "rare_term"}});
    ctx->query_terms = {"rare_term"};
    EXPECT_EQ(StructuralDiscovery().discover(*ctx), ps({"b.py"}));
}

TEST_F(DiscoveryTest, StructuralAsksTheEnabledBuildersFirst) {
    const std::vector<std::pair<std::string, std::string>> candidates = {
        {"src/Other.java", "class Other { int rare_word; }\n"},
        {"src/Helper.java", "class Helper { int rare_word; }\n"},
        {"src/Unrelated.java", "class Unrelated {}\n"},
        {"tests/test_parser.py", "def test_parse(): pass\n"},
        {"lib/a.py", "common_word"}, {"lib/b.py", "common_word"}, {"lib/c.py", "common_word"},
        {"lib/d.py", "common_word"}};
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"src/Main.java", "class Main { Helper helper; Main self; }\n"}, {"src/parser.py", "def parse(): pass\n"}};
    auto ctx = context(candidates, changed);
    ctx->query_terms = {"rare_word", "common_word"};
    // The JVM builder's neighbour and the test builder's test file come first, each once even though the
    // rare term brings Helper.java too; the rare term adds Other.java; a term of four documents adds none.
    EXPECT_EQ(StructuralDiscovery().discover(*ctx), ps({"src/Helper.java", "tests/test_parser.py", "src/Other.java"}));

    {
        // The list is accepted with a space after the comma and in either letter case. With both
        // builders off, Other.java comes first again, because rare terms follow candidate order
        // and no builder moves Helper.java ahead.
        ScopedEnv off("QUARVEL_DISABLE_BUILDERS", "jvm, TEST");
        EXPECT_TRUE(structural_builder_paths(*ctx).empty());
        EXPECT_EQ(StructuralDiscovery().discover(*ctx), ps({"src/Other.java", "src/Helper.java"}))
            << "with the proposing builders disabled only the rare terms remain";
    }

    // The builders are enabled again here, since the guard ended with the block above. The empty
    // result below therefore comes from the cancelled request.
    RequestPtr run = request_for_timeout(300);
    ctx->run = run;
    run->stop.cancel_state()->cancel();
    EXPECT_TRUE(structural_builder_paths(*ctx).empty());
    EXPECT_TRUE(run->stop.has_reason(LimitReason::DiscoveryTruncated));
}

TEST_F(DiscoveryTest, StructuralFindsTheSameWithOneWorkerAndWithMany) {
    // Enough documents for several chunks of the rare-term scan: terms held at chunk edges, a term of four
    // documents spread over three chunks (none), a term of two documents far apart, and the builders'
    // proposals of a Java and a Python change.
    std::vector<std::pair<std::string, std::string>> docs;
    // No chunk can decide alone that a term is rare: spread_four has few hits in any one place but
    // four in total, so the counts must be added up before the limit of three applies.
    // every_thousand occurs at the eight multiples of 997 from 0 to 6979 and is dropped as well.
    for (int i = 0; i < 7000; ++i) {
        std::string text = "filler_word";
        if (i == 2047 || i == 2048) text += " edge_term";
        if (i == 10 || i == 2100 || i == 4200 || i == 6999) text += " spread_four";
        if (i == 3 || i == 6500) text += " far_pair";
        if (i % 997 == 0) text += " every_thousand";
        docs.emplace_back("lib/m" + std::to_string(i) + ".py", text);
    }
    docs.emplace_back("src/Helper.java", "class Helper {}\n");
    docs.emplace_back("tests/test_parser.py", "def test_parse(): pass\n");
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"src/Main.java", "class Main { Helper helper; }\n"}, {"src/parser.py", "def parse(): pass\n"}};
    const auto found_with = [&](int workers) {
        // A new context for each worker count means the corpus is built anew as well, so a
        // difference in building it would show too.
        auto ctx = context(docs, changed);
        ctx->query_terms = {"edge_term", "spread_four", "far_pair", "every_thousand", "filler_word"};
        const pool::CallersArenaForTests callers_arena;
        tbb::task_arena arena(workers);
        Paths out;
        // execute() returns after the lambda has finished, so out is complete when it is returned.
        arena.execute([&] { out = StructuralDiscovery().discover(*ctx); });
        return out;
    };
    const Paths one = found_with(1);
    // The builders' two paths lead. Then edge_term brings m2047 and m2048, and far_pair brings m3
    // and m6500: terms go in byte order, and documents in corpus order within a term.
    EXPECT_EQ(one, ps({"src/Helper.java", "tests/test_parser.py", "lib/m2047.py", "lib/m2048.py", "lib/m3.py",
                       "lib/m6500.py"}));
    for (int workers : {2, 4}) EXPECT_EQ(found_with(workers), one) << workers << " workers";
}

// ---- lexical BM25 -------------------------------------------------------------------------------

TEST_F(DiscoveryTest, Bm25ScoresMatchHandComputedValues) {
    auto ctx = context({{"d0.py", "alpha beta gamma delta"}, {"d1.py", "alpha alpha epsilon"},
                        {"d2.py", "zeta eta theta iota kappa"}});
    const auto& corpus = ctx->token_corpus();
    Bm25ScoringEnv env;
    env.corpus = &corpus;
    // The documents have 4, 3 and 5 tokens, so the average is 12 / 3 = 4.
    env.avg_len = 4.0;
    // With three documents, alpha is in two: 1 + (3 - 2 + 0.5) / (2 + 0.5) = 1.6. beta is in one:
    // 1 + (3 - 1 + 0.5) / (1 + 0.5).
    env.idf = {{"alpha", std::log(1.6)}, {"beta", std::log(1.0 + 2.5 / 1.5)}};
    auto scored = bm25_score_documents({0, 1, 2}, env);
    ASSERT_EQ(scored.size(), 3u);
    // In d0 both terms occur once and the length equals the average, so each idf is divided by the
    // same 1.4: (0.4700 + 0.9808) / 1.4 = 1.0363. The single-document case at the end gives 0.2877
    // / 1.4 = 0.2055 in the same way.
    EXPECT_NEAR(scored[0].second, 1.0363092016124729, 1e-12);
    EXPECT_NEAR(scored[1].second, 0.5829502378241682, 1e-12);
    EXPECT_EQ(scored[2].second, 0.0);
    // A list of more terms than a document holds is matched through the document's own terms: the same
    // scores to the last bit, and a term listed twice counts twice.
    Bm25ScoringEnv wide = env;
    // Two real and eight absent terms make ten, more than the five tokens of the longest document,
    // which forces the other way of matching. The comparison is exact because adding in a
    // different order could change the last bits.
    for (int k = 0; k < 8; ++k) wide.idf.emplace_back("absent_" + std::to_string(k), 1.0);
    const auto wide_scored = bm25_score_documents({0, 1, 2}, wide);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(wide_scored[i].second, scored[i].second) << i;
    wide.idf.push_back(env.idf[0]);
    // d1 holds alpha but not beta, so listing alpha again doubles its whole score.
    EXPECT_EQ(bm25_score_documents({1}, wide)[0].second, scored[1].second + scored[1].second);

    // The change text is lower-cased into alpha and beta. d0 matches both and d1 one, so d0 ranks
    // first; d2 matches neither.
    ctx->change_text = "if (Alpha) { BETA(ab); }";
    EXPECT_EQ(LexicalBm25Discovery(2).discover(*ctx), ps({"d0.py", "d1.py"}));
    EXPECT_EQ(LexicalBm25Discovery(1).discover(*ctx), ps({"d0.py"}));
    EXPECT_TRUE(LexicalBm25Discovery(0).discover(*ctx).empty());

    auto one = context({{"only.py", "alpha"}});
    Bm25ScoringEnv env1;
    const auto& corpus1 = one->token_corpus();
    env1.corpus = &corpus1;
    env1.avg_len = 1.0;
    env1.idf = {{"alpha", std::log(1.0 + 0.5 / 1.5)}};
    EXPECT_NEAR(bm25_score_documents({0}, env1)[0].second, 0.20548719460841489, 1e-12);
}

TEST_F(DiscoveryTest, Bm25TiesKeepCorpusOrderAndShortQueriesLeaveTheCorpusAlone) {
    auto ctx = context({{"x.py", "unrelated words"}, {"b.py", "shared_term"}, {"a.py", "shared_term"}},
                       {}, "shared_term");
    // b.py and a.py score the same, and b.py wins the single place because it comes earlier among
    // the candidates, not by name. With five places x.py is still absent: a document without a
    // match does not fill a free place.
    EXPECT_EQ(LexicalBm25Discovery(1).discover(*ctx), ps({"b.py"}));
    EXPECT_EQ(LexicalBm25Discovery(5).discover(*ctx), ps({"b.py", "a.py"}));

    // The document does contain ab and cd, but query words this short are dropped. With no term
    // left, the strategy returns before paying for a corpus.
    auto short_ctx = context({{"a.py", "ab cd"}}, {}, "ab(cd) + x");
    EXPECT_TRUE(LexicalBm25Discovery(1).discover(*short_ctx).empty());
    EXPECT_FALSE(short_ctx->corpus.built());

    // Leaving out c.py makes two documents, both holding term_x. The idf form used above gives
    // log(1 + 0.5 / 2.5), still above zero, so a term found everywhere can rank documents.
    auto every = context({{"a.py", "term_x"}, {"c.py", "term_x"}, {"b.py", "term_x"}}, {{"c.py", "term_x"}}, "term_x");
    EXPECT_EQ(LexicalBm25Discovery(5).discover(*every), ps({"a.py", "b.py"}))
        << "a term held by every document still scores; the changed file has no document";
}

// ---- reverse reference ----------------------------------------------------------------------------

TEST_F(DiscoveryTest, DefinitionNames) {
    // Names under four characters are dropped: run and One vanish, while main and two_ stay. An
    // indented const counts only when exported, whereas an indented def is accepted. Names come
    // back in order of appearance.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"def run():\n", {}},
        {"def runner():\n", {"runner"}},
        {"    const limitValue = 3\n", {}},
        {"export const limitValue = 3\n", {"limitValue"}},
        {"pub(super) fn load_all(\n", {"load_all"}},
        {"func (s *Server) Handle(w http.ResponseWriter) {\n", {"Handle"}},
        {"public static void main(String[] args) {\n", {"main"}},
        {"data class Account(\n", {"Account"}},
        {"class One:\n    def two_(self): pass\nconst Three = 1\n", {"two_", "Three"}},
        // A C function with a modifier that returns a pointer or a reference, in every spelling.
        {"static robj *createObject(int type) {\n", {"createObject"}},
        {"static robj* createObject(int type) {\n", {"createObject"}},
        {"static robj * createObject(int type) {\n", {"createObject"}},
        {"static char **argvOf(int n) {\n", {"argvOf"}},
        {"virtual Widget& widgetOf(int id) {\n", {"widgetOf"}},
        {"static int plainValue(int x) {\n", {"plainValue"}},
        // Modifiers over lines, and a run of them as long as real code writes.
        {"public\n  static\n  fn spread() {}\n", {"spread"}},
        {"public static final synchronized void lockedCall(int x);\n", {"lockedCall"}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(definition_names(text), names) << text;
}

TEST_F(DiscoveryTest, ReverseReferenceOrdersStemConfirmedFirstThenRareNames) {
    auto ctx = context({{"src/z.py", "from billing import Invoice"},  // stem and name: confirmed
                        {"src/a/x.py", "invoice billing"},             // confirmed, sorts before src/a.py
                        {"src/a.py", "invoice billing"},
                        {"lib/b.py", "invoice only"},                  // name only: after every confirmed one
                        {"lib/c.py", "billing only"},                  // stem only: nothing
                        {"src/billing.py", "invoice billing"}},        // the changed file itself
                       {{"src/billing.py", "class Invoice:\n    pass\n"}});
    // lib/b.py would sort first by path but comes last, because confirmation outranks path order.
    // Within the confirmed group src/a/x.py precedes src/a.py, as path_order_less has it.
    EXPECT_EQ(ReverseReferenceDiscovery().discover(*ctx), ps({"src/a/x.py", "src/a.py", "src/z.py", "lib/b.py"}));

    // A stem hit while only another changed file's names hit confirms nothing: a.py stays name-only.
    auto cross = context({{"a.py", "billing customer"}, {"z.py", "billing invoice"}},
                         {{"src/billing.py", "class Invoice:\n"}, {"src/customer_model.py", "class Customer:\n"}});
    // a.py holds the stem of one changed file and the name defined in the other, so neither file
    // has both. z.py holds billing and invoice, both from src/billing.py, and goes first.
    EXPECT_EQ(ReverseReferenceDiscovery().discover(*cross), ps({"z.py", "a.py"}));
}

TEST_F(DiscoveryTest, ReverseReferenceNameFrequencyAndCap) {
    auto docs_with = [](int n, const std::string& text) {
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < n; ++i) {
            char name[16];
            // Zero padding makes path order equal to numeric order, which the checks on the first
            // and last path depend on.
            std::snprintf(name, sizeof name, "f%03d.py", i);
            out.emplace_back(name, text);
        }
        return out;
    };
    // The stem qq is in no document, so these matches rest on the name alone. A name held by 64
    // documents is still used; at 65 it is too common and brings nothing.
    const std::pair<std::string, std::string> changed{"src/qq.py", "def handler_name(): pass\n"};
    EXPECT_EQ(ReverseReferenceDiscovery().discover(*context(docs_with(64, "handler_name"), {changed})).size(), 64u);
    EXPECT_TRUE(ReverseReferenceDiscovery().discover(*context(docs_with(65, "handler_name"), {changed})).empty());

    const std::pair<std::string, std::string> stemmed{"src/worker.py", "def handler_name(): pass\n"};
    // The stem worker is in every document here, so the limit of 64 does not apply and the cap on
    // results does: 300 matches are cut to f000 through f255.
    auto many = context(docs_with(300, "worker handler_name"), {stemmed});
    Paths got = ReverseReferenceDiscovery().discover(*many);
    ASSERT_EQ(got.size(), 256u) << "stem-confirmed documents whatever the frequencies, at most 256";
    EXPECT_EQ(got.front(), p("f000.py"));
    EXPECT_EQ(got.back(), p("f255.py"));
}

TEST_F(DiscoveryTest, ReverseReferenceLeavesTheCorpusAloneWithoutNames) {
    auto none = context({{"a.py", "x"}});
    EXPECT_TRUE(ReverseReferenceDiscovery().discover(*none).empty());
    EXPECT_FALSE(none->corpus.built());
    // Both the stem io and the name Do are too short to search for, even though a.py contains
    // "do", so no corpus is built.
    auto short_names = context({{"a.py", "do"}}, {{"io.go", "func Do() {}\n"}});
    EXPECT_TRUE(ReverseReferenceDiscovery().discover(*short_names).empty());
    EXPECT_FALSE(short_names->corpus.built());
}

}  // namespace
}  // namespace mod_test
}  // namespace quarvel
