// The credential sanitizer on typical disclosed text: source without secrets (the common case, which
// must not copy), and the same text with a few secrets spread through it.
#include <benchmark/benchmark.h>

#include <string>

#include "sanitize.hpp"
#include "secret_paths.hpp"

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

void BM_PathIsSecret(benchmark::State& state) {
    const char* paths[] = {"src/components/widgets/button_group.tsx", "deploy/keys/id_rsa", "certs/site.pem",
                           "README.md"};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::path_is_secret(paths[i++ & 3]));
}
BENCHMARK(BM_PathIsSecret);

}  // namespace

BENCHMARK_MAIN();
