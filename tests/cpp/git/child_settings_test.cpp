// Every kind of git child the engine starts runs with the settings that keep a hostile repository from
// running a program or writing outside what the engine owns. A recording "git" placed first on PATH logs
// each child's arguments and environment and then runs the real git.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "support/env_guard.hpp"
#include "git/batch_reader.hpp"
#include "git/changes.hpp"
#include "git/grep.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "support/test_request.hpp"
#include "util/environment.hpp"

namespace quarvel::git {
namespace child_settings_test {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string real_git() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path p = fs::path(dir.empty() ? "." : dir) / "git";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "/usr/bin/git";
}

struct Invocation {
    std::vector<std::string> argv;  // without the program
    std::map<std::string, std::string> env;
    [[nodiscard]] std::string subcommand() const {
        for (size_t i = 0; i < argv.size(); ++i) {
            if (argv[i] == "-c" || argv[i] == "-C") {
                ++i;
                continue;
            }
            if (!argv[i].starts_with("-")) return argv[i];
        }
        return "";
    }
    [[nodiscard]] bool has_arg(std::string_view a) const { return std::find(argv.begin(), argv.end(), a) != argv.end(); }
};

// Records: arguments separated by \x1f, then \x1e, then the GIT_* environment (NUL-separated), then \x1d.
class RecordingGit {
public:
    RecordingGit() {
        log_ = dir_.path() / "log";
        fs::path script = dir_.path() / "git";
        testing::write_file(script, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036';"
                                    " env -0 | grep -z '^GIT_'; printf '\\035'; } >> " +
                                        testing::shell_quote(log_.string()) + "\nexec " +
                                        testing::shell_quote(real_git()) + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path_.emplace("PATH", dir_.str() + ":" + path);
    }

    [[nodiscard]] std::vector<Invocation> invocations() const {
        std::vector<Invocation> out;
        std::string text = testing::read_file(log_);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\x1d', pos);
            if (end == std::string::npos) break;
            std::string rec = text.substr(pos, end - pos);
            pos = end + 1;
            size_t sep = rec.find('\x1e');
            Invocation inv;
            std::string args = rec.substr(0, sep);
            for (size_t a = 0; a < args.size();) {
                size_t e = args.find('\x1f', a);
                inv.argv.push_back(args.substr(a, e - a));
                a = e + 1;
            }
            std::string env = rec.substr(sep + 1);
            for (size_t a = 0; a < env.size();) {
                size_t e = env.find('\0', a);
                if (e == std::string::npos) e = env.size();
                std::string entry = env.substr(a, e - a);
                size_t eq = entry.find('=');
                if (eq != std::string::npos) inv.env[entry.substr(0, eq)] = entry.substr(eq + 1);
                a = e + 1;
            }
            out.push_back(std::move(inv));
        }
        return out;
    }

private:
    TempDir dir_;
    fs::path log_;
    std::optional<quarvel::testing::ScopedEnv> path_;
};

constexpr std::string_view kInherited = "inherited-from-the-caller";

void expect_settings(const Invocation& inv, const std::string& repo) {
    SCOPED_TRACE(inv.subcommand());
    // The fixed configuration comes first, in order, before anything of the caller's.
    ASSERT_GE(inv.argv.size(), 2 * GIT_CHILD_CONFIG.size());
    for (size_t i = 0; i < GIT_CHILD_CONFIG.size(); ++i) {
        EXPECT_EQ(inv.argv[2 * i], "-c");
        EXPECT_EQ(inv.argv[2 * i + 1], GIT_CHILD_CONFIG[i]);
    }
    for (auto [name, value] : GIT_CHILD_ENV_SET) {
        auto it = inv.env.find(std::string(name));
        ASSERT_NE(it, inv.env.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
    // Nothing of the test process's own git variables (each set to kInherited) reaches a child; what the
    // engine sets itself (the scratch index, its object stores, its configuration list) may.
    for (const auto& [name, value] : inv.env) EXPECT_NE(value, kInherited) << name;
    for (auto name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_TRACE"})
        EXPECT_EQ(inv.env.count(name), 0u) << name;
    if (inv.env.count("GIT_INDEX_FILE")) {
        EXPECT_NE(inv.env.at("GIT_INDEX_FILE").find("/quarvel-plan-"), std::string::npos);
    }
    const std::string sub = inv.subcommand();
    if (sub == "diff" || sub == "log" || sub == "show") {
        EXPECT_TRUE(inv.has_arg("--no-ext-diff"));
        EXPECT_TRUE(inv.has_arg("--no-textconv"));
    }
    if (sub == "log" || sub == "show") {
        EXPECT_TRUE(inv.has_arg("--no-show-signature"));
    }
    if (sub == "diff") {
        EXPECT_TRUE(inv.has_arg("--ignore-submodules=dirty"));
    }
    // A command that may convert files runs with the repository's filter driver emptied (a scratch
    // repository has none).
    const bool scratch = std::any_of(inv.argv.begin(), inv.argv.end(),
                                     [](const std::string& a) { return a.starts_with("--git-dir="); });
    if (!subcommand_runs_no_filter(sub) && sub != "init" && inv.has_arg(repo) && !scratch) {
        std::map<std::string, std::string> config;
        size_t count = inv.env.count("GIT_CONFIG_COUNT") ? std::stoul(inv.env.at("GIT_CONFIG_COUNT")) : 0;
        for (size_t i = 0; i < count; ++i)
            config[inv.env.at("GIT_CONFIG_KEY_" + std::to_string(i))] = inv.env.at("GIT_CONFIG_VALUE_" + std::to_string(i));
        EXPECT_EQ(config["filter.conv.clean"], "");
        EXPECT_EQ(config["filter.conv.smudge"], "");
        EXPECT_EQ(config["filter.conv.process"], "");
        EXPECT_EQ(config["filter.conv.required"], "false");
    }
}

TEST(GitChildSettings, EveryKindOfChildGetsThem) {
    TempDir repo_dir, plain_dir;
    const std::string repo = repo_dir.str();
    testing::init_repo(repo_dir.path());
    testing::write_file(repo_dir.path() / "a.txt", "alpha\n");
    testing::write_file(repo_dir.path() / ".gitignore", "*.log\n");
    testing::commit_all(repo_dir.path(), "one");
    testing::write_file(repo_dir.path() / "a.txt", "alpha beta\n");
    testing::sh(repo_dir.path(), "git config filter.conv.clean cat && git add a.txt");
    testing::write_file(plain_dir.path() / ".gitignore", "tmp/\n");

    std::vector<Invocation> seen;
    {
        RecordingGit git;
        std::vector<std::unique_ptr<quarvel::testing::ScopedEnv>> inherited;
        auto inherit = [&](std::string name) {
            inherited.push_back(std::make_unique<quarvel::testing::ScopedEnv>(std::move(name), std::string(kInherited)));
        };
        for (auto name : GIT_CHILD_ENV_REMOVE) inherit(std::string(name));
        for (auto prefix : GIT_CHILD_ENV_REMOVE_PREFIXES) inherit(std::string(prefix) + "0");
        ASSERT_TRUE(run_git(test_requests::own_git(), repo, {"rev-parse", "HEAD"}).ok());                         // run_git
        ASSERT_TRUE(run_git_nul_separated(test_requests::own_git(), repo, {"ls-files", "-z"}).ok());              // run_git_nul_separated
        std::vector<std::string> grep{"grep", "-l", "alpha"};
        ASSERT_TRUE(run_git_grep(test_requests::own_git(), repo, grep).ok());                                     // run_git_grep
        ASSERT_TRUE(resolve_range(test_requests::own_git(), repo, std::string_view("staged")).ok());              // scratch index
        ASSERT_TRUE(diff_patch_text(test_requests::own_git(), repo, std::nullopt, {}).ok());                      // diff (filter guard)
        ASSERT_TRUE(show_file(test_requests::own_git(), repo, "HEAD", "a.txt").ok());                             // hand-built show
        EXPECT_EQ(check_ignore_paths(test_requests::own_git(), repo, std::vector<std::string>{"x.log"}, false).size(), 1u);  // check-ignore
        EXPECT_EQ(check_ignore_paths(test_requests::own_git(), plain_dir.str(), std::vector<std::string>{"tmp/a"}, false).size(),
                  1u);                                                                  // scratch init
        EXPECT_FALSE(log_commit_message(test_requests::own_git(), repo, "HEAD").empty());                         // log
        {
            const test_requests::OwnGit own;
            BlobBatchReader reader(own.stop(), repo);                                   // long-lived batch child
            ASSERT_TRUE(reader.read_blob_at_revision(own, "HEAD", "a.txt").ok());
        }
        GitCommand bare;                                                                // built without git_command
        bare.args = {"-C", repo, "hash-object", "a.txt"};
        bare.stdout_mode = GitStdio::Piped;
        const test_requests::OwnGit own;
        auto child = spawn_git(own, bare);
        ASSERT_TRUE(child.ok());
        ASSERT_TRUE(wait_git_output(std::move(child).value(), git_bound(own.stop())).ok());
        seen = git.invocations();
    }
    std::set<std::string> subcommands;
    for (const Invocation& inv : seen) {
        subcommands.insert(inv.subcommand());
        expect_settings(inv, repo);
    }
    for (const char* s : {"rev-parse", "ls-files", "grep", "write-tree", "diff", "config", "show", "check-ignore",
                          "init", "log", "cat-file", "hash-object"})
        EXPECT_TRUE(subcommands.count(s)) << s;
}

TEST(GitChildSettings, FilterDriversAreParsedFromConfigNames) {
    static constexpr char kNames[] = "filter.lfs.clean\0filter.lfs.process\0filter.a.b=c.smudge\0filter.x\0core.bare\0";
    std::string names(kNames, sizeof kNames - 1);
    EXPECT_EQ(parse_filter_drivers(names), (std::vector<std::string>{"a.b=c", "lfs"}));
    auto config = filter_guard_config(std::vector<std::string>{"lfs"});
    ASSERT_EQ(config.size(), 4u);
    EXPECT_EQ(config[0], (std::pair<std::string, std::string>{"filter.lfs.clean", ""}));
    EXPECT_EQ(config[3], (std::pair<std::string, std::string>{"filter.lfs.required", "false"}));
}

// The calling process's variables that point git at another repository, other configuration or a trace
// file never reach a child (the caller puts back what it chose itself); the user's own configuration files
// and everything else still do. The engine's guard entries are then the whole configuration list.
TEST(GitChildSettings, InheritedGitVariablesNeverReachAChild) {
    const std::vector<std::string> removed = {
        "GIT_DIR=/o/.git", "GIT_WORK_TREE=/o", "GIT_IMPLICIT_WORK_TREE=1", "GIT_COMMON_DIR=/o/.git",
        "GIT_INDEX_FILE=/o/.git/index", "GIT_OBJECT_DIRECTORY=/o/.git/objects",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES=/o/.git/objects", "GIT_QUARANTINE_PATH=/o/q", "GIT_GRAFT_FILE=/o/g",
        "GIT_NO_REPLACE_OBJECTS=1", "GIT_REPLACE_REF_BASE=refs/o/", "GIT_SHALLOW_FILE=/o/s", "GIT_NAMESPACE=o",
        "GIT_PREFIX=sub/", "GIT_INTERNAL_SUPER_PREFIX=o/", "GIT_CONFIG=/o/config",
        "GIT_CONFIG_PARAMETERS='filter.f.process'='/o/prog'", "GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=core.pager",
        "GIT_CONFIG_VALUE_0=less", "GIT_CONFIG_KEY_2=filter.f.process", "GIT_CONFIG_VALUE_2=/o/prog",
        "GIT_ATTR_SOURCE=HEAD~1", "GIT_LITERAL_PATHSPECS=1", "GIT_GLOB_PATHSPECS=1",
        "GIT_NOGLOB_PATHSPECS=1", "GIT_ICASE_PATHSPECS=1", "GIT_DIFF_OPTS=-u9", "GIT_EXTERNAL_DIFF=/o/prog",
        "GIT_TRACE=/o/t", "GIT_TRACE2=/o/t", "GIT_TRACE2_EVENT=/o/t", "GIT_TRACE2_PERF=/o/t",
        "GIT_TRACE2_PARENT_SID=x", "GIT_TRACE_PACKET=/o/t", "GIT_TRACE_PERFORMANCE=/o/t", "GIT_TRACE_SETUP=/o/t",
        "GIT_TRACE_PACK_ACCESS=/o/t", "GIT_TRACE_CURL=/o/t", "GIT_TRACE_SHALLOW=/o/t", "GIT_TRACE_FSMONITOR=/o/t",
        "GIT_TRACE_REFS=/o/t", "GIT_TEST_SPLIT_INDEX=1", "GIT_TEST_FSMONITOR=/o/prog",
    };
    const std::vector<std::string> kept = {
        "HOME=/home/u", "XDG_CONFIG_HOME=/home/u/.config", "PATH=/usr/bin", "GIT_CONFIG_GLOBAL=/home/u/g",
        "GIT_CONFIG_SYSTEM=/etc/g", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=A", "GIT_EXEC_PATH=/usr/lib/git-core",
        "GIT_CEILING_DIRECTORIES=/home",
    };
    std::vector<std::string> inherited = removed;
    inherited.insert(inherited.end(), kept.begin(), kept.end());
    const EnvironmentSnapshot environment(inherited);
    const std::vector<std::pair<std::string, std::string>> guard{{"filter.f.process", ""},
                                                                 {"filter.f.required", "false"}};
    for (const GitCommand& cmd : {git_command("/r"), git_command_no_repo(), GitCommand{}}) {
        const std::vector<std::string> env = child_environment(environment, cmd, guard);
        auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
        for (const std::string& e : removed) {
            EXPECT_FALSE(has(e)) << e;
            EXPECT_TRUE(removed_from_git_children(e.substr(0, e.find('=')))) << e;
        }
        for (const std::string& e : kept) {
            EXPECT_TRUE(has(e)) << e;
            EXPECT_FALSE(removed_from_git_children(e.substr(0, e.find('=')))) << e;
        }
        for (const char* e : {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=filter.f.process", "GIT_CONFIG_VALUE_0=",
                              "GIT_CONFIG_KEY_1=filter.f.required", "GIT_CONFIG_VALUE_1=false", "GIT_ALLOW_PROTOCOL="})
            EXPECT_TRUE(has(e)) << e;
    }
    // What the caller chose itself is put back: the scratch index of the staged range.
    GitCommand scratch = git_command("/r");
    scratch.env("GIT_INDEX_FILE", "/tmp/quarvel-plan-1/index");
    const std::vector<std::string> env = child_environment(environment, scratch);
    auto is_index = [](const std::string& e) { return e.starts_with("GIT_INDEX_FILE="); };
    EXPECT_EQ(std::count_if(env.begin(), env.end(), is_index), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "GIT_INDEX_FILE=/tmp/quarvel-plan-1/index"), env.end());
}

// The host's safe.directory entries are the one setting of its configuration variables a child receives, in
// the order git reads them, ahead of the engine's guards; variables git would refuse give none.
TEST(GitChildSettings, OnlyTheHostsSafeDirectoriesReachAChild) {
    using V = std::vector<std::string>;
    struct Case {
        std::vector<std::string> environment;
        V safe;
    };
    const Case cases[] = {
        {{}, {}},
        {{"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=core.pager", "GIT_CONFIG_VALUE_0=less", "GIT_CONFIG_KEY_1=safe.directory",
          "GIT_CONFIG_VALUE_1=/srv/a", "GIT_CONFIG_KEY_2=Safe.Directory", "GIT_CONFIG_VALUE_2=*"},
         {"/srv/a", "*"}},
        // The counted list first, then the parameters, whatever the order of the variables.
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/b'", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory",
          "GIT_CONFIG_VALUE_0=/srv/a"},
         {"/srv/a", "/srv/b"}},
        // Both forms of the parameters, quotes inside a value, a key without a value (it empties the list), a
        // subsection that makes another key.
        {{"GIT_CONFIG_PARAMETERS='filter.f.process'='/o/prog' 'SAFE.directory=/srv/it'\\''s' "
          "'safe.directory'='/srv/x y'\\!'' 'safe.directory'= 'safe.directory' 'safe.other.directory'='/no'"},
         {"/srv/it's", "/srv/x y!", "", ""}},
        {{"GIT_CONFIG_PARAMETERS= 'safe.directory'='/srv/a'"}, {}},       // git refuses a leading space
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a"}, {}},         // an open quote
        {{"GIT_CONFIG_PARAMETERS='safe.directory'x"}, {}},                // neither form
        {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=/srv/a"}, {}},  // a missing entry
        {{"GIT_CONFIG_COUNT=1x", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=/srv/a"}, {}},  // a bad count
        // A refused list ends what git reads from both.
        {{"GIT_CONFIG_COUNT=-1", "GIT_CONFIG_PARAMETERS='safe.directory'='/srv/b'"}, {}},
        // Keys git takes: any section of letters, digits and '-', any subsection but a line feed.
        {{"GIT_CONFIG_PARAMETERS='-1a.b9'='x' '.s.k'='x' 'a.sub sec.b-c'='x' 'safe.directory'='/srv/a'"}, {"/srv/a"}},
        // A key git refuses, in either list, refuses both: no section, no variable name, a variable name that
        // begins with a digit or holds '_', a section with a space, a line feed in the subsection, none at all.
        {{"GIT_CONFIG_PARAMETERS='foo'='bar' 'safe.directory'='/srv/a'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'foo=bar'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' '.b'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'core.'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'core.1x'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'core.a_b'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'a b.c'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' 'a.sub\nsec.b'='x'"}, {}},
        {{"GIT_CONFIG_PARAMETERS='safe.directory'='/srv/a' ''='x'"}, {}},
        {{"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=foo", "GIT_CONFIG_VALUE_0=bar", "GIT_CONFIG_KEY_1=safe.directory",
          "GIT_CONFIG_VALUE_1=/srv/a"},
         {}},
        {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.pager x", "GIT_CONFIG_VALUE_0=less",
          "GIT_CONFIG_PARAMETERS='safe.directory'='/srv/b'"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.empty() ? std::string("(none)") : c.environment.back());
        EXPECT_EQ(host_safe_directories(EnvironmentSnapshot(c.environment)), c.safe);
    }

    const EnvironmentSnapshot environment(std::vector<std::string>{
        "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=filter.f.process", "GIT_CONFIG_VALUE_0=/o/prog",
        "GIT_CONFIG_KEY_1=safe.directory", "GIT_CONFIG_VALUE_1=/srv/repo",
        "GIT_CONFIG_PARAMETERS='core.fsmonitor'='/o/prog' 'safe.directory'='/srv/other'"});
    const std::vector<std::pair<std::string, std::string>> guard{{"filter.f.process", ""}};
    const V env = child_environment(environment, git_command("/srv/repo"), guard);
    V list;
    for (const std::string& e : env)
        if (e.starts_with("GIT_CONFIG")) list.push_back(e);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (V{"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_KEY_1=safe.directory",
                       "GIT_CONFIG_KEY_2=filter.f.process", "GIT_CONFIG_VALUE_0=/srv/repo",
                       "GIT_CONFIG_VALUE_1=/srv/other", "GIT_CONFIG_VALUE_2="}));
}

// Between the entries of GIT_CONFIG_PARAMETERS, around an older-form key and after the last entry, a control
// character or space is read as the installed git reads it: what git refuses gives none, what git takes gives
// the same safe.directory values.
TEST(GitChildSettings, TheHostsParametersAreSplitWhereGitSplitsThem) {
    TempDir dir;
    std::vector<std::string> texts;
    for (int c = 1; c <= 0x20; ++c) {
        const std::string ch(1, static_cast<char>(c));
        texts.push_back("'safe.directory'='/srv/a'" + ch + "'safe.directory'='/srv/b'");
        texts.push_back("'safe.directory=/srv/a'" + ch + "'safe.directory'='/srv/b'");
        texts.push_back("'" + ch + "safe.directory" + ch + "=/srv/a'");
        texts.push_back("'safe.directory'='/srv/a'" + ch + ch);
    }
    // A backslash after a word: git steps over it, and over a quote or '!' after it.
    for (const char* after : {"\\x", "\\ ", "\\", "\\'", "\\! ", "\\'x", "\\'\t", "\\!'"}) {
        texts.push_back(std::string("'safe.directory'='/srv/a'") + after + " 'safe.directory'='/srv/b'");
        texts.push_back(std::string("'safe.directory'='/srv/a'") + after);
        texts.push_back(std::string("'safe.directory=/srv/a'") + after + " 'safe.directory'='/srv/b'");
    }
    size_t taken = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::shell_quote(text));
        std::vector<std::string> by_git;
        bool refused = false;
        {
            const quarvel::testing::ScopedEnv parameters("GIT_CONFIG_PARAMETERS", text);
            const std::string out = testing::sh(dir.path(), "git config --get-all safe.directory || echo \"exit $?\"", false);
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("exit ", 0) == 0) refused = refused || line != "exit 1";
                else if (line.find("bogus") != std::string::npos || line.find("error") != std::string::npos) refused = true;
                else by_git.push_back(line);
            }
        }
        const std::vector<std::string> by_engine =
            host_safe_directories(EnvironmentSnapshot({"GIT_CONFIG_PARAMETERS=" + text}));
        if (refused) {
            EXPECT_TRUE(by_engine.empty()) << "git refuses the variable";
        } else {
            ++taken;
            EXPECT_EQ(by_engine, by_git);
        }
    }
    EXPECT_GT(taken, 4u) << "git took no separator: the table shows nothing";
}

// Git is looked up, and a child looks its programs up, only in the absolute folders of PATH: an empty or
// relative entry names the folder the host runs in, which may be the repository.
TEST(GitChildSettings, GitIsLookedUpOnlyInTheAbsoluteFoldersOfPath) {
    using V = std::vector<std::string>;
    struct Case {
        std::optional<std::string> path;
        V candidates;
        std::optional<std::string> child_path;  // none: the child has no PATH
    };
    const Case cases[] = {
        {":bin:/usr/local/bin:./x::/usr/bin:", {"/usr/local/bin/git", "/usr/bin/git"}, "/usr/local/bin:/usr/bin"},
        {"/usr/bin", {"/usr/bin/git"}, "/usr/bin"},
        {"", {}, std::nullopt},
        {".:bin", {}, std::nullopt},
        {std::nullopt, {"/bin/git", "/usr/bin/git"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or("(unset)"));
        std::vector<std::string> entries{"HOME=/home/u"};
        if (c.path) entries.push_back("PATH=" + *c.path);
        const EnvironmentSnapshot environment(entries);
        EXPECT_EQ(program_candidates(environment, "git"), c.candidates);
        EXPECT_EQ(program_candidates(environment, "/opt/git/bin/git"), V{"/opt/git/bin/git"});
        const V env = child_environment(environment, git_command("/r"));
        V paths;
        for (const std::string& e : env)
            if (e.starts_with("PATH=")) paths.push_back(e.substr(5));
        EXPECT_EQ(paths, c.child_path ? V{*c.child_path} : V{});
    }
}

TEST(GitChildSettings, EnvironmentIsScrubbedAndStdinIsNull) {
    ::setenv("GIT_DIR", "/nonexistent", 1);
    ::setenv("GIT_INDEX_FILE", "/nonexistent/index", 1);
    GitCommand cmd = git_command("/");
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "echo \"[$GIT_DIR][$GIT_INDEX_FILE][$GIT_TERMINAL_PROMPT]\"; cat; echo done"};
    cmd.stdout_mode = GitStdio::Piped;
    auto child = spawn_git(test_requests::own_git(), cmd);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_INDEX_FILE");
    ASSERT_TRUE(child.ok());
    auto r = wait_git_output(std::move(child).value(), GitBound{GitClock::now() + std::chrono::seconds(5), nullptr});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "[][][0]\ndone\n");
}

TEST(GitChildSettings, TheRequestsObjectFoldersAreAlternatesOfItsChildren) {
    TempDir repo, folders;
    testing::init_repo(repo.path());
    testing::commit_all(repo.path(), "one");
    // A folder whose name holds the separator and the quote of the alternates list.
    const fs::path objects = folders.path() / "a:b\"c" / "objects";
    fs::create_directories(objects);
    const std::string id = testing::trimmed(testing::sh(
        repo.path(), "echo kept-aside | GIT_OBJECT_DIRECTORY='" + objects.string() + "' git hash-object -w --stdin"));
    const std::vector<std::string> show{"cat-file", "-p", id};
    EXPECT_FALSE(run_git(test_requests::own_git(), repo.str(), show).ok());
    {
        const RequestPtr run = git_request(10);
        run->services.add_object_folder({objects.string(), nullptr});
        auto shown = run_git(test_requests::git_of(*run), repo.str(), show);
        ASSERT_TRUE(shown.ok()) << shown.error().message();
        EXPECT_EQ(shown.value(), "kept-aside\n");
        // A run started inside the request reads them too.
        const RequestPtr nested = git_request(10);
        share_object_folders(run->services, nested->services);
        EXPECT_TRUE(run_git(test_requests::git_of(*nested), repo.str(), std::vector<std::string>{"cat-file", "-e", id}).ok());
    }
    EXPECT_EQ(alternate_object_directories(std::vector<std::string>{"/a:b", "/c\"\\\n"}),
              "\"/a:b\":\"/c\\\"\\\\\\012\"");
}
}  // namespace
}  // namespace child_settings_test
}  // namespace quarvel::git
