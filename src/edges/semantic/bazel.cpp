/*
 * Turns text scans of Bazel files into weighted edges between fragments and into candidate files
 * related to a change. Both entry points first keep the Bazel files, give nothing when there are
 * none, and then run the same scanners for labels, load statements and srcs lists. Discovery
 * gathers names to match the candidates against, and also reads the candidates to find those that
 * load a changed file. Building resolves what the scanners find against an index of all given
 * fragments, and returns the edges made so far when the run stops.
 */
#include "edges/semantic/bazel.hpp"

#include <array>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/path_compare.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Compared exactly, case included: "build" is not one of them.
constexpr std::array<std::string_view, 4> BUILD_FILE_NAMES = {"BUILD", "BUILD.bazel", "WORKSPACE",
                                                               "WORKSPACE.bazel"};

// Group 1 is the package. The pattern is not anchored, so a repository prefix before "//" is
// passed over; an empty package ("//:lib") does not match.
const util::Regex& label_pattern() {
    static const util::Regex pattern(R"(//([^:"']{1,200}):([^"'\s,\]]{1,200}))");
    return pattern;
}
// A label inside the same package, such as ":lib", is left out: the text must begin with "/" or
// "@".
const util::Regex& quoted_label_pattern() {
    static const util::Regex pattern(R"(["']([/@][^"']{1,300})["'])");
    return pattern;
}
// The comma is required, so the path counts when further arguments follow it. The white space may
// hold line breaks.
const util::Regex& load_pattern() {
    static const util::Regex pattern(R"(load\(\s*["']([^"']{1,300})["']\s*,)");
    return pattern;
}
// The text must end in a dot and one to ten word characters: "a.cc" fits, ":lib" does not. A glob
// such as "*.cc" fits too and stays literal.
const util::Regex& source_file_pattern() {
    static const util::Regex pattern(R"(["']([^"']{1,300}\.\w{1,10})["'])");
    return pattern;
}

bool is_bazel_file(std::string_view path) {
    const auto name = path_file_name_of(path);
    if (!name) return false;
    for (std::string_view n : BUILD_FILE_NAMES)
        if (*name == n) return true;
    return util::path_of(path, {LanguageId::bazel});
}

// The package a label names: "//pkg/sub:target" and "@repo//pkg:target" give "pkg/sub" and "pkg"; a
// label without a target gives the text after the leading slashes up to its first ":".
std::optional<std::string> label_package(std::string_view text) {
    if (auto m = label_pattern().find(text)) return std::string(m->str(text, 1));
    // "@repo//pkg" ends here without a package: it has no ":" for the pattern and does not begin
    // with "//".
    if (text.size() < 2 || !text.starts_with("//")) return std::nullopt;
    std::string_view rest = text;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // "//pkg:" gives "pkg", while "//:lib" leaves an empty text and so no package.
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// The file a load path names, lower-cased: "//tools:defs.bzl" gives "defs.bzl".
std::string load_key(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (const size_t colon = path.rfind(':'); colon != std::string_view::npos) path.remove_prefix(colon + 1);
    return unicode_lower(path);
}

// Gives the second name that build looks up for a load. A key with another ending comes back
// unchanged.
std::string load_stem(const std::string& key) {
    if (const std::string_view load = main_extension(LanguageId::bazel); key.ends_with(load)) {
        return key.substr(0, key.size() - load.size());
    }
    return key;
}

// The quoted file names of srcs lists: a line holding "srcs" and "=" opens a list, which stays open on the
// following lines until one holds "]".
StringSet source_names(std::string_view text) {
    StringSet out;
    bool open = false;
    util::LineReader reader(text);
    for (std::string_view line; reader.next(line);) {
        const std::string_view trimmed = trim_unicode_white_space(line);
        // Lines of an open list skip this test and are read whatever they hold.
        if (!open && (trimmed.find("srcs") == std::string_view::npos || trimmed.find('=') == std::string_view::npos))
            continue;
        // Names are taken before the test for "]", so those on the closing line count. A line such
        // as srcs = ["a.cc"] gives its name and leaves no list open.
        for (auto& s : collect_capture_group1(source_file_pattern(), line)) out.insert(std::move(s));
        open = trimmed.find(']') == std::string_view::npos;
    }
    return out;
}

// Whether `path` ends with `tail` on whole components.
bool ends_with_components(std::string_view path, std::string_view tail) {
    if (tail.empty() || !path.ends_with(tail)) return false;
    if (path.size() == tail.size()) return true;
    // The path is longer than the tail here, so the index is in range. "src/a.cc" ends with the
    // component "a.cc"; "src/ba.cc" does not.
    return tail.front() == '/' || path[path.size() - tail.size() - 1] == '/';
}

}  // namespace

// Looks both ways: at what changed Bazel files name, and at candidate Bazel files whose loads fit
// a changed one. A change without a Bazel file gives nothing, even when a build file lists the
// changed source.
std::vector<DiscoveredPath> BazelEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_bazel_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        for (const auto& label : capture_group1_set(quoted_label_pattern(), *text)) {
            const auto pkg = label_package(label);
            if (!pkg) continue;
            // A package may use either build file name, so "//pkg/sub:lib" adds both below
            // "pkg/sub". The bare text serves labels that name a file themselves, such as
            // "//tools/defs.bzl".
            names.insert(*pkg + "/BUILD");
            names.insert(*pkg + "/BUILD.bazel");
            names.insert(*pkg);
        }
        for (const auto& load : capture_group1_set(load_pattern(), *text)) {
            if (auto pkg = label_package(load)) names.insert(std::move(*pkg));
            names.insert(load_key(load));
        }
        const std::string_view dir = util::directory_of(*path);
        // Sources are written relative to the build file's directory: "a.cc" in app/BUILD adds
        // "app/a.cc" and also the bare "a.cc".
        for (const auto& s : source_names(*text)) {
            names.insert(join_path_text(dir, s));
            names.insert(s);
        }
    }
    PathSet loaders;  // candidate build files that load a changed file
    if (!candidates.empty()) {
        // Candidate build files that load a changed file.
        StringSet changed_names;
        // Texts sought inside the load paths with their case kept, unlike changed_names, which is
        // lower-cased to compare with load_key.
        std::vector<std::string> changed_keys;
        for (const std::string* path : kept) {
            if (auto name = path_file_name_of(*path)) changed_names.insert(unicode_lower(*name));
            changed_keys.push_back(utf8_lossy(*path));
            if (util::lowercase_dot_extension(*path) == main_extension(LanguageId::bazel)) changed_keys.push_back(file_stem_string(*path));
        }
        for (const auto& c : candidates) {
            if (!is_bazel_file(c)) continue;
            const auto text = related_file_text({run, services}, file_cache, c, root);
            if (!text) continue;
            for (const auto& load : capture_group1_set(load_pattern(), *text)) {
                // The file name alone decides first, without its directory: a changed
                // tools/defs.bzl is met by "//other:defs.bzl". The changed paths and stems are
                // then tried as substrings of the load.
                bool loads_changed = changed_names.contains(load_key(load));
                for (size_t i = 0; i < changed_keys.size() && !loads_changed; ++i)
                    loads_changed = load.find(changed_keys[i]) != std::string::npos;
                if (loads_changed) {
                    // The name lets the candidate take part in the matching below; loaders keeps
                    // its exact path, since many build files share one name.
                    if (auto name = path_file_name_of(c)) names.insert(unicode_lower(*name));
                    loaders.insert(c);
                }
            }
        }
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect, loaders);
}

BuiltEdges BazelEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_bazel_file(p); });
    if (kept.empty()) return edges;

    const double w_deps = edge_weight("bazel_deps").weight;
    const double w_load = edge_weight("bazel_load").weight;
    const double w_srcs = edge_weight("bazel_srcs").weight;
    // Edges of all three kinds use the reverse factor of "bazel_deps".
    const double r = edge_weight("bazel_deps").reverse_factor;
    // Built over all fragments, not just the Bazel ones, because srcs point at source files.
    const FileIndex index = build_file_index(fragments, root, &run, FragmentsByName::Listed);

    // The first fragment other than `self` among the fragments of files named `name`.
    const auto first_other_by_name = [&](const std::string& name, const FragmentId& self) -> const FragmentId* {
        const auto it = index.fragments_by_file_name.find(name);
        if (it == index.fragments_by_file_name.end()) return nullptr;
        for (const FragmentId& id : it->second)
            if (!(id == self)) return &id;
        return nullptr;
    };

    uint64_t polled = 0;
    ChargingPoll poll{run};
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        for (const auto& label : capture_group1_set(quoted_label_pattern(), text)) {
            // Polled for each reference as well, so that one fragment with a long list of labels
            // can still be stopped midway.
            if (!poll.after_adds(edges)) return edges;
            const auto pkg = label_package(label);
            if (!pkg) continue;
            link_path_reference(f->id, *pkg + "/BUILD", index, edges, w_deps, r);
            link_path_reference(f->id, *pkg + "/BUILD.bazel", index, edges, w_deps, r);
            link_path_reference(f->id, *pkg, index, edges, w_deps, r);
        }
        for (const auto& load : capture_group1_set(load_pattern(), text)) {
            if (!poll.after_adds(edges)) return edges;
            const std::string key = load_key(load);
            // A load is tried by file name, then by that name without its extension, and by its
            // package only when both fail. The first fragment other than this one wins, whatever
            // its directory.
            const FragmentId* target = first_other_by_name(key, f->id);
            if (!target) target = first_other_by_name(load_stem(key), f->id);
            if (target) {
                add_edge_pair(edges, f->id, *target, w_load, r);
            } else if (auto pkg = label_package(load)) {
                link_path_reference(f->id, *pkg, index, edges, w_load, r);
            }
        }
        const std::string_view dir = util::directory_of(f->path());
        for (const auto& s : source_names(text)) {
            if (!poll.after_adds(edges)) return edges;
            const std::string joined = join_path_text(dir, s);
            const auto name = path_file_name_of(s);
            const FragmentId* target = nullptr;
            if (name) {
                const auto it = index.fragments_by_file_name.find(unicode_lower(*name));
                if (it != index.fragments_by_file_name.end()) {
                    for (const FragmentId& id : it->second) {
                        if (id == f->id) continue;
                        // Tested both ways because either path may carry leading directories the
                        // other lacks. For the joined "app/a.cc", both "repo/app/a.cc" and "a.cc"
                        // fit, but "lib/a.cc" does not.
                        if (ends_with_components(id.path_view(), joined) ||
                            ends_with_components(joined, id.path_view())) {
                            target = &id;
                            break;
                        }
                    }
                }
            }
            if (target) {
                add_edge_pair(edges, f->id, *target, w_srcs, r);
            } else {
                // Reached when no indexed file of that name fits the joined path, or when the
                // entry has no file name.
                link_path_reference(f->id, joined, index, edges, w_srcs, r);
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
