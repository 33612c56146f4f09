// The grammar table and the row a path selects.
#include "parsers/language_specs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quarvel {
namespace language_specs_test {
namespace {

// Pins the grammar table LANGUAGE_SPECS and the lookups that search it by name, extension or path.
// The tests first fix the table's size, its first and last rows and the leading dot of its
// extensions, then the hooks some rows carry, then the row a path leads to. A lookup answers with
// a pointer to a row, or null when nothing matches, so a name that leaves the table breaks the
// tests that dereference the result at once.
TEST(GrammarSpecs, TableShape) {
    std::set<std::string_view> names;
    for (const auto& spec : LANGUAGE_SPECS) {
        names.insert(spec.name);
        EXPECT_FALSE(spec.extensions.empty()) << spec.name;
        EXPECT_FALSE(spec.definition_kinds.empty()) << spec.name;
        for (auto ext : spec.extensions) EXPECT_EQ(ext.front(), '.') << spec.name;
    }
    // The set drops repeats, so this counts distinct names; a row under a new name needs 41 here.
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(LANGUAGE_SPECS.front().name, "python");
    EXPECT_EQ(LANGUAGE_SPECS.back().name, "make");
    const LanguageSpec* jsx = language_spec_by_name("jsx");
    const LanguageSpec* js = language_spec_by_name("javascript");
    ASSERT_TRUE(jsx && js);
    // With both ends given for each list, std::equal also compares length, so jsx needs the same
    // kinds in the same order as javascript.
    EXPECT_TRUE(std::equal(jsx->definition_kinds.begin(), jsx->definition_kinds.end(), js->definition_kinds.begin(),
                           js->definition_kinds.end()));
    EXPECT_TRUE(is_definition_kind(*language_spec_by_name("haskell"), "type_synomym"));
    EXPECT_FALSE(is_definition_kind(*js, "program"));
}

// Per-language walk behaviour hangs on the rows: the grammar a row is read with and its hooks.
TEST(GrammarSpecs, RowHooks) {
    EXPECT_EQ(language_spec_by_name("jsx")->grammar_source(), "javascript");
    EXPECT_EQ(language_spec_by_name("tsx")->grammar_source(), "tsx");
    const SyntaxHooks* kotlin = language_spec_by_name("kotlin")->hooks;
    ASSERT_NE(kotlin, nullptr);
    EXPECT_TRUE(kotlin->definition_name && kotlin->definition_label && kotlin->definition_end_line &&
                kotlin->skip_definition && kotlin->statement_list);
    const SyntaxHooks* dart = language_spec_by_name("dart")->hooks;
    ASSERT_NE(dart, nullptr);
    EXPECT_TRUE(dart->definition_name && dart->definition_end_line && dart->skip_definition);
    for (std::string_view name : {"html", "svelte"}) {
        const SyntaxHooks* hooks = language_spec_by_name(name)->hooks;
        ASSERT_NE(hooks, nullptr) << name;
        EXPECT_TRUE(hooks->embedded_blocks) << name;
    }
    size_t with_hooks = 0;
    for (const auto& spec : LANGUAGE_SPECS) with_hooks += spec.hooks != nullptr;
    // The four rows checked above already make up this total, so hooks on a fifth row fail here.
    EXPECT_EQ(with_hooks, 4u);
}

TEST(GrammarSpecs, RowForPath) {
    // Case is ignored (App.TSX), the last extension decides (x.d.ts is read as .ts), and a dot in
    // a directory name must not count, as in a/b.c/Makefile.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"src/app.py", "python"},      {"web/App.TSX", "tsx"},          {"lib/x.d.ts", "typescript"},
        {"inc/a.h", "c"},              {"inc/a.HPP", "cpp"},            {"styles/a.scss", "css"},
        {"site/App.vue", "html"},      {"infra/main.tf", "hcl"},        {"run.zsh", "bash"},
        {"R/stats.R", "r"},            {"Makefile", "make"},            {"GNUmakefile", "make"},
        {"rules.mk", "make"},          {"a/b.c/Makefile", "make"},      {"CMakeLists.txt", "cmake"},
        {"Gemfile", "ruby"},           {"Rakefile", "ruby"},            {"Vagrantfile", "ruby"},
        {".bashrc", "bash"},           {"ci/Jenkinsfile", "groovy"},    {"x/build.gradle", "groovy"},
        {"src/Foo.m", "objc"},
    };
    for (auto [path, name] : cases) {
        const LanguageSpec* spec = language_spec_for_path(path);
        ASSERT_NE(spec, nullptr) << path;
        EXPECT_EQ(spec->name, name) << path;
    }
    // Dockerfile and go.mod have a file language but no grammar, so they give null; .zshrc does
    // too, although run.zsh above gets bash.
    for (std::string_view path : {"README", "Dockerfile", ".zshrc", "go.mod", "notes.md", "data.toml", "", "a.",
                                  "site.docs/README"}) {
        EXPECT_EQ(language_spec_for_path(path), nullptr) << path;
    }
    EXPECT_EQ(language_spec_by_extension(".ts")->name, "typescript");
    EXPECT_EQ(language_spec_by_extension(""), nullptr);
}

}  // namespace
}  // namespace language_specs_test
}  // namespace quarvel
