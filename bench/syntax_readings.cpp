// Syntax readings benchmark (plain main). Usage: syntax_readings [--runs R] [--only NAME] [--ascii] DIR...
//
// Reads every file of the folders (`.git` passed over) whose extension a reading is for, and runs each reading
// of a text over all of them: the Python facts and import modules, the JavaScript facts, the Rust line facts
// and name uses, the Go name uses, the called and capitalized words (Python, Java) and the script words
// (JavaScript), and the needs of a change that adds every line of the Python files. Reported per reading,
// the best of R runs (default 3): files, megabytes, the share of bytes in files that are not ASCII, the
// time and nanoseconds per byte over all files, and the same over the files that are not ASCII alone.
// `--only NAME` runs the one reading (for an instruction count under callgrind); `--ascii` reads the ASCII
// files alone.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/semantic/rust.hpp"
#include "facts/javascript.hpp"
#include "facts/python.hpp"
#include "select/needs.hpp"
#include "util/path_text.hpp"

namespace {

using namespace quarvel;

struct Corpus {
    std::vector<std::string> texts;
    size_t bytes = 0;
    size_t other_bytes = 0;  // in texts that are not ASCII
};

struct Reading {
    const char* name;
    std::vector<std::string_view> extensions;
    std::function<size_t(std::string_view)> read;  // some count of what it found, so the work is kept
};

double run_over(const std::vector<const std::string*>& texts, const Reading& r, int runs, size_t& found) {
    return bench::best_seconds(runs, [&] {
        found = 0;
        for (const std::string* t : texts) found += r.read(*t);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--runs", "--only"});
    const int runs = args.runs();
    std::string only;
    for (size_t i = 1; i + 1 < static_cast<size_t>(argc); ++i)
        if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
    std::vector<std::string> roots;
    bool ascii_only = false;
    for (const std::string& p : args.positional()) {
        if (p == "--ascii") ascii_only = true;
        else roots.push_back(p);
    }
    if (roots.empty()) {
        std::fprintf(stderr, "usage: syntax_readings [--runs R] [--only NAME] DIR...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::pair<std::string, std::string>> files;  // extension, text
    for (const std::string& root : roots)
        for (const std::string& path : bench::corpus_files(root, bench::Listing::Walk)) {
            std::string text = bench::read_bytes(path);
            if (has_nul_prefix(text) || (ascii_only && !is_ascii_text(text))) continue;
            files.emplace_back(util::lowercase_dot_extension(path), std::move(text));
        }

    const Reading readings[] = {
        {"python_facts", {".py"}, [](std::string_view t) {
             const PythonFacts f = read_python_facts(t);
             return f.definitions.size() + f.imported_modules.size() + f.from_imports.size() +
                    f.imports.bindings.size();
         }},
        {"python_import_modules", {".py"}, [](std::string_view t) {
             const PythonImportModules m = read_python_import_modules(t);
             return m.imported.size() + m.from.size();
         }},
        {"javascript_facts", {".js", ".ts", ".tsx", ".jsx", ".mjs"}, [](std::string_view t) {
             const JavaScriptFacts f = read_javascript_facts(t);
             return f.definitions.size() + f.declared_exports.size() + f.specifiers.size();
         }},
        {"rust_line_facts", {".rs"}, [](std::string_view t) {
             const edges::RustLineFacts f = edges::rust_line_facts(t);
             return f.type_definitions.size() + f.function_definitions.size() + f.use_paths.size() +
                    f.impl_pairs.size();
         }},
        {"rust_name_uses", {".rs"}, [](std::string_view t) {
             const edges::RustNameUses u = edges::rust_name_uses(t);
             return u.type_refs.size() + u.calls.size() + u.path_pairs.size();
         }},
        {"go_name_uses", {".go"}, [](std::string_view t) {
             const edges::GoNameUses u = edges::go_name_uses(t);
             return u.calls.size() + u.capitalized_words.size() + u.qualified_names.size();
         }},
        {"called_and_capitalized_words", {".py", ".java"}, [](std::string_view t) {
             const edges::CalledAndCapitalizedWords w = edges::called_and_capitalized_word_sets(t);
             return w.called.size() + w.capitalized.size();
         }},
        {"jvm_capitalized_names", {".java", ".kt"},
         [](std::string_view t) { return edges::jvm_capitalized_names(t).size(); }},
        {"script_words", {".js", ".ts", ".tsx", ".jsx", ".mjs"}, [](std::string_view t) {
             const edges::CalledAndCapitalizedWords w = edges::script_called_and_capitalized_word_sets(t);
             return w.called.size() + w.capitalized.size();
         }},
        {"needs_of_added_python", {".py"}, [](std::string_view t) {
             std::string diff = "diff --git a/x.py b/x.py\n@@ -1 +1 @@\n";
             for (size_t at = 0; at < t.size();) {
                 const size_t end = std::min(t.find('\n', at), t.size());
                 diff.push_back('+');
                 diff.append(t.substr(at, end - at));
                 diff.push_back('\n');
                 at = end + 1;
             }
             return extract_needs({}, {}, diff, nullptr).size();
         }},
    };

    std::printf("%zu files read; %d runs each\n", files.size(), runs);
    std::printf("%-30s %7s %8s %7s %10s %9s %10s %9s %10s\n", "reading", "files", "MB", "other%", "seconds", "ns/byte",
                "other s", "ns/byte", "found");
    for (const Reading& r : readings) {
        if (!only.empty() && only != r.name) continue;
        std::vector<const std::string*> all, other;
        size_t bytes = 0, other_bytes = 0;
        for (const auto& [ext, text] : files) {
            if (std::find(r.extensions.begin(), r.extensions.end(), ext) == r.extensions.end()) continue;
            all.push_back(&text);
            bytes += text.size();
            if (!is_ascii_text(text)) {
                other.push_back(&text);
                other_bytes += text.size();
            }
        }
        if (all.empty()) continue;
        size_t found = 0, other_found = 0;
        const double secs = run_over(all, r, runs, found);
        const double other_secs = other.empty() ? 0.0 : run_over(other, r, runs, other_found);
        std::printf("%-30s %7zu %8.2f %7.1f %10.4f %9.2f %10.4f %9.2f %10zu\n", r.name, all.size(), bytes / 1e6,
                    100.0 * static_cast<double>(other_bytes) / static_cast<double>(bytes), secs,
                    secs * 1e9 / static_cast<double>(bytes), other_secs,
                    other_bytes == 0 ? 0.0 : other_secs * 1e9 / static_cast<double>(other_bytes), found);
    }
    return 0;
}
