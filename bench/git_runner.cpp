// Costs of the repository layer's git roads: one git child end to end (spawn, both pipes read by the
// waiting thread, reap), eight questions asked side by side as a request asks its first ones, a large stdout
// drained through the runner, the hunk parser over a large "--unified=0" diff, and one check-ignore run over
// many paths. Each git round trip runs for a request of its own (a request asks each question once), and the
// ignore check's answers, which are kept between requests, are forgotten first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "git/ignore_answers.hpp"
#include "git/listing.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "git/temp_files.hpp"
#include "util/request_services.hpp"

namespace fs = std::filesystem;
using namespace quarvel::git;

namespace {

// A small repository in a temporary folder, built once for the whole run.
struct BenchRepo {
    fs::path root;
    BenchRepo() {
        std::string tmpl = (temp_directory() / "quarvel-bench-git-XXXXXX").string();
        root = fs::path(::mkdtemp(tmpl.data()));
        std::ofstream(root / ".gitignore") << "*.log\nbuild/\n";
        std::string cmd = "cd '" + root.string() +
                          "' && git init -q && git -c user.name=b -c user.email=b@b add -A && "
                          "git -c user.name=b -c user.email=b@b commit -qm init";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    ~BenchRepo() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BenchRepo& repo() {
    static BenchRepo r;
    return r;
}

void BM_RunGitRevParse(benchmark::State& state) {
    const std::string root = repo().root.string();
    for (auto _ : state) {
        const quarvel::RequestPtr request = quarvel::unlimited_request();
        auto out = run_git(git_of(*request), root, {"rev-parse", "--git-dir"});
        if (!out.ok()) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RunGitRevParse)->Unit(benchmark::kMillisecond);

// Eight different one-child questions asked side by side for one request, until all are answered.
void BM_AskSideBySide(benchmark::State& state) {
    const std::string root = repo().root.string();
    static const std::vector<std::vector<std::string_view>> questions = {
        {"rev-parse", "--git-dir"},         {"rev-parse", "--show-toplevel"},  {"rev-parse", "--absolute-git-dir"},
        {"rev-parse", "--git-common-dir"},  {"rev-parse", "HEAD"},            {"rev-parse", "--is-bare-repository"},
        {"rev-parse", "--show-prefix"},     {"rev-parse", "--is-inside-work-tree"},
    };
    for (auto _ : state) {
        const quarvel::RequestPtr request = quarvel::unlimited_request();
        const GitRun git = git_of(*request);
        std::vector<std::function<void()>> asked;
        for (const auto& args : questions)
            asked.emplace_back([&git, &root, &args] {
                const std::vector<std::string> owned(args.begin(), args.end());
                benchmark::DoNotOptimize(run_git(git, root, owned));
            });
        ask_side_by_side(asked);
    }
}
BENCHMARK(BM_AskSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrainLargeStdout(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    for (auto _ : state) {
        GitCommand cmd;
        cmd.program = "head";
        cmd.args = {"-c", std::to_string(bytes), "/dev/zero"};
        cmd.stdout_mode = GitStdio::Piped;
        cmd.stderr_mode = GitStdio::Piped;
        auto child = spawn_git(git_of(*request), cmd);
        if (!child.ok()) state.SkipWithError("spawn failed");
        auto out = wait_git_output(std::move(child).value(), GitBound{});
        if (!out.ok() || out->out.size() != bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DrainLargeStdout)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// A "--unified=0" diff of `files` Python files in 50 directories, ten hunks each.
std::string bench_diff(int files) {
    std::string diff;
    for (int f = 0; f < files; ++f) {
        std::string name = "src/dir" + std::to_string(f % 50) + "/file" + std::to_string(f) + ".py";
        diff += "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n--- a/" + name +
                "\n+++ b/" + name + "\n";
        for (int h = 0; h < 10; ++h) {
            diff += "@@ -" + std::to_string(h * 20 + 1) + ",2 +" + std::to_string(h * 20 + 1) + ",3 @@ def f():\n";
            diff += "-old line\n-old line\n+new line\n+new line\n+new line\n";
        }
    }
    return diff;
}

// The same parse where every named file exists, so each path is resolved against the root on disk.
void BM_ParseHunksOnDisk(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::string diff = bench_diff(files);
    std::string tmpl = (temp_directory() / "quarvel-bench-hunks-XXXXXX").string();
    const fs::path root(::mkdtemp(tmpl.data()));
    for (int f = 0; f < files; ++f) {
        const fs::path dir = root / "src" / ("dir" + std::to_string(f % 50));
        fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(f) + ".py")) << "x\n";
    }
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    for (auto _ : state) {
        auto hunks = parse_hunks(request->stop, diff, root.string());
        benchmark::DoNotOptimize(hunks);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ParseHunksOnDisk)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ParseHunks(benchmark::State& state) {
    const std::string diff = bench_diff(static_cast<int>(state.range(0)));
    const std::string root = "/nonexistent-bench-root";
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    for (auto _ : state) {
        auto hunks = parse_hunks(request->stop, diff, root);
        benchmark::DoNotOptimize(hunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(diff.size()));
}
BENCHMARK(BM_ParseHunks)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_CheckIgnore(benchmark::State& state) {
    const std::string root = repo().root.string();
    std::vector<std::string> paths;
    for (int i = 0; i < state.range(0); ++i)
        paths.push_back("pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i) + (i % 3 ? ".py" : ".log"));
    for (auto _ : state) {
        state.PauseTiming();
        forget_ignore_matches();
        state.ResumeTiming();
        const quarvel::RequestPtr request = quarvel::unlimited_request();
        auto map = check_ignore_paths(git_of(*request), root, paths, true);
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_CheckIgnore)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
