#include "edges/semantic/dotnet.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/path_compare.hpp"
#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// A type, member or namespace declared in more files than this is not specific enough to link by name.
constexpr size_t MAX_DECLARING_FILES = 8;
// Proposed files per pool task when discovery reads their namespaces.
constexpr size_t DOTNET_READ_GRAIN = 16;

const util::Regex& using_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:global\s+)?using\s+(?:static\s+)?(?:\w+\s*=\s*)?([A-Z][\w.]+))");
    return p;
}
const util::Regex& open_pattern() {
    static const util::Regex p(R"((?m)^\s*open\s+([A-Z][\w.]+))");
    return p;
}
const util::Regex& namespace_pattern() {
    static const util::Regex p(R"((?m)^\s*namespace\s+([A-Z][\w.]+))");
    return p;
}
// The indentation is the line's own white space (a run of blank lines is not read again from each of its
// lines) and the white space after a modifier is taken whole, so that a match reads each line once; what it
// captures is what "^\s*(?:modifier)?\s*" captured.
const util::Regex& type_declaration_pattern() {
    static const util::Regex p(
        R"((?m)^[^\S\n]*+(?:(?:public|internal|private|protected)\s*+)?(?:(?:static|abstract|sealed|partial)\s*+)?(?:class|struct|interface|enum|record)\s+(\w+))");
    return p;
}
// The white space around a generic clause is taken whole: a head followed by a long run of spaces is read once.
const util::Regex& base_list_pattern() {
    static const util::Regex p(R"((?:class|struct|interface|record)\s+\w+\s*+(?:<[^>]*>\s*+)?:\s*(.+))");
    return p;
}
const util::Regex& attribute_pattern() {
    static const util::Regex p(R"(\[(\w+)(?:\(|]))");
    return p;
}
const util::Regex& partial_pattern() {
    static const util::Regex p(
        R"((?m)^[^\S\n]*+(?:(?:public|internal|private|protected)\s*+)?partial\s+(?:class|struct|interface|record)\s+(\w+))");
    return p;
}
const util::Regex& type_mention_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}
const util::Regex& member_access_pattern() {
    static const util::Regex p(R"(\.\s*([a-zA-Z_]\w{2,}))");
    return p;
}

const StaticStrSet& type_stop_words() {
    static const StaticStrSet words = str_set_from_slice(
        {"String",  "Int32",    "Boolean",   "Object",   "Void",      "Task",     "Action",   "Func",
         "List",    "Dictionary", "IEnumerable", "IList", "ICollection", "Exception", "Console", "Math",
         "Convert", "Type",     "Attribute", "Nullable", "if",        "else",     "for",      "while",
         "do",      "switch",   "case",      "break",    "continue",  "return",   "new",      "this",
         "base",    "null",     "true",      "false",    "var",       "dynamic",  "async",    "await",
         "try",     "catch",    "finally",   "throw",    "using",     "namespace", "class",   "struct",
         "interface", "enum",   "record",    "delegate", "event",     "public",   "private",  "protected",
         "internal", "static",  "abstract",  "sealed",   "virtual",   "override", "partial",  "readonly",
         "const",   "ref",      "out",       "in"});
    return words;
}

bool is_type_name_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// The names of one base list: comma-separated type names, each with optional generic arguments. The list
// ends at the first character that cannot continue it, so a "where" clause, a "{", a comment or anything
// else after the last name takes no part.
void read_base_list(std::string_view list, StringSet& out) {
    size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < list.size() && is_ascii_white_space(list[i])) ++i;
    };
    while (true) {
        skip_blanks();
        const size_t begin = i;
        while (i < list.size() && is_type_name_byte(list[i])) ++i;
        const std::string_view name = list.substr(begin, i - begin);
        if (name.empty() || name == "where") return;
        if (starts_with_uppercase(name)) out.emplace(name);
        skip_blanks();
        if (i < list.size() && list[i] == '<') {
            int depth = 0;
            for (; i < list.size(); ++i) {
                if (list[i] == '<') ++depth;
                if (list[i] == '>' && --depth == 0) break;
            }
            if (i == list.size()) return;
            ++i;
            skip_blanks();
        }
        if (i < list.size() && list[i] == '?') {
            ++i;
            skip_blanks();
        }
        if (i >= list.size() || list[i] != ',') return;
        ++i;
    }
}

}  // namespace

bool is_dotnet_builder_path(std::string_view path) {
    return util::path_of(path, {LanguageId::csharp, LanguageId::fsharp, LanguageId::visual_basic,
                                LanguageId::msbuild_project, LanguageId::solution});
}

StringSet dotnet_imported_namespaces(std::string_view text, std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    if (extension_of(ext, {LanguageId::csharp})) return capture_group1_set(using_pattern(), text);
    if (FSHARP_EXTENSIONS().contains(ext)) return capture_group1_set(open_pattern(), text);
    return {};
}

StringSet dotnet_declared_namespaces(std::string_view text) { return capture_group1_set(namespace_pattern(), text); }

StringSet dotnet_base_type_names(std::string_view text) {
    StringSet out;
    base_list_pattern().for_each(text, [&](const util::Match& m) {
        read_base_list(m.str(text, 1), out);
        return true;
    });
    return out;
}

namespace {

using script::BuildContext;

// The kinds in the order of BuildContext's weights; every edge carries the reverse factor of the first.
constexpr std::array<EdgeKind, 7> DOTNET_KINDS = {"dotnet_using",          "dotnet_inheritance", "dotnet_type",
                                                  "dotnet_member",         "dotnet_same_namespace",
                                                  "dotnet_attribute",      "dotnet_partial"};
enum DotNetWeight : size_t { W_USING, W_INHERITANCE, W_TYPE, W_MEMBER, W_NAMESPACE, W_ATTRIBUTE, W_PARTIAL };

// What the declaration pass learns of the kept fragments.
struct Declarations {
    StringMap<std::vector<FragmentId>> declared_types;
    StringMap<StringSet> declaring_files;
    FragmentIdMap<StringSet> own_types;
    StringMap<std::vector<FragmentId>> namespace_declarers;
    StringMap<StringSet> file_namespaces;
    FragmentIdMap<StringSet> own_namespaces;
    StringMap<StringSet> file_imports;
    StringMap<size_t> importing_fragments;  // namespace -> the fragments importing it
    StringMap<std::vector<FragmentId>> partial_parts;
    StringMap<std::vector<FragmentId>> member_definers;
    StringMap<StringSet> member_files;

    void add(const Fragment& f);
    [[nodiscard]] const std::vector<FragmentId>* specific_declarers(const std::string& ns) const;
    [[nodiscard]] const std::vector<FragmentId>* linked_declarers(const std::string& ns, size_t linking) const;
};

void Declarations::add(const Fragment& f) {
    const std::string_view text = f.content_view();
    const std::string_view path = f.path();
    StringSet types = capture_group1_set(type_declaration_pattern(), text);
    for (const auto& t : types) {
        map_slot(declared_types, t).push_back(f.id);
        map_slot(declaring_files, t).emplace(path);
    }
    own_types.insert_or_assign(f.id, std::move(types));
    StringSet namespaces = dotnet_declared_namespaces(text);
    for (const auto& ns : namespaces) {
        map_slot(namespace_declarers, ns).push_back(f.id);
        map_slot(file_namespaces, path).insert(ns);
    }
    own_namespaces.insert_or_assign(f.id, std::move(namespaces));
    const StringSet imports = dotnet_imported_namespaces(text, path);
    if (!imports.empty()) map_slot(file_imports, path).insert(imports.begin(), imports.end());
    for (const auto& ns : imports) ++map_slot(importing_fragments, ns);
    for (const auto& t : capture_group1_set(partial_pattern(), text)) map_slot(partial_parts, t).push_back(f.id);
    if ((f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.symbol && f.symbol->size() >= 3) {
        const std::string member = unicode_lower(*f.symbol);
        map_slot(member_definers, member).push_back(f.id);
        map_slot(member_files, member).emplace(path);
    }
}

// The fragments declaring a namespace, when few enough files declare it to link them all: the fragments of
// a namespace spread over many files would otherwise each link to all the others.
const std::vector<FragmentId>* Declarations::specific_declarers(const std::string& ns) const {
    const auto it = namespace_declarers.find(ns);
    if (it == namespace_declarers.end()) return nullptr;
    StringSet files;
    for (const FragmentId& id : it->second) {
        files.emplace(id.path_view());
        if (files.size() > MAX_DECLARING_FILES) return nullptr;
    }
    return &it->second;
}

// The declarers of a namespace that each of `linking` fragments links to: all of them while that product
// stays within MAX_PRODUCT_PAIRS, past it only a namespace few files declare.
const std::vector<FragmentId>* Declarations::linked_declarers(const std::string& ns, size_t linking) const {
    const auto it = namespace_declarers.find(ns);
    if (it == namespace_declarers.end()) return nullptr;
    if (product_within_bound(linking, it->second.size())) return &it->second;
    return specific_declarers(ns);
}

// What the reference pass leaves for the member pass: the files each file's type references reached, and
// the pairs of files tied by inheritance (both ways).
struct ReachedFiles {
    StringMap<StringSet> linked_files;
    boost::unordered_flat_set<std::pair<std::string, std::string>, boost::hash<std::pair<std::string, std::string>>>
        inheritance_pairs;

    // Whether a member of `to` may be what `from` accesses.
    [[nodiscard]] bool related(std::string_view from, std::string_view to, const Declarations& d) const {
        if (const auto it = linked_files.find(from); it != linked_files.end() && it->second.contains(to)) return true;
        if (inheritance_pairs.contains(std::make_pair(std::string(from), std::string(to)))) return true;
        const auto imports = d.file_imports.find(from);
        const auto declared = d.file_namespaces.find(to);
        if (imports == d.file_imports.end() || declared == d.file_namespaces.end()) return false;
        for (const auto& ns : imports->second)
            if (declared->second.contains(ns)) return true;
        return false;
    }
};

// The passes below return false once the run says stop.

// Imported namespaces reach their declarers (see linked_declarers) and the files named like them.
bool link_usings(const Fragment& f, const Declarations& d, const FileIndex& index, BuildContext& ctx) {
    for (const auto& ns : dotnet_imported_namespaces(f.content_view(), f.path())) {
        const auto importing = d.importing_fragments.find(ns);
        const size_t linking = importing == d.importing_fragments.end() ? 1 : importing->second;
        if (const std::vector<FragmentId>* declarers = d.linked_declarers(ns, linking))
            for (const FragmentId& target : *declarers)
                if (!(target == f.id)) add_edge_pair(ctx.edges, f.id, target, ctx.weight[W_USING], ctx.r());
        link_reference(f.id, ns, index, ctx.edges, ctx.weight[W_USING], ctx.r());
        if (!ctx.poll.after_adds(ctx.edges)) return false;
    }
    return true;
}

// Base types reach the declarers of names few files declare.
bool link_bases(const Fragment& f, const Declarations& d, ReachedFiles& reached, BuildContext& ctx) {
    for (const auto& base : dotnet_base_type_names(f.content_view())) {
        const auto files = d.declaring_files.find(base);
        if (files == d.declaring_files.end() || files->second.size() > MAX_DECLARING_FILES) continue;
        for (const FragmentId& target : d.declared_types.find(base)->second) {
            if (target == f.id) continue;
            add_edge_pair(ctx.edges, f.id, target, ctx.weight[W_INHERITANCE], ctx.r());
            if (!ctx.poll.after_adds(ctx.edges)) return false;
            if (target.path_view() != f.path()) {
                reached.inheritance_pairs.emplace(std::string(f.path()), std::string(target.path_view()));
                reached.inheritance_pairs.emplace(std::string(target.path_view()), std::string(f.path()));
            }
        }
    }
    return true;
}

bool link_type_declarers(const Fragment& src, const std::string& name, double w, const Declarations& d,
                         ReachedFiles& reached, BuildContext& ctx) {
    const auto files = d.declaring_files.find(name);
    if (files == d.declaring_files.end() || files->second.size() > MAX_DECLARING_FILES) return true;
    for (const FragmentId& target : d.declared_types.find(name)->second) {
        if (target == src.id) continue;
        add_edge_pair(ctx.edges, src.id, target, w, ctx.r());
        map_slot(reached.linked_files, src.path()).emplace(target.path_view());
        if (!ctx.poll.after_adds(ctx.edges)) return false;
    }
    return true;
}

// Mentioned types (other than the fragment's own) and attributes reach their declarers.
bool link_type_mentions(const Fragment& f, const Declarations& d, ReachedFiles& reached, BuildContext& ctx) {
    static const StringSet none;
    const std::string_view text = f.content_view();
    const auto own_types_it = d.own_types.find(f.id);
    const StringSet& own = own_types_it == d.own_types.end() ? none : own_types_it->second;
    for (const auto& name : capture_group1_set(type_mention_pattern(), text))
        if (!type_stop_words().contains(name) && !own.contains(name) &&
            !link_type_declarers(f, name, ctx.weight[W_TYPE], d, reached, ctx))
            return false;
    for (const auto& name : capture_group1_set(attribute_pattern(), text))
        if (!type_stop_words().contains(name) && !link_type_declarers(f, name, ctx.weight[W_ATTRIBUTE], d, reached, ctx))
            return false;
    return true;
}

// A fragment reaches the other declarers of the namespaces it declares (see linked_declarers: the product
// is the declarers with themselves).
bool link_namespace_peers(const Fragment& f, const Declarations& d, BuildContext& ctx) {
    const auto it = d.own_namespaces.find(f.id);
    if (it == d.own_namespaces.end()) return true;
    for (const auto& ns : it->second) {
        const auto all = d.namespace_declarers.find(ns);
        const std::vector<FragmentId>* declarers =
            all == d.namespace_declarers.end() ? nullptr : d.linked_declarers(ns, all->second.size());
        if (declarers == nullptr) continue;
        for (const FragmentId& target : *declarers)
            if (!(target == f.id)) add_edge_pair(ctx.edges, f.id, target, ctx.weight[W_NAMESPACE], ctx.r());
        if (!ctx.poll.after_adds(ctx.edges)) return false;
    }
    return true;
}

// Accessed members reach their definers in other files, when few files define the member and the two
// files are related (judged per file from everything the reference pass gathered).
bool link_members(const Fragment& f, const Declarations& d, const ReachedFiles& reached, BuildContext& ctx) {
    const std::string own_name = f.symbol ? unicode_lower(*f.symbol) : std::string();
    StringSet accessed;
    for (const auto& m : collect_capture_group1(member_access_pattern(), f.content_view()))
        accessed.insert(unicode_lower(m));
    for (const auto& member : accessed) {
        if (f.symbol && member == own_name) continue;
        const auto files = d.member_files.find(member);
        if (files == d.member_files.end() || files->second.size() > MAX_DECLARING_FILES) continue;
        for (const FragmentId& target : d.member_definers.find(member)->second) {
            if (target.path_view() == f.path()) continue;
            if (reached.related(f.path(), target.path_view(), d))
                add_edge_pair(ctx.edges, f.id, target, ctx.weight[W_MEMBER], ctx.r());
            if (!ctx.poll.after_adds(ctx.edges)) return false;
        }
    }
    return true;
}

// Partial types: every pair of parts, both ways; a type of more parts than the product bound allows links
// each part with the first few only.
bool link_partial_parts(const Declarations& d, BuildContext& ctx) {
    for (const auto& [name, parts] : d.partial_parts) {
        if (!ctx.live()) return false;
        const size_t linked = product_within_bound(parts.size(), parts.size()) ? parts.size() : MAX_DECLARING_FILES;
        for (size_t i = 0; i < parts.size() && i < linked; ++i)
            for (size_t j = i + 1; j < parts.size(); ++j) {
                add_edge_pair(ctx.edges, parts[i], parts[j], ctx.weight[W_PARTIAL], ctx.r());
                add_edge_pair(ctx.edges, parts[j], parts[i], ctx.weight[W_PARTIAL], ctx.r());
                if (!ctx.poll.after_adds(ctx.edges)) return false;
            }
    }
    return true;
}

// Whether a file reaches the types of one of the `declared` namespaces without naming them: it declares one
// of them, or (C#) a namespace inside one, whose code sees the enclosing namespaces; or it imports one.
bool reaches_namespace(std::string_view text, std::string_view path, const StringSet& declared) {
    const bool csharp = util::path_of(path, {LanguageId::csharp});
    for (const std::string& ns : dotnet_declared_namespaces(text)) {
        if (declared.contains(ns)) return true;
        if (!csharp) continue;
        for (size_t dot = ns.rfind('.'); dot != std::string::npos && dot > 0; dot = ns.rfind('.', dot - 1))
            if (declared.contains(std::string_view(ns).substr(0, dot))) return true;
    }
    return std::ranges::any_of(dotnet_imported_namespaces(text, path),
                               [&](const std::string& ns) { return declared.contains(ns); });
}

}  // namespace

// The passes in order: declarations, references, members, partial types.
BuiltEdges DotNetEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_dotnet_builder_path(p); });
    if (kept.empty()) return {};

    BuildContext ctx{run};
    ctx.load_weights(DOTNET_KINDS);
    const FileIndex index = build_file_index(fragments, root, &run);
    Declarations d;
    for (const Fragment* f : kept) {
        if (!ctx.live()) return std::move(ctx.edges);
        d.add(*f);
    }
    ReachedFiles reached;
    for (const Fragment* f : kept) {
        if (!ctx.live()) return std::move(ctx.edges);
        if (!link_usings(*f, d, index, ctx) || !link_bases(*f, d, reached, ctx) ||
            !link_type_mentions(*f, d, reached, ctx) || !link_namespace_peers(*f, d, ctx))
            return std::move(ctx.edges);
    }
    for (const Fragment* f : kept) {
        if (!ctx.live() || !link_members(*f, d, reached, ctx)) return std::move(ctx.edges);
    }
    (void)link_partial_parts(d, ctx);
    return std::move(ctx.edges);
}

std::vector<DiscoveredPath> DotNetEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    StringSet names;
    StringSet declared;  // the namespaces the changed files declare
    bool any = false;
    for (const auto& path : changed) {
        if (!is_dotnet_builder_path(path)) continue;
        any = true;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) continue;
        StringSet own = dotnet_declared_namespaces(*text);
        extend_name_set_from_sets(declared, own, {});
        extend_name_set_from_sets(names, dotnet_imported_namespaces(*text, path), std::move(own));
        extend_name_set_from_sets(names, dotnet_base_type_names(*text), {});
    }
    if (!any) return {};
    std::vector<std::string> found = match_candidates_by_names(names, changed, candidates, root);
    // Which of them reach a changed namespace: read side by side on the pool; a stop leaves the rest unmarked.
    std::vector<char> reaches(found.size(), 0);
    if (!declared.empty()) {
        pool::parallel_chunks(found.size(), DOTNET_READ_GRAIN, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                if (!poll_run(run, k - begin, BUILDER_POLL_STRIDE, 0)) return;
                if (const auto text = related_file_text({run, services}, file_cache, found[k], root))
                    reaches[k] = reaches_namespace(*text, found[k], declared);
            }
        });
    }
    PathSet importers;
    for (size_t k = 0; k < found.size(); ++k)
        if (reaches[k]) importers.insert(found[k]);
    return in_path_order(std::move(found), Evidence::Indirect, importers);
}

}  // namespace quarvel::edges
