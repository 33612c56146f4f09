// Every kind of git child the engine starts runs with the settings that keep a hostile repository from
// running a program or writing outside what the engine owns. A recording "git" placed first on PATH logs
// each child's arguments and environment and then runs the real git.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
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
    for (auto name : GIT_CHILD_ENV_REMOVE) {
        // The scratch index of the staged range (its write-tree and that command's filter query).
        if (name == "GIT_INDEX_FILE" && inv.env.count("GIT_INDEX_FILE") &&
            inv.env.at("GIT_INDEX_FILE").find("/quarvel-plan-") != std::string::npos)
            continue;
        EXPECT_EQ(inv.env.count(std::string(name)), 0u) << name;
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

TEST(GitChildSettings, GuardEntriesFollowTheInheritedConfigList) {
    quarvel::testing::ScopedEnv count("GIT_CONFIG_COUNT", "2");
    std::vector<std::pair<std::string, std::string>> config{{"filter.f.clean", ""}};
    auto env = child_environment(current_environment(), git_command("/"), config);
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("GIT_CONFIG_COUNT=3"));
    EXPECT_TRUE(has("GIT_CONFIG_KEY_2=filter.f.clean"));
    EXPECT_TRUE(has("GIT_CONFIG_VALUE_2="));
    EXPECT_TRUE(has("GIT_ALLOW_PROTOCOL="));
}

}  // namespace
}  // namespace child_settings_test
}  // namespace quarvel::git
