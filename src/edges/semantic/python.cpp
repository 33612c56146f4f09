#include "edges/semantic/python.hpp"

#include <algorithm>
#include <array>

#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "facts/bindings.hpp"
#include "facts/python.hpp"
#include "util/path_compare.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

const StaticStrSet& python_keywords() {
    static const StaticStrSet set = str_set_from_slice({
        "if", "for", "while", "return", "def", "class", "import", "from", "as", "with", "try", "except",
        "finally", "raise", "pass", "break", "continue", "yield", "lambda", "assert", "del", "elif", "else",
        "global", "nonlocal", "and", "or", "not", "is", "in", "async", "await", "True", "False", "None",
        "print", "len", "range", "type", "list", "dict", "set", "tuple", "str", "int", "float", "bool",
        "super", "isinstance", "hasattr", "getattr", "setattr", "property", "staticmethod", "classmethod",
    });
    return set;
}

bool same_fragment(const FragmentId& a, const FragmentId& b) { return a == b; }

constexpr uint32_t NO_MODULE = UINT32_MAX;  // a fragment whose file names no module
constexpr uint32_t NO_FILE = UINT32_MAX;
constexpr uint32_t NO_FRAGMENT = UINT32_MAX;
constexpr size_t PYTHON_READ_GRAIN = 64;   // fragments per pool task of the reading step
constexpr size_t PYTHON_LINK_GRAIN = 256;  // fragments per pool task of the linking step

// A target of one fragment's links and the greatest weight it is reached with: an index into the Python
// fragments while the links are found, then the target's position in the whole fragment list.
using Link = PositionedLink;

}  // namespace

bool is_python_path(std::string_view path) { return PYTHON_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

void insert_dotted_prefixes(std::string_view name, StringSet& set) {
    size_t at = 0;
    for (;;) {
        size_t dot = name.find('.', at);
        if (dot == std::string_view::npos) {
            set.emplace(name);
            return;
        }
        set.emplace(name.substr(0, dot));
        at = dot + 1;
    }
}

std::optional<std::string> resolve_python_relative_module(std::string_view module, std::string_view file, RepoRoot root) {
    if (!module.starts_with('.')) return std::string(module);
    size_t k = 0;
    while (k < module.size() && module[k] == '.') ++k;
    std::string_view rest = module.substr(k);
    // Climbing works on the path inside the repository, so dots that climb past its top name nothing.
    const std::string inside = path_relative_to_root(file, root);
    std::optional<std::string_view> dir = util::parent_directory(inside);
    for (size_t i = 1; i < k && dir; ++i) dir = util::parent_directory(*dir);
    if (!dir) return std::nullopt;
    std::string name = module_name_for_path(*dir, root);
    if (!name.empty()) {
        if (!rest.empty()) name.append(".").append(rest);
        return name;
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

PythonImportScan scan_python_imports(std::string_view text, std::string_view file, RepoRoot root) {
    return python_import_scan(*python_facts(text), file, root);
}

StringSet python_import_prefixes(std::string_view text, std::string_view file, RepoRoot root) {
    const PythonImportModules modules = read_python_import_modules(text);
    StringSet prefixes;
    for (const std::string& module : modules.imported) insert_dotted_prefixes(module, prefixes);
    for (const std::string& from : modules.from)
        if (auto module = resolve_python_relative_module(from, file, root)) insert_dotted_prefixes(*module, prefixes);
    return prefixes;
}

PythonImportScan python_import_scan(const PythonFacts& facts, std::string_view file, RepoRoot root) {
    PythonImportScan scan;
    for (const std::string& module : facts.imported_modules) insert_dotted_prefixes(module, scan.module_prefixes);
    for (const PythonFromImport& from : facts.from_imports) {
        auto module = resolve_python_relative_module(from.module, file, root);
        if (!module) continue;
        insert_dotted_prefixes(*module, scan.module_prefixes);
        scan.from_imports.emplace_back(std::move(*module), from.names);
    }
    return scan;
}

namespace {

void drop_python_keywords(StringSet& names) {
    boost::unordered::erase_if(names, [](const std::string& n) { return python_keywords().contains(n); });
}

}  // namespace

StringSet python_called_names(std::string_view text) {
    StringSet names = called_word_set(text);
    drop_python_keywords(names);
    return names;
}

StringSet python_capitalized_names(std::string_view text) { return capitalized_word_set(text); }

namespace {

// What one fragment's text says, for the edge step.
struct FragmentReading {
    SharedPythonFacts facts;
    PythonImportScan scan;
    std::string module;  // the module its file names (empty for none)
    // Its aliased name imports that resolve: alias, then (module, imported name), in binding order.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> aliases;
};

// The module a file names, kept for the file last asked about: a file's fragments lie side by side.
class ModuleOfFile {
public:
    const std::string& operator()(std::string_view path, RepoRoot root) {
        if (!known_ || path != path_) {
            module_ = module_name_for_path(path, root);
            path_ = path;
            known_ = true;
        }
        return module_;
    }

private:
    bool known_ = false;
    std::string_view path_;
    std::string module_;
};

// Whether a fragment's own definitions (name numbers, ascending) hold a name: most hold a handful.
bool defines(std::span<const uint32_t> definitions, uint32_t name) {
    if (definitions.size() > 8) return std::binary_search(definitions.begin(), definitions.end(), name);
    return std::find(definitions.begin(), definitions.end(), name) != definitions.end();
}

FragmentReading read_fragment(const Fragment& f, RepoRoot root, ModuleOfFile& module_of) {
    const std::string_view text = f.content_view();
    FragmentReading r;
    r.facts = python_facts(text);
    r.scan = python_import_scan(*r.facts, f.path(), root);
    r.module = module_of(f.path(), root);
    for (const auto& [alias, binding] : r.facts->imports.bindings) {
        if (binding.kind != ImportBinding::Kind::Name || alias == binding.name) continue;
        auto resolved = resolve_python_relative_module(binding.module, f.path(), root);
        if (resolved) r.aliases.emplace_back(alias, std::make_pair(std::move(*resolved), binding.name));
    }
    return r;
}

}  // namespace

BuiltEdges PythonEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    PositionedEdges edges;
    std::vector<const Fragment*> py = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_python_path(p); });
    if (py.empty()) return edges;
    const LanguageWeights& weights = required_language_weights("python", "python weights");

    // What each fragment's text says, read on the pool and kept by position.
    std::vector<FragmentReading> read(py.size());
    pool::parallel_chunks(py.size(), PYTHON_READ_GRAIN, [&](size_t begin, size_t end) {
        ModuleOfFile module_of;
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            read[i] = read_fragment(*py[i], root, module_of);
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;

    // Files and modules are numbered, so the name step compares numbers, not texts.
    StringMap<uint32_t> file_numbers;
    StringMap<uint32_t> module_numbers;
    std::vector<uint32_t> file_of(py.size());
    std::vector<uint32_t> module_number_of(py.size(), NO_MODULE);
    StringMap<StringMap<std::pair<std::string, std::string>>> aliases_by_file;
    // Every defined name: its defining fragments in fragment order, the files defining it and the other
    // files mentioning it (counted up to one past the weak-rule limit).
    struct Definer {
        uint32_t index = 0;  // into the Python fragments
        uint32_t module = NO_MODULE;
    };
    struct DefinedName {
        std::vector<Definer> definers;
        boost::unordered_flat_set<uint32_t> defining_files;
        boost::unordered_flat_set<uint32_t> referencing_files;
        uint32_t last_referencing_file = NO_FILE;
    };
    // The names by number (in the order first defined): the map of texts holds numbers only, so the many
    // look-ups of mentioned words probe a small table.
    StringMap<uint32_t> name_numbers;
    std::vector<DefinedName> names;
    // The narrowest definition of each name in each module (the first of equal spans), keyed by module and
    // name number; and the representative fragment of each module's first file that has one.
    struct Narrowest {
        uint32_t index = 0;
        uint32_t span = 0;
    };
    const auto module_and_name = [](uint32_t module, uint32_t name) { return (uint64_t{module} << 32) | name; };
    boost::unordered_flat_map<uint64_t, Narrowest> narrowest_definitions;
    std::vector<uint32_t> representative_of_module;
    const StringMap<FragmentId> reps = representative_fragments_by_path_refs(py);
    FragmentIdMap<uint32_t> index_of;
    for (size_t i = 0; i < py.size(); ++i) index_of.try_emplace(py[i]->id, static_cast<uint32_t>(i));
    // Each fragment's own definitions as name numbers, ascending: every defined name has a number, so a word
    // without one is none of them.
    std::vector<std::vector<uint32_t>> defined_numbers(py.size());

    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll_run(run, i, BUILDER_POLL_STRIDE, 0)) return edges;
        const Fragment& f = *py[i];
        FragmentReading& r = read[i];
        if (i > 0 && f.path() == py[i - 1]->path()) {
            // The same file as the fragment before: the same numbers.
            file_of[i] = file_of[i - 1];
            module_number_of[i] = module_number_of[i - 1];
        } else {
            file_of[i] = file_numbers.try_emplace(std::string(f.path()), static_cast<uint32_t>(file_numbers.size())).first->second;
            if (!r.module.empty()) {
                const uint32_t m =
                    module_numbers.try_emplace(r.module, static_cast<uint32_t>(module_numbers.size())).first->second;
                module_number_of[i] = m;
                if (m == representative_of_module.size()) representative_of_module.push_back(NO_FRAGMENT);
                if (representative_of_module[m] == NO_FRAGMENT) {
                    if (auto rep = reps.find(f.path()); rep != reps.end()) {
                        if (auto at = index_of.find(rep->second); at != index_of.end()) representative_of_module[m] = at->second;
                    }
                }
            }
        }
        const uint32_t module = module_number_of[i];
        const uint32_t span = f.end_line() >= f.start_line() ? f.end_line() - f.start_line() : 0;
        for (const std::string& n : r.facts->definitions) {
            const auto [slot, first] = name_numbers.try_emplace(n, static_cast<uint32_t>(names.size()));
            if (first) names.emplace_back();
            const uint32_t number = slot->second;
            defined_numbers[i].push_back(number);
            DefinedName& name = names[number];
            name.definers.push_back(Definer{static_cast<uint32_t>(i), module});
            name.defining_files.insert(file_of[i]);
            if (module == NO_MODULE) continue;
            auto [at, added] = narrowest_definitions.try_emplace(module_and_name(module, number),
                                                                 Narrowest{static_cast<uint32_t>(i), span});
            if (!added && at->second.span > span) at->second = Narrowest{static_cast<uint32_t>(i), span};
        }
        for (auto& [alias, target] : r.aliases) map_slot(aliases_by_file, f.path()).insert_or_assign(alias, std::move(target));
        std::sort(defined_numbers[i].begin(), defined_numbers[i].end());
    }

    // The modules each file imports (by any of its fragments), as module numbers.
    std::vector<boost::unordered_flat_set<uint32_t>> imported_by_file(file_numbers.size());
    for (size_t i = 0; i < py.size(); ++i) {
        for (const std::string& p : read[i].scan.module_prefixes)
            if (const uint32_t* m = find_in(module_numbers, p)) imported_by_file[file_of[i]].insert(*m);
    }

    // Each fragment's mentions of names it does not define (called names, identifiers and capitalized names),
    // looked up on the pool once for both steps below; the tables are only read there. A name is kept only
    // where it can link: where its file binds it as an alias, or where few enough files define it.
    using AliasTarget = std::pair<std::string, std::string>;  // (module, imported name)
    constexpr uint32_t NO_NAME = UINT32_MAX;
    struct Mention {
        const AliasTarget* alias = nullptr;  // the alias its file binds the name to, which it links through
        uint32_t name = NO_NAME;             // its number when it may link by name
        uint32_t kind = 0;                   // which weight: 0 call, 1 symbol, 2 type reference
    };
    const std::array<double, 3> mention_weights{weights.call, weights.symbol, weights.type_ref};
    // Per name number, whether few enough files define it to link by name.
    std::vector<uint8_t> links_by_name(names.size());
    for (size_t k = 0; k < names.size(); ++k)
        links_by_name[k] = names[k].defining_files.size() <= PYTHON_MAX_DEFINING_FILES ? 1 : 0;
    std::vector<std::vector<Mention>> mentions(py.size());
    std::vector<const StringMap<std::pair<std::string, std::string>>*> aliases_of(py.size(), nullptr);
    pool::parallel_chunks(py.size(), PYTHON_READ_GRAIN, [&](size_t begin, size_t end) {
        std::vector<Mention> found;  // one fragment's, then copied out at its size
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const std::vector<uint32_t>& mine = defined_numbers[i];
            if (auto it = aliases_by_file.find(py[i]->path()); it != aliases_by_file.end()) aliases_of[i] = &it->second;
            const auto* aliases = aliases_of[i];
            auto mention = [&](std::string_view n, uint32_t kind) {
                const AliasTarget* alias = nullptr;
                if (aliases != nullptr) {
                    if (auto a = aliases->find(n); a != aliases->end()) alias = &a->second;
                }
                // A name that links by name is counted among its mentioning files even where its file
                // binds it as an alias (which it then links through instead).
                uint32_t number = NO_NAME;  // of any defined name
                if (auto it = name_numbers.find(n); it != name_numbers.end()) number = it->second;
                const uint32_t name = number != NO_NAME && links_by_name[number] != 0 ? number : NO_NAME;
                if (name == NO_NAME && alias == nullptr) return;
                if (kind == 0 && python_keywords().contains(n)) return;
                if (number != NO_NAME && defines(mine, number)) return;
                found.push_back(Mention{alias, name, kind});
            };
            found.clear();
            // Called and capitalized names (as python_called_names and python_capitalized_names give them).
            for_each_called_or_capitalized_word(py[i]->content_view(),
                                                [&](std::string_view n, bool called, bool capitalized) {
                                                    if (called) mention(n, 0);
                                                    if (capitalized) mention(n, 2);
                                                });
            for (const std::string_view n : py[i]->identifiers) mention(n, 1);
            // A word met again adds nothing: each (name or alias, weight) is kept once. The order of a
            // fragment's mentions makes no difference to its links (each target keeps its greatest weight).
            std::sort(found.begin(), found.end(), [](const Mention& a, const Mention& b) {
                if (a.alias != b.alias) return std::less<>{}(a.alias, b.alias);
                return a.name != b.name ? a.name < b.name : a.kind < b.kind;
            });
            found.erase(std::unique(found.begin(), found.end(),
                                    [](const Mention& a, const Mention& b) {
                                        return a.alias == b.alias && a.name == b.name && a.kind == b.kind;
                                    }),
                        found.end());
            mentions[i].assign(found.begin(), found.end());
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;

    // Files mentioning each defined name (up to one past the weak-rule limit).
    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll_run(run, i, BUILDER_POLL_STRIDE, 0)) return edges;
        const uint32_t file = file_of[i];
        for (const Mention& m : mentions[i]) {
            if (m.name == NO_NAME) continue;
            DefinedName& name = names[m.name];
            if (name.last_referencing_file == file) continue;
            name.last_referencing_file = file;
            if (name.referencing_files.size() <= PYTHON_MAX_REFERENCING_FILES) name.referencing_files.insert(file);
        }
    }

    auto module_definition = [&](std::string_view module, std::string_view name) -> const uint32_t* {
        const uint32_t* m = find_in(module_numbers, module);
        if (m == nullptr) return nullptr;
        const uint32_t* n = find_in(name_numbers, name);
        if (n == nullptr) return nullptr;
        auto d = narrowest_definitions.find(module_and_name(*m, *n));
        return d == narrowest_definitions.end() ? nullptr : &d->second.index;
    };
    auto module_representative = [&](std::string_view module) -> const uint32_t* {
        const uint32_t* m = find_in(module_numbers, module);
        if (m == nullptr || representative_of_module[*m] == NO_FRAGMENT) return nullptr;
        return &representative_of_module[*m];
    };

    // The links of each fragment, found on the pool over chunks of fragments (the tables above are only
    // read there). A fragment reaches one target through several names (a called name is an identifier
    // too): each target is kept once, with its greatest weight, in the order first reached. Only a positive
    // weight is ever written.
    std::vector<std::vector<Link>> links(py.size());
    // The id hash of every fragment side by side: a link to a fragment with another hash is not a link to
    // itself, found without reading that fragment.
    std::vector<uint64_t> id_hash(py.size());
    for (size_t i = 0; i < py.size(); ++i) id_hash[i] = py[i]->id.hash;
    const auto position = [&](size_t i) { return static_cast<uint32_t>(py[i] - fragments.data()); };
    pool::parallel_chunks(py.size(), PYTHON_LINK_GRAIN, [&](size_t begin, size_t end) {
        std::vector<uint32_t> linked_by(py.size(), NO_FRAGMENT);  // the fragment whose links hold a target
        std::vector<uint32_t> slot(py.size(), 0);
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const Fragment& f = *py[i];
            const auto here = static_cast<uint32_t>(i);
            std::vector<Link>& out = links[i];
            auto link = [&](uint32_t t, double w) {
                if (!(w > 0.0) || (id_hash[t] == id_hash[here] && same_fragment(py[t]->id, f.id))) return;
                if (linked_by[t] != here) {
                    linked_by[t] = here;
                    slot[t] = static_cast<uint32_t>(out.size());
                    out.push_back(Link{t, w});
                } else if (Link& l = out[slot[t]]; w > l.weight) {
                    l.weight = w;
                }
            };
            const boost::unordered_flat_set<uint32_t>& imported = imported_by_file[file_of[i]];

            for (const Mention& m : mentions[i]) {
                const double w = mention_weights[m.kind];
                if (m.alias != nullptr) {
                    if (const uint32_t* t = module_definition(m.alias->first, m.alias->second))
                        link(*t, w * PYTHON_IMPORT_FACTOR);
                    continue;
                }
                const DefinedName& name = names[m.name];
                const bool weak_allowed = name.referencing_files.size() <= PYTHON_MAX_REFERENCING_FILES;
                for (const Definer& t : name.definers) {
                    double factor = PYTHON_WEAK_FACTOR;
                    if (t.module != NO_MODULE && imported.contains(t.module))
                        factor = PYTHON_IMPORT_FACTOR;
                    else if (!weak_allowed)
                        continue;
                    link(t.index, w * factor);
                }
            }
            std::vector<Mention>().swap(mentions[i]);

            for (const std::string& prefix : read[i].scan.module_prefixes) {
                if (const uint32_t* r = module_representative(prefix)) link(*r, PYTHON_MODULE_WEIGHT);
            }
            for (const auto& [module, names_list] : read[i].scan.from_imports) {
                for (const std::string& n : names_list) {
                    if (const uint32_t* t = module_definition(module, n)) link(*t, PYTHON_MODULE_WEIGHT);
                }
            }
            for (Link& l : out) l.target = position(l.target);
            // Nothing reads this fragment's texts after its own links: freed here, on the pool.
            read[i] = FragmentReading{};
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;

    // The edges, in fragment order: each fragment's links handed over whole as its row.
    ChargingPoll poll{run};
    edges.rows.reserve(py.size());
    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll(i, BUILDER_POLL_STRIDE, edges)) return edges;
        edges.add_row(position(i), std::move(links[i]), PYTHON_REVERSE_FACTOR);
    }
    return edges;
}

std::vector<DiscoveredPath> PythonEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache, run, services));
}

std::vector<RelatedFile> PythonEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache* file_cache, StopToken& run, RequestServices& services) const {
    std::vector<std::string_view> py_changed;
    for (const std::string& p : changed)
        if (is_python_path(p)) py_changed.push_back(p);
    if (py_changed.empty()) return {};

    StringSet candidate_keys;
    std::vector<std::string_view> scan_list(candidates.begin(), candidates.end());
    for (const std::string& c : candidates) candidate_keys.insert(path_key(c));
    for (std::string_view p : py_changed)
        if (!candidate_keys.contains(path_key(p))) scan_list.push_back(p);

    StringMap<std::string> module_by_path;                    // path key -> module
    StringMap<std::vector<std::string_view>> paths_by_module;  // module -> paths in scan order
    struct Imports {
        std::string key;
        std::string_view path;
        std::vector<std::string> prefixes;  // in byte order
    };
    auto in_byte_order = [](const StringSet& set) {
        std::vector<std::string> sorted(set.begin(), set.end());
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    std::vector<Imports> imports;
    StringMap<size_t> imports_at;
    // Each Python file is read and scanned on the pool, by position; what they say is then taken in scan
    // order. A stop leaves the files from the first one not scanned out.
    std::erase_if(scan_list, [](std::string_view p) { return !is_python_path(p); });
    struct Scanned {
        bool done = false;
        std::string module;
        std::optional<StringSet> prefixes;  // none: the file could not be read
    };
    std::vector<Scanned> scanned(scan_list.size());
    pool::parallel_chunks(scan_list.size(), PYTHON_READ_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const std::string_view p = scan_list[i];
            Scanned& out = scanned[i];
            out.module = module_name_for_path(p, root);
            // Only where the file imports from is read: the rest of its facts is never looked at here.
            if (auto text = related_file_text({run, services}, file_cache, p, root)) out.prefixes = python_import_prefixes(*text, p, root);
            out.done = true;
        }
    });
    uint64_t polled = 0;
    for (size_t i = 0; i < scan_list.size() && scanned[i].done; ++i) {
        const std::string_view p = scan_list[i];
        const std::string key = path_key(p);
        if (!scanned[i].module.empty()) {
            map_slot(paths_by_module, scanned[i].module).push_back(p);
            module_by_path.insert_or_assign(key, std::move(scanned[i].module));
        }
        if (!scanned[i].prefixes) continue;
        if (auto it = imports_at.find(key); it != imports_at.end()) {
            imports[it->second].prefixes = in_byte_order(*scanned[i].prefixes);
        } else {
            imports_at.emplace(key, imports.size());
            imports.push_back(Imports{key, p, in_byte_order(*scanned[i].prefixes)});
        }
    }

    // Importers by imported module prefix, in scan order.
    StringMap<std::vector<size_t>> importers;
    for (size_t i = 0; i < imports.size(); ++i) {
        if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
        for (const std::string& prefix : imports[i].prefixes) map_slot(importers, prefix).push_back(i);
    }

    StringSet changed_keys;
    for (const std::string& p : changed) changed_keys.insert(path_key(p));
    StringMap<size_t> discovered_at;  // by path key
    std::vector<RelatedFile> discovered;
    std::vector<std::string_view> frontier = py_changed;
    for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
        std::vector<std::string_view> next;
        // An importer of a frontier module found at the first pass imports a changed module itself (a file
        // the changed files import may import one of them too).
        auto take = [&](std::string_view q, bool importer) {
            std::string key = path_key(q);
            if (changed_keys.contains(key)) return;
            const auto [at, fresh] = discovered_at.try_emplace(std::move(key), discovered.size());
            if (!fresh) {
                if (importer && pass == 0) discovered[at->second].imports_changed = true;
                return;
            }
            discovered.push_back(RelatedFile{std::string(q), static_cast<uint8_t>(pass + 1), importer && pass == 0});
            next.push_back(q);
        };
        // A module's files and importers are taken once per pass: taking them again adds nothing.
        StringSet imported_done;
        StringSet importers_done;
        for (std::string_view p : frontier) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            const std::string key = path_key(p);
            if (auto it = imports_at.find(key); it != imports_at.end()) {
                for (const std::string& prefix : imports[it->second].prefixes) {
                    if (!imported_done.insert(prefix).second) continue;
                    if (auto paths = paths_by_module.find(prefix); paths != paths_by_module.end())
                        for (std::string_view q : paths->second) take(q, false);
                }
            }
            std::string m;
            if (auto it = module_by_path.find(key); it != module_by_path.end()) m = it->second;
            else m = module_name_for_path(p, root);
            if (m.empty() || !importers_done.insert(m).second) continue;
            if (const std::vector<size_t>* entries = find_in(importers, m))
                for (const size_t i : *entries) take(imports[i].path, true);
        }
        frontier = std::move(next);
    }
    return discovered;
}

}  // namespace quarvel::edges
