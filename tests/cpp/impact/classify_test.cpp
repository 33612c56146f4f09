// Caller tests of impact analysis: file and text predicates, definition shape, name evidence and the
// classification ladder, each over small fragment fixtures.
#include <gtest/gtest.h>

#include "impact/classify.hpp"
#include "impact/definition_shape.hpp"
#include "impact/name_evidence.hpp"
#include "impact/predicates.hpp"
#include "parsers/mod.hpp"

namespace quarvel::impact {
namespace classify_test {
namespace {

// Each call wraps the path in its own shared string, so two fragments of one file have equal path
// text behind different pointers. Left out, the kind is Function and the symbol is none, which is
// what the plain caller fixtures below use.
Fragment frag(const std::string& path, uint32_t start, uint32_t end, std::string text,
              FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = std::nullopt) {
    return parsers::make_fragment(std::make_shared<const std::string>(path), start, end, std::move(text), kind,
                                  std::move(symbol));
}

// The pointers refer to elements of the passed vector, so that vector must outlive the result and
// must not grow while it is in use.
std::vector<const Fragment*> ptrs(const std::vector<Fragment>& fs) {
    std::vector<const Fragment*> out;
    for (const Fragment& f : fs) out.push_back(&f);
    return out;
}

TEST(ImpactPredicates, CodeExtensionsRuntimesAndBindingModels) {
    EXPECT_TRUE(has_code_extension("src/a.py"));
    // Extensions match whatever their letter case.
    EXPECT_TRUE(has_code_extension("src/A.PY"));
    // A dot at the very front belongs to the name, so this file has no extension; a trailing dot,
    // as in `src/name.`, leaves an empty one, which is no code extension either.
    EXPECT_FALSE(has_code_extension(".bashrc"));
    EXPECT_FALSE(has_code_extension("Makefile"));
    EXPECT_FALSE(has_code_extension("src/name."));
    EXPECT_FALSE(has_code_extension("notes.txt"));

    EXPECT_TRUE(same_runtime_family("a.java", "b.kt"));
    EXPECT_FALSE(same_runtime_family("a.py", "b.js"));
    EXPECT_TRUE(same_runtime_family("README", "b.js"));  // no language: shares every runtime

    EXPECT_FALSE(same_binding_model("a.py", "b.js"));
    EXPECT_TRUE(same_binding_model("a.ts", "b.js"));
    EXPECT_TRUE(same_binding_model("build.kts", "b.kt"));
    EXPECT_TRUE(same_binding_model("a.GO", "b.go"));
    // Two Ruby files share a runtime but have no binding model, so equal extensions are not
    // enough. The ladder test over Ruby definitions rests on this answer.
    EXPECT_FALSE(same_binding_model("a.rb", "b.rb"));
}

TEST(ImpactPredicates, ImportBlocks) {
    struct Case {
        const char* text;
        bool block;
    };
    // Empty text counts as a block, and so does a lone closing brace. A docstring is skipped but
    // does not excuse the `run()` after it, and one plain statement after an import, the `x`
    // below, is enough to make the answer false.
    const Case cases[] = {
        {"", true},
        {"import os\n# a comment\n", true},
        {"from a import (\n    b,\n    c,\n)\n", true},
        {"\"\"\"Doc\nstring\nhere\"\"\"\nimport os\n", true},
        {"\"\"\"one line\"\"\"\nrun()\n", false},
        {"const x = require('x');\nexport { a } from './a';\n", true},
        {"run()\n", false},
        {"import os\nx\n", false},
        {"}\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_import_block(c.text), c.block) << c.text;
}

TEST(ImpactPredicates, FileIndexAndCodeText) {
    const std::vector<Fragment> fs = {frag("a.py", 1, 2, "def alpha():\n  beta()\n"),
                                      frag("a.py", 3, 4, "def gamma():\n  pass\n")};
    // Identifiers are pooled per file: `beta` stands only in the first fragment and `gamma` only
    // in the second, yet both are found under `a.py`.
    const ImpactFileIndex index = build_impact_file_index(fs);
    EXPECT_TRUE(index.identifiers_of("a.py").contains("beta"));
    EXPECT_TRUE(index.identifiers_of("a.py").contains("gamma"));
    EXPECT_EQ(index.fragments_of("a.py").size(), 2u);
    // An unknown path gives an empty list, not a failure.
    EXPECT_TRUE(index.fragments_of("b.py").empty());

    // Without a known language there is no comment syntax to apply, so the text comes back whole,
    // `#` included.
    EXPECT_EQ(*code_text("notes.unknownext", "x # y"), "x # y");
    const std::string line = "x = 1  # secret";
    const SharedString blanked = code_text("a.py", line);
    // The comment is blanked in place, not cut out. Equal size keeps offsets in the blanked text
    // valid for the original line.
    EXPECT_EQ(blanked->size(), line.size());
    EXPECT_EQ(blanked->find("secret"), std::string::npos);
}

TEST(ImpactDefinitionShape, IndentAndDecorators) {
    // The blank line and the decorator at indent 2 are passed over; the answer is the 4 of the
    // `def` line. With nothing but decorators, as in the next case, it is 0.
    EXPECT_EQ(code_line_indent("\n  @dec\n    def f():\n"), 4u);
    EXPECT_EQ(code_line_indent("@a\n\n@b\n"), 0u);
    EXPECT_EQ(strip_leading_decorators("@a\n\n@b\n"), "");
    // Only the decorator line goes; the definition keeps its two leading spaces, so its indent can
    // still be measured afterwards.
    EXPECT_EQ(strip_leading_decorators("@a\n  def f():\n    pass\n"), "  def f():\n    pass\n");
}

TEST(ImpactDefinitionShape, OwnersAndMembers) {
    // A class cut into a header fragment: its method is found by indentation; the later class wins.
    std::vector<Fragment> fs = {
        frag("m.py", 1, 2, "class A:\n    x = 1\n", FragmentKind::Class, "A"),
        frag("m.py", 3, 4, "class B:\n    y = 1\n", FragmentKind::Class, "B"),
        frag("m.py", 5, 6, "    def run(self):\n        pass\n", FragmentKind::Function, "run"),
        frag("m.py", 7, 8, "def top():\n    pass\n", FragmentKind::Function, "top"),
    };
    auto all = ptrs(fs);
    // Neither class span, 1-2 or 3-4, covers the method on 5-6, so containment cannot answer. The
    // method is indented by 4 under headers at 0, and B starts after A.
    const Fragment* owner = enclosing_type_fragment(fs[2], all);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->symbol, "B");
    EXPECT_TRUE(is_member_definition(fs[2], all));
    // `top` also follows class B, but it starts at column 0, so its position after the class does
    // not make it a member.
    EXPECT_FALSE(is_member_definition(fs[3], all));

    // By span: the narrower class owns; of equal spans the first in the list.
    std::vector<Fragment> nested = {
        frag("n.java", 1, 20, "class Outer {\n", FragmentKind::Class, "Outer"),
        frag("n.java", 2, 10, "class Inner {\n", FragmentKind::Class, "Inner"),
        frag("n.java", 2, 10, "interface Twin {\n", FragmentKind::Interface, "Twin"),
        frag("n.java", 3, 4, "void f() {}\n", FragmentKind::Function, "f"),
    };
    owner = enclosing_type_fragment(nested[3], ptrs(nested));
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->symbol, "Inner");

    // An impl makes a member though it is no owner; a Kotlin receiver function is a member.
    std::vector<Fragment> rust = {frag("r.rs", 1, 9, "impl S {\n", FragmentKind::Impl, "S"),
                                  frag("r.rs", 2, 4, "fn go() {}\n", FragmentKind::Function, "go")};
    // The two questions part here: there is no owning type, yet the function is a member. A null
    // owner therefore does not prove that a function is free-standing.
    EXPECT_EQ(enclosing_type_fragment(rust[1], ptrs(rust)), nullptr);
    EXPECT_TRUE(is_member_definition(rust[1], ptrs(rust)));
    std::vector<Fragment> kt = {frag("k.kt", 1, 2, "@JvmStatic\nfun String.shout(): String = this\n")};
    EXPECT_TRUE(is_member_definition(kt[0], ptrs(kt)));
    // The dot in the parameter type `a.B` must not be read as a receiver; in `String.shout` it
    // stands before the parameter list.
    std::vector<Fragment> kt2 = {frag("k.kt", 1, 2, "fun shout(s: a.B): String = s\n")};
    EXPECT_FALSE(is_member_definition(kt2[0], ptrs(kt2)));

    // Object literal holders.
    const Fragment def = frag("o.js", 2, 3, "run() {}\n");
    // The holder has to be a variable whose value opens directly as a literal. The next two cases
    // break one condition each: in `make({` the brace is an argument of a call, and the last
    // fragment has the kind Function.
    EXPECT_TRUE(is_object_literal_holder(def, frag("o.js", 1, 5, "const api = {\n", FragmentKind::Variable, "api")));
    EXPECT_FALSE(is_object_literal_holder(def, frag("o.js", 1, 5, "const api = make({\n", FragmentKind::Variable)));
    EXPECT_FALSE(is_object_literal_holder(def, frag("o.js", 1, 5, "const api = {\n", FragmentKind::Function)));
}

TEST(ImpactNameEvidence, ModuleAliases) {
    std::vector<Fragment> fs = {frag("c.py", 1, 4,
                                     "import utils as u\n"
                                     "from pkg import utils, helpers as h\n"
                                     "import * as ns from './utils'\n"
                                     "import other as o\n"
                                     "x as *\n")};
    // Source order would be u, h, ns, so the expected list is sorted. `h` is included although it
    // renames `helpers`, because its line names `utils` too; `o` is left out since its line does
    // not, and `*` is no alias.
    EXPECT_EQ(module_aliases_in_file("utils", ptrs(fs)), (std::vector<std::string>{"h", "ns", "u"}));
    // An empty module name gives no aliases at all, even though the file has several `as` clauses.
    EXPECT_TRUE(module_aliases_in_file("", ptrs(fs)).empty());
}

TEST(ImpactNameEvidence, Mentions) {
    // With a module name and alias, a receiver has to be one of them, in any letter case. The
    // empty evidence below sets no such condition, so `other.run()` counts for `member` and not
    // for `module`.
    const NameEvidence module{std::string("jobs"), {"j"}};
    const NameEvidence member{};
    struct Case {
        const char* code;
        const NameEvidence* evidence;
        bool mentioned;
    };
    // A bare `run()` passes without a receiver. `rerun` and `run_all` fail because the name must
    // match as a whole identifier.
    const Case cases[] = {
        {"run()\n", &module, true},           {"jobs.run()\n", &module, true},
        {"Jobs?.run()\n", &module, true},     {"j.run()\n", &module, true},
        {"other.run()\n", &module, false},    {"rerun()\n", &module, false},
        {"other.run()\n", &member, true},     {"run_all()\n", &module, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mentions_name_in_code(frag("c.rb", 1, 1, c.code), std::string("run"), *c.evidence), c.mentioned)
            << c.code;
    // With no name to look for, the answer is true, so a nameless definition does not lose callers
    // at this step.
    EXPECT_TRUE(mentions_name_in_code(frag("c.rb", 1, 1, "x"), std::nullopt, module));
}

// The lines that build a type through its constructor, against those that only name the type.
TEST(ImpactNameEvidence, Constructions) {
    // The path's extension picks the syntax to apply. `Box(3)` builds in Dart, while
    // `other.Box(3)` in Java is a method call. In C++ `Box b(3);` builds but `Box make(int v) {`
    // declares a function returning the type. C# `new(3)` names the type only in the declaration
    // before it.
    const struct {
        const char* path;
        const char* line;
        bool builds;
    } cases[] = {
        {"a.java", "Box b = new Box(3);", true},
        {"a.java", "return new app.Box(3) {};", true},
        {"a.java", "List<Box> all = new ArrayList<Box>();", false},
        {"a.java", "Box.unit();", false},
        {"a.java", "Function<Integer, Box> f = Box::new;", true},
        {"a.java", "static Box make(Box other) {", false},
        {"a.java", "other.Box(3);", false},
        {"a.java", "// new Box(3)", false},
        {"a.cs", "Box b = new(3);", true},
        {"a.cs", "var b = new Box { Size = 3 };", true},
        {"a.cs", "var t = typeof(Box);", false},
        {"a.cpp", "Box b(3);", true},
        {"a.cpp", "Box b{3}, c{4};", true},
        {"a.cpp", "return geo::Box(3);", true},
        {"a.cpp", "auto* p = new Box<int>(4);", true},
        {"a.cpp", "Box make(int v) {", false},
        {"a.cpp", "p->Box(3);", false},
        {"a.cpp", "const Box& b = other;", false},
        {"a.cpp", "Box::unit();", false},
        {"a.php", "$b = new Box;", true},
        {"a.php", "$b = new \\App\\Box(3);", true},
        {"a.php", "$Box(3);", false},
        {"a.dart", "final b = Box(3);", true},
        {"a.dart", "final b = Box.origin();", false},
        {"a.dart", "BoxBuilder(3);", false},
    };
    const std::string_view box[] = {"Box"};
    for (const auto& c : cases) {
        const std::vector<uint32_t> lines = construction_lines(frag(c.path, 7, 7, c.line), box);
        EXPECT_EQ(lines, c.builds ? std::vector<uint32_t>{7} : std::vector<uint32_t>{}) << c.line;
    }
    // A Dart named constructor is written with its class; PHP's own name is called by subclasses.
    const std::string_view origin[] = {"Box.origin"};
    EXPECT_EQ(construction_lines(frag("a.dart", 3, 4, "final a = Box(1);\nfinal b = Box.origin();\n"), origin),
              std::vector<uint32_t>{4});
    const std::string_view php[] = {"Box", "__construct"};
    EXPECT_EQ(construction_lines(frag("a.php", 1, 2, "parent::__construct($v);\n$this->__construct($v);\n"), php),
              std::vector<uint32_t>{1});
}

TEST(ImpactNameEvidence, ModuleReach) {
    const std::vector<Fragment> fs = {
        frag("app/caller.rb", 1, 2, "require 'engine'\nEngine.start\n"),
        frag("app/caller.c", 1, 1, "nothing here\n"),
        frag("tools/run.sh", 1, 1, "echo engine\n"),
        frag("web/uses_jobs.rb", 1, 1, "jobs_helper()\n"),
        frag("web/imp.py", 1, 1, "from worker import start\n"),
    };
    const ImpactFileIndex index = build_impact_file_index(fs);
    // Fixes the index for the checks below; the arguments are the caller's path, the definition's
    // name and the definition's path.
    const auto reach = [&](std::string_view caller, std::optional<std::string> name, std::string_view def) {
        return caller_names_module(caller, index, name, def);
    };
    EXPECT_TRUE(reach("a/b.rb", "x", "a/b.rb"));             // the same file
    // `lib/caller.c` is not in the index, so the shared directory alone must decide here.
    EXPECT_TRUE(reach("lib/caller.c", "x", "lib/other.c"));   // C in the definition's directory
    EXPECT_TRUE(reach("app/caller.rb", "start", "lib/engine.rb"));  // identifiers name the stem
    EXPECT_TRUE(reach("tools/run.sh", "x", "lib/engine.rb"));
    // `web/none.rb` has no indexed text. A stem as short as `q` is too weak to reject on, so the
    // answer is true; the same caller against the stem `engine` is rejected on the next line.
    EXPECT_TRUE(reach("web/none.rb", "x", "lib/q.rb"));       // one-letter stem
    EXPECT_FALSE(reach("web/none.rb", "x", "lib/engine.rb"));
    // Generic module names are known by their directory, never by a plain source directory.
    EXPECT_FALSE(reach("web/uses_jobs.rb", "x", "jobs/mod.rb"));
    const std::vector<Fragment> gs = {frag("web/g.rs", 1, 1, "use jobs::thing;\n")};
    const ImpactFileIndex gindex = build_impact_file_index(gs);
    // The stem `mod` says nothing, so the directory `jobs` stands in for it and the `use` line
    // names it. For `src/mod.rs` the caller names `src` just as plainly and is still refused.
    EXPECT_TRUE(caller_names_module("web/g.rs", gindex, std::string("thing"), "jobs/mod.rs"));
    const std::vector<Fragment> ss = {frag("web/g.rs", 1, 1, "use src::thing;\n")};
    EXPECT_FALSE(caller_names_module("web/g.rs", build_impact_file_index(ss), std::string("thing"), "src/mod.rs"));
    // An import line naming the directory and the name.
    EXPECT_TRUE(reach("web/imp.py", "start", "worker/tasks.py"));
    // Same caller and directory as the line before, but the import line brings in `start`, so the
    // directory without the name is not enough.
    EXPECT_FALSE(reach("web/imp.py", "stop", "worker/tasks.py"));
}

// A classification fixture: the run's fragments, with the definition first.
struct Ladder {
    std::vector<Fragment> all;
    ImpactFileIndex index;
    SameNameDefinitions same_name;
    BindingResolvers resolvers;

    explicit Ladder(std::vector<Fragment> fs) : all(std::move(fs)) {
        index = build_impact_file_index(all);
        same_name = build_same_name_definitions(all);
        // This points into the Ladder itself, so a fixture has to stay where it was built: a copy
        // would still refer to the index of the first object.
        resolvers.index = &index;
    }
    // The argument is a position in `all`, where 0 is the definition. A rejection returns its
    // reason, a candidate returns "candidate", and other outcomes return "verdict" with their
    // number, so a failed check shows which one came out.
    std::string classify(size_t caller) {
        const CallerClassificationContext ctx = make_classification_context(all[0], same_name, resolvers, index);
        const CallerClassification c = classify_caller(ctx, all[caller]);
        if (c.outcome == CallerClassification::Outcome::Rejected) return std::string(c.reason);
        if (c.outcome == CallerClassification::Outcome::Candidate) return "candidate";
        return "verdict" + std::to_string(static_cast<int>(c.outcome));
    }
};

TEST(ImpactClassification, LadderWithoutBindingModel) {
    Ladder l({
        frag("lib/jobs.rb", 1, 3, "def run\n  work\nend\n", FragmentKind::Function, "run"),
        frag("app/a.rb", 1, 2, "def go\n  run\nend\n", FragmentKind::Excerpt),
        frag("app/b.py", 1, 1, "run()\n"),
        frag("app/c.rb", 1, 3, "def run\n  x\nend\n", FragmentKind::Function, "run"),
        frag("app/d.rb", 1, 2, "require 'jobs'\n# note\n"),
        frag("app/e.rb", 1, 1, "let mut  run = 3;\n"),
        frag("app/f.rb", 1, 1, "let runner = 3; jobs::runner()\n"),
        frag("app/g.unknownext", 1, 1, "run jobs\n"),
        frag("app/h.rb", 1, 2, "def go\n  other.run\nend\n"),
        frag("app/i.rb", 1, 2, "def go\n  Jobs.run\nend\n"),
        frag("app/j.rb", 1, 2, "def go\n  run\nend\n"),
        frag("lib/jobs.rb", 5, 7, "def later\n  run\nend\n"),
    });
    // This text does call `run`, so the Excerpt kind alone causes the rejection.
    EXPECT_EQ(l.classify(1), "excerpt");
    EXPECT_EQ(l.classify(2), "other_runtime");
    EXPECT_EQ(l.classify(3), "defines_same_name");
    EXPECT_EQ(l.classify(4), "import_block");
    // The line binds `run` as a local variable, so the name no longer refers to the definition;
    // the double space after `mut` must not hide that.
    EXPECT_EQ(l.classify(5), "local_binding");
    EXPECT_EQ(l.classify(6), "no_mention_in_code");  // a longer name bound, then not mentioned
    // The text names both `run` and `jobs`, but the extension belongs to no known language, so
    // neither counts.
    EXPECT_EQ(l.classify(7), "not_code");
    // The receiver `other` is not the module. The next fixture has the same shape with `Jobs` as
    // receiver and passes.
    EXPECT_EQ(l.classify(8), "no_mention_in_code");
    EXPECT_EQ(l.classify(9), "candidate");
    // The bare `run` counts as a mention, but nothing in the file names `jobs` and it lies in
    // another directory than the definition.
    EXPECT_EQ(l.classify(10), "no_module_reference");
    EXPECT_EQ(l.classify(11), "candidate");  // its own file: never a same-name rejection
}

TEST(ImpactClassification, BindingModelGoesOnPastSameName) {
    // A Python definition: a same-named definition elsewhere does not reject; without a resolver the
    // binding road sees no reference.
    Ladder l({
        frag("pkg/jobs.py", 1, 2, "def run():\n    pass\n", FragmentKind::Function, "run"),
        frag("app/c.py", 1, 3, "def run():\n    run()\n", FragmentKind::Function, "run"),
        frag("app/d.rb", 1, 2, "def go\n  Jobs.run\nend\n"),
    });
    EXPECT_EQ(l.classify(1), "binding_rejected");
    // The Ruby file names both module and function, yet the runtime check still applies when the
    // definition has a binding model.
    EXPECT_EQ(l.classify(2), "other_runtime");
}

}  // namespace
}  // namespace classify_test
}  // namespace quarvel::impact
