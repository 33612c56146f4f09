// The one language table: every extension and file name the file language knew answers as before, each
// grammar parses the extensions it parsed before, and the named extension sets are views of the table.
#include "util/language_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "parsers/language_specs.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel {
namespace language_table_test {
namespace {

// Holds the language table to fixed listings written out as text. The listings are split into
// triples of text, language key and grammar key, kept in static vectors, and each triple is put
// through the language lookups and the grammar lookups, which must agree with it. Further tests
// compare the named and marked extension sets with word lists, check extensions that have a row
// but no file language, and follow the links between rows, ids, keys and grammars. A change to the
// table therefore needs the matching listing, and often a count, changed with it.
struct Triple {
    std::string text;     // an extension or a file name
    std::string key;      // its file-language key
    std::string grammar;  // the grammar key of the row that parses it; "-" for none
};

// "a b c; d e f; ..." as triples.
std::vector<Triple> triples(std::string_view listing) {
    std::vector<Triple> out;
    while (!listing.empty()) {
        // Without a semicolon find gives npos, which the minimum turns into the remaining length,
        // so a last item with no semicolon is still taken whole.
        const size_t semi = std::min(listing.find(';'), listing.size());
        const std::string_view item = listing.substr(0, semi);
        // Steps past the semicolon but never past the end. For "a b c; d e f" the first pass has
        // semi 5 and removes 6 characters; the second has semi 6 and removes 6, not 7, which
        // empties the listing and ends the loop. The item taken before stays valid, since only the
        // view's start moves.
        listing.remove_prefix(std::min(semi + 1, listing.size()));
        const std::vector<std::string_view> words = split_ascii_white_space(item);
        // A stretch of blanks between two semicolons is no entry and is passed over without a
        // failure.
        if (words.empty()) continue;
        // A malformed item is reported with its text and then left out, so the words are not
        // indexed out of range and the size check of the calling test fails as well.
        EXPECT_EQ(words.size(), 3u) << item;
        if (words.size() == 3) out.push_back({std::string(words[0]), std::string(words[1]), std::string(words[2])});
    }
    return out;
}

// Every extension of the file-language table, its key and the grammar that parses it.
const std::vector<Triple>& listed_extensions() {
    // Adjacent literals join with nothing between them, so each has to end in a semicolon. Without
    // the one after the .ts entry, its grammar and the next extension would fuse into
    // "typescript.mts" and the item would have five words. The vector is built on the first call
    // and shared after that, so a malformed entry is reported in whichever test calls first.
    static const std::vector<Triple> rows = triples(
        ".py python python; .pyw python python; .pyi python python; .js javascript javascript;"
        ".mjs javascript javascript; .cjs javascript javascript; .jsx jsx jsx; .ts typescript typescript;"
        ".mts typescript typescript; .cts typescript typescript; .tsx tsx tsx; .json json json;"
        ".yaml yaml yaml; .yml yaml yaml; .toml toml -; .md markdown -;"
        ".markdown markdown -; .mdx markdown -; .html html html; .htm html html;"
        ".css css css; .scss scss css; .less less css; .xml xml -;"
        ".svg xml -; .sh bash bash; .bash bash bash; .ksh bash bash;"
        ".zsh zsh bash; .fish fish -; .ps1 powershell -; .psm1 powershell -;"
        ".psd1 powershell -; .bat batch -; .cmd batch -; .c c c;"
        ".h c c; .cpp cpp cpp; .cc cpp cpp; .cxx cpp cpp;"
        ".hpp cpp cpp; .hh cpp cpp; .hxx cpp cpp; .c++ cpp cpp;"
        ".h++ cpp cpp; .ipp cpp cpp; .tpp cpp cpp; .cs csharp c_sharp;"
        ".fs fsharp -; .fsi fsharp -; .fsx fsharp -; .java java java;"
        ".kt kotlin kotlin; .kts kotlin kotlin; .scala scala scala; .sc scala scala;"
        ".go go go; .rs rust rust; .rb ruby ruby; .rake ruby ruby;"
        ".gemspec ruby ruby; .php php php; .phtml php php; .php3 php php;"
        ".php4 php php; .php5 php php; .php7 php php; .phps php php;"
        ".swift swift swift; .m objectivec objc; .mm objectivec objc; .r r r;"
        ".lua lua lua; .pl perl -; .pm perl -; .t perl -;"
        ".ex elixir elixir; .exs elixir elixir; .erl erlang erlang; .hrl erlang erlang;"
        ".hs haskell haskell; .lhs haskell haskell; .ml ocaml ocaml; .mli ocaml ocaml;"
        ".clj clojure clojure; .cljs clojure clojure; .cljc clojure clojure; .sql sql -;"
        ".graphql graphql graphql; .gql graphql graphql; .proto protobuf -; .dockerfile dockerfile -;"
        ".tf terraform hcl; .hcl hcl hcl; .vim vim -; .el elisp -;"
        ".lisp lisp -; .scm scheme -; .rkt racket -; .zig zig zig;"
        ".nim nim -; .v v -; .sv systemverilog -; .vhd vhdl -;"
        ".vhdl vhdl -; .d d -; .dart dart dart; .groovy groovy groovy;"
        ".gradle groovy groovy; .jl julia julia; .ini ini -; .cfg ini -;"
        ".conf ini -; .properties properties -; .ada ada -; .pas pascal -;"
        ".f90 fortran -; .f95 fortran -; .cob cobol -; .asm asm -;"
        ".s asm -; .adoc asciidoc -; .tex latex -; .latex latex -;"
        ".sty latex -; .cls latex -; .bst latex -; .dtx latex -;"
        ".rst rst -; .txt text -; .log text -; .diff diff -;"
        ".patch diff -; .vue vue html; .svelte svelte svelte; .bib bibtex -;"
        ".nix nix nix; .prisma prisma prisma; .bzl bazel -; .j2 jinja -;"
        ".jinja jinja -; .jinja2 jinja -; .cmake cmake cmake; .mk make make;");
    return rows;
}

// Every file name of the file-name table, its key and the grammar that parses a file of that name.
const std::vector<Triple>& listed_file_names() {
    // The names are written in lower case. A whole name wins over its extension: cmakelists.txt is
    // cmake here although .txt is text in the listing above. Some entries, such as package.json,
    // give the same answer as their extension would.
    static const std::vector<Triple> rows = triples(
        "makefile makefile make; gnumakefile makefile make; dockerfile dockerfile -; containerfile dockerfile -;"
        "vagrantfile ruby ruby; gemfile ruby ruby; rakefile ruby ruby; guardfile ruby ruby;"
        "brewfile ruby ruby; podfile ruby ruby; cmakelists.txt cmake cmake; justfile just -;"
        ".bashrc bash bash; .bash_profile bash bash; .bash_aliases bash bash; .zshrc zsh -;"
        ".zshenv zsh -; .zprofile zsh -; .profile bash bash; .gitconfig gitconfig -;"
        "jenkinsfile groovy groovy; flake.lock json json; .gitattributes gitattributes -; .gitignore gitignore -;"
        ".dockerignore gitignore -; .quarvelignore gitignore -; .env dotenv -; .editorconfig editorconfig -;"
        ".npmrc ini -; .yarnrc yaml yaml; .prettierrc json json; .eslintrc json json;"
        "package.json json json; tsconfig.json json json; composer.json json json; cargo.toml toml -;"
        "pyproject.toml toml -; go.mod gomod -; go.sum gosum -; requirements.txt text -;"
        "pipfile toml -; procfile text -; build.bazel bazel -; workspace.bazel bazel -;");
    return rows;
}

TEST(LanguageTable, EveryListedExtensionKeepsItsLanguageAndGrammar) {
    // Stops the test if an entry was lost or added in the listing, since the loop below could not
    // notice an entry that is not there.
    ASSERT_EQ(listed_extensions().size(), 144u);
    for (const Triple& t : listed_extensions()) {
        EXPECT_EQ(language_for_extension(t.text), std::optional<std::string_view>(t.key)) << t.text;
        // The stem File keeps the text an extension; put directly after the slash it would be a
        // file name, which has its own listing.
        EXPECT_EQ(get_language_for_file("src/File" + t.text), std::optional<std::string>(t.key)) << t.text;
        const LanguageSpec* spec = language_spec_by_extension(t.text);
        // The dash in the listing stands for a null row, so an extension that gains a grammar
        // fails here just as one that loses it does.
        EXPECT_EQ(spec ? std::string(spec->name) : "-", t.grammar) << t.text;
        const auto hit = find_extension(t.text);
        // Has to be an ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(hit.has_value()) << t.text;
        EXPECT_TRUE(hit->extension->named) << t.text;
        EXPECT_EQ(hit->language->key, t.key) << t.text;
    }
    // Each grammar row lists exactly the named extensions it parses.
    size_t parsed = 0;
    for (const LanguageSpec& spec : LANGUAGE_SPECS) {
        for (std::string_view e : spec.extensions) {
            ++parsed;
            // Compares addresses, not names. The lookup can return one row per extension, so an
            // extension listed in two grammar rows fails for one of them.
            EXPECT_EQ(language_spec_by_extension(e), &spec) << e;
        }
    }
    // Counts the listed extensions that have a grammar. An extension added to a grammar row but
    // not to the listing raises only the other count, and the two no longer match.
    size_t expected_parsed = 0;
    for (const Triple& t : listed_extensions()) expected_parsed += t.grammar != "-";
    EXPECT_EQ(parsed, expected_parsed);
}

TEST(LanguageTable, EveryListedFileNameKeepsItsLanguageAndGrammar) {
    ASSERT_EQ(listed_file_names().size(), 44u);
    for (const Triple& t : listed_file_names()) {
        // This lookup takes the bare name, while the two below get a path and have to drop the
        // directory first.
        EXPECT_EQ(language_for_file_name(t.text), std::optional<std::string_view>(t.key)) << t.text;
        EXPECT_EQ(get_language_for_file("dir/" + t.text), std::optional<std::string>(t.key)) << t.text;
        const LanguageSpec* spec = language_spec_for_path("dir/" + t.text);
        EXPECT_EQ(spec ? std::string(spec->name) : "-", t.grammar) << t.text;
    }
}

// Where one extension has a file language and a grammar of two names, or the grammar of another language,
// its one row says both.
TEST(LanguageTable, OneRowNamesTheLanguageAndItsGrammar) {
    // Each case is an extension, then the language key and the grammar key its row must give. The
    // pairs for .mk and .hcl hold one name twice: the two keys may be equal, but neither can be
    // derived from the other, as .cs with csharp and c_sharp shows.
    const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> cases[] = {
        {".cs", {"csharp", "c_sharp"}}, {".m", {"objectivec", "objc"}}, {".tf", {"terraform", "hcl"}},
        {".vue", {"vue", "html"}},      {".zsh", {"zsh", "bash"}},       {".scss", {"scss", "css"}},
        {".less", {"less", "css"}},     {".mk", {"make", "make"}},       {".hcl", {"hcl", "hcl"}},
    };
    for (const auto& [ext, want] : cases) {
        const LanguageRow* row = named_extension_language(ext);
        ASSERT_NE(row, nullptr) << ext;
        EXPECT_EQ(row->key, want.first) << ext;
        // Rows without a grammar hold null here, so this has to stop the test before the key is
        // read.
        ASSERT_NE(row->grammar, nullptr) << ext;
        EXPECT_EQ(row->grammar->key, want.second) << ext;
    }
    // "Makefile" is the makefile language read with the make grammar; ".zshrc" is zsh read with nothing.
    EXPECT_EQ(file_name_language("makefile")->grammar, language(LanguageId::make).grammar);
    // The zsh row does carry a grammar, bash, which .zsh files are read with. This flag is
    // separate from it and is false for the row, in line with the dash for .zshrc in the listing
    // of file names.
    EXPECT_FALSE(file_name_language(".zshrc")->names_parsed);
}

// Extensions that only some readers know sit unnamed in their language's row: the file language does not
// name them and no grammar parses them, but the readers that ask for their language find them.
TEST(LanguageTable, UnnamedExtensionsBelongToTheirLanguage) {
    const std::pair<std::string_view, LanguageId> cases[] = {
        {".rmd", LanguageId::r},          {".edn", LanguageId::clojure},
        {".nims", LanguageId::nim},       {".tfvars", LanguageId::terraform},
        {".bazel", LanguageId::bazel},    {".mak", LanguageId::make},
        {".make", LanguageId::make},      {".sass", LanguageId::sass},
        {".vb", LanguageId::visual_basic}, {".csproj", LanguageId::msbuild_project},
        {".fsproj", LanguageId::msbuild_project}, {".sln", LanguageId::solution},
        {".tpl", LanguageId::go_template}, {".graphqls", LanguageId::graphql_schema},
        {".avsc", LanguageId::avro_schema}, {".csv", LanguageId::csv},
        {".jsonl", LanguageId::json_lines}, {".tsv", LanguageId::csv},
        {".pug", LanguageId::pug},        {".coffee", LanguageId::coffeescript},
        {".haml", LanguageId::haml},      {".png", LanguageId::binary},
    };
    for (const auto& [ext, id] : cases) {
        // The lookup is given the languages to look in. So .rmd is found when r is asked for,
        // while the general lookups below find nothing for the same text.
        EXPECT_TRUE(extension_of(ext, {id})) << ext;
        EXPECT_EQ(named_extension_language(ext), nullptr) << ext;
        // The stem report is not a listed file name, so only the extension could give an answer.
        EXPECT_EQ(get_language_for_file("a/report" + std::string(ext)), std::nullopt) << ext;
        EXPECT_EQ(language_spec_for_path("a/report" + std::string(ext)), nullptr) << ext;
    }
    // The mixed case of Report.Rmd still matches the lower-case .rmd. The second check uses the
    // same path with another language, which shows that the ids passed in decide the result.
    EXPECT_TRUE(util::path_of("R/Report.Rmd", {LanguageId::r}));
    EXPECT_FALSE(util::path_of("R/Report.Rmd", {LanguageId::python}));
    // Every extension sits in one row: the rows' extensions are distinct.
    std::set<std::string_view> seen;
    // The second part of what insert returns is false for a text already present, so an extension
    // that sits in two rows, or twice in one, is reported by name.
    for (const LanguageRow& row : language_rows()) {
        for (const Extension& e : row.extensions) EXPECT_TRUE(seen.insert(e.text).second) << e.text;
    }
}

// The returned views point into the listing, not into the split result, so the listing must
// outlive the set; the callers pass string literals, which do.
std::set<std::string_view> words(std::string_view listing) {
    std::set<std::string_view> out;
    for (std::string_view w : split_ascii_white_space(listing)) out.insert(w);
    return out;
}

// Copying into an ordered set lets the checks ignore the order in which the table lists its
// extensions.
std::set<std::string_view> members(const StaticStrSet& set) { return {set.begin(), set.end()}; }

// The same for a mark. Because a set drops repeats, an extension that came twice in the marked
// list would not show up here.
std::set<std::string_view> marked(Mark mark) {
    const auto& list = extensions_with(mark);
    return {list.begin(), list.end()};
}

// The named sets are views of the table with exactly the members they are listed with.
TEST(LanguageTable, NamedSetsAreViewsOfTheTable) {
    EXPECT_EQ(members(JAVA_EXTENSIONS()), words(".java"));
    EXPECT_EQ(members(JS_EXTENSIONS()), words(".js .jsx .mjs .cjs"));
    EXPECT_EQ(members(CPP_EXTENSIONS()), words(".cpp .hpp .cc .hh .cxx .hxx .c++ .h++ .ipp .tpp"));
    EXPECT_EQ(members(C_EXTENSIONS()), words(".c .h"));
    // Takes only part of the markdown language: .markdown and .mdx share its key but are not
    // members.
    EXPECT_EQ(members(DOC_EXTENSIONS()), words(".md .rst .txt .adoc"));
    EXPECT_EQ(members(PHP_EXTENSIONS()), words(".php .phtml .php3 .php4 .php5 .php7 .phps"));
    EXPECT_EQ(members(CSHARP_EXTENSIONS()), words(".cs"));
    EXPECT_EQ(members(SHELL_EXTENSIONS()), words(".sh .bash .zsh .ksh .fish .ps1 .psm1 .psd1"));
    EXPECT_EQ(members(GO_EXTENSIONS()), words(".go"));
    EXPECT_EQ(members(CONFIG_EXTENSIONS()), words(".yaml .yml .json .toml .ini .cfg .conf .xml .properties"));
    EXPECT_EQ(members(RUBY_EXTENSIONS()), words(".rb .rake .gemspec"));
    // Here too a language may be present only in part: .clj is a member without .cljs, .erl
    // without .hrl, and .vhd without .vhdl.
    EXPECT_EQ(members(OTHER_CODE_EXTENSIONS()),
              words(".lua .r .jl .pl .pm .ex .exs .erl .hs .clj .lisp .ml .mli .nim .v .zig .d .ada .pas .f90 "
                    ".f95 .cob .asm .s .vhd .sv .vue .svelte .dart"));
    EXPECT_EQ(members(TS_EXTENSIONS()), words(".ts .tsx .mts .cts"));
    EXPECT_EQ(members(SCALA_EXTENSIONS()), words(".scala .sc"));
    EXPECT_EQ(members(RUST_EXTENSIONS()), words(".rs"));
    EXPECT_EQ(members(FSHARP_EXTENSIONS()), words(".fs .fsi .fsx"));
    EXPECT_EQ(members(PYTHON_EXTENSIONS()), words(".py .pyi .pyw"));
    EXPECT_EQ(members(SWIFT_EXTENSIONS()), words(".swift"));
    EXPECT_EQ(members(KOTLIN_EXTENSIONS()), words(".kt .kts"));
    // Joins the java, scala and kotlin sets. Groovy stays out of it, although .groovy carries the
    // jvm_test_names mark below.
    EXPECT_EQ(members(JVM_EXTENSIONS()), words(".java .scala .sc .kt .kts"));
    EXPECT_EQ(members(C_FAMILY_EXTENSIONS()), words(".c .h .cpp .hpp .cc .hh .cxx .hxx .c++ .h++ .ipp .tpp .m .mm"));
    EXPECT_EQ(members(JS_TS_EXTENSIONS()), words(".js .jsx .mjs .cjs .ts .tsx .mts .cts"));
    EXPECT_EQ(members(DOTNET_EXTENSIONS()), words(".cs .fs .fsi .fsx"));
    std::set<std::string_view> code;
    // Pointers let the loop go through the sets without copying them. Sets such as the scala or
    // typescript one are missing from the list because a wider set named here already contains
    // them.
    for (const auto* set : {&GO_EXTENSIONS(), &JVM_EXTENSIONS(), &PHP_EXTENSIONS(), &RUBY_EXTENSIONS(),
                            &RUST_EXTENSIONS(), &JS_TS_EXTENSIONS(), &SHELL_EXTENSIONS(), &SWIFT_EXTENSIONS(),
                            &DOTNET_EXTENSIONS(), &PYTHON_EXTENSIONS(), &C_FAMILY_EXTENSIONS(),
                            &OTHER_CODE_EXTENSIONS()}) {
        code.insert(set->begin(), set->end());
    }
    EXPECT_EQ(members(CODE_EXTENSIONS()), code);
    // The sizes in the order above are 1, 5, 7, 3, 1, 8, 8, 1, 4, 3, 14 and 29, which add up to
    // 84. The twelve sets therefore share no member; an extension put into two of them would leave
    // the union smaller than the sum.
    EXPECT_EQ(code.size(), 84u);

    // The sets that take part of a language's extensions, or extensions of several languages.
    EXPECT_EQ(marked(Mark::c_source), words(".c .cpp .cc .cxx .c++ .m .mm"));
    // Source and header marks do not cover the whole C family: .ipp and .tpp carry neither.
    EXPECT_EQ(marked(Mark::c_header), words(".h .hpp .hh .hxx .h++"));
    EXPECT_EQ(marked(Mark::bound), words(".py .pyi .js .ts .jsx .tsx .mjs .cjs .mts .cts"));
    EXPECT_EQ(marked(Mark::jvm_test_names), words(".kt .kts .java .scala .groovy"));
    // Six of the eight script extensions; .mts and .cts are left out here, though the bound mark
    // has them.
    EXPECT_EQ(marked(Mark::dot_test_names), words(".js .ts .jsx .tsx .mjs .cjs"));
    EXPECT_EQ(marked(Mark::test), words(".t"));
    EXPECT_EQ(marked(Mark::fallback_kept), words(".tf .tfvars .hcl .css .scss .sass .less .sql .yml .yaml .xml "
                                                 ".json .toml .proto .prisma .graphql"));
    EXPECT_EQ(marked(Mark::prose), words(".md .rst .txt .adoc .tex .markdown"));
    // A mark can sit on an extension the file language does not name: .csv, .env and .jsonl are
    // not in the listing of extensions. The .env there is a file name with the key dotenv.
    EXPECT_EQ(marked(Mark::data), words(".csv .yml .xml .ini .env .json .yaml .toml .jsonl"));
    EXPECT_EQ(marked(Mark::schema), words(".sql .proto .graphql .graphqls .avsc .prisma"));
    EXPECT_EQ(marked(Mark::package_visible),
              words(".c .h .m .cc .cs .kt .mm .cpp .cxx .hpp .kts .php .dart .java .scala .swift"));
    EXPECT_EQ(marked(Mark::settings), words(".yml .yaml .json .toml .ini"));
    EXPECT_EQ(marked(Mark::type_named), words(".kt .java .swift"));
    EXPECT_EQ(marked(Mark::client_script), words(".ts .tsx .js .jsx"));
    EXPECT_EQ(marked(Mark::latex_linked), words(".tex .sty .cls .bib"));
    EXPECT_EQ(marked(Mark::jvm_registered), words(".kt .kts .java .scala"));
    EXPECT_EQ(marked(Mark::sniffed), words(".m .h .ts"));
    EXPECT_EQ(marked(Mark::key_value), words(".yml .ini .cfg .env .yaml .json .toml .conf .properties"));
    EXPECT_EQ(marked(Mark::document), words(".md .rst .txt .tsv .csv .adoc .markdown"));
    EXPECT_EQ(marked(Mark::contract_data), words(".yml .yaml .json .sql .graphql .graphqls"));
    EXPECT_EQ(marked(Mark::hash_comments),
              words(".r .py .rb .sh .pl .jl .ex .mk .pyi .zsh .exs .nim .yml .bash .yaml .toml .cmake"));
    // Each member also carries hash_comments, but not the reverse. Shell and YAML, where a #
    // inside a word is plain text, have only the other mark.
    EXPECT_EQ(marked(Mark::hash_anywhere), words(".r .py .rb .jl .ex .pyi .nim .exs .toml"));
    EXPECT_EQ(marked(Mark::c_comments),
              words(".c .h .cc .cpp .cxx .hpp .hh .cs .java .kt .kts .scala .sc .groovy .gradle .js .jsx .mjs .cjs "
                    ".ts .tsx .mts .cts .go .rs .swift .dart .php .css .scss .less .proto .zig .m .mm .vue .svelte"));
    EXPECT_EQ(marked(Mark::indented), words(".py .pyi .yml .yaml .nim .pug .coffee .sass .haml .fs .fsx"));
    // The set reaches beyond the binary row, because .svg counts as binary below while its own row
    // is xml. The two answers are independent, and the binary check ignores case, as Logo.SVG
    // shows.
    EXPECT_EQ(util::binary_extensions().size(), 51u);
    EXPECT_TRUE(util::has_binary_extension("img/Logo.SVG"));
    EXPECT_EQ(language_for_file("img/logo.svg"), std::optional<std::string_view>("xml"));
}

TEST(LanguageTable, RowsAndGrammarsHangTogether) {
    for (const LanguageRow& row : language_rows()) {
        // Comparing addresses means each id and each key must lead back to this very row. A key
        // used by two rows fails for one of them.
        EXPECT_EQ(&language(row.id), &row) << row.key;
        EXPECT_EQ(language_by_key(row.key), &row) << row.key;
    }
    // Keeps the index in range for both tables in the loop below, which then requires them to be
    // in the same order. A grammar inserted in one place has to go to the same position in the
    // other.
    ASSERT_EQ(grammars().size(), LANGUAGE_SPECS.size());
    for (size_t i = 0; i < grammars().size(); ++i) EXPECT_EQ(grammars()[i]->key, LANGUAGE_SPECS[i].name);
    // The row is found through the language's grammar, so its name is that of the grammar and not
    // of the language.
    EXPECT_EQ(language_spec_for(LanguageId::vue)->name, "html");
    EXPECT_EQ(language_spec_for(LanguageId::markdown), nullptr);
    EXPECT_EQ(main_extension(LanguageId::rust), ".rs");
    // Copies the suffixes into a vector so that two lists can be compared directly. Order counts
    // here, unlike in the set checks above.
    const auto suffixes = [](LanguageId id) {
        const auto& list = language(id).module_suffixes;
        return std::vector<std::string_view>(list.begin(), list.end());
    };
    EXPECT_EQ(suffixes(LanguageId::ruby), (std::vector<std::string_view>{".rb", ""}));
    EXPECT_EQ(suffixes(LanguageId::nim), (std::vector<std::string_view>{".nim"}));
    EXPECT_EQ(suffixes(LanguageId::jsx), suffixes(LanguageId::typescript));
    // Unnamed extensions such as .mak count here as well. Case matters, unlike in path_of, so .MAK
    // does not match.
    EXPECT_TRUE(ends_with_extension_of("build/rules.mak", LanguageId::make));
    EXPECT_FALSE(ends_with_extension_of("build/rules.MAK", LanguageId::make));
}

}  // namespace
}  // namespace language_table_test
}  // namespace quarvel
