/*
 * Finds links between OCaml files from module names and identifiers, by regular expressions and
 * without parsing. The work is split into callbacks collected in the table ocaml(), which the
 * shared script driver runs for both building and discovery. define() puts a fragment's names into
 * ctx.defs and link() looks names up there, so a link is found only for names already defined. An
 * opened module is also matched to files by name, since an OCaml file is itself a module.
 */
#include "edges/semantic/ocaml.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

// A limit on ambiguity, not a cut-off: when a module name matches nine files, link() adds none of
// the file links instead of the first eight.
constexpr size_t MAX_FILE_LINKS = 8;

const util::Regex& module_definition_pattern() {
    static const util::Regex p(R"((?m)^\s*module\s+([A-Z]\w*))");
    return p;
}
// "let rec f" defines f; "let open M in" is caught below and defines nothing.
const util::Regex& let_pattern() {
    // Indented bindings on a line of their own count too. "let () = main ()" gives no name, as a
    // word character must follow the keyword.
    static const util::Regex p(R"((?m)^\s*let\s+(?:rec\s+)?(\w+))");
    return p;
}
const util::Regex& val_pattern() {
    static const util::Regex p(R"((?m)^\s*val\s+(\w+))");
    return p;
}
const util::Regex& type_pattern() {
    static const util::Regex p(R"((?m)^\s*type\s+(\w+))");
    return p;
}
const util::Regex& open_pattern() {
    // The capture stops at the first dot, so "open Foo.Bar" gives Foo.
    static const util::Regex p(R"((?m)^\s*open\s+([A-Z]\w*))");
    return p;
}
const util::Regex& include_pattern() {
    static const util::Regex p(R"((?m)^\s*include\s+([A-Z]\w*))");
    return p;
}
const util::Regex& module_reference_pattern() {
    // In "Foo.Bar.baz" the match takes "Foo.Bar" and captures Foo, the outermost module.
    static const util::Regex p(R"(\b([A-Z]\w*)\.\w+)");
    return p;
}

bool is_ocaml_file(std::string_view path) { return util::path_of(path, {LanguageId::ocaml}); }

StringSet definitions(std::string_view text) {
    StringSet out = script::group_set(module_definition_pattern(), text);
    let_pattern().for_each(text, [&](const util::Match& m) {
        if (m.str(text, 1) != "open") out.emplace(m.str(text, 1));
        return true;
    });
    script::add_group(out, val_pattern(), text);
    script::add_group(out, type_pattern(), text);
    return out;
}

// Opening and including a module are treated alike from here on, both in discovery and under the
// ocaml_open weight.
StringSet opened_modules(std::string_view text) {
    StringSet out = script::group_set(open_pattern(), text);
    script::add_group(out, include_pattern(), text);
    return out;
}

// Plain identifiers are left out: discovery looks for files, and it is module names that
// correspond to file names.
void discovery_names(std::string_view text, StringSet& out) {
    for (const auto& name : opened_modules(text)) out.insert(name);
    script::add_group(out, module_reference_pattern(), text);
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, definitions(f.content_view()), f.id); }

// The representatives of the files named after module `name` (.ml files first, then .mli), in any
// directory; each file once.
std::vector<const FragmentId*> module_files(std::string_view name, BuildContext& ctx) {
    std::vector<const FragmentId*> out;
    // OCaml module names start with a capital while file names usually do not: Parser is looked up
    // as "parser" plus the extension.
    const std::string lower = unicode_lower(name);
    for (const Extension& ext : language(LanguageId::ocaml).extensions) {
        const auto it = ctx.files.fragments_by_file_name.find(lower + std::string(ext.text));
        if (it == ctx.files.fragments_by_file_name.end()) continue;
        for (const FragmentId& id : it->second) {
            const FragmentId* rep = ctx.representative(id.path_view());
            if (rep == nullptr) continue;
            bool seen = false;
            // Several fragments of one file lead to the same path, so the path is compared before
            // a representative is added. This also keeps the order set by the extensions, which a
            // set would not promise.
            for (const FragmentId* o : out) seen = seen || o->path_view() == rep->path_view();
            if (!seen) out.push_back(rep);
        }
    }
    return out;
}

// Kinds: 0 ocaml_open, 1 ocaml_fn, 2 ocaml_module_ref.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Names the fragment defines itself are held back from the reference and identifier links
    // below, so that a local helper is not tied to a namesake elsewhere.
    const StringSet own = definitions(text);
    // File links run from one representative to another, so several fragments opening the same
    // module name the same pair of ends.
    const FragmentId* self_file = ctx.representative(f.path());
    for (const auto& name : opened_modules(text)) {
        const auto files = module_files(name, ctx);
        if (self_file != nullptr && !files.empty() && files.size() <= MAX_FILE_LINKS) {
            for (const FragmentId* target : files)
                if (target->path_view() != self_file->path_view())
                    add_edge_pair(ctx.edges, *self_file, *target, ctx.weight[0], ctx.r());
        }
        // Besides the files named after it, the module may be defined inside some file by "module
        // Name = ...", which the name index covers.
        ctx.link_defined(f.id, name, ctx.weight[0]);
    }
    for (const auto& name : script::group_set(module_reference_pattern(), text))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[2]);
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[1]);
}

const script::Language& ocaml() {
    // The position in kinds is the index link() uses in ctx.weight: 0 for opens, 1 for
    // identifiers, 2 for module references. Reordering one without the other would swap weights
    // without an error.
    static const script::Language lang{
        .is_file = is_ocaml_file,
        .kinds = {"ocaml_open", "ocaml_fn", "ocaml_module_ref", ""},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
        .reads_fragments_by_name = true,
    };
    return lang;
}

}  // namespace

BuiltEdges OCamlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(ocaml(), fragments, root, run);
}

std::vector<DiscoveredPath> OCamlEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root, const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    return script::discover_files(ocaml(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
