#include "util/secret_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using quarvel::find_withheld_paths;
using quarvel::path_is_secret;

TEST(SecretPaths, NameAndExtensionTable) {
    struct C {
        const char* path;
        bool secret;
    };
    const C cases[] = {
        {"id_rsa", true},         {"deploy/keys/id_rsa", true}, {"id_rsa/notes.txt", false},
        {"id_rsa.pub", false},    {"Id_rsa", false},            {"ID_RSA", false},
        {"KEY.PEM", false},       {".env", false},              {"server.key", true},
        {"bundle.p12", true},     {"a.b.pem", true},            {".pem", false},
        {".key", false},          {"x.pem", true},              {"name.", false},
        {"", false},              {"/", false},                 {"a/..", false},
        {"a/id_dsa/", true},      {"a//.netrc", true},          {"a/./_netrc/.", true},
        {".npmrc", true},         {".pypirc", true},            {"id_ecdsa", true},
        {"id_ed25519", true},     {"id_ecdsa_sk", true},        {"id_ed25519_sk", true},
        {"home/credentials", true}, {"credentials.json", false}, {"a.p8", true},
        {"a.pfx", true},          {"a.jks", true},              {"a.ppk", true},
        {"a.asc", true},          {"store.keystore", true},     {".x.pem", true},
        {"a.PEM", false},         {"a.pem.bak", false},         {"x\xff.pem", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_secret(c.path), c.secret) << c.path;
}

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel-secret-XXXXXX").string();
        path = mkdtemp(tmpl.data());
        path = std::filesystem::canonical(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

TEST(SecretPaths, WithheldPathsInInputOrder) {
    TempDir dir;
    std::vector<std::string> queried;
    auto none_ignored = [&](std::string_view, std::span<const std::string> paths) {
        queried.assign(paths.begin(), paths.end());
        return std::unordered_set<std::string>{};
    };
    const std::vector<std::string> in = {"src/app.py", "config/.npmrc", ".git/HEAD", "certs/site.pem", "README.md",
                                         ".github/workflows/ci.yml", ".gitignore", "repo.git/x", "vendor/lib/.git/HEAD",
                                         ".git/", "config/.npmrc"};
    auto out = find_withheld_paths(dir.path.string(), in, none_ignored);
    const std::vector<std::string> expected = {"config/.npmrc", ".git/HEAD", "certs/site.pem", "vendor/lib/.git/HEAD",
                                               ".git/", "config/.npmrc"};
    EXPECT_EQ(out, expected);
    // git is asked about the paths that were not already withheld.
    const std::vector<std::string> asked = {"src/app.py", "README.md", ".github/workflows/ci.yml", ".gitignore",
                                            "repo.git/x"};
    EXPECT_EQ(queried, asked);
    EXPECT_TRUE(find_withheld_paths(dir.path.string(), {}, none_ignored).empty());
}

TEST(SecretPaths, IgnoredAndFailClosed) {
    TempDir dir;
    auto some = [](std::string_view, std::span<const std::string>) {
        return std::unordered_set<std::string>{"build/out.o"};
    };
    const std::vector<std::string> in = {"build/out.o", "src/a.c"};
    EXPECT_EQ(find_withheld_paths(dir.path.string(), in, some), std::vector<std::string>{"build/out.o"});
    auto fail_closed = [](std::string_view, std::span<const std::string> paths) {
        return std::unordered_set<std::string>(paths.begin(), paths.end());
    };
    EXPECT_EQ(find_withheld_paths(dir.path.string(), in, fail_closed), in);
}

TEST(SecretPaths, PathsLeavingTheRootAreWithheld) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "src");
    std::ofstream(dir.path / "src" / "a.txt") << "x";
    std::filesystem::create_symlink("/etc/hostname", dir.path / "src" / "out");
    std::filesystem::create_symlink("a.txt", dir.path / "src" / "in");
    auto none = [](std::string_view, std::span<const std::string>) { return std::unordered_set<std::string>{}; };
    const std::vector<std::string> in = {"../etc/passwd", "src/../../x",   "/etc/passwd", (dir.path / "src/a.txt").string(),
                                         "src/out",       "src/in",        "src/a.txt",   "a..b"};
    const std::vector<std::string> expected = {"../etc/passwd", "src/../../x", "/etc/passwd", "src/out"};
    EXPECT_EQ(find_withheld_paths(dir.path.string(), in, none), expected);
}

TEST(SecretPaths, LinksAreJudgedByWhereTheyLead) {
    // A host that reads what withheld_paths allows reads through a link: a link is withheld when what it
    // leads to would be (secret by name, inside ".git", ignored, outside the root, a loop), at its own name
    // or on the way; a link to an ordinary file of the tree is not.
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path / "app");
    fs::create_directories(dir.path / ".git");
    fs::create_directories(dir.path / "private");
    for (const char* f : {"app/core.py", "server.pem", ".env", ".git/config", "private/impl.py"})
        std::ofstream(dir.path / f) << "x";
    struct Link {
        const char* name;
        const char* target;
        bool withheld;
    };
    const Link links[] = {
        {"app/notes.py", "../.env", true},              // ignored target
        {"app/cfg.py", "../.git/config", true},         // into .git
        {"app/key.py", "../server.pem", true},          // secret-named target
        {"app/gitdir", "../.git", true},                // the git directory itself
        {"app/hidden.py", "../private/impl.py", true},  // inside an ignored folder
        {"app/dangling.py", "../.env.missing", true},   // a dangling link is judged by where it points
        {"app/out.py", "/etc/hostname", true},          // out of the tree
        {"app/up.py", "../../../../../../x", true},     // out of the tree, dangling
        {"app/loop.py", "loop.py", true},               // a loop of links
        {"app/chain.py", "notes.py", true},             // a link to a withheld link
        {"app/alias.py", "core.py", false},             // an ordinary file of the tree
        {"app/abs.py", "", false},                      // (absolute, filled in below)
        {"linked", "private", true},                    // a folder link into an ignored folder
    };
    for (const Link& l : links) {
        const std::string target = std::string(l.name) == "app/abs.py" ? (dir.path / "app/core.py").string() : l.target;
        fs::create_symlink(target, dir.path / l.name);
    }
    const auto ignored = [](std::string_view, std::span<const std::string> paths) {
        std::unordered_set<std::string> out;
        for (const std::string& p : paths)
            if (p == ".env" || p == ".env.missing" || p.rfind("private", 0) == 0) out.insert(p);
        return out;
    };
    std::vector<std::string> in{"app/core.py", "linked/impl.py"};
    std::vector<std::string> expected{"linked/impl.py"};
    for (const Link& l : links) {
        in.emplace_back(l.name);
        if (l.withheld) expected.emplace_back(l.name);
    }
    EXPECT_EQ(find_withheld_paths(dir.path.string(), in, ignored), expected);
}
