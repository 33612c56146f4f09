/*
 * Links Terraform and HCL fragments to the blocks that define the names they refer to, and module
 * blocks to the files below their local source directory. The build collects all definitions
 * first, then resolves references, then module sources, sharing one context that holds the edges
 * and the stop state. Discovery works on whole files: a candidate is related when it lies in a
 * module directory that a changed file sources, or when it shares a directory with a changed file
 * and either one refers to a name the other defines. Module directories are compared in canonical
 * form.
 */
#include "edges/semantic/terraform.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"
#include "util/path_compare.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

constexpr double W_REFERENCE = 0.6;
constexpr double W_MODULE_SOURCE = 0.48;
constexpr double REVERSE = 0.4;

// Block headers must start in the first column, so an indented block is not taken for a top-level
// one. local_assign is the opposite and needs indentation. The reference patterns match anywhere
// in a line.
struct Patterns {
    util::Regex variable{R"re((?m)^variable\s+"([^"]+)")re"};
    util::Regex resource{R"re((?m)^resource\s+"([^"]+)"\s+"([^"]+)")re"};
    util::Regex data{R"re((?m)^data\s+"([^"]+)"\s+"([^"]+)")re"};
    util::Regex module{R"re((?m)^module\s+"([^"]+)")re"};
    util::Regex locals{R"re((?m)^locals\s*\{)re"};
    util::Regex local_assign{R"re((?m)^\s+(\w+)\s*=)re"};
    util::Regex var_ref{R"re(var\.(\w+))re"};
    util::Regex local_ref{R"re(local\.(\w+))re"};
    util::Regex data_ref{R"re(data\.(\w+)\.(\w+))re"};
    util::Regex module_ref{R"re(module\.(\w+))re"};
    // Needs three parts: "aws_instance.web.id" gives aws_instance and web. It also matches
    // "data.aws_ami.ubuntu" and "module.net.vpc_id", which its users drop by checking the first
    // part against TF_RESERVED_ROOTS.
    util::Regex attr_ref{R"re((?m)(\w+)\.(\w+)\.(\w+))re"};
    util::Regex source{R"re((?m)^\s*source\s*=\s*"([^"]+)")re"};
};

// Compiled once, on first use, and shared by all callers.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

const StaticStrSet& TF_RESERVED_ROOTS() {
    static const StaticStrSet set =
        str_set_from_slice({"var", "local", "data", "module", "path", "terraform", "each", "self", "count"});
    return set;
}

// Names so common that sharing one says little about two files. They are consulted by
// references_any_name for "var." and "local." references; link_references does not use them.
const StaticStrSet& TF_COMMON_ATTRIBUTES() {
    static const StaticStrSet set = str_set_from_slice({"name", "region", "tags", "environment", "env", "description",
                                                        "enabled", "type", "value", "default", "count", "id", "arn",
                                                        "vpc_id", "subnet_id", "key", "project", "owner", "stage"});
    return set;
}

// Calls fn(group1, group2) for every match (group 2 empty when the pattern has none).
template <class F>
void each_match(const util::Regex& pattern, std::string_view text, F&& fn) {
    // What fn returns is ignored and the scan goes on to the last match; a caller that wants to
    // stop early has to use for_each itself.
    pattern.for_each(text, [&](const util::Match& m) {
        fn(m.str(text, 1), m.str(text, 2));
        return true;
    });
}

// The "type.name" key of resources and data sources. Definitions and references must both build it
// here, or lookups would miss.
std::string dotted(std::string_view a, std::string_view b) {
    std::string out(a);
    out.push_back('.');
    out.append(b);
    return out;
}

// A source that names a local directory: "./x" or "../x".
bool is_local_source(std::string_view s) {
    // A registry source such as "org/network/aws" has neither prefix and is left alone.
    return (s.size() >= 2 && s.starts_with("./")) || (s.size() >= 3 && s.starts_with("../"));
}

// Resolves symbolic links and ".." and requires the path to exist. Every failure comes back as an
// empty optional.
std::optional<std::string> canonical_text(const std::string& path) {
    // A NUL byte would cut the path short when it reaches the operating system, so such a path is
    // refused here.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // The error_code form reports a missing path or denied access without throwing.
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

// A fragment or changed path's directory, anchored at the root when the path is relative.
std::string anchored_directory(std::string_view path, RepoRoot root) {
    const std::string dir(util::directory_of(path));
    // With no root a relative directory stays relative, and canonical_text later resolves it
    // against the working directory of the process.
    if (root && !dir.starts_with('/')) return join_path_text(*root, dir);
    return dir;
}

// The canonical module directory, when it exists and (with a root) lies inside the canonical root.
std::optional<std::string> module_directory(const std::string& joined, const std::optional<std::string>& canonical_root) {
    // The path is made canonical before the prefix test: "/repo/a/../../other" begins with "/repo"
    // as text but lies outside it, and a symbolic link can lead out in the same way.
    auto dir = canonical_text(joined);
    if (!dir) return std::nullopt;
    if (canonical_root && !path_starts_with(*dir, *canonical_root)) return std::nullopt;
    return dir;
}

using DefinitionMap = StringMap<std::vector<FragmentId>>;

}  // namespace

bool is_terraform_file(std::string_view path) {
    return util::path_of(path, {LanguageId::terraform, LanguageId::hcl});
}

// Follows the block by counting braces. For "locals {", "  tags = {", "    team = 1", "  }", "}"
// the depth goes 1, 2, 2, 1, 0 and the names are tags and team: keys of nested maps are collected
// along with the locals themselves.
StringSet local_value_names(std::string_view text) {
    StringSet out;
    bool inside = false;
    int32_t depth = 0;
    const auto braces = [](std::string_view line) {
        // Braces inside strings count too, but an interpolation such as "${var.x}" opens and
        // closes on the same line and cancels out.
        return static_cast<int32_t>(std::count(line.begin(), line.end(), '{')) -
               static_cast<int32_t>(std::count(line.begin(), line.end(), '}'));
    };
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view line; reader.next(line);) {
        if (patterns().locals.is_match(line)) {
            depth = braces(line);
            // A block that opens and closes on its header line has depth 0 and is not entered.
            inside = depth > 0;
            continue;
        }
        if (!inside) continue;
        const int32_t next = depth + braces(line);
        // The line that brings the depth to zero ends the block and is not read for a name.
        if (next <= 0) {
            inside = false;
        } else if (const auto m = patterns().local_assign.find(line)) {
            out.emplace(m->str(line, 1));
        }
        depth = next;
    }
    return out;
}

// Variables, locals and modules go in by bare name, resources and data sources only as
// "type.name". TerraformDefinitions differs: it files those two under the bare name as well.
StringSet defined_terraform_names(std::string_view text) {
    const Patterns& p = patterns();
    StringSet out;
    each_match(p.variable, text, [&](std::string_view a, std::string_view) { out.emplace(a); });
    each_match(p.resource, text, [&](std::string_view a, std::string_view b) { out.insert(dotted(a, b)); });
    each_match(p.data, text, [&](std::string_view a, std::string_view b) { out.insert(dotted(a, b)); });
    for (const std::string& n : local_value_names(text)) out.insert(n);
    each_match(p.module, text, [&](std::string_view a, std::string_view) { out.emplace(a); });
    return out;
}

// Answers at the first hit: scan passes over the remaining patterns once found is set, and its
// callback ends the running pattern by returning false.
bool references_any_name(std::string_view text, const StringSet& names) {
    const Patterns& p = patterns();
    bool found = false;
    const auto scan = [&](const util::Regex& pattern, auto&& test) {
        if (found) return;
        pattern.for_each(text, [&](const util::Match& m) {
            found = test(m.str(text, 1), m.str(text, 2));
            return !found;
        });
    };
    // "var.region" is no evidence even if names holds region, because half the modules of a
    // repository may have such a variable; "var.cidr_block" is.
    const auto plain = [&](std::string_view a, std::string_view) {
        return names.contains(a) && !TF_COMMON_ATTRIBUTES().contains(a);
    };
    scan(p.var_ref, plain);
    scan(p.local_ref, plain);
    // With "aws_ami.ubuntu" in names, "data.aws_ami.ubuntu.id" hits through the dotted key; the
    // second test accepts the bare name.
    scan(p.data_ref, [&](std::string_view a, std::string_view b) { return names.contains(dotted(a, b)) || names.contains(b); });
    scan(p.module_ref, [&](std::string_view a, std::string_view) { return names.contains(a); });
    scan(p.attr_ref, [&](std::string_view a, std::string_view b) {
        return !TF_RESERVED_ROOTS().contains(a) && (names.contains(dotted(a, b)) || names.contains(b));
    });
    return found;
}

namespace {

using script::BuildContext;

// The fragments defining each name, by block kind.
struct TerraformDefinitions {
    // One map for each kind of block, so "var.web" cannot reach a module called web.
    DefinitionMap variables, resources, data_sources, locals, modules;

    void add(const Fragment& f, const Patterns& p) {
        const std::string_view text = f.content_view();
        each_match(p.variable, text, [&](std::string_view a, std::string_view) { map_slot(variables, a).push_back(f.id); });
        // Filed under both keys: resource "aws_vpc" "main" goes under "aws_vpc.main" and under
        // "main", the two forms link_references looks up.
        each_match(p.resource, text, [&](std::string_view a, std::string_view b) {
            map_slot(resources, dotted(a, b)).push_back(f.id);
            map_slot(resources, b).push_back(f.id);
        });
        each_match(p.data, text, [&](std::string_view a, std::string_view b) {
            map_slot(data_sources, dotted(a, b)).push_back(f.id);
            map_slot(data_sources, b).push_back(f.id);
        });
        for (const std::string& n : local_value_names(text)) map_slot(locals, n).push_back(f.id);
        each_match(p.module, text, [&](std::string_view a, std::string_view) { map_slot(modules, a).push_back(f.id); });
    }
};

// References to variables, locals, data sources, modules and resources reach their definers.
void link_references(const Fragment& s, const TerraformDefinitions& d, const Patterns& p, BuildContext& ctx) {
    const std::string_view text = s.content_view();
    // Only a weight is passed along; the reverse factor comes from the context, where build sets
    // it beforehand.
    const auto link = [&](const DefinitionMap& map, std::string_view key) { ctx.link_listed(map, key, s.id, W_REFERENCE); };
    each_match(p.var_ref, text, [&](std::string_view a, std::string_view) { link(d.variables, a); });
    each_match(p.local_ref, text, [&](std::string_view a, std::string_view) { link(d.locals, a); });
    each_match(p.data_ref, text, [&](std::string_view a, std::string_view b) {
        link(d.data_sources, dotted(a, b));
        link(d.data_sources, b);
    });
    each_match(p.module_ref, text, [&](std::string_view a, std::string_view) { link(d.modules, a); });
    // Calls for_each directly, so returning true inside the callback means "go on with the next
    // match".
    p.attr_ref.for_each(text, [&](const util::Match& m) {
        const std::string_view a = m.str(text, 1);
        if (TF_RESERVED_ROOTS().contains(a)) return true;
        const std::string_view b = m.str(text, 2);
        link(d.resources, dotted(a, b));
        // The bare name reaches resources of every type: "aws_instance.main.id" links to the
        // definer of aws_vpc "main" as well as to that of aws_instance "main".
        link(d.resources, b);
        return true;
    });
}

// Every file of the request by canonical path, with its representative fragment; listed on first use.
// One file of the slice as module sources reach it: its canonical path, its representative and its
// fragments.
struct CanonicalFile {
    std::string key;
    FragmentId representative;
    std::vector<FragmentId> ids;
};

// Lists the files lazily because each one costs a file-system lookup, and a request with no usable
// local module source never needs them. It keeps a view of the fragments, which must outlive it.
class CanonicalFiles {
public:
    CanonicalFiles(std::span<const Fragment> fragments, RepoRoot root) : fragments_(fragments), root_(root) {}

    // The list is built once and never changed afterwards, so the returned reference and pointers
    // to its elements hold as long as the object does. There is no lock around the first call.
    const std::vector<CanonicalFile>& get() {
        if (keyed_) return *keyed_;
        keyed_.emplace();
        StringMap<size_t> slot;
        std::vector<std::vector<const Fragment*>> parts;
        for (const Fragment& f : fragments_) {
            std::string joined = std::string(f.path());
            if (root_ && !joined.starts_with('/')) joined = join_path_text(*root_, joined);
            // A path that does not resolve, such as a file no longer on disk, is keyed by its
            // joined text instead of being left out.
            std::string key = canonical_text(joined).value_or(joined);
            // The slot number is the index the new entry is about to get. Two spellings of one
            // file, or a link and its target, resolve to the same key and share a slot. The map
            // copies the key, which leaves the original free to be moved below.
            auto [it, fresh] = slot.try_emplace(key, keyed_->size());
            if (fresh) {
                keyed_->push_back(CanonicalFile{std::move(key), f.id, {}});
                // parts grows in step with keyed_, so one index serves both.
                parts.emplace_back();
            }
            parts[it->second].push_back(&f);
            (*keyed_)[it->second].ids.push_back(f.id);
        }
        // The representative can be chosen only once all fragments of a file are known; until then
        // the first fragment's id holds the place. No list here is empty, as each was opened for a
        // fragment.
        for (size_t i = 0; i < parts.size(); ++i) (*keyed_)[i].representative = representative_of(parts[i])->id;
        return *keyed_;
    }

private:
    std::span<const Fragment> fragments_;
    RepoRoot root_;
    // Empty until get() runs, which tells "not listed yet" from a list with no files.
    std::optional<std::vector<CanonicalFile>> keyed_;
};

// Local module sources: every fragment of every file below the module directory while there are at most
// MAX_PRODUCT_PAIRS of them; past that, each file through its representative (the module block reaches the
// files of its module, not each of their fragments). Both sides are canonical, and a directory outside the
// repository root links nothing.
void link_module_sources(const Fragment& s, RepoRoot root, const std::optional<std::string>& canonical_root,
                         CanonicalFiles& files, const Patterns& p, BuildContext& ctx) {
    const std::string dir = anchored_directory(s.path(), root);
    std::vector<const CanonicalFile*> below;
    each_match(p.source, s.content_view(), [&](std::string_view source, std::string_view) {
        // each_match cannot be ended early, so after a stop each remaining match returns at once
        // here.
        if (ctx.stopped || !is_local_source(source)) return;
        // A root that cannot be resolved gives nothing to hold the module directory against, so no
        // source is linked.
        if (root && !canonical_root) return;
        const auto module_dir = module_directory(join_path_text(dir, source), canonical_root);
        if (!module_dir) return;
        // The buffer is reused from one source to the next and must start empty each time.
        below.clear();
        uint64_t fragments_below = 0;
        for (const CanonicalFile& file : files.get()) {
            if (!ctx.live()) return;
            if (!path_starts_with(file.key, *module_dir)) continue;
            below.push_back(&file);
            fragments_below += file.ids.size();
        }
        // One module block faces all the fragments below, so the product is simply their number.
        // The whole directory has to be counted before the first edge is added, hence the two
        // loops.
        const bool whole = product_within_bound(1, fragments_below);
        for (const CanonicalFile* file : below) {
            if (!ctx.live()) return;
            if (!whole) {
                // A source can lead back to a directory above the block's own file, which would
                // make the block its own target.
                if (!(file->representative == s.id))
                    add_edge_pair(ctx.edges, s.id, file->representative, W_MODULE_SOURCE, REVERSE);
                continue;
            }
            ctx.link_all(s.id, &file->ids, W_MODULE_SOURCE);
        }
    });
}

}  // namespace

// The passes in order: definitions, references, local module sources.
BuiltEdges TerraformEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    std::vector<const Fragment*> tf = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_terraform_file(p); });
    if (tf.empty()) return {};
    const Patterns& p = patterns();

    BuildContext ctx{run};
    // Must come before the first link: link_listed and link_all are called with a weight only.
    ctx.reverse[0] = REVERSE;  // the weights are the builder's own
    TerraformDefinitions d;
    // All definitions come first, since a variable is often declared in a file listed after the
    // one that uses it.
    for (const Fragment* f : tf) {
        if (!ctx.live()) return std::move(ctx.edges);
        d.add(*f, p);
    }
    for (const Fragment* s : tf) {
        if (!ctx.live()) return std::move(ctx.edges);
        link_references(*s, d, p, ctx);
    }
    std::optional<std::string> canonical_root;
    if (root) canonical_root = canonical_text(std::string(*root));
    // Built from all fragments, not just the Terraform ones, so a template or script inside a
    // module directory is linked too.
    CanonicalFiles files(fragments, root);
    for (const Fragment* s : tf) {
        if (!ctx.live()) return std::move(ctx.edges);
        link_module_sources(*s, root, canonical_root, files, p, ctx);
    }
    return std::move(ctx.edges);
}

std::vector<DiscoveredPath> TerraformEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                         std::span<const std::string> candidates,
                                                                         RepoRoot root,
                                                                         const FileTextCache* file_cache,
                                                                         StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> tf;
    for (const std::string& c : changed)
        if (is_terraform_file(c)) tf.push_back(&c);
    if (tf.empty()) return {};
    const Patterns& p = patterns();

    // changed_dirs and anchored_dirs are filled together, one entry for each distinct directory.
    std::vector<std::string> changed_dirs;  // as written, for the directory test
    std::vector<std::string> anchored_dirs;  // anchored at the root, for module directories
    std::vector<std::string> sources;
    StringSet defined;
    std::vector<std::string> changed_texts;
    for (const std::string* path : tf) {
        if (path_file_name_of(*path) || path->ends_with("/.") || path->ends_with("/..") || *path == "." || *path == "..") {
            // The directory is noted before the text is read, so a changed file whose text cannot
            // be had still contributes it.
            if (const auto dir = util::parent_directory(*path)) {
                if (std::none_of(changed_dirs.begin(), changed_dirs.end(), [&](const std::string& d) { return same_path(d, *dir); })) {
                    changed_dirs.emplace_back(*dir);
                    anchored_dirs.push_back(anchored_directory(*path, root));
                }
            }
        }
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        each_match(p.source, *text, [&](std::string_view s, std::string_view) {
            if (is_local_source(s) && std::find(sources.begin(), sources.end(), s) == sources.end()) sources.emplace_back(s);
        });
        for (const std::string& n : defined_terraform_names(*text)) defined.insert(n);
        // Whole texts are kept for the reverse test below, which asks whether a changed file
        // refers to a name that a candidate defines.
        changed_texts.push_back(*text);
    }
    // Covers every changed path, Terraform or not, so that none comes back as a discovery.
    std::vector<std::string> changed_keys;
    for (const std::string& c : changed) changed_keys.push_back(path_key(c));

    std::optional<std::string> canonical_root;
    if (root) canonical_root = canonical_text(std::string(*root));
    std::vector<std::string> module_dirs;
    // As in the build, a root that does not resolve yields no module directories.
    if (!root || canonical_root) {
        for (const std::string& s : sources) {
            // Sources are not stored with the file they came from, so each is tried from every
            // changed directory; combinations that do not exist are dropped by module_directory.
            for (const std::string& d : anchored_dirs) {
                if (auto m = module_directory(join_path_text(d, s), canonical_root)) module_dirs.push_back(std::move(*m));
            }
            // Tried from the root as well: with root /repo, "./modules/net" found in envs/prod is
            // looked for in /repo/envs/prod/modules/net and in /repo/modules/net.
            if (root) {
                std::string_view rest = s;
                while (rest.starts_with("./")) rest.remove_prefix(2);
                if (auto m = module_directory(join_path_text(*root, rest), canonical_root)) module_dirs.push_back(std::move(*m));
            }
        }
    }

    std::vector<std::string> out;
    // The files of a changed file's own module (its directory) share its names with no import.
    PathSet same_module;
    uint64_t counter = 0;
    for (const std::string& q : candidates) {
        // On a stop the loop ends and the candidates found so far are still sorted and returned.
        if (!poll_run(run, counter++, BUILDER_POLL_STRIDE, 0)) break;
        if (std::find(changed_keys.begin(), changed_keys.end(), path_key(q)) != changed_keys.end()) continue;
        if (!is_terraform_file(q)) continue;
        bool related = std::any_of(module_dirs.begin(), module_dirs.end(),
                                   [&](const std::string& m) { return path_starts_with(q, m); });
        // The cheap directory tests come first; text is read only for a candidate that sits beside
        // a changed file.
        if (!related) {
            const auto dir = util::parent_directory(q);
            if (dir && std::any_of(changed_dirs.begin(), changed_dirs.end(), [&](const std::string& d) { return same_path(d, *dir); })) {
                if (const auto text = related_file_text({run, services}, file_cache, q, root)) {
                    related = references_any_name(*text, defined);
                    // The other direction: a changed main.tf that uses "var.cidr" finds the
                    // variables.tf next to it that declares cidr, though that file refers to
                    // nothing in main.tf.
                    if (!related) {
                        const StringSet mine = defined_terraform_names(*text);
                        related = std::any_of(changed_texts.begin(), changed_texts.end(),
                                              [&](const std::string& t) { return references_any_name(t, mine); });
                    }
                    // Marks only the files found through shared names; those found through a
                    // module source are left out of the set passed on at the end.
                    if (related) same_module.insert(q);
                }
            }
        }
        if (related) out.push_back(q);
    }
    // The sort is stable, so candidates with equal components keep the order they were given in.
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return util::walker_components(a) < util::walker_components(b);
    });
    return in_path_order(std::move(out), Evidence::Indirect, same_module);
}

}  // namespace quarvel::edges
