// The caches of what was computed from a text: a find is a hit only for the exact text in the same scope,
// even when different texts share one key.
#include "util/text_keyed_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/stable_hash.hpp"

namespace quarvel::util {
namespace text_keyed_cache_test {
namespace {

uint64_t one_key_for_all(std::string_view) noexcept { return 42; }

TEST(TextKeyedCache, TextsOnOneKeyNeverGetEachOthersEntry) {
    const text_cache_detail::ForcedKeyHash forced(&one_key_for_all);
    struct Row {
        std::string stored, stored_scope, asked, asked_scope;
        bool hit;
    };
    const std::vector<Row> rows = {
        {"int x; // one\n", "c", "int x; // one\n", "c", true},
        {"int x; // one\n", "c", "int x; // two\n", "c", false},      // same length, one byte apart
        {"int x; // one\n", "c", "int x; // one\n\n", "c", false},    // a longer text
        {"int x; // one\n", "c", "int x; // one\n", "cpp", false},    // the same text in another scope
        {"int x; // one\n", "", "int x; // one\n", "c", false},       // no scope against a scope
        {"abc", "", "abc", "", true},
        {"abc", "", std::string("abc\0", 4), "", false},             // a trailing zero byte
        {"", "", std::string(1, '\0'), "", false},
        {"", "", "", "", true},
    };
    for (const Row& row : rows) {
        TextKeyedCache<std::string> cache(16);
        cache.store(row.stored, "value of " + row.stored, row.stored_scope);
        const std::optional<std::string> found = cache.find(row.asked, row.asked_scope);
        EXPECT_EQ(found.has_value(), row.hit) << row.stored << " / " << row.asked << " in " << row.asked_scope;
        EXPECT_EQ(found.value_or("value of " + row.stored), "value of " + row.stored);
    }
}

TEST(TextKeyedCache, KeysAreStableHashesCombinedWithTheScope) {
    EXPECT_EQ(text_cache_detail::text_key("", "x"), stable_hash64("x"));
    EXPECT_NE(text_cache_detail::text_key("python", "x"), text_cache_detail::text_key("javascript", "x"));
    {
        const text_cache_detail::ForcedKeyHash forced(&one_key_for_all);
        EXPECT_EQ(text_cache_detail::text_key("", "x"), 42u);
        EXPECT_EQ(text_cache_detail::text_key("python", "x"), text_cache_detail::text_key("python", "y"));
    }
    EXPECT_EQ(text_cache_detail::text_key("", "x"), stable_hash64("x"));
}

// The confirming hash sees a change in the top bit of two words that cancel out under a plain
// xor-and-multiply step per word.
TEST(TextKeyedCache, ConfirmHashMixesEveryBitOfEveryWord) {
    std::string a(32, 'x');
    std::string b = a;
    b[7] = static_cast<char>(b[7] ^ 0x80);
    b[15] = static_cast<char>(b[15] ^ 0x80);
    EXPECT_NE(text_confirm_hash(a), text_confirm_hash(b));
    std::string c = a;
    c[7] = static_cast<char>(c[7] ^ 0x80);
    c[31] = static_cast<char>(c[31] ^ 0x80);
    EXPECT_NE(text_confirm_hash(a), text_confirm_hash(c));
    EXPECT_NE(text_confirm_hash(b), text_confirm_hash(c));
}

// Two texts of one length made to fold alike from the well-known start (the second word undoes the first
// word's difference) and put on one key: the cache still tells them apart, since its fold starts elsewhere.
TEST(TextKeyedCache, TextsMadeToCollideUnderTheKnownStartStayApart) {
    const auto step = [](uint64_t h, uint64_t word) {
        h ^= word;
        h *= 0x9fb21c651e98df25ULL;
        return h ^ (h >> 29);
    };
    const auto text_of = [](uint64_t first, uint64_t second) {
        std::string text(16, '\0');
        for (int j = 0; j < 8; ++j) {
            text[j] = static_cast<char>(first >> (8 * j));
            text[8 + j] = static_cast<char>(second >> (8 * j));
        }
        return text;
    };
    const uint64_t w1 = 0x2020666564202020ULL, w2 = 0x0a7373617020203aULL;
    const uint64_t w1b = w1 ^ 0x0100;
    const uint64_t w2b = w2 ^ step(STABLE_FOLD_START, w1) ^ step(STABLE_FOLD_START, w1b);
    const std::string a = text_of(w1, w2), b = text_of(w1b, w2b);
    ASSERT_NE(a, b);
    ASSERT_EQ(stable_hash64_pair(a).second, stable_hash64_pair(b).second);

    const text_cache_detail::ForcedKeyHash forced(&one_key_for_all);
    TextKeyedCache<int> cache(16);
    cache.store(a, 1, "python");
    EXPECT_EQ(cache.find(a, "python"), 1);
    EXPECT_FALSE(cache.find(b, "python"));
}

// The one-pass hashes are the two hashes taken apart: the key is stable_hash64 (pinned values: it is the
// same in every process) and the confirming hash the word fold, for every tail length and across words; a
// find or store by hashes is the same as one by the text, the forced key hash included.
TEST(TextKeyedCache, OnePassHashesEqualTheSeparateOnes) {
    EXPECT_EQ(stable_hash64(""), 0x47700b258c2784abULL);
    EXPECT_EQ(stable_hash64("quarvel"), 0x9d6849366b9505b0ULL);
    const auto fold = [](std::string_view text, uint64_t start = text_cache_detail::confirm_start()) {
        uint64_t h = start;
        for (size_t i = 0; i < text.size(); i += 8) {
            uint64_t word = 0;
            for (size_t j = 0; j < 8 && i + j < text.size(); ++j)
                word |= uint64_t{static_cast<unsigned char>(text[i + j])} << (8 * j);
            h ^= word;
            h *= 0x9fb21c651e98df25ULL;
            h ^= h >> 29;
        }
        return h;
    };
    std::string text;
    for (size_t n = 0; n <= 70; ++n) {
        const StableHashPair pair = stable_hash64_pair(text);
        EXPECT_EQ(pair.first, stable_hash64(text)) << n;
        EXPECT_EQ(pair.second, fold(text, STABLE_FOLD_START)) << n;
        EXPECT_EQ(text_confirm_hash(text), fold(text)) << n;
        const TextHashes hashes = text_hashes(text, "python");
        EXPECT_EQ(hashes.key, text_cache_detail::text_key("python", text)) << n;
        EXPECT_EQ(hashes.length, n);
        text.push_back(static_cast<char>(n * 37 + 11));
    }

    TextKeyedCache<int> cache(16);
    cache.store(text_hashes("def f(): pass\n", "python"), 1, "python");
    EXPECT_EQ(cache.find("def f(): pass\n", "python"), 1);
    EXPECT_EQ(cache.find(text_hashes("def f(): pass\n", "python"), "python"), 1);
    EXPECT_FALSE(cache.find(text_hashes("def g(): pass\n", "python"), "python"));
    const text_cache_detail::ForcedKeyHash forced(&one_key_for_all);
    EXPECT_EQ(text_hashes("x").key, 42u);
    EXPECT_FALSE(cache.find(text_hashes("def g(): pass\n", "python"), "python"));
}

}  // namespace
}  // namespace text_keyed_cache_test
}  // namespace quarvel::util
