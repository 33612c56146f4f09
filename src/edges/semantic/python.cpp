#include "edges/semantic/python.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "facts/bindings.hpp"
#include "facts/python.hpp"
#include "util/path_compare.hpp"
#include "util/regex.hpp"
#include "util/resource.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& call_re() {
    static const util::Regex re(R"re(\b([A-Za-z_]\w*)\s*\()re");
    return re;
}
const util::Regex& type_name_re() {
    static const util::Regex re(R"re(\b([A-Z]\w*)\b)re");
    return re;
}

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
    std::optional<std::string_view> dir = parent_directory(inside);
    for (size_t i = 1; i < k && dir; ++i) dir = parent_directory(*dir);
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

StringSet python_called_names(std::string_view text) {
    StringSet names = capture_group1_set(call_re(), text);
    boost::unordered::erase_if(names, [](const std::string& n) { return python_keywords().contains(n); });
    return names;
}

StringSet python_capitalized_names(std::string_view text) { return capture_group1_set(type_name_re(), text); }

EdgeDict PythonEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
    EdgeDict edges;
    std::vector<const Fragment*> py;
    for (const Fragment& f : fragments)
        if (is_python_path(f.path())) py.push_back(&f);
    if (py.empty()) return edges;
    const LanguageWeights& weights = required_language_weights("python", "python weights");

    // Files and modules are numbered, so the name step compares numbers, not texts.
    StringMap<uint32_t> file_numbers;
    StringMap<uint32_t> module_numbers;
    std::vector<uint32_t> file_of(py.size());
    std::vector<uint32_t> module_number_of(py.size(), NO_MODULE);
    std::vector<SharedPythonFacts> facts(py.size());
    std::vector<const StringSet*> own(py.size());
    std::vector<PythonImportScan> scans(py.size());
    std::vector<StringSet> called(py.size());
    std::vector<StringSet> capitalized(py.size());
    std::vector<std::string> module_of(py.size());
    StringMap<StringMap<std::pair<std::string, std::string>>> aliases_by_file;
    // Every defined name: its defining fragments in fragment order, the files defining it and the other
    // files mentioning it (counted up to one past the weak-rule limit).
    struct Definer {
        FragmentId id;
        uint32_t module = NO_MODULE;
    };
    struct DefinedName {
        std::vector<Definer> definers;
        boost::unordered_flat_set<uint32_t> defining_files;
        boost::unordered_flat_set<uint32_t> referencing_files;
        uint32_t last_referencing_file = NO_FILE;
    };
    StringMap<DefinedName> names;

    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll_run_context(i, BUILDER_POLL_STRIDE, 0)) return edges;
        const Fragment& f = *py[i];
        const std::string_view text = f.content_view();
        file_of[i] = file_numbers.try_emplace(std::string(f.path()), static_cast<uint32_t>(file_numbers.size())).first->second;
        facts[i] = python_facts(text);
        own[i] = &facts[i]->definitions;
        scans[i] = python_import_scan(*facts[i], f.path(), root);
        module_of[i] = module_name_for_path(f.path(), root);
        if (!module_of[i].empty())
            module_number_of[i] =
                module_numbers.try_emplace(module_of[i], static_cast<uint32_t>(module_numbers.size())).first->second;
        for (const std::string& n : *own[i]) {
            DefinedName& name = map_slot(names, n);
            name.definers.push_back(Definer{f.id, module_number_of[i]});
            name.defining_files.insert(file_of[i]);
        }
        for (const auto& [alias, binding] : facts[i]->imports.bindings) {
            if (binding.kind != ImportBinding::Kind::Name || alias == binding.name) continue;
            auto resolved = resolve_python_relative_module(binding.module, f.path(), root);
            if (!resolved) continue;
            map_slot(aliases_by_file, f.path()).insert_or_assign(alias, std::make_pair(std::move(*resolved), binding.name));
        }
        called[i] = python_called_names(text);
        capitalized[i] = python_capitalized_names(text);
    }

    // The modules each file imports (by any of its fragments), as module numbers.
    std::vector<boost::unordered_flat_set<uint32_t>> imported_by_file(file_numbers.size());
    for (size_t i = 0; i < py.size(); ++i) {
        for (const std::string& p : scans[i].module_prefixes)
            if (const uint32_t* m = find_in(module_numbers, p)) imported_by_file[file_of[i]].insert(*m);
    }

    // Files mentioning each defined name (up to one past the weak-rule limit).
    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll_run_context(i, BUILDER_POLL_STRIDE, 0)) return edges;
        const uint32_t file = file_of[i];
        auto count = [&](const std::string& n) {
            if (own[i]->contains(n)) return;
            auto it = names.find(n);
            if (it == names.end()) return;
            DefinedName& name = it->second;
            if (name.last_referencing_file == file) return;
            name.last_referencing_file = file;
            if (name.referencing_files.size() <= PYTHON_MAX_REFERENCING_FILES) name.referencing_files.insert(file);
        };
        for (const std::string& n : called[i]) count(n);
        for (const std::string& n : py[i]->identifiers) count(n);
        for (const std::string& n : capitalized[i]) count(n);
    }

    const StringMap<FragmentId> reps = representative_fragments_by_path_refs(py);
    StringMap<FragmentId> representative_by_module;
    struct Narrowest {
        FragmentId id;
        uint32_t span = 0;
    };
    StringMap<StringMap<Narrowest>> definitions_by_module;
    for (size_t i = 0; i < py.size(); ++i) {
        if (!poll_run_context(i, BUILDER_POLL_STRIDE, 0)) return edges;
        if (module_of[i].empty()) continue;
        const Fragment& f = *py[i];
        if (!representative_by_module.contains(module_of[i])) {
            if (auto rep = reps.find(f.path()); rep != reps.end()) representative_by_module.emplace(module_of[i], rep->second);
        }
        const uint32_t span = f.end_line() >= f.start_line() ? f.end_line() - f.start_line() : 0;
        StringMap<Narrowest>& defs = map_slot(definitions_by_module, module_of[i]);
        for (const std::string& n : *own[i]) {
            auto it = defs.find(n);
            if (it == defs.end()) defs.emplace(n, Narrowest{f.id, span});
            else if (it->second.span > span) it->second = Narrowest{f.id, span};
        }
    }
    auto module_definition = [&](std::string_view module, std::string_view name) -> const FragmentId* {
        auto m = definitions_by_module.find(module);
        if (m == definitions_by_module.end()) return nullptr;
        auto d = m->second.find(name);
        return d == m->second.end() ? nullptr : &d->second.id;
    };

    ChargingPoll poll;
    for (size_t i = 0; i < py.size(); ++i) {
        const Fragment& f = *py[i];
        if (!poll(i, BUILDER_POLL_STRIDE, edges)) return edges;
        const StringSet& mine = *own[i];
        const auto* aliases = [&]() -> const StringMap<std::pair<std::string, std::string>>* {
            auto it = aliases_by_file.find(f.path());
            return it == aliases_by_file.end() ? nullptr : &it->second;
        }();
        const boost::unordered_flat_set<uint32_t>& imported = imported_by_file[file_of[i]];

        auto link_name = [&](const std::string& n, double w) {
            if (mine.contains(n)) return;
            if (aliases != nullptr) {
                if (auto a = aliases->find(n); a != aliases->end()) {
                    const FragmentId* t = module_definition(a->second.first, a->second.second);
                    if (t != nullptr && !same_fragment(*t, f.id))
                        add_edge_pair(edges, f.id, *t, w * PYTHON_IMPORT_FACTOR, PYTHON_REVERSE_FACTOR);
                    return;
                }
            }
            const DefinedName* name = find_in(names, n);
            if (name == nullptr || name->defining_files.size() > PYTHON_MAX_DEFINING_FILES) return;
            const bool weak_allowed = name->referencing_files.size() <= PYTHON_MAX_REFERENCING_FILES;
            for (const Definer& t : name->definers) {
                if (same_fragment(t.id, f.id)) continue;
                double factor = PYTHON_WEAK_FACTOR;
                if (t.module != NO_MODULE && imported.contains(t.module))
                    factor = PYTHON_IMPORT_FACTOR;
                else if (!weak_allowed)
                    continue;
                add_edge_pair(edges, f.id, t.id, w * factor, PYTHON_REVERSE_FACTOR);
            }
        };
        for (const std::string& n : called[i]) link_name(n, weights.call);
        for (const std::string& n : f.identifiers)
            if (!mine.contains(n)) link_name(n, weights.symbol);
        for (const std::string& n : capitalized[i]) link_name(n, weights.type_ref);

        for (const std::string& prefix : scans[i].module_prefixes) {
            auto r = representative_by_module.find(prefix);
            if (r != representative_by_module.end() && !same_fragment(r->second, f.id))
                add_edge_pair(edges, f.id, r->second, PYTHON_MODULE_WEIGHT, PYTHON_REVERSE_FACTOR);
        }
        for (const auto& [module, names_list] : scans[i].from_imports) {
            for (const std::string& n : names_list) {
                const FragmentId* t = module_definition(module, n);
                if (t != nullptr && !same_fragment(*t, f.id))
                    add_edge_pair(edges, f.id, *t, PYTHON_MODULE_WEIGHT, PYTHON_REVERSE_FACTOR);
            }
        }
    }
    return edges;
}

std::vector<std::string> PythonEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache) const {
    return paths_in_path_order(related_by_hop(changed, candidates, root, file_cache));
}

std::vector<DiscoveredPath> PythonEdgeBuilder::discover_ranked_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache));
}

std::vector<std::pair<std::string, uint8_t>> PythonEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache* file_cache) const {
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
        StringSet prefixes;
    };
    std::vector<Imports> imports;
    StringMap<size_t> imports_at;
    uint64_t polled = 0;
    for (std::string_view p : scan_list) {
        if (!is_python_path(p)) continue;
        if (!poll_run_context(polled++, BUILDER_POLL_STRIDE, 0)) break;
        const std::string key = path_key(p);
        std::string m = module_name_for_path(p, root);
        if (!m.empty()) {
            map_slot(paths_by_module, m).push_back(p);
            module_by_path.insert_or_assign(key, std::move(m));
        }
        auto text = related_file_text(file_cache, p, root);
        if (!text) continue;
        PythonImportScan scan = scan_python_imports(*text, p, root);
        if (auto it = imports_at.find(key); it != imports_at.end()) {
            imports[it->second].prefixes = std::move(scan.module_prefixes);
        } else {
            imports_at.emplace(key, imports.size());
            imports.push_back(Imports{key, p, std::move(scan.module_prefixes)});
        }
    }

    // Importers by imported module prefix, in scan order.
    StringMap<std::vector<size_t>> importers;
    for (size_t i = 0; i < imports.size(); ++i) {
        if (!poll_run_context(polled++, BUILDER_POLL_STRIDE, 0)) break;
        for (const std::string& prefix : imports[i].prefixes) map_slot(importers, prefix).push_back(i);
    }

    StringSet changed_keys;
    for (const std::string& p : changed) changed_keys.insert(path_key(p));
    StringSet discovered_keys;
    std::vector<std::pair<std::string, uint8_t>> discovered;
    std::vector<std::string_view> frontier = py_changed;
    for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
        std::vector<std::string_view> next;
        auto take = [&](std::string_view q) {
            std::string key = path_key(q);
            if (changed_keys.contains(key) || discovered_keys.contains(key)) return;
            discovered_keys.insert(std::move(key));
            discovered.emplace_back(std::string(q), static_cast<uint8_t>(pass + 1));
            next.push_back(q);
        };
        // A module's files and importers are taken once per pass: taking them again adds nothing.
        StringSet imported_done;
        StringSet importers_done;
        for (std::string_view p : frontier) {
            if (!poll_run_context(polled++, BUILDER_POLL_STRIDE, 0)) break;
            const std::string key = path_key(p);
            if (auto it = imports_at.find(key); it != imports_at.end()) {
                for (const std::string& prefix : imports[it->second].prefixes) {
                    if (!imported_done.insert(prefix).second) continue;
                    if (auto paths = paths_by_module.find(prefix); paths != paths_by_module.end())
                        for (std::string_view q : paths->second) take(q);
                }
            }
            std::string m;
            if (auto it = module_by_path.find(key); it != module_by_path.end()) m = it->second;
            else m = module_name_for_path(p, root);
            if (m.empty() || !importers_done.insert(m).second) continue;
            if (const std::vector<size_t>* entries = find_in(importers, m))
                for (const size_t i : *entries) take(imports[i].path);
        }
        frontier = std::move(next);
    }
    return discovered;
}

}  // namespace quarvel::edges
