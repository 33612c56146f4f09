/*
 * Finds many literal patterns in one pass over a text with an Aho-Corasick automaton. build puts
 * the folded patterns into a trie, flattens it into arrays, adds failure and output links breadth
 * first and, if the size allows, derives a full transition table from them. Without the table,
 * step finds the next state through child and the failure links. State 0 is the root, meaning that
 * no pattern is under way.
 */
#include "util/literal_matcher.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace quarvel::util {
namespace {

// Stands for "no state" or "no output"; 0 cannot, being the root's number and a valid output
// index.
constexpr uint32_t NONE = UINT32_MAX;

}  // namespace

// Fails on an empty pattern or when the trie would need more than max_states states. Exceeding
// max_table_entries is no failure: the matcher is then returned without the table.
std::optional<LiteralMatcher> LiteralMatcher::build(std::span<const std::string> patterns, size_t max_states,
                                                    size_t max_table_entries) {
    // The trie, with growable edge lists while it is built.
    std::vector<std::vector<std::pair<uint8_t, uint32_t>>> trie(1);
    // Patterns ending at each state, grown in step with trie so that one index serves both.
    std::vector<std::vector<uint32_t>> own(1);
    LiteralMatcher m;
    m.lengths_.reserve(patterns.size());
    for (uint32_t p = 0; p < patterns.size(); ++p) {
        const std::string& pattern = patterns[p];
        // An empty pattern would end at the root and so match at every position.
        if (pattern.empty()) return std::nullopt;
        uint32_t s = 0;
        for (const char ch : pattern) {
            // Edges carry folded bytes, so patterns that differ only in folding share a path.
            const uint8_t c = fold(static_cast<uint8_t>(ch));
            auto& edges = trie[s];
            auto it = std::find_if(edges.begin(), edges.end(), [c](const auto& e) { return e.first == c; });
            if (it != edges.end()) {
                s = it->second;
                continue;
            }
            // The root counts too: with max_states 4, "abc" just fits, and adding "abd" fails.
            if (trie.size() >= max_states) return std::nullopt;
            const auto next = static_cast<uint32_t>(trie.size());
            // The edge is added before trie grows, because growing may move the lists and leave
            // the reference edges dangling.
            edges.emplace_back(c, next);
            trie.emplace_back();
            own.emplace_back();
            s = next;
        }
        // Duplicate patterns end at the same state, and each keeps its own index.
        own[s].push_back(p);
        m.lengths_.push_back(static_cast<uint32_t>(pattern.size()));
    }

    m.states_.resize(trie.size());
    for (uint32_t s = 0; s < trie.size(); ++s) {
        auto& edges = trie[s];
        // child searches these edges by halving, which needs them sorted by byte.
        std::sort(edges.begin(), edges.end());
        m.states_[s].first_edge = static_cast<uint32_t>(m.edges_.size());
        m.states_[s].edge_count = static_cast<uint32_t>(edges.size());
        for (const auto& [c, t] : edges) m.edges_.push_back(Edge{c, t});
        // Each output is put in front of the state's chain, so going backwards makes the chain
        // read in pattern order: for patterns 2 and 5, 5 goes in first and 2 becomes the head.
        for (auto it = own[s].rbegin(); it != own[s].rend(); ++it) {
            m.outputs_.push_back(Output{*it, m.states_[s].first_output});
            m.states_[s].first_output = static_cast<uint32_t>(m.outputs_.size() - 1);
        }
    }

    // Failure and output links, breadth first (the order is kept for the full table).
    std::vector<uint32_t> breadth_first;
    breadth_first.reserve(m.states_.size());
    std::deque<uint32_t> queue;
    // States one byte deep can only fall back to the root.
    for (uint32_t e = 0; e < m.states_[0].edge_count; ++e) {
        const uint32_t t = m.edges_[m.states_[0].first_edge + e].target;
        m.states_[t].fail = 0;
        queue.push_back(t);
    }
    while (!queue.empty()) {
        const uint32_t s = queue.front();
        queue.pop_front();
        breadth_first.push_back(s);
        const State& st = m.states_[s];
        for (uint32_t e = 0; e < st.edge_count; ++e) {
            const Edge edge = m.edges_[st.first_edge + e];
            uint32_t f = st.fail;
            uint32_t target = NONE;
            // Looks for the longest proper suffix that is also a trie path. With "he" and "she",
            // the state for "sh" fails to "h"; on "e" that state has a child, so "she" fails to
            // "he".
            while (true) {
                target = m.child(f, edge.byte);
                if (target != NONE || f == 0) break;
                f = m.states_[f].fail;
            }
            State& next = m.states_[edge.target];
            next.fail = (target != NONE && target != edge.target) ? target : 0;
            const State& fs = m.states_[next.fail];
            // Points to the nearest state down the failure chain that has outputs, skipping silent
            // ones: reaching "she" thus also leads to "he". The failure state is shallower, so its
            // own link is already set.
            next.output_link = fs.first_output != NONE ? next.fail : fs.output_link;
            queue.push_back(edge.target);
        }
    }
    // A byte that starts no pattern stays at the root, which gives step a final answer.
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t t = m.child(0, static_cast<uint8_t>(b));
        m.root_[b] = t == NONE ? 0 : t;
    }

    // The full table: a state's move on a byte is its child, else its failure state's move (settled
    // earlier, being shallower).
    std::array<bool, 256> used{};
    for (const Edge& e : m.edges_) used[e.byte] = true;
    // Class 0 is kept for bytes that occur in no pattern, so counting starts at 1.
    uint32_t classes = 1;
    for (uint32_t b = 0; b < 256; ++b)
        if (used[b]) ++classes;
    // The product is taken in 64 bits so that it cannot wrap, and is kept below OUTPUT_BIT so that
    // row starts leave that bit free.
    if (static_cast<uint64_t>(m.states_.size()) * classes <= std::min<uint64_t>(max_table_entries, OUTPUT_BIT - 1)) {
        std::array<uint8_t, 256> class_of_folded{};
        uint32_t next_class = 1;
        for (uint32_t b = 0; b < 256; ++b)
            if (used[b]) class_of_folded[b] = static_cast<uint8_t>(next_class++);
        // Raw bytes are mapped through fold here, so a table lookup needs no folding of its own.
        for (uint32_t b = 0; b < 256; ++b) m.class_[b] = class_of_folded[fold(static_cast<uint8_t>(b))];
        m.classes_ = classes;
        m.table_.assign(m.states_.size() * classes, 0);
        for (uint32_t b = 0; b < 256; ++b) {
            if (used[b]) m.table_[class_of_folded[b]] = m.root_[b];
        }
        // The failure row must be complete before it is copied, which breadth-first order ensures.
        // The state's own edges then overwrite the copy: "sh" inherits the row of "h" but sends
        // "e" to "she".
        for (const uint32_t s : breadth_first) {
            uint32_t* row = m.table_.data() + static_cast<size_t>(s) * classes;
            const uint32_t* fail_row = m.table_.data() + static_cast<size_t>(m.states_[s].fail) * classes;
            std::copy(fail_row, fail_row + classes, row);
            const State& st = m.states_[s];
            for (uint32_t e = 0; e < st.edge_count; ++e) {
                const Edge edge = m.edges_[st.first_edge + e];
                row[class_of_folded[edge.byte]] = edge.target;
            }
        }
        // Targets become row starts, flagged when they report.
        for (uint32_t& t : m.table_) {
            // Must come last, since the copying above works with plain state numbers. With 4
            // classes, state 5 becomes 20, the start of its row, plus the flag if it or its
            // failure chain reports a match.
            const State& target = m.states_[t];
            const bool reports = target.first_output != NONE || target.output_link != NONE;
            t = t * classes | (reports ? OUTPUT_BIT : 0);
        }
    }
    return m;
}

uint32_t LiteralMatcher::child(uint32_t state, uint8_t byte) const {
    const State& st = states_[state];
    const Edge* begin = edges_.data() + st.first_edge;
    const Edge* end = begin + st.edge_count;
    const Edge* it = std::lower_bound(begin, end, byte, [](const Edge& e, uint8_t b) { return e.byte < b; });
    return (it != end && it->byte == byte) ? it->target : NONE;
}

// Expects a folded byte, as the edges hold only those. Each failure link leads to a shallower
// state, so the loop ends at a child or at the root.
uint32_t LiteralMatcher::step(uint32_t state, uint8_t byte) const {
    while (state != 0) {
        const uint32_t t = child(state, byte);
        if (t != NONE) return t;
        state = states_[state].fail;
    }
    return root_[byte];
}

// Collects what for_each reports; the callback returns true for every occurrence.
std::vector<LiteralOccurrence> LiteralMatcher::find_all(std::string_view text) const {
    std::vector<LiteralOccurrence> out;
    for_each(text, [&](const LiteralOccurrence& o) {
        out.push_back(o);
        return true;
    });
    return out;
}

}  // namespace quarvel::util
