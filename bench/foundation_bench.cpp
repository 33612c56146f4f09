// Hot paths of the foundation: the strided poll, id construction and hashing, identifier extraction.
#include <benchmark/benchmark.h>

#include <string>

#include "util/request_services.hpp"
#include "util/types.hpp"

namespace {

using namespace quarvel;

// The `| 1` keeps the index odd, so it is never a multiple of the 4096 stride: i = 4096 is passed
// as 4097.
void BM_PollNotDue(benchmark::State& state) {
    const RequestPtr request = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    uint64_t i = 1;
    for (auto _ : state) benchmark::DoNotOptimize(poll_run(request->stop, i++ | 1, 4096, 0));
}
BENCHMARK(BM_PollNotDue);

// Index 0 with stride 1 falls on the stride every time, and the one-hour limit gives the request a
// deadline far beyond the loop's expected run.
void BM_PollDueWithDeadline(benchmark::State& state) {
    ResourceLimits l;
    l.max_wall_secs = 3600;
    const RequestPtr request = new_request(l, 3600);
    for (auto _ : state) benchmark::DoNotOptimize(poll_run(request->stop, 0, 1, 0));
}
BENCHMARK(BM_PollDueWithDeadline);

// The path is built once outside the loop, so its construction is not timed; the moving line makes
// successive ids differ.
void BM_FragmentIdFor(benchmark::State& state) {
    auto path = make_shared_string("/home/user/project/src/components/widgets/button_group.tsx");
    uint32_t line = 1;
    for (auto _ : state) benchmark::DoNotOptimize(fragment_id_for(path, line, line + 20)), ++line;
}
BENCHMARK(BM_FragmentIdFor);

// The set holds 9999 ids of one path. The probe repeats the path text and lines of the entry added
// at i = 5000, through a separately made string.
void BM_FragmentIdSetLookup(benchmark::State& state) {
    auto path = make_shared_string("src/module/file.py");
    FragmentIdSet set;
    for (uint32_t i = 1; i < 10000; ++i) set.insert(fragment_id_for(path, i, i + 5));
    auto probe = fragment_id_for(make_shared_string("src/module/file.py"), 5000, 5005);
    for (auto _ : state) benchmark::DoNotOptimize(set.contains(probe));
}
BENCHMARK(BM_FragmentIdSetLookup);

// The same two lines repeat 200 times, so the scanned text grows while its distinct identifiers
// stay few.
void BM_IdentifierSet(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "def compute_scores(self, fragments, core_ids):\n    total = sum(f.token_count for f in fragments)\n";
    for (auto _ : state) benchmark::DoNotOptimize(identifier_set(text, 3));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IdentifierSet);

// Only the `Spec` ending of the file name hints at a test; no directory does.
void BM_IsTestPath(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(is_test_path("src/components/widgets/ButtonGroupSpec.tsx"));
}
BENCHMARK(BM_IsTestPath);

}  // namespace

BENCHMARK_MAIN();
