#include "vocabularies.hpp"

namespace quarvel {

StaticStrSet str_set_from_slice(std::initializer_list<std::string_view> items) {
    StaticStrSet s;
    s.reserve(items.size());
    for (auto item : items) s.insert(item);
    return s;
}

StaticStrSet str_set_from_words(std::string_view literal) {
    StaticStrSet s;
    for (const std::string_view word : split_ascii_white_space(literal)) s.insert(word);
    return s;
}

#define QV_STATIC_SET(NAME, ...)                                       \
    const StaticStrSet& NAME() {                                       \
        static const StaticStrSet set = str_set_from_slice({__VA_ARGS__}); \
        return set;                                                    \
    }

QV_STATIC_SET(JAVA_EXTENSIONS, ".java")
QV_STATIC_SET(JS_EXTENSIONS, ".js", ".jsx", ".mjs", ".cjs")
QV_STATIC_SET(CPP_EXTENSIONS, ".cpp", ".hpp", ".cc", ".hh", ".cxx", ".hxx", ".c++", ".h++", ".ipp", ".tpp")
QV_STATIC_SET(C_EXTENSIONS, ".c", ".h")
QV_STATIC_SET(DOC_EXTENSIONS, ".md", ".rst", ".txt", ".adoc")
QV_STATIC_SET(PHP_EXTENSIONS, ".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps")
QV_STATIC_SET(CSHARP_EXTENSIONS, ".cs")
QV_STATIC_SET(SHELL_EXTENSIONS, ".sh", ".bash", ".zsh", ".ksh", ".fish", ".ps1", ".psm1", ".psd1")
QV_STATIC_SET(GO_EXTENSIONS, ".go")
QV_STATIC_SET(CONFIG_EXTENSIONS, ".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf", ".xml", ".properties")
QV_STATIC_SET(RUBY_EXTENSIONS, ".rb", ".rake", ".gemspec")
QV_STATIC_SET(OTHER_CODE_EXTENSIONS, ".lua", ".r", ".jl", ".pl", ".pm", ".ex", ".exs", ".erl", ".hs", ".clj",
              ".lisp", ".ml", ".mli", ".nim", ".v", ".zig", ".d", ".ada", ".pas", ".f90", ".f95", ".cob", ".asm",
              ".s", ".vhd", ".sv", ".vue", ".svelte", ".dart")
QV_STATIC_SET(TS_EXTENSIONS, ".ts", ".tsx", ".mts", ".cts")
QV_STATIC_SET(SCALA_EXTENSIONS, ".scala", ".sc")
QV_STATIC_SET(RUST_EXTENSIONS, ".rs")
QV_STATIC_SET(FSHARP_EXTENSIONS, ".fs", ".fsi", ".fsx")
QV_STATIC_SET(PYTHON_EXTENSIONS, ".py", ".pyi", ".pyw")
QV_STATIC_SET(SWIFT_EXTENSIONS, ".swift")
QV_STATIC_SET(KOTLIN_EXTENSIONS, ".kt", ".kts")

#undef QV_STATIC_SET

namespace {

StaticStrSet union_of(std::initializer_list<const StaticStrSet*> parts,
                      std::initializer_list<std::string_view> more = {}) {
    size_t n = more.size();
    for (const auto* p : parts) n += p->size();
    StaticStrSet s;
    s.reserve(n);
    for (const auto* p : parts) s.insert(p->begin(), p->end());
    for (auto m : more) s.insert(m);
    return s;
}

}  // namespace

const StaticStrSet& JVM_EXTENSIONS() {
    static const StaticStrSet set = union_of({&JAVA_EXTENSIONS(), &SCALA_EXTENSIONS(), &KOTLIN_EXTENSIONS()});
    return set;
}

const StaticStrSet& C_FAMILY_EXTENSIONS() {
    static const StaticStrSet set = union_of({&C_EXTENSIONS(), &CPP_EXTENSIONS()}, {".m", ".mm"});
    return set;
}

const StaticStrSet& JS_TS_EXTENSIONS() {
    static const StaticStrSet set = union_of({&JS_EXTENSIONS(), &TS_EXTENSIONS()});
    return set;
}

const StaticStrSet& DOTNET_EXTENSIONS() {
    static const StaticStrSet set = union_of({&CSHARP_EXTENSIONS(), &FSHARP_EXTENSIONS()});
    return set;
}

const StaticStrSet& CODE_EXTENSIONS() {
    static const StaticStrSet set = union_of({&GO_EXTENSIONS(), &JVM_EXTENSIONS(), &PHP_EXTENSIONS(),
                                              &RUBY_EXTENSIONS(), &RUST_EXTENSIONS(), &JS_TS_EXTENSIONS(),
                                              &SHELL_EXTENSIONS(), &SWIFT_EXTENSIONS(), &DOTNET_EXTENSIONS(),
                                              &PYTHON_EXTENSIONS(), &C_FAMILY_EXTENSIONS(),
                                              &OTHER_CODE_EXTENSIONS()});
    return set;
}

const StringSet& ENGLISH_STOP_WORDS() {
    static const StringSet set = word_set(
        "about add after all also and any are been before between both but can class code content could data\n"
        "default each error even example false field file first for from function get has have heading how\n"
        "input into item its just last like list long many may method more most must name need new next not\n"
        "note old one only other output over page result return same section see set should some such text\n"
        "than that the their then there they this three through true two type under use used using value very\n"
        "was well were what when where which why will with within without would you");
    return set;
}

const StaticStrSet& CODE_STOP_TOKENS() {
    static const StaticStrSet set = [] {
        static constexpr std::string_view kText =
            "self this cls super def fn func function lambda return none null nil undefined true false void\n"
            "var let const val new class struct enum interface impl trait type import from export package module\n"
            "use pub public private protected static final async await yield int str bool float double char\n"
            "string object any";
        return str_set_from_words(kText);
    }();
    return set;
}

}  // namespace quarvel
