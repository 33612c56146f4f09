// The readers of the path rules of util/path_text across the layers: the parsers, the language table and the
// impact analysis read a path's extension, and the stale-path search normalises a relative path, as the rules
// say.
#include <gtest/gtest.h>

#include <string>

#include "impact/predicates.hpp"
#include "impact/stale_paths.hpp"
#include "parsers/config_parser.hpp"
#include "parsers/language_specs.hpp"
#include "parsers/markdown.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"

namespace quarvel {
namespace path_readers_test {
namespace {

// The readers of the rule: a dot-file named like an extension is no file of that kind, and the case of
// the extension never matters.
TEST(PathReaders, ExtensionReaders) {
    const parsers::MarkdownParser markdown;
    const parsers::ConfigParser config;
    EXPECT_TRUE(markdown.can_parse("docs/README.MD", ""));
    EXPECT_FALSE(markdown.can_parse("docs/.md", ""));
    EXPECT_FALSE(markdown.can_parse("a.md/README", ""));
    EXPECT_TRUE(config.can_parse("Cargo.TOML", ""));
    EXPECT_FALSE(config.can_parse(".toml", ""));

    EXPECT_EQ(language_spec_for_path(".py"), nullptr);
    EXPECT_EQ(language_spec_for_path("a.py/Makefile")->name, "make");
    // Only ASCII letters fold: an extension spelled with the Kelvin sign names no Kotlin file on any road.
    EXPECT_EQ(language_spec_for_path("lib/Main.\u212AT"), nullptr);
    EXPECT_EQ(language_spec_for_path("lib/Main.\u212At"), nullptr);
    EXPECT_EQ(language_spec_for_path("lib/Main.KT")->name, "kotlin");
    EXPECT_FALSE(language_for_file("lib/Main.\u212At").has_value());
    EXPECT_FALSE(util::has_binary_extension("clip.m\u212Av"));
    EXPECT_TRUE(util::has_binary_extension("clip.MKV"));

    EXPECT_FALSE(impact::is_kotlin_path("lib/Main.\u212AT"));
    EXPECT_TRUE(impact::is_kotlin_path("lib/Main.KT"));
    EXPECT_TRUE(impact::is_go_path("cmd/MAIN.GO"));
    EXPECT_FALSE(impact::is_go_path("go.mod"));
    EXPECT_TRUE(impact::has_code_extension("src/A.PY"));
    EXPECT_FALSE(impact::has_code_extension(".py"));
}

// The stale-path search normalises as the import resolver does, and repairs ill-formed UTF-8: the paths it
// compares with (changed, deleted and listed files) are repaired text already.
TEST(PathReaders, StalePathSearchNormalisesAsTheResolverDoes) {
    // A relative reference from a folder whose name is not UTF-8 names the deleted file beside it.
    const std::string text = "see ./old.txt";
    const impact::TokenReference ref{text, 4, text.size(), "d\xFF/ref.md", nullptr};
    EXPECT_EQ(impact::match_stale_path_reference(ref, "d\xEF\xBF\xBD/old.txt"), impact::StaleMatchKind::RelativePath);
}

}  // namespace
}  // namespace path_readers_test
}  // namespace quarvel
