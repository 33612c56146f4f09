#include "languages.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include "types.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"

namespace quarvel {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 44> kFileNameRows{{
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"dockerfile", "dockerfile"},
    {"containerfile", "dockerfile"},
    {"vagrantfile", "ruby"},
    {"gemfile", "ruby"},
    {"rakefile", "ruby"},
    {"guardfile", "ruby"},
    {"brewfile", "ruby"},
    {"podfile", "ruby"},
    {"cmakelists.txt", "cmake"},
    {"justfile", "just"},
    {".bashrc", "bash"},
    {".bash_profile", "bash"},
    {".bash_aliases", "bash"},
    {".zshrc", "zsh"},
    {".zshenv", "zsh"},
    {".zprofile", "zsh"},
    {".profile", "bash"},
    {".gitconfig", "gitconfig"},
    {"jenkinsfile", "groovy"},
    {"flake.lock", "json"},
    {".gitattributes", "gitattributes"},
    {".gitignore", "gitignore"},
    {".dockerignore", "gitignore"},
    {".quarvelignore", "gitignore"},
    {".env", "dotenv"},
    {".editorconfig", "editorconfig"},
    {".npmrc", "ini"},
    {".yarnrc", "yaml"},
    {".prettierrc", "json"},
    {".eslintrc", "json"},
    {"package.json", "json"},
    {"tsconfig.json", "json"},
    {"composer.json", "json"},
    {"cargo.toml", "toml"},
    {"pyproject.toml", "toml"},
    {"go.mod", "gomod"},
    {"go.sum", "gosum"},
    {"requirements.txt", "text"},
    {"pipfile", "toml"},
    {"procfile", "text"},
    {"build.bazel", "bazel"},
    {"workspace.bazel", "bazel"},
}};

constexpr std::array<Row, 144> kExtensionRows{{
    {".py", "python"}, {".pyw", "python"}, {".pyi", "python"},
    {".js", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
    {".jsx", "jsx"},
    {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"},
    {".tsx", "tsx"},
    {".json", "json"},
    {".yaml", "yaml"}, {".yml", "yaml"},
    {".toml", "toml"},
    {".md", "markdown"}, {".markdown", "markdown"}, {".mdx", "markdown"},
    {".html", "html"}, {".htm", "html"},
    {".css", "css"},
    {".scss", "scss"},
    {".less", "less"},
    {".xml", "xml"}, {".svg", "xml"},
    {".sh", "bash"}, {".bash", "bash"}, {".ksh", "bash"},
    {".zsh", "zsh"},
    {".fish", "fish"},
    {".ps1", "powershell"}, {".psm1", "powershell"}, {".psd1", "powershell"},
    {".bat", "batch"}, {".cmd", "batch"},
    {".c", "c"}, {".h", "c"},
    {".cpp", "cpp"}, {".cc", "cpp"}, {".cxx", "cpp"}, {".hpp", "cpp"}, {".hh", "cpp"},
    {".hxx", "cpp"}, {".c++", "cpp"}, {".h++", "cpp"}, {".ipp", "cpp"}, {".tpp", "cpp"},
    {".cs", "csharp"},
    {".fs", "fsharp"}, {".fsi", "fsharp"}, {".fsx", "fsharp"},
    {".java", "java"},
    {".kt", "kotlin"}, {".kts", "kotlin"},
    {".scala", "scala"}, {".sc", "scala"},
    {".go", "go"},
    {".rs", "rust"},
    {".rb", "ruby"}, {".rake", "ruby"}, {".gemspec", "ruby"},
    {".php", "php"}, {".phtml", "php"}, {".php3", "php"}, {".php4", "php"}, {".php5", "php"},
    {".php7", "php"}, {".phps", "php"},
    {".swift", "swift"},
    {".m", "objectivec"}, {".mm", "objectivec"},
    {".r", "r"},
    {".lua", "lua"},
    {".pl", "perl"}, {".pm", "perl"}, {".t", "perl"},
    {".ex", "elixir"}, {".exs", "elixir"},
    {".erl", "erlang"}, {".hrl", "erlang"},
    {".hs", "haskell"}, {".lhs", "haskell"},
    {".ml", "ocaml"}, {".mli", "ocaml"},
    {".clj", "clojure"}, {".cljs", "clojure"}, {".cljc", "clojure"},
    {".sql", "sql"},
    {".graphql", "graphql"}, {".gql", "graphql"},
    {".proto", "protobuf"},
    {".dockerfile", "dockerfile"},
    {".tf", "terraform"},
    {".hcl", "hcl"},
    {".vim", "vim"},
    {".el", "elisp"},
    {".lisp", "lisp"},
    {".scm", "scheme"},
    {".rkt", "racket"},
    {".zig", "zig"},
    {".nim", "nim"},
    {".v", "v"},
    {".sv", "systemverilog"},
    {".vhd", "vhdl"}, {".vhdl", "vhdl"},
    {".d", "d"},
    {".dart", "dart"},
    {".groovy", "groovy"}, {".gradle", "groovy"},
    {".jl", "julia"},
    {".ini", "ini"}, {".cfg", "ini"}, {".conf", "ini"},
    {".properties", "properties"},
    {".ada", "ada"},
    {".pas", "pascal"},
    {".f90", "fortran"}, {".f95", "fortran"},
    {".cob", "cobol"},
    {".asm", "asm"}, {".s", "asm"},
    {".adoc", "asciidoc"},
    {".tex", "latex"}, {".latex", "latex"}, {".sty", "latex"}, {".cls", "latex"}, {".bst", "latex"},
    {".dtx", "latex"},
    {".rst", "rst"},
    {".txt", "text"}, {".log", "text"},
    {".diff", "diff"}, {".patch", "diff"},
    {".vue", "vue"},
    {".svelte", "svelte"},
    {".bib", "bibtex"},
    {".nix", "nix"},
    {".prisma", "prisma"},
    {".bzl", "bazel"},
    {".j2", "jinja"}, {".jinja", "jinja"}, {".jinja2", "jinja"},
    {".cmake", "cmake"},
    {".mk", "make"},
}};

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table& file_name_table() {
    static const Table table(kFileNameRows.begin(), kFileNameRows.end());
    return table;
}

const Table& extension_table() {
    static const Table table(kExtensionRows.begin(), kExtensionRows.end());
    return table;
}

const util::Regex& matlab_pattern() {
    static const util::Regex re(R"((?m)^\s*(?:function\b|%|classdef\b))");
    return re;
}

const util::Regex& cpp_pattern() {
    static const util::Regex re(
        R"((?m)^\s*(?:class\s+\w+\s*[:{]|namespace\s+\w+|template\s*<|using\s+namespace\b|(?:public|private|protected)\s*:))");
    return re;
}

const util::Regex& objc_pattern() {
    static const util::Regex re(R"((?m)^\s*(?:#import\b|#include\b|@interface\b|@implementation\b|@protocol\b))");
    return re;
}

// The first `limit` bytes of a text, cut back to the nearest character boundary at or below it.
std::string_view head_of(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string_view> sniff_shebang(std::string_view content) {
    std::string_view head = head_of(content, 128);
    std::string_view line = util::first_line(head);
    if (line.size() < 2 || !line.starts_with("#!")) return std::nullopt;
    auto pieces = split_unicode_white_space(line.substr(2));
    if (pieces.empty()) return std::nullopt;
    std::string_view interpreter = pieces[0];
    if (auto slash = interpreter.rfind('/'); slash != std::string_view::npos) {
        interpreter = interpreter.substr(slash + 1);
    }
    std::string_view name = interpreter;
    if (interpreter == "env") {
        auto it = std::find_if(pieces.begin() + 1, pieces.end(),
                               [](std::string_view p) { return !p.starts_with('-'); });
        if (it == pieces.end()) return std::nullopt;
        name = *it;
    }
    while (!name.empty() && (is_ascii_digit(name.back()) || name.back() == '.')) name.remove_suffix(1);
    if (name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh") return "bash";
    if (name == "ruby") return "ruby";
    if (name == "perl") return "perl";
    if (name == "node") return "javascript";
    if (name == "python") return "python";
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> language_for_file_name(std::string_view lowercased_name) {
    const auto& table = file_name_table();
    if (auto it = table.find(lowercased_name); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string_view> language_for_extension(std::string_view dotted_lowercased_ext) {
    const auto& table = extension_table();
    if (auto it = table.find(dotted_lowercased_ext); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string_view> language_for_file(std::string_view path) {
    auto name = util::last_normal_component(path);
    if (!name) return std::nullopt;
    if (*name == "BUILD" || *name == "WORKSPACE") return "bazel";
    std::string lower = unicode_lower(*name);
    if (auto hit = language_for_file_name(lower)) return hit;
    if (lower.starts_with(".env.") || lower.ends_with(".env")) return "dotenv";
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        if (auto hit = language_for_extension(ext)) return hit;
    }
    if (lower.size() >= 10 && lower.starts_with("dockerfile")) return "dockerfile";
    return std::nullopt;
}

std::optional<std::string> get_language_for_file(std::string_view path) {
    auto key = language_for_file(path);
    if (!key) return std::nullopt;
    return std::string(*key);
}

std::optional<std::string_view> sniff_language(std::string_view path, std::string_view content) {
    if (const std::string ext = util::lowercase_dot_extension(path); !ext.empty()) {
        const std::string_view lower = std::string_view(ext).substr(1);
        if (lower == "m") {
            std::string_view head = head_of(content, 4096);
            if (objc_pattern().is_match(head)) return std::nullopt;
            if (matlab_pattern().is_match(head)) return "matlab";
            return std::nullopt;
        }
        if (lower == "h") {
            if (cpp_pattern().is_match(head_of(content, 4096))) return "cpp";
            return std::nullopt;
        }
        if (lower == "ts") {
            std::string_view rest = content;
            while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
            if (rest.starts_with("<?xml") || rest.starts_with("<!DOCTYPE TS") || rest.starts_with("<TS")) {
                return "xml";
            }
            return std::nullopt;
        }
        return std::nullopt;
    }
    if (!language_sniffed_by_shebang(path)) return std::nullopt;
    return sniff_shebang(content);
}

bool language_sniffed_by_shebang(std::string_view path) {
    return util::lowercase_dot_extension(path).empty() && !language_for_file(path);
}

const std::vector<std::string_view>& file_language_vocabulary() {
    static const std::vector<std::string_view> vocabulary = [] {
        std::set<std::string_view> keys;
        for (const auto& [k, v] : kFileNameRows) keys.insert(v);
        for (const auto& [k, v] : kExtensionRows) keys.insert(v);
        keys.insert("matlab");
        return std::vector<std::string_view>(keys.begin(), keys.end());
    }();
    return vocabulary;
}

}  // namespace quarvel
