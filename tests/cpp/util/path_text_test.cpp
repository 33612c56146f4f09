#include "util/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "util/languages.hpp"
#include "util/path_compare.hpp"

namespace quarvel {
namespace path_text_test {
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
        {"x/../", ""},                {"./", ""},                {"a.b/.", ".b"},
        {"dir//x.Go/./", ".go"},      {"lib.rs//", ".rs"},       {"a/.././b.C", ".c"},
        // A '.' in a directory name is no extension.
        {"a.d/Makefile", ""},         {"site.docs/README", ""},
        // ASCII letters only are lower-cased: the Kelvin sign is no 'k', the dotted capital I no 'i'.
        {"Main.\u212AT", ".\u212At"}, {"SCHEMA.\u0130", ".\u0130"}, {"x.\u212At", ".\u212At"},
        {"caf\u00C9.\u00C9T", ".\u00C9t"},
        // Invalid UTF-8 is replaced before lower-casing.
        {"x.P\xFF", ".p\xEF\xBF\xBD"},
    };
    for (auto [path, want] : table) EXPECT_EQ(util::lowercase_dot_extension(path), want) << path;
}

// The file name and its stem follow the extension's dot rules: the stem is what the extension leaves of the
// name, so a name never splits into a stem and an extension that disagree.
TEST(PathText, FileNameAndStem) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> name;
        std::string_view stem;
    } cases[] = {
        {"a/b.c/Makefile", "Makefile", "Makefile"}, {"a//b//", "b", "b"},          {".", std::nullopt, ""},
        {"src/Foo.test.ts", "Foo.test.ts", "Foo.test"}, {".bashrc", ".bashrc", ".bashrc"}, {"notes.", "notes.", "notes"},
        {"a/..", std::nullopt, ""},                 {"/", std::nullopt, ""},       {"", std::nullopt, ""},
        {"./x/./Y.Tar.GZ/.", "Y.Tar.GZ", "Y.Tar"},  {"d/caf\xE9.txt", "caf\xE9.txt", "caf\xE9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::last_normal_component(c.path), c.name) << c.path;
        EXPECT_EQ(util::file_stem(c.path), c.stem) << c.path;
        const std::string ext = util::lowercase_dot_extension(c.path);
        if (c.name) {
            EXPECT_EQ(c.name->size(), c.stem.size() + ext.size()) << c.path;
        }
    }
}

// The parent directory is the path up to its last component, trailing separators ignored. The rows marked
// differ from cutting the text at its last '/' (the rule of the private copies this helper replaced); no path
// git lists has such a spelling, so the copies' callers answer as before.
TEST(PathText, ParentDirectory) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> parent;
    } cases[] = {
        {"a/b/c.py", "a/b"}, {"a.py", ""},        {"/repo/a.py", "/repo"}, {"./a", "."},
        {"a/./b", "a/."},    {"a/..", "a"},       {"", std::nullopt},      {"/", std::nullopt},
        {"//", std::nullopt},
        // Unlike a cut at the last '/':
        {"a/b/", "a"},       {"a//b", "a"},       {"a/b//", "a"},          {"/a.py", "/"},
        {"//a", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::parent_directory(c.path), c.parent) << c.path;
        EXPECT_EQ(util::directory_of(c.path), c.parent.value_or("")) << c.path;
    }
    // A path as git lists it (relative, single separators, no trailing one): the parent and the file name are
    // the text before and after its last '/'.
    for (std::string_view path : {"a.py", "src/a.py", "src/pkg/__init__.py", "d\xE9/x", ".github/workflows/ci.yml"}) {
        const size_t slash = path.rfind('/');
        const std::string_view before = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        const std::string_view after = slash == std::string_view::npos ? path : path.substr(slash + 1);
        EXPECT_EQ(util::directory_of(path), before) << path;
        EXPECT_EQ(util::last_normal_component(path), after) << path;
    }
}

TEST(PathText, Ancestors) {
    using V = std::vector<std::string>;
    EXPECT_EQ(util::path_ancestors("name"), V{});
    EXPECT_EQ(util::path_ancestors("a/b/c"), (V{"a/b", "a"}));
    EXPECT_EQ(util::path_ancestors("a/b/c.txt"), (V{"a/b", "a"}));
}

// The import resolver and the stale-path search normalise with one rule, and both repair ill-formed UTF-8:
// the paths they compare with (changed, deleted and listed files) are repaired text already.
TEST(PathText, NormalizeRelativePath) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"./src/../lib/./a", "lib/a"}, {"../x", "x"},       {"/abs/p", "abs/p"}, {"", ""},
        {"a//b/", "a/b"},              {"a/b/../../..", ""}, {"/a/./b//../c/", "a/c"},
        {"d\xFF/e", "d\xEF\xBF\xBD/e"}, {"\xC3/\xA9", "\xEF\xBF\xBD/\xEF\xBF\xBD"},
    };
    for (auto [path, want] : table) EXPECT_EQ(util::normalize_relative_path(path), want) << path;
}

// Paths are equal as paths when their components are: the edge builders, discovery and the hook's
// repository roots compare with this one rule.
TEST(PathText, SamePath) {
    struct Case {
        std::string_view a, b;
        bool same, a_starts_with_b;
    } cases[] = {
        {"a//b/./c", "a/b/c", true, true},   {"/r/a/", "/r/a", true, true},  {"/r/a", "r/a", false, false},
        {"./a", "a", false, false},          {"a/b", "a/c", false, false},    {"a/b/c", "a/b", false, true},
        {"a/bc", "a/b", false, false},       {"/r/x/../a", "/r/a", false, false}, {"", "", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(same_path(c.a, c.b), path_key(c.a) == path_key(c.b)) << c.a << " " << c.b;
        EXPECT_EQ(path_starts_with(c.a, c.b), c.a_starts_with_b) << c.a << " " << c.b;
    }
}

// A path's key and order follow its components, whether it is written in its key's form or not.
TEST(PathText, PathKeyAndOrderFollowTheComponents) {
    const std::pair<std::string_view, std::string_view> keys[] = {
        {"a/b", "a/b"},   {"/r/a", "/r/a"}, {"./a", "./a"},   {".", "."},       {"", ""},
        {"/", "/"},       {"a/./b", "a/b"}, {"/./a", "/a"},   {"./.", "."},     {"a/", "a"},
        {"//a", "/a"},    {"a//b", "a/b"},  {"a/..", "a/.."}, {".//a/.", "./a"}, {"/r/./", "/r"},
    };
    std::vector<std::string_view> paths;
    for (auto [path, key] : keys) {
        EXPECT_EQ(path_key(path), key) << path;
        paths.push_back(path);
    }
    for (std::string_view a : paths) {
        for (std::string_view b : paths) {
            const auto ca = util::walker_components(a);
            const auto cb = util::walker_components(b);
            EXPECT_EQ(path_order_less(a, b), std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end()))
                << a << " < " << b;
        }
    }
    EXPECT_TRUE(path_order_less("a/b", "a-b")) << "a component before a longer one it begins";
    EXPECT_TRUE(path_order_less("a/\xC3\xA9", "a/\xFF")) << "bytes compared unsigned";
}

}  // namespace
}  // namespace path_text_test
}  // namespace quarvel
