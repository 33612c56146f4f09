/*
 * Holds one constant row per language and answers lookups by id, key, extension, file name, mark
 * and family. A row ties a language to its extensions with their marks, its special file names,
 * its grammar if it has one and the suffixes used to resolve imports. An id is used directly as an
 * index into ROWS, which compile-time checks protect, and the grammar array is taken from the
 * leading rows. The lookup maps and the lists per mark are built from ROWS on first use and then
 * only read. Extension and file-name lookups compare exactly, so callers pass lower-cased text.
 */
#include "util/language_table.hpp"

#include <array>
#include <bit>
#include <iterator>

#include <boost/unordered/unordered_flat_map.hpp>


namespace quarvel {
namespace {

using SV = std::string_view;
using enum Mark;

// --- Grammars: the node kinds the fragment walk reads as definitions.

constexpr SV DEF_PYTHON[] = {"function_definition", "class_definition", "decorated_definition"};
// Python's simple statements, decorators, parameter and argument lists, annotations, and the expressions
// that compound statements test or loop over (a condition, a loop's target and sequence, a with clause):
// expressions only, and no expression holds a statement.
constexpr SV FREE_PYTHON[] = {"expression_statement", "return_statement", "import_statement",
                              "import_from_statement", "future_import_statement", "print_statement",
                              "assert_statement", "delete_statement", "raise_statement", "pass_statement",
                              "break_statement", "continue_statement", "global_statement", "nonlocal_statement",
                              "exec_statement", "type_alias_statement", "decorator", "parameters",
                              "argument_list", "type", "comparison_operator", "boolean_operator", "not_operator",
                              "call", "attribute", "subscript", "parenthesized_expression", "binary_operator",
                              "unary_operator", "conditional_expression", "named_expression", "with_clause",
                              "pattern_list", "expression_list", "tuple", "list", "string", "concatenated_string"};
// For "const f = () => 1" the grammar nests an arrow_function inside a variable_declarator, so
// both nodes are of a listed kind. A plain "let x = 1" is a variable_declarator too.
constexpr SV DEF_JAVASCRIPT[] = {"function_declaration", "generator_function_declaration", "class_declaration",
                                 "method_definition",    "arrow_function",                 "variable_declarator"};
// The JavaScript kinds plus interfaces, type aliases and enums. The typescript and tsx grammars
// share this list, so an edit here changes both.
constexpr SV DEF_TYPESCRIPT[] = {"function_declaration",  "generator_function_declaration", "class_declaration",
                                 "method_definition",     "arrow_function",                 "interface_declaration",
                                 "type_alias_declaration", "enum_declaration",              "variable_declarator"};
// Go parses a function with a receiver as method_declaration, apart from function_declaration. A
// grouped "const ( ... )" is a single const_declaration, however many names it holds.
constexpr SV DEF_GO[] = {"function_declaration", "method_declaration", "type_declaration", "const_declaration",
                         "var_declaration"};
// Functions inside an impl or trait block that have a body are function_item nodes as well, so
// they match within an impl_item or trait_item that also matches.
constexpr SV DEF_RUST[] = {"function_item", "impl_item",   "struct_item", "enum_item",        "trait_item",
                           "mod_item",      "const_item",  "static_item", "macro_definition", "type_item"};
// Rust's macro bodies (token trees, of invocations and of macro_rules! arms), use declarations, comments and
// string literals: tokens, paths and text only.
constexpr SV FREE_RUST[] = {"token_tree",   "macro_invocation", "macro_rule",     "use_declaration",
                            "line_comment", "block_comment",    "string_literal", "raw_string_literal"};
constexpr SV DEF_JAVA[] = {"method_declaration", "class_declaration", "interface_declaration", "enum_declaration",
                           "constructor_declaration"};
// The C grammar uses "declaration" for prototypes and for variables, at file scope and inside
// function bodies alike; the kind alone does not tell them apart.
constexpr SV DEF_C[] = {"function_definition", "struct_specifier", "enum_specifier", "declaration",
                        "type_definition"};
// The C kinds plus classes, using declarations and aliases. As in C, "declaration" takes in
// prototypes and variables.
constexpr SV DEF_CPP[] = {"function_definition", "class_specifier", "struct_specifier",  "enum_specifier",
                          "declaration",         "type_definition", "using_declaration", "alias_declaration"};
// singleton_method is the form "def self.name", which the grammar keeps apart from method.
constexpr SV DEF_RUBY[] = {"method", "class", "module", "singleton_method"};
constexpr SV DEF_C_SHARP[] = {"method_declaration",   "class_declaration",       "interface_declaration",
                              "struct_declaration",   "enum_declaration",        "record_declaration",
                              "property_declaration", "constructor_declaration", "destructor_declaration"};
constexpr SV DEF_PHP[] = {"function_definition",   "method_declaration", "class_declaration",
                          "interface_declaration", "trait_declaration",  "enum_declaration"};
// A Scala function_declaration is a def without a body, as in a trait; one with a body is a
// function_definition.
constexpr SV DEF_SCALA[] = {"class_definition", "object_definition", "trait_definition", "function_definition",
                            "function_declaration"};
// The Swift grammar that has these kinds also parses structs, enums and extensions as
// class_declaration, which is why they have no entry of their own.
constexpr SV DEF_SWIFT[] = {"class_declaration", "protocol_declaration", "function_declaration",
                            "protocol_function_declaration"};
// The Kotlin grammar parses interfaces and enum classes as class_declaration too.
constexpr SV DEF_KOTLIN[] = {"class_declaration",   "object_declaration",   "companion_object", "function_declaration",
                             "secondary_constructor", "property_declaration", "type_alias"};
constexpr SV DEF_BASH[] = {"function_definition"};
constexpr SV DEF_CSS[] = {"rule_set", "media_statement", "keyframes_statement", "import_statement"};
// "type_synomym" is the grammar's own spelling.
constexpr SV DEF_HASKELL[] = {"function", "type_synomym", "newtype", "data_type", "class", "instance", "signature"};
// In Elixir def and defmodule are ordinary macro calls, so the grammar has no definition kind for
// them. This kind matches "defmodule A do" and "IO.puts(x)" alike; telling them apart takes more
// than the node kind.
constexpr SV DEF_ELIXIR[] = {"call"};
// function_definition is the anonymous form, as in "local f = function() end";
// function_declaration is the named one.
constexpr SV DEF_LUA[] = {"function_declaration", "function_definition"};
// An R function is a value. In "f <- function(x) x" the matching node is the right-hand side, so
// the name f lies outside it.
constexpr SV DEF_R[] = {"function_definition"};
// A top-level "let x = 1" is a value_definition that holds a let_binding, so both an outer and an
// inner node match.
constexpr SV DEF_OCAML[] = {"let_binding", "type_definition", "module_definition", "module_type_definition",
                            "value_definition"};
// A function with three clauses gives three function_clause nodes, one for each.
constexpr SV DEF_ERLANG[] = {"function_clause", "type_spec", "attribute"};
// short_function_definition is the one-line form "f(x) = x + 1".
constexpr SV DEF_JULIA[] = {"function_definition", "short_function_definition", "macro_definition",
                            "struct_definition",   "abstract_definition",       "module_definition"};
constexpr SV DEF_ZIG[] = {"function_declaration", "test_declaration", "variable_declaration", "struct_declaration",
                          "enum_declaration",     "union_declaration"};
// Clojure source is made of lists, so this matches "(defn f [x] x)" and "(+ 1 2)" alike. The kind
// says nothing of what the list's first symbol is.
constexpr SV DEF_CLOJURE[] = {"list_lit"};
constexpr SV DEF_NIX[] = {"binding", "inherit"};
constexpr SV DEF_GROOVY[] = {"method_declaration", "class_declaration", "closure"};
constexpr SV DEF_OBJC[] = {"class_interface",      "class_implementation", "method_declaration",
                           "protocol_declaration", "category_interface",   "category_implementation"};
// A function, method or constructor with a body is its declaration (signature and body); one without a body
// (abstract, or a constructor that only initialises) is its signature.
constexpr SV DEF_DART[] = {"class_declaration",
                           "enum_declaration",
                           "extension_declaration",
                           "mixin_declaration",
                           "function_declaration",
                           "local_function_declaration",
                           "method_declaration",
                           "function_signature",
                           "constructor_signature",
                           "constant_constructor_signature",
                           "factory_constructor_signature",
                           "redirecting_factory_constructor_signature"};
constexpr SV DEF_GRAPHQL[] = {"object_type_definition",       "interface_type_definition", "enum_type_definition",
                              "input_object_type_definition", "union_type_definition",     "scalar_type_definition"};
constexpr SV DEF_PRISMA[] = {"model_declaration", "enum_declaration", "type_declaration", "generator_declaration",
                             "datasource_declaration"};
// Elements nest, so an element and the elements inside it all match.
constexpr SV DEF_SVELTE[] = {"script_element", "style_element", "element"};
// Nested blocks match as well as the top-level ones; a plain "name = value" attribute does not.
constexpr SV DEF_HCL[] = {"block"};
constexpr SV DEF_HTML[] = {"element", "script_element", "style_element"};
// Matches at every depth: {"a": {"b": 1}} holds two pairs, one inside the other. The items of an
// array match only through pairs inside them.
constexpr SV DEF_JSON[] = {"pair"};
// Only block style is listed. The entries of a flow mapping such as {a: 1} are of another kind.
constexpr SV DEF_YAML[] = {"block_mapping_pair"};
// Besides functions and macros, whole if and foreach blocks count.
constexpr SV DEF_CMAKE[] = {"function_def", "macro_def", "if_condition", "foreach_loop"};
// Only rules are listed, so variable assignments do not match.
constexpr SV DEF_MAKE[] = {"rule"};

// The third value is the list of FREE_ kinds. Python and Rust are the two grammars here that fill
// it.
constexpr Grammar PYTHON_GRAMMAR{"python", DEF_PYTHON, FREE_PYTHON};
constexpr Grammar JAVASCRIPT_GRAMMAR{"javascript", DEF_JAVASCRIPT};
// Uses the JavaScript kinds under its own name. The third list is spelled out as empty so that the
// fourth value, the name of the javascript grammar, can follow it.
constexpr Grammar JSX_GRAMMAR{"jsx", DEF_JAVASCRIPT, {}, "javascript"};
constexpr Grammar TYPESCRIPT_GRAMMAR{"typescript", DEF_TYPESCRIPT};
constexpr Grammar TSX_GRAMMAR{"tsx", DEF_TYPESCRIPT};
constexpr Grammar GO_GRAMMAR{"go", DEF_GO};
constexpr Grammar RUST_GRAMMAR{"rust", DEF_RUST, FREE_RUST};
constexpr Grammar JAVA_GRAMMAR{"java", DEF_JAVA};
constexpr Grammar C_GRAMMAR{"c", DEF_C};
constexpr Grammar CPP_GRAMMAR{"cpp", DEF_CPP};
constexpr Grammar RUBY_GRAMMAR{"ruby", DEF_RUBY};
constexpr Grammar C_SHARP_GRAMMAR{"c_sharp", DEF_C_SHARP};
constexpr Grammar PHP_GRAMMAR{"php", DEF_PHP};
constexpr Grammar SCALA_GRAMMAR{"scala", DEF_SCALA};
constexpr Grammar SWIFT_GRAMMAR{"swift", DEF_SWIFT};
constexpr Grammar KOTLIN_GRAMMAR{"kotlin", DEF_KOTLIN};
// Shared by the bash and zsh rows. Only the bash row lies among the leading rows that GRAMMARS
// copies, so the grammar is listed there once.
constexpr Grammar BASH_GRAMMAR{"bash", DEF_BASH};
// Shared by the css, scss and less rows.
constexpr Grammar CSS_GRAMMAR{"css", DEF_CSS};
constexpr Grammar HASKELL_GRAMMAR{"haskell", DEF_HASKELL};
constexpr Grammar ELIXIR_GRAMMAR{"elixir", DEF_ELIXIR};
constexpr Grammar LUA_GRAMMAR{"lua", DEF_LUA};
constexpr Grammar R_GRAMMAR{"r", DEF_R};
constexpr Grammar OCAML_GRAMMAR{"ocaml", DEF_OCAML};
constexpr Grammar ERLANG_GRAMMAR{"erlang", DEF_ERLANG};
constexpr Grammar JULIA_GRAMMAR{"julia", DEF_JULIA};
constexpr Grammar ZIG_GRAMMAR{"zig", DEF_ZIG};
constexpr Grammar CLOJURE_GRAMMAR{"clojure", DEF_CLOJURE};
constexpr Grammar NIX_GRAMMAR{"nix", DEF_NIX};
constexpr Grammar GROOVY_GRAMMAR{"groovy", DEF_GROOVY};
constexpr Grammar OBJC_GRAMMAR{"objc", DEF_OBJC};
constexpr Grammar DART_GRAMMAR{"dart", DEF_DART};
constexpr Grammar GRAPHQL_GRAMMAR{"graphql", DEF_GRAPHQL};
constexpr Grammar PRISMA_GRAMMAR{"prisma", DEF_PRISMA};
constexpr Grammar SVELTE_GRAMMAR{"svelte", DEF_SVELTE};
// Shared by the hcl and terraform rows.
constexpr Grammar HCL_GRAMMAR{"hcl", DEF_HCL};
// Shared by the html and vue rows; svelte has a grammar of its own.
constexpr Grammar HTML_GRAMMAR{"html", DEF_HTML};
constexpr Grammar JSON_GRAMMAR{"json", DEF_JSON};
constexpr Grammar YAML_GRAMMAR{"yaml", DEF_YAML};
constexpr Grammar CMAKE_GRAMMAR{"cmake", DEF_CMAKE};
// Shared by the make row, which is found by extension, and the makefile row, which is found by
// file name.
constexpr Grammar MAKE_GRAMMAR{"make", DEF_MAKE};

// --- Extensions and file names, by language. Marks as in the header; `false` marks an unnamed extension.

constexpr Marks JS_SCRIPT = code | bound | dot_test_names;

// Marks belong to the extension and not to the language: .pyw has only code, so extension_has_mark
// gives true for ".py" with indented and false for ".pyw". The first entry of a list is also what
// main_extension returns, so the order of entries matters.
constexpr Extension PYTHON_EXT[] = {
    {".py", code | bound | hash_comments | hash_anywhere | indented}, {".pyw", code},
    {".pyi", code | bound | hash_comments | hash_anywhere | indented},
};
constexpr Extension JAVASCRIPT_EXT[] = {
    {".js", JS_SCRIPT | client_script | c_comments}, {".mjs", JS_SCRIPT | c_comments}, {".cjs", JS_SCRIPT | c_comments},
};
constexpr Extension JSX_EXT[] = {{".jsx", JS_SCRIPT | client_script | c_comments}};
constexpr Extension TYPESCRIPT_EXT[] = {
    {".ts", JS_SCRIPT | client_script | sniffed | c_comments}, {".mts", code | bound | c_comments},
    {".cts", code | bound | c_comments},
};
constexpr Extension TSX_EXT[] = {{".tsx", JS_SCRIPT | client_script | c_comments}};
constexpr Extension GO_EXT[] = {{".go", code | c_comments}};
constexpr Extension RUST_EXT[] = {{".rs", code | c_comments}};
constexpr Extension JAVA_EXT[] = {
    {".java", code | jvm_test_names | package_visible | type_named | jvm_registered | c_comments},
};
// .h belongs to the C row alone, so a C++ header with that ending is looked up as C. The sniffed
// mark is on .h, .ts and .m, three endings that other kinds of file use too.
constexpr Extension C_EXT[] = {
    {".c", code | c_source | package_visible | c_comments},
    {".h", code | c_header | package_visible | sniffed | c_comments},
};
// c_source and c_header split the endings into two groups; .ipp and .tpp are in neither.
constexpr Extension CPP_EXT[] = {
    {".cpp", code | c_source | package_visible | c_comments}, {".cc", code | c_source | package_visible | c_comments},
    {".cxx", code | c_source | package_visible | c_comments}, {".hpp", code | c_header | package_visible | c_comments},
    {".hh", code | c_header | c_comments}, {".hxx", code | c_header}, {".c++", code | c_source},
    {".h++", code | c_header}, {".ipp", code}, {".tpp", code},
};
constexpr Extension RUBY_EXT[] = {{".rb", code | hash_comments | hash_anywhere}, {".rake", code}, {".gemspec", code}};
// File names are stored in lower case because file_name_language takes a lower-cased name:
// "Gemfile" has to arrive as "gemfile".
constexpr SV RUBY_NAMES[] = {"vagrantfile", "gemfile", "rakefile", "guardfile", "brewfile", "podfile"};
constexpr Extension CSHARP_EXT[] = {{".cs", code | package_visible | c_comments}};
constexpr Extension PHP_EXT[] = {
    {".php", code | package_visible | c_comments}, {".phtml", code}, {".php3", code}, {".php4", code}, {".php5", code},
    {".php7", code}, {".phps", code},
};
constexpr Extension SCALA_EXT[] = {
    {".scala", code | jvm_test_names | package_visible | jvm_registered | c_comments}, {".sc", code | c_comments},
};
constexpr Extension SWIFT_EXT[] = {{".swift", code | package_visible | type_named | c_comments}};
constexpr Extension KOTLIN_EXT[] = {
    {".kt", code | jvm_test_names | package_visible | type_named | jvm_registered | c_comments},
    {".kts", code | jvm_test_names | package_visible | jvm_registered | c_comments},
};
constexpr Extension BASH_EXT[] = {{".sh", code | hash_comments}, {".bash", code | hash_comments}, {".ksh", code}};
constexpr SV BASH_NAMES[] = {".bashrc", ".bash_profile", ".bash_aliases", ".profile"};
constexpr Extension CSS_EXT[] = {{".css", fallback_kept | c_comments}};
// .lhs has no marks but is still an entry: find_extension gives the haskell row for it, while
// every extension_has_mark test on it is false.
constexpr Extension HASKELL_EXT[] = {{".hs", code}, {".lhs"}};
constexpr Extension ELIXIR_EXT[] = {
    {".ex", code | hash_comments | hash_anywhere}, {".exs", code | hash_comments | hash_anywhere},
};
constexpr Extension LUA_EXT[] = {{".lua", code}};
// .rmd is unnamed: find_extension finds the r row for it, but named_extension_language returns
// null.
constexpr Extension R_EXT[] = {{".r", code | hash_comments | hash_anywhere}, {".rmd", {}, false}};
constexpr Extension OCAML_EXT[] = {{".ml", code}, {".mli", code}};
constexpr Extension ERLANG_EXT[] = {{".erl", code}, {".hrl"}};
constexpr Extension JULIA_EXT[] = {{".jl", code | hash_comments | hash_anywhere}};
constexpr Extension ZIG_EXT[] = {{".zig", code | c_comments}};
// .cljs and .cljc are named but have no marks. .edn is unnamed, so only the lookups that ignore
// naming connect it with clojure.
constexpr Extension CLOJURE_EXT[] = {{".clj", code}, {".cljs"}, {".cljc"}, {".edn", {}, false}};
constexpr Extension NIX_EXT[] = {{".nix"}};
constexpr Extension GROOVY_EXT[] = {{".groovy", jvm_test_names | c_comments}, {".gradle", c_comments}};
constexpr SV GROOVY_NAMES[] = {"jenkinsfile"};
// .m always leads to the objectivec row. The matlab row lists no extensions, so no extension
// lookup returns it.
constexpr Extension OBJECTIVEC_EXT[] = {
    {".m", code | c_source | package_visible | sniffed | c_comments},
    {".mm", code | c_source | package_visible | c_comments},
};
constexpr Extension DART_EXT[] = {{".dart", code | package_visible | c_comments}};
constexpr Extension GRAPHQL_EXT[] = {{".graphql", fallback_kept | schema | contract_data}, {".gql"}};
constexpr Extension PRISMA_EXT[] = {{".prisma", fallback_kept | schema}};
constexpr Extension SVELTE_EXT[] = {{".svelte", code | c_comments}};
constexpr Extension HCL_EXT[] = {{".hcl", fallback_kept}};
constexpr Extension HTML_EXT[] = {{".html"}, {".htm"}};
constexpr Extension JSON_EXT[] = {{".json", config | fallback_kept | data | settings | key_value | contract_data}};
// "flake.lock", ".prettierrc" and ".eslintrc" do not end in .json, so their names are what ties
// them to JSON.
constexpr SV JSON_NAMES[] = {"flake.lock",   ".prettierrc",   ".eslintrc",
                             "package.json", "tsconfig.json", "composer.json"};
constexpr Extension YAML_EXT[] = {
    {".yaml", config | fallback_kept | data | settings | key_value | contract_data | hash_comments | indented},
    {".yml", config | fallback_kept | data | settings | key_value | contract_data | hash_comments | indented},
};
constexpr SV YAML_NAMES[] = {".yarnrc"};
constexpr Extension CMAKE_EXT[] = {{".cmake", hash_comments}};
// By extension this file would be text, through .txt; by name it is cmake. The two lookups are
// separate, so the result depends on which one a caller asks first.
constexpr SV CMAKE_NAMES[] = {"cmakelists.txt"};
// ".mak" and ".make" are makefiles to the build-system builder only.
constexpr Extension MAKE_EXT[] = {{".mk", hash_comments}, {".mak", {}, false}, {".make", {}, false}};
constexpr Extension ZSH_EXT[] = {{".zsh", code | hash_comments}};
constexpr SV ZSH_NAMES[] = {".zshrc", ".zshenv", ".zprofile"};
constexpr Extension SCSS_EXT[] = {{".scss", fallback_kept | c_comments}};
constexpr Extension LESS_EXT[] = {{".less", fallback_kept | c_comments}};
// .tfvars has the same mark as .tf but is unnamed, so named_extension_language returns terraform
// for .tf only.
constexpr Extension TERRAFORM_EXT[] = {{".tf", fallback_kept}, {".tfvars", fallback_kept, false}};
constexpr Extension VUE_EXT[] = {{".vue", code | c_comments}};
// This row has names and no extensions, so main_extension gives an empty view for it and
// ends_with_extension_of gives false.
constexpr SV MAKEFILE_NAMES[] = {"makefile", "gnumakefile"};
constexpr Extension MARKDOWN_EXT[] = {{".md", doc | prose | document}, {".markdown", prose | document}, {".mdx"}};
constexpr Extension TOML_EXT[] = {
    {".toml", config | fallback_kept | data | settings | key_value | hash_comments | hash_anywhere},
};
constexpr SV TOML_NAMES[] = {"cargo.toml", "pyproject.toml", "pipfile"};
// .svg belongs to the xml row but has the binary mark and not config or data, so its language and
// its marks point different ways.
constexpr Extension XML_EXT[] = {{".xml", config | fallback_kept | data}, {".svg", binary}};
constexpr Extension FISH_EXT[] = {{".fish", code}};
constexpr Extension POWERSHELL_EXT[] = {{".ps1", code}, {".psm1", code}, {".psd1", code}};
constexpr Extension BATCH_EXT[] = {{".bat"}, {".cmd"}};
constexpr Extension FSHARP_EXT[] = {{".fs", code | indented}, {".fsi", code}, {".fsx", code | indented}};
// .t has test and not code, so a query for code extensions leaves it out.
constexpr Extension PERL_EXT[] = {{".pl", code | hash_comments}, {".pm", code}, {".t", test}};
constexpr Extension SQL_EXT[] = {{".sql", fallback_kept | schema | contract_data}};
constexpr Extension PROTOBUF_EXT[] = {{".proto", fallback_kept | schema | c_comments}};
constexpr Extension DOCKERFILE_EXT[] = {{".dockerfile"}};
constexpr SV DOCKERFILE_NAMES[] = {"dockerfile", "containerfile"};
constexpr Extension VIM_EXT[] = {{".vim"}};
constexpr Extension ELISP_EXT[] = {{".el"}};
constexpr Extension LISP_EXT[] = {{".lisp", code}};
constexpr Extension SCHEME_EXT[] = {{".scm"}};
constexpr Extension RACKET_EXT[] = {{".rkt"}};
constexpr Extension NIM_EXT[] = {{".nim", code | hash_comments | hash_anywhere | indented}, {".nims", {}, false}};
// .v is also a common ending for Verilog files, but here it leads to the v row; systemverilog has
// only .sv.
constexpr Extension V_EXT[] = {{".v", code}};
constexpr Extension SYSTEMVERILOG_EXT[] = {{".sv", code}};
constexpr Extension VHDL_EXT[] = {{".vhd", code}, {".vhdl"}};
constexpr Extension D_EXT[] = {{".d", code}};
constexpr Extension INI_EXT[] = {
    {".ini", config | data | settings | key_value}, {".cfg", config | key_value}, {".conf", config | key_value},
};
constexpr SV INI_NAMES[] = {".npmrc"};
constexpr Extension PROPERTIES_EXT[] = {{".properties", config | key_value}};
constexpr Extension ADA_EXT[] = {{".ada", code}};
constexpr Extension PASCAL_EXT[] = {{".pas", code}};
constexpr Extension FORTRAN_EXT[] = {{".f90", code}, {".f95", code}};
constexpr Extension COBOL_EXT[] = {{".cob", code}};
// Lookups take lower-cased text, so ".S" and ".s" both arrive as this entry.
constexpr Extension ASM_EXT[] = {{".asm", code}, {".s", code}};
constexpr Extension ASCIIDOC_EXT[] = {{".adoc", doc | prose | document}};
constexpr Extension LATEX_EXT[] = {
    {".tex", prose | latex_linked}, {".latex"}, {".sty", latex_linked}, {".cls", latex_linked}, {".bst"}, {".dtx"},
};
constexpr Extension RST_EXT[] = {{".rst", doc | prose | document}};
constexpr Extension TEXT_EXT[] = {{".txt", doc | prose | document}, {".log"}};
// "procfile" has no extension and needs the name; "requirements.txt" would reach the text row
// through .txt as well.
constexpr SV TEXT_NAMES[] = {"requirements.txt", "procfile"};
constexpr Extension DIFF_EXT[] = {{".diff"}, {".patch"}};
constexpr Extension BIBTEX_EXT[] = {{".bib", latex_linked}};
// .bazel by itself is unnamed, while the two full names on the next line do lead to the bazel row
// through file_name_language.
constexpr Extension BAZEL_EXT[] = {{".bzl"}, {".bazel", {}, false}};
constexpr SV BAZEL_NAMES[] = {"build.bazel", "workspace.bazel"};
constexpr Extension JINJA_EXT[] = {{".j2"}, {".jinja"}, {".jinja2"}};
constexpr SV JUST_NAMES[] = {"justfile"};
constexpr SV GITCONFIG_NAMES[] = {".gitconfig"};
constexpr SV GITATTRIBUTES_NAMES[] = {".gitattributes"};
constexpr SV GITIGNORE_NAMES[] = {".gitignore", ".dockerignore", ".quarvelignore"};
constexpr Extension DOTENV_EXT[] = {{".env", data | key_value}};
// Listed both as a name and as an extension: the name covers a file called just ".env", the
// extension one such as "prod.env".
constexpr SV DOTENV_NAMES[] = {".env"};
constexpr SV EDITORCONFIG_NAMES[] = {".editorconfig"};
// The extensions .mod and .sum are in no list, so these two files are recognised by their full
// names only.
constexpr SV GOMOD_NAMES[] = {"go.mod"};
constexpr SV GOSUM_NAMES[] = {"go.sum"};
// From here down to BINARY_EXT every entry is unnamed: named_extension_language returns null for
// these extensions, while find_extension and the mark tests still see them.
constexpr Extension SASS_EXT[] = {{".sass", fallback_kept | indented, false}};
constexpr Extension VISUAL_BASIC_EXT[] = {{".vb", {}, false}};
constexpr Extension MSBUILD_PROJECT_EXT[] = {{".csproj", {}, false}, {".fsproj", {}, false}};
constexpr Extension SOLUTION_EXT[] = {{".sln", {}, false}};
constexpr Extension GO_TEMPLATE_EXT[] = {{".tpl", {}, false}};
// Has a row of its own apart from graphql, and that row has no grammar.
constexpr Extension GRAPHQL_SCHEMA_EXT[] = {{".graphqls", schema | contract_data, false}};
constexpr Extension AVRO_SCHEMA_EXT[] = {{".avsc", schema, false}};
// .csv has the data mark and .tsv does not, though both are documents.
constexpr Extension CSV_EXT[] = {{".csv", data | document, false}, {".tsv", document, false}};
constexpr Extension JSON_LINES_EXT[] = {{".jsonl", data, false}};
constexpr Extension PUG_EXT[] = {{".pug", indented, false}};
constexpr Extension COFFEESCRIPT_EXT[] = {{".coffee", indented, false}};
constexpr Extension HAML_EXT[] = {{".haml", indented, false}};
// Images, sound, video, archives, compiled objects, office documents and fonts.
constexpr Extension BINARY_EXT[] = {
    {".png", binary, false}, {".jpg", binary, false}, {".jpeg", binary, false}, {".gif", binary, false},
    {".bmp", binary, false}, {".ico", binary, false}, {".webp", binary, false}, {".mp3", binary, false},
    {".mp4", binary, false}, {".wav", binary, false}, {".ogg", binary, false}, {".flac", binary, false},
    {".avi", binary, false}, {".mkv", binary, false}, {".mov", binary, false}, {".zip", binary, false},
    {".gz", binary, false}, {".tar", binary, false}, {".bz2", binary, false}, {".xz", binary, false},
    {".7z", binary, false}, {".rar", binary, false}, {".jar", binary, false}, {".war", binary, false},
    {".ear", binary, false}, {".class", binary, false}, {".pyc", binary, false}, {".pyo", binary, false},
    {".o", binary, false}, {".a", binary, false}, {".so", binary, false}, {".dylib", binary, false},
    {".dll", binary, false}, {".exe", binary, false}, {".bin", binary, false}, {".dat", binary, false},
    {".db", binary, false}, {".sqlite", binary, false}, {".pdf", binary, false}, {".doc", binary, false},
    {".docx", binary, false}, {".xls", binary, false}, {".xlsx", binary, false}, {".ppt", binary, false},
    {".pptx", binary, false}, {".woff", binary, false}, {".woff2", binary, false}, {".ttf", binary, false},
    {".otf", binary, false}, {".eot", binary, false},
};

// What the import resolvers append to a module path, in the order tried: a JavaScript or TypeScript
// specifier names a file with or without its extension, a declaration file or a folder's index; a Ruby
// require names a file with or without ".rb"; a Nim import names a ".nim" file.
constexpr SV JS_MODULE_SUFFIXES[] = {
    "",          ".ts",        ".tsx",       ".js",        ".jsx",       ".mjs",       ".cjs",       ".mts",
    ".cts",      ".d.ts",      "/index.ts",  "/index.tsx", "/index.js",  "/index.jsx", "/index.mjs", "/index.cjs",
};
// The opposite order to the JavaScript list: "foo" is tried as "foo.rb" first and then as written,
// while a JavaScript path is tried as written first.
constexpr SV RUBY_MODULE_SUFFIXES[] = {".rb", ""};
constexpr SV NIM_MODULE_SUFFIXES[] = {".nim"};

using L = LanguageId;
using F = Family;
using B = BindingLanguage;

// One row per language, in `LanguageId` order.
constexpr LanguageRow ROWS[] = {
    {L::python, "python", PYTHON_EXT, {}, &PYTHON_GRAMMAR, F::none, "python", B::Python},
    {L::javascript, "javascript", JAVASCRIPT_EXT, {}, &JAVASCRIPT_GRAMMAR, F::js, "js", B::JavaScript, true,
     JS_MODULE_SUFFIXES},
    {L::jsx, "jsx", JSX_EXT, {}, &JSX_GRAMMAR, F::js, "js", B::JavaScript, true, JS_MODULE_SUFFIXES},
    {L::typescript, "typescript", TYPESCRIPT_EXT, {}, &TYPESCRIPT_GRAMMAR, F::js, "js", B::JavaScript, true,
     JS_MODULE_SUFFIXES},
    {L::tsx, "tsx", TSX_EXT, {}, &TSX_GRAMMAR, F::js, "js", B::JavaScript, true, JS_MODULE_SUFFIXES},
    {L::go, "go", GO_EXT, {}, &GO_GRAMMAR},
    {L::rust, "rust", RUST_EXT, {}, &RUST_GRAMMAR},
    {L::java, "java", JAVA_EXT, {}, &JAVA_GRAMMAR, F::jvm, "jvm"},
    {L::c, "c", C_EXT, {}, &C_GRAMMAR, F::c, "native"},
    {L::cpp, "cpp", CPP_EXT, {}, &CPP_GRAMMAR, F::c, "native"},
    {L::ruby, "ruby", RUBY_EXT, RUBY_NAMES, &RUBY_GRAMMAR, F::none, {}, B::None, true, RUBY_MODULE_SUFFIXES},
    {L::csharp, "csharp", CSHARP_EXT, {}, &C_SHARP_GRAMMAR, F::dotnet, "dotnet"},
    {L::php, "php", PHP_EXT, {}, &PHP_GRAMMAR},
    {L::scala, "scala", SCALA_EXT, {}, &SCALA_GRAMMAR, F::jvm, "jvm"},
    {L::swift, "swift", SWIFT_EXT, {}, &SWIFT_GRAMMAR, F::none, "native"},
    {L::kotlin, "kotlin", KOTLIN_EXT, {}, &KOTLIN_GRAMMAR, F::jvm, "jvm"},
    {L::bash, "bash", BASH_EXT, BASH_NAMES, &BASH_GRAMMAR, F::shell},
    {L::css, "css", CSS_EXT, {}, &CSS_GRAMMAR},
    {L::haskell, "haskell", HASKELL_EXT, {}, &HASKELL_GRAMMAR},
    {L::elixir, "elixir", ELIXIR_EXT, {}, &ELIXIR_GRAMMAR},
    {L::lua, "lua", LUA_EXT, {}, &LUA_GRAMMAR},
    {L::r, "r", R_EXT, {}, &R_GRAMMAR},
    {L::ocaml, "ocaml", OCAML_EXT, {}, &OCAML_GRAMMAR},
    {L::erlang, "erlang", ERLANG_EXT, {}, &ERLANG_GRAMMAR},
    {L::julia, "julia", JULIA_EXT, {}, &JULIA_GRAMMAR},
    {L::zig, "zig", ZIG_EXT, {}, &ZIG_GRAMMAR},
    {L::clojure, "clojure", CLOJURE_EXT, {}, &CLOJURE_GRAMMAR, F::none, "jvm"},
    {L::nix, "nix", NIX_EXT, {}, &NIX_GRAMMAR},
    {L::groovy, "groovy", GROOVY_EXT, GROOVY_NAMES, &GROOVY_GRAMMAR, F::none, "jvm"},
    {L::objectivec, "objectivec", OBJECTIVEC_EXT, {}, &OBJC_GRAMMAR, F::c, "native"},
    {L::dart, "dart", DART_EXT, {}, &DART_GRAMMAR},
    {L::graphql, "graphql", GRAPHQL_EXT, {}, &GRAPHQL_GRAMMAR},
    {L::prisma, "prisma", PRISMA_EXT, {}, &PRISMA_GRAMMAR},
    {L::svelte, "svelte", SVELTE_EXT, {}, &SVELTE_GRAMMAR, F::none, "js"},
    {L::hcl, "hcl", HCL_EXT, {}, &HCL_GRAMMAR},
    {L::html, "html", HTML_EXT, {}, &HTML_GRAMMAR, F::none, "js"},
    {L::json, "json", JSON_EXT, JSON_NAMES, &JSON_GRAMMAR},
    {L::yaml, "yaml", YAML_EXT, YAML_NAMES, &YAML_GRAMMAR},
    {L::cmake, "cmake", CMAKE_EXT, CMAKE_NAMES, &CMAKE_GRAMMAR},
    {L::make, "make", MAKE_EXT, {}, &MAKE_GRAMMAR},
    {L::zsh, "zsh", ZSH_EXT, ZSH_NAMES, &BASH_GRAMMAR, F::shell, {}, B::None, false},
    {L::scss, "scss", SCSS_EXT, {}, &CSS_GRAMMAR},
    {L::less, "less", LESS_EXT, {}, &CSS_GRAMMAR},
    {L::terraform, "terraform", TERRAFORM_EXT, {}, &HCL_GRAMMAR},
    {L::vue, "vue", VUE_EXT, {}, &HTML_GRAMMAR, F::none, "js"},
    {L::makefile, "makefile", {}, MAKEFILE_NAMES, &MAKE_GRAMMAR},
    {L::markdown, "markdown", MARKDOWN_EXT},
    {L::toml, "toml", TOML_EXT, TOML_NAMES},
    {L::xml, "xml", XML_EXT},
    {L::fish, "fish", FISH_EXT, {}, nullptr, F::shell},
    {L::powershell, "powershell", POWERSHELL_EXT, {}, nullptr, F::shell},
    {L::batch, "batch", BATCH_EXT},
    {L::fsharp, "fsharp", FSHARP_EXT, {}, nullptr, F::dotnet, "dotnet"},
    {L::perl, "perl", PERL_EXT},
    {L::sql, "sql", SQL_EXT},
    {L::protobuf, "protobuf", PROTOBUF_EXT},
    {L::dockerfile, "dockerfile", DOCKERFILE_EXT, DOCKERFILE_NAMES},
    {L::vim, "vim", VIM_EXT},
    {L::elisp, "elisp", ELISP_EXT},
    {L::lisp, "lisp", LISP_EXT},
    {L::scheme, "scheme", SCHEME_EXT},
    {L::racket, "racket", RACKET_EXT},
    {L::nim, "nim", NIM_EXT, {}, nullptr, F::none, {}, B::None, true, NIM_MODULE_SUFFIXES},
    {L::v, "v", V_EXT},
    {L::systemverilog, "systemverilog", SYSTEMVERILOG_EXT},
    {L::vhdl, "vhdl", VHDL_EXT},
    {L::d, "d", D_EXT},
    {L::ini, "ini", INI_EXT, INI_NAMES},
    {L::properties, "properties", PROPERTIES_EXT},
    {L::ada, "ada", ADA_EXT},
    {L::pascal, "pascal", PASCAL_EXT},
    {L::fortran, "fortran", FORTRAN_EXT},
    {L::cobol, "cobol", COBOL_EXT},
    {L::assembly, "asm", ASM_EXT},
    {L::asciidoc, "asciidoc", ASCIIDOC_EXT},
    {L::latex, "latex", LATEX_EXT},
    {L::rst, "rst", RST_EXT},
    {L::text, "text", TEXT_EXT, TEXT_NAMES},
    {L::diff, "diff", DIFF_EXT},
    {L::bibtex, "bibtex", BIBTEX_EXT},
    {L::bazel, "bazel", BAZEL_EXT, BAZEL_NAMES},
    {L::jinja, "jinja", JINJA_EXT},
    {L::just, "just", {}, JUST_NAMES},
    {L::gitconfig, "gitconfig", {}, GITCONFIG_NAMES},
    {L::gitattributes, "gitattributes", {}, GITATTRIBUTES_NAMES},
    {L::gitignore, "gitignore", {}, GITIGNORE_NAMES},
    {L::dotenv, "dotenv", DOTENV_EXT, DOTENV_NAMES},
    {L::editorconfig, "editorconfig", {}, EDITORCONFIG_NAMES},
    {L::gomod, "gomod", {}, GOMOD_NAMES},
    {L::gosum, "gosum", {}, GOSUM_NAMES},
    {L::matlab, "matlab", {}},
    {L::sass, "sass", SASS_EXT},
    {L::visual_basic, "visual_basic", VISUAL_BASIC_EXT},
    {L::msbuild_project, "msbuild_project", MSBUILD_PROJECT_EXT},
    {L::solution, "solution", SOLUTION_EXT},
    {L::go_template, "go_template", GO_TEMPLATE_EXT},
    {L::graphql_schema, "graphql_schema", GRAPHQL_SCHEMA_EXT},
    {L::avro_schema, "avro_schema", AVRO_SCHEMA_EXT},
    {L::csv, "csv", CSV_EXT},
    {L::json_lines, "json_lines", JSON_LINES_EXT},
    {L::pug, "pug", PUG_EXT},
    {L::coffeescript, "coffeescript", COFFEESCRIPT_EXT},
    {L::haml, "haml", HAML_EXT},
    {L::binary, "binary", BINARY_EXT},
};

// A language added to LanguageId needs a row here and a matching LANGUAGE_COUNT, or the build
// stops.
static_assert(std::size(ROWS) == LANGUAGE_COUNT);
// Checks that each row's id equals its index. If the go and rust rows were swapped, ROWS[5] would
// hold rust while go has the value 5, and the build would stop at the assertion below.
constexpr bool rows_in_id_order() {
    for (size_t i = 0; i < std::size(ROWS); ++i) {
        if (static_cast<size_t>(ROWS[i].id) != i) return false;
    }
    return true;
}
// language() indexes ROWS by id without searching, so a row out of place would give callers
// another language's data.
static_assert(rows_in_id_order(), "ROWS must follow LanguageId");

// The grammar table's order is that of the rows that own a grammar.
constexpr std::array<const Grammar*, GRAMMAR_COUNT> GRAMMARS = [] {
    std::array<const Grammar*, GRAMMAR_COUNT> out{};
    // Copies the grammars of the first GRAMMAR_COUNT rows, so each of those rows must own one; a
    // row without a grammar in that range would leave a null pointer in the array. A new language
    // with its own grammar therefore goes before the zsh row, where the rows that reuse a grammar
    // begin.
    for (size_t i = 0; i < GRAMMAR_COUNT; ++i) out[i] = ROWS[i].grammar;
    return out;
}();

// The keys are views of the string literals in the tables above, which live as long as the
// program, so the maps copy no text.
template <class Value>
using ViewMap = boost::unordered_flat_map<std::string_view, Value>;

const ViewMap<ExtensionHit>& extension_map() {
    // Built at the first call. The language guarantees that a function-local static is initialised
    // once even when threads race, and the map is const afterwards, so reads need no lock.
    static const ViewMap<ExtensionHit> map = [] {
        ViewMap<ExtensionHit> out;
        for (const LanguageRow& row : ROWS) {
            // emplace keeps an entry that is already there, so if two rows listed the same
            // extension the earlier row would win. The stored pointers refer to the constant
            // tables and stay valid.
            for (const Extension& ext : row.extensions) out.emplace(ext.text, ExtensionHit{&row, &ext});
        }
        return out;
    }();
    return map;
}

const ViewMap<const LanguageRow*>& file_name_map() {
    static const ViewMap<const LanguageRow*> map = [] {
        ViewMap<const LanguageRow*> out;
        for (const LanguageRow& row : ROWS) {
            // As with extensions, the first row that lists a name keeps it.
            for (SV name : row.file_names) out.emplace(name, &row);
        }
        return out;
    }();
    return map;
}

}  // namespace

std::span<const LanguageRow> language_rows() { return ROWS; }

// The id is not range-checked; it must be one of the enumerators that ROWS covers.
const LanguageRow& language(LanguageId id) { return ROWS[static_cast<size_t>(id)]; }

// Scans the rows in order and compares keys exactly, so "Python" gives null. A key can differ from
// the id's name: the assembly row has the key "asm", and "assembly" finds nothing.
const LanguageRow* language_by_key(std::string_view key) {
    for (const LanguageRow& row : ROWS) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

std::span<const Grammar* const> grammars() { return GRAMMARS; }

// The text must include the dot: ".py" is found and "py" is not. An empty text gives none as well.
std::optional<ExtensionHit> find_extension(std::string_view dotted_lowercased_ext) {
    const auto& map = extension_map();
    if (auto it = map.find(dotted_lowercased_ext); it != map.end()) return it->second;
    return std::nullopt;
}

const LanguageRow* named_extension_language(std::string_view dotted_lowercased_ext) {
    const auto hit = find_extension(dotted_lowercased_ext);
    // Null has two meanings here: the extension is unknown, or it is known but unnamed. Callers
    // that need to tell them apart use find_extension.
    return hit && hit->extension->named ? hit->language : nullptr;
}

const LanguageRow* file_name_language(std::string_view lowercased_name) {
    const auto& map = file_name_map();
    if (auto it = map.find(lowercased_name); it != map.end()) return it->second;
    return nullptr;
}

// An unknown extension has no marks and gives false. Named and unnamed extensions are treated
// alike.
bool extension_has_mark(std::string_view dotted_lowercased_ext, Mark mark) {
    const auto hit = find_extension(dotted_lowercased_ext);
    return hit && hit->extension->marks.has(mark);
}

// True when the extension's language is one of ids. An unknown extension or an empty list gives
// false.
bool extension_of(std::string_view dotted_lowercased_ext, std::initializer_list<LanguageId> ids) {
    const auto hit = find_extension(dotted_lowercased_ext);
    if (!hit) return false;
    for (LanguageId id : ids) {
        if (hit->language->id == id) return true;
    }
    return false;
}

bool extension_in_family(std::string_view dotted_lowercased_ext, Family family) {
    const auto hit = find_extension(dotted_lowercased_ext);
    // Family::none stands for no family. Without this test, asking for none would match .py and
    // .go as if they were related.
    return hit && family != Family::none && hit->language->family == family;
}

std::string_view main_extension(LanguageId id) {
    const auto& exts = language(id).extensions;
    // The first listed extension is the main one, so reordering a list changes this result: cpp
    // gives ".cpp" because that entry comes first. A row without extensions gives an empty view.
    return exts.empty() ? std::string_view{} : exts.front().text;
}

// Tests the end of the whole text and not a parsed extension, so "types.d.ts" matches typescript
// through ".ts". Unlike the map lookups it works on full paths, but it is just as case-sensitive.
bool ends_with_extension_of(std::string_view text, LanguageId id) {
    for (const Extension& ext : language(id).extensions) {
        if (text.ends_with(ext.text)) return true;
    }
    return false;
}

const std::vector<std::string_view>& extensions_with(Mark mark) {
    // One list for each bit of a 32-bit mark set; a bit that no extension uses keeps an empty
    // list.
    constexpr size_t MARK_COUNT = 32;
    static const std::array<std::vector<std::string_view>, MARK_COUNT> sets = [] {
        std::array<std::vector<std::string_view>, MARK_COUNT> out;
        for (const LanguageRow& row : ROWS) {
            for (const Extension& ext : row.extensions) {
                for (size_t bit = 0; bit < MARK_COUNT; ++bit) {
                    // An extension goes into the list of each of its marks, so .sc, with code and
                    // c_comments, is in two. Within a list the order is that of the rows and then
                    // of their entries, and unnamed extensions are included.
                    if ((ext.marks.bits >> bit) & 1u) out[bit].push_back(ext.text);
                }
            }
        }
        return out;
    }();
    // A mark is a single bit, and the number of zeros below it is its index: the value 8 has three
    // and selects sets[3]. The mark must have exactly one bit set, since zero would give 32, past
    // the last list. The returned reference stays valid for the rest of the program.
    return sets[static_cast<size_t>(std::countr_zero(static_cast<uint32_t>(mark)))];
}

}  // namespace quarvel
