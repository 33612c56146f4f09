// How C and C++ text defines, declares and qualifies a name, as the removed-name search reads it.
#include <gtest/gtest.h>

#include "impact/predicates.hpp"
#include "impact/removed_binding.hpp"

namespace quarvel::impact {
namespace removed_binding_test {
namespace {

struct DefinitionCase {
    const char* code;
    bool macro;
    bool internal;
    bool external;
};

TEST(ImpactRemovedBinding, DefinitionsOfANameAtFileScope) {
    const DefinitionCase cases[] = {
        {"int log_at(int level);\n", false, false, false},
        {"int log_at(int level) {\n    return level;\n}\n", false, false, true},
        {"int\nlog_at(int level)\n{\n    return level;\n}\n", false, false, true},
        {"static inline int log_at(int level) {\n    return level;\n}\n", false, true, false},
        {"static int\nlog_at(int level) {\n    return level;\n}\n", false, true, false},
        {"#define log_at(level, ...) other(level)\n", true, false, false},
        {"#  define log_at other_log\n", true, false, false},
        {"#define log_atx(level) (level)\n", false, false, false},
        {"#include <x.h>\nint log_at(int level) __attribute__((cold)) {\n    return 0;\n}\n", false, false, true},
        {"namespace a {\nint log_at(int level) {\n    return level;\n}\n}\n", false, false, true},
        {"extern \"C\" {\nint log_at(int level) {\n    return level;\n}\n}\n", false, false, true},
        // Members, calls inside bodies, qualified definitions and variables define no free function.
        {"struct sink {\n    int (*log_at)(int level);\n};\n", false, false, false},
        {"int run(void) {\n    if (log_at(3)) {\n        return 1;\n    }\n    return 0;\n}\n", false, false, false},
        {"int Sink::log_at(int level) {\n    return level;\n}\n", false, false, false},
        {"int log_at = 3;\n", false, false, false},
    };
    for (const DefinitionCase& c : cases) {
        const CNameDefinitions found = c_name_definitions(c.code, "log_at");
        EXPECT_EQ(found.macro, c.macro) << c.code;
        EXPECT_EQ(found.internal_function, c.internal) << c.code;
        EXPECT_EQ(found.external_function, c.external) << c.code;
    }
}

TEST(ImpactRemovedBinding, VariablesAndFunctionHeadsOfAName) {
    const std::pair<const char*, bool> variables[] = {
        {"int log_at = 3;", true},          {"struct s *log_at;", true},       {"int f(int log_at) {", true},
        {"char log_at[8];", true},          {"int (*log_at)(int);", true},     {"return log_at;", false},
        {"x = log_at;", false},             {"log_at(3);", false},             {"int y = log_at(3);", false},
        {"if (a == log_at) {", false},      {"t.log_at = 1;", false},          {"#define X log_at;", false},
    };
    for (const auto& [code, declares] : variables) EXPECT_EQ(c_declares_variable(code, "log_at"), declares) << code;

    const std::pair<const char*, bool> heads[] = {
        {"int log_at(int level);", true},
        {"double log_at(double f) const {", true},
        {"static int log_at(int level,", true},
        {"virtual int log_at(int) = 0;", true},
        {"return log_at(3);", false},
        {"x = log_at(3);", false},
        {"    log_at(3);", false},
        {"co_await log_at(3);", false},
        {"int y = other(log_at(3));", false},
    };
    for (const auto& [line, head] : heads) {
        const std::string_view text = line;
        EXPECT_EQ(c_declares_function(text, text.find("log_at"), "log_at"), head) << line;
    }
}

TEST(ImpactRemovedBinding, QualifiersAndScopes) {
    struct Case {
        const char* line;
        COccurrence where;
        const char* qualifier;
    };
    const Case cases[] = {
        {"return run(1);", COccurrence::Plain, ""},
        {"return a::run(1);", COccurrence::Qualified, "a"},
        {"return ::run(1);", COccurrence::Qualified, ""},
        {"return Box<int>::run(1);", COccurrence::Qualified, "Box"},
        {"return w.run(1);", COccurrence::Member, ""},
        {"return w->run(1);", COccurrence::Member, ""},
        {"return w -> run(1);", COccurrence::Member, ""},
    };
    for (const Case& c : cases) {
        const std::string_view line = c.line;
        std::string qualifier = "stale";
        EXPECT_EQ(c_occurrence(line, line.find("run"), qualifier), c.where) << c.line;
        EXPECT_EQ(qualifier, c.qualifier) << c.line;
    }

    const std::string code = "namespace a {\nnamespace b::c {\nint run() {\n    return 1;\n}\n}\nstruct S {\n};\n}\nint x;\n";
    EXPECT_EQ(c_namespaces_at(code, 3), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c_namespaces_at(code, 7), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(c_namespaces_at(code, 10).empty());

    EXPECT_EQ(c_head_qualifier("double Shape::scaled(double f) const {", "scaled"), "Shape");
    EXPECT_EQ(c_head_qualifier("double scaled(double f) {", "scaled"), std::nullopt);
    EXPECT_EQ(c_head_qualifier("Box::Box(int v) : v_(v) {", "Box"), std::nullopt);
}

TEST(ImpactRemovedBinding, WhereAnUnqualifiedNameIsLookedUp) {
    const std::string code =
        "#include \"alt.hpp\"\n"                        // 1
        "using namespace top;\n"                         // 2
        "namespace a::b {\n"                             // 3
        "int f() {\n"                                    // 4
        "    using namespace alt;\n"                     // 5
        "    return run(1);\n"                           // 6
        "}\n"                                            // 7
        "int g() {\n"                                    // 8
        "    using c::d::run;\n"                         // 9
        "    return run(2);\n"                           // 10
        "}\n"                                            // 11
        "}\n"                                            // 12
        "int h() { using other::walk; return run(3); }\n";  // 13
    struct Case {
        uint32_t line;
        std::vector<std::string> scope;
        bool reaches;
    };
    const Case cases[] = {
        {6, {"alt"}, true},       {6, {"a"}, true},          {6, {"a", "b"}, true},  {6, {}, true},
        {6, {"top"}, true},       {6, {"c", "d"}, false},    {6, {"b"}, false},      {10, {"c", "d"}, true},
        {10, {"alt"}, false},     {10, {"x", "c", "d"}, true}, {13, {"a"}, false},   {13, {"other"}, false},
        {13, {"top"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c_lookup_at(code, c.line, "run").reaches(c.scope), c.reaches) << c.line << " " << c.scope.size();
    EXPECT_EQ(c_name_definitions("namespace a {\nint run(int x) {\n    return x;\n}\n}\nint run() {\n}\n", "run")
                  .external_lines,
              (std::vector<uint32_t>{2, 6}));
}

TEST(ImpactRemovedBinding, TheBracketThatClosesOne) {
    struct Case {
        const char* text;
        size_t open;
        size_t after;  // npos: the text ends first
    };
    constexpr size_t npos = std::string_view::npos;
    const Case cases[] = {
        {"f(a, g(b)) {", 1, 10},
        {"new Node<K, Map<K, V>>()", 8, 22},
        {"{ if (x) { y(); } }", 0, 19},
        {"a[i[0]] = 1;", 1, 7},
        {"int f(int a,\n      int b) const;", 5, 25},
        {"f(a, (b)", 1, npos},
        {"(", 0, npos},
    };
    for (const Case& c : cases) EXPECT_EQ(after_matching_bracket(c.text, c.open), c.after) << c.text;
}

}  // namespace
}  // namespace removed_binding_test
}  // namespace quarvel::impact
