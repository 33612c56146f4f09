// The landing gate's reading of a command line, as the hook does it before it asks git anything: the line
// read (its substitutions read, its aliases left unread, its git commands read against the gate's lists),
// whether it lands, whether it leaves what it runs to a shell run, and the commits and pull requests the
// gate judges. Ordinary
// agent lines must read in far under a millisecond (the goal for a whole gate answer's parsing is 0.1 s); the
// generated worst cases of scripts/bench_deadlines.py (300,000 `git push` lines, 40,000 nested `"$(`) must
// read well within the hook's 30 s.
// Usage: hook_lines [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hook/git_aliases.hpp"
#include "hook/git_classify.hpp"
#include "hook/git_commands.hpp"
#include "util/stop_token.hpp"

namespace {

using namespace quarvel;
using namespace quarvel::hook;

// A git's own commands, as the hook keeps them once it asked (a few of them: the lines below need no more).
GitCommandNames own_commands() {
    static const GitCommandNames names = parse_git_command_names("add\ncommit\ndiff\nlog\npush\nrev-parse\nstatus\nls-files\n");
    return names;
}

// What the dispatcher reads of a line: the records, the landing test, the unanalysable test and the targets.
size_t read_line_as_the_gate_does(const std::string& command) {
    StopToken never(ResourceLimits::unlimited(), StopBounds{}, nullptr);
    InstalledGit git;
    git.alias = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
    git.commands = own_commands;
    const CommandLine line = read_command_line(never, command, std::string("/home/u/work"), git);
    const bool landing = line.lands();
    const bool unanalysable = line.has_unread();
    return line.records.size() + classify_gate_targets(line.records).size() + (landing ? 1 : 0) + (unanalysable ? 1 : 0);
}

const std::vector<std::pair<const char*, std::string>>& ordinary_lines() {
    static const std::vector<std::pair<const char*, std::string>> lines = {
        {"commit", "git commit -m 'fix: handle empty input'"},
        {"add_and_commit_heredoc",
         "cd /home/u/work/project && git add -A && git commit -m \"$(cat <<'EOF'\nfix: keep the retry of git push\n\n"
         "The retry loop gave up after one failure.\n\nCo-Authored-By: agent <agent@example.com>\nEOF\n)\""},
        {"test_then_commit", "python -m pytest -q tests/test_api.py 2>&1 | tail -20 && git commit -am 'tests pass'"},
        {"inspect", "git status --short && git diff --stat HEAD~1 -- src/ | head -50"},
        {"push", "git push -u origin \"$(git rev-parse --abbrev-ref HEAD)\""},
        {"loop", "for f in $(git ls-files '*.py'); do python -m black -q \"$f\"; done; git diff --quiet || echo changed"},
    };
    return lines;
}

void BM_OrdinaryLine(benchmark::State& state) {
    const auto& [name, line] = ordinary_lines()[static_cast<size_t>(state.range(0))];
    state.SetLabel(name);
    for (auto _ : state) benchmark::DoNotOptimize(read_line_as_the_gate_does(line));
}
BENCHMARK(BM_OrdinaryLine)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_ManyPushLines(benchmark::State& state) {
    std::string line;
    for (int64_t i = 0; i < state.range(0); ++i) line += "git push\n";
    for (auto _ : state) benchmark::DoNotOptimize(read_line_as_the_gate_does(line));
}
BENCHMARK(BM_ManyPushLines)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NestedSubstitutions(benchmark::State& state) {
    std::string line;
    for (int64_t i = 0; i < state.range(0); ++i) line += "\"$(";
    line += "git push";
    for (auto _ : state) benchmark::DoNotOptimize(read_line_as_the_gate_does(line));
}
BENCHMARK(BM_NestedSubstitutions)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
