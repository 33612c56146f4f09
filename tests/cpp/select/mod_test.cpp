/*
 * Feeds hand-built and seeded random requests to the selection stage and checks what comes back. A
 * Request owns its inputs and lends them to the stage, and checked_run wraps that call with checks
 * that apply to whatever the request holds. The fixed cases pin exact outcomes. The random ones
 * build a request from a seed, so a failing seed can be run again by itself. One test calls the
 * greedy loop directly, and the last one compares results from several threads with results
 * computed beforehand on one thread.
 */
#include "select/mod.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "select/entries.hpp"
#include "select/greedy.hpp"
#include "support/env_guard.hpp"
#include "support/graph_fixture.hpp"
#include "support/select_support.hpp"

namespace quarvel {
namespace mod_test {
namespace {

using testing::frag;
using testing::ranges_of;
using Ranges = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

// Everything a selection request hands to the stage, owned.
struct Request {
    std::vector<Fragment> candidates;
    // The wider pool. A fragment listed here but not among the candidates can still be selected,
    // as z.py is in the pass-order test below.
    std::vector<Fragment> state_fragments;
    FragmentGraph graph;
    // The graph member exists in any case. While this is false the stage gets a null pointer, so a
    // request without a graph differs from one with an empty graph.
    bool with_graph = false;
    ScoreMap scores;
    // Unset and empty are different requests: an engaged but empty set still counts as admission
    // being present and lowers the default tau from 0.12 to 0.05.
    std::optional<StringSet> admitted;
    std::optional<StringSet> second_admitted;
    FragmentIdSet core;
    std::vector<Need> needs;
    FragmentIdMap<Fragment> excerpts;
    ScoreMap order_scores;
    bool boltzmann = false;
    // Unset leaves the choice to the stage. 0.0 is a real setting and must not be read as unset.
    std::optional<double> tau;
    uint32_t budget = 1000;
    FileRanks ranks;

    // Const, so one request can be run twice in a row or by several threads at once. The pointers
    // handed over point into this object, which has to outlive the call.
    SelectionStageResult run() const {
        return run_selection_stage(SelectionStageInput{.candidates = candidates,
                                                       .graph = with_graph ? &graph : nullptr,
                                                       .scores = scores,
                                                       .admitted_paths = admitted ? &*admitted : nullptr,
                                                       .second_admitted_paths = second_admitted ? &*second_admitted
                                                                                                : nullptr,
                                                       .state_fragments = state_fragments,
                                                       .core_ids = core,
                                                       .needs = needs,
                                                       .excerpts = excerpts,
                                                       .order_scores = order_scores,
                                                       .boltzmann = boltzmann,
                                                       .tau = tau,
                                                       .budget = budget,
                                                       .file_ranks = ranks});
    }
};

// What the stage must leave as it found it.
auto image_of(const Request& r) {
    // Sorted containers make the image independent of the order in which the request's own maps
    // are walked. Scores are kept as bits because random requests contain NaN, which is unequal to
    // itself and would make two identical images differ.
    std::map<std::tuple<std::string, uint32_t, uint32_t>, uint64_t> scores;
    for (const auto& [id, s] : r.scores) scores[{std::string(id.path_view()), id.start_line, id.end_line}] = std::bit_cast<uint64_t>(s);
    // A vector, so a change in the order of the needs shows up as well as a change in their
    // values.
    std::vector<std::tuple<std::string, std::string, double>> needs;
    for (const auto& n : r.needs) needs.emplace_back(n.kind, n.name, n.weight);
    std::set<std::tuple<std::string, uint32_t, uint32_t>> core;
    for (const auto& id : r.core) core.emplace(std::string(id.path_view()), id.start_line, id.end_line);
    // Excerpts and graph edges enter by count, unlike the fragments, scores, needs and core ids,
    // which enter by value.
    return std::make_tuple(testing::images_of(r.candidates), testing::images_of(r.state_fragments), scores, needs, core,
                           r.excerpts.size(), r.graph.edges.size());
}

void expect_same(const SelectionStageResult& a, const SelectionStageResult& b) {
    EXPECT_EQ(testing::images_of(a.selected), testing::images_of(b.selected));
    // The ids are compared as sets, so two results may hold them in different orders and still
    // agree. The selected fragments above are compared in sequence.
    std::set<std::tuple<std::string, uint32_t, uint32_t>> sa, sb;
    for (const auto& id : a.substitute_ids) sa.emplace(std::string(id.path_view()), id.start_line, id.end_line);
    for (const auto& id : b.substitute_ids) sb.emplace(std::string(id.path_view()), id.start_line, id.end_line);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(a.greedy_iters, b.greedy_iters);
    // Comparing bits asks for the same number to the last digit, and lets two identical NaN values
    // match.
    EXPECT_EQ(std::bit_cast<uint64_t>(a.stopping_certificate), std::bit_cast<uint64_t>(b.stopping_certificate));
    EXPECT_EQ(a.tau, b.tau);
    EXPECT_EQ(a.admission_present, b.admission_present);
}

// Every piece of a definition's body that is selected is selected with a fragment holding the definition's
// first line, and no piece that names nothing is selected, but for the change's own pieces.
void expect_heads_shown(const Request& r, const std::vector<Fragment>& selected) {
    for (const Fragment& p : selected) {
        if (p.kind != FragmentKind::Chunk || r.core.contains(p.id)) continue;
        EXPECT_FALSE(names_nothing(p)) << p.path() << ":" << p.start_line();
        // The innermost definition holding the piece below its first line: the latest start, the narrowest.
        const Fragment* owner = nullptr;
        for (const std::vector<Fragment>* list : {&r.candidates, &r.state_fragments}) {
            for (const Fragment& d : *list) {
                if (d.kind == FragmentKind::Chunk || d.kind == FragmentKind::Excerpt || is_signature_kind(d.kind) ||
                    d.path() != p.path() || d.end_line() <= d.start_line() || d.start_line() >= p.start_line() ||
                    d.end_line() < p.end_line())
                    continue;
                // Around a piece at 20-30, a definition at 10-50 beats one at 1-90 by its later
                // start, and one at 10-40 beats 10-50 by its earlier end.
                if (owner == nullptr || d.start_line() > owner->start_line() ||
                    (d.start_line() == owner->start_line() && d.end_line() < owner->end_line()))
                    owner = &d;
            }
        }
        // A piece outside any known definition has no head to require.
        if (owner == nullptr) continue;
        // Whatever covers the owner's first line counts as its head: the signature, the whole
        // definition, or another fragment that spans that line.
        EXPECT_TRUE(std::any_of(selected.begin(), selected.end(), [&](const Fragment& f) {
            return f.path() == owner->path() && f.start_line() <= owner->start_line() &&
                   owner->start_line() <= f.end_line();
        })) << "headless " << p.path() << ":" << p.start_line() << "-" << p.end_line();
    }
}

// Runs the stage with the invariant checks: the budget holds, nothing is handed out twice, no body is shown
// without its head, the inputs are unchanged and a second run gives the same result.
SelectionStageResult checked_run(const Request& r) {
    // Taken before the first run, so that the comparison further down covers what the stage did to
    // its inputs.
    auto before = image_of(r);
    auto result = r.run();
    // The budget holds for the entries: fragments of a file with the same role that follow one another make one.
    const uint64_t merged = entry_tokens_merged_away(result.selected, r.core, result.substitute_ids);
    // The plain sum of fragment tokens may exceed the budget by what merging saves: with a budget
    // of 100 and 6 tokens merged away, up to 106 is accepted. The budget is widened to 64 bits
    // before the addition so that the sum cannot wrap.
    testing::expect_selection_invariants(result.selected, uint64_t{r.budget} + merged);
    uint64_t shown = 0;
    for (const Fragment& f : result.selected) shown += f.token_count;
    // The same bound from the other side. The subtraction is unsigned, so more tokens merged away
    // than shown would wrap to a huge value and fail here.
    EXPECT_LE(shown - merged, r.budget);
    expect_heads_shown(r, result.selected);
    EXPECT_EQ(image_of(r), before);
    expect_same(r.run(), result);
    return result;
}

// Leaving out the path gives the need a null path pointer, not an empty string. The callers here
// pass one for impact needs.
Need need(std::string kind, std::string name, double weight, std::optional<std::string> path = std::nullopt) {
    return Need{std::move(kind), std::move(name), path ? testing::shared_path(*path) : nullptr, weight};
}

// Walks one request through the ways tau gets its value: 0.12 by default, 0.05 once an admitted
// set exists, and an explicit value unchanged in both modes. The final case, Boltzmann without a
// tau, still has the admitted set from the earlier step.
TEST(SelectStage, TauAndAdmission) {
    Request r;
    r.candidates = {frag("a.py", 1, 5, 10, "a")};
    r.state_fragments = r.candidates;
    EXPECT_EQ(checked_run(r).tau, 0.12);
    EXPECT_FALSE(checked_run(r).admission_present);
    r.admitted = StringSet{};
    EXPECT_EQ(checked_run(r).tau, 0.05);
    EXPECT_TRUE(checked_run(r).admission_present);
    // Zero guards against a stage that tests tau for truth instead of for presence and so falls
    // back to the default.
    r.tau = 0.0;
    EXPECT_EQ(checked_run(r).tau, 0.0);
    r.boltzmann = true;
    r.tau = 3.5;
    EXPECT_EQ(checked_run(r).tau, 3.5);
    r.tau.reset();
    EXPECT_EQ(checked_run(r).tau, 0.05);
}

// The table pins how a path is matched. Directory names count as whole components and regardless
// of case, so src/gen is demoted and src/genes is not. File names follow a different rule:
// example_client.py is demoted, demo.py and my-demo.py are not. Where two directories apply, as in
// examples/gen/x.go, the smaller factor 0.1 holds.
TEST(SelectStage, PathDemotionFactors) {
    struct Case {
        std::string_view path;
        double factor;
    } cases[] = {
        {"generated/foo.ts", 0.1},        {"web/__generated__/schema.ts", 0.1}, {"examples/gen/x.go", 0.1},
        {"src/gen/api.go", 0.1},          {"src/genes/api.go", 1.0},            {"docs/guide.md", 0.15},
        {"vendor/lib/a.c", 0.15},         {"Node_Modules/x/index.js", 0.15},    {"src/example_client.py", 0.15},
        {"src/client_sample.rs", 0.15},   {"src/Demo_App.py", 0.15},            {"src/foo.generated.ts", 1.0},
        {"src/demo.py", 1.0},             {"my-demo.py", 1.0},                  {"demo/app.py", 0.15},
        {"./.generated/x.py", 0.1},       {"/abs/testdata/x", 0.15},            {"", 1.0},
        {"src/..", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(path_demotion_factor(c.path), c.factor) << c.path;
    // A leading slash is kept as a component of its own, "." and empty components disappear, and
    // ".." stays as text without removing the component before it. Copying into a set leaves the
    // order of the components out of the comparison.
    auto comps = lowercase_path_components("/A/./b//../C.txt");
    EXPECT_EQ(std::set<std::string>(comps.begin(), comps.end()),
              (std::set<std::string>{"/", "a", "b", "..", "c.txt"}));
}

TEST(SelectStage, DemotedPathsLoseToOrdinaryOnes) {
    Request r;
    r.candidates = {frag("src/core.py", 1, 5, 10, "changed"), frag("docs/use.py", 1, 5, 10, "d", {"parse"}),
                    frag("lib/use.py", 1, 5, 10, "l", {"parse"})};
    r.state_fragments = r.candidates;
    r.core = {r.candidates[0].id};
    r.needs = {need("impact", "parse", 1.0, "src/core.py")};
    // Room for two of the three fragments: the change takes 10, and the 15 left hold one more
    // fragment of 10. The two others have the same size and identifiers, so the factor of docs/
    // decides against docs/use.py.
    r.budget = 25;
    r.tau = 0.0;
    auto got = ranges_of(checked_run(r).selected);
    // An assertion that ends the test, since got[1] is read next.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], std::make_tuple(std::string("lib/use.py"), 1u, 5u));
}

TEST(SelectStage, PassesRunInOrderAndAppend) {
    Request r;
    r.state_fragments = {frag("a.py", 1, 10, 10, "changed"), frag("b.py", 1, 10, 10, "callee"),
                         frag("z.py", 1, 10, 10, "far")};
    // z.py stays out of the candidates, so it cannot come from the greedy loop. The need names
    // something no fragment defines, which leaves b.py its edge from the change as the link to it.
    r.candidates = {r.state_fragments[0], r.state_fragments[1]};
    r.graph = testing::graph_of(r.candidates, {{0, 1, 1.0, EdgeCategory::Semantic}});
    r.with_graph = true;
    r.core = {r.state_fragments[0].id};
    r.scores = {{r.state_fragments[2].id, 0.9}};
    r.needs = {need("definition", "unrelated", 1.0)};
    // The guard is a named variable so that the setting lasts through the run. An unnamed
    // temporary would be gone at the end of this statement.
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "0.5");
    auto got = checked_run(r);
    // The comparison covers order: the change first, then its neighbour in the graph, then the
    // scored fragment from outside the candidates.
    EXPECT_EQ(ranges_of(got.selected), (Ranges{{"a.py", 1, 10}, {"b.py", 1, 10}, {"z.py", 1, 10}}));
}

TEST(SelectStage, TokensOfADroppedPieceGoBackToTheSelection) {
    // The Boltzmann selection takes a piece of x.py's long definition and leaves too little for its head: the
    // finished selection takes the piece out, and the rescue pass, run again, spends its tokens on z.py.
    Request r;
    Fragment piece = frag("x.py", 20, 30, 30, "long_fn[20]", {"work"}, FragmentKind::Chunk);
    r.state_fragments = {frag("a.py", 1, 10, 10, "changed"), frag("x.py", 10, 90, 400, "long_fn"),
                         frag("x.py", 10, 11, 15, "long_fn", {}, FragmentKind::FunctionSignature), piece,
                         frag("z.py", 1, 10, 20, "far")};
    // The definition, its signature and z.py are left to the state fragments, so the first
    // selection can choose just the change and the piece.
    r.candidates = {r.state_fragments[0], piece};
    r.core = {r.state_fragments[0].id};
    r.scores = {{piece.id, 0.9}, {r.state_fragments[4].id, 0.9}};
    r.needs = {need("definition", "work", 1.0)};
    r.boltzmann = true;
    // The change (10) and the piece (30) use 40 of 45. The 5 left hold neither the signature (15)
    // nor the definition (400), so the piece would stand without a head. Taking it out raises the
    // remainder to 35, enough for z.py at 20.
    r.budget = 45;
    testing::ScopedEnv fraction("QUARVEL_OP_RESCUE_BUDGET_FRACTION", "0.5");
    EXPECT_EQ(ranges_of(checked_run(r).selected), (Ranges{{"a.py", 1, 10}, {"z.py", 1, 10}}));
}

// Calls run() directly: checked_run runs the stage twice, which would double the number of trace
// lines.
TEST(SelectStage, TraceLines) {
    Request r;
    r.candidates = {frag("a.py", 1, 5, 10, "a")};
    r.state_fragments = r.candidates;
    {
        testing::ScopedEnv trace("QUARVEL_TRACE_BUILDERS", "");
        ::testing::internal::CaptureStderr();
        (void)r.run();
        std::string err = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        for (size_t pos = 0; pos < err.size();) {
            size_t nl = err.find('\n', pos);
            lines.push_back(err.substr(pos, nl - pos));
            pos = nl + 1;
        }
        ASSERT_EQ(lines.size(), 3u) << err;
        const char* labels[] = {"selection greedy: ", "selection coherence: ", "selection rescue: "};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(lines[i].starts_with(labels[i])) << lines[i];
            std::string value = lines[i].substr(std::string_view(labels[i]).size());
            // The shortest valid value has four characters, such as "0.1s", with the point third
            // from the end. Checking the length first keeps the index below from wrapping.
            ASSERT_GE(value.size(), 4u);
            EXPECT_EQ(value.back(), 's');
            EXPECT_EQ(value[value.size() - 3], '.');  // one digit after the point
        }
    }
    // Declared after the inner block, so the guard that turned tracing on has already ended.
    testing::ScopedEnv off("QUARVEL_TRACE_BUILDERS", std::nullopt);
    ::testing::internal::CaptureStderr();
    (void)r.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------------
// Randomised requests.

Request random_request(uint32_t seed) {
    // The draws form one sequence, so adding, removing or moving a draw changes what the rest of
    // that seed produces. The engine's output is fixed by the C++ standard but the distributions'
    // is not, so a seed may give another request under another standard library.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound to the largest
    // 32-bit value.
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    static const std::vector<std::string> words{"alpha", "beta",  "gamma", "delta", "parse",   "render",
                                                "load",  "store", "items", "total", "checkout", "test_alpha"};
    const uint32_t files = 1 + pick(8);
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < files; ++i) {
        static const char* dirs[] = {"src/", "src/app/", "tests/", "docs/", "vendor/", ""};
        paths.push_back(std::string(dirs[pick(6)]) + "f" + std::to_string(i) + ".py");
    }
    Request r;
    // Can be 0, which also exercises a request without fragments.
    const uint32_t n = pick(60);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string& path = paths[pick(files)];
        uint32_t start = 1 + pick(80);
        uint32_t end = start + pick(30);
        std::vector<std::string> ids;
        // Up to three identifiers, possibly the same word more than once.
        for (uint32_t k = pick(4); k > 0; --k) ids.push_back(words[pick(words.size())]);
        std::optional<std::string> symbol;
        if (chance(0.7)) symbol = words[pick(words.size())];
        FragmentKind kind = chance(0.15) ? FragmentKind::FunctionSignature : FragmentKind::Function;
        // Shortens a signature to one or two lines, whatever end was drawn above.
        if (kind == FragmentKind::FunctionSignature) end = start + pick(2);
        if (kind == FragmentKind::Function && chance(0.25)) {
            // A piece of a body; some name nothing.
            kind = FragmentKind::Chunk;
            if (chance(0.3)) ids = {"return"};
        }
        std::string content;
        // Mixes both line endings within one fragment.
        for (uint32_t l = start; l <= end; ++l) content += "line " + std::to_string(l) + (chance(0.2) ? "\r\n" : "\n");
        uint32_t tokens = chance(0.05) ? 0 : 1 + pick(300);
        r.state_fragments.push_back(
            testing::make_fragment(testing::FragmentSpec{path, start, end, tokens, symbol, ids, kind, content}));
        if (chance(0.05)) r.state_fragments.push_back(r.state_fragments.back());  // an exact repeat
    }
    // An exact repeat is drawn for separately here, so a fragment may enter the candidates once,
    // twice or not at all. Candidates keep the order of the state fragments.
    for (const auto& f : r.state_fragments) {
        if (chance(0.85)) r.candidates.push_back(f);
        if (chance(0.2)) r.core.insert(f.id);
        if (chance(0.6)) r.scores[f.id] = chance(0.02) ? std::nan("") : std::uniform_real_distribution<double>(0, 2)(rng);
    }
    for (const auto& id : r.core) {
        if (chance(0.5)) r.order_scores[id] = pick(10);
        // Asks for at least five lines, so that the excerpt lies strictly inside the fragment: for
        // 10-14 it covers 11-12.
        if (chance(0.3) && id.end_line > id.start_line + 3) {
            r.excerpts[id] = testing::make_fragment(
                testing::FragmentSpec{std::string(id.path_view()), id.start_line + 1, id.start_line + 2,
                                      1 + pick(40), std::nullopt, {}, FragmentKind::Excerpt, "ex\nex\n"});
        }
    }
    for (uint32_t k = pick(8); k > 0; --k) {
        static const char* kinds[] = {"impact", "definition", "signature", "invariant", "test", "background"};
        std::string kind = kinds[pick(6)];
        std::optional<std::string> path;
        if (kind == "impact") path = paths[pick(files)];
        r.needs.push_back(need(kind, words[pick(words.size())], 0.1 + pick(10) / 10.0, path));
    }
    // Yields the three cases the stage tells apart: no admitted set, an empty one when no path is
    // drawn, and one with some of the paths.
    if (chance(0.5)) {
        r.admitted = StringSet{};
        for (const auto& p : paths) {
            if (chance(0.5)) r.admitted->insert(p);
        }
    }
    if (chance(0.3)) r.second_admitted = StringSet{paths[pick(files)]};
    for (const auto& p : paths) {
        if (chance(0.3)) r.ranks[p] = static_cast<uint8_t>(pick(5));
    }
    // Edge ends are drawn as indices into the candidates, so there must be at least one. An edge
    // may join a fragment to itself or repeat another.
    if (!r.candidates.empty() && chance(0.7)) {
        std::vector<testing::FixtureEdge> edges;
        const uint32_t m = static_cast<uint32_t>(r.candidates.size());
        for (uint32_t k = pick(3 * m + 1); k > 0; --k) {
            edges.push_back({pick(m), pick(m), 1.0, chance(0.6) ? EdgeCategory::Semantic : EdgeCategory::Structural});
        }
        r.graph = testing::graph_of(r.candidates, edges);
        r.with_graph = true;
    }
    r.boltzmann = chance(0.2);
    static const double taus[] = {0.0, 0.05, 1.0, 2.0};
    if (chance(0.8)) r.tau = taus[pick(4)];
    // One request in ten gets a budget below 20, where few fragments fit. Zero is possible in both
    // ranges.
    r.budget = chance(0.1) ? pick(20) : pick(3000);
    return r;
}

TEST(SelectStage, RandomisedInvariants) {
    testing::ScopedEnv trace("QUARVEL_TRACE_BUILDERS", std::nullopt);
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Request r = random_request(seed);
        (void)checked_run(r);
        // Stops at the first failing seed, so the log describes one request and not hundreds.
        if (::testing::Test::HasFailure()) break;
    }
}

// No signature is shown alone while the budget left, with the tokens of the selected fragments inside its
// definition, holds the definition whole (and the definition would repeat no other selected line): a
// signature is no stand-in for a definition that fits, and tokens freed late are spent again.
// The budget left is what the entries leave (fragments of a file with the same role that follow one another
// make one entry; `changed_heads` are the heads that share the change's role).
// `among_candidates`: only the candidates' definitions count (what the greedy loop may take), and a signature
// shown with pieces of its definition's body is their head, not alone.
void expect_no_signature_alone_that_fits(const Request& r, const std::vector<Fragment>& selected,
                                         const FragmentIdSet& changed_heads, bool among_candidates = false) {
    const uint64_t used = shown_tokens(selected, r.core, changed_heads);
    // Clamped at zero, since the subtraction is unsigned and would otherwise turn an overspent
    // budget into a huge remainder.
    const uint64_t left = used >= r.budget ? 0 : r.budget - used;
    for (const Fragment& s : selected) {
        if (!is_signature_kind(s.kind)) continue;
        const Fragment* d = nullptr;
        for (const std::vector<Fragment>* list : {&r.candidates, &r.state_fragments}) {
            if (among_candidates && list != &r.candidates) continue;
            for (const Fragment& f : *list) {
                // A signature's definition starts on the same line and reaches further down. Where
                // several do, the longest is taken.
                if (f.path() != s.path() || f.start_line() != s.start_line() || f.end_line() <= s.end_line() ||
                    is_signature_kind(f.kind) || f.kind == FragmentKind::Chunk || f.kind == FragmentKind::Excerpt)
                    continue;
                if (d == nullptr || f.end_line() > d->end_line()) d = &f;
            }
        }
        if (d == nullptr || d->token_count == 0) continue;
        uint64_t held = 0;
        bool blocked = false;
        for (const Fragment& f : selected) {
            // Skips fragments of other files and those that do not overlap the definition.
            if (f.path() != d->path() || f.end_line() < d->start_line() || f.start_line() > d->end_line()) continue;
            const bool inside = f.start_line() >= d->start_line() && f.end_line() <= d->end_line();
            // Showing the whole definition would replace what lies inside it. That is ruled out
            // when an overlapping fragment sticks out of the definition, belongs to the change or
            // is an excerpt. For the greedy loop alone, another fragment beside the signature also
            // rules it out.
            blocked = blocked || !inside || r.core.contains(f.id) || f.kind == FragmentKind::Excerpt ||
                      (among_candidates && !(f.id == s.id));
            held += f.token_count;
        }
        if (blocked) continue;
        // The signature lies inside its definition, so its own tokens are part of what is held.
        // With 100 left, a signature of 15 and a piece of 30, the definition must cost more than
        // 145; at exactly 145 it would have fitted.
        EXPECT_GT(d->token_count, left + held)
            << "signature alone: " << s.path() << ":" << s.start_line() << "-" << s.end_line() << ", definition to "
            << d->end_line() << " of " << d->token_count << " tokens, " << left << " left";
    }
}

// Files of definitions, each with its signature and some pieces of its body, and the change calling them.
Request random_definitions(uint32_t seed) {
    std::mt19937 rng(seed);
    // Both bounds are included here, unlike the one-argument pick of random_request.
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    Request r;
    std::vector<std::string> names;
    r.state_fragments.push_back(frag("c.py", 1, 10, pick(20, 200), "changed"));
    r.core = {r.state_fragments[0].id};
    const uint32_t files = pick(1, 6);
    for (uint32_t i = 0; i < files; ++i) {
        const std::string path = "f" + std::to_string(i) + ".py";
        uint32_t line = 1;
        for (uint32_t k = pick(1, 4); k > 0; --k) {
            const std::string name = "def_" + std::to_string(i) + "_" + std::to_string(k);
            const std::string word = "body_" + std::to_string(i) + "_" + std::to_string(k);
            names.push_back(name);
            names.push_back(word);
            const uint32_t length = pick(12, 60);
            const uint32_t head = pick(0, 2);
            r.state_fragments.push_back(frag(path, line, line + length, pick(40, 900), name, {word, "shared"}));
            r.state_fragments.push_back(
                frag(path, line, line + head, pick(6, 40), name, {}, FragmentKind::FunctionSignature));
            // Pieces are five lines long, start below the head and end before the definition's
            // last line. Steps of at least 5 keep them from overlapping. For a definition at 1-21
            // with its head at 1-3, the first piece is 4-8 and the last possible one is 16-20.
            for (uint32_t at = line + head + 1; at + 4 < line + length; at += pick(5, 20)) {
                if (chance(0.4))
                    r.state_fragments.push_back(
                        frag(path, at, at + 4, pick(15, 150), name + "[" + std::to_string(at) + "]",
                             {chance(0.5) ? word : "shared"}, FragmentKind::Chunk));
            }
            // The next definition begins 2 to 10 lines after this one's last line, so definitions
            // in a file do not touch.
            line += length + pick(2, 10);
        }
    }
    for (const Fragment& f : r.state_fragments) {
        if (chance(0.9)) r.candidates.push_back(f);
        if (chance(0.5)) r.scores[f.id] = std::uniform_real_distribution<double>(0, 1)(rng);
    }
    // The change has to be a candidate, but the draw above may have skipped it. It is the first
    // state fragment, so if it was drawn its copy is now second, next to the inserted one, which
    // is what std::unique needs to remove it.
    r.candidates.insert(r.candidates.begin(), r.state_fragments[0]);
    r.candidates.erase(std::unique(r.candidates.begin(), r.candidates.end(),
                                   [](const Fragment& a, const Fragment& b) { return a.id == b.id; }),
                       r.candidates.end());
    static const char* kinds[] = {"definition", "signature", "impact", "invariant"};
    for (uint32_t k = pick(1, 10); k > 0; --k) {
        const std::string kind = kinds[pick(0, 3)];
        r.needs.push_back(need(kind, names[pick(0, static_cast<uint32_t>(names.size()) - 1)], 0.1 + pick(0, 30) / 10.0,
                               kind == "impact" ? std::optional<std::string>("c.py") : std::nullopt));
    }
    r.boltzmann = chance(0.15);
    static const double taus[] = {0.0, 0.05, 0.12, 0.5};
    r.tau = taus[pick(0, 3)];
    // The change costs 20 to 200 tokens, so the low end of this range includes budgets smaller
    // than the change itself.
    r.budget = pick(60, 4000);
    return r;
}

TEST(SelectStage, NoSignatureAloneWhereItsDefinitionFits) {
    testing::ScopedEnv trace("QUARVEL_TRACE_BUILDERS", std::nullopt);
    for (uint32_t seed = 1; seed <= 600; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Request r = random_definitions(seed);
        const SelectionStageResult got = checked_run(r);
        expect_no_signature_alone_that_fits(r, got.selected, got.substitute_ids);
        if (::testing::Test::HasFailure()) break;
    }
}

// The greedy loop alone, without the passes that fill what it leaves: a signature it takes is one whose
// definition the budget left no longer held, and what is left only shrinks, so no signature it shows alone
// has a definition the budget it leaves holds whole. A loop that took signatures as cheap stand-ins and left
// the budget to the passes after it would show them here.
TEST(SelectStage, TheGreedyLoopTakesNoSignatureWhoseDefinitionFits) {
    testing::ScopedEnv trace("QUARVEL_TRACE_BUILDERS", std::nullopt);
    for (uint32_t seed = 1; seed <= 600; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Request r = random_definitions(seed);
        // Built from both lists and passed by address, so it has to stay alive until the greedy
        // call returns.
        const HeadIndex heads(r.candidates, r.state_fragments);
        const SelectionResult got = select_fragments_greedy(
            GreedyInput{.fragments = r.candidates,
                        .core_ids = r.core,
                        .scores = r.scores,
                        .needs = r.needs,
                        .tau = r.tau.value_or(DEFAULT_TAU),
                        .budget = r.budget,
                        .path_demotion_factors = nullptr,
                        .excerpts = r.excerpts,
                        .admitted_paths = nullptr,
                        .second_admitted_paths = nullptr,
                        .file_ranks = r.ranks,
                        .order_scores = r.order_scores,
                        .run = nullptr,
                        .heads = &heads});
        // The loop can take nothing but candidates, so a definition known to the state fragments
        // alone is not held against it.
        expect_no_signature_alone_that_fits(r, got.selected, got.substitute_ids, true);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(SelectStage, ConcurrentRequestsGiveTheSameResults) {
    testing::ScopedEnv trace("QUARVEL_TRACE_BUILDERS", std::nullopt);
    std::vector<Request> requests;
    std::vector<SelectionStageResult> expected;
    for (uint32_t seed = 1000; seed < 1040; ++seed) {
        requests.push_back(random_request(seed));
        // Computed on this thread before any other starts, as the reference for the comparison at
        // the end.
        expected.push_back(requests.back().run());
    }
    constexpr int kThreads = 4;
    // Sized before the threads start. Each thread then appends to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<SelectionStageResult>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // The vectors are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (const auto& r : requests) got[t].push_back(r.run());
        });
    }
    // The results may be read only after the joins, and destroying a thread that is still joinable
    // would end the program.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < requests.size(); ++i) expect_same(got[t][i], expected[i]);
    }
}

}  // namespace
}  // namespace mod_test
}  // namespace quarvel
