// Semantic edge dump (plain main). Usage: semantic_edge_dump REPO [OUT_PREFIX [BUILDER...]]
//
// Parses every tracked file of a git repository into fragments as a run does, runs the Python,
// JavaScript/TypeScript and Go builders (or the registered builders named) over the whole fragment list
// with no limits, and writes each builder's edges sorted (source, target, weight; one line each) to
// OUT_PREFIX.<builder>.edges, followed by its related-file discovery from the language's first file (for
// a named builder: from the file of its first edge). Two dumps of one repository, taken before and after a
// change to a builder or to what it reads, compare with diff.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/mod.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "util/path_compare.hpp"
#include "util/request_services.hpp"

namespace {

using namespace quarvel;

void write_id(std::ofstream& out, const FragmentId& id, size_t strip) {
    const std::string_view p = id.path_view();
    out << (p.size() > strip ? p.substr(strip) : p) << ':' << id.start_line << '-' << id.end_line;
}

// The registered builder of that name, from any family; null when none has it.
edges::BuilderPtr registered_builder(std::string_view name) {
    for (const edges::BuilderFamily& family : edges::builder_families())
        for (const edges::RegistryRow& row : family.registry())
            if (row.name == name) return row.make();
    return nullptr;
}

// Writes one builder's sorted edges and its discovery from the first member file (from the file of its
// first edge when `member` is null) to `path`.
void dump(const std::string& path, const edges::EdgeBuilder& builder, const std::vector<Fragment>& all,
          const std::vector<std::string>& all_paths, const std::string& root,
          const std::vector<bench::FileFragments>& files, bool (*member)(std::string_view)) {
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    const edges::EdgeDict made = builder.build(all, root, ctx->stop, ctx->services).by_id(all);
    const std::vector<edges::EdgeEntry> sorted = edges::sorted_edges(made);
    const size_t strip = root.size() + 1;
    std::ofstream out(path);
    char weight[64];
    for (const edges::EdgeEntry& e : sorted) {
        write_id(out, e.source, strip);
        out << ' ';
        write_id(out, e.target, strip);
        std::snprintf(weight, sizeof weight, " %.17g\n", e.weight);
        out << weight;
    }
    std::string from;
    if (member != nullptr) {
        for (const auto& f : files)
            if (member(f.path)) {
                from = f.path;
                break;
            }
    } else if (!sorted.empty()) {
        from = std::string(sorted.front().source.path_view());
    }
    if (!from.empty()) {
        const std::vector<std::string> changed = {from};
        out << "discovery from " << from.substr(strip) << ":\n";
        // In path order, whatever order the builder ranks them in.
        std::vector<std::string> found =
            edges::proposed_paths(builder.discover_related_files(changed, all_paths, root, nullptr, ctx->stop, ctx->services));
        std::stable_sort(found.begin(), found.end(), path_order_less);
        for (const std::string& p : found)
            out << "  " << (p.size() > strip ? p.substr(strip) : p) << '\n';
    }
    std::printf("%s: %zu edges\n", builder.name().c_str(), made.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: semantic_edge_dump REPO [OUT_PREFIX [BUILDER...]]\n");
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
    if (argc > 3) {
        for (int a = 3; a < argc; ++a) {
            const edges::BuilderPtr builder = registered_builder(argv[a]);
            if (builder == nullptr) {
                std::fprintf(stderr, "no builder named %s\n", argv[a]);
                return 2;
            }
            dump(prefix + "." + argv[a] + ".edges", *builder, all, all_paths, root, files, nullptr);
        }
        return 0;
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
    for (const auto& s : subjects)
        dump(prefix + "." + s.label + ".edges", *s.builder, all, all_paths, root, files, s.member);
    return 0;
}
