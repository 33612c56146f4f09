// String hashing on the keys the engine's string maps really hold: the identifiers of every fragment of a
// corpus (in fragment order, repeats across fragments kept) and the paths of its files.
// Usage: string_hash [--benchmark_...] [CORPUS_DIR]   (default: ~/.cache/quarvel-bench/python)
// Each benchmark runs over the whole key list with the engine's StringHash and with the byte-range hash of
// Boost it replaced (which the containers mix again, as it does not declare itself avalanching).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/container_hash/hash.hpp>

#include "bench_support.hpp"
#include "util/types.hpp"

namespace {

using namespace quarvel;

// The previous string hash, kept here for comparison.
struct RangeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return boost::hash_range(s.begin(), s.end()); }
};

struct Corpus {
    std::vector<std::string> keys;                  // identifiers then paths
    std::vector<std::vector<std::string>> per_fragment;  // each fragment's identifiers
    size_t key_bytes = 0;
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

template <class Hash>
void hash_every_key(benchmark::State& state) {
    const Corpus& c = corpus();
    Hash hash;
    for (auto _ : state) {
        size_t acc = 0;
        for (const std::string& k : c.keys) acc += hash(std::string_view(k));
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.keys.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.key_bytes));
}

// One set per fragment, as identifier sets are built.
template <class Hash>
void build_fragment_sets(benchmark::State& state) {
    const Corpus& c = corpus();
    size_t items = 0;
    for (const auto& f : c.per_fragment) items += f.size();
    for (auto _ : state) {
        size_t total = 0;
        for (const auto& f : c.per_fragment) {
            boost::unordered_flat_set<std::string, Hash, StringEq> set;
            for (const std::string& k : f) set.insert(k);
            total += set.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

// Every key looked up (as a string_view) in one set of all distinct keys.
template <class Hash>
void look_up_every_key(benchmark::State& state) {
    const Corpus& c = corpus();
    boost::unordered_flat_set<std::string, Hash, StringEq> set(c.keys.begin(), c.keys.end());
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string& k : c.keys) found += set.contains(std::string_view(k)) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.keys.size()));
}

BENCHMARK(hash_every_key<StringHash>)->Name("hash/StringHash");
BENCHMARK(hash_every_key<RangeHash>)->Name("hash/boost_hash_range");
BENCHMARK(build_fragment_sets<StringHash>)->Name("fragment_sets/StringHash");
BENCHMARK(build_fragment_sets<RangeHash>)->Name("fragment_sets/boost_hash_range");
BENCHMARK(look_up_every_key<StringHash>)->Name("look_up/StringHash");
BENCHMARK(look_up_every_key<RangeHash>)->Name("look_up/boost_hash_range");

void load_corpus(const std::string& root) {
    const std::vector<std::string> files = bench::corpus_files(root, bench::Listing::Tracked);
    const std::vector<bench::FileFragments> parsed = bench::parse_corpus(root, files);
    Corpus& c = corpus();
    for (const bench::FileFragments& f : parsed) {
        for (const Fragment& frag : f.fragments) {
            std::vector<std::string> ids(frag.identifiers.begin(), frag.identifiers.end());
            std::sort(ids.begin(), ids.end());
            c.keys.insert(c.keys.end(), ids.begin(), ids.end());
            c.per_fragment.push_back(std::move(ids));
        }
    }
    for (const std::string& f : files) c.keys.push_back(f.substr(std::min(f.size(), root.size() + 1)));
    std::vector<size_t> lengths;
    for (const std::string& k : c.keys) {
        c.key_bytes += k.size();
        lengths.push_back(k.size());
    }
    std::fprintf(stderr, "%zu files, %zu fragments, %zu keys, key length p50 %.0f p90 %.0f p99 %.0f bytes\n",
                 files.size(), c.per_fragment.size(), c.keys.size(),
                 bench::percentile(std::vector<double>(lengths.begin(), lengths.end()), 0.5),
                 bench::percentile(std::vector<double>(lengths.begin(), lengths.end()), 0.9),
                 bench::percentile(std::vector<double>(lengths.begin(), lengths.end()), 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root;
    if (argc > 1) {
        root = argv[1];
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home != nullptr ? home : "") + "/.cache/quarvel-bench/python";
    }
    load_corpus(root);
    if (corpus().keys.empty()) {
        std::fprintf(stderr, "no keys in %s\n", root.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
