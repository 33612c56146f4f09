/*
 * Checks the small text rules that impact analysis uses to read paths, symbols, annotations,
 * imports and single lines. Most tests run a table of inputs through one function, with near
 * misses beside the matches so that a rule made too loose fails as well. The functions are called
 * on plain strings and need no files or set-up, so the tests do not depend on each other or on
 * their order.
 */
#include "impact/vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::impact {
namespace vocabulary_test {
namespace {

TEST(ImpactVocabulary, RuntimeFamilies) {
    // A name without an extension and one with an unknown extension both give the empty family.
    const std::pair<const char*, const char*> cases[] = {
        {"src/App.kt", "jvm"}, {"Main.java", "jvm"},  {"Program.cs", "dotnet"}, {"View.m", "native"},
        {"x.cpp", "native"},   {"a.py", "python"},    {"App.vue", "js"},        {"index.tsx", "js"},
        {"main.go", "go"},     {"LICENSE", ""},       {"notes.unknownext", ""},
    };
    for (const auto& [path, family] : cases) EXPECT_EQ(runtime_family(path), family) << path;
}

TEST(ImpactVocabulary, LabelledLists) {
    const std::vector<std::string> three{"a", "b", "c"};
    struct Case {
        std::vector<std::string> items;
        size_t limit;
        uint64_t extra;
        const char* expected;
    };
    // The last line adds the items cut by the limit to the extra count: three items with limit 2
    // leave one, plus extra 1 makes "and 2 more". With no items and no extra, not even the label
    // is written.
    const Case cases[] = {
        {three, 2, 1, "Callers:\n  - a\n  - b\n  - and 2 more\n"},
        {three, 5, 0, "Callers:\n  - a\n  - b\n  - c\n"},
        {{}, 3, 4, "Callers:\n  - and 4 more\n"},
        {three, 0, 0, "Callers:\n  - and 3 more\n"},
        {{}, 3, 0, ""},
    };
    for (const Case& c : cases) {
        // The text already there shows that the list is appended and the string not cleared.
        std::string out = "x";
        write_labelled_list(out, "Callers:", c.items, c.limit, c.extra);
        EXPECT_EQ(out, std::string("x") + c.expected);
    }
}

TEST(ImpactVocabulary, SymbolHeadsAndAnnotations) {
    EXPECT_EQ(symbol_head("Map[K, V]"), "Map");
    EXPECT_EQ(symbol_head("Plain"), "Plain");
    EXPECT_EQ(symbol_head("[x]"), "");

    AnnotationNames names("  @Override\r\n@org.springframework.web.bind.annotation.GetMapping(\"/x\")\n\n"
                          "public void run() {\n@Late\n");
    EXPECT_EQ(names.next(), "Override");
    EXPECT_EQ(names.next(), "GetMapping");
    // The declaration line ends the reading, so @Late after it is not returned, and a further call
    // still gives nothing.
    EXPECT_EQ(names.next(), std::nullopt);
    EXPECT_EQ(names.next(), std::nullopt);
    AnnotationNames bare("@\n@Tag x\n");
    // A lone @ yields an empty name, which is not the end: the next call goes on to Tag.
    EXPECT_EQ(bare.next(), "");
    EXPECT_EQ(bare.next(), "Tag");
}

TEST(ImpactVocabulary, FrameworkImports) {
    struct Case {
        const char* text;
        const char* name;
        bool expected;
    };
    // A wildcard import covers any name, and an aliased one is matched by its original name. The
    // package must be a known one, and the last part must equal the name, so MyService does not
    // stand for Service.
    const Case cases[] = {
        {"import org.springframework.stereotype.Service;\n", "Service", true},
        {"  import org.springframework.stereotype.Service\n", "Service", true},
        {"import jakarta.ws.rs.*;\n", "Anything", true},
        {"import com.example.stereotype.Service;\n", "Service", false},
        {"import static org.springframework.stereotype.Service.x;\n", "x", false},
        {"import org.springframework.stereotype.MyService;\n", "Service", false},
        {"import io.quarkus.runtime.Startup as S\n", "Startup", true},
    };
    for (const Case& c : cases) EXPECT_EQ(imports_framework_name(c.text, c.name), c.expected) << c.text;
}

TEST(ImpactVocabulary, PathComponentsAndPatterns) {
    const StringSet names{"billing", "main", "java"};
    EXPECT_TRUE(any_path_component_matches(names, "services/Billing/api.py"));
    // Both main and java are in the set and in the path, yet such layout directories do not count
    // as a match.
    EXPECT_FALSE(any_path_component_matches(names, "src/main/java/App.java"));
    EXPECT_FALSE(any_path_component_matches(StringSet{"a"}, "a/b.py"));

    for (const char* line : {"  name: string;", "readonly id?: number", "**kwargs,", "count = 3"})
        EXPECT_TRUE(member_line_pattern().is_match(line)) << line;
    for (const char* line : {"  return x", "foo(bar)"}) EXPECT_FALSE(member_line_pattern().is_match(line)) << line;
    for (const char* line : {"  label?: string", "size: number = 4", "flag = true"})
        EXPECT_TRUE(defaulted_line_pattern().is_match(line)) << line;
    for (const char* line : {"  label: string", "x == y"}) EXPECT_FALSE(defaulted_line_pattern().is_match(line)) << line;

    // Backticks and the comma stay outside the tokens, and runs of only dashes or dots give none.
    const std::string text = "see `docs/old-guide.md`, then ./run.sh -- ...";
    std::vector<std::string> tokens;
    for (const util::Match& m : path_token_pattern().find_all(text)) tokens.emplace_back(m.str(text));
    EXPECT_EQ(tokens, (std::vector<std::string>{"see", "docs/old-guide.md", "then", "./run.sh"}));
}

}  // namespace
}  // namespace vocabulary_test
}  // namespace quarvel::impact
