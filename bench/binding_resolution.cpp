// Name-binding benchmark (plain main). Usage: binding_resolution CORPUS_DIR...
//
// Each directory is treated as one repository: every file under it (node_modules excluded) becomes
// the resolver's file set and the tsconfig files and package manifests among them are loaded as the
// binding resolver does. Then, for every Python and JavaScript/TypeScript file, the import table is
// read and every module text of it resolved from that file. Reported per directory and language:
//   - the share of relative imports (Python leading dots, JavaScript "./" and "../") that resolve to
//     one file, and the shares of the answers for bare specifiers;
//   - the wall time per 1,000 files (a fresh resolver, best of three runs) and the time of a second
//     pass over the same resolver (every answer from its caches).
// scripts/fetch_binding_bench_corpus.sh fetches a multi-package TypeScript workspace and a Python
// package from their registries.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "facts/bindings.hpp"
#include "git/runner.hpp"
#include "util/request_services.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarvel::BindingLanguage;
using quarvel::ImportResolver;
using quarvel::ModuleResolution;

std::vector<std::string> list_files(const fs::path& root) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "node_modules") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Tally {
    size_t source_files = 0;
    size_t relative = 0;
    size_t relative_one = 0;
    size_t bare = 0;
    size_t bare_one = 0;
    size_t bare_several = 0;
    size_t bare_not_local = 0;
    size_t bare_unresolvable = 0;
};

bool is_relative(BindingLanguage language, std::string_view specifier) {
    if (language == BindingLanguage::Python) return specifier.starts_with('.');
    return specifier == "." || specifier == ".." || specifier.starts_with("./") || specifier.starts_with("../");
}

// Tallies of Python (0) and JavaScript/TypeScript (1) files.
std::array<Tally, 2> resolve_all(ImportResolver& resolver, const std::vector<std::string>& files) {
    std::array<Tally, 2> tallies;
    for (const std::string& path : files) {
        const BindingLanguage language = quarvel::binding_language_for_path(path);
        if (language == BindingLanguage::None) continue;
        Tally& t = tallies[language == BindingLanguage::Python ? 0 : 1];
        ++t.source_files;
        auto table = resolver.file_import_table(path);
        std::vector<std::string_view> modules;
        for (const auto& [local, binding] : table->bindings) modules.push_back(binding.module);
        for (const std::string& star : table->star_modules) modules.push_back(star);
        std::sort(modules.begin(), modules.end());
        modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
        for (std::string_view specifier : modules) {
            ModuleResolution r = resolver.resolve_module_files(path, specifier);
            if (is_relative(language, specifier)) {
                ++t.relative;
                t.relative_one += r.kind == ModuleResolution::Kind::One;
                continue;
            }
            ++t.bare;
            switch (r.kind) {
                case ModuleResolution::Kind::One: ++t.bare_one; break;
                case ModuleResolution::Kind::Several: ++t.bare_several; break;
                case ModuleResolution::Kind::NotLocal: ++t.bare_not_local; break;
                case ModuleResolution::Kind::Unresolvable: ++t.bare_unresolvable; break;
            }
        }
    }
    return tallies;
}

double share(size_t part, size_t whole) { return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
        return 2;
    }
    for (int a = 1; a < argc; ++a) {
        const fs::path dir = fs::canonical(argv[a]);
        const std::vector<std::string> files = list_files(dir);
        double best_ms = 1e300;
        double cached_ms = 0;
        std::array<Tally, 2> tallies;
        for (int run = 0; run < 3; ++run) {
            // A request of its own for each fresh resolver: it reads the working tree and never stops.
            const quarvel::RequestPtr request = quarvel::unlimited_request();
            const auto start = Clock::now();
            ImportResolver resolver =
                ImportResolver::for_repository(dir.string(), quarvel::git::git_of(*request), files);
            tallies = resolve_all(resolver, files);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            best_ms = std::min(best_ms, ms);
            const auto again = Clock::now();
            (void)resolve_all(resolver, files);
            cached_ms = std::chrono::duration<double, std::milli>(Clock::now() - again).count();
        }
        const size_t sources = tallies[0].source_files + tallies[1].source_files;
        const double per_thousand = sources == 0 ? 0.0 : best_ms * 1000.0 / static_cast<double>(sources);
        std::printf("%s: %zu files, %zu Python and %zu JavaScript/TypeScript files\n", dir.string().c_str(), files.size(),
                    tallies[0].source_files, tallies[1].source_files);
        const char* names[2] = {"Python", "JavaScript/TypeScript"};
        for (size_t l = 0; l < 2; ++l) {
            const Tally& t = tallies[l];
            if (t.source_files == 0) continue;
            std::printf("  %s relative imports: %zu, resolved to one file: %zu (%.1f%%)\n", names[l], t.relative,
                        t.relative_one, share(t.relative_one, t.relative));
            std::printf("  %s bare imports: %zu: one %.1f%%, several %.1f%%, not local %.1f%%, unresolvable %.1f%%\n",
                        names[l], t.bare, share(t.bare_one, t.bare), share(t.bare_several, t.bare),
                        share(t.bare_not_local, t.bare), share(t.bare_unresolvable, t.bare));
        }
        std::printf("  time: %.1f ms (best of 3), %.1f ms per 1,000 source files; cached pass %.1f ms\n", best_ms,
                    per_thousand, cached_ms);
    }
    return 0;
}
