// Go and Kotlin name-binding benchmark (plain main). Usage: go_kotlin_binding CORPUS_DIR
//
// CORPUS_DIR holds two git repositories built by scripts/fetch_go_kotlin_bench_corpus.sh:
//   go/:     every Go file's bindings are read through one GoResolver; then every use in every file is
//            judged against every declaration of that name in the repository (reference scope per
//            caller file and definition, then the use's outcome);
//   kotlin/: the facts of every Kotlin file are extracted from the text with the facts cache emptied
//            first (facts per second), then every mention in every file is judged against every
//            declaration of that name (at most 200,000 pairs) through one KotlinResolver.
// Reported: files, mentions judged, the outcome counts and the time per 1,000 mentions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "facts/go_bindings.hpp"
#include "facts/kotlin_bindings.hpp"
#include "facts/kotlin_source.hpp"
#include "git/runner.hpp"
#include "util/request_services.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarvel;

// Paths come back relative to root with forward slashes. Directory iteration has no specified
// order, so the sort keeps runs comparable, and it also fixes which Kotlin files are judged before
// the pair cap is reached.
std::vector<std::string> files_with(const fs::path& root, std::string_view extension) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == ".git") {
            // Must be called before the loop's increment, which would otherwise descend into .git;
            // the continue still runs that increment.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == extension) {
            out.push_back(fs::relative(it->path(), root).generic_string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A mention here is one pair of a use and a same-named declaration: 3 uses of a name declared 4
// times add 12. The other three counters always sum to mentions.
struct Counts {
    size_t mentions = 0, bound = 0, unresolved = 0, not_bound = 0;
    void add(const BindingOutcome& o) {
        ++mentions;
        if (o.kind == BindingKind::Bound) ++bound;
        else if (o.kind == BindingKind::Unresolved) ++unresolved;
        else ++not_bound;
    }
};

// Works in two timed passes over one resolver: the first groups declarations by name across the
// repository, the second looks up each use in that map. Judging cannot start earlier, because a
// use may refer to a file that sorts later.
void bench_go(const fs::path& root) {
    const auto files = files_with(root, ".go");
    // The resolvers read the working tree for a request that never stops.
    const RequestPtr request = unlimited_request();
    // The clock starts before the resolver exists, so read_ms covers its construction and the
    // filling of by_name as well.
    const auto start = Clock::now();
    GoResolver resolver(root.string(), git::git_of(*request));
    std::map<std::string, std::vector<GoDefinition>> by_name;
    for (const auto& path : files) {
        auto bindings = resolver.go_file_bindings(path);
        if (!bindings) continue;
        for (const auto& d : bindings->declarations) {
            // The values are matched to the fields of GoDefinition by position, so their order
            // matters.
            by_name[d.name].push_back({path, bindings->package, d.name, d.receiver, d.start_byte, d.end_byte,
                                       d.start_line, d.end_line});
        }
    }
    const double read_ms = ms_since(start);
    Counts counts;
    const auto judge_start = Clock::now();
    for (const auto& path : files) {
        auto caller = resolver.go_file_bindings(path);
        if (!caller) continue;
        // Holds the scope of each definition for this caller only, keyed by path and start byte,
        // since one file can declare a name twice. Five uses of a name with two definitions give
        // ten outcomes but two go_reference_binds calls.
        std::map<std::pair<std::string, uint64_t>, std::optional<GoReferenceScope>> scopes;
        for (const auto& use : caller->uses) {
            auto it = by_name.find(use.name);
            // Names that the repository does not declare are skipped and do not count as mentions.
            if (it == by_name.end()) continue;
            for (const auto& definition : it->second) {
                auto key = std::make_pair(definition.path, definition.start_byte);
                auto found = scopes.find(key);
                if (found == scopes.end()) {
                    // An empty scope is stored too, so a definition that does not bind is not
                    // asked about again for later uses.
                    found = scopes.emplace(key, go_reference_binds(resolver, path, *caller, definition)).first;
                }
                counts.add(found->second ? go_selector_outcome(*found->second, use, definition)
                                         : BindingOutcome::not_bound());
            }
        }
    }
    const double judge_ms = ms_since(judge_start);
    // For example, 50 ms over 200,000 mentions prints 0.250 ms per 1,000; with no mentions it
    // prints 0 instead of dividing by zero.
    std::printf("go: %zu files, bindings in %.1f ms; %zu mentions judged in %.1f ms (%.3f ms per 1,000): "
                "%zu bound, %zu unresolved, %zu not bound\n",
                files.size(), read_ms, counts.mentions, judge_ms,
                counts.mentions ? judge_ms * 1000.0 / static_cast<double>(counts.mentions) : 0.0, counts.bound,
                counts.unresolved, counts.not_bound);
}

// Times two stages separately: extracting facts from texts already in memory, then judging
// references. Reading the files, building the resolver and filling by_name fall outside both
// timings.
void bench_kotlin(const fs::path& root) {
    const auto files = files_with(root, ".kt");
    std::vector<std::string> texts;
    for (const auto& path : files) {
        // A file that cannot be opened leaves an empty text, which still goes through the
        // extraction.
        std::ifstream in(root / path, std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    clear_kotlin_facts_cache();
    size_t with_facts = 0;
    const auto facts_start = Clock::now();
    // Only texts that yield facts are counted, while the time covers all of them, so the printed
    // rate is files with facts per second.
    for (const auto& text : texts) with_facts += kotlin_facts_for_source(text) ? 1 : 0;
    const double facts_ms = ms_since(facts_start);
    std::printf("kotlin: %zu files, facts for %zu in %.1f ms (%.0f facts per second)\n", files.size(), with_facts,
                facts_ms, facts_ms > 0 ? static_cast<double>(with_facts) * 1000.0 / facts_ms : 0.0);

    const RequestPtr request = unlimited_request();
    KotlinResolver resolver(root.string(), git::git_of(*request));
    std::map<std::string, std::vector<KotlinDefinition>> by_name;
    for (const auto& path : files) {
        auto facts = kotlin_facts_for_path(resolver, path);
        if (!facts) continue;
        for (const auto& d : facts->declarations) by_name[d.name].push_back({d, path, facts->package});
    }
    constexpr size_t MAX_PAIRS = 200000;
    Counts counts;
    const auto judge_start = Clock::now();
    for (const auto& path : files) {
        // Ends the loop over files, because the break inside the reference loop leaves only that
        // inner loop.
        if (counts.mentions >= MAX_PAIRS) break;
        auto facts = kotlin_facts_for_path(resolver, path);
        if (!facts) continue;
        for (const auto& reference : facts->references) {
            auto it = by_name.find(reference.name);
            if (it == by_name.end()) continue;
            for (const auto& definition : it->second) {
                counts.add(kotlin_reference_outcome(resolver, path, *facts, reference, definition));
            }
            // The cap is tested after all declarations of a reference are judged, so the total can
            // pass it: at 199,999 pairs, a name with 50 declarations ends at 200,049.
            if (counts.mentions >= MAX_PAIRS) break;
        }
    }
    const double judge_ms = ms_since(judge_start);
    std::printf("kotlin: %zu mentions judged in %.1f ms (%.3f ms per 1,000): %zu bound, %zu unresolved, "
                "%zu not bound; index built %zu time(s)\n",
                counts.mentions, judge_ms,
                counts.mentions ? judge_ms * 1000.0 / static_cast<double>(counts.mentions) : 0.0, counts.bound,
                counts.unresolved, counts.not_bound, resolver.index_builds());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // A missing subdirectory skips its benchmark silently, and the exit status is still 0.
    if (fs::is_directory(corpus / "go")) bench_go(corpus / "go");
    if (fs::is_directory(corpus / "kotlin")) bench_kotlin(corpus / "kotlin");
    return 0;
}
