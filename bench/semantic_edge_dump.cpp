// Semantic edge dump (plain main). Usage: semantic_edge_dump REPO [OUT_PREFIX]
//
// Parses every tracked file of a git repository into fragments as a run does, runs the Python,
// JavaScript/TypeScript and Go builders over the whole fragment list with no limits, and writes each
// builder's edges sorted (source, target, weight; one line each) to OUT_PREFIX.<builder>.edges, followed
// by its related-file discovery from the language's first file. Two dumps of one repository, taken before
// and after a change to a builder or to what it reads, compare with diff.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/mod.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "util/resource.hpp"

namespace {

using namespace quarvel;

void write_id(std::ofstream& out, const FragmentId& id, size_t strip) {
    const std::string_view p = id.path_view();
    out << (p.size() > strip ? p.substr(strip) : p) << ':' << id.start_line << '-' << id.end_line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: semantic_edge_dump REPO [OUT_PREFIX]\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string prefix = argc > 2 ? argv[2] : "edges";
    const std::vector<bench::FileFragments> files =
        bench::parse_corpus(root, bench::corpus_files(root, bench::Listing::Tracked));
    std::vector<Fragment> all;
    std::vector<std::string> all_paths;
    for (const auto& f : files) {
        all_paths.push_back(f.path);
        for (const Fragment& g : f.fragments) all.push_back(g);
    }
    const edges::PythonEdgeBuilder python;
    const edges::JavaScriptEdgeBuilder javascript;
    const edges::GoEdgeBuilder go;
    const struct {
        const char* label;
        const edges::EdgeBuilder* builder;
        bool (*member)(std::string_view);
    } subjects[] = {{"python", &python, edges::is_python_path},
                    {"javascript", &javascript, edges::is_js_family_path},
                    {"go", &go, edges::is_go_path}};
    const size_t strip = root.size() + 1;
    for (const auto& s : subjects) {
        RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
        RunContextGuard guard(ctx);
        const edges::EdgeDict made = s.builder->build(all, root);
        std::ofstream out(prefix + "." + s.label + ".edges");
        char weight[64];
        for (const edges::EdgeEntry& e : edges::sorted_edges(made)) {
            write_id(out, e.source, strip);
            out << ' ';
            write_id(out, e.target, strip);
            std::snprintf(weight, sizeof weight, " %.17g\n", e.weight);
            out << weight;
        }
        for (const auto& f : files) {
            if (!s.member(f.path)) continue;
            const std::vector<std::string> changed = {f.path};
            out << "discovery from " << f.path.substr(strip) << ":\n";
            for (const std::string& p : s.builder->discover_related_files(changed, all_paths, root, nullptr))
                out << "  " << (p.size() > strip ? p.substr(strip) : p) << '\n';
            break;
        }
        std::printf("%s: %zu edges\n", s.label, made.size());
    }
    return 0;
}
