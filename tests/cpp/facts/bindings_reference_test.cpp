// Import binding through re-export chains, receivers and whole-caller verdicts.
#include "facts/bindings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/git_test_support.hpp"
#include "util/pool.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace bindings_reference_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;
using Kind = BindingKind;

// Writes the given texts beneath a temporary directory and keeps their relative paths, which a
// test then hands to the resolver. The directory belongs to this object, so a Repo has to stay in
// scope while a resolver built from it is still answering questions.
struct Repo {
    TempDir dir;
    std::vector<std::string> paths;

    // Iterating a std::map means paths ends up in sorted order, whatever order a test lists its
    // files in. A test that cares about order has to express it inside a file's text, as the two
    // star import files s1.py and s2.py do.
    explicit Repo(const std::map<std::string, std::string>& files) {
        for (const auto& [path, text] : files) {
            write_file(dir.path() / path, text);
            paths.push_back(path);
        }
    }
    // Builds a new resolver per call from the recorded list, not from a scan of the directory.
    // Being const, it leaves dir and paths as they are, and the thread test depends on that when
    // it calls this from several tasks at once.
    [[nodiscard]] ImportResolver resolver() const {
        return ImportResolver::for_repository(dir.str(), test_requests::working_tree(), paths);
    }
};

// Expected outcomes, compared as whole values. NOT_BOUND is a definite no, while an unresolved
// outcome says the question could not be settled and carries the reason.
const BindingOutcome BOUND = BindingOutcome::bound();
const BindingOutcome NOT_BOUND = BindingOutcome::not_bound();
// These three are all unresolved and differ in their reason alone, so a row that expects AMBIGUOUS
// fails when the resolver reports IMPORT. The reason is part of what the tests pin down.
const BindingOutcome RECEIVER = BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
const BindingOutcome IMPORT = BindingOutcome::unresolved(binding_reason::IMPORT_UNRESOLVED);
const BindingOutcome AMBIGUOUS = BindingOutcome::unresolved(binding_reason::AMBIGUOUS_MODULE);

// A JavaScript/TypeScript project with re-export chains, a cycle, default exports and stars.
const std::map<std::string, std::string> JS_FILES = {
    {"src/a.ts", "export function foo() {}\n"},
    {"src/index.ts", "export * from './missing'\nexport * from './a'\n"},
    {"src/r1.ts", "export { foo } from './r2'\n"},
    {"src/r2.ts", "export { foo } from './r3'\n"},
    {"src/r3.ts", "export { foo } from './a'\n"},
    {"src/q1.ts", "export { foo } from './q2'\n"},
    {"src/q2.ts", "export { foo } from './q3'\n"},
    {"src/q3.ts", "export { foo } from './q4'\n"},
    {"src/q4.ts", "export { foo } from './a'\n"},
    {"src/x1.ts", "export { foo } from './x2'\n"},
    {"src/x2.ts", "export { foo } from './x1'\n"},
    {"src/foo.ts", "export default class Foo {\n}\n"},
    {"src/bar.ts", "export default function bar() {}\n"},
    {"src/foobar.ts", "export default Foobar\n"},
    {"src/gen.ts", "export default async function* gen() {}\n"},
    {"src/store.ts", "export function save() {}\n"},
    {"src/caller.ts",
     "import { foo } from './index'\nimport { foo as f1 } from './r1'\nimport { foo as f2 } from './q1'\n"
     "import { foo as f3 } from './x1'\nimport Foo from './foo'\nimport Bar from './bar'\nimport Foobar from './foobar'\n"
     "import gen from './gen'\nimport * as ns from './a'\nimport { util } from './a'\nimport { nope } from './gone'\n"
     "import { save as persist } from './store'\nimport * as barrel from './index'\nimport { foo as viaBarrel } from './index'\n"
     "import * as chain from './r1'\nimport * as tooDeep from './q1'\n"},
};

// Each row asks whether a local name in src/caller.ts leads to one given definition. The depth
// limit is pinned from both sides: f1 passes through r1, r2 and r3 before reaching src/a.ts and
// binds, while f2 passes through q1, q2, q3 and q4 and does not. Moving the limit by one in either
// direction breaks one of the two rows.
TEST(ImportBindingTest, ChainsStarsDefaultsAndCycles) {
    Repo repo(JS_FILES);
    ImportResolver r = repo.resolver();
    struct Case {
        // The local name as the caller spells it, which may be an alias. It is def_name that must
        // match the name exported at the far end, so f1 is paired with foo.
        const char* name;
        const char* def_path;
        const char* def_name;
        BindingOutcome want;
    };
    const Case cases[] = {
        {"foo", "src/a.ts", "foo", BOUND},          // through the star module at depth 1, after an unresolved one
        {"f1", "src/a.ts", "foo", BOUND},           // three intermediate files
        {"f2", "src/a.ts", "foo", NOT_BOUND},       // four: past the depth limit
        {"f3", "src/a.ts", "foo", NOT_BOUND},       // a cycle ends
        {"Foo", "src/foo.ts", "Foo", BOUND},        // export default class Foo
        {"Bar", "src/bar.ts", "Bar", NOT_BOUND},    // the default is bar, not Bar
        {"Foobar", "src/foobar.ts", "Foo", NOT_BOUND},
        {"gen", "src/gen.ts", "gen", BOUND},
        {"ns", "src/a.ts", "foo", NOT_BOUND},       // a whole-module import never binds a bare name
        {"nope", "src/a.ts", "nope", IMPORT},
        {"foo", "src/caller.ts", "foo", BOUND},     // the definition's own file
        {"other", "src/a.ts", "foo", NOT_BOUND},
        {"viaBarrel", "src/a.ts", "foo", BOUND},    // renamed, through the star module
    };
    // The checks are non-fatal, so one failing row does not hide the rows after it. The streamed
    // name tells them apart in the output.
    for (const Case& c : cases)
        EXPECT_EQ(import_binding(r, "src/caller.ts", c.name, c.def_path, c.def_name), c.want) << c.name;

    // A namespace receiver: the defining module itself, or a module that passes the name on.
    const struct {
        // The receiver may be dotted. A trailing part is tolerated when the first part names the
        // defining module itself, so ns.inner still binds foo, but not when the module merely
        // passes the name on, so barrel.inner does not. The util row covers an import that
        // resolves to src/a.ts but brings in a name, not a module, and so cannot serve as a
        // namespace.
        const char* receiver;
        const char* def_path;
        const char* def_name;
        BindingOutcome want;
    } receivers[] = {
        {"ns", "src/a.ts", "foo", BOUND},
        {"ns.inner", "src/a.ts", "foo", BOUND},
        {"ns", "src/store.ts", "save", NOT_BOUND},
        {"util", "src/a.ts", "foo", NOT_BOUND},
        {"absent", "src/a.ts", "foo", NOT_BOUND},
        {"barrel", "src/a.ts", "foo", BOUND},       // export * from './a'
        // Any other name may come through the barrel's unresolvable star module.
        {"barrel", "src/store.ts", "save", IMPORT},
        {"barrel.inner", "src/a.ts", "foo", NOT_BOUND},
        {"chain", "src/a.ts", "foo", BOUND},        // export { foo } from, three files deep
        {"chain", "src/store.ts", "save", NOT_BOUND},  // a name the chain does not pass on
        {"tooDeep", "src/a.ts", "foo", NOT_BOUND},  // four: past the depth limit
    };
    // The same receiver occurs in several rows, so the message adds the definition's name to
    // identify the failing one.
    for (const auto& c : receivers)
        EXPECT_EQ(module_receiver_binding(r, "src/caller.ts", c.receiver, c.def_path, c.def_name), c.want) << c.receiver << " " << c.def_name;
    // The name must match in full: src/foobar.ts has the default Foobar, of which Foo is just a
    // prefix, so it is refused. A path outside the repository answers false and does not raise an
    // error.
    EXPECT_TRUE(is_default_export(r, "src/foo.ts", "Foo"));
    EXPECT_FALSE(is_default_export(r, "src/foobar.ts", "Foo"));
    EXPECT_FALSE(is_default_export(r, "src/nothere.ts", "Foo"));
}

// A name that might come from several star modules takes the strongest outcome among them, and
// between equally strong ones the first in source order. Both unresolved reasons are equally
// strong here, which is why s1.py and s2.py, holding the same two imports in opposite order, give
// different reasons.
TEST(ImportBindingTest, StarModulesKeepTheFirstStrongestOutcome) {
    Repo repo({{"m/u.js", "export * from './gone1'\nexport * from './gone2'\n"},
               {"m/caller.js", "import { foo } from './u'\n"},
               {"m/d.js", ""},
               {"src/utils.py", ""}, {"tests/utils.py", ""},
               {"s1.py", "from utils import *\nfrom .gone import *\n"},
               {"s2.py", "from .gone import *\nfrom utils import *\n"}});
    ImportResolver r = repo.resolver();
    EXPECT_EQ(import_binding(r, "m/caller.js", "foo", "m/d.js", "foo"), IMPORT);
    // utils matches both src/utils.py and tests/utils.py, and the wanted definition is in one of
    // them, so the ambiguity is reported first and the unresolved .gone after it cannot replace
    // it.
    EXPECT_EQ(import_binding(r, "s1.py", "tool", "src/utils.py", "tool"), AMBIGUOUS);
    EXPECT_EQ(import_binding(r, "s2.py", "tool", "src/utils.py", "tool"), IMPORT);
    EXPECT_EQ(import_binding(r, "s2.py", "tool", "elsewhere.py", "tool"), IMPORT);
    // The ambiguity counts only if the wanted file is among the candidates. elsewhere.py is
    // neither of the two utils files, so that import has nothing to report and the reason comes
    // from .gone, although .gone stands second.
    EXPECT_EQ(import_binding(r, "s1.py", "tool", "elsewhere.py", "tool"), IMPORT);
}

// Python counterpart of the chain test. app/views.py gathers one import of each form, so the
// checks below differ in the name they ask about while the importing file stays the same.
TEST(ImportBindingTest, PythonSubmodulesAliasesAndAmbiguity) {
    Repo repo({
        {"app/models.py", "class User:\n    pass\n"},
        {"app/views.py", "from .models import User as U\nfrom . import models\nimport app.models\n"
                         "from app import sub\nfrom utils import tool\nfrom .gone import x\nimport app.models as am\n"},
        {"app/__init__.py", "sub = 1\n"},
        {"app/sub.py", "def sub():\n    pass\n"},
        {"src/utils.py", "def tool():\n    pass\n"},
        {"tests/utils.py", "def tool():\n    pass\n"},
        {"star.py", "from app.models import *\n"},
        {"pkg/__init__.py", "from .store import save\n"},
        {"pkg/store.py", "def save():\n    pass\n"},
        {"use.py", "import pkg\nimport pkg as P\n"},
    });
    ImportResolver r = repo.resolver();
    // The lookup goes by the local alias U and then compares the imported name User with the
    // definition's name.
    EXPECT_EQ(import_binding(r, "app/views.py", "U", "app/models.py", "User"), BOUND);
    // app/__init__.py assigns sub, but app/sub.py exists as well. The submodule reading is the one
    // taken, and a name that stands for a module does not bind to a definition as a bare name.
    EXPECT_EQ(import_binding(r, "app/views.py", "sub", "app/__init__.py", "sub"), NOT_BOUND);  // a module
    // Naming src/utils.py as the definition does not settle the matter: the import could equally
    // mean tests/utils.py, so the answer stays unresolved.
    EXPECT_EQ(import_binding(r, "app/views.py", "tool", "src/utils.py", "tool"), AMBIGUOUS);
    EXPECT_EQ(import_binding(r, "app/views.py", "x", "app/gone.py", "x"), IMPORT);
    EXPECT_EQ(import_binding(r, "star.py", "User", "app/models.py", "User"), BOUND);
    // A star import brings names in unchanged, so the local name has to equal the definition's
    // name. Other cannot stand for User, even though the star module is the right file.
    EXPECT_EQ(import_binding(r, "star.py", "Other", "app/models.py", "User"), NOT_BOUND);

    EXPECT_EQ(module_receiver_binding(r, "app/views.py", "models", "app/models.py", "User"), BOUND);
    EXPECT_EQ(module_receiver_binding(r, "app/views.py", "app.models", "app/models.py", "User"), BOUND);
    EXPECT_EQ(module_receiver_binding(r, "app/views.py", "am", "app/models.py", "User"), BOUND);
    // The plain statement import app.models makes both app and app.models usable as receivers. app
    // by itself stands for the package, whose __init__.py neither defines User nor passes it on,
    // so the shorter receiver is a definite no.
    EXPECT_EQ(module_receiver_binding(r, "app/views.py", "app", "app/models.py", "User"), NOT_BOUND);
    // x comes from .gone, which has no file. Whether it is a module holding User cannot be
    // decided, so the result is unresolved and not a plain no.
    EXPECT_EQ(module_receiver_binding(r, "app/views.py", "x", "app/models.py", "User"), IMPORT);
    // A package that passes the name on binds it through its namespace, under any local name.
    EXPECT_EQ(module_receiver_binding(r, "use.py", "pkg", "pkg/store.py", "save"), BOUND);
    EXPECT_EQ(module_receiver_binding(r, "use.py", "P", "pkg/store.py", "save"), BOUND);
    // pkg/__init__.py imports save and nothing else from .store, so load is refused though the
    // path of the definition is the same as in the line before.
    EXPECT_EQ(module_receiver_binding(r, "use.py", "P", "pkg/store.py", "load"), NOT_BOUND);
}

// ---- receivers ------------------------------------------------------------------------------------

TEST(ReceiverTest, ReceiverBefore) {
    // The two empty-looking results mean different things. nullopt says the name has no receiver,
    // as in a bare name or after a spread; an empty string says there is a dot but the text before
    // it is not a form that can be used. Merging them would turn an unreadable receiver into a
    // bare call.
    struct Case {
        const char* line;
        std::optional<std::string> want;
    };
    // A call is kept as receiver only with an empty argument list: make().name gives make(), while
    // foo(1).name gives an empty string. White space is accepted after the dot but not before it,
    // so "obj. name" gives obj and "obj .name" does not. Reading backwards stops at an opening
    // bracket, hence obj for "call(obj.name".
    const Case cases[] = {
        {"a.b.name", "a.b"},      {"this.name", "this"},     {"x?.name", "x"},        {"...name", std::nullopt},
        {"name", std::nullopt},   {"  .name", ""},           {"foo(1).name", ""},     {"make().name", "make()"},
        {"(a)().name", ""},       {"obj .name", ""},         {"obj. name", "obj"},    {"a.b().name", "a.b()"},
        {"x = [0].name", ""},     {"call(obj.name", "obj"},
    };
    for (const Case& c : cases) {
        std::string_view line = c.line;
        // Searches from the end so that the position is that of the last mention, the one that the
        // receiver belongs to.
        size_t pos = line.rfind("name");
        EXPECT_EQ(receiver_before(line, pos), c.want) << c.line;
    }
}

// Bases are reduced to bare class names in header order: type arguments go, as in Base[T],
// qualifiers go, as in models.Model, and keyword arguments such as metaclass=Meta are not bases.
TEST(ReceiverTest, ClassBases) {
    struct Case {
        const char* header;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"class A extends Owner implements I, J {", {"Owner", "I", "J"}},
        {"class A(Base[T], Other):", {"Base", "Other"}},
        {"class Sub(Mixin, metaclass=Meta):", {"Mixin"}},
        {"class Sub(models.Model):", {"Model"}},
        {"export class A extends React.Component<P> {", {"Component"}},
        {"class Foo implements Bar {", {}},
        {"class Foo<T> extends Bar {", {}},
        {"class Plain:", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(class_bases(c.header), c.want) << c.header;
}

// The type of a variable is guessed from the caller's text alone and returned as written there,
// for example db.Connection or Owner.create. Turning that text into a class through the imports is
// a separate step, which MemberOutcomes exercises.
TEST(ReceiverTest, InferredTypes) {
    Repo repo(std::map<std::string, std::string>{{"a.py", ""}});
    ImportResolver r = repo.resolver();
    struct Case {
        const char* text;
        const char* variable;
        std::optional<std::string> want;
    };
    // For "x: Foo = Foo.make(1)" the assigned call wins over the annotation. A commented-out
    // assignment is passed over, so obj gets Shown and not Hidden. The variable must match as a
    // whole identifier: myobj says nothing about obj, while $el works although a dollar sign is
    // special in a regular expression.
    const Case cases[] = {
        {"def f():\n    obj = Owner()\n    obj.name()\n", "obj", "Owner"},
        {"with Owner() as s:\n    s.name()\n", "s", "Owner"},
        {"with db.Connection(url) as c:\n", "c", "db.Connection"},
        {"with open(p) as obj:\n    obj.name()\n", "obj", std::nullopt},
        {"def f(obj: 'Owner'):\n    obj.name\n", "obj", "Owner"},
        {"x: Foo = Foo.make(1)\n", "x", "Foo.make"},
        {"const c = await createClient(opts)\n", "c", "createClient"},
        {"const w = new Widget(1)\n", "w", "Widget"},
        {"x = Owner.create()\n", "x", "Owner.create"},
        {"# obj = Hidden()\nobj = Shown()\n", "obj", "Shown"},
        {"myobj = Other()\n", "obj", std::nullopt},
        {"$el = Elem()\n", "$el", "Elem"},
    };
    for (const Case& c : cases) {
        // The fields are the path, the caller's text, the line number of the text's first line,
        // the enclosing class and that class's header. The last two are empty for code outside a
        // class.
        BindingCaller caller{"a.py", c.text, 1, std::nullopt, std::nullopt};
        EXPECT_EQ(infer_receiver_type(r, caller, c.variable), c.want) << c.text;
    }
    // A variable's patterns are compiled once per resolver, not per mention.
    EXPECT_EQ(&r.variable_patterns("obj"), &r.variable_patterns("obj"));
}

// Each check asks whether a receiver in some caller is an Owner from pkg/owner.py. A known but
// different class is a definite no; a receiver whose type cannot be worked out is unresolved. Both
// Owner classes have the same name on purpose, so matching by name without the file would be
// caught.
TEST(ReceiverTest, MemberOutcomes) {
    Repo repo({
        {"pkg/owner.py", "class Owner:\n    def name(self):\n        pass\n"},
        {"pkg/sub.py", "from .owner import Owner\nimport numpy as np\nfrom . import owner as mod\nfrom . import other\n"
                       "class Sub(Owner):\n    pass\n"},
        {"pkg/other.py", "class Owner:\n    pass\n"},
        {"pkg/mixin.py", "from .unrelated import Mixin\n"},
        {"pkg/unrelated.py", "class Mixin:\n    pass\n"},
    });
    ImportResolver r = repo.resolver();
    // The fields are the defining file, the method's name and the class that owns it.
    BindingTarget target{"pkg/owner.py", "name", "Owner"};
    // Leaving out the class and its header describes a caller outside any class, which matters for
    // self.
    auto outcome = [&](const char* path, const char* text, const char* receiver,
                       std::optional<std::string> cls = std::nullopt, std::optional<std::string> header = std::nullopt) {
        BindingCaller caller{path, text, 1, std::move(cls), std::move(header)};
        return member_receiver_outcome(r, caller, target, receiver);
    };
    EXPECT_EQ(outcome("pkg/owner.py", "", "self", "Owner", "class Owner:"), BOUND);
    // Sub is not Owner, but its header lists Owner as a base and pkg/sub.py imports that name from
    // the target's file, so self reaches the method by inheritance.
    EXPECT_EQ(outcome("pkg/sub.py", "", "self", "Sub", "class Sub(Owner):"), BOUND);
    // Mixin resolves to pkg/unrelated.py, so the base is known and is another class. That is why
    // the answer is no and not unresolved.
    EXPECT_EQ(outcome("pkg/mixin.py", "", "self", "Sub", "class Sub(Mixin, metaclass=Meta):"), NOT_BOUND);
    EXPECT_EQ(outcome("pkg/sub.py", "", "self", "Plain", "class Plain:"), NOT_BOUND);
    // self without an enclosing class gives nothing to look up, so the result is unresolved,
    // unlike the Plain class above, which is known to have no bases.
    EXPECT_EQ(outcome("pkg/sub.py", "", "self"), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "", ""), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "o = Owner()\n", "o"), BOUND);
    EXPECT_EQ(outcome("pkg/sub.py", "o = open(p)\n", "o"), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "", "Owner"), BOUND);
    // numpy matches no file in the repository, so np is known to be something foreign and cannot
    // be the Owner class.
    EXPECT_EQ(outcome("pkg/sub.py", "", "np"), NOT_BOUND);
    EXPECT_EQ(outcome("pkg/sub.py", "", "Owner()"), BOUND);
    // Any and object are valid annotations but say nothing about the class, so they must not be
    // taken for a type that differs from Owner.
    EXPECT_EQ(outcome("pkg/sub.py", "def f(x: Any):\n", "x"), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "def f(x: object):\n", "x"), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "o = mod.Owner()\n", "o"), BOUND);
    // The type is again written Owner, but through other it leads to pkg/other.py, which has its
    // own class of that name.
    EXPECT_EQ(outcome("pkg/sub.py", "o = other.Owner()\n", "o"), NOT_BOUND);
    EXPECT_EQ(outcome("pkg/sub.py", "o = ghost.Owner()\n", "o"), RECEIVER);
    // The inferred text is Owner.create, a call on the class whose result is unknown. It is left
    // open instead of being assumed to return an Owner.
    EXPECT_EQ(outcome("pkg/sub.py", "o = Owner.create()\n", "o"), RECEIVER);
    EXPECT_EQ(outcome("pkg/sub.py", "o = Owner.Inner.make()\n", "o"), NOT_BOUND);
    // Nothing in the repository describes child, so the verdict rests on o, the leading part of
    // the dotted receiver.
    EXPECT_EQ(outcome("pkg/sub.py", "o = Owner()\n", "o.child"), BOUND);

    // This owner is not a class name, so no receiver can be shown to be or not to be one. The
    // receiver Owner, which bound above, is therefore unresolved here.
    BindingTarget literal{"pkg/owner.py", "name", "<object>"};
    BindingCaller caller{"pkg/sub.py", "", 1, std::nullopt, std::nullopt};
    EXPECT_EQ(member_receiver_outcome(r, caller, literal, "Owner"), RECEIVER);
}

// ---- whole-caller verdicts ------------------------------------------------------------------------

TEST(ReferenceTest, ParameterNamesAndLocalBindings) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"const f = (a, b) => a + b", {"a", "b"}},
        {"const r = (a + b) * 2", {}},
        {"def f(*args, **kw):", {"args", "kw"}},
        {"function f({a, b}) {", {"b"}},
        {"@decorator\ndef f(x):", {}},
        {"async def handler(request, *, user: User = None):", {"request", "user"}},
        {"export async function go(\n  first,\n  ...rest\n) {", {"first", "rest"}},
        {"  render(props) {\n", {"props"}},
        {"x = 1", {}},
    };
    for (const Case& c : cases) {
        StringSet got = caller_parameter_names(c.text);
        std::vector<std::string> names(got.begin(), got.end());
        // Sorted because the order in which a set yields its names is not part of the result. The
        // expected lists are written in sorted order to match.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.want) << c.text;
    }
    EXPECT_TRUE(binds_locally("    foo = make()\n", "foo"));
    EXPECT_TRUE(binds_locally("let foo = 1", "foo"));
    EXPECT_TRUE(binds_locally("foo: int = 3", "foo"));
    EXPECT_TRUE(binds_locally("for foo in items:", "foo"));
    EXPECT_TRUE(binds_locally("with open(p) as foo:", "foo"));
    // A comparison has to stay a use, since the verdict test expects "if helper == 1" to bind. An
    // augmented assignment, an annotation without a value and a name on the right-hand side do not
    // count as local bindings either.
    EXPECT_FALSE(binds_locally("foo == 1", "foo"));
    EXPECT_FALSE(binds_locally("foo += 1", "foo"));
    EXPECT_FALSE(binds_locally("foo: int", "foo"));
    EXPECT_FALSE(binds_locally("bar = foo", "foo"));
}

// Runs the whole path from a caller's text to one folded verdict: find mentions, drop those that
// are declared or hidden locally, judge the rest by import or receiver, and merge the outcomes.
// JavaScript and Python files share one repository, so the language has to follow from the
// caller's path.
TEST(ReferenceTest, VerdictsOverCallerFragments) {
    std::map<std::string, std::string> files = JS_FILES;
    files["py/models.py"] = "class User:\n    def save(self):\n        pass\n\ndef helper():\n    pass\n";
    files["py/views.py"] = "from .models import User, helper\nfrom . import models\n";
    files["py/__init__.py"] = "";
    Repo repo(files);
    ImportResolver r = repo.resolver();
    // A target without an owner is judged by imported names and module receivers; one with an
    // owner, such as save of User, is judged by the type of its receiver.
    BindingTarget helper{"py/models.py", "helper", std::nullopt};
    BindingTarget save{"py/models.py", "save", "User"};
    BindingTarget foo{"src/a.ts", "foo", std::nullopt};
    BindingTarget store_save{"src/store.ts", "save", std::nullopt};
    auto verdict = [&](const char* path, const char* text, const BindingTarget& t, uint32_t start = 10) {
        return resolve_python_js_reference(r, BindingCaller{path, text, start, std::nullopt, std::nullopt}, t);
    };

    BindingVerdict v = verdict("py/views.py", "def view(request):\n    helper()\n    x = helper\n    helper(); helper\n", helper);
    EXPECT_EQ(v.kind(), Kind::Bound);
    // The last line mentions helper twice, yet 13 is listed once.
    EXPECT_EQ(v.lines, (std::vector<uint32_t>{11, 12, 13}));
    EXPECT_FALSE(v.flag);  // calls carry a false mark

    v = verdict("py/views.py", "def view(request):\n    x = helper\n", helper);
    // The flag stays true because the only mention is a plain reference. One call anywhere among
    // the recorded mentions would clear it, as in the verdict before.
    EXPECT_TRUE(v.flag);
    EXPECT_EQ(v.lines, std::vector<uint32_t>{11});

    // Parameters, local assignments, definitions, comments and import lines are not uses.
    EXPECT_EQ(verdict("py/views.py", "def view(helper):\n    helper()\n", helper).kind(), Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def view():\n    helper = make()\n    helper()\n", helper).kind(), Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def view():\n    for helper in xs:\n        helper()\n", helper).kind(),
              Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def helper():\n    pass\n", helper).kind(), Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def v():\n    # helper()\n    from .models import helper\n", helper).kind(),
              Kind::Empty);
    // Mentions are whole identifiers, so longer names that merely contain helper are passed over.
    EXPECT_EQ(verdict("py/views.py", "def v():\n    helpers(); my_helper(); helper_x\n", helper).kind(), Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def v():\n    if helper == 1: pass\n", helper).kind(), Kind::Bound);

    // Not-bound mentions leave no trace. The module road: self.helper() is not bound, models.helper() is.
    EXPECT_EQ(verdict("py/views.py", "def v(self):\n    self.helper()\n", helper).kind(), Kind::Empty);
    v = verdict("py/views.py", "def v():\n    models.helper()\n", helper);
    EXPECT_EQ(v.kind(), Kind::Bound);
    EXPECT_EQ(v.lines, std::vector<uint32_t>{11});

    // The member road: a bare call of a method is not bound; a typed receiver binds; an untyped
    // reference is not recorded, an untyped call is unresolved.
    EXPECT_EQ(verdict("py/views.py", "def v():\n    save()\n", save).kind(), Kind::Empty);
    EXPECT_EQ(verdict("py/views.py", "def v():\n    u = User()\n    u.save()\n", save).kind(), Kind::Bound);
    EXPECT_EQ(verdict("py/views.py", "def v(x):\n    f = x.save\n", save).kind(), Kind::Empty);
    v = verdict("py/views.py", "def v(x):\n    x.save()\n", save);
    EXPECT_EQ(v.outcome, RECEIVER);
    BindingCaller method{"py/models.py", "    def other(self):\n        self.save()\n", 7, "User", "class User:"};
    EXPECT_EQ(resolve_python_js_reference(r, method, save).lines, std::vector<uint32_t>{8});

    // JavaScript: star re-exports, optional calls, aliases.
    v = verdict("src/caller.ts", "function run() {\n  foo?.(1)\n  return foo\n}\n", foo, 1);
    EXPECT_EQ(v.kind(), Kind::Bound);
    EXPECT_EQ(v.lines, (std::vector<uint32_t>{2, 3}));
    EXPECT_FALSE(v.flag);
    v = verdict("src/caller.ts", "function run() {\n  persist()\n  obj.persist()\n}\n", store_save, 1);
    EXPECT_EQ(v.kind(), Kind::Bound);
    EXPECT_EQ(v.lines, std::vector<uint32_t>{2});
    EXPECT_EQ(verdict("src/caller.ts", "const g = (foo) => foo()\n", foo).kind(), Kind::Empty);
    v = verdict("src/caller.ts", "function run() {\n  nope()\n}\n", BindingTarget{"src/a.ts", "nope", std::nullopt}, 1);
    // './gone' has no file, so the call is reported with the import reason instead of being
    // dropped.
    EXPECT_EQ(v.outcome, IMPORT);
    EXPECT_EQ(verdict("src/caller.ts", "function run() {\n  // foo()\n}\n", foo).kind(), Kind::Empty);
}

// A name is declared, not used, only at a member position where a class or interface body, an object
// literal or a type literal is open (or at the start of a fragment that is itself a member); inside an
// expression, a call followed by ":" or "{" is still a call.
TEST(ReferenceTest, DeclarationsOnlyWhereMembersAreOpen) {
    // foo is imported by src/caller.ts and binds through the barrel, so a mention wrongly taken
    // for a use would show up as Bound. An empty verdict therefore comes from the declaration rule
    // and not from a failed import.
    Repo repo(JS_FILES);
    ImportResolver r = repo.resolver();
    const BindingTarget foo{"src/a.ts", "foo", std::nullopt};
    const std::pair<std::string_view, std::vector<uint32_t>> cases[] = {
        // Uses: the lines of the calls.
        {"const r = ok ?\n  foo(v) :\n  0;\n", {2}},
        {"const r = ok\n  ? foo(v)\n  : 0;\n", {2}},
        {"run(ok ?\n  foo(v) :\n  0);\n", {2}},
        {"const o = {\n  r: ok ?\n    foo(v) :\n    0,\n};\n", {3}},
        {"class A {\n  run() {\n    return ok ?\n      foo(v) :\n      0;\n  }\n}\n", {4}},
        {"const r = ok ? a *\n  foo(v) :\n  0;\n", {2}},
        {"const f = ok ? (x) =>\n  foo(x) :\n  null;\n", {2}},
        // Declarations: no use.
        {"class Box {\n  foo(v: number): number {\n    return v;\n  }\n}\n", {}},
        {"  static async foo(v: number): Promise<number> {\n    return v;\n  }\n", {}},
        {"export interface Store {\n  foo(v: number): number;\n  foo?: number;\n}\n", {}},
        {"type Store = {\n  foo(v: number): number;\n};\n", {}},
        {"export const handlers = {\n  foo: 1,\n  other(v) {\n    return v;\n  },\n};\n", {}},
        {"function make() {\n  return {\n    foo(v) {\n      return v;\n    },\n  };\n}\n", {}},
        {"run({\n  foo: 1,\n});\n", {}},
        {"class A {\n  @traced()\n  foo(v) {\n  }\n}\n", {}},
        {"class A {\n  count = 0\n  foo(v) {\n  }\n}\n", {}},
        {"class A {\n  items: Array<number>\n  foo(v) {\n  }\n}\n", {}},
        {"class A {\n  count = 0;\n  static *foo(v) {\n  }\n}\n", {}},
        {"class A extends Base<T> implements B {\n  x = 1; foo(v) {\n  }\n}\n", {}},
    };
    for (const auto& [text, lines] : cases) {
        const BindingCaller caller{"src/caller.ts", std::string(text), 1, std::nullopt, std::nullopt};
        const BindingVerdict v = resolve_python_js_reference(r, caller, foo);
        EXPECT_EQ(v.lines, lines) << text;
        // The kind follows from the expected lines, so a declaration must leave the verdict Empty
        // and not merely without line numbers.
        EXPECT_EQ(v.kind(), lines.empty() ? Kind::Empty : Kind::Bound) << text;
    }
}

// Verdicts do not depend on the thread or on the order in which one resolver met its questions.
TEST(ReferenceTest, VerdictsAreIdenticalAcrossThreads) {
    std::map<std::string, std::string> files = JS_FILES;
    files["py/models.py"] = "class User:\n    def save(self):\n        pass\n\ndef helper():\n    pass\n";
    files["py/views.py"] = "from .models import User, helper\nfrom . import models\n";
    Repo repo(files);
    // Two Python and two JavaScript callers that overlap in files and imports, so in one resolver
    // an earlier question can fill tables that a later one reads.
    const std::vector<std::pair<BindingCaller, BindingTarget>> questions = {
        {{"py/views.py", "def v():\n    u = User()\n    u.save()\n    helper()\n", 1, {}, {}}, {"py/models.py", "save", "User"}},
        {{"py/views.py", "def v():\n    models.helper()\n    helper\n", 1, {}, {}}, {"py/models.py", "helper", {}}},
        {{"src/caller.ts", "function r() {\n foo(); f1(); f2(); f3; Foo; nope()\n}\n", 1, {}, {}}, {"src/a.ts", "foo", {}}},
        {{"src/caller.ts", "function r() {\n x.save(); persist()\n}\n", 1, {}, {}}, {"src/store.ts", "save", {}}},
    };
    // Starts with a new resolver each time and stores each answer under its question's own index.
    // With four questions the reversed run asks 3, 2, 1, 0, yet its result can be compared
    // directly with the forward one.
    auto answer_all = [&](bool reversed) {
        ImportResolver r = repo.resolver();
        std::vector<BindingVerdict> out(questions.size());
        for (size_t k = 0; k < questions.size(); ++k) {
            size_t i = reversed ? questions.size() - 1 - k : k;
            out[i] = resolve_python_js_reference(r, questions[i].first, questions[i].second);
        }
        return out;
    };
    const std::vector<BindingVerdict> reference = answer_all(false);
    EXPECT_EQ(answer_all(true), reference);
    constexpr size_t RUNS = 8;
    // Sized before the tasks start, so each task writes to its own element and the vector is not
    // resized while they run. No lock is needed.
    std::vector<std::vector<BindingVerdict>> results(RUNS);
    // Odd runs ask in reverse, so both orders are in progress side by side. The tasks share the
    // repository and the questions, which they only read; resolvers are not shared.
    pool::parallel_for(RUNS, [&](size_t i) { results[i] = answer_all(i % 2 == 1); });
    // The comparisons are made here, once parallel_for has returned, and not inside the tasks.
    for (const auto& got : results) EXPECT_EQ(got, reference);
}

}  // namespace
}  // namespace bindings_reference_test
}  // namespace quarvel
