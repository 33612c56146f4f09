// The contract every registered edge builder must keep, checked for all of them over the fragments of
// every declarative case laid out in one repository: the same edges from several threads at once, edges
// only between the fragments it was given, no work in a general builder once the deadline has passed or the run is
// cancelled, and no file read outside the repository root. And the driver gives the same edge set from
// several threads at once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/edge_fixture.hpp"
#include "edges/charging_poll.hpp"
#include "edges/driver.hpp"
#include "git/source.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges {
namespace {

namespace fs = std::filesystem;

// Every case under <root>/repo/<builder>_<case>/ with all their commits, plus a directory outside the
// root that the repository reaches through a symbolic link and names in its text.
class Corpus {
public:
    Corpus() {
        root_ = dir_.path() / "repo";
        outside_ = dir_.path() / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        git::testing::write_file(outside_ / "secret.py", "def leaked_secret():\n    return 'x'\n");
        git::testing::write_file(outside_ / "secret_test.py", "from secret import leaked_secret\n");
        fs::create_directory_symlink(outside_, root_ / "link");
        git::testing::write_file(root_ / "refs.py", "import link.secret\n# ../outside/secret.py " +
                                                        (outside_ / "secret.py").string() + "\nleaked_secret()\n");
        std::vector<std::vector<std::string>> commits;
        for (const fixture::Case& c : fixture::load_all_cases()) {
            const std::string prefix = c.builder + "_" + c.dir.filename().string() + "/";
            fixture::lay_out(c, root_, prefix, fragments_);
            for (const auto& commit : c.commits) {
                std::vector<std::string> prefixed;
                for (const std::string& p : commit) prefixed.push_back(prefix + p);
                commits.push_back(std::move(prefixed));
            }
        }
        const std::string refs = (root_ / "refs.py").string();
        for (Fragment& f : parsers::parse_with_registry(make_shared_string(refs), fixture::read_all(root_ / "refs.py"), test_requests::never_stops())) {
            fragments_.push_back(std::move(f));
        }
        // A fragment whose path leads out of the root through the link.
        fragments_.push_back(parsers::make_fragment(make_shared_string((root_ / "link" / "secret.py").string()), 1, 2,
                                                    "def leaked_secret():\n    return 'x'\n", FragmentKind::Function,
                                                    "leaked_secret"));
        count_fragment_tokens_leaf(fragments_);
        fixture::make_history(root_, commits);
    }

    [[nodiscard]] std::string root() const { return root_.string(); }
    [[nodiscard]] const fs::path& outside() const { return outside_; }
    [[nodiscard]] const std::vector<Fragment>& fragments() const { return fragments_; }

    [[nodiscard]] RequestPtr context() const {
        RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
        use_source(ctx->services, nullptr, root());
        return ctx;
    }

    [[nodiscard]] std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            if (e.is_regular_file() && e.path().string().find("/.git/") == std::string::npos) out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        out.push_back((root_ / "link" / "secret.py").string());
        out.push_back((root_ / "link" / "secret_test.py").string());
        return out;
    }

private:
    git::testing::TempDir dir_;
    fs::path root_;
    fs::path outside_;
    std::vector<Fragment> fragments_;
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

std::vector<BuilderPtr> all_registered() {
    std::vector<BuilderPtr> out;
    for (const BuilderFamily& family : builder_families()) {
        for (BuilderPtr& b : family.factory()) out.push_back(std::move(b));
    }
    return out;
}

EdgeDict build_in(const EdgeBuilder& b, const RequestPtr& ctx) {
    return b.build(corpus().fragments(), corpus().root(), ctx->stop, ctx->services).by_id(corpus().fragments());
}

TEST(EdgeContract, ConcurrentBuildsAreStateless) {
    const RequestPtr ctx = corpus().context();
    size_t total = 0;
    for (const BuilderPtr& b : all_registered()) {
        const std::vector<EdgeEntry> reference = sorted_edges(build_in(*b, ctx));
        total += reference.size();
        std::vector<std::vector<EdgeEntry>> results(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < results.size(); ++t) {
            threads.emplace_back([&, t] { results[t] = sorted_edges(build_in(*b, ctx)); });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) EXPECT_TRUE(r == reference) << b->name();
    }
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(ctx->stop.stopped());
}

TEST(EdgeContract, EdgesOnlyBetweenGivenFragments) {
    FragmentIdSet given;
    for (const Fragment& f : corpus().fragments()) given.insert(f.id);
    for (const BuilderPtr& b : all_registered()) {
        for (const auto& [key, weight] : build_in(*b, corpus().context())) {
            EXPECT_TRUE(given.contains(key.source) && given.contains(key.target))
                << b->name() << ": " << key.source.path_view() << " -> " << key.target.path_view();
            EXPECT_TRUE(weight > 0.0 && std::isfinite(weight)) << b->name();
        }
    }
}

TEST(EdgeContract, NoWorkAfterDeadlineOrCancellation) {
    for (const BuilderPtr& b : all_registered()) {
        auto late = std::make_shared<Request>(ResourceLimits::unlimited(),
                                                 std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                                 std::nullopt, std::nullopt, nullptr);
        EXPECT_TRUE(build_in(*b, late).empty()) << b->name();
        EXPECT_TRUE(late->stop.has_reason(LimitReason::Deadline)) << b->name();
        RequestPtr cancelled = corpus().context();
        cancelled->stop.cancel_state()->cancel();
        EXPECT_TRUE(build_in(*b, cancelled).empty()) << b->name();
    }
}

// Two requests side by side: the calling thread (and so every pool task it hands over) carries a live
// run while a builder builds for a cancelled one. The builder stops on the run it was given, and the live
// run records nothing.
TEST(EdgeContract, EachBuildStopsOnItsOwnRun) {
    const RequestPtr live = corpus().context();
    for (const BuilderPtr& b : all_registered()) {
        const RequestPtr cancelled = corpus().context();
        cancelled->stop.cancel_state()->cancel();
        EXPECT_TRUE(b->build(corpus().fragments(), corpus().root(), cancelled->stop, cancelled->services).empty()) << b->name();
    }
    EXPECT_TRUE(live->stop.reasons_snapshot().empty()) << "a cancelled request's stop is not the live one's";
    EXPECT_EQ(live->stop.edge_contributions(), 0u);
}

// Every fragment of the corpus repeated over shifted line ranges: each file holds many fragments of the same
// text, so every pairing of two fragment lists (names and their definers, a file and the files it imports)
// grows with the square of the copies. A copy starts right after the last line of the one before, so that the
// files stay as long as their copies (a builder that reads a file line by line reads that many lines).
std::vector<Fragment> product_shaped_fragments(size_t copies) {
    uint32_t lines = 0;
    for (const Fragment& f : corpus().fragments()) lines = std::max(lines, f.end_line());
    std::vector<Fragment> out;
    for (const Fragment& f : corpus().fragments()) {
        for (uint32_t c = 0; c < copies; ++c) {
            const uint32_t shift = c * lines;
            out.push_back(parsers::make_fragment(f.id.path, f.start_line() + shift, f.end_line() + shift,
                                                 std::string(f.content_view()), f.kind, f.symbol));
        }
    }
    count_fragment_tokens_leaf(out);
    return out;
}

// No builder overruns the edge-contribution budget by more than one charging stride: it charges its edges
// as it makes them and stops once the run's total passes the budget.
TEST(EdgeContract, BuildersKeepTheEdgeBudget) {
    const std::vector<Fragment> fragments = product_shaped_fragments(12);
    constexpr uint64_t BUDGET = 300;
    size_t limited_builders = 0;
    for (const BuilderPtr& b : all_registered()) {
        ResourceLimits limits = ResourceLimits::unlimited();
        limits.max_edge_contributions = BUDGET;
        RequestPtr ctx = new_request(limits, NO_LIMIT);
        use_source(ctx->services, nullptr, corpus().root());
        const size_t made = b->build(fragments, corpus().root(), ctx->stop, ctx->services).by_id(fragments).size();
        EXPECT_LE(made, BUDGET + EDGE_CHARGE_STRIDE + 64) << b->name();
        if (made > BUDGET + EDGE_CHARGE_STRIDE) {
            EXPECT_TRUE(ctx->stop.has_reason(LimitReason::EdgeContributionLimit)) << b->name();
        }
        if (ctx->stop.has_reason(LimitReason::EdgeContributionLimit)) ++limited_builders;
    }
    // The input does press on the budget.
    EXPECT_GE(limited_builders, 10u);
}

TEST(EdgeContract, ReadsStayInsideTheRoot) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, corpus().outside().c_str(), IN_OPEN | IN_ACCESS), 0);
    const std::vector<std::string> paths = corpus().paths();
    const std::vector<std::string> changed = {corpus().root() + "/refs.py", corpus().root() + "/link/secret.py"};
    for (const BuilderPtr& b : all_registered()) {
        const RequestPtr ctx = corpus().context();
        (void)build_in(*b, ctx);
        (void)b->discover_related_files(changed, paths, corpus().root(), nullptr, ctx->stop, ctx->services);
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        EXPECT_LE(n, 0) << b->name() << " opened a file outside the repository root";
    }
    // The watch does see a read through the link.
    std::ifstream through_link(corpus().root() + "/link/secret.py");
    alignas(inotify_event) char buffer[4096];
    EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
    ::close(fd);
}

TEST(EdgeContract, ConcurrentDriverRunsAgree) {
    auto run = [] {
        const RequestPtr ctx = corpus().context();
        return build_all_edges(corpus().fragments(), corpus().root(), false, ctx->stop, ctx->services);
    };
    const AssembledEdges reference = run();
    EXPECT_FALSE(reference.records.empty());
    std::vector<AssembledEdges> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) threads.emplace_back([&, t] { results[t] = run(); });
    for (auto& t : threads) t.join();
    for (const AssembledEdges& r : results) {
        EXPECT_EQ(r.nodes, reference.nodes);
        EXPECT_TRUE(r.records == reference.records);
        EXPECT_EQ(r.stats.emissions, reference.stats.emissions);
        EXPECT_EQ(r.stats.capped_nodes, reference.stats.capped_nodes);
        EXPECT_EQ(r.stats.edges_before_cap, reference.stats.edges_before_cap);
    }
}

}  // namespace
}  // namespace quarvel::edges
