// A commit's arguments as git reads them: prefixes and negations of long options, clusters of short
// options, values, and what makes a commit stage for itself. The expected readings were taken from git 2.39
// itself (its error messages name the option a word resolved to, or the options a prefix is shared by).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/git_test_support.hpp"
#include "hook/git_options.hpp"

namespace quarvel::hook {
namespace git_options_test {
namespace {

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string reading(const std::string& word) {
    const LongOptionMatch m = match_commit_long_option(word);
    if (m.ambiguous) return "ambiguous";
    if (m.name.empty()) return "unknown";
    std::string out = (m.negated ? "no " : "") + std::string(m.name);
    if (m.value) out += " = " + std::string(*m.value);
    return out;
}

TEST(CommitOptions, LongOptionsByPrefixAndNegation) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"all", "all"},
        {"pathspec-fr=../list", "pathspec-from-file = ../list"},
        {"pathspec-from-file", "pathspec-from-file"},
        {"patc", "patch"},
        {"int", "interactive"},
        {"inc", "include"},
        {"on", "only"},
        {"o", "only"},
        {"am", "amend"},
        {"dr", "dry-run"},
        {"mess=x y", "message = x y"},
        {"sta=1", "status = 1"},  // "stat" is no option of its own
        {"u", "untracked-files"},
        // Several options share these prefixes: git refuses to guess.
        {"pat", "ambiguous"},
        {"pathspec", "ambiguous"},
        {"in", "ambiguous"},
        {"i", "ambiguous"},
        {"a", "ambiguous"},
        {"al", "ambiguous"},
        {"p", "ambiguous"},
        {"d", "ambiguous"},
        {"=x", "ambiguous"},
        // Negations, also abbreviated; an option named "no-…" is negated by its plain form.
        {"no-all", "no all"},
        {"no-am", "no amend"},
        {"no-patc", "no patch"},
        {"no-pat", "ambiguous"},
        {"no-p", "ambiguous"},
        {"n", "ambiguous"},
        {"no-", "ambiguous"},
        {"no-verify", "no-verify"},
        {"verify", "no no-verify"},
        {"veri", "no no-verify"},
        {"ver", "ambiguous"},  // verbose, or the plain form of no-verify
        {"no-no-verify", "no no-verify"},
        {"post", "no no-post-rewrite"},
        {"po", "ambiguous"},
        {"no-t", "no template"},  // --trailer cannot be negated
        {"no-tr", "unknown"},
        // A negated abbreviation is read with its "=" and what follows.
        {"no-mess=x", "unknown"},
        {"no-all=x", "no all = x"},
        {"hel", "unknown"},
        {"z", "unknown"},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(reading(word), want) << word;
}

TEST(CommitOptions, WhatMakesACommitStageForItself) {
    struct Case {
        const char* args;
        bool stages;
        bool amend = false;
        bool dry_run = false;
    };
    const std::vector<Case> cases = {
        {"-m x", false},
        {"--amend --no-edit", false, true},
        {"-am x", true},
        {"-qam x", true},
        {"-a -m x", true},
        {"--all -m x", true},
        {"-i x.rs -m y", true},
        {"--only -m x", true},
        {"-m x src/a.rs", true},
        {"-m x -- src/a.rs", true},
        {"-m x --end-of-options src/a.rs", true},
        {"-m x --", false},
        {"--pathspec-from-file=list", true},
        {"--pathspec-fr=../list -m y", true},
        {"--pathspec-fr ../list -m y", true},
        {"-p -m y", true},
        {"-pm y", true},
        {"--patch -m y", true},
        {"--patc -m y", true},
        {"--interactive", true},
        {"--int", true},
        {"-m -a", false},  // the message is "-a"
        {"-ma", false},    // the message is "a"
        {"--message -a", false},
        {"--mess=-a", false},
        {"-F msg.txt", false},
        {"-S -a -m x", true},  // -S takes its key only in its own word
        {"-Sa -m x", false},   // the key "a"
        {"-uno -m x", false},  // untracked mode "no", no -o
        {"-u no -m x", true},  // "no" is a path
        {"--gpg-sign -m x", false},
        {"--untracked-files no", true},
        {"--trailer a=b -m x", false},
        {"-a --no-all -m x", false},
        {"--no-all -a -m x", true},
        {"--no-pathspec-from-file -m x", false},
        {"--pathspec-from-file=l --no-pathspec-from-file -m x", false},
        {"--pat=list -m x", true},  // ambiguous: git refuses it, and so does the gate
        {"--in -m x", true},
        {"--dry-run", false, false, true},
        {"--dry -m x", false, false, true},
        {"--dry --no-dry-run -m x", false},
        {"--am --no-e", false, true},
        {"--unknown-option -m x", false},
        {"-", true},
    };
    for (const Case& c : cases) {
        const CommitOptions o = read_commit_options(words_of(c.args));
        EXPECT_EQ(o.stages_itself, c.stages) << c.args;
        EXPECT_EQ(o.amend, c.amend) << c.args;
        EXPECT_EQ(o.dry_run, c.dry_run) << c.args;
    }
}

// The option lists are git 2.39's own: what each command itself lists, hidden options included.
TEST(CommitOptions, TheListsAreGitsOwn) {
    git::testing::TempDir dir;
    const std::string version = git::testing::sh(dir.path(), "git --version");
    if (version.find("git version 2.39.") != 0) GTEST_SKIP() << "another git: " << version;
    git::testing::sh(dir.path(), "git init -q .");
    for (const std::string command : {"commit", "merge", "cherry-pick", "revert", "push"}) {
        std::vector<std::string> listed;
        for (const std::string& w : words_of(git::testing::sh(dir.path(), "git " + command + " --git-completion-helper-all"))) {
            if (w == "--") break;  // the negated forms follow
            std::string name = w.substr(2);
            if (!name.empty() && name.back() == '=') name.pop_back();
            // The plain forms of options named "no-…" are listed as options of their own.
            if (name == "verify" || name == "post-rewrite" || (name == "commit" && command != "merge")) continue;
            listed.push_back(name);
        }
        const std::vector<std::string_view> ours = long_option_names(command);
        EXPECT_EQ(listed, std::vector<std::string>(ours.begin(), ours.end())) << command;
    }
}

}  // namespace
}  // namespace git_options_test
}  // namespace quarvel::hook
