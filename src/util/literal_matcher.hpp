// One matcher over many literal strings (Aho-Corasick): a single left-to-right pass over a text reports
// every occurrence of every pattern, overlapping and nested ones included, with ASCII letters matched
// without regard to case. Bytes outside ASCII match only themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::util {

struct LiteralOccurrence {
    size_t begin = 0;  // byte offsets into the searched text, [begin, end)
    size_t end = 0;
    uint32_t pattern = 0;  // index into the pattern list the matcher was built from
};

class LiteralMatcher {
public:
    // None when a pattern is empty or the automaton would exceed `max_states` states. An automaton of at
    // most `max_table_entries` transitions (states times the distinct pattern bytes, plus one) gets a full
    // transition table, one look-up per text byte; a larger one follows its failure links.
    [[nodiscard]] static std::optional<LiteralMatcher> build(std::span<const std::string> patterns,
                                                             size_t max_states = 4'000'000,
                                                             size_t max_table_entries = 1U << 21);

    // Calls `fn` for every occurrence, in order of end offset (ties: longer pattern first); `fn` returns
    // false to stop.
    template <class Fn>
    void for_each(std::string_view text, Fn&& fn) const {
        if (states_.empty()) return;
        if (table_.empty()) {
            uint32_t s = 0;
            for (size_t i = 0; i < text.size(); ++i) {
                s = step(s, fold(static_cast<uint8_t>(text[i])));
                if (!report(s, i + 1, fn)) return;
            }
            return;
        }
        // A table entry is the target's row start, with OUTPUT_BIT set when the target reports something.
        uint32_t row = 0;
        const uint32_t* table = table_.data();
        for (size_t i = 0; i < text.size(); ++i) {
            row = table[row + class_[static_cast<uint8_t>(text[i])]];
            if ((row & OUTPUT_BIT) != 0) {
                row &= ~OUTPUT_BIT;
                if (!report(row / classes_, i + 1, fn)) return;
            }
        }
    }
    [[nodiscard]] std::vector<LiteralOccurrence> find_all(std::string_view text) const;

private:
    struct State {
        uint32_t first_edge = 0;  // edges_[first_edge, first_edge + edge_count), sorted by byte
        uint32_t edge_count = 0;
        uint32_t fail = 0;
        uint32_t output_link = UINT32_MAX;  // nearest suffix state with an output, or none
        uint32_t first_output = UINT32_MAX;  // head of this state's own outputs in outputs_
    };
    struct Edge {
        uint8_t byte;
        uint32_t target;
    };
    struct Output {
        uint32_t pattern;
        uint32_t next;  // next output of the same state, UINT32_MAX at the end
    };
    std::vector<State> states_;
    std::vector<Edge> edges_;
    std::vector<Output> outputs_;
    std::vector<uint32_t> lengths_;
    std::array<uint32_t, 256> root_{};  // the root's move on each byte (0: stay at the root)
    // The full table, when built: the move of state s on byte b is table_[s * classes_ + class_[b]], where
    // class 0 stands for every byte no pattern holds (after case folding). A move is written as the
    // target's row start (target * classes_), with OUTPUT_BIT when the target or a suffix of it reports.
    std::array<uint8_t, 256> class_{};
    uint32_t classes_ = 0;
    std::vector<uint32_t> table_;

    static constexpr uint32_t NO_STATE = UINT32_MAX;
    static constexpr uint32_t OUTPUT_BIT = 1U << 31;

    [[nodiscard]] static uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c; }
    [[nodiscard]] uint32_t child(uint32_t state, uint8_t byte) const;
    [[nodiscard]] uint32_t step(uint32_t state, uint8_t byte) const;
    // Calls `fn` for each pattern ending at `end` in state `s` (its own, then its suffixes'); false when
    // `fn` said stop.
    template <class Fn>
    bool report(uint32_t s, size_t end, Fn& fn) const {
        for (uint32_t o = s; o != NO_STATE; o = states_[o].output_link) {
            for (uint32_t k = states_[o].first_output; k != NO_STATE; k = outputs_[k].next) {
                const uint32_t p = outputs_[k].pattern;
                if (!fn(LiteralOccurrence{end - lengths_[p], end, p})) return false;
            }
            if (o == 0) break;
        }
        return true;
    }
};

}  // namespace quarvel::util
