/*
 * Spells out the file-extension sets as literal lists, one accessor per set, and builds the wider
 * sets by uniting the narrower ones. A union accessor calls the accessors of its parts, so its
 * first call also builds the parts that do not exist yet. The stop lists come from long word
 * literals, split either by word_set or by a small scanner in place. The sets live in
 * function-local statics and are handed out by reference, so callers share one copy and must not
 * expect to change it.
 */
#include "vocabularies.hpp"

namespace quarvel {

// The views are stored as they come, so the characters behind `items` must outlive the set. The
// list object itself may go once the function returns.
StaticStrSet str_set_from_slice(std::initializer_list<std::string_view> items) {
    StaticStrSet s;
    // The item count is an upper limit: duplicates make the set smaller, never larger, so the loop
    // does not have to rehash.
    s.reserve(items.size());
    for (auto item : items) s.insert(item);
    return s;
}

// The extensions are passed as __VA_ARGS__ because their commas would otherwise split them into
// separate macro parameters; the braces turn them back into one list. Building on the first call,
// and not at program start, lets the unions below use these accessors without depending on the
// order in which globals are initialised.
#define QV_STATIC_SET(NAME, ...)                                       \
    const StaticStrSet& NAME() {                                       \
        static const StaticStrSet set = str_set_from_slice({__VA_ARGS__}); \
        return set;                                                    \
    }

// Entries need the leading dot and lower case, since look-ups compare bytes: ".h" is found in
// C_EXTENSIONS, while "h" and ".H" are not. A new set defined here does not reach CODE_EXTENSIONS
// until it is named there or in one of the unions it uses.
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

// Merges whole sets and a few loose extensions into a new set. The parts come as pointers because
// an initializer_list cannot hold references, and copying the sets just to pass them would be
// waste. The pointers are dereferenced unchecked, so none may be null.
StaticStrSet union_of(std::initializer_list<const StaticStrSet*> parts,
                      std::initializer_list<std::string_view> more = {}) {
    // Adds up the sizes of all the sources first, to reserve once. An extension found in two parts
    // is counted twice here but stored once, so n may exceed the final size.
    size_t n = more.size();
    for (const auto* p : parts) n += p->size();
    StaticStrSet s;
    s.reserve(n);
    // Copies the views, not the text, so the result is independent of the hash tables of its parts
    // but still points at the same literals.
    for (const auto* p : parts) s.insert(p->begin(), p->end());
    for (auto m : more) s.insert(m);
    return s;
}

}  // namespace

const StaticStrSet& JVM_EXTENSIONS() {
    // The three parts are built by these calls if they are not there yet, giving 1 + 2 + 2 = 5
    // extensions. Such calls must not form a circle: a static whose initialiser comes back to
    // itself is undefined behaviour.
    static const StaticStrSet set = union_of({&JAVA_EXTENSIONS(), &SCALA_EXTENSIONS(), &KOTLIN_EXTENSIONS()});
    return set;
}

const StaticStrSet& C_FAMILY_EXTENSIONS() {
    // ".m" and ".mm" have no accessor to take them from, so they are passed as loose extras. The
    // result has 2 + 10 + 2 = 14 entries; ".h" comes in through the C set alone.
    static const StaticStrSet set = union_of({&C_EXTENSIONS(), &CPP_EXTENSIONS()}, {".m", ".mm"});
    return set;
}

const StaticStrSet& JS_TS_EXTENSIONS() {
    // Four extensions from each side and none in common, so the union holds 8.
    static const StaticStrSet set = union_of({&JS_EXTENSIONS(), &TS_EXTENSIONS()});
    return set;
}

const StaticStrSet& DOTNET_EXTENSIONS() {
    // One C# extension and three F# ones make 4.
    static const StaticStrSet set = union_of({&CSHARP_EXTENSIONS(), &FSHARP_EXTENSIONS()});
    return set;
}

const StaticStrSet& CODE_EXTENSIONS() {
    // Uses the family unions where they exist, so Java, Scala and Kotlin arrive through the JVM
    // set. The parts do not overlap and give 1 + 5 + 7 + 3 + 1 + 8 + 8 + 1 + 4 + 3 + 14 + 29 = 84
    // extensions. The document and configuration sets are left out, so ".md" and ".json" do not
    // count as code.
    static const StaticStrSet set = union_of({&GO_EXTENSIONS(), &JVM_EXTENSIONS(), &PHP_EXTENSIONS(),
                                              &RUBY_EXTENSIONS(), &RUST_EXTENSIONS(), &JS_TS_EXTENSIONS(),
                                              &SHELL_EXTENSIONS(), &SWIFT_EXTENSIONS(), &DOTNET_EXTENSIONS(),
                                              &PYTHON_EXTENSIONS(), &C_FAMILY_EXTENSIONS(),
                                              &OTHER_CODE_EXTENSIONS()});
    return set;
}

const StringSet& ENGLISH_STOP_WORDS() {
    // The line breaks inside the literal are separators like the spaces. A line added without its
    // closing \n would glue its last word to the first word of the next line, as in "howinput".
    static const StringSet set = word_set(
        "about add after all also and any are been before between both but can class code content could data\n"
        "default each error even example false field file first for from function get has have heading how\n"
        "input into item its just last like list long many may method more most must name need new next not\n"
        "note old one only other output over page result return same section see set should some such text\n"
        "than that the their then there they this three through true two type under use used using value very\n"
        "was well were what when where which why will with within without would you");
    return set;
}

// A far wider list than CODE_STOP_TOKENS and kept apart from it: "self" and "class" are in both,
// while "fn" and "pub" are only in the shorter one. An edit to one list does not carry over to the
// other.
const StringSet& COMMON_CODE_WORDS() {
    // The words are in lower case even where source code uses capitals, so addEventListener is
    // listed as "addeventlistener". They are also sorted by byte, with the underscore names first,
    // which makes a duplicate easy to spot when adding a word.
    static const StringSet set = word_set(
        "__enter__ __eq__ __exit__ __hash__ __init__ __iter__ __len__ __main__ __name__ __next__ __repr__\n"
        "__str__ abort abstract accept account acquire action adapter add addeventlistener address admin\n"
        "after afterall aftereach alert alerts alias alpine alter and annotations api apiversion app append\n"
        "appendchild apply arg args arn array arraylist artifact artifacts as assert async auth authorization\n"
        "avg await aws azure balance bar base bash basic baz bearer before beforeall beforeeach begin between\n"
        "bind body bool boolean border branch branches break buffer build builder button byte cache call\n"
        "callable callback case catch category cert certificate channel char check checked checkout cherry\n"
        "child children cidr cidr_blocks class classname clear client clojure clone cloneable close cls\n"
        "cluster clusterrole code collection collections color column command comment comments commit common\n"
        "comparable comparator component computed concat config configmap connect connection console const\n"
        "constraint constructor consumer container containers contains content context continue controller\n"
        "convert cookie cookies copy core count cplusplus create createcontext createelement createref cron\n"
        "cronjob csharp csv ctx daemonset darwin data date datetime debian debug declare decode decrypt def\n"
        "default defaults defer define definecomponent defineemits defineexpose definemodel defineprops\n"
        "defineslots del delete deploy deployment describe description dest destroy development dict digest\n"
        "dir disable disabled disconnect dispatch display dispose distinct div dns do document done double\n"
        "download downstream drop dst duration each echo edge edges effect egress element elements elif\n"
        "elixir else email emit enable encode encrypt end endif endpoint entry entrypoint enum env equals\n"
        "erlang err error errors esac eval event events every except exec execute exists exit expect export\n"
        "exports expose extend extends extern factory false fetch fi field file filter final finalize finally\n"
        "find fixme fixture flag flags flex float float32 float64 flush foo for foreign form format\n"
        "forwardref fprintf from func function future gateway gcp get getelementbyid given global golang goto\n"
        "grant grid group hack handle handler hash hashcode hashmap hashset haskell having head header\n"
        "headers heads healthcheck heap height helper helpers hidden hide history host href html http https\n"
        "id idx if ifdef ifndef image img impl implement implements import in include includes index info\n"
        "ingress inherit init inline inner innerhtml input insert install instance instanceof int int16 int32\n"
        "int64 int8 interface internal interval into invoke is isize it item items iterable iterator java\n"
        "javascript job jobs join json jsonencode key keys kind kotlin kwargs label labels lambda leaf left\n"
        "len length let level like limit limits link linkedlist linux list listen listener load local\n"
        "localhost locals location lock log logger login logout long main make manager map margin master\n"
        "match math max memo merge message messages meta metadata method middleware min mixin mock mode model\n"
        "models module mount msg mutable name names namespace navigator needs new nexttick ngafterviewinit\n"
        "ngonchanges ngondestroy ngoninit nil node nodes none nonlocal not note notification notifications\n"
        "notify null num number obj object offset onbeforemount onchange onclick onmounted onsubmit\n"
        "onunmounted onupdated open option optional options or order organization origin outer output\n"
        "override package padding page pages pair param params parent parse pass password path pattern perl\n"
        "permission phone pipe pipeline placeholder plugin policy poll pool pop port ports predicate prefix\n"
        "primary print printf println private proc process producer production profile profiler project\n"
        "promise props protected protocol prototype provider proxy public publish pull push put python query\n"
        "queryselector queue qux raise reactive read readonly rebase receive record redirect reduce ref\n"
        "reference referer refs region register registry reject release remote remove render replace replicas\n"
        "repository req request requests require required res reset resolve resource resources response\n"
        "result results retry return revoke right role rolebinding rollback root route router routes row ruby\n"
        "rule rules run runnable runs rust save scala schedule schema scope script search secret\n"
        "security_group select selected selector self send serializable server service serviceaccount\n"
        "services session set settings setup share shift short should show sign signal signed size size_t\n"
        "sizeof sleep slice socket some sort source span spec splice split sprintf spy src ssl stack stage\n"
        "staging start stash state statefulset static status step steps stop stopsignal str strategy stream\n"
        "strictmode string strip struct stub style styles sub subnet subscribe suffix suite sum super\n"
        "supplier suspense swift switch system table tag tags target task tasks tbody tcp team teardown temp\n"
        "template terraform test testing text textcontent thead then this throw throws time timeout timestamp\n"
        "title tls tmp todo token tokens toml toref torefs tostring trait transform trap treemap trigger trim\n"
        "true truncate try tuple type typedef typeof typescript ubuntu udp uid uint uint16 uint32 uint64\n"
        "uint8 undefined union unique unknown unlock unmount unregister unset unshift unsigned until update\n"
        "upload upstream uri url useactiondata usecallback usecontext usedebugvalue usedeferredvalue\n"
        "usedispatch useeffect usefetcher useid useimperativehandle uselayouteffect useloaderdata uselocation\n"
        "usememo usemutation usenavigate useoutletcontext useparams usequery user usereducer useref username\n"
        "users uses usesearchparams useselector usestate usestore usesubscription usetransition using usize\n"
        "util utils uuid validate validation value values var variable vector verify version view views\n"
        "virtual void volatile volume volumes vpc wait warn warning watcheffect when where while width window\n"
        "windows with workdir worker workflow wrapper write xml xxx yaml yield zone");
    return set;
}

const StaticStrSet& CODE_STOP_TOKENS() {
    static const StaticStrSet set = [] {
        // Has to be static: the set stores views into this text and outlives the lambda that fills
        // it.
        static constexpr std::string_view kText =
            "self this cls super def fn func function lambda return none null nil undefined true false void\n"
            "var let const val new class struct enum interface impl trait type import from export package module\n"
            "use pub public private protected static final async await yield int str bool float double char\n"
            "string object any";
        StaticStrSet s;
        size_t i = 0;
        // Names the six ASCII blanks directly, so the split does not depend on the locale as
        // isspace would.
        auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
        while (i < kText.size()) {
            while (i < kText.size() && ws(kText[i])) ++i;
            // The blanks before the word are skipped by now, and the next loop runs to its end.
            // For "self this" the first round has start 0 and stops at 4, giving "self"; the
            // second skips the blank, starts at 5 and gives "this". Both inner loops test the
            // bound before reading kText[i], so the last word, "any", ends at the end of the text.
            size_t start = i;
            while (i < kText.size() && !ws(kText[i])) ++i;
            // If the text ended in blanks, the last round would reach the end with start equal to
            // i; the test keeps that empty word out of the set.
            if (i > start) s.insert(kText.substr(start, i - start));
        }
        return s;
    }();
    return set;
}

}  // namespace quarvel
