// The text-keyed facts cache: a text is read once while its entry lives, and a text that differs from a
// cached one in any byte, or only in its length, is read afresh rather than served the other's facts.
#include "facts/content_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarvel::facts {
namespace {

TEST(ContentCache, ReadsEachTextOnceAndNeverServesAnotherTextsFacts) {
    ContentCache<std::string> cache(1024);
    int reads = 0;
    const auto read = [&](std::string_view text) {
        ++reads;
        return std::string(text);
    };
    // Texts of one length that differ in one byte, in a whole word and in the zero-padded tail, and texts
    // that differ only by trailing zero bytes.
    std::vector<std::string> texts;
    const std::string base = "def handler(request):\n    return request.body\n";  // 46 bytes: 5 words + tail
    for (size_t at = 0; at < base.size(); ++at) {
        std::string t = base;
        t[at] = static_cast<char>(t[at] ^ 0x80);
        texts.push_back(t);
    }
    texts.push_back(base);
    texts.push_back(base + std::string(1, '\0'));
    texts.push_back(base + std::string(2, '\0'));
    texts.push_back(std::string(8, '\0'));
    texts.push_back(std::string(16, '\0'));
    texts.emplace_back();
    for (const std::string& t : texts) EXPECT_EQ(*cache.get(t, read), t);
    EXPECT_EQ(reads, static_cast<int>(texts.size()));
    for (const std::string& t : texts) EXPECT_EQ(*cache.get(t, read), t);
    EXPECT_EQ(reads, static_cast<int>(texts.size()));
    EXPECT_EQ(*cache.find(base), base);
    EXPECT_EQ(cache.find("not cached"), nullptr);
}

// The confirming hash sees a change in the top bit of two words that cancel out under a plain
// xor-and-multiply step per word.
TEST(ContentCache, ConfirmHashMixesEveryBitOfEveryWord) {
    std::string a(32, 'x');
    std::string b = a;
    b[7] = static_cast<char>(b[7] ^ 0x80);
    b[15] = static_cast<char>(b[15] ^ 0x80);
    EXPECT_NE(content_confirm_hash(a), content_confirm_hash(b));
    std::string c = a;
    c[7] = static_cast<char>(c[7] ^ 0x80);
    c[31] = static_cast<char>(c[31] ^ 0x80);
    EXPECT_NE(content_confirm_hash(a), content_confirm_hash(c));
    EXPECT_NE(content_confirm_hash(b), content_confirm_hash(c));
}

}  // namespace
}  // namespace quarvel::facts
