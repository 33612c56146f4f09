#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hook/shell_parse.hpp"
#include "hook/shell_programs.hpp"

namespace quarvel::hook {
namespace shell_programs_test {
namespace {

const char* kind_name(Program kind) {
    switch (kind) {
    case Program::Reader: return "reader";
    case Program::Writer: return "writer";
    case Program::Setter: return "setter";
    case Program::Search: return "search";
    case Program::Unread: return "unread";
    case Program::Other: return "other";
    default: return "?";
    }
}

// What a listed program is on one line, given its words: its kind, then the variables it sets.
std::string reading(const std::vector<std::string>& command) {
    const std::vector<std::string> words(command.begin() + 1, command.end());
    const ProgramWords read = read_program_words(command.front(), program_of(command.front()), words);
    std::string out = kind_name(read.kind);
    for (const std::string_view name : read.sets) out += " " + std::string(name);
    return out;
}

struct ProgramCase {
    std::vector<std::string> command;
    const char* want;
};

// Each entry's options as the installed program reads them: those that only shape its output or read a file
// keep it on the list; one that writes a file makes it a writer; one that runs a program, or one its entry
// does not hold, takes it off; a variable it names must be a name alone.
TEST(ShellPrograms, OptionsAsTheirEntriesSay) {
    const std::vector<ProgramCase> cases = {
        // Text options, values in the next word or the same one, counts, clusters, "--".
        {{"grep", "-rn", "-e", "--pager", "src"}, "search"},
        {{"grep", "-A3", "--color=auto", "-i", "x", "f"}, "search"},
        {{"head", "-50", "f"}, "reader"},
        {{"tail", "-n", "+2", "f"}, "reader"},
        {{"ls", "-la", "--sort=time"}, "reader"},
        {{"cat", "--", "-v"}, "reader"},
        {{"diff", "-u", "a", "b"}, "reader"},
        {{"echo", "-x", "--pager=y"}, "reader"},  // echo prints what it does not know
        {{"file", "-b", "-m", "magic", "x"}, "reader"},
        {{"cp", "-a", "--backup=numbered", "a", "b"}, "writer"},
        {{"install", "-m", "755", "-D", "a", "b"}, "writer"},
        {{"chmod", "-R", "-w", "d"}, "writer"},
        // An option that writes a file.
        {{"file", "-C", "-m", "patch.diff"}, "writer"},
        {{"file", "--compile", "--magic-file=m"}, "writer"},
        // Options that run a program.
        {{"install", "-s", "--strip-program=/x/git-commit", "a", "b"}, "other"},
        {{"install", "-s", "a", "b"}, "other"},  // strip
        {{"install", "--strip-program", "p", "a", "b"}, "other"},
        {{"diff", "-l", "a", "b"}, "other"},     // pr
        {{"diff", "-rql", "a", "b"}, "other"},
        {{"file", "-z", "x.gz"}, "other"},       // decompressors
        {{"rg", "--pre", "./p", "x"}, "other"},
        {{"rg", "-z", "x"}, "other"},
        {{"ag", "--pager", "p", "x"}, "other"},
        {{"ack", "--pager=p", "x"}, "other"},
        {{"ack", "--output=$&", "x"}, "other"},  // a Perl expression
        {{"man", "-P", "p", "git"}, "other"},
        // Options the entry does not hold, an abbreviation among them.
        {{"grep", "--frobnicate", "x"}, "other"},
        {{"grep", "--line-n", "x"}, "other"},
        {{"cat", "-Q", "f"}, "other"},
        {{"date", "-s", "now"}, "other"},
        // Variables a builtin names: a name alone is set, anything more is evaluated by bash.
        {{"printf", "-v", "x", "%s", "y"}, "setter x"},
        {{"printf", "-vx", "%s"}, "setter x"},
        {{"printf", "%s", "-v", "a[$(id)]"}, "setter"},  // after the format, "-v" is an argument
        {{"printf", "-v", "a[$(id)]", "x"}, "unread"},
        {{"read", "-r", "-p", "name? ", "line"}, "setter line"},
        {{"read", "-a", "arr"}, "setter arr"},
        {{"read", "-r"}, "setter REPLY"},
        {{"read", "-a", "a[1]"}, "unread"},
        {{"read", "a[$(id)]"}, "unread"},
        {{"wait", "-n"}, "setter"},
        {{"wait", "-n", "-p", "job"}, "setter job"},
        {{"wait", "-n", "-p", "a[$(git commit -qm x)]"}, "unread"},
        {{"wait", "-p$x"}, "unread"},
        {{"unset", "-v", "x", "y"}, "setter x y"},
        {{"unset", "a[$(id)]"}, "unread"},
        {{"getopts", "ab:", "opt"}, "setter opt OPTARG OPTIND"},
        {{"getopts", "ab:", "a[$(id)]"}, "unread"},
        {{"test", "-v", "x"}, "reader"},
        {{"[", "-v", "a[$(id)]", "]"}, "unread"},
        {{"test", "-f", "x", "-a", "-n", "$y"}, "reader"},
        {{"set", "-euo", "pipefail"}, "reader"},
        {{"set", "-x"}, "unread"},
    };
    for (const ProgramCase& c : cases) {
        std::string line;
        for (const std::string& w : c.command) line += w + " ";
        EXPECT_EQ(reading(c.command), c.want) << line;
    }
}

// Whether the reader keeps a record of what only a run could tell for the line: the gate's note on a line that
// names git.
bool noted(const std::string& line) {
    const std::vector<ShellCommand> records = parse_shell_command(line, false, std::string("/w"));
    return std::any_of(records.begin(), records.end(), [](const ShellCommand& r) { return r.command_unresolved; });
}

// A line naming git keeps its silence while its listed programs are given options of their entries, and is
// noted once one of them is given an option that runs a program, names a variable bash evaluates, or is off
// its entry, or a variable that runs a program in it or in its place.
TEST(ShellPrograms, LinesNamingGitReadThroughTheEntries) {
    const std::vector<std::string> text = {
        "echo git commit",
        "echo -n git",
        "grep -n git f",
        "grep -rn --include='*.md' 'git commit' docs",
        "git log --oneline | grep -i fix",
        "git show HEAD:a.py | head -50",
        "tail -n 20 git.log; git status",
        "ls -la git-hooks/",
        "cat -n git-notes.txt && git status",
        "diff -u git-a git-b",
        "file -b git-x.bin",
        "wc -l git-x.txt",
        "man git-commit",
        "printf -v msg '%s' git; git status",
        "read -r line < git.txt; git status",
        "true & wait -n -p job; git status",
        "[ -v x ] && git status",
        "env -i A=1 git status",
        "env a/b=c git status",  // env takes every word with "=" for an assignment
        "timeout -s KILL 5 git status",
        "nice -10 git status",
        "stdbuf -oL git status",
        "command -p git status",
        "exec -a x git status",
        "time -p git status",
        "nohup git fetch",
        "LC_ALL=C grep -n git f",
        "MANWIDTH=80 man git-commit",
    };
    for (const std::string& line : text) EXPECT_FALSE(noted(line)) << line;
    const std::vector<std::string> off = {
        "wait -n -p 'a[$(git commit -qm x)]'",
        "install -s --strip-program=/usr/lib/git-core/git-commit -- a -qmx",
        // Others of the same kinds.
        "unset 'a[$(git commit -qm x)]'",
        "read -a 'a[$(git commit -qm x)]' < f",
        "getopts ab 'a[$(git commit -qm x)]'",
        "diff -l git-a git-b",
        "rg --pre ./git-unpack x",
        "ag --pager 'git commit -qm x' foo",
        "ack --output='`git commit -qm x`' foo",
        "file -z git-x.gz",
        "grep --frobnicate git f",
        "man -P 'git commit -qm x' ls",
        "timeout --frobnicate 5 git status",
        "env -C .. git status",
        "env -S 'git commit -qm x'",
        // A variable that gives a listed program options, names a program it runs, or runs another in its place.
        "MANOPT=--html=./git-view man ls",
        "MANROFFOPT=-U man ./git-page.1",
        "export RIPGREP_CONFIG_PATH=./git-rc; rg x",
        "ACK_PAGER='git commit -qm x' ack foo",
        "PATH=./git-bin:$PATH cat f",
        "env LD_PRELOAD=./git-hook.so cat f",
    };
    for (const std::string& line : off) EXPECT_TRUE(noted(line)) << line;
}

// A listed program given an option that writes a file is a writer for the line: the line's git commands may
// take up what it wrote, and one naming a file of ".git" makes them unread.
TEST(ShellPrograms, WritingOptionsCountAsWrites) {
    auto git_records = [](const std::string& line) {
        std::vector<ShellCommand> records = parse_shell_command(line, false, std::string("/w"));
        std::erase_if(records, [](const ShellCommand& r) { return r.name != "status"; });
        return records;
    };
    for (const std::string line : {"file -C -m patch.diff; git status", "file --compile -m m; git status"}) {
        const auto records = git_records(line);
        ASSERT_EQ(records.size(), 1u) << line;
        EXPECT_TRUE(!records.front().written_before.empty() || records.front().wrote_unplaced) << line;
    }
    const ShellCommand reading = git_records("file -m patch.diff x; git status").front();
    EXPECT_TRUE(reading.written_before.empty() && !reading.wrote_unplaced);
    EXPECT_TRUE(git_records("file -C -m .git/info/m; git status").front().unmodeled);
    EXPECT_FALSE(git_records("file -m .git/info/m x; git status").front().unmodeled);
}

}  // namespace
}  // namespace shell_programs_test
}  // namespace quarvel::hook
