// Token counting benchmark (plain main). Usage: tokenizer [--no-runs] FILE_OR_DIR...
//
// Reports: the time until the vocabulary is ready (first use in this process), the resident memory the
// vocabulary adds, single-thread counting throughput over the given files (best of three), pooled
// fragment counting throughput, the time of 1 MB and 2 MB runs of one character (linear growth), and the
// peak memory of counting one text against its size (extra memory over the text itself).
// scripts/bench_tokenizer.sh fetches a corpus of registry package sources and runs the reference
// encoders on the same files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "util/tokenizer.hpp"
#include "util/types.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    return -1;
}

long rss_kib() { return status_kib("VmRSS:"); }

// Peak resident memory while fn runs, above what was resident before (the peak mark is reset first).
template <class F>
long peak_extra_kib(F&& fn) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = rss_kib();
    fn();
    return status_kib("VmHWM:") - before;
}

std::vector<std::string> read_inputs(int argc, char** argv) {
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-runs") == 0) continue;
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) paths.push_back(e.path());
        } else if (std::filesystem::is_regular_file(p)) {
            paths.push_back(p);
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        texts.push_back(s.str());
    }
    return texts;
}

}  // namespace

int main(int argc, char** argv) {
    const long rss0 = rss_kib();
    const auto t0 = Clock::now();
    auto tok = quarvel::tokenizer_detail::shared_tokenizer();
    const double ready_ms = seconds_since(t0) * 1e3;
    if (!tok.ok()) {
        std::fprintf(stderr, "vocabulary failed to load: %s\n", tok.error().c_str());
        return 1;
    }
    const long rss1 = rss_kib();
    std::printf("vocabulary ready in %.2f ms (first use), resident +%ld KiB after load\n", ready_ms, rss1 - rss0);
    std::printf("embedded vocabulary image: %zu bytes\n", quarvel::detail::embedded_o200k_vocab().size());

    const auto texts = read_inputs(argc, argv);
    size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    if (!texts.empty()) {
        double best = 1e30;
        uint64_t tokens = 0;
        for (int round = 0; round < 3; ++round) {
            tokens = 0;
            const auto t1 = Clock::now();
            for (const auto& t : texts) tokens += quarvel::count_tokens_o200k(t).value();
            best = std::min(best, seconds_since(t1));
        }
        std::printf("single thread: %zu files, %zu bytes, %llu tokens, %.3f s, %.1f MB/s\n", texts.size(), bytes,
                    static_cast<unsigned long long>(tokens), best, bytes / best / 1e6);
        const long rss2 = rss_kib();
        std::printf("resident +%ld KiB over the start after counting (vocabulary pages touched, inputs held)\n",
                    rss2 - rss0 - static_cast<long>(bytes / 1024));

        std::vector<quarvel::Fragment> frags;
        for (const auto& t : texts) {
            // Fragments of about 60 lines, as the parsers cut them.
            size_t start = 0;
            while (start < t.size()) {
                size_t end = start;
                for (int lines = 0; lines < 60 && end < t.size(); ++lines) {
                    const size_t nl = t.find('\n', end);
                    end = nl == std::string::npos ? t.size() : nl + 1;
                }
                quarvel::Fragment f;
                f.content = quarvel::make_shared_string(t.substr(start, end - start));
                frags.push_back(std::move(f));
                start = end;
            }
        }
        const auto t2 = Clock::now();
        quarvel::count_fragment_tokens_leaf(frags);
        const double pooled = seconds_since(t2);
        std::printf("pooled fragment pass: %zu fragments on %d threads, %.3f s, %.1f MB/s\n", frags.size(),
                    tbb::info::default_concurrency(), pooled, bytes / pooled / 1e6);
    }

    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-runs") == 0) return 0;
    // Peak memory against input size. Phrase-like text can be cut where no token spans; runs of one
    // character cannot, and merge whole with the lean structure.
    const char* phrase = "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe6\xb5\x8b\xe8\xaf\x95\xe6\xb1\x89\xe8\xaf\xad";
    const std::pair<const char*, const char*> shapes[] = {
        {"CJK phrase", phrase}, {"run of \\xe5\\x93\\x88", "\xe5\x93\x88"}, {"run of 'a'", "a"}};
    for (const auto& [label, unit] : shapes) {
        for (size_t mib : {16, 32, 64}) {
            std::string s;
            s.reserve(mib << 20);
            while (s.size() + std::strlen(unit) <= (mib << 20)) s += unit;
            uint32_t tokens = 0;
            const auto t4 = Clock::now();
            const long extra = peak_extra_kib([&] { tokens = quarvel::count_tokens_o200k(s).value(); });
            std::printf("peak memory, %s: %zu MiB input, +%.1f MiB (%.2fx the input), %u tokens, %.2f s\n", label,
                        mib, extra / 1024.0, static_cast<double>(extra) * 1024 / static_cast<double>(s.size()),
                        tokens, seconds_since(t4));
        }
    }
    const char* units[] = {"a", " ", "=", "0", "\xe4\xb8\xad", "\xcc\x81", "ab", "\n"};
    for (const char* unit : units) {
        double times[2];
        uint32_t counts[2];
        for (int k = 0; k < 2; ++k) {
            const size_t target = size_t{1} << (20 + k);
            std::string s;
            while (s.size() < target) s += unit;
            const auto t3 = Clock::now();
            counts[k] = quarvel::count_tokens_o200k(s).value();
            times[k] = seconds_since(t3);
        }
        std::string name;
        for (const char* c = unit; *c; ++c) {
            char buf[8];
            std::snprintf(buf, sizeof buf, (*c >= 0x21 && *c < 0x7f) ? "%c" : "\\x%02x", static_cast<unsigned char>(*c));
            name += buf;
        }
        std::printf("run of '%s': 1 MiB %.1f ms (%u tokens), 2 MiB %.1f ms (%u tokens), ratio %.2f\n", name.c_str(),
                    times[0] * 1e3, counts[0], times[1] * 1e3, counts[1], times[1] / times[0]);
    }
    return 0;
}
