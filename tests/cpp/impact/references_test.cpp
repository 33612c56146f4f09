// Stale path references and framework registrations.
#include <gtest/gtest.h>

#include "impact/registrations.hpp"
#include "impact/stale_paths.hpp"
#include "parsers/mod.hpp"

namespace quarvel::impact {
namespace references_test {
namespace {

StaleMatchKind match(std::string_view file, std::string_view token, std::string_view target,
                     const StringSet* shared = nullptr) {
    const std::string text = "x " + std::string(token) + " y";
    return match_stale_path_reference(TokenReference{text, 2, 2 + token.size(), file, shared}, target);
}

TEST(ImpactStalePaths, PathHelpers) {
    EXPECT_EQ(normalize_relative_path("/a/./b//../c/"), "a/c");
    EXPECT_EQ(normalize_relative_path("../../x"), "x");
    EXPECT_EQ(strip_file_extension("a/b.py"), "a/b");
    EXPECT_EQ(strip_file_extension("a.d/b"), "a.d/b");
    EXPECT_EQ(strip_file_extension("a/.env"), "a/.env");
    EXPECT_EQ(strip_file_extension("noext"), "noext");
}

TEST(ImpactStalePaths, MatchKinds) {
    using K = StaleMatchKind;
    struct Case {
        const char* file;
        const char* token;
        const char* target;
        K kind;
    };
    const Case cases[] = {
        {"README.md", "docs/setup.md", "docs/setup.md", K::ExactPath},
        {"README.md", "./docs/setup.md.", "docs/setup.md", K::ExactPath},
        {"site/x.md", "https://h/docs/setup.md", "docs/setup.md", K::ExactPath},
        {"docs/index.md", "./setup.md", "docs/setup.md", K::RelativePath},
        {"docs/index.md", "../docs/setup.md", "docs/setup.md", K::ExactPath},
        {"pkg/a.py", ".b", "pkg/b.py", K::RelativePath},
        {"pkg/sub/x.py", "..util", "pkg/util.py", K::RelativePath},
        {"pkg/a.py", ".sub", "pkg/sub/__init__.py", K::RelativePath},
        {"main.py", "models.user", "src/app/models/user.py", K::ModulePath},
        {"main.py", "models.user.User", "src/app/models/user.py", K::ModulePath},
        {"main.py", "app.models.user", "src/app/models/user.py", K::ModulePath},
        {"main.py", "models/user", "src/app/models/user.py", K::ModulePath},
        {"main.py", "user", "src/app/models/user.py", K::None},
        {"main.py", "user.py", "src/app/models/user.py", K::FileName},
        {"main.py", "Makefile", "build/Makefile", K::None},
    };
    for (const Case& c : cases) EXPECT_EQ(match(c.file, c.token, c.target), c.kind) << c.token << " " << c.target;
    const StringSet shared = {"user.py"};
    EXPECT_EQ(match("main.py", "user.py", "src/app/models/user.py", &shared), K::None);
}

Fragment frag(const std::string& path, uint32_t start, uint32_t end, std::string text,
              FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = std::nullopt) {
    return parsers::make_fragment(std::make_shared<const std::string>(path), start, end, std::move(text), kind,
                                  std::move(symbol));
}

TEST(ImpactRegistrations, Decorators) {
    EXPECT_EQ(registration_decorator("@staticmethod\n@app.route('/x')\ndef f(): pass\n"), "app.route");
    EXPECT_EQ(registration_decorator("@pytest.fixture\n@functools.wraps(g)\ndef f(): pass\n"), std::nullopt);
    EXPECT_EQ(registration_decorator("\n  @router.get (\"/\")\ndef f(): pass\n"), "router.get");
    EXPECT_EQ(registration_decorator("def f():\n@app.route\n"), std::nullopt);
}

TEST(ImpactRegistrations, JvmAnnotationsNeedAFrameworkImport) {
    const std::string method = "    @Override\n    @GetMapping(\"/a\")\n    public String a() {}\n";
    const auto registered = [&](const std::string& imports) {
        std::vector<Fragment> fs = {frag("web/A.java", 1, 2, imports, FragmentKind::Chunk),
                                    frag("web/A.java", 5, 7, method, FragmentKind::Function, "a")};
        const ImpactFileIndex index = build_impact_file_index(fs);
        return registered_by_for(index, fs[1]);
    };
    EXPECT_EQ(registered("import org.springframework.web.bind.annotation.GetMapping;\n"), "GetMapping");
    EXPECT_EQ(registered("import org.springframework.web.bind.annotation.*;\n"), "GetMapping");
    EXPECT_EQ(registered("import com.example.GetMapping;\n"), std::nullopt);
    EXPECT_EQ(registered(""), std::nullopt);

    std::vector<Fragment> only_override = {frag("A.java", 1, 1, "import javax.annotation.*;\n", FragmentKind::Chunk),
                                           frag("A.java", 2, 3, "@Override\nvoid a() {}\n")};
    EXPECT_EQ(registered_by_for(build_impact_file_index(only_override), only_override[1]), std::nullopt);
}

TEST(ImpactRegistrations, MethodInheritsItsClassDecorator) {
    std::vector<Fragment> fs = {
        frag("svc/jobs.py", 1, 9, "@celery.task_class\nclass Job:\n    pass\n", FragmentKind::Class, "Job"),
        frag("svc/jobs.py", 4, 5, "    def run(self):\n        pass\n", FragmentKind::Function, "run"),
    };
    EXPECT_EQ(registered_by_for(build_impact_file_index(fs), fs[1]), "celery.task_class");
}

}  // namespace
}  // namespace references_test
}  // namespace quarvel::impact
