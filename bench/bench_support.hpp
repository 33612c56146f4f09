// Shared parts of the benchmark mains: the command line ("--name value" options and positional arguments),
// best-of-N timing, the process's peak memory, and loading a corpus folder into fragments as a run parses it.
// Header only: every bench/*.cpp is a program of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "edges/mod.hpp"
#include "git/runner.hpp"
#include "git/source.hpp"
#include "pipeline/fragmentation.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"
#include "util/tokenizer.hpp"

namespace quarvel::bench {

using Clock = std::chrono::steady_clock;

// The command line: the options named in `valued` take the next argument as their value; every other
// argument is positional. A valued option given last, with no value, counts as positional.
class Args {
public:
    Args(int argc, char** argv, std::initializer_list<std::string_view> valued) {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (i + 1 < argc && std::find(valued.begin(), valued.end(), arg) != valued.end())
                values_[std::string(arg)] = argv[++i];
            else
                positional_.emplace_back(arg);
        }
    }
    [[nodiscard]] const std::vector<std::string>& positional() const { return positional_; }
    // The last positional argument, or `fallback` when there is none.
    [[nodiscard]] std::string last_positional(std::string fallback = {}) const {
        return positional_.empty() ? std::move(fallback) : positional_.back();
    }
    [[nodiscard]] unsigned long long count(std::string_view name, unsigned long long fallback) const {
        auto it = values_.find(std::string(name));
        return it == values_.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
    }
    // A repetition count: at least 1.
    [[nodiscard]] int runs(int fallback = 3) const {
        return static_cast<int>(std::max<unsigned long long>(1, count("--runs", static_cast<unsigned long long>(fallback))));
    }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The shortest of `runs` runs of `fn`, in seconds.
template <class F>
double best_seconds(int runs, F&& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), -1 when absent.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

// Peak resident set (VmHWM) and resident set (VmRSS) in MiB; reset_peak_rss sets the peak to the current
// resident set, so a later peak_rss_mib measures one step.
inline double peak_rss_mib() { return static_cast<double>(std::max(0L, status_kib("VmHWM:"))) / 1024.0; }
inline double rss_mib() { return static_cast<double>(std::max(0L, status_kib("VmRSS:"))) / 1024.0; }
inline void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Nearest-rank percentile (p in 0..1): the smallest value with at least that share of the values at or
// below it, as scripts/bench_support.py computes it; 0 for no values.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p * static_cast<double>(values.size()));
    const size_t i = rank < 1.0 ? 0 : std::min(values.size(), static_cast<size_t>(rank)) - 1;
    return values[i];
}

// "parent..commit" for every commit of HEAD's history that has a parent (its first parent), oldest first;
// empty when git fails.
inline std::vector<std::string> commit_ranges(const std::string& repo) {
    std::vector<std::string> ranges;
    const RequestPtr request = unlimited_request();
    auto out = git::run_git(git::git_of(*request), repo, {"rev-list", "--reverse", "--parents", "HEAD"});
    if (!out.ok()) return ranges;
    std::istringstream lines(out.value());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string parent = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        ranges.push_back(parent + ".." + line.substr(0, sp));
    }
    return ranges;
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Which files of a corpus folder: those git tracks, or every regular file below it (symbolic links and
// `.git` folders passed over).
enum class Listing { Tracked, Walk };

// Absolute paths, sorted, of the corpus's non-empty files of at most `cap` bytes (default: the engine's file
// size cap). Exits with a message when git cannot list a tracked corpus.
inline std::vector<std::string> corpus_files(const std::string& root, Listing listing,
                                             uint64_t cap = fixed_limits().max_file_bytes) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    auto keep = [&](const fs::path& p) {
        std::error_code ec;
        if (fs::is_symlink(p, ec) || !fs::is_regular_file(p, ec)) return;
        const uintmax_t size = fs::file_size(p, ec);
        if (!ec && size > 0 && size <= cap) files.push_back(p.string());
    };
    if (listing == Listing::Tracked) {
        const RequestPtr request = unlimited_request();
        auto listed = git::run_git_nul_separated(git::git_of(*request), root, {"ls-files", "-z"});
        if (!listed.ok()) {
            std::fprintf(stderr, "git ls-files failed in %s\n", root.c_str());
            std::exit(1);
        }
        for (const std::string& rel : *listed) keep(fs::path(root) / rel);
    } else {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_directory() && it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            keep(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct FileFragments {
    std::string path;  // absolute
    std::vector<Fragment> fragments;
    size_t bytes = 0;
};

// Every file parsed into fragments as a run parses it (binary files left empty), token counts filled in,
// in parallel through the pool; the result keeps the order of `files`.
inline std::vector<FileFragments> parse_corpus(const std::string& root, const std::vector<std::string>& files) {
    std::vector<FileFragments> out(files.size());
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    pool::parallel_for(files.size(), [&](size_t i) {
        out[i].path = files[i];
        const std::string bytes = read_bytes(files[i]);
        if (has_nul_prefix(bytes)) return;
        const DecodedText text = decode_source_text(bytes);
        out[i].bytes = bytes.size();
        out[i].fragments = parse_one_file(files[i], text.text, root, false, {}, *ctx);
        count_fragment_tokens_leaf(out[i].fragments);
    });
    return out;
}

// All fragments of a parsed corpus in file order.
inline std::vector<Fragment> all_fragments(const std::vector<FileFragments>& files) {
    std::vector<Fragment> out;
    for (const FileFragments& f : files) out.insert(out.end(), f.fragments.begin(), f.fragments.end());
    return out;
}

inline const edges::EdgeBuilder* find_builder(const edges::BuilderList& list, std::string_view name) {
    for (const auto& b : list)
        if (b->name() == name) return b.get();
    return nullptr;
}

}  // namespace quarvel::bench
