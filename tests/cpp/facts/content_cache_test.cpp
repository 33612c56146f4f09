// The text-keyed facts cache: a text is read once while its entry lives, and a text that differs from a
// cached one in any byte, or only in its length, is read afresh rather than served the other's facts.
#include "facts/content_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quarvel::facts {
namespace content_cache_test {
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

// Texts that share a key are told apart: each is read for itself, even when the other holds the key's entry.
TEST(ContentCache, TextsOnOneKeyAreEachReadForThemselves) {
    const util::text_cache_detail::ForcedKeyHash forced(+[](std::string_view) noexcept -> uint64_t { return 7; });
    ContentCache<std::string> cache(1024);
    const auto read = [](std::string_view text) { return std::string(text); };
    for (const char* text : {"import a\n", "import b\n", "import a\n", "import b\n"}) {
        EXPECT_EQ(*cache.get(text, read), text);
        EXPECT_EQ(*cache.find(text), text);
    }
}

}  // namespace
}  // namespace content_cache_test
}  // namespace quarvel::facts
