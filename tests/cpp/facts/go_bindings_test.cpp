// Go name binding: package paths through go.mod, file bindings from the syntax tree, and the outcome of
// each use against a definition.
#include "facts/go_bindings.hpp"
#include "facts/go.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <map>

#include "support/parse_deadline.hpp"
#include "support/git_test_support.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace go_bindings_test {
namespace {

using git::testing::TempDir;
using git::testing::write_file;

// Writes a map of relative path to file text into a temporary directory that it owns. A resolver
// made from it reads those files through the directory's path, so the Repo has to stay in scope
// for as long as its resolvers are in use.
struct Repo {
    TempDir dir;
    explicit Repo(const std::map<std::string, std::string>& files) {
        for (const auto& [path, text] : files) write_file(dir.path() / path, text);
    }
    // Builds a new resolver per call, over the files on disk rather than a revision. Tests that
    // count reads or parses keep one resolver for their whole body, because the counts belong to
    // it.
    [[nodiscard]] GoResolver resolver() const { return GoResolver(dir.str(), test_requests::working_tree()); }
};

// Parses a snippet with the Go grammar and walks it under a request that never stops, so a missing
// result can only mean failure. The checks are EXPECT rather than ASSERT because ASSERT returns
// without a value and can't be used in a function that returns one; a failed walk is recorded and
// gives empty bindings. The tree dies on return, so the bindings must not hold nodes of it.
GoFileBindings walk(std::string_view text) {
    const TSLanguage* language = grammar_language("go");
    EXPECT_NE(language, nullptr);
    TreePtr tree = parse_with_deadline("go", language, text);
    EXPECT_TRUE(tree);
    std::optional<GoFileBindings> walked = walk_go_tree(test_requests::never_stops(), ts_tree_root_node(tree.get()), text);
    EXPECT_TRUE(walked);
    return walked ? std::move(*walked) : GoFileBindings{};
}

// The pointers lead into b.uses, so b must outlive the result and stay unchanged. They keep the
// order of b.uses, which is why tests can take at(0) or back() as the first or last use in the
// text.
std::vector<const GoUse*> uses_named(const GoFileBindings& b, std::string_view name) {
    std::vector<const GoUse*> out;
    for (const auto& use : b.uses) {
        if (use.name == name) out.push_back(&use);
    }
    return out;
}

// Uses come in text order: by line, then by where they start on it, whatever order the walk found them in.
TEST(GoBindings, UsesComeInTextOrder) {
    const GoFileBindings b = walk(
        "package p\n"
        "func f() { a(); b.C(); d(e(), F) }\n"
        "func g() {\n"
        "\th()\n"
        "\ti.J(k)\n"
        "}\n");
    std::vector<std::string> names;
    for (const GoUse& u : b.uses) names.push_back(u.name);
    // The operands b and i are missing from the list: a plain name before a dot is kept as the
    // qualifier of the use after it, not as a use of its own. The argument k is a use like the
    // argument F.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "C", "d", "e", "F", "h", "J", "k"}));
    // Names alone would not show that positions are right, so the order is also checked on line
    // and start byte, the pair that code going through the uses relies on.
    EXPECT_TRUE(std::is_sorted(b.uses.begin(), b.uses.end(), [](const GoUse& x, const GoUse& y) {
        return std::tie(x.line, x.start_byte) < std::tie(y.line, y.start_byte);
    }));
}

// The bindings of a whole file follow the run: a run that stops while the file is parsed gets none, and
// nothing is kept for the text, so that a live run then gets them whole.
TEST(GoBindings, FileFactsStopWithTheRun) {
    std::string text = "package big\n\n";
    for (int i = 0; i < 20000; ++i)
        text += "func F" + std::to_string(i) + "(x int) int { return x + " + std::to_string(i) + " }\n";
    // Facts are cached by text, so an entry left by an earlier run in this process would answer
    // the stopping request without a parse and the null check would prove nothing.
    clear_go_facts_cache();
    {
        // No cancel state is passed and the limits are unlimited; what stops this run is the 1 in
        // the fourth argument. The block ends the request before the live one asks about the same
        // text.
        Request stopping(ResourceLimits::unlimited(), std::nullopt, std::nullopt, uint64_t{1}, nullptr);
        // A stopped run gets null rather than a partial set of declarations, so a caller can't
        // take a cut file for a short one.
        EXPECT_EQ(go_file_facts(stopping.stop, text), nullptr);
    }
    // A loaded machine under the thread sanitizer can take longer than a parse's own deadline over this file.
    const testing::ScopedParseDeadline generous(std::chrono::minutes(2));
    const SharedGoFileBindings whole = go_file_facts(test_requests::never_stops(), text);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->declarations.size(), 20000u);
}

// The walk looks up node kinds and fields by name, and a name the grammar doesn't have matches
// nothing instead of failing. This test makes a renamed kind or field show up by name after a
// grammar update. Add to the lists whatever else the walk starts to read.
TEST(GoBindings, GrammarHasTheKindsAndFieldsTheWalkReads) {
    const TSLanguage* go = grammar_language("go");
    ASSERT_NE(go, nullptr);
    for (std::string_view kind :
         {"package_clause", "import_spec", "var_spec", "const_spec", "type_spec", "type_alias", "interface_type",
          "method_elem", "function_declaration", "method_declaration", "func_literal", "identifier",
          "type_identifier", "qualified_type", "selector_expression", "call_expression", "parameter_list",
          "parameter_declaration", "variadic_parameter_declaration", "short_var_declaration", "range_clause",
          "unary_expression", "composite_literal", "pointer_type", "parenthesized_type", "generic_type",
          "literal_element", "keyed_element", "labeled_statement", "source_file"}) {
        // Tree-sitter returns 0 for an unknown name. The last argument asks for a named node, not
        // a literal token of the same spelling. The length is passed because the lookup takes no
        // terminator from a string_view.
        EXPECT_NE(ts_language_symbol_for_name(go, kind.data(), static_cast<uint32_t>(kind.size()), true), 0) << kind;
    }
    for (std::string_view f : {"name", "path", "type", "value", "receiver", "package", "operand", "field", "function",
                               "left", "right", "operator"}) {
        EXPECT_NE(ts_language_field_id_for_name(go, f.data(), static_cast<uint32_t>(f.size())), 0) << f;
    }
}

// The rules for a module line: blanks before the word, quotes around the path, a trailing //
// comment and a carriage return are dropped; the word must be followed by a space, so "modulex"
// and a tab after "module" don't count; the first module line wins, so "module a" then "module b"
// gives "a". Without such a line the result is nullopt, not an empty path.
TEST(GoBindings, ModuleLines) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"module example.com/app\n", "example.com/app"},
        {"// header\n\n  \tmodule example.com/x // trailing\r\ngo 1.21\n", "example.com/x"},
        {"module \"example.com/q\" // note\n", "example.com/q"},
        {"modulex example.com/no\n", std::nullopt},
        {"module\texample.com/tab\n", std::nullopt},
        {"go 1.21\nrequire x v1\n", std::nullopt},
        {"module a\nmodule b\n", "a"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(go_mod_module_path(text), want) << text;
}

// A package's import path is the module path of the nearest go.mod above it plus the rest of its
// directory. For tools/gen that is example.com/tools + /gen, so example.com/app/tools/gen is
// refused although the root module also lies above it. A go.mod without a module line is passed
// over and the search goes on upwards.
TEST(GoBindings, PackagePathsThroughTheNearestGoMod) {
    Repo repo({{"go.mod", "module example.com/app\n\ngo 1.21\n"},
               {"tools/go.mod", "module \"example.com/tools\" // the tools\n"},
               {"svc/go.mod", "go 1.21\n"},
               {"nested/deep/go.mod", "    module example.com/deep\n"}});
    GoResolver r = repo.resolver();
    struct Case {
        std::string_view import_path, directory;
        bool want;
    };
    // The match is exact: a parent package (example.com/app/internal) and a deeper one
    // (.../db/extra) are both refused for internal/db. The empty directory is the repository root,
    // whose import path is the bare module path.
    const Case cases[] = {
        {"example.com/app/internal/db", "internal/db", true},
        {"example.com/app/internal", "internal/db", false},
        {"example.com/app/internal/db/extra", "internal/db", false},
        {"example.com/app", "", true},
        {"example.com/tools/gen", "tools/gen", true},
        {"example.com/tools", "tools", true},
        {"example.com/app/tools/gen", "tools/gen", false},
        {"example.com/app/cmd/run", "cmd/run", true},
        {"example.com/app/svc/api", "svc/api", true},  // svc/go.mod has no module line
        {"example.com/deep/x", "nested/deep/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(r.go_module_path(c.import_path, c.directory), c.want) << c.import_path;

    // A second question about a known directory reads nothing.
    const size_t read = r.go_mods_read();
    // What is remembered belongs to the directory and not to the import path, so neither the
    // matching question nor the one about "other" adds to the count.
    EXPECT_TRUE(r.go_module_path("example.com/app/internal/db", "internal/db"));
    EXPECT_FALSE(r.go_module_path("other", "internal/db"));
    EXPECT_EQ(r.go_mods_read(), read);
}

// With no go.mod above a directory, an import matches if it equals the directory or ends in a
// slash followed by it. The slash matters: example.org/tool/xpkg/util ends in the text "pkg/util"
// but names another directory. The root has no path to compare, so nothing matches it, not even an
// empty import.
TEST(GoBindings, DirectoriesWithoutAModuleMatchByTheirPath) {
    Repo repo(std::map<std::string, std::string>{{"pkg/util/u.go", "package util\n"}});
    GoResolver r = repo.resolver();
    EXPECT_TRUE(r.go_module_path("pkg/util", "pkg/util"));
    EXPECT_TRUE(r.go_module_path("example.org/tool/pkg/util", "pkg/util"));
    EXPECT_FALSE(r.go_module_path("pkg/utils", "pkg/util"));
    EXPECT_FALSE(r.go_module_path("example.org/tool/xpkg/util", "pkg/util"));
    EXPECT_FALSE(r.go_module_path("", ""));
    EXPECT_FALSE(r.go_module_path("anything", ""));
    const size_t read = r.go_mods_read();
    // A look for a go.mod that isn't there counts as a read. The answer is kept for the directory
    // asked about, not for those passed on the way up, hence the second look at the root.
    EXPECT_EQ(read, 3u + 1u);  // pkg/util, pkg, root; then the root once for its own question
    EXPECT_TRUE(r.go_module_path("pkg/util", "pkg/util"));
    EXPECT_EQ(r.go_mods_read(), read);
}

// Indexing a file's names follows the resolver's run: once the run has stopped nothing more is indexed
// (here the file's facts were read before, by a live request), while a live run indexes every name.
TEST(GoBindings, NameIndexStopsWithTheRun) {
    std::string text = "package big\n";
    for (int i = 0; i < 3000; ++i) text += "func F" + std::to_string(i) + "() { F0() }\n";
    Repo repo({{"big.go", text}});
    GoResolver live = repo.resolver();
    // Shows that the names are there to be found, without which the empty answers below would mean
    // nothing. It also leaves the file's facts cached, so the stopped resolver is tested on
    // indexing rather than on parsing.
    ASSERT_EQ(live.declarations_named("big.go", "F2999").size(), 1u);
    ASSERT_FALSE(live.use_lines("big.go", "F0").empty());

    auto cancel = std::make_shared<CancelState>();
    // Cancelled before the request is built, so the run is already stopped at its first check and
    // the outcome doesn't hang on timing.
    cancel->cancel();
    Request stopped(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt, cancel);
    // A separate resolver is needed: the live one has already indexed big.go and could answer from
    // that.
    GoResolver cut(repo.dir.str(), test_requests::git_of(stopped));
    EXPECT_TRUE(cut.declarations_named("big.go", "F2999").empty());
    EXPECT_TRUE(cut.use_lines("big.go", "F0").empty());
    // An empty answer looks the same as a name that doesn't occur; the recorded reason is what
    // tells a caller that the run was cut short.
    EXPECT_TRUE(stopped.stop.has_reason(LimitReason::Cancelled));
}

// The go.mod is written after the commit, so it exists in the working tree and not at HEAD. Both
// resolvers are asked once it is on disk, so a snapshot that looked there would answer
// example.com/late/lib.
TEST(GoBindings, ASnapshotAtARevisionDoesNotSeeTheWorkingTree) {
    TempDir dir;
    git::testing::init_repo(dir.path());
    write_file(dir.path() / "lib/a.go", "package lib\n");
    git::testing::commit_all(dir.path(), "first");
    write_file(dir.path() / "go.mod", "module example.com/late\n");
    const RequestPtr request = unlimited_request();
    // The snapshot is put into the request's services before the resolver is made from that
    // request, so that the resolver reads HEAD.
    use_source(request->services, std::make_shared<SourceSnapshot>(request->stop, dir.str(), "HEAD"));
    GoResolver at_head(dir.str(), test_requests::git_of(*request));
    EXPECT_EQ(at_head.package_path("lib"), std::nullopt);
    // Without a go.mod at HEAD the directory rule applies and "lib" matches itself. In the working
    // tree the module rule takes its place, so the same import is refused below.
    EXPECT_TRUE(at_head.go_module_path("lib", "lib"));
    GoResolver working(dir.str(), test_requests::working_tree());
    EXPECT_EQ(working.package_path("lib"), "example.com/late/lib");
    EXPECT_FALSE(working.go_module_path("lib", "lib"));
}

TEST(GoBindings, PackageImportsAndDeclarations) {
    // A file without a package clause gets an empty package name and still yields bindings.
    EXPECT_EQ(walk("func f() {}\n").package, "");
    const auto b = walk(
        "package foo\n"
        "import (\n\t\"fmt\"\n\tstr \"strings\"\n\t. \"math\"\n\t_ \"embed\"\n\traw `example.com/raw`\n)\n"
        "var a, b = 1, 2\n"
        "const c = 3\n"
        "type Store interface {\n\tGet(k string) string\n}\n"
        "type Alias = Store\n"
        "func (s *Server) Run() {\n\tvar local = 1\n\t_ = local\n}\n"
        "func (l *List[T]) Push(v T) {}\n"
        "func (p *pkg.T) M() {}\n"
        "func Open() {}\n");
    EXPECT_EQ(b.package, "foo");
    // Imports are listed from the last line of the block to the first. Paths come without their
    // quotes or backticks, "." and "_" are kept as aliases, and a plain import has nullopt, which
    // leaves its local name to be found from the package.
    const std::vector<GoImport> imports = {{"example.com/raw", "raw"}, {"embed", "_"}, {"math", "."},
                                           {"strings", "str"}, {"fmt", std::nullopt}};
    EXPECT_EQ(b.imports, imports);

    std::map<std::string, std::pair<std::optional<std::string>, std::pair<uint32_t, uint32_t>>> got;
    for (const auto& d : b.declarations) got[d.name] = {d.receiver, {d.start_line, d.end_line}};
    // Declarations are those at file level; a var inside a function body is not one.
    EXPECT_FALSE(got.contains("local"));
    EXPECT_EQ(got["a"], std::make_pair(std::optional<std::string>(), std::make_pair(9u, 9u)));
    EXPECT_EQ(got["b"], got["a"]);
    EXPECT_TRUE(got.contains("c"));
    EXPECT_EQ(got["Store"].second, std::make_pair(11u, 13u));
    EXPECT_EQ(got["Get"], std::make_pair(std::optional<std::string>("Store"), std::make_pair(12u, 12u)));
    EXPECT_TRUE(got.contains("Alias"));
    // Receivers are reduced to the bare type name: *Server gives Server, *List[T] gives List and
    // *pkg.T gives T, with pointer, type parameters and package dropped.
    EXPECT_EQ(got["Run"].first, "Server");
    EXPECT_EQ(got["Push"].first, "List");
    EXPECT_EQ(got["M"].first, "T");
    EXPECT_EQ(got["Open"].first, std::nullopt);
    // The receiver type of a method is no use.
    EXPECT_TRUE(uses_named(b, "Server").empty());
    EXPECT_TRUE(uses_named(b, "T").size() == 1u);  // List[T]'s parameter T in (v T) only
}

TEST(GoBindings, UsesAndTheirQualifiers) {
    const auto b = walk(
        "package p\n"
        "func f(p0 int) {\n"
        "\tx := &Server{}\n"
        "\tx.Start()\n"
        "\tfmt.Println(a)\n"
        "\ta.b.c()\n"
        "\t_ = Config{Name: name}\n"
        "\tvar t pkg.Token\n"
        "\t_ = p0\n"
        "\tgetServer().Run()\n"
        "\tv := db.New()\n"
        "\tv.Close; bare()\n"
        "}\n"
        "func g() { _ = p0 }\n");
    const GoUse* start = uses_named(b, "Start").at(0);
    // A qualified use holds the operand's name, its type where known, and whether the function
    // binds that name. Here x := &Server{} gives type Server without a package, and true because x
    // is local.
    EXPECT_EQ(start->qualifier, GoQualifier(GoQualified{"x", GoTypeName{"Server", std::nullopt}, true}));
    EXPECT_TRUE(start->is_call);
    const GoUse* println = uses_named(b, "Println").at(0);
    // fmt is not bound in the function, so the flag is false and the name may stand for an import;
    // main.go's db.Open() is matched to its package this way.
    EXPECT_EQ(println->qualifier, GoQualifier(GoQualified{"fmt", std::nullopt, false}));
    EXPECT_TRUE(println->is_call);
    EXPECT_TRUE(uses_named(b, "fmt").empty());
    EXPECT_EQ(uses_named(b, "a").at(0)->qualifier, GoQualifier(GoUnqualified{false}));
    // In a.b.c() the operand of c is a.b, which is no plain name, so c is complex, while b is
    // qualified by a. Only c is called.
    EXPECT_EQ(uses_named(b, "c").at(0)->qualifier, GoQualifier(GoComplexOperand{}));
    EXPECT_TRUE(uses_named(b, "c").at(0)->is_call);
    EXPECT_EQ(uses_named(b, "b").at(0)->qualifier, GoQualifier(GoQualified{"a", std::nullopt, false}));
    EXPECT_FALSE(uses_named(b, "b").at(0)->is_call);
    // A key in a composite literal names a field and is left out; its value is a use.
    EXPECT_TRUE(uses_named(b, "Name").empty());
    EXPECT_EQ(uses_named(b, "name").size(), 1u);
    EXPECT_EQ(uses_named(b, "Token").at(0)->qualifier, GoQualifier(GoQualified{"pkg", std::nullopt, false}));
    const auto p0 = uses_named(b, "p0");
    ASSERT_EQ(p0.size(), 2u);
    EXPECT_EQ(p0[0]->qualifier, GoQualifier(GoUnqualified{true}));
    EXPECT_EQ(p0[1]->qualifier, GoQualifier(GoUnqualified{false}));  // bound only in f, used in g
    EXPECT_EQ(uses_named(b, "Run").at(0)->qualifier, GoQualifier(GoComplexOperand{}));
    // v comes from db.New(), whose result type can't be read from this file, so v is known to be
    // local but has no type.
    EXPECT_EQ(uses_named(b, "Close").at(0)->qualifier, GoQualifier(GoQualified{"v", std::nullopt, true}));
    EXPECT_FALSE(uses_named(b, "Close").at(0)->is_call);
    EXPECT_TRUE(uses_named(b, "bare").at(0)->is_call);
    // Sorted by line, then start byte.
    for (size_t i = 1; i < b.uses.size(); ++i) {
        const auto& a = b.uses[i - 1];
        const auto& c = b.uses[i];
        EXPECT_TRUE(a.line < c.line || (a.line == c.line && a.start_byte < c.start_byte));
    }
}

// A function is treated as one scope: a name bound anywhere in it counts as bound throughout,
// before its declaration and outside its block too. A function literal sees the names of the
// function around it, but its own names don't leak out.
TEST(GoBindings, ScopesIgnoreBlocksAndOrder) {
    const auto b = walk(
        "package p\n"
        "func f(s *Server) {\n"
        "\tuse(x)\n"
        "\tx := 1\n"
        "\tif ok { s := &Client{}; _ = s }\n"
        "\ts.Run()\n"
        "\tgo func() { s.Stop(); y := &db.Conn{}; y.Close() }()\n"
        "\t_ = y\n"
        "}\n");
    EXPECT_EQ(uses_named(b, "x").at(0)->qualifier, GoQualifier(GoUnqualified{true}));
    // The s := &Client{} inside the if block doesn't replace the parameter's type: s.Run() after
    // the block still has Server.
    EXPECT_EQ(uses_named(b, "Run").at(0)->qualifier, GoQualifier(GoQualified{"s", GoTypeName{"Server", {}}, true}));
    EXPECT_EQ(uses_named(b, "Stop").at(0)->qualifier, GoQualifier(GoQualified{"s", GoTypeName{"Server", {}}, true}));
    EXPECT_EQ(uses_named(b, "Close").at(0)->qualifier, GoQualifier(GoQualified{"y", GoTypeName{"Conn", "db"}, true}));
    // The literal's binding of y is not f's.
    const auto y = uses_named(b, "y");
    EXPECT_EQ(y.back()->qualifier, GoQualifier(GoUnqualified{false}));
}

// A multi-module repository: the root module, a nested module, a test package, an internal package.
const std::map<std::string, std::string> GO_FILES = {
    {"go.mod", "module example.com/app\n"},
    {"internal/db/db.go",
     "package db\n\nfunc Open() {}\n\nfunc helper() {}\n\ntype Server struct{}\n\nfunc (s *Server) Run() {}\n\n"
     "func Ärger() {}\n"},
    {"internal/db/db_local.go",
     "package db\n\nfunc local() {\n\thelper()\n\tOpen()\n}\n\nfunc shadow(helper int) {\n\t_ = helper\n}\n\n"
     "func (s *Server) Serve() {\n\ts.Run()\n\tx := make1()\n\tx.Run()\n\tRun()\n\tgetServer().Run()\n}\n"},
    {"internal/db/db_test.go", "package db_test\n\nfunc TestOpen() {\n\thelper()\n\tOpen()\n}\n"},
    {"cmd/app/main.go",
     "package main\n\nimport (\n\tstore \"example.com/app/internal/db\"\n\t\"example.com/app/internal/db\"\n)\n\n"
     "func main() {\n\tdb.Open()\n\tstore.Open()\n\tother.Open()\n\tv := &db.Server{}\n\tv.Run()\n"
     "\tw := &other.Server{}\n\tw.Run()\n\tdb.Run()\n\tdb.helper()\n}\n"},
    {"cmd/blank/main.go", "package main\n\nimport _ \"example.com/app/internal/db\"\n\nfunc main() { Open() }\n"},
    {"cmd/dot/main.go", "package main\n\nimport . \"example.com/app/internal/db\"\n\nfunc main() {\n\tOpen()\n\thelper()\n}\n"},
    {"tools/go.mod", "module example.com/tools\n"},
    {"tools/gen/gen.go", "package gen\n\nimport \"example.com/app/internal/db\"\n\nfunc Gen() { db.Open() }\n"},
};

// Turns the first declaration of a name in a file into the definition that the binding calls take.
// The path and the span go along so that a definition's own body can be left out of its uses.
GoDefinition definition(GoResolver& r, std::string_view path, std::string_view name) {
    auto b = r.go_file_bindings(path);
    EXPECT_TRUE(b) << path;
    for (const auto& d : b->declarations) {
        if (d.name == name) {
            return {std::string(path), b->package, d.name, d.receiver, d.start_byte, d.end_byte, d.start_line,
                    d.end_line};
        }
    }
    ADD_FAILURE() << name;
    return {};
}

// Judges a definition in two steps, as a caller would: go_reference_binds decides whether the file
// can name it at all, then go_fragment_verdict weighs the uses between lines first and last. A
// file that can't name it gets a default verdict, which counts as Empty. The default range covers
// the short test files whole.
BindingVerdict verdict(GoResolver& r, std::string_view caller_path, const GoDefinition& def, uint32_t first = 1,
                       uint32_t last = 1000) {
    auto caller = r.go_file_bindings(caller_path);
    EXPECT_TRUE(caller) << caller_path;
    auto scope = go_reference_binds(r, caller_path, *caller, def);
    if (!scope) return {};
    return go_fragment_verdict(*scope, caller_path, *caller, def, first, last);
}

TEST(GoBindings, ReferenceScopes) {
    Repo repo(GO_FILES);
    GoResolver r = repo.resolver();
    const GoDefinition open = definition(r, "internal/db/db.go", "Open");
    const GoDefinition helper = definition(r, "internal/db/db.go", "helper");

    auto scope_of = [&](std::string_view caller, const GoDefinition& def) {
        return go_reference_binds(r, caller, *r.go_file_bindings(caller), def);
    };
    // The scope holds the import names that reach the package, then whether the caller is in the
    // same package, then whether a dot import brings its names in unqualified.
    EXPECT_EQ(scope_of("internal/db/db_local.go", helper), (GoReferenceScope{{}, true, false}));
    // db_test.go shares the directory but its package is db_test and it has no import, so neither
    // helper nor the exported Open can be named from it.
    EXPECT_EQ(scope_of("internal/db/db_test.go", helper), std::nullopt);
    EXPECT_EQ(scope_of("internal/db/db_test.go", open), std::nullopt);
    // Imports are listed last first: the plain import gives the package name, the alias its own name.
    EXPECT_EQ(scope_of("cmd/app/main.go", open), (GoReferenceScope{{"db", "store"}, false, false}));
    // The imports that reach Open don't help here: helper is unexported and stays within its own
    // package.
    EXPECT_EQ(scope_of("cmd/app/main.go", helper), std::nullopt);
    EXPECT_EQ(scope_of("cmd/blank/main.go", open), std::nullopt);
    EXPECT_EQ(scope_of("cmd/dot/main.go", open), (GoReferenceScope{{}, false, true}));
    // The nested module's import path still names the root module's package.
    EXPECT_EQ(scope_of("tools/gen/gen.go", open), (GoReferenceScope{{"db"}, false, false}));
    // Exported means an upper-case first letter, and not just an ASCII one: Ä takes two bytes in
    // UTF-8, so looking at the first byte alone would not do. An underscore and an empty name are
    // not exported.
    EXPECT_TRUE(go_is_exported("Ärger"));
    EXPECT_FALSE(go_is_exported("_x"));
    EXPECT_FALSE(go_is_exported("x"));
    EXPECT_FALSE(go_is_exported(""));
}

TEST(GoBindings, Verdicts) {
    Repo repo(GO_FILES);
    GoResolver r = repo.resolver();
    const GoDefinition open = definition(r, "internal/db/db.go", "Open");
    const GoDefinition helper = definition(r, "internal/db/db.go", "helper");
    const GoDefinition run = definition(r, "internal/db/db.go", "Run");
    ASSERT_EQ(run.receiver, "Server");

    struct Case {
        std::string_view caller;
        const GoDefinition* def;
        uint32_t first, last;
        BindingKind kind;
        std::vector<uint32_t> lines;
    };
    const Case cases[] = {
        {"internal/db/db_local.go", &helper, 3, 6, BindingKind::Bound, {4}},
        {"internal/db/db_local.go", &helper, 8, 10, BindingKind::Empty, {}},  // a parameter shadows it
        {"internal/db/db_local.go", &open, 3, 6, BindingKind::Bound, {5}},
        // s.Run() on the receiver is bound; x.Run() and getServer().Run() unresolved; Run() not bound.
        {"internal/db/db_local.go", &run, 12, 18, BindingKind::Bound, {13}},
        {"internal/db/db_local.go", &run, 14, 18, BindingKind::Unresolved, {15, 17}},
        {"internal/db/db_test.go", &open, 1, 100, BindingKind::Empty, {}},
        {"cmd/app/main.go", &open, 8, 12, BindingKind::Bound, {9, 10}},
        // v := &db.Server{} with db listed is bound; w's package is not listed; db.Run is a package name.
        {"cmd/app/main.go", &run, 12, 13, BindingKind::Bound, {13}},
        {"cmd/app/main.go", &run, 14, 16, BindingKind::Unresolved, {15}},
        {"cmd/dot/main.go", &open, 1, 100, BindingKind::Bound, {6}},
        {"cmd/blank/main.go", &open, 1, 100, BindingKind::Empty, {}},
        {"tools/gen/gen.go", &open, 1, 100, BindingKind::Bound, {5}},
    };
    for (const auto& c : cases) {
        const BindingVerdict v = verdict(r, c.caller, *c.def, c.first, c.last);
        EXPECT_EQ(v.kind(), c.kind) << c.caller << " " << c.def->name << " " << c.first;
        EXPECT_EQ(v.lines, c.lines) << c.caller << " " << c.def->name << " " << c.first;
    }
    // A plain reference (method value) keeps the flag; a call clears it.
    const GoFileBindings value_use = walk("package db\nfunc g(s *Server) { f := s.Run; _ = f }\n");
    // The snippet isn't on disk, so its scope is written by hand as that of a file in the same
    // package. Its path differs from the definition's, so its lines are not taken for the
    // definition's own.
    BindingVerdict v = go_fragment_verdict(GoReferenceScope{{}, true, false}, "internal/db/x.go", value_use, run, 1, 2);
    EXPECT_EQ(v.kind(), BindingKind::Bound);
    EXPECT_TRUE(v.flag);
}

TEST(GoBindings, OwnSpanIsLeftOutAndFilesAreParsedOnce) {
    Repo repo(std::map<std::string, std::string>{{"a/a.go", "package a\n\nfunc Rec(n int) {\n\tRec(n - 1)\n}\n\nfunc Use() { Rec(1) }\n"},
               {"a/bad.go", std::string("package a\n\xff\xfe\n")}});
    GoResolver r = repo.resolver();
    const GoDefinition rec = definition(r, "a/a.go", "Rec");
    const BindingVerdict v = verdict(r, "a/a.go", rec);
    EXPECT_EQ(v.lines, (std::vector<uint32_t>{7}));
    // definition() and verdict() both asked for a/a.go, yet it was parsed once.
    EXPECT_EQ(r.files_parsed(), 1u);
    EXPECT_EQ(r.go_file_bindings("a/bad.go"), nullptr);
    EXPECT_EQ(r.go_file_bindings("a/missing.go"), nullptr);
    // Asked again on purpose: text that isn't valid UTF-8 gives null both times, and like the
    // missing file it never adds to the parse count.
    EXPECT_EQ(r.go_file_bindings("a/bad.go"), nullptr);
    EXPECT_EQ(r.files_parsed(), 1u);
}

// A file's declarations and use lines by name are what a scan of its bindings finds, in the same order,
// each use line once, read from the file parsed once.
TEST(GoBindings, DeclarationsAndUseLinesByName) {
    const std::string text =
        "package a\n\nfunc Rec(n int) int {\n\treturn Rec(n-1) + Rec(n-2)\n}\n\nfunc Use() int { return Rec(1) }\n\n"
        "type T struct{}\n\nfunc (T) Rec() {}\n\nvar x = Use()\n";
    Repo repo(std::map<std::string, std::string>{{"a/a.go", text}});
    GoResolver r = repo.resolver();
    const SharedGoFileBindings b = r.go_file_bindings("a/a.go");
    ASSERT_TRUE(b);
    // The names cover the different mixes: Rec is a function and a method, T is declared but has
    // no use since a receiver is none, n is a parameter with uses but no declaration, and absent
    // has neither.
    for (const std::string name : {"Rec", "Use", "T", "n", "absent"}) {
        SCOPED_TRACE(name);
        std::vector<const GoDeclaration*> declared;
        for (const GoDeclaration& d : b->declarations)
            if (d.name == name) declared.push_back(&d);
        const auto named = r.declarations_named("a/a.go", name);
        // This compares pointers, not contents: the index must point into the same bindings that
        // go_file_bindings returned, which b keeps alive here.
        EXPECT_EQ(std::vector<const GoDeclaration*>(named.begin(), named.end()), declared);
        std::vector<uint32_t> lines;
        for (const GoUse* use : uses_named(*b, name))
            if (lines.empty() || lines.back() != use->line) lines.push_back(use->line);
        const auto used = r.use_lines("a/a.go", name);
        EXPECT_EQ(std::vector<uint32_t>(used.begin(), used.end()), lines);
    }
    EXPECT_EQ(r.declarations_named("a/a.go", "Rec").size(), 2u);
    EXPECT_EQ(r.use_lines("a/a.go", "Rec").size(), 2u);
    EXPECT_TRUE(r.use_lines("a/missing.go", "Rec").empty());
    EXPECT_EQ(r.files_parsed(), 1u);
}

}  // namespace
}  // namespace go_bindings_test
}  // namespace quarvel
