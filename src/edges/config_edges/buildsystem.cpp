/*
 * Reads Makefiles and CMake files as plain text and turns the names found there into weighted
 * edges or related files. Both entry points filter paths with is_build_system_file and take names
 * from build_system_references, which chooses the CMake or the Makefile patterns by path. build
 * resolves each name against an index of the fragments, while discover_related_files gathers the
 * names of the changed files into one set and matches the candidates once.
 */
#include "edges/config_edges/buildsystem.hpp"

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {
namespace {

constexpr double W_REFERENCE = 0.6;
constexpr double REVERSE = 0.35;

// The directive must start its line; a leading dash is accepted, so "-include deps.mk" also gives
// deps.mk.
const util::Regex& make_include_pattern() {
    static const util::Regex p(R"re((?m)^(?:-)?include\s+(.+)$)re");
    return p;
}
const util::Regex& make_recipe_pattern() {
    static const util::Regex p(R"re((?m)^\t(.+)$)re");
    return p;
}
const util::Regex& cmake_include_pattern() {
    static const util::Regex p(R"re(include\s*\(\s*([^)]+)\))re");
    return p;
}
// The capture ends at the first white space, so add_subdirectory(lib out/lib) gives lib and leaves
// out the second argument.
const util::Regex& cmake_add_subdirectory_pattern() {
    static const util::Regex p(R"re(add_subdirectory\s*\(\s*([^\)\s]+))re");
    return p;
}
// A match cannot hold a slash, so src/foo.cpp gives foo.cpp. The closing word boundary keeps
// foo.cpp from being cut to foo.c.
const util::Regex& source_file_name_pattern() {
    static const util::Regex p(R"re(\b([a-zA-Z_]\w*\.(?:c|cpp|cc|cxx|h|hpp|hxx|py|sh|go|rs|java))\b)re");
    return p;
}

bool is_makefile(std::string_view path) {
    const auto name = lower_file_name(path);
    if (!name) return false;
    return file_name_language(*name) == &language(LanguageId::makefile) ||
           ends_with_extension_of(*name, LanguageId::make);
}

void add_trimmed_argument(StringSet& out, std::string_view arg) {
    arg = trim_unicode_white_space(arg);
    // An argument that starts with a variable has no literal beginning to look up. One with a
    // variable further in, such as lib/${NAME}, is kept.
    if (!arg.empty() && !arg.starts_with('$')) out.emplace(arg);
}

void add_source_names(StringSet& out, std::string_view text) {
    source_file_name_pattern().for_each(text, [&](const util::Match& m) {
        out.emplace(m.str(text, 1));
        return true;
    });
}

}  // namespace

bool is_cmake_file(std::string_view path) {
    const auto name = path_file_name_of(path);
    if (!name) return false;
    return *name == "CMakeLists.txt" || ends_with_extension_of(unicode_lower(*name), LanguageId::cmake);
}

bool is_build_system_file(std::string_view path) { return is_makefile(path) || is_cmake_file(path); }

// A path that is not a CMake file is read as a Makefile without a further check, so callers filter
// first.
StringSet build_system_references(std::string_view path, std::string_view text) {
    StringSet out;
    if (is_cmake_file(path)) {
        for (const util::Regex* p : {&cmake_include_pattern(), &cmake_add_subdirectory_pattern()}) {
            p->for_each(text, [&](const util::Match& m) {
                add_trimmed_argument(out, m.str(text, 1));
                return true;
            });
        }
        add_source_names(out, text);
        return out;
    }
    make_include_pattern().for_each(text, [&](const util::Match& m) {
        std::string_view operands = m.str(text, 1);
        // One include line may name several files. After the trim the text starts with a
        // non-space, so end reaches at least 1 and each round shortens operands.
        while (true) {
            operands = trim_start_unicode_white_space(operands);
            if (operands.empty()) break;
            size_t end = 0;
            // Trimming the rest changes its size only where it begins with white space, which
            // marks the operand's end: for "a.mk b.mk" the scan stops at 4.
            while (end < operands.size() &&
                   trim_start_unicode_white_space(operands.substr(end)).size() == operands.size() - end) {
                ++end;
            }
            const std::string_view operand = operands.substr(0, end);
            if (!operand.starts_with('$')) out.emplace(operand);
            operands.remove_prefix(end);
        }
        return true;
    });
    make_recipe_pattern().for_each(text, [&](const util::Match& m) {
        add_source_names(out, m.str(text, 1));
        return true;
    });
    return out;
}

BuiltEdges BuildSystemEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    if (!poll_run(run, 0, 1, 0)) return edges;
    const std::vector<const Fragment*> kept =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_build_system_file(p); });
    if (kept.empty()) return edges;
    // Built over all fragments, not just kept, so that references can reach source files.
    const FileIndex index = build_file_index(fragments, root, &run);
    uint64_t counter = 0;
    for (const Fragment* f : kept) {
        // When the run stops, the edges linked so far are still returned.
        if (!poll_run(run, counter++, BUILDER_POLL_STRIDE, 0)) break;
        for (const std::string& ref : build_system_references(f->path(), f->content_view()))
            link_reference(f->id, ref, index, edges, W_REFERENCE, REVERSE);
    }
    return edges;
}

std::vector<DiscoveredPath> BuildSystemEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                           std::span<const std::string> candidates,
                                                                           RepoRoot root,
                                                                           const FileTextCache* file_cache,
                                                                           StopToken& run, RequestServices& services) const {
    StringSet names;
    bool any = false;
    for (const std::string& path : changed) {
        if (!is_build_system_file(path)) continue;
        any = true;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) continue;
        for (const std::string& n : build_system_references(path, *text)) names.insert(n);
    }
    if (!any) return {};
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

}  // namespace quarvel::edges
