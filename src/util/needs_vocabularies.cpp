/*
 * Supplies two fixed sets of lower-case words to test names against. One is cut out of a single
 * long text, the other is built from a list of separate literals. Each set sits behind a function
 * that builds it in a local static on the first call and hands out that same object by const
 * reference afterwards, so the two share no state and can be asked for in either order. They
 * overlap without one containing the other: "usestate" and "describe" are in both, "yaml" only in
 * the first and "parseint" only in the second.
 */
#include "util/needs_vocabularies.hpp"

namespace quarvel {

// clang-format off
const std::string_view GENERIC_NAMES_TEXT =
    "__enter__ __eq__ __exit__ __hash__ __init__ __iter__ __len__ __main__ __name__ __next__ __repr__ __str__ abort abstract\n"
    "accept account acquire action adapter add addeventlistener address admin after afterall aftereach alert alerts\n"
    "alias alpine alter and annotations api apiversion app append appendchild apply arg args arn\n"
    "array arraylist artifact artifacts as assert async auth authorization avg await aws azure balance\n"
    "bar base bash basic baz bearer before beforeall beforeeach begin between bind body bool\n"
    "boolean border branch branches break buffer build builder button byte cache call callable callback\n"
    "case catch category cert certificate channel char check checked checkout cherry child children cidr\n"
    "cidr_blocks class classname clear client clojure clone cloneable close cls cluster clusterrole code collection\n"
    "collections color column command comment comments commit common comparable comparator component computed concat config\n"
    "configmap connect connection console const constraint constructor consumer container containers contains content context continue\n"
    "controller convert cookie cookies copy core count cplusplus create createcontext createelement createref cron cronjob\n"
    "csharp csv ctx daemonset darwin data date datetime debian debug declare decode decrypt def\n"
    "default defaults defer define definecomponent defineemits defineexpose definemodel defineprops defineslots del delete deploy deployment\n"
    "describe description dest destroy development dict digest dir disable disabled disconnect dispatch display dispose\n"
    "distinct div dns do document done double download downstream drop dst duration each echo\n"
    "edge edges effect egress element elements elif elixir else email emit enable encode encrypt\n"
    "end endif endpoint entry entrypoint enum env equals erlang err error errors esac eval\n"
    "event events every except exec execute exists exit expect export exports expose extend extends\n"
    "extern factory false fetch fi field file filter final finalize finally find fixme fixture\n"
    "flag flags flex float float32 float64 flush foo for foreign form format forwardref fprintf\n"
    "from func function future gateway gcp get getelementbyid given global golang goto grant grid\n"
    "group hack handle handler hash hashcode hashmap hashset haskell having head header headers heads\n"
    "healthcheck heap height helper helpers hidden hide history host href html http https id\n"
    "idx if ifdef ifndef image img impl implement implements import in include includes index\n"
    "info ingress inherit init inline inner innerhtml input insert install instance instanceof int int16\n"
    "int32 int64 int8 interface internal interval into invoke is isize it item items iterable\n"
    "iterator java javascript job jobs join json jsonencode key keys kind kotlin kwargs label\n"
    "labels lambda leaf left len length let level like limit limits link linkedlist linux\n"
    "list listen listener load local localhost locals location lock log logger login logout long\n"
    "main make manager map margin master match math max memo merge message messages meta\n"
    "metadata method middleware min mixin mock mode model models module mount msg mutable name\n"
    "names namespace navigator needs new nexttick ngafterviewinit ngonchanges ngondestroy ngoninit nil node nodes none\n"
    "nonlocal not note notification notifications notify null num number obj object offset onbeforemount onchange\n"
    "onclick onmounted onsubmit onunmounted onupdated open option optional options or order organization origin outer\n"
    "output override package padding page pages pair param params parent parse pass password path\n"
    "pattern perl permission phone pipe pipeline placeholder plugin policy poll pool pop port ports\n"
    "predicate prefix primary print printf println private proc process producer production profile profiler project\n"
    "promise props protected protocol prototype provider proxy public publish pull push put python query\n"
    "queryselector queue qux raise reactive read readonly rebase receive record redirect reduce ref reference\n"
    "referer refs region register registry reject release remote remove render replace replicas repository req\n"
    "request requests require required res reset resolve resource resources response result results retry return\n"
    "revoke right role rolebinding rollback root route router routes row ruby rule rules run\n"
    "runnable runs rust save scala schedule schema scope script search secret security_group select selected\n"
    "selector self send serializable server service serviceaccount services session set settings setup share shift\n"
    "short should show sign signal signed size size_t sizeof sleep slice socket some sort\n"
    "source span spec splice split sprintf spy src ssl stack stage staging start stash\n"
    "state statefulset static status step steps stop stopsignal str strategy stream strictmode string strip\n"
    "struct stub style styles sub subnet subscribe suffix suite sum super supplier suspense swift\n"
    "switch system table tag tags target task tasks tbody tcp team teardown temp template\n"
    "terraform test testing text textcontent thead then this throw throws time timeout timestamp title\n"
    "tls tmp todo token tokens toml toref torefs tostring trait transform trap treemap trigger\n"
    "trim true truncate try tuple type typedef typeof typescript ubuntu udp uid uint uint16\n"
    "uint32 uint64 uint8 undefined union unique unknown unlock unmount unregister unset unshift unsigned until\n"
    "update upload upstream uri url useactiondata usecallback usecontext usedebugvalue usedeferredvalue usedispatch useeffect usefetcher useid\n"
    "useimperativehandle uselayouteffect useloaderdata uselocation usememo usemutation usenavigate useoutletcontext useparams usequery user usereducer useref username\n"
    "users uses usesearchparams useselector usestate usestore usesubscription usetransition using usize util utils uuid validate\n"
    "validation value values var variable vector verify version view views virtual void volatile volume\n"
    "volumes vpc wait warn warning watcheffect when where while width window windows with workdir\n"
    "worker workflow wrapper write xml xxx yaml yield zone\n";
// clang-format on

const StringSet& GENERIC_NAMES() {
    // The text is the only input, so a new generic word is added there. Each of its lines ends in
    // a line feed because the compiler joins adjacent literals with nothing between them: without
    // the first one, "abstract" and "accept" would merge into "abstractaccept" and both words
    // would be lost. A new word also has its place in byte order, where digits and '_' come before
    // lower-case letters: "int64" stands before "int8", and "size_t" before "sizeof". Adding or
    // removing a word changes the word and byte counts that the header states, so the two are
    // edited together.
    static const StringSet set = word_set(GENERIC_NAMES_TEXT);
    // The language runs the initialiser of a local static once, even when several threads make the
    // first call together: the others wait until it is done. If building the set throws, the
    // static stays unbuilt and the next call tries again. The reference can be kept instead of
    // copying the set, but only until statics are destroyed at program exit. The text itself is
    // ready before any dynamic initialisation, because a string_view made from a literal is a
    // compile-time constant.
    return set;
}

// The words are separate literals here, so the commas do the work that blanks and line feeds do in
// the text: with the first comma left out, "range" and "enumerate" would compile without an error
// as the one word "rangeenumerate". The list is not in alphabetical order. Names are stored
// folded, "parseInt" as "parseint" and "ValueError" as "valueerror"; an entry with a capital
// letter could not equal a lower-cased name. Removing a word here does not free it from the other
// set: "useeffect" and "printf" are in GENERIC_NAMES too.
const StaticStrSet& BUILTIN_NAMES() {
    // clang-format off
    static const StaticStrSet set = str_set_from_slice({
        "range", "enumerate", "zip", "sorted", "reversed", "isinstance", "issubclass", "hasattr", "getattr", "setattr", "delattr", "callable",
        "iter", "next", "any", "all", "abs", "round", "pow", "divmod", "repr", "dir", "vars", "globals",
        "locals", "breakpoint", "property", "classmethod", "staticmethod", "dataclass", "object", "exception", "baseexception", "valueerror", "typeerror", "keyerror",
        "indexerror", "attributeerror", "importerror", "runtimeerror", "stopiteration", "generatorexit", "oserror", "ioerror", "filenotfounderror", "permissionerror", "notimplementederror", "zerodivisionerror",
        "overflowerror", "memoryerror", "recursionerror", "unicodeerror", "assertionerror", "lookuperror", "arithmeticerror", "parseint", "parsefloat", "isnan", "isfinite", "settimeout",
        "setinterval", "clearinterval", "cleartimeout", "requestanimationframe", "cancelanimationframe", "typeof", "void", "make", "append", "panic", "recover", "cap",
        "println", "printf", "sprintf", "fprintf", "errorf", "vec", "arc", "unwrap", "usestate", "useeffect", "usecontext", "usereducer",
        "usecallback", "usememo", "useref", "uselayouteffect", "useimperativehandle", "usedebugvalue", "useid", "usetransition", "usedeferredvalue", "createcontext", "forwardref", "createref",
        "suspense", "strictmode", "profiler", "usenavigate", "useparams", "uselocation", "usesearchparams", "useloaderdata", "useactiondata", "usefetcher", "useoutletcontext", "usedispatch",
        "useselector", "usestore", "usequery", "usemutation", "usesubscription", "describe", "beforeeach", "aftereach", "beforeall", "afterall", "assert"
    });
    // clang-format on
    return set;
}

}  // namespace quarvel
