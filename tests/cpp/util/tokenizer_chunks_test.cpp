// Long pieces are merged chunk by chunk where no token can span, and unsplittable long chunks with the
// lean structure: both give exactly the counts of merging the whole piece at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/tokenizer.hpp"

namespace quarvel {
namespace {

using tokenizer_detail::O200kTokenizer;

TEST(TokenizerChunks, EveryMergeRoadGivesTheSameCount) {
    auto tok = tokenizer_detail::shared_tokenizer();
    ASSERT_TRUE(tok.ok());
    const O200kTokenizer& t = *tok.value();
    const std::vector<std::string> cjk = {"\xe7\x9a\x84", "\xe4\xb8\x80", "\xe6\x98\xaf", "\xe4\xb8\x8d",
                                          "\xe4\xba\x86", "\xe4\xba\xba", "\xe6\x88\x91", "\xe5\x9c\xa8",
                                          "\xe5\x93\x88", "\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97"};
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::string>> pieces;
    auto repeat = [](const std::string& unit, size_t bytes) {
        std::string s;
        while (s.size() + unit.size() <= bytes) s += unit;
        return s;
    };
    pieces.emplace_back("phrase", repeat("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe6\xb5\x8b\xe8\xaf\x95", 90000));
    pieces.emplace_back("one character", repeat("\xe5\x93\x88", 90000));
    pieces.emplace_back("ascii run", repeat("a", 70000));
    std::string random_cjk, random_lower;
    while (random_cjk.size() < 120000) random_cjk += cjk[rng() % cjk.size()];
    while (random_lower.size() < 60000) random_lower += static_cast<char>('a' + rng() % 26);
    pieces.emplace_back("random cjk", random_cjk);
    pieces.emplace_back("random lower", random_lower);
    for (const auto& [name, piece] : pieces) {
        const uint64_t whole = t.count_piece_by(piece, O200kTokenizer::Merge::Whole);
        EXPECT_EQ(t.count_piece_by(piece, O200kTokenizer::Merge::Chunked), whole) << name;
        EXPECT_EQ(t.count_piece_by(piece, O200kTokenizer::Merge::Lean), whole) << name;
        // The pre-tokenizer keeps each of these one piece.
        EXPECT_EQ(count_tokens_o200k(piece).value(), whole) << name;
    }
}

}  // namespace
}  // namespace quarvel
