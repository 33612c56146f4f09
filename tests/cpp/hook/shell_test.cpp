#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.hpp"
#include "hook/git_aliases.hpp"
#include "hook/git_classify.hpp"
#include "hook/landing_mentions.hpp"
#include "hook/shell_parse.hpp"
#include "hook/shell_tokens.hpp"

namespace quarvel::hook {
namespace shell_test {
namespace {

using Tokens = std::vector<std::string>;
const std::string M(REDIRECT_MARKER);

struct TokenCase {
    const char* command;
    Tokens tokens;
};

TEST(ShellTokens, SplitsLikeTheShell) {
    const std::vector<TokenCase> cases = {
        {"git commit -m 'fix: a b'", {"git", "commit", "-m", "fix: a b"}},
        {"cd repo && git push", {"cd", "repo", "&&", "git", "push"}},
        {"x || y", {"x", "||", "y"}},
        {"x | y", {"x", "|", "y"}},
        {"x |& y", {"x", "|&", "y"}},
        {"x & y", {"x", "&", "y"}},
        {"a&|b", {"a", "&", "|", "b"}},
        {"a;b", {"a", ";", "b"}},
        {"case x in a) y;; esac", {"case", "x", "in", "a", ")", "y", ";;", "esac"}},
        {"git status\n", {"git", "status", ";"}},
        {"a\n\nb", {"a", ";", ";", "b"}},
        {"git commit -m ''", {"git", "commit", "-m"}},
        {"a\\ b", {"a b"}},
        {"git \\\npush", {"git", "push"}},
        {"echo a # git push", {"echo", "a"}},
        {"echo a#b", {"echo", "a#b"}},
        {"cat <<EOF\ngit push\nEOF\ngit status", {"cat", ";", "git", "status"}},
        {"cat <<-EOF\ngit push\n\tEOF\ngit status", {"cat", ";", "git", "status"}},
        {"cat <<EOF\ngit push\n\tEOF\ngit status", {"cat", ";"}},
        {"cat <<< 'git push' && ls", {"cat", "&&", "ls"}},
        {"git diff > out.txt", {"git", "diff", M}},
        {"git diff >> out.txt", {"git", "diff", M}},
        {"git diff 1>out", {"git", "diff", M}},
        {"git diff &> out", {"git", "diff", M}},
        {"git diff &>> out", {"git", "diff", M}},
        {"git diff 2>/dev/null", {"git", "diff"}},
        {"git diff >&2", {"git", "diff"}},
        {"git diff 1>&2", {"git", "diff"}},
        {"git log 2>&1 | head", {"git", "log", "|", "head"}},
        {"wc < in", {"wc"}},
        {"git diff>out", {"git", "diff"}},
        {"$(git push)", {"$(git push)"}},
        {"(cd a)", {"(", "cd", "a", ")"}},
        {"echo \"a $(git rev-parse (x)) b\"", {"echo", "a $(git rev-parse (x)) b"}},
        {"git commit -m \"$(cat <<'EOF'\nfix: handle (x)\nEOF\n)\"",
         {"git", "commit", "-m", "$(cat <<EOF\nfix: handle (x)\nEOF\n)"}},
        {"echo \"a\\\"b\\$c\\d\"", {"echo", "a\"b$c\\d"}},
        {"echo 'unclosed", {"echo", "unclosed"}},
        {"echo > \"a b\" x", {"echo", M, "b x"}},
        {"\xc3\xa9t\xc3\xa9 a\xc2\xa0" "b", {"\xc3\xa9t\xc3\xa9", "a", "b"}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(split_shell_tokens(c.command), c.tokens) << c.command;
    }
}

struct ParseCase {
    const char* command;
    std::vector<ShellCommand> records;
};

ShellCommand rec(std::string name, std::vector<std::string> args, std::optional<std::string> dir = std::nullopt,
                 bool diverted = false, bool unresolved = false) {
    return ShellCommand{std::move(name), std::move(args), std::move(dir), diverted, unresolved, {}, {}, false};
}

bool same(const ShellCommand& a, const ShellCommand& b) {
    return a.name == b.name && a.args == b.args && a.dir == b.dir && a.output_diverted == b.output_diverted &&
           a.dir_unresolved == b.dir_unresolved;
}

std::string show(const std::vector<ShellCommand>& records) {
    std::string out;
    for (const ShellCommand& r : records) {
        out += "[" + r.name + " |";
        for (const std::string& a : r.args) out += " " + a;
        out += " | dir=" + r.dir.value_or("-") + (r.output_diverted ? " diverted" : "") +
               (r.dir_unresolved ? " unresolved" : "");
        if (!r.other_dirs.empty()) {
            out += " or";
            for (const auto& d : r.other_dirs) out += " " + d.value_or("-");
        }
        out += std::string(r.command_unresolved ? " command-unresolved" : "") + "]";
    }
    return out;
}

TEST(ShellParse, FindsInvocationsAndTheirDirectories) {
    testing::ScopedEnv home("HOME", "/home/u/");
    const std::vector<ParseCase> cases = {
        {"git push", {rec("push", {})}},
        {"cd repo && git commit -m 'fix'", {rec("commit", {"-m", "fix"}, "repo")}},
        {"cd /abs/repo; git status | head", {rec("status", {}, "/abs/repo", true)}},
        {"git -C sub log > out.txt", {rec("log", {}, "sub", true)}},
        {"(cd a && git push) && git status", {rec("push", {}, "a"), rec("status", {})}},
        {"cd $DIR && git push", {rec("push", {}, std::nullopt, false, true)}},
        {"cd - && git push", {rec("push", {}, std::nullopt, false, true)}},
        {"popd && git push", {rec("push", {}, std::nullopt, false, true)}},
        {"pushd && git push", {rec("push", {}, std::nullopt, false, true)}},
        {"DIR=/x; cd $DIR && git push", {rec("push", {}, "/x")}},
        {"export DIR=/x && cd ${DIR}/y && git push", {rec("push", {}, "/x/y")}},
        {"export A=1 B=/b && cd $B && git push", {rec("push", {}, std::nullopt, false, true)}},
        {"cd ~/w && git push", {rec("push", {}, "/home/u/w")}},
        {"cd && git push", {rec("push", {}, "/home/u")}},
        {"cd a && cd b && git push", {rec("push", {}, "a/b")}},
        {"cd a; cd /c; git push", {rec("push", {}, "/c")}},
        {"cd $X; cd /c; git push", {rec("push", {}, "/c")}},
        {"cd $X; cd rel; git push", {rec("push", {}, std::nullopt, false, true)}},
        {"git -C /r -c user.name=x commit", {rec("commit", {}, "/r")}},
        {"git -C $R status", {rec("status", {}, std::nullopt, false, true)}},
        {"sudo git push", {rec("push", {})}},
        {"/usr/bin/git push", {rec("push", {})}},
        {"./git/ push", {rec("push", {})}},
        {"git", {}},
        {"git --version", {}},
        {"git grep foo", {rec("git grep", {"foo"})}},
        {"gh pr create --base main", {rec("gh pr", {"create", "--base", "main"})}},
        {"grep -r foo src", {rec("grep", {"-r", "foo", "src"})}},
        {"cat x | grep foo", {}},
        {"cd $X && grep foo .", {}},
        {"rg foo | head", {rec("grep", {"foo"}, std::nullopt, true)}},
        {"git log 2>&1 | head", {rec("log", {}, std::nullopt, true)}},
        {"git log 2>/dev/null", {rec("log", {})}},
        {"env A=1 git push", {rec("push", {})}},
        {"echo hi; ) git push", {rec("push", {})}},
    };
    for (const ParseCase& c : cases) {
        const auto got = parse_shell_command(c.command);
        const bool ok = got.size() == c.records.size() &&
                        std::equal(got.begin(), got.end(), c.records.begin(), same);
        EXPECT_TRUE(ok) << c.command << "\n got: " << show(got) << "\nwant: " << show(c.records);
    }
}

TEST(ShellTokens, AnsiCQuotingAndMarks) {
    const std::vector<TokenCase> cases = {
        {"git $'commit' -m x", {"git", "commit", "-m", "x"}},
        {"$'a\\tb\\x41\\101\\u00e9\\'\\q'", {"a\tbAA\xc3\xa9'\\q"}},
        {"a$'b'c $\"d e\"", {"abc", "d e"}},
        {"echo $ $x", {"echo", "$", "$x"}},
        {"git -C '' commit", {"git", "-C", "commit"}},
        // A NUL made by an escape ends the quote's text, as in bash.
        {"git $'com\\0x'mit", {"git", "commit"}},
        {"$'a\\x00b'c $'q\\u0000z'w $'e\\c@f'g $'\\x0'k", {"ac", "qw", "eg", "k"}},
    };
    for (const TokenCase& c : cases) EXPECT_EQ(split_shell_tokens(c.command), c.tokens) << c.command;
    const std::string E(EMPTY_WORD_MARKER);
    const std::string H(HERE_INPUT_MARKER);
    const std::string S(SUBSTITUTION_MARKER);
    const std::vector<TokenCase> marked = {
        {"git -C '' commit", {"git", "-C", E, "commit"}},
        {"git commit -m \"\" $''", {"git", "commit", "-m", E, E}},
        {"bash <<< 'git push'", {"bash", H}},
        {"sh <<EOF\ngit push\nEOF\nls", {"sh", H, ";", "ls"}},
        {"git diff > out", {"git", "diff", M}},
        // Each command substitution after the word that holds it, with its command text as written.
        {"echo \"a $(git log) b\" `ls -a`", {"echo", "a $(git log) b", S + "git log", "`ls -a`", S + "ls -a"}},
        {"x=$(a $(b))/c", {"x=$(a $(b))/c", S + "a $(b)"}},
        {"echo `echo \\`b\\``", {"echo", "`echo \\`b\\``", S + "echo `b`"}},
        {"cat <(git log) >(wc)", {"cat", "<(git log)", S + "git log", ">(wc)", S + "wc"}},
        {"echo \"$(cat <<-EOF\n\tx)\n\tEOF\n)\"", {"echo", "$(cat <<EOF\n\tx)\n\tEOF\n)", S + "cat <<-EOF\n\tx)\n\tEOF\n"}},
    };
    for (const TokenCase& c : marked) EXPECT_EQ(split_shell_tokens_marked(c.command), c.tokens) << c.command;
}

// Words read as bash reads them, where a looser reading hid the command after them.
TEST(ShellTokens, CommentsArithmeticAndSubstitutionsAsBashReadsThem) {
    const std::vector<TokenCase> cases = {
        // "#" starts a comment only at the start of a word.
        {"echo ''# ; git commit", {"echo", "#", ";", "git", "commit"}},
        {"echo x''#y \"\"#z # c", {"echo", "x#y", "#z"}},
        // "<<" inside arithmetic is a shift, not a here-document.
        {"echo $((1<<2))\ngit commit", {"echo", "$((1<<2))", ";", "git", "commit"}},
        {"echo \"$((1<<2)) $[3<<1]\"\ngit commit", {"echo", "$((1<<2)) $[3<<1]", ";", "git", "commit"}},
        {"((x <<= 1)); git commit", {"(", "(", "x", "<<=", "1", ")", ")", ";", "git", "commit"}},
        {"echo \"$(echo $((1<<2)))\"\ngit commit", {"echo", "$(echo $((1<<2)))", ";", "git", "commit"}},
        // A substitution stays in its word, quoted or not.
        {"$(git --exec-path)/git-commit -m x", {"$(git --exec-path)/git-commit", "-m", "x"}},
        {"echo `git rev-parse HEAD`x y", {"echo", "`git rev-parse HEAD`x", "y"}},
        {"echo $(echo ')' \"(\")", {"echo", "$(echo ')' \"(\")"}},
    };
    for (const TokenCase& c : cases) EXPECT_EQ(split_shell_tokens(c.command), c.tokens) << c.command;
}

// Where the commits of a line land, and the commands only a shell run could name.
TEST(ShellParse, FollowsWhereEachCommandRuns) {
    testing::ScopedEnv home("HOME", "/home/u");
    const std::vector<std::pair<const char*, const char*>> cases = {
        // A cd that may fail: the commands after the next separator that runs them anyway may run where the
        // line was.
        {"cd build; git commit -m x", "[commit | -m x | dir=build or -]"},
        {"cd /nowhere || true; git commit", "[commit | | dir=/nowhere or -]"},
        {"cd a || exit 1; git commit", "[commit | | dir=a]"},
        {"cd a && git add . ; git commit", "[add | . | dir=a][commit | | dir=a or -]"},
        {"cd a && git log | git commit -F -", "[log | | dir=a diverted][commit | -F - | dir=a]"},
        {"cd a & git push", "[push | | dir=a or -]"},
        {"cd a; cd b && git commit", "[commit | | dir=a/b or b]"},
        {"cd a; cd /b; git -C c commit", "[commit | | dir=/b/c or a/c c]"},
        {"cd a; cd $X; git push", "[push | | dir=a unresolved or a -]"},
        {"cd a; (cd b; git push); git push", "[push | | dir=a/b or b a -][push | | dir=a or -]"},
        {"cd ''; git push", "[push | | dir=-]"},
        {"(cd ../other && git commit -m y); git commit -m x", "[commit | -m y | dir=../other][commit | -m x | dir=-]"},
        // Each cd that may fail doubles the places; past sixteen the directory counts as unknown.
        {"cd a; cd b; cd c; cd d; git push",
         "[push | | dir=a/b/c/d or b/c/d a/c/d c/d a/b/d b/d a/d d a/b/c b/c a/c c a/b b a -]"},
        {"cd a; cd b; cd c; cd d; cd e; git push",
         "[push | | dir=a/b/c/d/e unresolved or b/c/d/e a/c/d/e c/d/e a/b/d/e b/d/e a/d/e d/e a/b/c/e b/c/e a/c/e c/e "
         "a/b/e b/e a/e e a/b/c/d]"},
        // The repository git is told to use.
        {"git -C '' commit", "[commit | | dir=-]"},
        {"git --git-dir=r/.git --work-tree=r commit", "[commit | | dir=r]"},
        {"git --git-dir r/.git/ commit", "[commit | | dir=r]"},
        {"git -C s --git-dir=.git commit", "[commit | | dir=s]"},
        {"git --git-dir=/x/bare.git --work-tree=w commit", "[commit | | dir=w]"},
        {"git --git-dir=/x/bare.git commit", "[commit | | dir=- unresolved]"},
        {"git --git-dir=$G commit", "[commit | | dir=- unresolved]"},
        {"GIT_DIR=r/.git GIT_WORK_TREE=r git commit", "[commit | | dir=r]"},
        {"env GIT_DIR=/r/.git git commit", "[commit | | dir=/r]"},
        {"GIT_DIR=r/.git; git commit", "[commit | | dir=-]"},
        {"export GIT_DIR=/r/.git; git commit; (git push)", "[commit | | dir=/r][push | | dir=/r]"},
        {"(export GIT_DIR=/r/.git); git push", "[push | | dir=-]"},
        // git's dashed programs and quoted subcommands.
        {"/usr/lib/git-core/git-commit -m x", "[commit | -m x | dir=-]"},
        {"\"$(git --exec-path)/git-commit\" -m x", "[commit | -m x | dir=-]"},
        {"git-lfs push", ""},
        {"git $'commit' -m x", "[commit | -m x | dir=-]"},
        // Only a shell run knows these.
        {"c=commit; git $c -m x", "[$c | -m x | dir=- command-unresolved]"},
        {"git \"$(echo commit)\"", "[$(echo commit) | | dir=- command-unresolved]"},
        {"G=git; $G commit -m x", "[ | commit -m x | dir=- command-unresolved]"},
        {"$(command -v git) commit", "[ | commit | dir=- command-unresolved]"},
        {"`which git` push", "[ | push | dir=- command-unresolved]"},
        {"$SUDO git commit", "[commit | | dir=-]"},
        {"$EDITOR notes.txt; $(which git) status", "[ | notes.txt | dir=- command-unresolved][ | status | dir=- command-unresolved]"},
        {"bash <<< 'git commit -m x'", "[ | bash | dir=- command-unresolved]"},
        {"echo 'git commit -m x' | sudo bash -s", "[ | bash -s | dir=- command-unresolved]"},
        {"cat <<EOF | sh\ngit push\nEOF", "[ | sh | dir=- command-unresolved]"},
        {"echo ls | bash", ""},
        {"bash script.sh; git log", "[log | | dir=-]"},
    };
    for (const auto& [command, want] : cases) EXPECT_EQ(show(parse_shell_command(command)), want) << command;
}

// What a line runs that only a shell run could tell: a record only a run could name, kept when the line
// names git (quoted or not, anywhere); commands inside substitutions read as the subshells they run in.
TEST(ShellParse, ReadsTheLineWholeOrSaysWhereItStops) {
    testing::ScopedEnv home("HOME", "/home/u");
    const std::string deep = [] {
        std::string line;
        for (int k = 0; k < 12; ++k) line += "echo \"$(";
        return line + "git commit -m x";
    }();
    const std::vector<std::pair<std::string, const char*>> cases = {
        // Text handed to eval, a shell, xargs, env -S, an interpreter or an alias, as the tokenizer reads it.
        {"eval\t\"git commit -m x\"", "[ | eval git commit -m x | dir=- command-unresolved]"},
        {"bash -c $'git commit -m x'", "[ | bash -c git commit -m x | dir=- command-unresolved]"},
        {"C='git commit'; sh -c \"$C\"", "[ | sh -c $C | dir=- command-unresolved]"},
        {"echo commit -m x | xargs git", "[ | xargs git | dir=- command-unresolved]"},
        {"env -S 'git commit -m x'", "[ | env -S git commit -m x | dir=- command-unresolved]"},
        {"perl -e 'system(\"git commit -m x\")'", "[ | perl -e system(\"git commit -m x\") | dir=- command-unresolved]"},
        {"python3 - <<EOF\nimport os\nEOF\ngit status", "[ | python3 - | dir=- command-unresolved][status | | dir=-]"},
        {"alias g=git; g commit -m x", "[ | alias g=git | dir=- command-unresolved]"},
        {"git rebase -x 'git commit --amend' HEAD~2", "[rebase | -x git commit --amend HEAD~2 | dir=- command-unresolved]"},
        {"git rebase -ix 'git push' HEAD~2", "[rebase | -ix git push HEAD~2 | dir=- command-unresolved]"},
        {"git rebase --ex='git push' main", "[rebase | --ex=git push main | dir=- command-unresolved]"},
        // A program or subcommand made by a variable, a substitution, a glob or a brace.
        {"X='git commit -m x'; $X", "[ | | dir=- command-unresolved]"},
        {"git com{mit,} -m x", "[com{mit,} | -m x | dir=- command-unresolved]"},
        {"g?t commit -m x && git log", "[ | commit -m x | dir=- command-unresolved][log | | dir=-]"},
        {"{git,commit,-m,x}", "[ | | dir=- command-unresolved]"},
        {"sudo -u $U $G commit; git status", "[ | $G commit | dir=- command-unresolved][status | | dir=-]"},
        {"if true; then $G commit; fi; git status", "[ | commit | dir=- command-unresolved][status | | dir=-]"},
        // An alias or configuration the line itself writes.
        {"git config alias.ci commit && git ci -m x", "[config | alias.ci commit | dir=- command-unresolved][ci | -m x | dir=-]"},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.ci GIT_CONFIG_VALUE_0=commit git ci", "[ci | | dir=- command-unresolved]"},
        {"git --config-env=alias.ci=C ci; git status", "[ci | | dir=- command-unresolved][status | | dir=-]"},
        // Substitutions are read: their commands come first, in the directory of the command around them.
        {"git update-ref HEAD $(git commit-tree $(git write-tree) -p HEAD -m x)",
         "[write-tree | | dir=-][commit-tree | $(git write-tree) -p HEAD -m x | dir=-]"
         "[update-ref | HEAD $(git commit-tree $(git write-tree) -p HEAD -m x) | dir=-]"},
        {"cd r && echo \"`git $c`\"", "[$c | | dir=r command-unresolved]"},
        {"git commit -m \"$(cat <<'EOF'\nfix the git push retry\nEOF\n)\"",
         "[commit | -m $(cat <<EOF\nfix the git push retry\nEOF\n) | dir=-]"},
        {"cd \"$(git rev-parse --show-toplevel)\" && git commit", "[rev-parse | --show-toplevel | dir=-][commit | | dir=- unresolved]"},
        {"$(git rev-parse --show-toplevel)/run.sh && git status", "[rev-parse | --show-toplevel | dir=-][status | | dir=-]"},
        {deep, "[ | | dir=- command-unresolved]"},
        // Words made by read or a changed IFS are not known.
        {"d=/a; read d; cd $d && git push", "[push | | dir=- unresolved]"},
        {"d=/a; IFS=/; cd $d && git push", "[push | | dir=- unresolved]"},
        {"d=/a; for d in x; do cd $d && git push; done", "[push | | dir=- unresolved]"},
        // A line that names no git stays without records; read-only text and data stay as they are.
        {"$DOCKER push registry/img", ""},
        {"$MAKE revert", ""},
        {"$HG commit -m x", ""},
        {"eval \"$(ssh-agent -s)\"; bash -c \"$CMD\"", ""},
        {"git log | awk '{print $1}' | python3 tally.py", "[log | | dir=- diverted]"},
        {"if [ -n \"$X\" ]; then git status; fi", "[status | | dir=-]"},
        {"cat .git/config; $EDITOR test_git.py", ""},
    };
    for (const auto& [command, want] : cases) EXPECT_EQ(show(parse_shell_command(command)), want) << command;
    // A shell alias is run by git: what it leaves to a run stays, whatever it names.
    EXPECT_EQ(show(parse_shell_command("$X commit", true)), "[ | commit | dir=- command-unresolved]");
}

// A line of many relative cds: each directory text stays under the system's path limit (past it the
// directory is unknown), so the records hold a bounded text however long the line.
TEST(ShellParse, ManyCdsStayBounded) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "cd sub; git push\n";
    const auto records = parse_shell_command(line);
    ASSERT_EQ(records.size(), 20000u);
    EXPECT_EQ(records[2].dir, std::optional<std::string>("sub/sub/sub"));
    EXPECT_FALSE(records[2].dir_unresolved);
    EXPECT_TRUE(records.back().dir_unresolved);
    size_t longest = 0;
    for (const ShellCommand& r : records) {
        longest = std::max(longest, r.dir ? r.dir->size() : 0);
        for (const auto& o : r.other_dirs) longest = std::max(longest, o ? o->size() : 0);
    }
    EXPECT_LT(longest, 4096u);
}

// A command of many programs that run a text, or of many substitutions, reads in one pass over its words and
// keeps one record of what only a run could name.
TEST(ShellParse, ManyRunnersAndSubstitutionsStayBounded) {
    std::string evals;
    for (int i = 0; i < 100000; ++i) evals += "eval xargs $X ";
    const auto records = parse_shell_command(evals + "git commit");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].command_unresolved);
    EXPECT_LE(records[0].args.size(), 17u);
    EXPECT_EQ(records[1].name, "commit");
    std::string substitutions = "git status";
    for (int i = 0; i < 20000; ++i) substitutions += " \"$(echo " + std::to_string(i) + ")\"";
    EXPECT_EQ(parse_shell_command(substitutions).size(), 1u);
}

TEST(ShellParse, TildeFollowsHome) {
    {
        testing::ScopedEnv home("HOME", std::nullopt);
        const auto got = parse_shell_command("cd ~/w && git push");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].dir_unresolved);
        EXPECT_EQ(expand_tilde("~/w"), "~/w");
    }
    testing::ScopedEnv home("HOME", "///");
    EXPECT_EQ(expand_tilde("~"), "/");
    EXPECT_EQ(expand_tilde("~/w"), "/w");
    EXPECT_EQ(expand_tilde("~user/w"), "~user/w");
    EXPECT_EQ(join_command_dir(std::string("a//"), "b"), "a/b");
    EXPECT_EQ(join_command_dir(std::nullopt, "b"), "b");
    EXPECT_EQ(join_command_dir(std::string("a"), "/b"), "/b");
}

TEST(ShellParse, VariableExpansion) {
    ShellVariables vars;
    vars.insert_or_assign("A", "x");
    EXPECT_EQ(expand_shell_variables("$A/${A}/$B/${A/$", vars), "x/x/$B/${A/$");
    EXPECT_EQ(expand_shell_variables("$$A", vars), "$x");
}

std::string describe(const std::optional<ClassifiedCommand>& c) {
    if (!c) return "none";
    std::string out = "dir=" + c->dir.value_or("-") + " ";
    if (const auto* t = std::get_if<CommitTarget>(&c->target)) {
        out += std::string("commit amend=") + (t->amend ? "1" : "0") + " index_only=" + (t->index_only ? "1" : "0");
    } else if (const auto* t = std::get_if<PrTarget>(&c->target)) {
        out += "pr base=" + t->base.value_or("-") + " head=" + t->head.value_or("-");
    } else if (const auto* t = std::get_if<InspectTarget>(&c->target)) {
        out += std::string("inspect staged=") + (t->staged ? "1" : "0");
    } else {
        out += "landed";
    }
    return out;
}

TEST(GitClassify, BeforeTheToolRuns) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"git commit -m 'fix'", "dir=- commit amend=0 index_only=1"},
        {"git commit --amend --no-edit", "dir=- commit amend=1 index_only=1"},
        {"git commit -am 'fix'", "dir=- commit amend=0 index_only=0"},
        {"git commit -a -m x", "dir=- commit amend=0 index_only=0"},
        {"git commit --all -m x", "dir=- commit amend=0 index_only=0"},
        {"git commit -i x.rs -m y", "dir=- commit amend=0 index_only=0"},
        {"git commit --only -m x", "dir=- commit amend=0 index_only=0"},
        {"git commit -m 'x' src/a.rs", "dir=- commit amend=0 index_only=0"},
        {"git commit -m x -- src/a.rs", "dir=- commit amend=0 index_only=0"},
        {"git commit --pathspec-from-file=list", "dir=- commit amend=0 index_only=0"},
        {"git commit -m '-a'", "dir=- commit amend=0 index_only=1"},
        {"git commit -S -a -m x", "dir=- commit amend=0 index_only=0"},
        {"git add . && git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"git stash && git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"git commit -m x && git add .", "dir=- commit amend=0 index_only=1"},
        {"cd $X && git add . ; cd /r && git commit -m x", "dir=/r commit amend=0 index_only=1"},
        {"cd r && git commit -m x", "dir=r commit amend=0 index_only=1"},
        {"git commit --dry-run", "none"},
        {"git push", "none"},
        {"git merge x", "none"},
        {"gh pr create --base main --head me:feature", "dir=- pr base=main head=feature"},
        {"gh pr create -Bmain", "dir=- pr base=main head=-"},
        {"gh pr create --base", "dir=- pr base=- head=-"},
        {"gh pr create --base=dev -H x", "dir=- pr base=dev head=x"},
        {"gh pr list", "none"},
        {"git diff", "none"},
    };
    for (const auto& [command, want] : cases) {
        EXPECT_EQ(describe(classify_git_command(false, command)), want) << command;
    }
}

TEST(GitClassify, AfterTheToolRan) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"git diff", "dir=- inspect staged=0"},
        {"git diff --cached", "dir=- inspect staged=1"},
        {"git diff --staged HEAD", "dir=- inspect staged=1"},
        {"git diff --stat", "none"},
        {"git diff --stat=200", "none"},
        {"git diff --stat -p", "dir=- inspect staged=0"},
        {"git diff --stat --patch", "dir=- inspect staged=0"},
        {"git diff HEAD", "dir=- inspect staged=0"},
        {"git diff src/", "dir=- inspect staged=0"},
        {"git diff ./README.md", "dir=- inspect staged=0"},
        {"git diff -- README.md", "dir=- inspect staged=0"},
        {"git diff main", "none"},
        {"git diff README.md", "none"},
        {"git diff HEAD~1", "none"},
        {"git diff a..b", "none"},
        {"git diff a b", "none"},
        {"git diff | less", "none"},
        {"git diff > d.txt", "none"},
        {"git status", "dir=- inspect staged=0"},
        {"git status && git diff --cached", "dir=- inspect staged=1"},
        {"git status | head", "none"},
        {"cd $X && git diff", "none"},
        {"git commit -m x", "none"},
    };
    for (const auto& [command, want] : cases) {
        EXPECT_EQ(describe(classify_git_command(true, command)), want) << command;
    }
}

// Repository aliases of a stand-in configuration: the aliases of each directory, and the questions asked.
struct AliasConfig {
    std::map<std::string, std::map<std::string, std::string>> by_dir;
    std::vector<std::string> asked;

    RepositoryAlias lookup() {
        return [this](const std::string& dir, const std::string& name) -> std::optional<std::string> {
            asked.push_back(dir + " " + name);
            const auto d = by_dir.find(dir);
            if (d == by_dir.end()) return std::nullopt;
            const auto a = d->second.find(name);
            return a == d->second.end() ? std::nullopt : std::optional<std::string>(a->second);
        };
    }
};

// The command line read under a token that never stops.
CommandLine read_line(std::string_view command, const std::optional<std::string>& cwd, const RepositoryAlias& alias) {
    StopToken never(ResourceLimits::unlimited(), StopBounds{}, nullptr);
    return read_command_line(never, command, cwd, alias);
}

TEST(GitAliases, ReadAsTheCommandsTheyStandFor) {
    AliasConfig config;
    config.by_dir["/w"] = {{"ci", "commit -a"},
                           {"co", "ci"},
                           {"loop-a", "loop-b"},
                           {"loop-b", "loop-a"},
                           {"status", "commit -a"},
                           {"np", "--no-pager commit"},
                           {"sc", "!git commit"},
                           {"sneak", "!echo $(git commit -qm x)"},
                           {"empty", ""}};
    config.by_dir["/w/r"] = {{"ci", "push"}, {"up", "!cd sub && git push origin"}};
    // A chain longer than the hook follows.
    for (int k = 0; k < 20; ++k) config.by_dir["/w"]["chain-" + std::to_string(k)] = "chain-" + std::to_string(k + 1);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"git -c alias.ci=commit ci -am x", "[commit | -am x | dir=-]"},
        {"git -c Alias.CI=commit CI -m x", "[commit | -m x | dir=-]"},
        {"git -c alias.ci=log -c alias.ci=commit ci", "[commit | | dir=-]"},
        {"git ci -m x", "[commit | -a -m x | dir=-]"},
        {"git co -m x", "[commit | -a -m x | dir=-]"},
        {"git -C r ci", "[push | | dir=r]"},
        {"cd r && git ci > log", "[push | | dir=r diverted]"},
        {"git np", "[commit | | dir=-]"},
        // git's own commands win over an alias of the same name; an unknown name stays as written.
        {"git status", "[status | | dir=-]"},
        {"git nothing -x", "[nothing | -x | dir=-]"},
        {"git empty", "[empty | | dir=-]"},
        {"git loop-a", "[loop-a | | dir=-]"},
        {"git chain-0", "[chain-16 | | dir=- command-unresolved]"},
        // A shell alias is read as a shell command line, with the arguments after it.
        {"git sc -am 'it'\\''s'", "[commit | -am it's | dir=-]"},
        {"git -C r up main", "[push | origin main | dir=r/sub]"},
        {"git -c alias.x=commit -c 'alias.y=!git x -a' y", "[commit | -a | dir=-]"},
        {"cd $X && git ci", "[ci | | dir=- unresolved command-unresolved]"},
        {"gh ci", "[gh ci | | dir=-]"},
    };
    for (const auto& [command, want] : cases) {
        EXPECT_EQ(show(read_line(command, std::string("/w"), config.lookup()).records), want) << command;
    }
    // Without a directory only the command line's aliases are known: another name is not followed.
    EXPECT_EQ(show(read_line("git ci; git -c alias.ci=push ci", std::nullopt, config.lookup()).records),
              "[ci | | dir=- command-unresolved][push | | dir=-]");

    const CommandLine sneak = read_line("git sneak", std::string("/w"), config.lookup());
    EXPECT_EQ(sneak.shell_alias_text, "echo $(git commit -qm x)\n");
    EXPECT_TRUE(has_unsupported_shell_syntax(sneak.shell_alias_text));
    EXPECT_TRUE(sneak.lands());
    EXPECT_FALSE(read_line("git status; git nothing", std::string("/w"), config.lookup()).lands());
    EXPECT_TRUE(read_line("git co", std::string("/w"), config.lookup()).lands());

    // Each directory and name is asked once; git's own commands are never asked.
    config.asked.clear();
    (void)read_line("git co; git co; git ci; git -C r ci; git -C /w/ ci; git status; git push", std::string("/w"),
                            config.lookup());
    EXPECT_EQ(config.asked, (std::vector<std::string>{"/w co", "/w ci", "/w/r ci", "/w/ ci"}));
}

TEST(GitAliases, ClassifiedAsTheCommandsTheyStandFor) {
    AliasConfig config;
    config.by_dir["/w"] = {{"ci", "commit"}, {"sc", "!git add . && git commit"}};
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"git ci -am x", "dir=- commit amend=0 index_only=0"},
        {"git ci -m x", "dir=- commit amend=0 index_only=1"},
        {"git -c alias.ci=commit ci -am x", "dir=- commit amend=0 index_only=0"},
        {"git sc -m x", "dir=- commit amend=0 index_only=0"},
    };
    for (const auto& [command, want] : cases) {
        const auto line = read_line(command, std::string("/w"), config.lookup());
        EXPECT_EQ(describe(classify_git_records(false, line.records)), want) << command;
    }
}

TEST(GitClassify, CommandsThatCommitTheIndex) {
    const std::vector<std::pair<const char*, size_t>> cases = {
        {"git merge --continue", 1},
        {"GIT_EDITOR=true git cherry-pick --cont", 1},
        {"git revert --continue; git rebase --continue", 2},
        {"git am -r", 1},
        {"git am --resolved", 1},
        {"git merge --co", 0},
        {"git merge feature", 0},
        {"git commit-tree T -m x", 0},
        {"git update-ref HEAD $(git commit-tree T -p HEAD -m x)", 1},
        {"git commit -m x", 0},
    };
    for (const auto& [command, want] : cases) {
        const auto records = parse_shell_command(command);
        EXPECT_EQ(index_commit_records(records).size(), want) << command;
    }
}

TEST(GitClassify, ArgumentReaders) {
    EXPECT_TRUE(option_takes_value("-am"));
    EXPECT_TRUE(option_takes_value("--author"));
    EXPECT_FALSE(option_takes_value("-a"));
    EXPECT_FALSE(option_takes_value("--amend"));
    EXPECT_FALSE(option_takes_value("-a5m"));
}

TEST(LandingMentions, WordsAndUnsupportedRegions) {
    const std::vector<std::tuple<const char*, bool, bool>> cases = {
        // text, mentions a landing git command, has unsupported syntax
        {"git commit -m x", true, false},
        {"git push origin main", true, false},
        {"git cherry-pick abc", true, false},
        {"git log", false, false},
        {"git-push", false, false},
        {"echo push", false, false},
        {"echo git && ls merge", true, false},
        {"echo commit; git log", true, false},
        {"git, push", true, false},
        {"echo $(git push)", true, true},
        {"eval git push", true, true},
        {"bash -c 'git push'", true, true},
        {"sh -lc 'cd r && git commit -m x'", true, true},
        {"X=`git commit -m y`", true, true},
        {"echo $(git rev-parse HEAD)", false, false},
        {"eval $CMD", false, false},
        {"bash -c 'ls'", false, false},
        {"git commit -m \"$(cat <<'EOF'\nfix the git push retry\nEOF\n)\"", true, true},
        {"(cd sub && git push)", true, false},
        {"medieval git push", true, true},
        {"echo $(ls $(git push", true, true},
        {"", false, false},
    };
    for (const auto& [text, mentions, unsupported] : cases) {
        EXPECT_EQ(mentions_landing_git_command(text), mentions) << text;
        EXPECT_EQ(has_unsupported_shell_syntax(text), unsupported) << text;
    }
}

TEST(LandingMentions, NamesGit) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"git", true},           {"/usr/bin/git status", true}, {"git-commit -m x", true}, {"'git' x", true},
        {"$(git", true},         {"\xc3\xa9 git", true},        {"a;git;b", true},         {".git/config", false},
        {"test_git.py", false},  {"legit", false},             {"gitx", false},           {"GIT", false},
        {"xgit-y", false},       {"git.", false},              {"", false},               {"\xc3\xa9git", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(names_git(text), want) << text;
}

// The region scan as a direct reading: each region found by its own walk and searched on its own. The
// one-pass scan must answer as it does.
namespace direct {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t substitution_end(std::string_view text, size_t open) {
    int depth = 1;
    for (size_t k = open + 1; k < text.size(); ++k) {
        if (text[k] == '(') ++depth;
        else if (text[k] == ')' && --depth == 0) return k;
    }
    return text.size();
}

std::optional<size_t> dash_c_script(std::string_view text, size_t p) {
    if (!blank(text[p]) || p + 1 >= text.size() || text[p + 1] != '-') return std::nullopt;
    size_t k = p + 2;
    while (k < text.size() && letter(text[k])) ++k;
    if (k == p + 2 || text[k - 1] != 'c') return std::nullopt;
    if (k >= text.size() || !blank(text[k])) return std::nullopt;
    if (k + 1 >= text.size() || (text[k + 1] != '\'' && text[k + 1] != '"')) return std::nullopt;
    return k + 1;
}

bool has_unsupported_shell_syntax(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> regions;
    for (size_t p = 0; p < text.size();) {
        if (text.compare(p, 2, "$(") == 0) {
            regions.emplace_back(p, substitution_end(text, p + 1));
        } else if (text[p] == '`') {
            const size_t close = text.find('`', p + 1);
            regions.emplace_back(p, close == std::string_view::npos ? text.size() : close);
            p = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        } else if (text.compare(p, 5, "eval ") == 0 && text.size() - p > 4) {
            const size_t end = text.find_first_of("\n&;|", p + 1);
            regions.emplace_back(p, end == std::string_view::npos ? text.size() : end);
        } else if (auto quote = dash_c_script(text, p)) {
            const size_t close = text.find(text[*quote], *quote + 1);
            regions.emplace_back(p, close == std::string_view::npos ? text.size() : close);
        }
        ++p;
    }
    for (const auto& [start, end] : regions)
        if (mentions_landing_git_command(text.substr(start, end - start))) return true;
    return false;
}

}  // namespace direct

TEST(LandingMentions, OnePassScanAgreesWithTheDirectReading) {
    const std::vector<std::string> pieces = {"$(", "(", ")", "`", "eval ", "eval", " -c '", " -lc \"", "'", "\"",
                                             "git", "push", "commit", "cherry-pick", " ", "\n", ";", "|", "x", "-",
                                             "\xc3\xa9", "\xff", "medi"};
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t n = random() % 24;
        for (size_t i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
        ASSERT_EQ(has_unsupported_shell_syntax(text), direct::has_unsupported_shell_syntax(text)) << text;
    }
}

// Deeply nested substitutions and long runs of "eval" answer in one pass over the text (the direct reading
// walks each region to its end: quadratic in the nesting).
TEST(LandingMentions, NestingDoesNotMultiplyTheWork) {
    std::string nested;
    for (int i = 0; i < 200000; ++i) nested += "\"$(";
    EXPECT_FALSE(has_unsupported_shell_syntax(nested));
    EXPECT_TRUE(has_unsupported_shell_syntax(nested + "git push"));
    std::string evals;
    for (int i = 0; i < 200000; ++i) evals += "eval ";
    EXPECT_TRUE(has_unsupported_shell_syntax(evals + "git commit"));
}

}  // namespace
}  // namespace shell_test
}  // namespace quarvel::hook
