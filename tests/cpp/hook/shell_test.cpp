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
#include "hook/git_options.hpp"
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
        {"git diff>out", {"git", "diff", M}},
        {"$(git push)", {"$(git push)"}},
        {"(cd a)", {"(", "cd", "a", ")"}},
        {"echo \"a $(git rev-parse (x)) b\"", {"echo", "a $(git rev-parse (x)) b"}},
        {"git commit -m \"$(cat <<'EOF'\nfix: handle (x)\nEOF\n)\"",
         {"git", "commit", "-m", "$(cat <<EOF\nfix: handle (x)\nEOF\n)"}},
        {"echo \"a\\\"b\\$c\\d\"", {"echo", "a\"b$c\\d"}},
        {"echo 'unclosed", {"echo", "unclosed"}},
        {"echo > \"a b\" x", {"echo", M, "x"}},
        // Only space and tab are blanks: a no-break space is part of its word.
        {"\xc3\xa9t\xc3\xa9 a\xc2\xa0" "b", {"\xc3\xa9t\xc3\xa9", "a\xc2\xa0" "b"}},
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
        {"export A=1 B=/b && cd $B && git push", {rec("push", {}, "/b")}},
        {"cd ~/w && git push", {rec("push", {}, "/home/u/w")}},
        {"cd && git push", {rec("push", {}, "/home/u")}},
        {"cd a && cd b && git push", {rec("push", {}, "a/b")}},
        {"cd a; cd /c; git push", {rec("push", {}, "/c")}},
        {"cd $X; cd /c; git push", {rec("push", {}, "/c")}},
        {"cd $X; cd rel; git push", {rec("push", {}, std::nullopt, false, true)}},
        {"git -C /r -c user.name=x commit", {rec("commit", {}, "/r")}},
        {"git -C $R status", {rec("status", {}, std::nullopt, false, true)}},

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
    const std::string W(WRITE_MARKER);
    const std::string U(UNREAD_MARKER);
    const std::vector<TokenCase> marked = {
        {"git -C '' commit", {"git", "-C", E, "commit"}},
        {"git commit -m \"\" $''", {"git", "commit", "-m", E, E}},
        {"bash <<< 'git push'", {"bash", U + "<<<", H + "git push"}},
        {"sh <<EOF\ngit push\nEOF\nls", {"sh", H + "git push\n", ";", "ls"}},
        {"git diff > out", {"git", "diff", W + "out", M}},
        // Each command substitution after the word that holds it, with its command text as written.
        {"echo \"a $(git log) b\" `ls -a`", {"echo", "a $(git log) b", S + "git log", "`ls -a`", S + "ls -a"}},
        {"x=$(a $(b))/c", {"x=$(a $(b))/c", S + "a $(b)"}},
        {"echo `echo \\`b\\``", {"echo", "`echo \\`b\\``", S + "echo `b`"}},
        {"cat <(git log) >(wc)", {"cat", U + "<(git log)", "<(git log)", S + "git log", U + ">(wc)", ">(wc)", S + "wc"}},
        {"echo \"$(cat <<-EOF\n\tx)\n\tEOF\n)\"", {"echo", "$(cat <<EOF\n\tx)\n\tEOF\n)", S + "cat <<-EOF\n\tx)\n\tEOF\n"}},
    };
    for (const TokenCase& c : marked) EXPECT_EQ(read_shell_words(c.command).tokens, c.tokens) << c.command;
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
        {"((x <<= 1)); git commit", {";", "git", "commit"}},
        {"echo \"$(echo $((1<<2)))\"\ngit commit", {"echo", "$(echo $((1<<2)))", ";", "git", "commit"}},
        // A substitution stays in its word, quoted or not.
        {"$(git --exec-path)/git-commit -m x", {"$(git --exec-path)/git-commit", "-m", "x"}},
        {"echo `git rev-parse HEAD`x y", {"echo", "`git rev-parse HEAD`x", "y"}},
        {"echo $(echo ')' \"(\")", {"echo", "$(echo ')' \"(\")"}},
    };
    for (const TokenCase& c : cases) EXPECT_EQ(split_shell_tokens(c.command), c.tokens) << c.command;
}

// What bash reads otherwise than a looser reader would, read as bash reads it, and every construct outside
// the syntax the reader models exactly marked where it stands: the words after it are still read.
TEST(ShellTokens, WhatTheReaderDoesNotModelIsMarked) {
    const std::string H(HERE_INPUT_MARKER);
    const std::string S(SUBSTITUTION_MARKER);
    const std::string W(WRITE_MARKER);
    const std::string U(UNREAD_MARKER);
    const std::string C(UNREAD_CODE_MARKER);
    const std::vector<TokenCase> cases = {
        // Only space and tab are blanks: a vertical tab or a no-break space is part of its word, so "#"
        // after it is no comment.
        {"echo x\v#; git commit", {"echo", U + "x\v#", "x\v#", ";", "git", "commit"}},
        {"x=a\xc2\xa0" "b", {U + "x=a\xc2\xa0" "b", "x=a\xc2\xa0" "b"}},
        // A parameter expansion with an operator, an arithmetic expression or command: read whole.
        {"echo ${x:- #}; git commit", {"echo", U + "${x:- #}", "${x:- #}", ";", "git", "commit"}},
        {"(( 1 #)); git commit", {U + "(( 1 #))", ";", "git", "commit"}},
        {"echo $((1<<2)) $[x] ${x@P}", {"echo", U + "$((1<<2))", "$((1<<2))", C + "$[x]", "$[x]", C + "${x@P}", "${x@P}"}},
        {"echo $(( $(git add .) ))", {"echo", C + "$(( $(git add .) ))", "$(( $(git add .) ))", S + "git add ."}},
        // Here-documents: a carriage return, a quoted "$'…'" delimiter, an unquoted body that expands.
        {"cat <<EOF\r\nhi\r\nEOF\r\ngit commit\r\n",
         {"cat", H + "hi\r\n", U + "<<EOF\r", ";", "git", U + "commit\r", "commit\r", ";"}},
        {"cat <<$'EOF'\nx\nEOF\ngit commit", {"cat", H + "x\n", U + "<<EOF", ";", "git", "commit"}},
        {"cat <<EOF\n$(git add .)\nEOF\ngit commit", {"cat", H + "$(git add .)\n", U + "<<EOF", S + "git add .", ";", "git", "commit"}},
        {"cat <<'EOF'\n$(git add .)\nEOF\ngit commit", {"cat", H + "$(git add .)\n", ";", "git", "commit"}},
        // A redirection's target is a word of its own, its substitutions read; one that expands is marked.
        {"cat > $(git add .) x", {"cat", U + "$(git add .)", W + "$(git add .)", M, S + "git add .", "x"}},
        {"[[ a < $(git add .) ]]", {"[[", "a", U + "$(git add .)", S + "git add .", "]]"}},
        {"git log 2>&1 >.git/x", {"git", "log", W + ".git/x", M}},
        // A here-string is marked, its text the command's input; a process substitution is read.
        {"git update-ref --stdin <<< \"$(git add .)\"", {"git", "update-ref", "--stdin", U + "<<<", H + "$(git add .)", S + "git add ."}},
        {"echo x<(git add .)", {"echo", U + "x<(git add .)", "x<(git add .)", S + "git add ."}},
        // An extended glob stays one word; a function definition is marked.
        {"git @(commit) -qm x", {"git", "@(commit)", "-qm", "x"}},
        {"f() { git add .; }", {"f", U + "()", "(", ")", "{", "git", "add", ".", ";", "}"}},
    };
    for (const TokenCase& c : cases) EXPECT_EQ(read_shell_words(c.command).tokens, c.tokens) << c.command;
    // A NUL is dropped, as bash drops it from its input (a host that feeds bash through a pipe).
    EXPECT_EQ(read_shell_words(std::string_view("g\0it commit", 11)).tokens, (Tokens{U + "git", "git", "commit"}));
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
        {"git-lfs push", "[lfs | push | dir=-]"},
        {"git $'commit' -m x", "[commit | -m x | dir=-]"},
        // Only a shell run knows these.
        {"c=commit; git $c -m x", "[$c | -m x | dir=- command-unresolved]"},
        {"git \"$(echo commit)\"", "[$(echo commit) | | dir=- command-unresolved]"},
        {"G=git; $G commit -m x", "[ | commit -m x | dir=- command-unresolved]"},
        {"$(command -v git) commit", "[ | commit | dir=- command-unresolved]"},
        {"`which git` push", "[ | push | dir=- command-unresolved]"},
        {"$SUDO git commit", "[ | git commit | dir=- command-unresolved][commit | | dir=-]"},
        {"$EDITOR notes.txt; $(which git) status", "[ | notes.txt | dir=- command-unresolved][ | status | dir=- command-unresolved]"},
        {"bash <<< 'git commit -m x'", "[ | bash | dir=- command-unresolved]"},
        {"echo 'git commit -m x' | sudo bash -s", "[ | sudo bash -s | dir=- command-unresolved]"},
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
        // A program or subcommand made by a variable, a substitution, a glob or a brace.
        {"X='git commit -m x'; $X", "[ | | dir=- command-unresolved]"},
        {"git com{mit,} -m x", "[com{mit,} | -m x | dir=- command-unresolved]"},
        {"g?t commit -m x && git log", "[ | commit -m x | dir=- command-unresolved][log | | dir=-]"},
        {"{git,commit,-m,x}", "[ | | dir=- command-unresolved]"},
        {"sudo -u $U $G commit; git status", "[ | sudo -u $U $G commit | dir=- command-unresolved][status | | dir=-]"},
        // Compound commands are outside the syntax read exactly; the commands in them are read all the same.
        {"if true; then $G commit; fi; git status",
         "[ | if | dir=- command-unresolved][ | then | dir=- command-unresolved][ | fi | dir=- command-unresolved]"
         "[status | | dir=-]"},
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
        {"d=/a; for d in x; do cd $d && git push; done",
         "[ | for | dir=- command-unresolved][ | do | dir=- command-unresolved][push | | dir=- unresolved]"
         "[ | done | dir=- unresolved or - command-unresolved]"},
        // A line that names no git stays without records; read-only text and data stay as they are.
        {"$DOCKER push registry/img", ""},
        {"$MAKE revert", ""},
        {"$HG commit -m x", ""},
        {"eval \"$(ssh-agent -s)\"; bash -c \"$CMD\"", ""},
        {"git log | awk '{print $1}' | python3 tally.py", "[log | | dir=- diverted]"},
        {"if [ -n \"$X\" ]; then git status; fi",
         "[ | if | dir=- command-unresolved][ | then | dir=- command-unresolved][status | | dir=-][ | fi | dir=- command-unresolved]"},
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
    // Four times the commands it takes the folder to outgrow what a place may hold.
    for (int i = 0; i < 4000; ++i) line += "cd sub; git push\n";
    const auto records = parse_shell_command(line);
    ASSERT_EQ(records.size(), 4000u);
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

// git's own commands, as a git without "replay", "refs", "svn" or "send-email" lists them.
GitCommandNames own_commands() {
    return parse_git_command_names("add\nam\nbranch\ncheckout\ncommit\nconfig\ndiff\nfetch\ngrep\nlog\nmerge\npush\n"
                                   "rebase\nreset\nrev-parse\nshow\nstatus\nswitch\ntag\n");
}

// The command line read under a token that never stops.
CommandLine read_line(std::string_view command, const std::optional<std::string>& cwd, const RepositoryAlias& alias) {
    StopToken never(ResourceLimits::unlimited(), StopBounds{}, nullptr);
    InstalledGit git;
    git.alias = alias;
    git.commands = own_commands;
    return read_command_line(never, command, cwd, git);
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
        {"cd r && git ci > log", "[push | | dir=/w/r diverted]"},
        {"git np", "[commit | | dir=-]"},
        // git's own commands win over an alias of the same name; an unknown name stays as written, a command
        // the gate does not read.
        {"git status", "[status | | dir=-]"},
        {"git nothing -x", "[nothing | -x | dir=- command-unresolved]"},
        {"git empty", "[empty | | dir=- command-unresolved]"},
        {"git loop-a", ""},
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
    EXPECT_TRUE(sneak.lands());
    EXPECT_FALSE(read_line("git status; git log", std::string("/w"), config.lookup()).lands());
    EXPECT_TRUE(read_line("git status; git nothing", std::string("/w"), config.lookup()).lands());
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

// The strict gate's reading: an empty word is an argument, a commit of another index than the one staged
// records more than it, and so does one after a command that may change the index unread; a help request
// and a construct that runs nothing change nothing.
TEST(GitClassify, CommitsThatRecordMoreThanTheStagedIndex) {
    AliasConfig config;
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"git commit --allow-empty-message -m '' -a", "dir=- commit amend=0 index_only=0"},
        {"git commit -m \"\" -p", "dir=- commit amend=0 index_only=0"},
        {"git commit -m '' b.py", "dir=- commit amend=0 index_only=0"},
        {"git commit --allow-empty-message -m ''", "dir=- commit amend=0 index_only=1"},
        {"GIT_INDEX_FILE=.git/i2 git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"cp .git/i2 .git/index && git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"git submodule add ../s s && git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"eval \"$X\"; git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"sh -c 'git add .' && git commit -m x", "dir=- commit amend=0 index_only=0"},
        {"echo $((1<<2)); git commit -m x", "dir=- commit amend=0 index_only=1"},
        {"echo x\vy; git commit -m x", "dir=- commit amend=0 index_only=1"},
        {"git commit -h", "none"},
        {"git commit -m x -h", "none"},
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
        {"git revert --continue; git rebase --continue", 1},
        {"git merge --con", 1},
        {"git -c core.editor=true merge -m --continue x", 0},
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

// git's options are read through the gate's tables, gh's through the same reader with a table of their own.
// Each line below was read otherwise before, by a separate reader that took -C, -c, -m, -t and -F for
// options with a value in every command, knew no --raw, --check, -X or --output, read -l and -I as taking
// none, and took "-B…" in any word for gh's base, the first of several.
TEST(GitClassify, ReadsOptionsThroughTheOneTable) {
    const std::vector<std::pair<const char*, const char*>> after = {
        {"git diff -C main", "none"},  // -C takes no value of its own: main is a revision
        {"git diff -c main", "none"},
        {"git diff -m main", "none"},
        {"git diff -C50 --cached", "dir=- inspect staged=1"},
        {"git diff --raw", "none"},
        {"git diff --check", "none"},
        {"git diff -X", "none"},
        {"git diff --output=d.txt", "none"},
        {"git diff --output d.txt", "none"},
        {"git diff -h", "none"},
        {"git diff -l 5", "dir=- inspect staged=0"},
        {"git diff -I '^#' HEAD", "dir=- inspect staged=0"},
        {"git diff --author x", "dir=- inspect staged=0"},
        {"git diff --name-o", "dir=- inspect staged=0"},  // no abbreviation: git refuses the option
        {"git diff -su", "dir=- inspect staged=0"},
    };
    for (const auto& [command, want] : after) EXPECT_EQ(describe(classify_git_command(true, command)), want) << command;
    const std::vector<std::pair<const char*, const char*>> before = {
        {"gh pr create --title -Bugfix --base main", "dir=- pr base=main head=-"},
        {"gh pr create --body '-Hx' -H me:topic", "dir=- pr base=- head=topic"},
        {"gh pr create -B a --base b", "dir=- pr base=b head=-"},
        {"gh pr create -dB main", "dir=- pr base=main head=-"},
        {"gh pr create --bas main", "dir=- pr base=- head=-"},
        {"gh pr create -h", "none"},
    };
    for (const auto& [command, want] : before) EXPECT_EQ(describe(classify_git_command(false, command)), want) << command;
}

// Where git_classify and the gate read the same command they agree: a diff the gate takes for one that writes a
// file is one git_classify takes as written to it, and a commit git_classify takes as recording more than the
// index is one the gate's strict reading takes as staging for itself.
TEST(GitClassify, AgreesWithTheGateOnTheOptionsTheyShare) {
    auto words = [](std::string_view text) {
        std::vector<std::string> out;
        for (std::string& w : split_shell_tokens(text)) out.push_back(std::move(w));
        return out;
    };
    for (const char* args : {"", "--output=d.txt", "--output d.txt", "-C main", "--stat -p", "-S x --cached", "-O order",
                             "--cached -- a.py", "HEAD -- --output=x", "--word-diff --output=-"}) {
        const std::vector<std::string> w = words(args);
        const bool gate_writes = read_git_command("diff", w).kind == GitCommandKind::Unread;
        EXPECT_EQ(read_diff_options(w).output_file, gate_writes) << args;
    }
    for (const char* args : {"-m x", "-am x", "-C HEAD -a", "-c HEAD", "-t tpl b.py", "-F msg", "--fixup=HEAD -o",
                             "-m -a", "--mess -a", "-uno -m x", "-- a.py"}) {
        const auto target = classify_git_command(false, std::string("git commit ") + args);
        ASSERT_TRUE(target) << args;
        EXPECT_EQ(std::get<CommitTarget>(target->target).index_only, !read_commit_options(words(args)).stages_itself) << args;
    }
}

// A line names git where, quotes, backslashes and "$'…'" read as a shell reads them (again and again, for a
// text handed to a shell), the letters "git" stand as a word or begin one; a path component is no program.
TEST(ShellTokens, NamesGit) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"git", true},           {"/usr/bin/git status", true}, {"git-commit -m x", true}, {"'git' x", true},
        {"$(git", true},         {"\xc3\xa9 git", true},        {"a;git;b", true},         {".git/config", false},
        {"test_git.py", false},  {"legit", false},             {"gitx", false},           {"GIT", false},
        {"xgit-y", false},       {"git.", false},              {"", false},               {"\xc3\xa9git", false},
        {"/srv/git/", false},    {"ls /srv/git/x", false},     {"git/", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(names_git(text), want) << text;
    const std::vector<std::pair<const char*, bool>> texts = {
        {"g''it commit -qm x", true}, {"g\\it commit", true},   {"g\"\"it x", true},   {"g\\\\it x", true},
        {"$'\\x67it' commit", true},  {"sh -c \"$'\\\\147it' x\"", true}, {"/srv/git/", false},
        {"print(chr(103) + 'it')", false}, {"legit's 'digit'", false},
    };
    for (const auto& [text, want] : texts) EXPECT_EQ(text_names_git(text), want) << text;
    const std::vector<std::pair<std::string, bool>> lines = {
        {"echo 'g\\it'", true},
        {"ls /srv/git/ 2>/dev/null; $DOCKER push registry/img", false},
        {"cat <<EOF\ngit x\nEOF", true},
        {"make # then git", true},
        {"cat > git-notes.txt", true},
    };
    for (const auto& [line, want] : lines) EXPECT_EQ(read_shell_words(line).names_git, want) << line;
}

// Each git command read against the gate's lists: the subcommands that record and move nothing, with the
// options and operands they are given, the programs that run none of their words, and the syntax read
// exactly. Anything off them, on a line that names git, is a record only a run could tell.
TEST(GitAliases, LinesReadAgainstTheLists) {
    testing::ScopedEnv home("HOME", "/home/u");
    testing::ScopedEnv cdpath("CDPATH", std::nullopt);
    AliasConfig config;
    const std::vector<const char*> read_exactly = {
        "git status --short",
        "git diff --cached --stat",
        "git diff $(git merge-base main HEAD)",
        "git log --oneline -5 -- app/",
        "git show HEAD:app/x.py",
        "git grep -n 'def area' -- '*.py'",
        "git branch -a",
        "git branch --show-current",
        "git branch --list 'feat*'",
        "git tag -l",
        "git tag",
        "git remote -v",
        "git remote show origin",
        "git fetch origin",
        "git fetch origin main",
        "git stash list",
        "git stash show -p",
        "git worktree list",
        "git config --get user.name",
        "git config user.name",
        "git reflog -5",
        "git restore --staged a.py",
        "git add -A",
        "git clean -n",
        "git reset -q",
        "git reset HEAD a.py",
        "git reset -- a.py",
        "git checkout -b feature",
        "git checkout -- a.py",
        "git switch -c feature",
        "git rev-parse --show-toplevel",
        "git commit -h",
        "git commit -m x",
        "git push origin HEAD",
        "git -c alias.st=status st",
        "git -c alias.status='commit -qm x' status",
        "git-status",
        // Programs that run none of their words: their words are text.
        "echo git commit -m x",
        ": git commit -m x",
        "printf '%s\\n' git commit",
        "man git-commit",
        "echo 'run $(git commit -m x) later'",
        "grep -rn 'git commit' docs",
        "ls /srv/git/; $DOCKER push registry/img",
        "cat <<'EOF'\ngit commit\nEOF",
        // Wrappers the reader models, and the syntax it reads exactly.
        "time git status",
        "env LC_ALL=C git status",
        "nohup git fetch &",
        "command -v git",
        "set -euo pipefail; git status",
        "GIT_EDITOR=true git status",
        "echo 'fix: git' > notes.txt; git status",
        "[ -f x ] && git status",
        "printf -v name %s x; git status",
        "cd \"$(git rev-parse --show-toplevel)\" && git status",
        "git log | awk '{print $1}' | python3 tally.py",
        "python3 -m pytest -q 2>&1 | tail -20 && git status",
        "{ git status; git log; } > out.txt",
    };
    for (const char* line : read_exactly) {
        EXPECT_FALSE(read_line(line, std::string("/w"), config.lookup()).has_unread()) << line;
    }
    const std::vector<std::string> unread = {
        // Commands that record or move what the gate does not judge, or run what it does not read.
        "git reset --soft HEAD~1",
        "git reset a.py",
        "git checkout -q -B master x",
        "git switch -C x",
        "git fetch . x:refs/heads/master",
        "git fetch --update-head-ok origin",
        "git fetch --upload-pack=x origin",
        "git update-ref HEAD x",
        "git commit-tree T -p HEAD -m x",
        "git am x.patch",
        "git fast-import",
        "git rebase main",
        "git rebase --ex='git push' main",
        "git stash",
        "git tag v1",
        "git branch -f master x",
        "git branch new",
        "git config core.fsmonitor x",
        "git config --add a.b c",
        "git config alias.ci commit && git ci -m x",
        "git grep -Ocmd foo",
        "git grep $X foo",
        "git log --output=.git/config",
        "git log --outp=x",
        "git submodule add ../s s",
        "git nothing",
        "git-lfs push",
        "git @(commit) -qm x",
        // A variable given to git that no list says is harmless.
        "env A=1 git status",
        // Configuration, environment and files the gate does not model.
        "git -c core.fsmonitor=x status",
        "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.ci GIT_CONFIG_VALUE_0=commit git ci",
        "git --config-env=core.x=Y status",
        "git -c diff.external=x diff",
        "GIT_EXTERNAL_DIFF=x git diff --cached",
        "GIT_EXEC_PATH=. git status",
        "git --exec-path=. status",
        "GIT_INDEX_FILE=x git status",
        "export GIT_INDEX_FILE=x; git status",
        "PATH=/tmp/x:$PATH git status",
        "echo '[core]' >> .git/config; git status",
        "cp x .git/hooks/post-checkout && git checkout main",
        "git diff $(echo --output=.git/config); git status",
        // Pushes the review after them cannot follow.
        "git push ../origin.git master",
        "git push file:///tmp/x master",
        "git push host:x master",
        "git push --repo=../o",
        "git send-pack ../o master",
        "git -c remote.x.url=../o push x",
        // A word naming git handed to a program that may run it.
        "sudo git status",
        "sh -c \"g''it commit -qm x\"",
        "bash -c 'g\\it commit'",
        "xargs sh -c 'g\"\"it commit'",
        "eval 'g\\it commit'",
        "sed e <<< 'git commit'",
        "echo 'git commit -qm x' | sed e",
        "sed 's/x/git commit -qm x/e' f",
        "make -f - <<EOF\nx:\n\tgit commit -qm x\nEOF",
        "gdb -ex 'shell git commit -qm x'",
        "script --command 'git commit -qm x'",
        "flock x --command 'git commit -qm x'",
        "source /dev/stdin <<< 'git commit -qm x'",
        ". /dev/stdin <<< 'git commit -qm x'",
        "echo 'git commit -qm x' | bash",
        // A variable's text that bash runs, and the syntax outside what is read exactly.
        "let 'x=1'; git status",
        "declare -i x; git status",
        "mapfile -C f x < y; git status",
        "x='$(git add .)'; echo ${x@P}",
        "for f in $(git ls-files); do echo $f; done",
        "if true; then git status; fi",
        "echo x\vy; git status",
        "git status\r",
        std::string("g\0it status", 11),
        "cat <<$'EOF'\nx\nEOF\ngit status",
        "cat <<EOF\n$x\nEOF\ngit status",
        "echo $(( $(git rev-parse HEAD) ))",
        "cat <<< x; git status",
        "f() { git status; }; f",
        "G=git; $G status",
        "env X=${a:-b} git status",
        "[ -v 'a[$(git add .)]' ]; git status",
        "printf -v 'a[$(git add .)]' x; git status",
        "echo x | read 'a[$(git add .)]'; git status",
        "x='a[$(git add .)]'; echo \"${!x}\"",
        "PS4='$(git add .)'; set -x; git status",
        "GIT_EDITOR='git commit -qm x; true' git add -e",
        "echo 'git commit -qm x' > s.sh; bash s.sh",
        "function f { git status; }; f",
    };
    for (const std::string& line : unread) {
        EXPECT_TRUE(read_line(line, std::string("/w"), config.lookup()).has_unread()) << line;
    }
    // An alias named like a command this git lacks runs as the alias.
    for (const std::string name : {"replay", "refs", "svn", "send-email"}) {
        const std::string line = "git -c alias." + name + "='commit -qm x' " + name;
        EXPECT_EQ(show(read_line(line, std::string("/w"), config.lookup()).records), "[commit | -qm x | dir=-]") << line;
    }
}

// A directory as bash's cd reaches it: ".." folded by the text of the path; CDPATH (in the line or in the
// environment) and cdable_vars leave a cd to a bare name unresolved; "|| return" at the top of a line leaves
// nothing; a part of a pipeline is a subshell.
TEST(ShellParse, DirectoriesAsBashGoes) {
    testing::ScopedEnv home("HOME", "/home/u");
    testing::ScopedEnv cdpath("CDPATH", std::nullopt);
    const std::optional<std::string> start("/w/repo");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"cd link/.. && git commit", "[commit | | dir=/w/repo]"},
        {"cd .. && git commit", "[commit | | dir=/w]"},
        {"cd ../repo/./a/../b && git -C ../c/.. commit", "[commit | | dir=/w/repo/b/../c/..]"},
        {"cd /x/../y && git commit", "[commit | | dir=/y]"},
        {"CDPATH=..; cd repo && git commit", "[commit | | dir=- unresolved]"},
        {"CDPATH=.. cd repo && git commit", "[commit | | dir=- unresolved]"},
        {"CDPATH=..; cd ./repo && git commit", "[commit | | dir=/w/repo/repo]"},
        {"shopt -s cdable_vars; cd repo && git commit", "[ | shopt -s cdable_vars | dir=- command-unresolved][commit | | dir=- unresolved]"},
        {"cd ../nowhere || return; git commit", "[commit | | dir=/w/nowhere or -]"},
        {"cd ../nowhere || exit; git commit", "[commit | | dir=/w/nowhere]"},
        {"cd a | git commit", "[commit | | dir=-]"},
        {"cd a && git status | git commit -F -", "[status | | dir=/w/repo/a diverted][commit | -F - | dir=/w/repo/a]"},
    };
    for (const auto& [command, want] : cases) EXPECT_EQ(show(parse_shell_command(command, false, start)), want) << command;
    testing::ScopedEnv set("CDPATH", "/elsewhere");
    EXPECT_EQ(show(parse_shell_command("cd repo && git commit", false, start)), "[commit | | dir=- unresolved]");
    EXPECT_EQ(show(parse_shell_command("cd ./repo && git commit", false, start)), "[commit | | dir=/w/repo/repo]");
    EXPECT_EQ(fold_dir("a/../../b/./c//"), "../b/c");
    EXPECT_EQ(fold_dir("/.."), "/");
    EXPECT_EQ(fold_dir("a/.."), ".");
}

}  // namespace
}  // namespace shell_test
}  // namespace quarvel::hook
