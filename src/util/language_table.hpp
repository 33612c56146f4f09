// The one table of languages. A language is one row: the key the file language answers, the extensions
// and file names that name it, the grammar its files are parsed with (and so the syntax-tree node kinds
// that are its definitions), the family it belongs to and the binding model its names are resolved with.
// Every extension set of the engine is a view of this table: the extensions of some languages, or the
// extensions that carry one of the marks below. An extension appears once, in the row of its language.
//
// The file-language key and the grammar key differ where a language is parsed with a grammar of another
// name ("csharp" with "c_sharp") or with the grammar of another language (".zsh" with "bash", ".vue" with
// "html", ".tf" with "hcl"); the row says which grammar once. Some extensions are known to particular
// readers only (R Markdown to the R builder, ".tfvars" to Terraform's): they sit in their language's row
// unnamed, so the file language answers nothing for them and no grammar parses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarvel {

enum class LanguageId : uint8_t {
    // Languages that own a grammar, in the grammar table's order.
    python, javascript, jsx, typescript, tsx, go, rust, java, c, cpp, ruby, csharp, php, scala, swift, kotlin,
    bash, css, haskell, elixir, lua, r, ocaml, erlang, julia, zig, clojure, nix, groovy, objectivec, dart,
    graphql, prisma, svelte, hcl, html, json, yaml, cmake, make,
    // Languages parsed with the grammar of another.
    zsh, scss, less, terraform, vue, makefile,
    // Languages the file language names and no grammar parses.
    markdown, toml, xml, fish, powershell, batch, fsharp, perl, sql, protobuf, dockerfile, vim, elisp, lisp,
    scheme, racket, nim, v, systemverilog, vhdl, d, ini, properties, ada, pascal, fortran, cobol, assembly,
    asciidoc, latex, rst, text, diff, bibtex, bazel, jinja, just, gitconfig, gitattributes, gitignore, dotenv,
    editorconfig, gomod, gosum,
    // Named from the content alone (`sniff_language`).
    matlab,
    // Formats the file language never names, known to the readers that use them.
    sass, visual_basic, msbuild_project, solution, go_template, graphql_schema, avro_schema, csv, json_lines,
    pug, coffeescript, haml, binary,
};

inline constexpr size_t LANGUAGE_COUNT = static_cast<size_t>(LanguageId::binary) + 1;
inline constexpr size_t GRAMMAR_COUNT = static_cast<size_t>(LanguageId::make) + 1;

// What an extension says about a file besides its language, one bit each. Each mark is a set of the
// engine that takes part of a language's extensions, or extensions of unrelated languages.
enum class Mark : uint32_t {
    code = 1u << 0,             // a source-code file (`CODE_EXTENSIONS`)
    doc = 1u << 1,              // a documentation file (`DOC_EXTENSIONS`)
    config = 1u << 2,           // a configuration file (`CONFIG_EXTENSIONS`)
    binary = 1u << 3,           // never read as text
    c_source = 1u << 4,         // the source side of C-family header/source pairs
    c_header = 1u << 5,         // the header side of those pairs
    bound = 1u << 6,            // its names are resolved with its language's binding model
    jvm_test_names = 1u << 7,   // its tests are named after it with "test", "tests", "spec" or "it"
    dot_test_names = 1u << 8,   // its tests are named after it with ".test" or ".spec"
    test = 1u << 9,             // every file with it is a test (Perl's ".t")
    fallback_kept = 1u << 10,   // a configuration, style, query or schema file the tags fallback always links
    prose = 1u << 11,           // its text is prose (the documents domain of term vectors)
    data = 1u << 12,            // its text is data (the data domain of term vectors)
    schema = 1u << 13,          // a contract schema: a change to it changes a contract
    package_visible = 1u << 14, // its definitions are seen from its directory without an import
    settings = 1u << 15,        // a plain settings file: a change to it wants its keys' readers
    type_named = 1u << 16,      // a file named after the type it declares
    client_script = 1u << 17,   // a script that may use a generated Prisma client
    latex_linked = 1u << 18,    // a LaTeX source, style, class or bibliography
    jvm_registered = 1u << 19,  // a JVM file whose registrations impact reads
    sniffed = 1u << 20,         // the content may name another language (`sniff_language`)
    key_value = 1u << 21,       // keys and values: the configuration formats other than XML, and dotenv
    document = 1u << 22,        // prose or a table: never a migration, even in a migrations folder
    contract_data = 1u << 23,   // data or schema text that a schema folder or name makes a contract
    hash_comments = 1u << 24,   // '#' opens a comment at a line's start or after white space or ';'
    hash_anywhere = 1u << 25,   // '#' opens a comment anywhere outside a string
    c_comments = 1u << 26,      // "//" and "/* */" open comments
    indented = 1u << 27,        // indentation is syntax
};

// A set of marks.
struct Marks {
    uint32_t bits = 0;
    constexpr Marks() = default;
    constexpr Marks(Mark mark) : bits(static_cast<uint32_t>(mark)) {}  // NOLINT: a mark is a set of one
    [[nodiscard]] constexpr bool has(Mark mark) const { return (bits & static_cast<uint32_t>(mark)) != 0; }
    friend constexpr Marks operator|(Marks a, Marks b) {
        Marks out;
        out.bits = a.bits | b.bits;
        return out;
    }
};
constexpr Marks operator|(Mark a, Mark b) { return Marks(a) | Marks(b); }

struct Extension {
    std::string_view text;  // lower case, with its leading dot
    Marks marks = {};
    // Whether the file language names files with it (and the language's grammar parses them); an unnamed
    // extension is known to the readers that query its language or its marks only.
    bool named = true;
};

// A tree-sitter grammar: the key the grammar registry knows it by and what the fragment walk reads in
// its trees. Several languages may be parsed with one grammar.
struct Grammar {
    std::string_view key;
    std::span<const std::string_view> definition_kinds;  // node kinds that are definitions
    // Node kinds whose subtrees hold no definition whenever they hold no syntax error: the definition walk
    // does not enter them.
    std::span<const std::string_view> definition_free_kinds = {};
    std::string_view source = {};  // the compiled grammar it is read with; empty: `key`
};

// The families the engine reads as one (their extension sets are `C_FAMILY_EXTENSIONS`,
// `JVM_EXTENSIONS`, `JS_TS_EXTENSIONS`, `DOTNET_EXTENSIONS` and `SHELL_EXTENSIONS`).
enum class Family : uint8_t { none, c, jvm, js, dotnet, shell };

// The name-binding model a language's names are resolved with.
enum class BindingLanguage : uint8_t { None, Python, JavaScript };

struct LanguageRow {
    LanguageId id;
    std::string_view key;                         // the file-language key
    std::span<const Extension> extensions;        // the first is the language's main extension
    std::span<const std::string_view> file_names = {};  // lower-cased whole file names that name it
    const Grammar* grammar = nullptr;             // the grammar its files are parsed with; none: not parsed
    Family family = Family::none;
    // The runtime its code runs on, where languages share one ("jvm", "dotnet", "native", "python", "js");
    // empty: its own.
    std::string_view runtime = {};
    BindingLanguage binding = BindingLanguage::None;
    // Whether files named by `file_names` are parsed with the grammar (".zshrc" is not read by the bash
    // grammar that parses ".zsh" files).
    bool names_parsed = true;
    // What its import resolver appends to a module path to find the module's file, in the order tried.
    std::span<const std::string_view> module_suffixes = {};
};

// --- The rows.

[[nodiscard]] std::span<const LanguageRow> language_rows();
[[nodiscard]] const LanguageRow& language(LanguageId id);
// The row whose key is `key`; null when none.
[[nodiscard]] const LanguageRow* language_by_key(std::string_view key);
// The grammars in their significant order (the grammar table's rows).
[[nodiscard]] std::span<const Grammar* const> grammars();

// --- Extensions (lower-cased, with the dot: what `lowercase_dot_extension` gives).

struct ExtensionHit {
    const LanguageRow* language;
    const Extension* extension;
};

// The row and entry of an extension, named or not; none when the table does not hold it.
[[nodiscard]] std::optional<ExtensionHit> find_extension(std::string_view dotted_lowercased_ext);
// The language of a named extension; null when the extension is unknown or unnamed.
[[nodiscard]] const LanguageRow* named_extension_language(std::string_view dotted_lowercased_ext);
// The row of a lower-cased whole file name; null when no row lists it.
[[nodiscard]] const LanguageRow* file_name_language(std::string_view lowercased_name);

[[nodiscard]] bool extension_has_mark(std::string_view dotted_lowercased_ext, Mark mark);
[[nodiscard]] bool extension_of(std::string_view dotted_lowercased_ext, std::initializer_list<LanguageId> ids);
[[nodiscard]] bool extension_in_family(std::string_view dotted_lowercased_ext, Family family);

// (util/path_text.hpp asks the same questions of a path.)

// The language's main extension (the first of its row), for the byte-exact suffix tests of its files.
[[nodiscard]] std::string_view main_extension(LanguageId id);
// Whether `text` ends with one of the language's extensions, compared byte for byte.
[[nodiscard]] bool ends_with_extension_of(std::string_view text, LanguageId id);

// Every extension with the mark, in table order.
[[nodiscard]] const std::vector<std::string_view>& extensions_with(Mark mark);

}  // namespace quarvel
