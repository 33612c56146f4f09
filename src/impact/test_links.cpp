/*
 * Answers which test file covers a fragment, using only test texts and the reference graph. A
 * direct reference is tried first; failing that, the graph is walked backwards from the fragment
 * to its callers, and each caller gets the same direct test. The context object carries what the
 * questions share: the test fragments, a lazily built index from symbol names to the tests that
 * contain them, and the answers already given. The index only saves time, as lookups fall back to
 * scanning the texts when it is unavailable.
 */
#include "impact/test_links.hpp"

#include "impact/classify.hpp"
#include "util/literal_matcher.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {

// Keeps pointers to the test fragments, so the fragments must outlive the context and stay in
// place.
TestLinkContext::TestLinkContext(std::span<const Fragment> fragments, StopToken* run) : run_(run) {
    StringSet seen;
    for (const Fragment& f : fragments) {
        if (is_test_path(std::string(f.path()))) tests_.push_back(&f);
        if (!f.symbol) continue;
        const std::string_view base = base_name_of(*f.symbol);
        if (base.size() >= 3 && seen.emplace(base).second) bases_.emplace_back(base);
    }
}

void TestLinkContext::build_index() const {
    // Set before the work so that a build that gives up is not tried again. The early returns
    // leave the name map empty, and each lookup then reports null.
    indexed_ = true;
    if (tests_.empty()) return;
    std::optional<util::LiteralMatcher> matcher = util::LiteralMatcher::build(bases_);
    if (!matcher) return;  // too large an automaton: every lookup scans the texts
    std::vector<std::vector<uint32_t>> containing(bases_.size());
    for (uint32_t t = 0; t < tests_.size(); ++t) {
        if (!poll_run(run_, 0, 1)) return;  // stopped: leave the lookups to the scan
        const std::string_view text = tests_[t]->content_view();
        // The matcher ignores ASCII case; only occurrences with the base's exact bytes count.
        matcher->for_each(text, [&](const util::LiteralOccurrence& o) {
            std::vector<uint32_t>& holders = containing[o.pattern];
            // Texts are visited in rising order, so looking at the last entry is enough to keep
            // each list ascending and free of repeats.
            if (!holders.empty() && holders.back() == t) return true;
            const std::string& base = bases_[o.pattern];
            if (text.compare(o.begin, o.end - o.begin, base) == 0) holders.push_back(t);
            return true;
        });
    }
    // Filled only after all texts were read: an index from a stopped pass would wrongly claim that
    // the unread tests do not contain a name.
    base_index_.reserve(bases_.size());
    for (uint32_t b = 0; b < bases_.size(); ++b) base_index_.emplace(bases_[b], b);
    containing_ = std::move(containing);
}

const std::vector<uint32_t>* TestLinkContext::tests_containing(std::string_view base) const {
    if (!indexed_) build_index();
    auto it = base_index_.find(base);
    // Null means the index cannot answer, while a pointer to an empty list means that no test
    // contains the name.
    return it == base_index_.end() ? nullptr : &containing_[it->second];
}

const std::optional<TestLink>* TestLinkContext::remembered(const FragmentId& id) const {
    auto it = memo_.find(id);
    // There are three outcomes: null when the fragment was never asked about, a pointer to an
    // empty optional when no link was found, and a pointer to the link otherwise.
    return it == memo_.end() ? nullptr : &it->second;
}

void TestLinkContext::remember(const FragmentId& id, std::optional<TestLink> link) {
    memo_.insert_or_assign(id, std::move(link));
}

std::optional<std::string> direct_test_link(const TestLinkContext& tests, const Fragment& d,
                                            const ReachabilityContext& reach) {
    if (is_test_path(std::string(d.path()))) return std::string(d.path());
    if (!d.symbol) return std::nullopt;
    const std::string_view base = base_name_of(*d.symbol);
    // The same bound as in the constructor, which collects no shorter names.
    if (base.size() < 3) return std::nullopt;
    const std::span<const Fragment* const> all = tests.test_fragments();
    if (const std::vector<uint32_t>* holders = tests.tests_containing(base)) {
        for (uint32_t i : *holders) {
            if (!poll_run(tests.run(), 0, 1)) break;
            // Containing the name only makes a test a candidate; the reference check decides. The
            // first test in fragment order wins.
            if (fragment_references_definition(reach, *all[i], d)) return std::string(all[i]->path());
        }
        return std::nullopt;
    }
    for (const Fragment* t : all) {
        if (t->content_view().find(base) == std::string_view::npos) continue;
        if (!poll_run(tests.run(), 0, 1)) break;
        if (fragment_references_definition(reach, *t, d)) return std::string(t->path());
    }
    return std::nullopt;
}

// A breadth-first walk against the direction of the references, so a nearer caller's test is
// preferred to a farther one's.
std::optional<TestLink> static_test_links(TestLinkContext& tests, const Fragment& f, const FragmentGraph& graph,
                                          const FragmentIdMap<const Fragment*>& fragments_by_id,
                                          const ReachabilityContext& reach) {
    if (const std::optional<TestLink>* known = tests.remembered(f.id)) return *known;
    std::optional<TestLink> answer;
    if (std::optional<std::string> direct = direct_test_link(tests, f, reach)) {
        answer = TestLink{std::move(*direct), std::nullopt};
    } else if (graph.forward && !graph.node_index.empty()) {
        std::vector<const Fragment*> frontier = {&f};
        // Starting with the fragment itself keeps a reference cycle from leading the walk back to
        // it.
        FragmentIdSet visited = {f.id};
        for (unsigned hop = 0; hop < TEST_LINK_HOPS && !answer; ++hop) {
            std::vector<const Fragment*> next;
            for (const Fragment* x : frontier) {
                if (!poll_run(tests.run(), 0, 1)) break;
                auto node = graph.node_index.find(x->id);
                // A node beyond the reverse graph's count has no row to read.
                if (node == graph.node_index.end() || node->second >= graph.reverse.node_count) continue;
                for (uint32_t n : graph.reverse.row_targets(node->second)) {
                    if (n >= graph.nodes.size()) continue;
                    const FragmentId& nid = graph.nodes[n];
                    if (edge_category_between(graph, nid, x->id) != EdgeCategory::Semantic) continue;
                    const double forward = edge_weight_between(graph, nid, x->id).value_or(0.0);
                    const double backward = edge_weight_between(graph, x->id, nid).value_or(0.0);
                    // The edge must be strictly heavier from caller to callee than the other way,
                    // with a missing edge weighing 0. Weights of 0.9 and 0.4 pass, while 0.5 and
                    // 0.5 do not show a direction and are skipped.
                    if (!(forward > backward)) continue;
                    auto known = fragments_by_id.find(nid);
                    if (known == fragments_by_id.end() || !known->second) continue;
                    if (visited.contains(nid)) continue;
                    if (!fragment_references_definition(reach, *known->second, *x)) continue;
                    // Marked only after the reference check, so a candidate rejected for one
                    // frontier fragment can still be accepted through another.
                    visited.insert(nid);
                    next.push_back(known->second);
                }
            }
            for (const Fragment* n : next) {
                if (is_test_path(std::string(n->path()))) {
                    answer = TestLink{std::string(n->path()), std::nullopt};
                    break;
                }
                if (std::optional<std::string> direct = direct_test_link(tests, *n, reach)) {
                    // Names the caller the test refers to, not the steps between. If g calls the
                    // fragment, h calls g and a test references only h, the second hop returns
                    // that test with h.
                    answer = TestLink{std::move(*direct), n->symbol};
                    break;
                }
            }
            frontier = std::move(next);
        }
    }
    // The absence of a link is stored as well, which saves repeating the whole walk.
    tests.remember(f.id, answer);
    return answer;
}

}  // namespace quarvel::impact
