// The builder registry and the edge-building driver: family order and names, the disable switch, the
// family skip, category precedence and emission counts, the fallback gate, the trace line, deadlines,
// the contribution budget and its charge protocol, and the cap counters.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <tuple>

#include "edges/driver.hpp"
#include "edges/mod.hpp"
#include "support/env_guard.hpp"
#include "util/pool.hpp"

namespace quarvel::edges {
namespace driver_test {
namespace {

using quarvel::testing::ScopedEnv;

// A builder whose edges a test supplies.
class ScriptedBuilder final : public EdgeBuilder {
public:
    using Build = std::function<EdgeDict(std::span<const Fragment>, StopToken&)>;
    // The category is kept as a view, so the text behind it must outlive the builder; the callers
    // here pass string literals. The name and the build function are moved in and owned.
    ScriptedBuilder(std::string name, std::optional<std::string_view> category, bool fallback, Build build)
        : name_(std::move(name)), category_(category), fallback_(fallback), build_(std::move(build)) {}
    // Const, so one builder can serve several jobs in a row, which the budget test relies on. The
    // EdgeDict from build_ converts to BuiltEdges on return; the root and the services are
    // ignored.
    BuiltEdges build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices&) const override {
        return build_(fragments, run);
    }
    std::optional<std::string_view> category() const override { return category_; }
    std::string name() const override { return name_; }
    bool is_fallback() const override { return fallback_; }

private:
    std::string name_;
    std::optional<std::string_view> category_;
    bool fallback_;
    Build build_;
};

// Builders made here share the name "scripted", so a run tells them apart by family, category and
// place in the list. Without a category the edges count under the family's own: "structural" alone
// gives structural, "structural" with "sibling" gives sibling.
FamilyBuilder scripted(std::string_view family, ScriptedBuilder::Build build,
                       std::optional<std::string_view> category = std::nullopt, bool fallback = false) {
    return FamilyBuilder{family, std::make_unique<ScriptedBuilder>("scripted", category, fallback, std::move(build))};
}

// The id comes from the path and the line range alone; kind and content play no part in it. Two
// calls with the same path and range give the same id, which is how the tests make two fragments
// share one node.
Fragment frag(std::string_view path, uint32_t start, uint32_t end, FragmentKind kind = FragmentKind::Chunk,
              std::string content = "") {
    Fragment f;
    f.id = fragment_id_for(make_shared_string(std::string(path)), start, end);
    f.kind = kind;
    f.content = make_shared_string(std::move(content));
    f.token_count = 10;
    return f;
}

// Edges (i -> j) between fragments by position, each at weight w.
ScriptedBuilder::Build edges_between(std::vector<std::pair<size_t, size_t>> pairs, double w = 0.5) {
    // The pairs and the weight are captured by value because the function runs long after this
    // helper has returned. Positions are not checked, so each must lie within the fragments the
    // run is given.
    return [pairs, w](std::span<const Fragment> f, StopToken&) {
        EdgeDict e;
        for (auto [i, j] : pairs) add_edge(e, f[i].id, f[j].id, w);
        return e;
    };
}

// Each call makes a new request. The stop token gathers charges and limit reasons over its life,
// so a test that checks totals needs one of its own. Callers hold the pointer for the whole run,
// since stop and services are members of the request.
RequestPtr unlimited_context() { return new_request(ResourceLimits::unlimited(), NO_LIMIT); }

// Null when no builder of that category was in the run. The pointer leads into r.stats.emissions,
// so r must outlive it.
const CategoryEmission* emission(const AssembledEdges& r, EdgeCategory c) {
    for (const CategoryEmission& e : r.stats.emissions) {
        if (e.category == c) return &e;
    }
    return nullptr;
}

TEST(EdgeRegistry, FamiliesAndNames) {
    // Order matters as much as membership: families and rows are compared by index, so a new
    // builder must be entered here at the same place as in its registry.
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> want = {
        {"semantic", {"python", "javascript", "go",      "rust",   "jvm",     "cfamily",  "dart",      "dotnet",
                      "haskell", "shell",   "ruby",      "php",     "swift",  "elixir",  "sql",      "lua",
                      "css",    "protobuf", "graphql",  "latex",   "prisma", "openapi", "dbt",      "rlang",
                      "perl",   "julia",   "zig",       "nix",     "ocaml",  "nim",     "erlang",   "clojure",
                      "cargo",  "bazel",   "ansible",   "terraform", "tags"}},
        {"structural", {"containment", "sibling", "test"}},
        {"config", {"configtocode", "cicd", "docker", "buildsystem", "helm", "kubernetes"}},
        {"document", {"documentstructure", "anchorlink", "citation"}},
        {"similarity", {"lexical"}},
        {"history", {"cochange"}},
    };
    const auto families = builder_families();
    // An assertion that ends the test, because the loop below indexes families by the positions of
    // want.
    ASSERT_EQ(families.size(), want.size());
    size_t total = 0;
    for (size_t f = 0; f < want.size(); ++f) {
        EXPECT_EQ(families[f].name, want[f].first);
        const auto rows = families[f].registry();
        ASSERT_EQ(rows.size(), want[f].second.size()) << want[f].first;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, want[f].second[i]);
            ASSERT_NE(rows[i].make, nullptr) << rows[i].name;
        }
        total += rows.size();
        // Every row makes its builder, which answers the row's name, in row order.
        BuilderList made = families[f].factory();
        // The sizes must agree before the names are compared, since the loop reads made by the
        // positions of rows.
        ASSERT_EQ(made.size(), rows.size()) << want[f].first;
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(made[i]->name(), rows[i].name);
    }
    // 37 semantic, 3 structural, 6 config, 3 document, 1 similarity and 1 history builder make 51.
    // The number changes with each builder added or removed.
    EXPECT_EQ(total, 51u);
}

TEST(EdgeRegistry, BuilderAnswers) {
    // The short name is the class name without its "EdgeBuilder" ending, in lower case. Runs of
    // capitals get no separator: "RLang" becomes "rlang" and "CICD" becomes "cicd".
    EXPECT_EQ(builder_name("RLangEdgeBuilder"), "rlang");
    EXPECT_EQ(builder_name("CICDEdgeBuilder"), "cicd");
    EXPECT_EQ(builder_name("ConfigToCodeEdgeBuilder"), "configtocode");
    EXPECT_EQ(builder_name("DocumentStructureEdgeBuilder"), "documentstructure");
    // Keyed by builder name, with the category that builder must answer. Builders left out must
    // answer none. Name and category may differ, as with "test" and "test_edge".
    const StringMap<std::string_view> categories = {
        {"sibling", "sibling"}, {"test", "test_edge"}, {"cargo", "semantic"}, {"bazel", "semantic"},
        {"ansible", "semantic"}, {"terraform", "semantic"}, {"configtocode", "config_generic"}};
    for (const BuilderFamily& family : builder_families()) {
        for (const BuilderPtr& b : family.factory()) {
            auto it = categories.find(b->name());
            if (it == categories.end()) {
                EXPECT_EQ(b->category(), std::nullopt) << b->name();
            } else {
                EXPECT_EQ(b->category(), it->second);
            }
            // The tags builder is the single fallback, so it alone passes through the fallback
            // gate in a real run.
            EXPECT_EQ(b->is_fallback(), b->name() == "tags") << b->name();
        }
    }
}

TEST(EdgeRegistry, DisableSwitch) {
    auto names = [](const BuilderList& list) {
        std::vector<std::string> out;
        for (const BuilderPtr& b : list) out.push_back(b->name());
        return out;
    };
    {
        // Entries are split at commas, trimmed of spaces and tabs and put in lower case, and the
        // blank entry between the two commas is dropped. Three names remain.
        ScopedEnv env("QUARVEL_DISABLE_BUILDERS", " Python ,\tGO ,, tags ");
        const StringSet disabled = disabled_builder_names();
        EXPECT_EQ(disabled, (StringSet{"python", "go", "tags"}));
        const std::vector<std::string> semantic = names(enabled_builders(semantic_builders));
        EXPECT_EQ(std::find(semantic.begin(), semantic.end(), "tags"), semantic.end());
        // Counts the disabled names that really belong to a semantic builder, so the size check
        // below holds whatever the length of the family: with 37 builders and three matches, 34
        // remain.
        size_t switched_off = 0;
        for (const BuilderPtr& b : semantic_builders()) switched_off += disabled.contains(b->name()) ? 1 : 0;
        EXPECT_EQ(semantic.size() + switched_off, semantic_builders().size());
        EXPECT_EQ(std::find(semantic.begin(), semantic.end(), "python"), semantic.end());
        EXPECT_EQ(names(enabled_builders(structural_builders)),
                  (std::vector<std::string>{"containment", "sibling", "test"}));
    }
    {
        // Only the short name switches a builder off. "TagsEdgeBuilder" becomes "tagsedgebuilder",
        // which no builder answers, so the semantic list stays whole, while "Sibling" matches in
        // spite of its capital.
        ScopedEnv env("QUARVEL_DISABLE_BUILDERS", "TagsEdgeBuilder, Sibling");
        EXPECT_EQ(names(enabled_builders(semantic_builders)), names(semantic_builders()));
        EXPECT_EQ(names(enabled_builders(structural_builders)), (std::vector<std::string>{"containment", "test"}));
    }
    // Values that name no builder: the variable unset, separators with nothing between them, and a
    // byte that cannot occur in UTF-8. The set must come out empty without an error.
    for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>(" , ,"), std::optional<std::string>("\xff")}) {
        ScopedEnv env("QUARVEL_DISABLE_BUILDERS", v);
        EXPECT_TRUE(disabled_builder_names().empty());
    }
}

TEST(EdgeDriver, FamilySkip) {
    // The limit is inclusive: 2000 still runs the history and similarity families, 2001 is the
    // first count that skips them.
    EXPECT_FALSE(skips_history_and_similarity(2000));
    EXPECT_TRUE(skips_history_and_similarity(2001));
    std::vector<Fragment> fragments = {frag("/r/a.py", 1, 3), frag("/r/b.py", 1, 3)};
    // Lists the categories a run reports, in the order it reports them. A category appears when
    // one of its builders took part, even if that builder found no edge, so the list shows which
    // builders were in the run.
    auto categories = [&](bool skip) {
        std::vector<std::string_view> out;
        const RequestPtr unlimited = unlimited_context();
        for (const CategoryEmission& e : build_all_edges(fragments, "/r", skip, unlimited->stop, unlimited->services).stats.emissions) {
            out.push_back(edge_category_name(e.category));
        }
        return out;
    };
    // Unset first, so that a value inherited from the shell that started the tests cannot remove
    // builders from the lists compared below.
    ScopedEnv no_disable("QUARVEL_DISABLE_BUILDERS", std::nullopt);
    EXPECT_EQ(categories(false),
              (std::vector<std::string_view>{"config", "config_generic", "document", "history", "semantic", "sibling",
                                             "similarity", "structural", "test_edge"}));
    const auto skipped = categories(true);
    EXPECT_EQ(skipped, (std::vector<std::string_view>{"config", "config_generic", "document", "semantic", "sibling",
                                                      "structural", "test_edge"}));
    // lexical and cochange are the sole builders of their families. Disabling them must therefore
    // leave the same categories as the skip flag does, with no zero rows for similarity and
    // history.
    ScopedEnv disable("QUARVEL_DISABLE_BUILDERS", "lexical,cochange");
    EXPECT_EQ(categories(false), skipped);
}

TEST(EdgeDriver, FirstCategoryWinsAndEmissionCounts) {
    // Four fragments but three nodes: the last one repeats the id of the first. Positions 0, 1 and
    // 2 carry the edges below.
    std::vector<Fragment> f = {frag("/r/a.py", 1, 3), frag("/r/b.py", 1, 3), frag("/r/c.py", 1, 3),
                               frag("/r/a.py", 1, 3)};  // the same id twice: one node
    std::vector<FamilyBuilder> builders;
    builders.push_back(scripted("semantic", edges_between({{0, 1}})));
    // Offers 0 -> 1 again, which the semantic builder has too. That pair must stay semantic and
    // give one record, so similarity keeps only 1 -> 2.
    builders.push_back(scripted("similarity", edges_between({{0, 1}, {1, 2}})));
    builders.push_back(scripted("config", edges_between({})));
    const RequestPtr unlimited = unlimited_context();
    const AssembledEdges r = run_edge_builders(std::move(builders), f, "/r", unlimited->stop, unlimited->services);
    EXPECT_EQ(r.nodes.size(), 3u);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].category, EdgeCategory::Semantic);
    EXPECT_EQ(r.records[1].category, EdgeCategory::Similarity);
    EXPECT_EQ(*emission(r, EdgeCategory::Semantic), (CategoryEmission{1, EdgeCategory::Semantic, 1}));
    // The first number counts the edges offered, the last the edges that kept this category.
    // Similarity offered two and lost 0 -> 1 to semantic, hence 2 and 1.
    EXPECT_EQ(*emission(r, EdgeCategory::Similarity), (CategoryEmission{2, EdgeCategory::Similarity, 1}));
    EXPECT_EQ(*emission(r, EdgeCategory::Config), (CategoryEmission{0, EdgeCategory::Config, 0}));
    EXPECT_EQ(r.stats.emissions.size(), 3u);
    // Distinct pairs after merging, 1 semantic and 1 similarity, not the three edges offered.
    EXPECT_EQ(r.stats.edges_before_cap, 2u);
}

TEST(EdgeDriver, EmissionOrderAndEdgesOutsideTheFragments) {
    std::vector<Fragment> f = {frag("/r/a", 1, 1), frag("/r/b", 1, 1)};
    std::vector<FamilyBuilder> builders;
    // The builders are listed in family order on purpose, which differs from the expected order of
    // the emissions: those come sorted by category name, so "config" leads and "test_edge" ends.
    for (auto [family, category] : std::vector<std::pair<std::string_view, std::optional<std::string_view>>>{
             {"semantic", {}}, {"structural", {}}, {"structural", "sibling"}, {"structural", "test_edge"},
             {"config", "config_generic"}, {"config", {}}, {"document", {}}, {"similarity", {}}, {"history", {}}}) {
        builders.push_back(scripted(family, edges_between({}), category));
    }
    // An edge to a fragment that is not an input is dropped and counts nowhere.
    builders.push_back(scripted("semantic", [](std::span<const Fragment> in, StopToken&) {
        EdgeDict e;
        add_edge(e, in[0].id, fragment_id_for(make_shared_string("/r/zzz"), 1, 1), 0.9);
        return e;
    }));
    const RequestPtr unlimited = unlimited_context();
    const AssembledEdges r = run_edge_builders(std::move(builders), f, "/r", unlimited->stop, unlimited->services);
    std::vector<std::string_view> order;
    for (const CategoryEmission& e : r.stats.emissions) order.push_back(edge_category_name(e.category));
    EXPECT_EQ(order, (std::vector<std::string_view>{"config", "config_generic", "document", "history", "semantic",
                                                     "sibling", "similarity", "structural", "test_edge"}));
    // The edge to /r/zzz has no node for its target. It is dropped before the raw count, so even
    // the number of offered edges stays at 0.
    EXPECT_EQ(emission(r, EdgeCategory::Semantic)->raw, 0u);
    EXPECT_TRUE(r.records.empty());
}

// A fallback edge is dropped only when both its ends are covered already. An end is covered when a
// semantic edge touches its file, or when the file holds definitions and its language key was
// linked by a semantic edge. One uncovered end is enough to keep the edge.
TEST(EdgeDriver, FallbackGate) {
    // p1..p4 hold functions; p5 holds only variables; cfg.yaml and script (a shell script without extension).
    std::vector<Fragment> f = {
        frag("/r/p1.py", 1, 5, FragmentKind::Function), frag("/r/p2.py", 1, 5, FragmentKind::Function),
        frag("/r/p3.py", 1, 5, FragmentKind::Function), frag("/r/p4.py", 1, 5, FragmentKind::Function),
        frag("/r/p5.py", 1, 5, FragmentKind::Variable), frag("/r/cfg.yaml", 1, 5, FragmentKind::Chunk),
        frag("/r/run", 1, 5, FragmentKind::Chunk, "#!/bin/bash\necho hi\n"),
        frag("/r/tool", 2, 5, FragmentKind::Function, "echo later\n"),
    };
    auto gated = [&](bool with_semantic) {
        std::vector<FamilyBuilder> builders;
        if (with_semantic) builders.push_back(scripted("semantic", edges_between({{0, 1}})));  // touches p1, p2
        // Seven fallback edges, each aimed at one case of the gate. The last argument marks the
        // builder as a fallback; its family is semantic all the same, so the edges that pass count
        // there.
        builders.push_back(scripted(
            "semantic", edges_between({{2, 3}, {2, 4}, {2, 5}, {0, 3}, {1, 0}, {2, 6}, {2, 7}}, 0.3), std::nullopt, true));
        const RequestPtr unlimited = unlimited_context();
        return run_edge_builders(std::move(builders), f, "/r", unlimited->stop, unlimited->services);
    };
    // Records hold node numbers, not positions in f, so both ends are first looked up by id. The
    // direction counts: a -> b does not answer for b -> a.
    auto has = [&](const AssembledEdges& r, size_t a, size_t b) {
        const uint32_t s = r.node_index.at(f[a].id), t = r.node_index.at(f[b].id);
        return std::any_of(r.records.begin(), r.records.end(),
                           [&](const EdgeRecord& e) { return e.source == s && e.target == t; });
    };
    const AssembledEdges r = gated(true);
    EXPECT_FALSE(has(r, 2, 3));  // both Python files with functions, ".py" linked by a semantic builder
    EXPECT_TRUE(has(r, 2, 4));   // p5 has no definitions
    EXPECT_TRUE(has(r, 2, 5));   // a ".yaml" end no semantic edge touches
    EXPECT_FALSE(has(r, 1, 0));  // both ends touched by semantic edges
    EXPECT_FALSE(has(r, 0, 3));  // p1 touched, p3 a Python file with functions
    EXPECT_TRUE(has(r, 2, 6));   // "run" is bash by its first line, a key no semantic edge has
    EXPECT_TRUE(has(r, 2, 7));   // "tool" has no key: no fragment at line 1
    // One edge from the plain semantic builder and the four that passed the gate: 2 -> 4, 2 -> 5,
    // 2 -> 6 and 2 -> 7. The three dropped ones are gone before the raw count.
    EXPECT_EQ(emission(r, EdgeCategory::Semantic)->raw, 1u + 4u);

    const AssembledEdges all = gated(false);  // no file touched by a semantic edge: every tags edge stays
    EXPECT_EQ(all.records.size(), 7u);

    FallbackGate gate = build_fallback_gate(f, StringSet{});
    EXPECT_EQ(fallback_file_key(gate, "/r/run"), "bash");
    EXPECT_EQ(fallback_file_key(gate, "/r/tool"), std::nullopt);
    EXPECT_EQ(fallback_file_key(gate, "/r/Dockerfile"), "dockerfile");
    EXPECT_EQ(fallback_file_key(gate, "/r/x.Py"), ".py");
}

// The texts and identifier sets may go once the builders and the fallback gate are done: the hook runs after
// both (the gate reads the first line of a file without extension), once, and the edges come out the same.
TEST(EdgeDriver, TheTextsMayGoOnceTheBuildersAndTheGateAreDone) {
    // A new set of fragments for each run, because the hook below clears the texts of one set and
    // the other must remain whole for comparison.
    const auto fixture = [] {
        // Two scripts by their first line, both defining: the fallback edge between them goes when a
        // semantic edge has touched a script of that language, and stays when their texts are gone.
        return std::vector<Fragment>{
            frag("/r/deploy", 1, 5, FragmentKind::Function, "#!/bin/bash\ndeploy() { :; }\n"),
            frag("/r/b.sh", 1, 5, FragmentKind::Function, "b() { :; }\n"),
            frag("/r/run", 1, 5, FragmentKind::Function, "#!/bin/bash\nrun() { :; }\n"),
            frag("/r/other", 1, 5, FragmentKind::Function, "#!/bin/bash\nother() { :; }\n"),
            frag("/r/notes.md", 1, 5, FragmentKind::Section, "# Notes\n"),
        };
    };
    // Runs the same two builders over f with the given hook. The run reads f through a span, so
    // what the hook does to the caller's vector is seen by any step that reads the fragments
    // later.
    const auto assemble = [](std::vector<Fragment>& f, const AfterBuilders& after) {
        std::vector<FamilyBuilder> builders;
        builders.push_back(scripted("semantic", [](std::span<const Fragment> in, StopToken&) {
            EdgeDict e;
            add_edge(e, in[0].id, in[1].id, 0.5);
            // The builders read the texts: each must still be there.
            for (const Fragment& g : in) EXPECT_FALSE(g.content_view().empty()) << g.path();
            return e;
        }));
        // The semantic edge 0 -> 1 links the key "bash" through the first line of /r/deploy. So 3
        // -> 2, between two bash scripts with functions, must go, while 3 -> 4 stays because no
        // semantic edge reaches the notes.
        builders.push_back(scripted("semantic", edges_between({{3, 2}, {3, 4}}, 0.3), std::nullopt, true));
        const RequestPtr unlimited = unlimited_context();
        return run_edge_builders(std::move(builders), f, "/r", unlimited->stop, unlimited->services, after);
    };
    // Weights are compared exactly, as both runs must do the same arithmetic on the same edges.
    const auto pairs_of = [](const AssembledEdges& r) {
        std::vector<std::tuple<uint32_t, uint32_t, double>> out;
        for (const EdgeRecord& e : r.records) out.emplace_back(e.source, e.target, e.weight);
        return out;
    };
    std::vector<Fragment> kept = fixture();
    const AssembledEdges want = assemble(kept, {});
    std::vector<Fragment> freed = fixture();
    int calls = 0;
    const AssembledEdges got = assemble(freed, [&] {
        ++calls;
        // Clears the very fragments the run is using. Were the gate to run after this, it could no
        // longer read the first lines, would find no key for the scripts and would keep 3 -> 2:
        // three records instead of two.
        for (Fragment& g : freed) {
            g.content = nullptr;
            g.identifiers = SharedIdentifiers{};
        }
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pairs_of(got), pairs_of(want));
    // The gate dropped the edge between the two scripts and kept the one to the notes.
    EXPECT_EQ(want.records.size(), 2u);
    // Looked up through node_index, since the node numbers need not follow the positions of the
    // fragments.
    const uint32_t other = want.node_index.at(kept[3].id), run = want.node_index.at(kept[2].id);
    EXPECT_TRUE(std::none_of(want.records.begin(), want.records.end(),
                             [&](const EdgeRecord& e) { return e.source == other && e.target == run; }));

    // A run stopped before the assembly calls no hook.
    std::vector<Fragment> stopped = fixture();
    const RequestPtr cancelled = unlimited_context();
    // Cancelled before the run begins, so no builder's result is assembled. The counter must stay
    // at the 1 left by the run above.
    cancelled->stop.cancel_state()->cancel();
    std::vector<FamilyBuilder> builders;
    builders.push_back(scripted("semantic", edges_between({{0, 1}})));
    (void)run_edge_builders(std::move(builders), stopped, "/r", cancelled->stop, cancelled->services, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(EdgeDriver, TraceLine) {
    ScopedEnv trace("QUARVEL_TRACE_BUILDERS", "");
    std::vector<Fragment> f = {frag("/r/a", 1, 1), frag("/r/b", 1, 1)};
    std::vector<FamilyBuilder> builders;
    builders.push_back(scripted("semantic", edges_between({})));
    builders.push_back(scripted("config", edges_between({{0, 1}, {1, 0}})));
    ::testing::internal::CaptureStderr();
    const RequestPtr unlimited = unlimited_context();
    (void)run_edge_builders(std::move(builders), f, "/r", unlimited->stop, unlimited->services);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The number in brackets is the place in the whole list of builders, not within the family, so
    // the config builder shows as [1]. Searching for each line, rather than comparing the text,
    // leaves the order of the lines open.
    EXPECT_NE(err.find("builder semantic[0]: 0.0s, 0 edges\n"), std::string::npos) << err;
    EXPECT_NE(err.find("builder config[1]: 0.0s, 2 edges\n"), std::string::npos) << err;
}

TEST(EdgeDriver, PassedDeadline) {
    // The deadline lies one second in the past, so it has passed before the first builder starts
    // and the result does not depend on timing.
    auto ctx = std::make_shared<Request>(ResourceLimits::unlimited(),
                                            std::chrono::steady_clock::now() - std::chrono::seconds(1), std::nullopt,
                                            std::nullopt, nullptr);
    std::vector<Fragment> f = {frag("/r/a", 1, 1), frag("/r/b", 1, 1)};
    std::vector<FamilyBuilder> builders;
    for (int i = 0; i < 4; ++i) builders.push_back(scripted("semantic", edges_between({{0, 1}})));
    const AssembledEdges r = run_edge_builders(std::move(builders), f, "/r", ctx->stop, ctx->services);
    // A stopped run still numbers its fragments and returns a usable result, only without edges.
    EXPECT_EQ(r.nodes.size(), 2u);
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Deadline));
    EXPECT_TRUE(ctx->stop.stopped());
    // The category keeps its row with zeros although its builders gave nothing, so a reader of the
    // statistics can tell it took part.
    EXPECT_EQ(*emission(r, EdgeCategory::Semantic), (CategoryEmission{0, EdgeCategory::Semantic, 0}));
}

// The budget is checked between jobs and not inside one: a job that starts within the limit keeps
// its whole result, and a job that starts above it gives nothing. The same request is used for
// three jobs so that their charges add up.
TEST(EdgeDriver, ContributionBudget) {
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_edge_contributions = 10;
    auto ctx = std::make_shared<Request>(limits, std::nullopt, std::nullopt, std::nullopt, nullptr);
    std::vector<Fragment> f;
    for (uint32_t i = 0; i < 10; ++i) f.push_back(frag("/r/f" + std::to_string(i), 1, 1));
    // run_builder_job needs the node number of each id, which run_edge_builders would otherwise
    // supply. No id repeats here, so number and position agree.
    FragmentIdMap<uint32_t> index;
    for (uint32_t i = 0; i < f.size(); ++i) index.emplace(f[i].id, i);
    const FamilyBuilder eight = scripted("semantic", edges_between({{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}));
    EXPECT_EQ(run_builder_job(0, eight, f, "/r", ctx->stop, ctx->services, index).size(), 8u);
    EXPECT_FALSE(ctx->stop.has_reason(LimitReason::EdgeContributionLimit));
    EXPECT_EQ(run_builder_job(1, eight, f, "/r", ctx->stop, ctx->services, index).size(), 8u);  // crosses the limit: kept whole
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::EdgeContributionLimit));
    // 8 + 8 = 16, above the limit of 10. The third job adds nothing, which the same check after it
    // confirms.
    EXPECT_EQ(ctx->stop.edge_contributions(), 16u);
    EXPECT_TRUE(run_builder_job(2, eight, f, "/r", ctx->stop, ctx->services, index).empty());  // starts above the limit
    EXPECT_EQ(ctx->stop.edge_contributions(), 16u);
    // Going over the budget records a reason but does not stop the run, unlike a passed deadline.
    // The reason stands once in the list.
    EXPECT_FALSE(ctx->stop.stopped());
    EXPECT_EQ(ctx->stop.reasons_snapshot(), std::vector<LimitReason>{LimitReason::EdgeContributionLimit});
}

// A builder that charges while it builds, one poll per edge, and stops when the poll says so.
ScriptedBuilder::Build charging(size_t edges) {
    // The first fragment is the source of each edge, so at most f.size() - 1 edges come out,
    // however many are asked for.
    return [edges](std::span<const Fragment> f, StopToken& run) {
        EdgeDict e;
        for (size_t i = 1; i <= edges && i < f.size(); ++i) {
            const size_t before = e.size();
            add_edge(e, f[0].id, f[i].id, 0.5);
            // The growth of the dictionary and not a plain 1, so that a pair already present would
            // cost nothing.
            const uint64_t grown = e.size() - before;
            // The two calls belong together: poll_run puts the charge on the request, and
            // add_charged notes that this job has already paid it. Without the note the job would
            // charge the same edges again when it ends.
            pool::add_charged(grown);
            if (!poll_run(run, i, 1, grown)) break;
        }
        return e;
    };
}

TEST(EdgeDriver, ChargedContributionsCountOnce) {
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_edge_contributions = 5;
    auto ctx = std::make_shared<Request>(limits, std::nullopt, std::nullopt, std::nullopt, nullptr);
    std::vector<Fragment> f;
    for (uint32_t i = 0; i < 10; ++i) f.push_back(frag("/r/f" + std::to_string(i), 1, 1));
    FragmentIdMap<uint32_t> index;
    for (uint32_t i = 0; i < f.size(); ++i) index.emplace(f[i].id, i);
    // It stops at the poll that crosses the limit; its partial edges stay and are charged once.
    const auto out = run_builder_job(0, scripted("semantic", charging(9)), f, "/r", ctx->stop, ctx->services, index);
    // The limit is 5. The fifth edge brings the total to 5, which is not above it; the sixth
    // brings it to 6, and the poll then says stop. That edge is already stored, so six of the nine
    // come out.
    EXPECT_EQ(out.size(), 6u);
    // 6 and not 12: what was charged while building is not charged again with the result.
    EXPECT_EQ(ctx->stop.edge_contributions(), 6u);
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::EdgeContributionLimit));
}

// A builder that hands its edges over as a positioned list.
class PositionedBuilder final : public EdgeBuilder {
public:
    explicit PositionedBuilder(std::vector<PositionedEdge> list) : list_(std::move(list)) {}
    // Charges one for each entry handed over, even for those that will store nothing or repeat a
    // pair, so the job has to give the surplus back. The answer of the poll is ignored and the
    // list is always handed over whole.
    BuiltEdges build(std::span<const Fragment>, RepoRoot, StopToken& run, RequestServices&) const override {
        PositionedEdges out;
        for (const PositionedEdge& e : list_) {
            out.add(e.source, e.target, e.weight);
            pool::add_charged(1);
            (void)poll_run(run, 0, 1, 1);
        }
        return out;
    }
    std::string name() const override { return "positioned"; }

private:
    std::vector<PositionedEdge> list_;
};

// The same edges go through run_builder_job twice, once as a map of ids and once as a list of
// positions, and must come out alike. The positions need care because two of them may mean one
// node and others may lie outside the fragments.
TEST(EdgeDriver, PositionedListsNumberLikeTheMap) {
    auto ctx = unlimited_context();
    std::vector<Fragment> f;
    for (uint32_t i = 0; i < 4; ++i) f.push_back(frag("/r/f" + std::to_string(i), 1, 1));
    f.push_back(frag("/r/f1", 1, 1));  // the id of position 1 again
    FragmentIdMap<uint32_t> index;
    // Only the first four positions get a number; position 4 finds node 1 through its id.
    for (uint32_t i = 0; i < 4; ++i) index.emplace(f[i].id, i);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<PositionedEdge> list = {
        {0, 1, 0.25}, {1, 0, 0.5}, {0, 1, 0.75}, {0, 1, 0.5},  // repeats keep the greatest weight
        {0, 4, 0.9},                                          // the same pair through the repeated id
        {2, 3, 0.0}, {2, 3, nan}, {3, 2, -1.0},               // never stored
        {2, 9, 0.5}, {9, 2, 0.5},                             // outside the fragments
        {3, 3, 0.5}, {2, 0, 0.125},
    };
    EdgeDict map;
    for (const PositionedEdge& e : list) {
        // The check keeps the reference from reading past f, which has five entries, for the pairs
        // with position 9. The positioned list holds those pairs still, and the job must drop them
        // itself.
        if (e.source < f.size() && e.target < f.size()) add_edge(map, f[e.source].id, f[e.target].id, e.weight);
    }
    const FamilyBuilder by_map = scripted("semantic", [&](std::span<const Fragment>, StopToken&) { return map; });
    const FamilyBuilder by_position{"semantic", std::make_unique<PositionedBuilder>(list)};
    // Sorted by source and target, because this test compares only which edges there are and their
    // weights, not the order.
    const auto sorted = [](std::vector<BuilderEdge> v) {
        std::sort(v.begin(), v.end(), [](const BuilderEdge& a, const BuilderEdge& b) {
            return std::tie(a.source, a.target, a.weight) < std::tie(b.source, b.target, b.weight);
        });
        return v;
    };
    const std::vector<BuilderEdge> want = sorted(run_builder_job(0, by_map, f, "/r", ctx->stop, ctx->services, index));
    // Written as weight, source, target. 0 -> 1 takes the greatest of 0.25, 0.75, 0.5 and the 0.9
    // that came through position 4. 3 -> 3 shows that an edge from a node to itself is kept.
    EXPECT_EQ(want, (std::vector<BuilderEdge>{{0.9, 0, 1}, {0.5, 1, 0}, {0.125, 2, 0}, {0.5, 3, 3}}));
    // Taken after the map job, whose edges are already on the same request. The list job charges
    // 12 entries while it builds and may leave only 4 of them on the total.
    const uint64_t charged = ctx->stop.edge_contributions();
    EXPECT_EQ(sorted(run_builder_job(1, by_position, f, "/r", ctx->stop, ctx->services, index)), want);
    // Charged per entry while building, then only the distinct edges stay on the total.
    EXPECT_EQ(ctx->stop.edge_contributions() - charged, want.size());
}

// A builder that hands its edges over as rows and a list, generated from a seed.
class RowsBuilder final : public EdgeBuilder {
public:
    explicit RowsBuilder(PositionedEdges edges) : edges_(std::move(edges)) {}
    BuiltEdges build(std::span<const Fragment>, RepoRoot, StopToken& run, RequestServices&) const override {
        // A copy, because build is const and the same builder runs for two jobs in the test below.
        PositionedEdges out = edges_;
        pool::add_charged(out.entries());
        (void)poll_run(run, 0, 1, out.entries());
        return out;
    }
    std::string name() const override { return "rows"; }

private:
    PositionedEdges edges_;
};

TEST(EdgeDriver, PositionedRowsNumberInTheirOrder) {
    // Fragments with repeated ids, positions without a node and positions past the list; rows with repeated
    // targets, tied weights and weights that store nothing, reverse factors that store no reverse entry; big
    // enough to be numbered in parts.
    std::vector<Fragment> f;
    // Positions 3, 10, 17 and so on take the path of the position before them, so 57 of the 400
    // fragments repeat an id.
    for (uint32_t i = 0; i < 400; ++i) f.push_back(frag("/r/f" + std::to_string(i % 7 == 3 ? i - 1 : i), 1, 1));
    FragmentIdMap<uint32_t> index;
    std::vector<FragmentId> ids;
    for (const Fragment& x : f)
        if (x.id.path_view() != "/r/f10" && x.id.path_view() != "/r/f200") ids.push_back(x.id);
    // Numbers follow the sorted ids and not the positions, so a job that confused the two would
    // give wrong nodes. 343 distinct ids less the one of /r/f200 leave 342 nodes.
    std::sort(ids.begin(), ids.end(), FragmentIdLess{});
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t i = 0; i < ids.size(); ++i) index.emplace(ids[i], i);
    // A fixed seed, so that a failure comes back when the test is run again.
    std::mt19937 random(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> weights = {0.25, 0.5, 0.5, 0.75, 1.0, 0.0, -0.5, nan, 0.125};
    const std::vector<double> factors = {0.5, 0.0, 1.0, 0.25};
    // Gives 0 to 404, of which 400 to 404 lie past the fragments.
    const auto position = [&] { return static_cast<uint32_t>(random() % (f.size() + 5)); };
    const auto weight = [&] { return weights[random() % weights.size()]; };
    PositionedEdges made;
    for (uint32_t s = 0; s < f.size() + 3; ++s) {
        std::vector<PositionedLink> links(random() % 500);
        for (PositionedLink& l : links) l = PositionedLink{position(), weight()};
        made.add_row(s, std::move(links), factors[random() % factors.size()]);
    }
    for (int i = 0; i < 5000; ++i) made.add(position(), position(), weight());
    // Makes sure the list is long enough to be split. Below this size the test would pass without
    // ever joining parts.
    ASSERT_GT(made.entries(), size_t{1} << 16);

    // The reference: every entry in order, numbered, filed by source in order, first place of a pair kept at
    // its greatest weight.
    std::vector<std::vector<BuilderEdge>> by_source(ids.size());
    // The range is checked before f[p] is read. No value means a position outside the fragments or
    // an id that has no node; an entry with such an end is dropped.
    const auto node_at = [&](uint32_t p) -> std::optional<uint32_t> {
        if (p >= f.size()) return std::nullopt;
        auto it = index.find(f[p].id);
        return it == index.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    };
    EdgeDict map;
    made.for_each_entry([&](uint32_t a, uint32_t b, double w) {
        const auto s = node_at(a);
        const auto t = node_at(b);
        if (!s || !t) return;
        add_edge(map, f[a].id, f[b].id, w);
        std::vector<BuilderEdge>& row = by_source[*s];
        auto same = std::find_if(row.begin(), row.end(), [&](const BuilderEdge& e) { return e.target == *t; });
        // A new pair goes to the end of its source's row, and a repeat only raises the weight in
        // place. The order within a row is therefore that of first appearance, which the job must
        // reproduce.
        if (same == row.end()) row.push_back(BuilderEdge{w, *s, *t});
        else same->weight = std::max(same->weight, w);
    });
    std::vector<BuilderEdge> want;
    for (const auto& row : by_source) want.insert(want.end(), row.begin(), row.end());
    // Checks the reference against add_edge, which refuses zero, negative and NaN weights: a pair
    // that had only such weights would stand in want but not in map.
    ASSERT_EQ(want.size(), map.size());

    const FamilyBuilder rows{"semantic", std::make_unique<RowsBuilder>(made)};
    auto ctx = unlimited_context();
    // Compared without sorting, so the order is part of what the job must deliver: by source
    // number, then by first appearance.
    EXPECT_EQ(run_builder_job(0, rows, f, "/r", ctx->stop, ctx->services, index), want);
    // Only the distinct edges stay charged.
    EXPECT_EQ(ctx->stop.edge_contributions(), want.size());
    // The same lookup made ahead of time, one number for each position, with UINT32_MAX where
    // there is no node. Giving the job this table must not change the result.
    std::vector<uint32_t> node_of(f.size(), UINT32_MAX);
    for (uint32_t p = 0; p < f.size(); ++p) node_of[p] = node_at(p).value_or(UINT32_MAX);
    const RequestPtr unlimited = unlimited_context();
    EXPECT_EQ(run_builder_job(0, rows, f, "/r", unlimited->stop, unlimited->services, index, node_of), want);
    // One part alone (a list too short to split) numbers alike.
    PositionedEdges small;
    // Thirty rows of at most 499 links give 14,970 links, and still under 65,536 if each had a
    // reverse entry, so the list stays in one part.
    for (uint32_t s = 0; s < 30; ++s) small.add_row(s, made.rows[s].links, made.rows[s].reverse_factor);
    std::vector<BuilderEdge> small_want;
    {
        // The reference is built anew by the same rule, since the order of first appearance
        // depends on which entries are present.
        std::vector<std::vector<BuilderEdge>> rows_by_source(ids.size());
        small.for_each_entry([&](uint32_t a, uint32_t b, double w) {
            const auto s = node_at(a);
            const auto t = node_at(b);
            if (!s || !t) return;
            std::vector<BuilderEdge>& row = rows_by_source[*s];
            auto same = std::find_if(row.begin(), row.end(), [&](const BuilderEdge& e) { return e.target == *t; });
            if (same == row.end()) row.push_back(BuilderEdge{w, *s, *t});
            else same->weight = std::max(same->weight, w);
        });
        for (const auto& row : rows_by_source) small_want.insert(small_want.end(), row.begin(), row.end());
    }
    ASSERT_LT(small.entries(), size_t{1} << 16);
    const FamilyBuilder small_rows{"semantic", std::make_unique<RowsBuilder>(small)};
    EXPECT_EQ(run_builder_job(0, small_rows, f, "/r", unlimited->stop, unlimited->services, index), small_want);
}

// The tally of what a job has charged belongs to the running job, though two jobs may share a
// thread. A job started inside another must begin with its own tally and put the outer one back
// when it ends.
TEST(EdgeDriver, NestedJobsKeepTheirCharges) {
    auto outer_ctx = unlimited_context();
    auto inner_ctx = unlimited_context();
    std::vector<Fragment> f;
    for (uint32_t i = 0; i < 6; ++i) f.push_back(frag("/r/f" + std::to_string(i), 1, 1));
    FragmentIdMap<uint32_t> index;
    for (uint32_t i = 0; i < f.size(); ++i) index.emplace(f[i].id, i);
    // The outer builder charges 2, then (as work stealing may) runs another request's job on its thread,
    // then charges 3 more. Each request is charged exactly its own edges.
    const FamilyBuilder inner = scripted("semantic", charging(4));
    const FamilyBuilder outer = scripted("semantic", [&](std::span<const Fragment> in, StopToken& run) {
        EdgeDict e = charging(2)(in, run);
        EXPECT_EQ(pool::charged(), 2u);
        EXPECT_EQ(run_builder_job(0, inner, f, "/r", inner_ctx->stop, inner_ctx->services, index).size(), 4u);
        // Still the 2 of the outer job: the 4 edges of the inner one must not show here, or the
        // outer job would settle its charges against a wrong count.
        EXPECT_EQ(pool::charged(), 2u);
        for (size_t i = 3; i <= 5; ++i) {
            add_edge(e, in[0].id, in[i].id, 0.5);
            pool::add_charged(1);
            (void)poll_run(run, i, 1, 1);
        }
        return e;
    });
    EXPECT_EQ(run_builder_job(0, outer, f, "/r", outer_ctx->stop, outer_ctx->services, index).size(), 5u);
    // Two edges before the inner job and three after it, each charged once to the outer request;
    // the inner four are on the other request alone.
    EXPECT_EQ(outer_ctx->stop.edge_contributions(), 5u);
    EXPECT_EQ(inner_ctx->stop.edge_contributions(), 4u);
}

TEST(EdgeDriver, CapCounters) {
    ScopedEnv k("QUARVEL_MAX_EDGES_PER_NODE", "2");
    std::vector<Fragment> f;
    for (uint32_t i = 0; i < 5; ++i) f.push_back(frag("/r/f" + std::to_string(i), 1, 1));
    std::vector<FamilyBuilder> builders;
    // Two builders, each within the cap for node 0, together 3 distinct targets.
    builders.push_back(scripted("semantic", edges_between({{0, 1}, {0, 2}}, 0.6)));
    // Node 0 reaches three targets only when both builders are taken together, so the cap has to
    // be applied after the merge and not to each builder. The edge from node 4 stays within the
    // cap and must not be counted as capped.
    builders.push_back(scripted("document", edges_between({{0, 3}, {4, 1}}, 0.4)));
    auto ctx = unlimited_context();
    const AssembledEdges r = run_edge_builders(std::move(builders), f, "/r", ctx->stop, ctx->services);
    EXPECT_EQ(r.stats.max_out_edges_per_node, 2u);
    // Four edges go in. Node 0 has three against a cap of 2 and loses one, so three remain, one is
    // counted as dropped and one node as capped.
    EXPECT_EQ(r.stats.edges_before_cap, 4u);
    EXPECT_EQ(r.stats.final_edge_count, 3u);
    EXPECT_EQ(r.stats.edges_dropped_by_cap, 1u);
    EXPECT_EQ(r.stats.nodes_capped, 1u);
    EXPECT_TRUE(r.stats.capped_nodes.contains(f[0].id));
}

}  // namespace
}  // namespace driver_test
}  // namespace quarvel::edges
