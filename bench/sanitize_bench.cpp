// The credential sanitizer on typical disclosed text: source without secrets (the common case, which
// must not copy), and the same text with a few secrets spread through it; and on hostile shapes (long runs
// that look like the start of a token), at doubling sizes: the time must double with the size.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "util/sanitize.hpp"
#include "util/secret_paths.hpp"

namespace {

std::string source_text(size_t lines) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        text += "def handler_" + std::to_string(i) + "(request, ctx):  # résumé naïve\n";
        text += "    token = ctx.get('sk_live_x') or os.environ['AKIA_PREFIX']\n";
        text += "    return render(request, 'template.html', {'user': ctx.user, 'id': " + std::to_string(i) + "})\n";
    }
    return text;
}

void BM_RedactInPlaceClean(benchmark::State& state) {
    std::string text = source_text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::redact_in_place(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactInPlaceClean)->Arg(100)->Arg(10000);

void BM_SanitizeWithSecrets(benchmark::State& state) {
    std::string base = source_text(static_cast<size_t>(state.range(0)));
    std::string text;
    size_t step = base.size() / 8;
    for (size_t i = 0; i < 8; ++i) {
        text.append(base, i * step, step);
        text += (i % 2) ? " AKIAIOSFODNN7EXAMPLE " : " eyJhbGciOiJI.eyJzdWIiOiIx.abcdefgh ";
    }
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::sanitize_secrets(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeWithSecrets)->Arg(100)->Arg(10000);

// Runs shaped like the beginning of each rule's match, repeated: every position starts an attempt.
const std::pair<const char*, const char*> kHostileShapes[] = {
    {"jwt", "-eyJ"},          {"jwt_two_segments", "eyJaaaaaaaaa.eyJbbbbbbbb-"}, {"openai", "-sk-"},
    {"openai_project", "-sk-proj-"}, {"slack", "-xoxb-"},                   {"github_fine", "github_pat_"},
    {"github_classic", "ghp_"},      {"stripe", "sk_live_"},                {"google", "-AIza"},
    {"aws", "AKIA"},                 {"key_opener", "-----BEGIN "},         {"key_closer", "-----END PRIVATE KEY----"},
};

void BM_HostileShape(benchmark::State& state, const char* unit) {
    std::string text;
    const auto n = static_cast<size_t>(state.range(0));
    while (text.size() < n) text += unit;
    text += ".";
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::sanitize_secrets(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

[[maybe_unused]] const bool kHostileRegistered = [] {
    for (const auto& [name, unit] : kHostileShapes)
        benchmark::RegisterBenchmark((std::string("BM_HostileShape/") + name).c_str(), BM_HostileShape, unit)
            ->RangeMultiplier(2)
            ->Range(100000, 1600000)
            ->Complexity(benchmark::oN)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

void BM_PathIsSecret(benchmark::State& state) {
    const char* paths[] = {"src/components/widgets/button_group.tsx", "deploy/keys/id_rsa", "certs/site.pem",
                           "README.md"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::path_is_secret(paths[i++ & 3]));
}
BENCHMARK(BM_PathIsSecret);

}  // namespace

BENCHMARK_MAIN();
