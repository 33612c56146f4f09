// Helpers for tests that build small real git repositories in temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.hpp"

namespace quarvel::git::testing {

namespace fs = std::filesystem;

// A private temporary directory removed (recursively) at the end of the test.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quarvel-gtest-XXXXXX";
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(made);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// A shell command that runs this test program again for the tests `filter` names (a test of the program
// that needs a process of its own: other options, or two processes at once).
inline std::string this_program_running(const std::string& filter) {
    return shell_quote(fs::read_symlink("/proc/self/exe").string()) + " --gtest_filter=" + shell_quote(filter);
}

// Runs a shell command in `dir` with a fixed git identity and no global or system git configuration;
// returns its standard output. Fails the test when the command fails.
inline std::string sh(const fs::path& dir, const std::string& cmd, bool expect_ok = true) {
    std::string full = "cd " + shell_quote(dir.string()) +
                       " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=T "
                       "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@example.com "
                       "GIT_TERMINAL_PROMPT=0 && (" +
                       cmd + ") 2>&1";
    std::string out;
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen failed: " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (expect_ok && st != 0) ADD_FAILURE() << "command failed (" << st << "): " << cmd << "\n" << out;
    return out;
}

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The permission bits of a path itself (not what a symbolic link names).
inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Every file under the directory (recursively), relative to it, sorted.
inline std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A repository with branch main.
inline void init_repo(const fs::path& dir, const std::string& extra = "") {
    sh(dir, "git init -q -b main " + extra + " . && git config commit.gpgsign false");
}

inline std::string commit_all(const fs::path& dir, const std::string& msg, const std::string& date = "") {
    std::string env = date.empty() ? "" : "GIT_AUTHOR_DATE='" + date + "' GIT_COMMITTER_DATE='" + date + "' ";
    sh(dir, "git add -A && " + env + "git commit -q --allow-empty -m " + shell_quote(msg));
    std::string head = sh(dir, "git rev-parse HEAD");
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    return head;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// A `git` first on PATH for the stand-in's life: a shell script that runs `script_body` (the arguments are
// "$@") and then hands over to the real git.
class GitStandIn {
public:
    explicit GitStandIn(const std::string& script_body) {
        const std::string real = trimmed(sh(dir_.path(), "command -v git"));
        write_file(dir_.path() / "git", "#!/bin/sh\n" + script_body + "\nexec " + shell_quote(real) + " \"$@\"\n");
        EXPECT_EQ(::chmod((dir_.path() / "git").c_str(), 0755), 0);
        const char* old_path = std::getenv("PATH");
        path_.emplace("PATH", dir_.str() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    }
    // The folder of the stand-in (a place for what its script writes).
    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<quarvel::testing::ScopedEnv> path_;
};

// True once the process is gone or a zombie (within `wait`).
inline bool process_gone(pid_t pid, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto rp = line.rfind(')');
        if (rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'Z') return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quarvel::git::testing
