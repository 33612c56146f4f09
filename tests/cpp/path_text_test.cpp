#include "util/path_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "impact/predicates.hpp"
#include "parsers/config_parser.hpp"
#include "parsers/language_specs.hpp"
#include "parsers/markdown.hpp"

namespace quarvel {
namespace {

// Every stage classifies a file by this one extension rule, so the parsers, the grammar table, the edge
// builders and the impact analysis agree on what kind of file a path names.
TEST(PathText, LowercaseDotExtension) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"x/Y.TSX", ".tsx"},          {"archive.tar.gz", ".gz"}, {"Dockerfile.prod", ".prod"},
        {"dir/Logo.PNG", ".png"},     {"site.docs/README.MD", ".md"}, {"dir/Makefile", ""},
        {"notes.", "."},              {"dir/Main.JAVA/", ".java"}, {"./src/./a.PY", ".py"},
        {"README", ""},               {".gitignore", ""},        {"dir/.md", ""},
        {"a/b/..", ""},               {"", ""},                  {"/", ""},
        // A '.' in a directory name is no extension.
        {"a.d/Makefile", ""},         {"site.docs/README", ""},
        // Full Unicode lower-casing: the Kelvin sign lower-cases to 'k'.
        {"Main.\u212AT", ".kt"},      {"SCHEMA.\u0130", ".i\u0307"},
        // Invalid UTF-8 is replaced before lower-casing.
        {"x.P\xFF", ".p\xEF\xBF\xBD"},
    };
    for (auto [path, want] : table) EXPECT_EQ(util::lowercase_dot_extension(path), want) << path;
}

// The readers of the rule: a dot-file named like an extension is no file of that kind, and the case of
// the extension never matters.
TEST(PathText, ExtensionReaders) {
    const parsers::MarkdownParser markdown;
    const parsers::ConfigParser config;
    EXPECT_TRUE(markdown.can_parse("docs/README.MD", ""));
    EXPECT_FALSE(markdown.can_parse("docs/.md", ""));
    EXPECT_FALSE(markdown.can_parse("a.md/README", ""));
    EXPECT_TRUE(config.can_parse("Cargo.TOML", ""));
    EXPECT_FALSE(config.can_parse(".toml", ""));

    EXPECT_EQ(language_spec_for_path(".py"), nullptr);
    EXPECT_EQ(language_spec_for_path("a.py/Makefile")->name, "make");
    EXPECT_EQ(language_spec_for_path("lib/Main.\u212AT")->name, "kotlin");

    EXPECT_TRUE(impact::is_kotlin_path("lib/Main.\u212AT"));
    EXPECT_TRUE(impact::is_go_path("cmd/MAIN.GO"));
    EXPECT_FALSE(impact::is_go_path("go.mod"));
    EXPECT_TRUE(impact::has_code_extension("src/A.PY"));
    EXPECT_FALSE(impact::has_code_extension(".py"));
}

}  // namespace
}  // namespace quarvel
