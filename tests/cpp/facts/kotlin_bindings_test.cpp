// Kotlin name binding: the resolver's facts caches, the Gradle and Maven project model, the declaration
// search, receiver types and members, and the verdicts of caller fragments.
#include "facts/kotlin_bindings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/git_test_support.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace kotlin_bindings_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;
using Files = std::map<std::string, std::string>;

const BindingOutcome BOUND = BindingOutcome::bound();
const BindingOutcome NOT_BOUND = BindingOutcome::not_bound();
// Expected where the definition's module cannot be reached from the caller through declared
// project dependencies, or where the caller has no module while the definition has one.
const BindingOutcome UNKNOWN_DEPENDENCY = BindingOutcome::unresolved(binding_reason::PROJECT_DEPENDENCY_UNKNOWN);

// A throwaway git repository filled from a path-to-text map. It has to stay alive while a resolver
// made from it is in use, because the resolver is given the directory's path and reads files on
// demand: some tests rewrite files after the resolver exists and look at what it then sees.
struct Repo {
    TempDir dir;
    // Passing false for commit leaves the files in the working tree without a commit, which is
    // enough for the project model tests. The search, facts and verdict tests keep the default and
    // start from a committed tree.
    explicit Repo(const Files& files, bool commit = true) {
        git::testing::init_repo(dir.path());
        for (const auto& [path, text] : files) write_file(dir.path() / path, text);
        if (commit) git::testing::commit_all(dir.path(), "fixture");
    }
    // Each call builds a fresh resolver with its own caches and counters. Tests that check caching
    // therefore hold on to one resolver instead of calling this again.
    [[nodiscard]] KotlinResolver resolver() const { return KotlinResolver(dir.str(), test_requests::working_tree()); }
};

// --- Project model ---------------------------------------------------------------------------------

const Files GRADLE = {
    {"settings.gradle.kts", "include(\":app\", \":core\", \":util\")\n"},
    {"app/build.gradle.kts", "dependencies {\n    implementation(project(\":core\"))\n}\n"},
    {"core/build.gradle", "dependencies {\n    api project(path = ':util')\n    // testImplementation(project(path=':x'))\n}\n"},
    {"util/build.gradle.kts", "plugins { kotlin(\"jvm\") }\n"},
    {"both/build.gradle.kts", "dependencies { implementation(project(':core')) }\n"},
    {"both/build.gradle", "dependencies { implementation project(\"::util:\") }\n"},
    {"both/pom.xml", "<project/>\n"},
    {"mvn/pom.xml", "<project><modules><module>../app</module></modules></project>\n"},
    {"platform/settings.gradle", "\n"},
    {"platform/app/build.gradle.kts", "implementation(project(':lib'))\n"},
    {"platform/lib/build.gradle.kts", "\n"},
    {"bad/build.gradle.kts", std::string("implementation(project(':core'))\n\xff\n")},
    {"bad/build.gradle", "implementation(project(':util'))\n"},
    {"evil/build.gradle.kts", "implementation(project(':..:..:etc'))\nimplementation(project(\"..\"))\n"},
    {"loop1/build.gradle.kts", "implementation(project(':loop2'))\n"},
    {"loop2/build.gradle.kts", "implementation(project(':loop1'))\n"},
};

// A file belongs to the nearest directory above it that holds a build file. The walk goes upwards
// from the file's own directory, and nullopt means it reached the root without finding one.
TEST(KotlinProject, ModuleDirectories) {
    Repo repo(GRADLE, false);
    KotlinResolver r = repo.resolver();
    EXPECT_EQ(kotlin_module_dir(r, "app/src/main/kotlin/x/A.kt"), "app");
    // The count is taken after the first lookup and compared later, so the test does not depend on
    // how many build files one walk tries to open.
    const size_t read = r.build_files_read();
    // The first lookup started in app/src/main/kotlin/x and climbed to app, so these four
    // directories lie on its path. B.kt does not exist, which shows that only the directory part
    // of the path matters.
    for (std::string_view dir : {"app/src/main/kotlin/x", "app/src/main/kotlin", "app/src/main", "app/src"}) {
        EXPECT_EQ(kotlin_module_dir(r, std::string(dir) + "/B.kt"), "app");
    }
    EXPECT_EQ(r.build_files_read(), read);  // every directory of the walk was cached
    // Three build files in one directory, two Gradle and one Maven, still make a single module.
    EXPECT_EQ(kotlin_module_dir(r, "both/A.kt"), "both");
    EXPECT_EQ(kotlin_module_dir(r, "mvn/src/A.kt"), "mvn");
    // The fixture root has settings.gradle.kts but no build file, and settings alone do not turn
    // the root into a module.
    EXPECT_EQ(kotlin_module_dir(r, "Top.kt"), std::nullopt);
    EXPECT_EQ(kotlin_module_dir(r, "loose/dir/A.kt"), std::nullopt);
    EXPECT_EQ(kotlin_module_dir(r, ""), std::nullopt);

    Repo rooted(Files{{"build.gradle.kts", "\n"}}, false);
    KotlinResolver rr = rooted.resolver();
    // The empty string names the repository root as a module. It must stay distinct from nullopt,
    // which means no module, so callers cannot treat the two alike.
    EXPECT_EQ(kotlin_module_dir(rr, "Top.kt"), "");
    EXPECT_EQ(kotlin_module_dir(rr, "a/b/Top.kt"), "");
}

TEST(KotlinProject, ProjectDependencies) {
    Repo repo(GRADLE, false);
    KotlinResolver r = repo.resolver();
    // Gradle project paths are turned into repository directories: ":core" becomes "core".
    EXPECT_EQ(gradle_project_dependencies(r, "app"), (std::vector<std::string>{"core"}));
    EXPECT_EQ(gradle_project_dependencies(r, "core"), (std::vector<std::string>{"util"}));  // path=':x' not read
    // The dependencies of both Gradle files in a directory are joined: core comes from
    // build.gradle.kts and util from build.gradle. Empty segments are dropped, so "::util:" still
    // names util.
    EXPECT_EQ(gradle_project_dependencies(r, "both"), (std::vector<std::string>{"core", "util"}));
    // Paths count from the nearest directory with a settings file, not from the repository root.
    // platform has its own settings.gradle, so ':lib' in platform/app means platform/lib.
    EXPECT_EQ(gradle_project_dependencies(r, "platform/app"), (std::vector<std::string>{"platform/lib"}));
    // The Kotlin script here contains the byte 0xFF, which is not valid UTF-8, so its ':core'
    // contributes nothing. The readable build.gradle beside it still counts and gives util.
    EXPECT_EQ(gradle_project_dependencies(r, "bad"), (std::vector<std::string>{"util"}));
    // Project paths that would leave the repository are refused.
    EXPECT_TRUE(gradle_project_dependencies(r, "evil").empty());
    // A Maven module entry is not a Gradle project dependency, so "../app" in the pom adds
    // nothing. The table below relies on this when it expects mvn to app to be unknown.
    EXPECT_TRUE(gradle_project_dependencies(r, "mvn").empty());

    struct Case {
        std::string_view caller, definition;
        BindingOutcome want;
    };
    // Files of the same module are bound, as are files that both lie outside any module, and a
    // definition outside any module is bound for a caller inside one. Direction matters: app
    // reaches util through core, but util does not reach app. loop1 and loop2 depend on each
    // other, and the search for app from loop1 still has to end, with an unknown dependency.
    const Case cases[] = {
        {"app/A.kt", "app/sub/B.kt", BOUND},
        {"loose/A.kt", "other/B.kt", BOUND},
        {"loose/A.kt", "app/B.kt", UNKNOWN_DEPENDENCY},
        {"app/A.kt", "loose/B.kt", BOUND},
        {"app/A.kt", "util/B.kt", BOUND},  // two steps
        {"util/A.kt", "app/B.kt", UNKNOWN_DEPENDENCY},
        {"mvn/A.kt", "app/B.kt", UNKNOWN_DEPENDENCY},
        {"loop1/A.kt", "app/B.kt", UNKNOWN_DEPENDENCY},
        {"loop1/A.kt", "loop2/B.kt", BOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(project_dependency_outcome(r, c.caller, c.definition), c.want) << c.caller << " " << c.definition;
    }
}

// Pins the depth limit on both sides. m7 is six steps from m1 and is still found; m8 is seven
// steps away and is reported as unknown, although the chain does lead there.
TEST(KotlinProject, DependencySearchStopsAfterSixLevels) {
    // The settings file makes the root the base for project paths, so ':m2' means the top-level
    // directory m2.
    Files chain{{"settings.gradle", ""}};
    // Each module names the next one. The last, m8, names m9, which has no directory in the
    // fixture.
    for (int i = 1; i <= 8; ++i) {
        chain["m" + std::to_string(i) + "/build.gradle.kts"] = "implementation(project(':m" + std::to_string(i + 1) + "'))\n";
    }
    Repo repo(chain, false);
    KotlinResolver r = repo.resolver();
    EXPECT_EQ(project_dependency_outcome(r, "m1/A.kt", "m7/B.kt"), BOUND);
    EXPECT_EQ(project_dependency_outcome(r, "m1/A.kt", "m8/B.kt"), UNKNOWN_DEPENDENCY);
}

// --- Declaration search ------------------------------------------------------------------------

TEST(KotlinSearch, IndexOfDeclaredTypeNames) {
    Files files = {
        {"a/Lines.kt",
         "package a\nclass Foo : Bar\ndata class Baz(\nsealed interface Shape { object Dot : Shape }\n"
         "// this class handles x\nclass Foo2\nclass Foo2\nclass `Ticked`\n"},
        {"notes.txt", "class Hidden\n"},
    };
    // Starting at 100 keeps the numbers three digits wide, so F100 to F129 sort the same as text
    // and as numbers. The check below needs that, because it expects F100 to come first in the
    // capped list.
    for (int i = 0; i < 30; ++i) files["many/F" + std::to_string(100 + i) + ".kt"] = "class Same\n";
    Repo repo(files);
    KotlinResolver r = repo.resolver();
    // The index works on text, not on parsed declarations. "handles" is found because a comment
    // contains the words "class handles", so a path from the index is a candidate and does not
    // prove a declaration. Shape and Dot stand on one line, and both names are picked up.
    for (std::string_view name : {"Foo", "Baz", "Shape", "Dot", "handles"}) {
        EXPECT_EQ(kotlin_index_paths(r, name), (std::vector<std::string>{"a/Lines.kt"})) << name;
    }
    // Two matches in the same file give one path.
    EXPECT_EQ(kotlin_index_paths(r, "Foo2").size(), 1u);
    EXPECT_TRUE(kotlin_index_paths(r, "Ticked").empty());  // the search pattern wants a letter after the blank
    // The text would match, but notes.txt is not a Kotlin file.
    EXPECT_TRUE(kotlin_index_paths(r, "Hidden").empty());
    const auto same = kotlin_index_paths(r, "Same");
    // Thirty files declare Same, and the list is cut at the limit. Asserting the size first also
    // keeps front() from being called on an empty list.
    ASSERT_EQ(same.size(), KOTLIN_INDEX_MAX_PATHS);
    EXPECT_EQ(same.front(), "many/F100.kt");
    // The lookups above shared one index; it is not rebuilt per name or for names without a match.
    EXPECT_EQ(r.index_builds(), 1u);

    // Outside a git repository the index cannot be built. Lookups then return an empty list
    // instead of failing, and the failed attempt is remembered: the second name does not trigger
    // another build.
    TempDir not_a_repo;
    write_file(not_a_repo.path() / "A.kt", "class A\n");
    KotlinResolver failing(not_a_repo.str(), test_requests::working_tree());
    EXPECT_TRUE(kotlin_index_paths(failing, "A").empty());
    EXPECT_TRUE(kotlin_index_paths(failing, "B").empty());
    EXPECT_EQ(failing.index_builds(), 1u);
}

TEST(KotlinSearch, IndexAtARevisionSearchesThatTree) {
    Repo repo(Files{{"a/A.kt", "class Early\n"}});
    write_file(repo.dir.path() / "a/A.kt", "class Late\n");
    // Staging puts Late into the git index as well as the working tree, so a search that read
    // either one instead of the commit would find it and fail the test.
    git::testing::sh(repo.dir.path(), "git add -A");
    const RequestPtr request = unlimited_request();
    // The snapshot of HEAD is set as the request's source before the resolver is built from that
    // request. HEAD still holds Early, since the rewrite is never committed.
    use_source(request->services, std::make_shared<SourceSnapshot>(request->stop, repo.dir.str(), "HEAD"));
    KotlinResolver r(repo.dir.str(), test_requests::git_of(*request));
    EXPECT_EQ(kotlin_index_paths(r, "Early"), (std::vector<std::string>{"a/A.kt"}));
    EXPECT_TRUE(kotlin_index_paths(r, "Late").empty());
}

const Files SEARCH = {
    {"p/Own.kt", "package p\nclass A { class Foo }\nclass Foo\n"},
    {"p/Caller.kt",
     "package p\nimport a.b.Outer.Inner as I\nimport lib.External\nimport w.*\n"
     "class X : Middle()\n"},
    {"p/Same.kt", "package p\nclass Local\nclass Both\nopen class Middle : Top()\nopen class Top : Serializable\n"},
    {"ab/Inner.kt", "package a.b\nclass Outer { class Inner }\n"},
    {"ab/TopInner.kt", "package a.b\nclass Inner\n"},
    {"lib/External.kt", "package p\nclass External\n"},
    {"w/Wild.kt", "package w\nclass Wild\nclass Both\n"},
    {"q/Foo.kt", "package q\nclass Dup\n"},
    {"r/Foo.kt", "package p\nclass Dup\n"},
    {"c/Cycle.kt", "package c\nclass CA : CB()\nclass CB : CA()\n"},
};

TEST(KotlinSearch, TypeNamesResolveThroughFileImportsPackageAndWildcards) {
    Repo repo(SEARCH);
    KotlinResolver r = repo.resolver();
    // Looks a name up as the given file would see it, using that file's own imports and package. A
    // result holds the declaring path, the simple name and the enclosing type names.
    auto find = [&](std::string_view file, std::string_view name) {
        auto facts = kotlin_facts_for_path(r, file);
        EXPECT_TRUE(facts) << file;
        return find_kotlin_type_declaration(r, file, *facts, name);
    };
    using Ref = KotlinTypeRef;
    // Own.kt declares Foo twice, inside A and at top level. From the file itself the top-level one
    // is chosen, so the list of enclosing names is empty.
    EXPECT_EQ(find("p/Own.kt", "Foo"), (Ref{"p/Own.kt", "Foo", {}}));
    EXPECT_EQ(find("p/Caller.kt", "I"), (Ref{"ab/Inner.kt", "Inner", {"Outer"}}));
    // lib/External.kt says package p, so directory names do not count as packages. Package p is
    // also the caller's own, yet the explicit import settles the name and the lookup does not fall
    // back to it.
    EXPECT_EQ(find("p/Caller.kt", "External"), std::nullopt);  // imported from lib, declared nowhere there
    auto caller = kotlin_facts_for_path(r, "p/Caller.kt");
    // Here the same name gives a reference with an empty path: the type is named but has no
    // declaration that could be found.
    EXPECT_EQ(resolve_kotlin_type_name(r, "p/Caller.kt", *caller, "External"), (Ref{"", "External", {}}));
    EXPECT_EQ(find("p/Caller.kt", "Local"), (Ref{"p/Same.kt", "Local", {}}));
    EXPECT_EQ(find("p/Caller.kt", "Wild"), (Ref{"w/Wild.kt", "Wild", {}}));
    // Both exists in the caller's package p and in the wildcard-imported w. The package wins, in
    // line with Kotlin's lookup order.
    EXPECT_EQ(find("p/Caller.kt", "Both"), (Ref{"p/Same.kt", "Both", {}}));
    // Two files named Foo.kt declare Dup. The one whose package line says p is chosen, whatever
    // its directory is called.
    EXPECT_EQ(find("p/Caller.kt", "Dup"), (Ref{"r/Foo.kt", "Dup", {}}));
    // A dotted name is not looked up, although package a.b does declare a top-level Inner.
    EXPECT_EQ(find("p/Caller.kt", "a.b.Inner"), std::nullopt);

    const Ref x{"p/Caller.kt", "X", {}};
    // The check follows supertypes: X extends Middle, and Middle extends Top in Same.kt.
    EXPECT_TRUE(kotlin_declarations_named(r, x, Ref{"p/Same.kt", "Top", {}}));
    EXPECT_FALSE(kotlin_declarations_named(r, x, Ref{"p/Same.kt", "Local", {}}));
    // Serializable has no declaration in the fixture, so the end of the chain X, Middle, Top is
    // matched by name against a reference with an empty path. The next but one case gives the same
    // name a path and must not match.
    EXPECT_TRUE(kotlin_declarations_named(r, x, Ref{"", "Serializable", {}}));
    EXPECT_FALSE(kotlin_declarations_named(r, x, Ref{"p/Same.kt", "Serializable", {}}));
    // CA and CB extend each other. The walk over supertypes has to stop and answer no.
    EXPECT_FALSE(kotlin_declarations_named(r, Ref{"c/Cycle.kt", "CA", {}}, Ref{"p/Same.kt", "Top", {}}));
}

// --- Facts caches --------------------------------------------------------------------------------

TEST(KotlinResolverFacts, CachesByPathAndRevision) {
    Repo repo(Files{{"src/a.kt", "package a\nclass A {\n  class A {\n    fun f() {}\n  }\n}\n"},
                    {"src/bad.kt", std::string("package b\nval s = \"\xff\"\n")},
                    {"NoPkg.kt", "fun top() {}\n"}});
    KotlinResolver r = repo.resolver();
    SharedKotlinFacts a = kotlin_facts_for_path(r, "src/a.kt");
    ASSERT_TRUE(a);
    // The same shared object comes back and the read count stays at one. The cache key is the path
    // as written, so "./src/a.kt" below costs a second read.
    EXPECT_EQ(kotlin_facts_for_path(r, "src/a.kt"), a);
    EXPECT_EQ(r.files_read(), 1u);
    EXPECT_TRUE(kotlin_facts_for_path(r, "./src/a.kt"));
    EXPECT_EQ(r.files_read(), 2u);

    EXPECT_FALSE(kotlin_facts_for_path(r, "src/missing.kt"));
    // Absence is cached too: the file now exists, but this resolver keeps answering that it does
    // not. Seeing it would take a new resolver.
    write_file(repo.dir.path() / "src/missing.kt", "class M\n");
    EXPECT_FALSE(kotlin_facts_for_path(r, "src/missing.kt"));

    EXPECT_FALSE(kotlin_facts_for_path(r, "src/bad.kt"));
    // The byte 0xFF makes the working tree copy unreadable as UTF-8, and that lookup gives
    // nothing. Reading the same file from a revision tolerates the byte and still yields the
    // package.
    SharedKotlinFacts at_head = kotlin_facts_at_revision(r, "HEAD", "src/bad.kt");
    ASSERT_TRUE(at_head);
    EXPECT_EQ(at_head->package, "b");
    write_file(repo.dir.path() / "src/a.kt", "package changed\n");
    git::testing::commit_all(repo.dir.path(), "second");
    // Both lookups come after the second commit, so HEAD~1 is the fixture commit and HEAD the
    // changed file.
    SharedKotlinFacts old_a = kotlin_facts_at_revision(r, "HEAD~1", "src/a.kt");
    SharedKotlinFacts new_a = kotlin_facts_at_revision(r, "HEAD", "src/a.kt");
    ASSERT_TRUE(old_a && new_a);
    EXPECT_EQ(old_a->package, "a");
    EXPECT_EQ(new_a->package, "changed");
    // Git would take a revision with leading dashes as an option, so such a text must yield no
    // facts.
    EXPECT_FALSE(kotlin_facts_at_revision(r, "--output=/tmp/x", "src/a.kt"));
    EXPECT_FALSE(kotlin_facts_at_revision(r, "HEAD", "src/none.kt"));

    auto inner = kotlin_declaration_at(r, "src/a.kt", "A", 4);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->declaration.start_line, 3u);
    EXPECT_EQ(inner->package, "a");
    EXPECT_EQ(inner->path, "src/a.kt");
    EXPECT_FALSE(kotlin_declaration_at(r, "src/a.kt", "A", 9));
    auto top = kotlin_declaration_at(r, "NoPkg.kt", "top", 1);
    ASSERT_TRUE(top);
    // A file without a package line has no package value, which differs from an empty name.
    EXPECT_FALSE(top->package);
}

// --- Verdicts -------------------------------------------------------------------------------------

const Files PROJECT = {
    {"settings.gradle.kts", ""},
    {"app/build.gradle.kts", "implementation(project(\":core\"))\n"},
    {"core/build.gradle.kts", "implementation(project(\":util\"))\n"},
    {"util/build.gradle.kts", ""},
    {"mvn/pom.xml", "<project/>\n"},
    {"core/src/Repo.kt",
     "package com.ex.core\n"                      // 1
     "\n"                                          // 2
     "open class Base {\n"                         // 3
     "    open fun close() {}\n"                   // 4
     "    fun shared() {}\n"                       // 5
     "}\n"                                         // 6
     "\n"                                          // 7
     "class Repo : Base() {\n"                     // 8
     "    override fun close() {}\n"               // 9
     "    fun load(a: Int) {}\n"                   // 10
     "    fun load(a: String) {}\n"                // 11
     "    fun save() {}\n"                         // 12
     "    companion object {\n"                    // 13
     "        fun create(): Repo = Repo()\n"       // 14
     "    }\n"                                     // 15
     "    fun inside() { save(); helper() }\n"     // 16
     "    class Nested { fun n() { save() } }\n"   // 17
     "}\n"                                         // 18
     "\n"                                          // 19
     "fun Repo.extra() {}\n"                       // 20
     "fun Repo.save() {}\n"                        // 21
     "private fun hidden() {}\n"                   // 22
     "internal class Inside\n"                     // 23
     "fun helper() { helper() }\n"                 // 24
     "fun Widget.onWidget() {}\n"},                // 25
    {"app/src/Main.kt",
     "package com.ex.app\n"                        // 1
     "\n"                                          // 2
     "import com.ex.core.Repo\n"                   // 3
     "import com.ex.core.Base\n"                   // 4
     "import com.ex.core.helper\n"                 // 5
     "import com.ex.core.save\n"                   // 6
     "import com.ex.core.extra\n"                  // 7
     "import com.ex.core.Repo as Store\n"          // 8
     "\n"                                          // 9
     "fun main() {\n"                              // 10
     "    val repo = Repo()\n"                     // 11
     "    repo.save()\n"                           // 12
     "    repo.load(1)\n"                          // 13
     "    repo.extra()\n"                          // 14
     "    val b: Base = repo\n"                    // 15
     "    b.close()\n"                             // 16
     "    Repo.create()\n"                         // 17
     "    helper()\n"                              // 18
     "    unknown().shared()\n"                    // 19
     "    hidden()\n"                              // 20
     "    Inside()\n"                              // 21
     "    Tool()\n"                                // 22
     "    Mav()\n"                                 // 23
     "    val s: Store = Store()\n"                // 24
     "    helper()\n"                              // 25
     "}\n"                                         // 26
     "fun shadow(helper: Int) { helper() }\n"},    // 27
    {"util/src/Tool.kt", "package com.ex.app\nclass Tool\n"},
    {"mvn/src/Mav.kt", "package com.ex.app\nclass Mav\n"},
    {"core/src/Wild.kt",
     "package com.ex.other\nimport com.ex.core.*\nfun w() { helper() }\n"},
    {"core/src/Wild2.kt",
     "package com.ex.other2\nimport com.ex.core.*\nimport com.ex.more.*\nfun w() { helper() }\n"},
};

// The verdict a table row expects. Lines are numbers within the caller file, not offsets from the
// start of the fragment.
struct Want {
    BindingKind kind;
    std::string_view reason;
    std::vector<uint32_t> lines;
    bool flag;
};

TEST(KotlinVerdicts, MembersOverloadsOverridesExtensionsAndImports) {
    Repo repo(PROJECT);
    KotlinResolver r = repo.resolver();
    auto def = [&](std::string_view path, std::string_view name, uint32_t line) {
        auto d = kotlin_declaration_at(r, path, name, line);
        EXPECT_TRUE(d) << name;
        return d.value_or(KotlinDefinition{});
    };
    const KotlinDefinition repo_class = def("core/src/Repo.kt", "Repo", 8);
    const KotlinDefinition save = def("core/src/Repo.kt", "save", 12);
    const KotlinDefinition load = def("core/src/Repo.kt", "load", 10);
    const KotlinDefinition extra = def("core/src/Repo.kt", "extra", 20);
    const KotlinDefinition save_ext = def("core/src/Repo.kt", "save", 21);
    const KotlinDefinition close = def("core/src/Repo.kt", "close", 9);
    const KotlinDefinition create = def("core/src/Repo.kt", "create", 14);
    // Wild.kt has a single wildcard import, so helper binds. Wild2.kt also imports com.ex.more.*,
    // a package the fixture does not declare; helper might come from there, so the verdict stays
    // open.
    const KotlinDefinition helper = def("core/src/Repo.kt", "helper", 24);
    // The receiver in unknown().shared() has no known type, and a matching method name alone is
    // not enough to bind.
    const KotlinDefinition shared = def("core/src/Repo.kt", "shared", 5);
    const KotlinDefinition hidden = def("core/src/Repo.kt", "hidden", 22);
    const KotlinDefinition inside = def("core/src/Repo.kt", "Inside", 23);
    // Tool shares the package com.ex.app with Main.kt and needs no import. It binds because app
    // reaches util through core.
    const KotlinDefinition tool = def("util/src/Tool.kt", "Tool", 2);
    // Mav is in that package as well, but app declares no dependency on mvn. The name matches and
    // the module link does not, hence the unknown dependency.
    const KotlinDefinition mav = def("mvn/src/Mav.kt", "Mav", 2);
    ASSERT_EQ(extra.declaration.receiver_type, "Repo");

    struct Case {
        std::string_view caller;
        // Both ends are included and counted from 1. The range may run past the end of the file,
        // as the rows with 1 to 10 do for much shorter files.
        uint32_t first, last;
        const KotlinDefinition* definition;
        Want want;
    };
    const std::string_view R = binding_reason::RECEIVER_UNRESOLVED;
    const Case cases[] = {
        {"app/src/Main.kt", 11, 11, &repo_class, {BindingKind::Bound, {}, {11}, false}},
        {"app/src/Main.kt", 24, 24, &repo_class, {BindingKind::Bound, {}, {24}, false}},  // alias, type and call
        {"app/src/Main.kt", 12, 12, &save, {BindingKind::Bound, {}, {12}, false}},
        {"app/src/Main.kt", 12, 12, &save_ext, {BindingKind::Empty, {}, {}, false}},  // the member wins
        {"app/src/Main.kt", 13, 13, &load, {BindingKind::Unresolved, binding_reason::OVERLOADED, {13}, false}},
        {"app/src/Main.kt", 14, 14, &extra, {BindingKind::Bound, {}, {14}, false}},
        {"app/src/Main.kt", 16, 16, &close, {BindingKind::Unresolved, binding_reason::DISPATCH, {16}, false}},
        {"app/src/Main.kt", 17, 17, &create, {BindingKind::Bound, {}, {17}, false}},
        {"app/src/Main.kt", 18, 25, &helper, {BindingKind::Bound, {}, {18, 25}, false}},
        {"app/src/Main.kt", 27, 27, &helper, {BindingKind::Empty, {}, {}, false}},  // a parameter shadows it
        {"app/src/Main.kt", 19, 19, &shared, {BindingKind::Unresolved, R, {19}, false}},
        {"app/src/Main.kt", 20, 20, &hidden, {BindingKind::Empty, {}, {}, false}},
        {"app/src/Main.kt", 21, 21, &inside, {BindingKind::Empty, {}, {}, false}},
        {"app/src/Main.kt", 22, 22, &tool, {BindingKind::Bound, {}, {22}, false}},
        {"app/src/Main.kt", 23, 23, &mav,
         {BindingKind::Unresolved, binding_reason::PROJECT_DEPENDENCY_UNKNOWN, {23}, false}},
        {"app/src/Main.kt", 1, 9, &helper, {BindingKind::Empty, {}, {}, false}},  // imports are no mentions
        // Inside the class a bare call reaches the member; inside a nested class it does not.
        {"core/src/Repo.kt", 16, 16, &save, {BindingKind::Bound, {}, {16}, false}},
        {"core/src/Repo.kt", 17, 17, &save, {BindingKind::Empty, {}, {}, false}},
        // The definition's own span never counts; another function of the file does.
        {"core/src/Repo.kt", 24, 24, &helper, {BindingKind::Empty, {}, {}, false}},
        {"core/src/Repo.kt", 16, 16, &helper, {BindingKind::Bound, {}, {16}, false}},
        {"core/src/Wild.kt", 1, 10, &helper, {BindingKind::Bound, {}, {3}, false}},
        {"core/src/Wild2.kt", 1, 10, &helper, {BindingKind::Unresolved, binding_reason::WILDCARD_IMPORT, {4}, false}},
    };
    for (const auto& c : cases) {
        const BindingVerdict v = resolve_kotlin_reference(r, c.caller, c.first, c.last, *c.definition);
        const std::string label = std::string(c.caller) + ":" + std::to_string(c.first) + " " +
                                  c.definition->declaration.name;
        EXPECT_EQ(v.kind(), c.want.kind) << label;
        EXPECT_EQ(v.outcome.reason, c.want.reason) << label;
        EXPECT_EQ(v.lines, c.want.lines) << label;
        // An empty verdict has no mention to describe, so its flag is not compared.
        if (c.want.kind != BindingKind::Empty) {
            EXPECT_EQ(v.flag, c.want.flag) << label;
        }
    }

    EXPECT_EQ(kotlin_reference_names(kotlin_facts_for_path(r, "app/src/Main.kt")->imports, repo_class),
              (std::vector<std::string>{"Repo", "Store"}));
    // The companion object has no name in the source, so the qualified name uses Kotlin's default,
    // Companion.
    EXPECT_EQ(kotlin_qualified_name(create), "com.ex.core.Repo.Companion.create");
    EXPECT_EQ(enclosing_type_ref(save), (KotlinTypeRef{"core/src/Repo.kt", "Repo", {}}));
    EXPECT_EQ(enclosing_type_ref(helper), std::nullopt);
    // A caller file that does not exist gives an empty verdict, not an error.
    EXPECT_FALSE(resolve_kotlin_reference(r, "app/src/Missing.kt", 1, 100, helper).kind() != BindingKind::Empty);
}

TEST(KotlinVerdicts, ReceiverTypesAndMemberLookup) {
    Repo repo(Files{
        {"t/Types.kt",
         "package t\n"
         "class Outer {\n"
         "    val items: Items = Items()\n"
         "    inner class In { fun here() {} }\n"
         "    class Plain { fun here() {} }\n"
         "    fun makeRepo(): Items = Items()\n"
         "    fun use() { val x = makeRepo(); this.items.first() }\n"
         "}\n"
         "open class Items : Grand() { fun first() {} }\n"
         "open class Grand { fun grand(): Items = Items() }\n"
         "class Self : Self()\n"
         "val ext: Missing = z\n"
         "val constant = 1\n"
         "typealias Alias = Outer\n"},
    });
    KotlinResolver r = repo.resolver();
    const auto facts = kotlin_facts_for_path(r, "t/Types.kt");
    ASSERT_TRUE(facts);
    const std::string_view path = "t/Types.kt";
    // Gives the byte offset of the first match. Two lines contain "fun here() {} }", so the
    // needles below run on into the next line to pick out one of them.
    auto offset_of = [&](std::string_view needle) {
        const std::string text = git::testing::read_file(repo.dir.path() / "t/Types.kt");
        return static_cast<uint64_t>(text.find(needle));
    };
    using Ref = KotlinTypeRef;
    const Ref outer{"t/Types.kt", "Outer", {}};
    const Ref items{"t/Types.kt", "Items", {}};
    // An inner class can reach members of its outer instance, so both types are listed, innermost
    // first. Plain is nested without inner, and its list stops at itself.
    EXPECT_EQ(enclosing_type_refs(path, facts->declarations, offset_of("fun here() {} }\n    class")),
              (std::vector<Ref>{{"t/Types.kt", "In", {"Outer"}}, outer}));
    EXPECT_EQ(enclosing_type_refs(path, facts->declarations, offset_of("fun here() {} }\n    fun")),
              (std::vector<Ref>{{"t/Types.kt", "Plain", {"Outer"}}}));
    EXPECT_TRUE(enclosing_type_refs(path, facts->declarations, offset_of("Alias")).empty());

    const uint64_t in_use = offset_of("this.items");
    // The path is followed step by step: this is Outer at that offset, and its property items is
    // declared as Items.
    EXPECT_EQ(kotlin_receiver_type(r, path, *facts, in_use, KotlinReceiver(kotlin_receiver::Path{{"this", "items"}})),
              items);
    // x has no written type. It comes from the initializer makeRepo(), whose declared return type
    // is Items.
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "x", in_use), items);
    // The written type Missing is declared nowhere in the fixture, so the reference keeps the name
    // with an empty path.
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "ext", 0), (Ref{"", "Missing", {}}));
    // There is no written type, and the initializer 1 is not a call to follow, so no type is
    // inferred from the literal.
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "constant", 0), std::nullopt);
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "items", 0), std::nullopt);  // a member, not visible at top level
    // A type's own name yields that type, as a call on Outer itself would need. The match is
    // case-sensitive, so outer below finds nothing.
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "Outer", 0), outer);
    EXPECT_EQ(kotlin_name_type(r, path, *facts, "outer", 0), std::nullopt);

    auto grand = find_kotlin_member(r, items, "grand");
    ASSERT_TRUE(grand);
    // Items does not declare grand; it is found in the supertype. The enclosing name tells which
    // class really holds the member.
    EXPECT_EQ(grand->declaration.enclosing_names, (std::vector<std::string>{"Grand"}));
    EXPECT_FALSE(find_kotlin_member(r, outer, "In"));  // nested classes are never members
    // Self names itself as its supertype, and the search still has to end.
    EXPECT_FALSE(find_kotlin_member(r, Ref{"t/Types.kt", "Self", {}}, "nothing"));
    // Without a path there is no declaration to search, even though a type called Items exists in
    // the repository.
    EXPECT_FALSE(find_kotlin_member(r, Ref{"", "Items", {}}, "first"));
    const KotlinInitializerCall through{"grand", "it"};
    // Nothing in the fixture declares it, so the value gets no type, although grand itself is
    // declared to return Items.
    EXPECT_EQ(kotlin_value_type(r, path, *facts, std::nullopt, through, 0), std::nullopt);
}

}  // namespace
}  // namespace kotlin_bindings_test
}  // namespace quarvel
