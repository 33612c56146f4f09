// The symbol road: query parsing, the searches and their narrowing, the exact and owner passes, the
// not-found message and the change set of the definitions, on small real repositories.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/repo_fixture.hpp"
#include "edges/semantic/jvm.hpp"
#include "pipeline/symbol_road.hpp"
#include "util/types.hpp"

namespace quarvel {
namespace symbol_road_test {
namespace {

using namespace quarvel::repo_fixture;

TEST(SymbolQueryTest, ValidityTable) {
    struct Case {
        std::string query;
        bool valid;
        // Rejected rows leave this and the fields below empty, since the loop moves on before
        // reading them.
        std::string path;     // "-" when none
        V segments;
        std::string owner;    // "-" when none
    };
    // Both `::` and `.` separate segments, while a single colon ends the path. The owner is the
    // segment just before the name, so `pkg::mod::run` gives `mod`, not `pkg`. A hyphen is
    // accepted inside a name but not at its start.
    const std::vector<Case> cases = {
        {"run", true, "-", {"run"}, "-"},
        {"$scope.apply", true, "-", {"$scope", "apply"}, "$scope"},
        {"_private", true, "-", {"_private"}, "-"},
        {"kebab-name", true, "-", {"kebab-name"}, "-"},
        {"a::b.c", true, "-", {"a", "b", "c"}, "b"},
        {"pkg::mod::run", true, "-", {"pkg", "mod", "run"}, "mod"},
        {"src/api.py:Handler.run", true, "src/api.py", {"Handler", "run"}, "Handler"},
        {"caf\xc3\xa9.na\xc3\xafve", true, "-", {"caf\xc3\xa9", "na\xc3\xafve"}, "caf\xc3\xa9"},
        {"", false, "", {}, ""},
        {"Foo..bar", false, "", {}, ""},
        {"Foo.", false, "", {}, ""},
        {"a::", false, "", {}, ""},
        {"a:::b", false, "", {}, ""},
        {"has space", false, "", {}, ""},
        {"quo\"te", false, "", {}, ""},
        {"src/app.py:", false, "", {}, ""},
        {":name", false, "", {}, ""},
        {"1abc", false, "", {}, ""},
        {"-abc", false, "", {}, ""},
    };
    for (const Case& c : cases) {
        auto q = parse_symbol_query(c.query);
        ASSERT_EQ(q.ok(), c.valid) << c.query;
        if (!c.valid) {
            EXPECT_EQ(q.error().kind(), ErrorKind::SymbolMalformed);
            EXPECT_EQ(q.error().message(),
                      "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + quoted_literal(c.query));
            // Going on would call `back()` on the empty segment list of a rejected row.
            continue;
        }
        EXPECT_EQ(q->path.value_or("-"), c.path) << c.query;
        EXPECT_EQ(q->segments, c.segments) << c.query;
        EXPECT_EQ(q->name, c.segments.back());
        EXPECT_EQ(q->owner.value_or("-"), c.owner) << c.query;
    }
    // The display name joins the segments with dots, whichever separator the query used.
    EXPECT_EQ(parse_symbol_query("a::b.c")->display_name, "a.b.c");
    EXPECT_EQ(quoted_literal("quo\"te\\ \t\n"), "\"quo\\\"te\\\\ \\t\\n\"");
    EXPECT_EQ(parse_symbol_query("has space").error().message(),
              "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got \"has space\"");
}

TEST(SymbolQueryTest, PathspecsAndDefinitionLinePattern) {
    // Each filter is joined to the path with one slash, whether or not the filter already ends in
    // one.
    EXPECT_EQ(symbol_pathspecs(std::string("x.py"), V{"lib/", "tools"}), (V{"lib/x.py", "tools/x.py"}));
    EXPECT_EQ(symbol_pathspecs(std::string("x.py"), {}), (V{"x.py"}));
    EXPECT_EQ(symbol_pathspecs(std::nullopt, V{"lib"}), (V{"lib"}));
    EXPECT_TRUE(symbol_pathspecs(std::nullopt, {}).empty());
    // The first alternative wants a keyword, then optionally a parenthesised group and a quote,
    // then the name; the second wants the name assigned to a function, `async` or an opening
    // parenthesis. The name's own `.` and `$` are escaped so they match literally. In the first,
    // the character after the name may not continue a word, so a search for `parse` does not match
    // `def parser`. In the second, a dot before the name rules the line out.
    EXPECT_EQ(definition_line_pattern("a.b$"),
              "((def|class|fn|fun|func|function|struct|interface|trait|enum|type|typealias|module|const|let|var|val|"
              "object|define)[[:space:]]+(\\([^)]*\\)[[:space:]]*)?[\"']?a\\.b\\$([^[:alnum:]_$]|$))|((^|[^[:alnum:]_$.])"
              "a\\.b\\$[[:space:]]*[:=][[:space:]]*(function|async|\\())");
    // Blank lines and the annotation line are skipped, so the result is the four spaces before
    // `void`. Text holding only an annotation gives 0.
    EXPECT_EQ(edges::first_code_line_indent("\n   \n  @Override\n    void f() {}\n"), 4u);
    EXPECT_EQ(edges::first_code_line_indent("@A\n"), 0u);
}

struct Repo {
    TempDir d;
    // All searches made through one Repo share this request, so a stop reason recorded by one
    // search can still be read after it returns.
    RequestPtr run = request_for_timeout(60);
    Repo() { init_repo(d.path()); }
    void write(const std::string& rel, const std::string& text) { write_file(d.path() / rel, text); }
    Result<ChangeSet> find(const std::string& query, const V& filters = {}) {
        return symbol_change_set(d.str(), filters, query, run, std::chrono::steady_clock::now());
    }
    // Runs the search again and folds every outcome into one string, so a test can compare
    // failures directly. The prefixes keep a malformed query or any other error from passing for a
    // plain not-found message.
    std::string not_found(const std::string& query, const V& filters = {}) {
        auto r = find(query, filters);
        if (r.ok()) return "found";
        const Error& e = r.error();
        if (e.kind() == ErrorKind::SymbolMalformed) return "malformed: " + e.message();
        if (e.kind() == ErrorKind::SymbolNotFound) return e.message();
        return "other: " + e.message();
    }
};

TEST(SymbolRoadTest, DefinitionsBecomeTheChangeSet) {
    Repo r;
    const std::string util = "def helper(x):\n    return x\n\n\ndef parse(text):\n    return text\n";
    r.write("pkg/util.py", util);
    // The second line ends in a carriage return and line feed, yet the expected diff text below
    // has no carriage return.
    r.write("pkg/other.py", "def parse(a, b):\n    return a\r\n");
    // This file names the word without defining it, so it must add no hunk.
    r.write("notes.txt", "parse\n");
    r.write("package-lock.json", "{\"parse\": 1}\n");
    r.write("server.key", "parse=1\n");
    commit_all(r.d.path(), "init");

    auto cs = r.find("parse");
    // The streamed text is evaluated only if the assertion fails, so the second search costs
    // nothing on success.
    ASSERT_TRUE(cs.ok()) << r.not_found("parse");
    ASSERT_EQ(cs->hunks.size(), 2u);
    EXPECT_EQ(*cs->hunks[0].path, r.d.str() + "/pkg/other.py");
    EXPECT_EQ(cs->hunks[0].new_start, 1u);
    EXPECT_EQ(cs->hunks[0].new_count, 2u);
    // The old range equals the new one although every body line is written as added, because a
    // definition is presented as a change in place.
    EXPECT_EQ(cs->hunks[0].old_start, 1u);
    EXPECT_EQ(cs->hunks[0].old_count, 2u);
    EXPECT_EQ(cs->diff_text,
              "diff --git a/pkg/other.py b/pkg/other.py\n--- a/pkg/other.py\n+++ b/pkg/other.py\n@@ -1,2 +1,2 @@\n"
              "+def parse(a, b):\n+    return a\n"
              "diff --git a/pkg/util.py b/pkg/util.py\n--- a/pkg/util.py\n+++ b/pkg/util.py\n@@ -5,2 +5,2 @@\n"
              "+def parse(text):\n+    return text\n");
    EXPECT_EQ(bytes_of(cs->changed_files), (V{r.d.str() + "/pkg/other.py", r.d.str() + "/pkg/util.py"}));
    EXPECT_EQ(cs->policy_excluded_count, 1u);  // server.key
    EXPECT_TRUE(cs->untracked_files.empty());
    EXPECT_TRUE(cs->revisions.empty());
    EXPECT_EQ(cs->commit_count, 0u);
    EXPECT_GE(cs->pre_phase_ms, 0.0);

    // A path narrows the search; two definitions in one file give two blocks and one changed file.
    r.write("pkg/util.py", util + "\n\nclass Box:\n    def parse(self):\n        return 1\n");
    // The rewritten file has not been committed, so finding both definitions shows that the search
    // reads the working tree.
    auto one = r.find("pkg/util.py:parse");
    ASSERT_TRUE(one.ok()) << r.not_found("pkg/util.py:parse");
    EXPECT_EQ(one->hunks.size(), 2u);
    EXPECT_EQ(bytes_of(one->changed_files), (V{r.d.str() + "/pkg/util.py"}));
    // Each hunk header holds four `@` signs and the source has none, so eight means two blocks.
    EXPECT_EQ(std::count(one->diff_text.begin(), one->diff_text.end(), '@'), 8);

    // Path filters prefix the query's path.
    auto filtered = r.find("util.py:helper", V{"pkg/"});
    ASSERT_TRUE(filtered.ok()) << r.not_found("util.py:helper", V{"pkg/"});
    EXPECT_EQ(filtered->hunks.size(), 1u);
}

TEST(SymbolRoadTest, OwnerPass) {
    Repo r;
    r.write("svc.py",
            "class Owner:\n    def method(self):\n        return 1\n\n\nclass Other:\n    def method(self):\n"
            "        return 2\n");
    r.write("Helpers.py", "def method():\n    return 3\n");
    r.write("nest.py", "class Outer:\n    class Inner:\n        def go(self):\n            return 1\n");
    r.write("shapes/Canvas.kt", "class Widget {\n    fun draw() = 1\n}\n");
    commit_all(r.d.path(), "init");

    auto owner = r.find("Owner.method");
    ASSERT_TRUE(owner.ok()) << r.not_found("Owner.method");
    ASSERT_EQ(owner->hunks.size(), 1u);
    EXPECT_EQ(*owner->hunks[0].path, r.d.str() + "/svc.py");
    EXPECT_EQ(owner->hunks[0].new_start, 2u);

    // In Kotlin the enclosing declaration names the owner.
    auto kotlin = r.find("Widget.draw");
    // The file stem is `Canvas`, so it cannot be what matched `Widget`.
    ASSERT_TRUE(kotlin.ok()) << r.not_found("Widget.draw");
    EXPECT_EQ(*kotlin->hunks[0].path, r.d.str() + "/shapes/Canvas.kt");

    // The file stem names the owner.
    auto stem = r.find("Helpers.method");
    ASSERT_TRUE(stem.ok()) << r.not_found("Helpers.method");
    EXPECT_EQ(*stem->hunks[0].path, r.d.str() + "/Helpers.py");

    // A nested class's own container is itself, so Outer.Inner is not found by containment.
    EXPECT_EQ(r.not_found("Outer.Inner"), "no definition of \"Outer.Inner\" found");
    EXPECT_EQ(r.not_found("Nobody.method"), "no definition of \"Nobody.method\" found");
    // When the query has a path, the message gives the bare name and adds the path at the end.
    EXPECT_EQ(r.not_found("svc.py:absent"), "no definition of \"absent\" found in svc.py");
    EXPECT_TRUE(r.not_found("a b").starts_with("malformed: --symbol takes"));
}

TEST(SymbolRoadTest, KotlinOwnersAreEnclosingDeclarationsAndReceivers) {
    Repo r;
    r.write("ui/Draw.kt", "package ui\n\nclass Canvas\n\nfun Canvas.paint() {\n    println(1)\n}\n");
    r.write("ui/Registry.kt",
            "package ui\n\nobject Registry {\n    fun Widget.attach() {\n        println(2)\n    }\n}\n");
    r.write("ui/Helpers.kt", "package ui\n\nclass Box {\n    fun tidy() {\n        println(3)\n    }\n}\n");
    r.write("ui/Nest.kt",
            "package ui\n\nclass Outer {\n    class Inner {\n        fun go() {\n            println(4)\n"
            "        }\n    }\n}\n");
    commit_all(r.d.path(), "init");
    struct Case {
        std::string query;
        std::string file;  // "-" when nothing is found
        uint32_t line;
    };
    // The line numbers count the package line and the blank line after it: in Nest.kt `Outer` is
    // on 3, `Inner` on 4 and `go` on 5. Rows with no file check that neither the file stem nor an
    // outer class is accepted as owner.
    const std::vector<Case> cases = {
        {"Canvas.paint", "ui/Draw.kt", 5},       // an extension's receiver, with no Canvas class around it
        {"Widget.attach", "ui/Registry.kt", 4},  // a member extension: its receiver...
        {"Registry.attach", "ui/Registry.kt", 4},  // ...and the declaration it stands in
        {"Box.tidy", "ui/Helpers.kt", 4},
        {"Helpers.tidy", "-", 0},  // the Kotlin declaration decides: the file stem is not tried
        {"Inner.go", "ui/Nest.kt", 5},
        {"Outer.go", "-", 0},  // only the innermost enclosing declaration owns it
        {"Draw.paint", "-", 0},
    };
    for (const Case& c : cases) {
        auto cs = r.find(c.query);
        if (c.file == "-") {
            EXPECT_EQ(r.not_found(c.query), "no definition of \"" + c.query + "\" found") << c.query;
            continue;
        }
        ASSERT_TRUE(cs.ok()) << c.query << ": " << r.not_found(c.query);
        ASSERT_EQ(cs->hunks.size(), 1u) << c.query;
        EXPECT_EQ(*cs->hunks[0].path, r.d.str() + "/" + c.file) << c.query;
        EXPECT_EQ(cs->hunks[0].new_start, c.line) << c.query;
    }
}

TEST(SymbolRoadTest, ParseNoteNamesFilesReadAsText) {
    Repo r;
    // The unclosed parenthesis makes the Python parse fail while the file still contains the word,
    // which is what brings it into the note.
    r.write("broken.py", "x = (frob\n");
    r.write("readme.md", "frob\n");
    commit_all(r.d.path(), "init");
    const std::string message = r.not_found("frob");
    EXPECT_TRUE(message.starts_with("no definition of \"frob\" found in the analysed files; ")) << message;
    EXPECT_NE(message.find("file(s) naming it were read as text, so a definition or caller there is not seen: "),
              std::string::npos)
        << message;
    // Matching the end of the message also shows that no other file is listed after broken.py.
    EXPECT_TRUE(message.ends_with("(python: parse failed) broken.py")) << message;
    // The Markdown file contains the word too, but it is not reported as a file where a definition
    // might have been missed.
    EXPECT_EQ(message.find("readme.md"), std::string::npos) << message;
}

TEST(SymbolRoadTest, ManyFilesAreNarrowedToThoseThatSeemToDefineTheName) {
    Repo r;
    // 299 text files name the word, 39 of them with a definition-looking line; a Python file that sorts last
    // defines it. Only the narrowing brings that file into the 256 parsed ones.
    for (int i = 0; i < 299; ++i) {
        char name[32];
        // Zero padding makes name order follow the numbers, and `n/` sorts before `zz/`, so the
        // defining file comes last of the 300.
        std::snprintf(name, sizeof name, "n/f%03d.txt", i);
        // A `let` line fits the definition pattern and `see` does not. With the Python file, 40
        // files look like definitions, well under the 256 that are parsed.
        r.write(name, i < 39 ? "let frob = 1\n" : "see frob\n");
    }
    r.write("zz/def.py", "def frob():\n    return 1\n");
    commit_all(r.d.path(), "init");
    auto found = r.find("frob");
    ASSERT_TRUE(found.ok()) << r.not_found("frob");
    EXPECT_EQ(bytes_of(found->changed_files), (V{r.d.str() + "/zz/def.py"}));
    // The limit is recorded even though the search succeeded, since 300 files name the word and
    // not all were parsed.
    EXPECT_TRUE(r.run->stop.has_reason(LimitReason::CandidateLimit));

    // Without the definition the failure names the search clause.
    sh(r.d.path(), "git rm -q zz/def.py");
    const std::string message = Repo{}.not_found("frob");  // a fresh repository: nothing names it
    EXPECT_EQ(message, "no definition of \"frob\" found");
    const std::string narrowed = r.not_found("frob");
    // Only 39 of the remaining files have a definition-looking line, so at least 217 of the 256
    // searched merely mention the word: the narrowing orders the files and does not drop the
    // others.
    EXPECT_TRUE(narrowed.starts_with("no definition of \"frob\" found (searched 256 of the 299 files naming it)"))
        << narrowed;
}

}  // namespace
}  // namespace symbol_road_test
}  // namespace quarvel
