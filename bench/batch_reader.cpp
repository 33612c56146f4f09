// Reading 10,000 blobs through the object batch reader, side by side with a bare `git cat-file --batch`
// fed the same list in one stream, and with a bare one fed one request at a time (the reader's protocol:
// one request in flight, so that each read is bounded by the run's deadline and cancellation).
//
// Usage: batch_reader [REPO]
//   REPO: a git repository with several commits (every blob of every commit is a candidate request).
//   Without it, a repository is built in a temporary folder from successive released versions of a
//   large npm package (one commit per version, fetched with `npm pack`); set QV_BENCH_PACKAGE and
//   QV_BENCH_VERSIONS (space-separated) to choose others.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/batch_reader.hpp"
#include "git/runner.hpp"

namespace fs = std::filesystem;
using quarvel::git::BlobBatchReader;
using quarvel::git::GitStdio;

namespace {

constexpr size_t kRequests = 10000;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) {
        std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(sep, i);
        if (j == std::string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// One commit per released version of the package, each holding that version's published files.
std::string build_repo(const fs::path& dir) {
    const char* pkg_env = std::getenv("QV_BENCH_PACKAGE");
    const char* ver_env = std::getenv("QV_BENCH_VERSIONS");
    std::string pkg = pkg_env && *pkg_env ? pkg_env : "rxjs";
    std::string versions = ver_env && *ver_env ? ver_env : "7.4.0 7.5.0 7.6.0 7.8.0 7.8.1";
    fs::path repo = dir / "repo";
    fs::path packs = dir / "packs";
    fs::create_directories(repo);
    fs::create_directories(packs);
    const std::string git_env =
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=bench "
        "GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com; ";
    run(git_env + "git -C " + shell_quote(repo.string()) + " init -q");
    for (const std::string& v : split(versions, ' ')) {
        std::fprintf(stderr, "fetching %s@%s\n", pkg.c_str(), v.c_str());
        std::string tgz = run("cd " + shell_quote(packs.string()) + " && npm pack --silent " +
                              shell_quote(pkg + "@" + v) + " 2>/dev/null | tail -1");
        while (!tgz.empty() && (tgz.back() == '\n' || tgz.back() == '\r')) tgz.pop_back();
        run("cd " + shell_quote(repo.string()) + " && find . -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} + && " +
            "tar xzf " + shell_quote((packs / tgz).string()) + " --strip-components=1");
        run(git_env + "cd " + shell_quote(repo.string()) + " && git add -A && git commit -q -m " + shell_quote(v));
    }
    return repo.string();
}

struct Request {
    std::string revision;
    std::string path;
};

std::vector<Request> request_list(const std::string& repo) {
    std::vector<Request> out;
    auto commits = split(run("git -C " + shell_quote(repo) + " rev-list HEAD"), '\n');
    for (const std::string& c : commits) {
        for (const std::string& p : split(run("git -C " + shell_quote(repo) + " ls-tree -r -z --name-only " + c), '\0')) {
            if (p.find('\n') != std::string::npos || p.find('\t') != std::string::npos) continue;
            out.push_back({c, p});
            if (out.size() == kRequests) return out;
        }
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Through the reader: one request in flight at a time, as the engine reads. Each pass is an engine request
// of its own, so its child asks for the filter drivers afresh, as the bare children below do.
double run_reader(const std::string& repo, const std::vector<Request>& reqs, uint64_t& bytes) {
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    const quarvel::git::GitRun git = quarvel::git::git_of(*request);
    auto t0 = std::chrono::steady_clock::now();
    BlobBatchReader reader(request->stop, repo);
    bytes = 0;
    for (const Request& r : reqs) {
        auto blob = reader.read_blob_at_revision(git, r.revision, r.path);
        if (blob.ok()) bytes += blob->size();
    }
    reader.close();
    return seconds_since(t0);
}

// A bare `git cat-file --batch` with piped input and output; the benchmark cannot go on without it.
quarvel::git::GitChild spawn_bare_cat_file(const std::string& repo) {
    quarvel::git::GitCommand cmd = quarvel::git::git_command(repo);
    cmd.arg("cat-file").arg("--batch");
    cmd.stdin_mode = GitStdio::Piped;
    cmd.stdout_mode = GitStdio::Piped;
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    auto spawned = quarvel::git::spawn_git(quarvel::git::git_of(*request), cmd);
    if (!spawned.ok()) {
        std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message().c_str());
        std::exit(1);
    }
    return std::move(spawned).value();
}

// Bare: one git cat-file --batch fed the whole list by a writer thread while the output is drained.
double run_bare(const std::string& repo, const std::vector<Request>& reqs, uint64_t& bytes) {
    auto t0 = std::chrono::steady_clock::now();
    quarvel::git::GitChild child = spawn_bare_cat_file(repo);
    quarvel::git::UniqueFd in = std::move(child.stdin_pipe);
    quarvel::git::UniqueFd out = std::move(child.stdout_pipe);
    std::string input;
    for (const Request& r : reqs) input += r.revision + ":" + r.path + "\n";
    std::thread writer([&in, &input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(in.get(), input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        in.reset();
    });
    std::string buf;
    char chunk[65536];
    while (true) {
        ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    writer.join();
    // Parse the stream the way a reader would, to count the blob bytes.
    bytes = 0;
    size_t pos = 0;
    while (pos < buf.size()) {
        size_t nl = buf.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string header = buf.substr(pos, nl - pos);
        pos = nl + 1;
        if (header.ends_with(" missing") || header.ends_with(" ambiguous")) continue;
        size_t sp = header.rfind(' ');
        uint64_t size = std::strtoull(header.c_str() + sp + 1, nullptr, 10);
        if (header.find(" blob ") != std::string::npos) bytes += size;
        pos += size + 1;
    }
    (void)child.wait_for(std::chrono::milliseconds(2000));
    return seconds_since(t0);
}

// Bare, one request at a time on the calling thread: the protocol the reader follows, without its worker.
double run_bare_serial(const std::string& repo, const std::vector<Request>& reqs, uint64_t& bytes) {
    auto t0 = std::chrono::steady_clock::now();
    quarvel::git::GitChild child = spawn_bare_cat_file(repo);
    FILE* out = ::fdopen(child.stdout_pipe.release(), "r");
    bytes = 0;
    std::string body;
    for (const Request& r : reqs) {
        std::string line = r.revision + ":" + r.path + "\n";
        if (::write(child.stdin_pipe.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        char header[8192];
        if (!std::fgets(header, sizeof header, out)) break;
        std::string h(header);
        if (h.ends_with(" missing\n") || h.ends_with(" ambiguous\n")) continue;
        uint64_t size = std::strtoull(h.c_str() + h.rfind(' ') + 1, nullptr, 10);
        body.resize(size + 1);
        if (std::fread(body.data(), 1, size + 1, out) != size + 1) break;
        if (h.find(" blob ") != std::string::npos) bytes += size;
    }
    child.stdin_pipe.reset();
    std::fclose(out);
    (void)child.wait_for(std::chrono::milliseconds(2000));
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string repo;
    std::optional<fs::path> temp;
    if (argc > 1) {
        repo = argv[1];
    } else {
        std::string tmpl = (fs::temp_directory_path() / "quarvel-bench-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) return 1;
        temp = made;
        repo = build_repo(*temp);
    }
    std::vector<Request> reqs = request_list(repo);
    std::printf("requests: %zu\n", reqs.size());

    double best_reader = 1e9;
    double best_bare = 1e9;
    double best_serial = 1e9;
    uint64_t reader_bytes = 0;
    uint64_t bare_bytes = 0;
    uint64_t serial_bytes = 0;
    for (int round = 0; round < 5; ++round) {
        best_bare = std::min(best_bare, run_bare(repo, reqs, bare_bytes));
        best_serial = std::min(best_serial, run_bare_serial(repo, reqs, serial_bytes));
        best_reader = std::min(best_reader, run_reader(repo, reqs, reader_bytes));
    }
    std::printf("bare git cat-file --batch, one stream   : %8.1f ms  (%llu blob bytes)\n", best_bare * 1000,
                static_cast<unsigned long long>(bare_bytes));
    std::printf("bare git cat-file --batch, one at a time: %8.1f ms  (%llu blob bytes)\n", best_serial * 1000,
                static_cast<unsigned long long>(serial_bytes));
    std::printf("BlobBatchReader                         : %8.1f ms  (%llu blob bytes)\n", best_reader * 1000,
                static_cast<unsigned long long>(reader_bytes));
    std::printf("ratio reader / stream                   : %8.2fx (target <= 1.50x)\n", best_reader / best_bare);
    std::printf("ratio reader / one at a time            : %8.2fx\n", best_reader / best_serial);
    std::printf("round-trip cost over the stream         : %8.1f us per request\n",
                (best_reader - best_bare) * 1e6 / static_cast<double>(reqs.empty() ? 1 : reqs.size()));

    if (temp) {
        std::error_code ec;
        fs::remove_all(*temp, ec);
    }
    return reader_bytes == bare_bytes && serial_bytes == bare_bytes ? 0 : 2;
}
