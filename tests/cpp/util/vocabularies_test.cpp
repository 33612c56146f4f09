/*
 * Pins the contents of the extension sets and stop lists, so that adding or dropping an entry
 * makes a size check fail until the number here is changed as well. Alongside the sizes it samples
 * individual members and checks how the lists relate, both where they must stay apart and where
 * they may overlap.
 */
#include "util/vocabularies.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace vocabularies_test {
namespace {

TEST(Vocabularies, ExtensionSets) {
    EXPECT_EQ(CODE_EXTENSIONS().size(), 84u);
    EXPECT_EQ(C_FAMILY_EXTENSIONS().size(), 14u);
    EXPECT_EQ(JVM_EXTENSIONS().size(), 5u);
    EXPECT_EQ(JS_TS_EXTENSIONS().size(), 8u);
    EXPECT_EQ(DOTNET_EXTENSIONS().size(), 4u);
    EXPECT_EQ(OTHER_CODE_EXTENSIONS().size(), 29u);
    // The five family sizes above add up to 60, so the families alone cannot supply all 84 code
    // extensions.
    for (auto e : {".m", ".mm", ".h", ".vue", ".svelte", ".dart", ".kts", ".psd1", ".phps", ".fsx", ".tpp"})
        EXPECT_TRUE(CODE_EXTENSIONS().contains(e)) << e;
    // ".PY" and "py" must miss, since lookup neither folds case nor adds the dot.
    for (auto e : {".md", ".yaml", ".json", ".txt", ".PY", "py", ".", ""}) EXPECT_FALSE(CODE_EXTENSIONS().contains(e)) << e;
    EXPECT_TRUE(CONFIG_EXTENSIONS().contains(".properties"));
    EXPECT_TRUE(DOC_EXTENSIONS().contains(".adoc"));
    for (const auto* set : {&DOC_EXTENSIONS(), &CONFIG_EXTENSIONS()})
        for (auto e : *set) EXPECT_FALSE(CODE_EXTENSIONS().contains(e)) << e;
    // Members are lower case with a leading dot.
    for (auto e : CODE_EXTENSIONS()) {
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[0], '.');
        for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
    }
    // Equal addresses show that the accessor returns one lasting object instead of building a set
    // per call.
    EXPECT_EQ(&CODE_EXTENSIONS(), &CODE_EXTENSIONS());
}

TEST(Vocabularies, StopLists) {
    EXPECT_EQ(ENGLISH_STOP_WORDS().size(), 107u);
    EXPECT_EQ(CODE_STOP_TOKENS().size(), 53u);
    for (auto w : {"class", "function", "type"}) {
        EXPECT_TRUE(ENGLISH_STOP_WORDS().contains(std::string_view(w))) << w;
        EXPECT_TRUE(CODE_STOP_TOKENS().contains(w)) << w;
    }
    EXPECT_TRUE(CODE_STOP_TOKENS().contains("self"));
    // Neither stop list contains the other: "self" is only in the code list, "heading" only in the
    // English one.
    EXPECT_FALSE(ENGLISH_STOP_WORDS().contains(std::string_view("self")));
    EXPECT_TRUE(ENGLISH_STOP_WORDS().contains(std::string_view("heading")));
    EXPECT_FALSE(CODE_STOP_TOKENS().contains("heading"));
    EXPECT_TRUE(ENGLISH_STOP_WORDS().contains(std::string_view("you")));
    EXPECT_TRUE(CODE_STOP_TOKENS().contains("any"));
}

}  // namespace
}  // namespace vocabularies_test
}  // namespace quarvel
