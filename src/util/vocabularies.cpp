/*
 * Derives the file-extension sets from the rows of the language table, by language, by family or
 * by mark, and splits word literals into two stop lists. Macros stamp out the accessors that
 * differ only in their selection. Each accessor keeps its set in a function-local static, which
 * C++ initialises once even when several threads make the first call together. The extension sets
 * store views and copy no text, so the table's strings must outlive them.
 */
#include "vocabularies.hpp"

#include <algorithm>
#include <iterator>

#include "util/language_table.hpp"

namespace quarvel {

// Reserves for the full list up front so that filling does not rehash; a repeated item is stored
// once.
StaticStrSet str_set_from_slice(std::initializer_list<std::string_view> items) {
    StaticStrSet s;
    s.reserve(items.size());
    for (auto item : items) s.insert(item);
    return s;
}

// Repeated words fold into one entry. The set keeps views, which is why the literal needs static
// storage.
StaticStrSet str_set_from_words(std::string_view literal) {
    StaticStrSet s;
    for (const std::string_view word : split_ascii_white_space(literal)) s.insert(word);
    return s;
}

namespace {

using L = LanguageId;

// The extensions of the languages, in table order.
StaticStrSet extensions_of(std::initializer_list<LanguageId> ids) {
    StaticStrSet s;
    for (LanguageId id : ids) {
        for (const Extension& e : language(id).extensions) s.insert(e.text);
    }
    return s;
}

// Scans the whole table, so a row added there with this family joins the set with no change here.
StaticStrSet family_extensions(Family family) {
    StaticStrSet s;
    for (const LanguageRow& row : language_rows()) {
        if (row.family != family) continue;
        for (const Extension& e : row.extensions) s.insert(e.text);
    }
    return s;
}

StaticStrSet marked(Mark mark) {
    StaticStrSet s;
    for (std::string_view e : extensions_with(mark)) s.insert(e);
    return s;
}

}  // namespace

// The ids arrive as __VA_ARGS__ because a set may span several languages: JS_EXTENSIONS passes
// both javascript and jsx into one braced list.
#define QV_LANGUAGE_SET(NAME, ...)                                    \
    const StaticStrSet& NAME() {                                      \
        static const StaticStrSet set = extensions_of({__VA_ARGS__}); \
        return set;                                                   \
    }

QV_LANGUAGE_SET(JAVA_EXTENSIONS, L::java)
QV_LANGUAGE_SET(JS_EXTENSIONS, L::javascript, L::jsx)
QV_LANGUAGE_SET(CPP_EXTENSIONS, L::cpp)
QV_LANGUAGE_SET(C_EXTENSIONS, L::c)
QV_LANGUAGE_SET(PHP_EXTENSIONS, L::php)
QV_LANGUAGE_SET(CSHARP_EXTENSIONS, L::csharp)
QV_LANGUAGE_SET(GO_EXTENSIONS, L::go)
QV_LANGUAGE_SET(RUBY_EXTENSIONS, L::ruby)
QV_LANGUAGE_SET(TS_EXTENSIONS, L::typescript, L::tsx)
QV_LANGUAGE_SET(SCALA_EXTENSIONS, L::scala)
QV_LANGUAGE_SET(RUST_EXTENSIONS, L::rust)
QV_LANGUAGE_SET(FSHARP_EXTENSIONS, L::fsharp)
QV_LANGUAGE_SET(PYTHON_EXTENSIONS, L::python)
QV_LANGUAGE_SET(SWIFT_EXTENSIONS, L::swift)
QV_LANGUAGE_SET(KOTLIN_EXTENSIONS, L::kotlin)

#undef QV_LANGUAGE_SET

#define QV_FAMILY_SET(NAME, FAMILY)                                    \
    const StaticStrSet& NAME() {                                       \
        static const StaticStrSet set = family_extensions(FAMILY);     \
        return set;                                                    \
    }

QV_FAMILY_SET(SHELL_EXTENSIONS, Family::shell)
QV_FAMILY_SET(JVM_EXTENSIONS, Family::jvm)
QV_FAMILY_SET(C_FAMILY_EXTENSIONS, Family::c)
QV_FAMILY_SET(JS_TS_EXTENSIONS, Family::js)
QV_FAMILY_SET(DOTNET_EXTENSIONS, Family::dotnet)

#undef QV_FAMILY_SET

const StaticStrSet& DOC_EXTENSIONS() {
    static const StaticStrSet set = marked(Mark::doc);
    return set;
}

const StaticStrSet& CONFIG_EXTENSIONS() {
    static const StaticStrSet set = marked(Mark::config);
    return set;
}

const StaticStrSet& CODE_EXTENSIONS() {
    static const StaticStrSet set = marked(Mark::code);
    return set;
}

// The code extensions of the languages that have no set of their own above.
const StaticStrSet& OTHER_CODE_EXTENSIONS() {
    static const StaticStrSet set = [] {
        // The shells and Objective-C have no accessor of their own, but they are listed because
        // the family sets cover them. A code language missing from this list falls into the set
        // built below.
        static constexpr LanguageId WITH_OWN_SET[] = {
            L::java, L::javascript, L::jsx, L::cpp, L::c,     L::php,  L::csharp, L::bash,   L::zsh,   L::fish,
            L::powershell, L::go, L::ruby, L::typescript, L::tsx, L::scala, L::rust, L::fsharp, L::python,
            L::swift, L::kotlin, L::objectivec};
        StaticStrSet s;
        for (std::string_view e : extensions_with(Mark::code)) {
            // The strings come from the language table itself, and the look-up relies on that: its
            // result is dereferenced at once.
            const LanguageId id = find_extension(e)->language->id;
            if (std::find(std::begin(WITH_OWN_SET), std::end(WITH_OWN_SET), id) == std::end(WITH_OWN_SET)) s.insert(e);
        }
        return s;
    }();
    return set;
}

const StringSet& ENGLISH_STOP_WORDS() {
    // Adjacent literals join into one string, so the \n at each line's end keeps words apart;
    // without it "data" and "default" would merge into "datadefault".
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
        // The literal has static storage, so the views placed in the set stay valid after the
        // lambda returns.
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
