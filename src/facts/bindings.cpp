// Outcomes and verdicts, import tables, tsconfig aliases, workspace packages and module resolution.
#include "bindings.hpp"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {



// `rel` under `dir` as a path join: an absolute `rel` stands alone, an empty side adds no separator.
std::string join_rel(std::string_view dir, std::string_view rel) {
    // The emptiness tests come first because front() and back() need at least one character. "a"
    // and "a/" joined with "b" both give "a/b".
    if (!rel.empty() && rel.front() == '/') return std::string(rel);
    if (dir.empty()) return std::string(rel);
    if (rel.empty()) return std::string(dir);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

// The NUL byte keeps pairs apart that would otherwise run together: "ab" with "c" and "a" with
// "bc" get different keys. A file path cannot contain that byte.
std::string resolution_key(std::string_view importer, std::string_view specifier) {
    std::string key(importer);
    key.push_back('\0');
    key.append(specifier);
    return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outcomes and verdicts.

void merge_binding_outcome(BindingVerdict& verdict, const BindingOutcome& outcome, bool mark, uint32_t line) {
    // The numeric order of BindingKind is the ranking. A higher kind replaces the outcome, its
    // lines and its flag; a lower one is ignored; an equal one keeps the first outcome and only
    // adds its line. Reordering the enumerators would therefore change verdicts.
    const BindingKind held = verdict.outcome.kind;
    if (held == BindingKind::Empty || static_cast<uint8_t>(outcome.kind) > static_cast<uint8_t>(held)) {
        verdict.outcome = outcome;
        verdict.lines.assign(1, line);
        verdict.flag = mark;
        return;
    }
    if (static_cast<uint8_t>(outcome.kind) < static_cast<uint8_t>(held)) return;
    // Among outcomes of equal kind the flag holds only while all of them are marked; one unmarked
    // outcome clears it, and a later marked one does not set it again.
    if (!mark) verdict.flag = false;
    if (std::find(verdict.lines.begin(), verdict.lines.end(), line) == verdict.lines.end()) verdict.lines.push_back(line);
}

// An extension that is unknown, or known but without the bound mark, gives None, which
// resolve_module_files answers as unresolvable.
BindingLanguage binding_language_for_path(std::string_view path) {
    const auto hit = find_extension(util::lowercase_dot_extension(path));
    if (!hit || !hit->extension->marks.has(Mark::bound)) return BindingLanguage::None;
    return hit->language->binding;
}

// A test on the text alone, without parsing. The trailing spaces keep words such as "importer"
// out, and an export counts only with " from " in it: "export * from './a'" passes, "export const
// x = 1" does not.
bool is_import_line(std::string_view line) {
    std::string_view rest = trim_start_unicode_white_space(line);
    if (rest.starts_with("import ") || rest.starts_with("from ")) return true;
    return rest.starts_with("export ") && rest.find(" from ") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// tsconfig path aliases.

std::string relaxed_json_to_json(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            plain.push_back(c);
            ++i;
            while (i < n) {
                const char s = text[i];
                // An escape is copied as a pair, so the quote in \" does not end the string.
                if (s == '\\' && i + 1 < n) {
                    plain.append(text.substr(i, 2));
                    i += 2;
                    continue;
                }
                plain.push_back(s);
                ++i;
                if (s == '"') break;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            i = util::line_end(text, i);  // the line feed itself is kept
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            // An unclosed block comment swallows the rest of the text.
            i = close == std::string_view::npos ? n : close + 2;
            continue;
        }
        plain.push_back(c);
        ++i;
    }
    // Runs after the comments are gone, so a comma with only a comment between it and the bracket
    // is found too. Group 1 puts the white space and the bracket back: "[1, ]" becomes "[1 ]".
    static const util::Regex trailing_comma(R"re(,(\s*[}\]]))re");
    return trailing_comma.replace_all(plain, [&](const util::Match& m) { return std::string(m.str(plain, 1)); });
}

namespace {

std::optional<boost::json::value> parse_json_text(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return value;
}

// A file that cannot be read and one that is not valid UTF-8 give the same empty answer, so
// callers treat both as absent.
std::optional<std::string> read_utf8(const git::GitRun& git, std::string_view root, std::string_view rel) {
    auto bytes = read_source_bytes(git, join_repo_path(std::string(root), rel).string(), root);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// The result points into the object and lasts only as long as the parsed document does. A missing
// member and one of another type both give null.
const boost::json::string* string_member(const boost::json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return nullptr;
    return &it->value().get_string();
}

// One "paths" entry as an alias: string elements of an array value, nothing for any other value.
PathAlias tsconfig_path_mapping(const boost::json::key_value_pair& entry) {
    // An entry without usable targets is still kept as an alias. If it wins in resolve_javascript,
    // it has nothing to probe and the import ends as unresolvable.
    PathAlias alias;
    alias.pattern = std::string(entry.key());
    if (entry.value().is_array())
        for (const auto& target : entry.value().get_array())
            if (target.is_string()) alias.targets.emplace_back(target.get_string());
    return alias;
}

}  // namespace

// Settings build up in layers: the extended configs first, in listed order, then this file's own
// options over them, so the nearest declaration wins. The complete flag records whether every
// extended config could be followed; resolve_javascript needs it to tell an outside package from
// an import it cannot judge.
TsConfig load_tsconfig_paths(const git::GitRun& git, std::string_view root, const StringSet& files,
                             std::string_view config_path, uint32_t depth) {
    auto text = read_utf8(git, root, config_path);
    if (!text) return {};
    auto parsed = parse_json_text(relaxed_json_to_json(*text));
    if (!parsed) return {};

    const std::string_view dir = util::directory_of(config_path);
    TsConfig config;
    config.complete = true;
    const boost::json::object* top = parsed->if_object();
    // Valid JSON that is not an object has nothing to extend or declare, so it counts as an empty
    // but complete config.
    if (top == nullptr) return config;

    std::vector<std::string_view> extends;
    if (auto it = top->find("extends"); it != top->end()) {
        if (it->value().is_string()) {
            extends.emplace_back(it->value().get_string());
        } else if (it->value().is_array()) {
            for (const auto& e : it->value().get_array())
                if (e.is_string()) extends.emplace_back(e.get_string());
        }
    }
    for (std::string_view entry : extends) {
        std::string target = normalize_relative_path(join_rel(dir, entry));
        // The extension may be left out: "./base" in "web/tsconfig.json" becomes "web/base" and
        // then "web/base.json".
        if (!target.ends_with(".json")) target += ".json";
        // The depth limit also ends configs that extend each other in a circle. An entry without a
        // leading dot, such as a package name, or a target outside the file list is not followed;
        // the loop goes on, but the config is marked incomplete.
        if (depth >= TSCONFIG_EXTENDS_MAX_DEPTH || !entry.starts_with(".") || !files.contains(target)) {
            config.complete = false;
            continue;
        }
        TsConfig parent = load_tsconfig_paths(git, root, files, target, depth + 1);
        if (!parent.complete) config.complete = false;
        // Later parents override earlier ones, and a value the parent lacks leaves the inherited
        // one in place.
        if (parent.base_url) config.base_url = parent.base_url;
        if (parent.paths_base) config.paths_base = parent.paths_base;
        for (PathAlias& alias : parent.aliases) {
            // An alias with the same pattern is removed before the new one is appended, so a
            // pattern never stands twice with different targets.
            std::erase_if(config.aliases, [&](const PathAlias& a) { return a.pattern == alias.pattern; });
            config.aliases.push_back(std::move(alias));
        }
    }

    if (auto it = top->find("compilerOptions"); it != top->end() && it->value().is_object()) {
        const boost::json::object& options = it->value().get_object();
        // The base is resolved against the directory of the config that declares it: "src" in
        // "web/tsconfig.json" gives "web/src", and configs that extend it inherit that path.
        if (const auto* base = string_member(options, "baseUrl"))
            config.base_url = normalize_relative_path(join_rel(dir, std::string_view(*base)));
        if (auto paths = options.find("paths"); paths != options.end() && paths->value().is_object()) {
            config.paths_base = normalize_relative_path(dir);
            // A "paths" object replaces the inherited aliases as a whole instead of merging with
            // them. Its directory is kept as paths_base, the anchor for targets when no base URL
            // is set.
            config.aliases.clear();
            for (const auto& entry : paths->value().get_object()) config.aliases.push_back(tsconfig_path_mapping(entry));
        }
    }
    return config;
}

// Variants count as well, so "tsconfig.build.json" and "jsconfig.json" both pass.
bool is_ts_config_path(std::string_view path) {
    const std::string_view name = util::last_normal_component(path).value_or(std::string_view{});
    return (name.starts_with("tsconfig") || name.starts_with("jsconfig")) && name.ends_with(".json");
}

// Gives one config per directory, although a directory may hold several files. The first file
// loaded for a directory is the base, and the others only fill what it leaves open.
StringMap<TsConfig> load_repository_ts_configs(const git::GitRun& git, std::string_view root,
                                               std::span<const std::string> files, const StringSet& file_set) {
    std::vector<std::string_view> configs;
    for (const std::string& path : files)
        if (is_ts_config_path(path)) configs.push_back(path);
    auto is_tsconfig_json = [](std::string_view p) { return util::last_normal_component(p) == "tsconfig.json"; };
    // Files named exactly tsconfig.json go first so that they become the base of their directory;
    // the rest follow in path order, which makes the merge independent of the input order.
    std::stable_sort(configs.begin(), configs.end(), [&](std::string_view a, std::string_view b) {
        const bool ta = is_tsconfig_json(a), tb = is_tsconfig_json(b);
        if (ta != tb) return ta;
        return a < b;
    });
    StringMap<TsConfig> merged;
    uint64_t polled = 0;
    for (std::string_view path : configs) {
        // When the poll refuses, the configs merged so far are returned.
        if (!poll_run(git.stop, polled++, 16)) break;
        TsConfig loaded = load_tsconfig_paths(git, root, file_set, path, 0);
        std::string dir(util::directory_of(path));
        auto [it, fresh] = merged.try_emplace(dir);
        TsConfig& into = it->second;
        if (fresh) {
            into = std::move(loaded);
            continue;
        }
        for (PathAlias& alias : loaded.aliases) {
            // A pattern already held keeps its targets; only new patterns are taken over.
            bool present = std::any_of(into.aliases.begin(), into.aliases.end(),
                                       [&](const PathAlias& a) { return a.pattern == alias.pattern; });
            if (!present) into.aliases.push_back(std::move(alias));
        }
        if (!into.base_url) into.base_url = std::move(loaded.base_url);
        if (!into.paths_base) into.paths_base = std::move(loaded.paths_base);
        // One incomplete file makes the whole directory incomplete.
        into.complete = into.complete && loaded.complete;
    }
    return merged;
}

// ---------------------------------------------------------------------------------------------
// Workspace packages.

WorkspacePackages build_workspace_packages(const git::GitRun& git, std::string_view root,
                                           std::span<const std::string> files) {
    // Maps each manifest's name to its directory and its entry files. A manifest that is
    // unreadable, malformed or without a string name is passed over.
    WorkspacePackages packages;
    uint64_t polled = 0;
    for (const std::string& path : files) {
        // The slash in the suffix keeps files such as "my-package.json" out while manifests at any
        // depth pass.
        if (path != "package.json" && !path.ends_with("/package.json")) continue;
        if (path.find("node_modules/") != std::string::npos) continue;
        if (!poll_run(git.stop, polled++, 16)) break;
        auto text = read_utf8(git, root, path);
        if (!text) continue;
        auto parsed = parse_json_text(*text);
        if (!parsed || !parsed->is_object()) continue;
        const boost::json::object& manifest = parsed->get_object();
        const auto* name = string_member(manifest, "name");
        if (name == nullptr) continue;

        std::vector<const boost::json::string*> fields;
        // The order of this list is the order in which resolve_javascript probes the entries, so
        // "source" is tried before "exports", "module" and "main". Absent fields are null here and
        // dropped below.
        fields.push_back(string_member(manifest, "source"));
        if (auto exports = manifest.find("exports"); exports != manifest.end()) {
            // "exports" may be a string, an object of conditions, or an object of subpaths whose
            // "." entry is either of these. With {".": {"import": "./a.js"}} the target moves to
            // the inner object and its "import" gives "./a.js".
            const boost::json::value* target = &exports->value();
            if (target->is_object()) {
                if (auto dot = target->get_object().find("."); dot != target->get_object().end()) target = &dot->value();
            }
            if (target->is_string()) fields.push_back(&target->get_string());
            if (target->is_object()) {
                fields.push_back(string_member(target->get_object(), "import"));
                fields.push_back(string_member(target->get_object(), "default"));
            }
        }
        fields.push_back(string_member(manifest, "module"));
        fields.push_back(string_member(manifest, "main"));

        WorkspacePackage package;
        package.dir = std::string(util::directory_of(path));
        for (const auto* field : fields) {
            if (field == nullptr) continue;
            // Leading "./" is stripped so that the entry joins cleanly to the package directory:
            // "./src/a.ts" becomes "src/a.ts".
            std::string_view entry(*field);
            while (entry.starts_with("./")) entry.remove_prefix(2);
            package.entries.emplace_back(entry);
        }
        // When two manifests share a name, the one later in the file list wins.
        packages.insert_or_assign(std::string(std::string_view(*name)), std::move(package));
    }
    return packages;
}

// ---------------------------------------------------------------------------------------------
// Module resolution.

std::optional<AliasMatch> match_path_alias(std::string_view specifier, std::string_view pattern) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) {
        if (pattern != specifier) return std::nullopt;
        // An exact pattern gets the highest specificity, so no wildcard can beat it.
        return AliasMatch{{}, std::numeric_limits<uint64_t>::max()};
    }
    std::string_view prefix = pattern.substr(0, star);
    std::string_view suffix = pattern.substr(star + 1);
    if (!specifier.starts_with(prefix)) return std::nullopt;
    std::string_view rest = specifier.substr(prefix.size());
    // The suffix is compared with what is left after the prefix, so the two cannot overlap:
    // "ab*ba" does not match "aba", where only "a" remains.
    if (rest.size() < suffix.size() || !rest.ends_with(suffix)) return std::nullopt;
    return AliasMatch{std::string(rest.substr(0, rest.size() - suffix.size())), prefix.size()};
}

// The TypeScript suffixes serve JavaScript importers too, as both share one resolver.
std::span<const std::string_view> js_probe_suffixes() { return language(LanguageId::typescript).module_suffixes; }

ImportResolver::ImportResolver(std::string root, const git::GitRun& git, std::vector<std::string> files,
                               StringMap<TsConfig> ts_configs)
    : root_(std::move(root)), git_(git), sorted_files_(std::move(files)),
      ts_configs_(std::move(ts_configs)) {
    // The two indexes below store positions in this vector, so it must be in its final order
    // before they are filled and must not change afterwards.
    std::sort(sorted_files_.begin(), sorted_files_.end());
    sorted_files_.erase(std::unique(sorted_files_.begin(), sorted_files_.end()), sorted_files_.end());
    file_set_.reserve(sorted_files_.size());
    for (uint32_t i = 0; i < sorted_files_.size(); ++i) {
        const std::string& f = sorted_files_[i];
        file_set_.insert(f);
        const std::string_view name = util::last_normal_component(f).value_or(std::string_view{});
        files_by_name_[std::string(name)].push_back(i);
        if (name == "__init__.py") {
            // Packages are indexed by directory name because their file name is the same
            // everywhere: "src/app/__init__.py" is filed under "app".
            if (const auto package = util::last_normal_component(util::directory_of(f)))
                inits_by_dir_name_[std::string(*package)].push_back(i);
        }
    }
}

ImportResolver ImportResolver::for_repository(std::string root, const git::GitRun& git,
                                              std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    StringSet set(files.begin(), files.end());
    // The configs are loaded before root and files are moved into the resolver; after the move
    // both would be in an unspecified state.
    StringMap<TsConfig> configs = load_repository_ts_configs(git, root, files, set);
    return ImportResolver(std::move(root), git, std::move(files), std::move(configs));
}


std::optional<std::string> ImportResolver::read_text(std::string_view path) const {
    return read_utf8(git_, root_, path);
}

// Each path is read and parsed once, and later calls share the cached table. A file that cannot be
// read is treated as empty text, and that answer is cached as well.
SharedFileImports ImportResolver::file_import_table(std::string_view path) {
    if (auto it = import_tables_.find(path); it != import_tables_.end()) return it->second;
    ++tables_read_;
    // The table is the name-binding road of the text's facts, shared with every other reader of that text.
    SharedFileImports shared;
    const BindingLanguage language = binding_language_for_path(path);
    if (language == BindingLanguage::Python) {
        SharedPythonFacts facts = python_facts(read_text(path).value_or(std::string()));
        // This pointer shares ownership of the whole facts object while pointing at its imports
        // member, so the facts stay alive as long as the table is in use.
        shared = SharedFileImports(facts, &facts->imports);
    } else if (language == BindingLanguage::JavaScript) {
        shared = javascript_import_table(read_text(path).value_or(std::string()));
    } else {
        shared = std::make_shared<const FileImports>();
    }
    import_tables_.emplace(std::string(path), shared);
    return shared;
}

std::optional<std::string> ImportResolver::probe_module_file(std::string_view base) const {
    std::string candidate;
    // The first suffix that names a known file wins, so the order of the suffix list is the
    // priority. The disk is not touched; only the file list counts.
    for (std::string_view suffix : js_probe_suffixes()) {
        candidate.assign(base);
        candidate.append(suffix);
        if (file_set_.contains(candidate)) return candidate;
    }
    // TypeScript sources may import a module by the name of its compiled output, so "./a.js" can
    // stand for "a.ts", "a.tsx" or "a.mts".
    for (std::string_view ext : {std::string_view(".js"), std::string_view(".jsx"), std::string_view(".mjs")}) {
        if (!base.ends_with(ext)) continue;
        std::string_view stem = base.substr(0, base.size() - ext.size());
        for (std::string_view ts : {std::string_view(".ts"), std::string_view(".tsx"), std::string_view(".mts")}) {
            candidate.assign(stem);
            candidate.append(ts);
            if (file_set_.contains(candidate)) return candidate;
        }
        break;
    }
    return std::nullopt;
}

const WorkspacePackages& ImportResolver::packages() {
    // The manifests are read on first use, so a run whose imports all resolve earlier never pays
    // for them.
    if (!packages_) packages_ = build_workspace_packages(git_, root_, sorted_files_);
    return *packages_;
}

const ImportResolver::VariablePatterns& ImportResolver::variable_patterns(std::string_view variable) {
    // The patterns are held through pointers, so the references handed out stay valid when the map
    // grows.
    if (auto it = variable_patterns_.find(variable); it != variable_patterns_.end()) return *it->second;
    // A name may hold regex characters: unescaped, the dollar sign in "$el" would be an anchor.
    const std::string escaped = util::regex_escape(variable);
    auto patterns = std::make_unique<VariablePatterns>();
    // Group 1 is the variable and group 2 the called name: "const db: Pool = new Client(" gives
    // "db" and "Client". The leading class excludes a dot, so "this.db = open(" does not count as
    // an assignment to db.
    patterns->assignment = util::Regex::try_compile(
        R"re((?:^|[^\w$.])()re" + escaped +
        R"re()\s*(?::\s*[\w$.\[\]<>]+\s*)?=\s*(?:new\s+|await\s+)?([\w$.]+)\s*\()re");
    patterns->annotation =
        util::Regex::try_compile(R"re((?:^|[^\w$.])()re" + escaped + R"re()\s*:\s*["']?([A-Z][\w$.]*))re");
    auto [it, _] = variable_patterns_.emplace(std::string(variable), std::move(patterns));
    return *it->second;
}

// Answers are remembered per importer and specifier, since the same specifier can mean different
// files from different places. Failed resolutions are remembered too, and the counter grows only
// when an answer is worked out.
ModuleResolution ImportResolver::resolve_module_files(std::string_view importer, std::string_view specifier) {
    std::string key = resolution_key(importer, specifier);
    if (auto it = resolutions_.find(key); it != resolutions_.end()) return it->second;
    ++resolutions_computed_;
    ModuleResolution answer;
    switch (binding_language_for_path(importer)) {
        case BindingLanguage::None: answer = ModuleResolution::unresolvable(); break;
        case BindingLanguage::Python: answer = resolve_python(importer, specifier); break;
        case BindingLanguage::JavaScript: answer = resolve_javascript(importer, specifier); break;
    }
    resolutions_.insert_or_assign(std::move(key), answer);
    return answer;
}

ModuleResolution ImportResolver::resolve_python(std::string_view importer, std::string_view specifier) const {
    size_t dots = 0;
    while (dots < specifier.size() && specifier[dots] == '.') ++dots;
    std::string rest(specifier.substr(dots));
    std::replace(rest.begin(), rest.end(), '.', '/');

    if (dots > 0) {
        std::string_view base = util::directory_of(importer);
        // One dot means the importer's own directory and each further dot goes one level up:
        // "..util.io" in "pkg/sub/a.py" gives the base "pkg" and probes "pkg/util/io.py", then
        // "pkg/util/io/__init__.py".
        for (size_t i = 1; i < dots; ++i) base = util::directory_of(base);
        std::string module = join_rel(base, rest);
        std::vector<std::string> candidates;
        if (module.empty()) {
            candidates.emplace_back("__init__.py");
        } else {
            candidates.push_back(module + ".py");
            candidates.push_back(module + "/__init__.py");
        }
        for (const std::string& c : candidates)
            if (file_set_.contains(c)) return ModuleResolution::one(c);
        // A relative import points into the repository by its form, so a miss is unresolvable and
        // not an outside package.
        return ModuleResolution::unresolvable();
    }

    const std::string candidates[2] = {rest + ".py", rest + "/__init__.py"};
    auto matched_candidate = [&](std::string_view path) -> const std::string* {
        // A candidate may sit under any directory, so source roots need not be known: "app.db"
        // matches "src/app/db.py". The slash test rejects "myapp/db.py". Equality is tested first,
        // so the index in the second test cannot go below zero.
        for (const std::string& c : candidates)
            if (path == c || (path.ends_with(c) && path[path.size() - c.size() - 1] == '/')) return &c;
        return nullptr;
    };
    // A match of rest.py has its file name; a match of rest/__init__.py lies in a directory named like
    // the last component of rest. Positions keep the files' sorted order.
    std::vector<uint32_t> positions;
    auto bucket = [&](const StringMap<std::vector<uint32_t>>& index, std::string_view key) {
        if (auto it = index.find(key); it != index.end()) positions.insert(positions.end(), it->second.begin(), it->second.end());
    };
    const size_t rest_slash = rest.rfind('/');
    const std::string_view rest_last = rest_slash == std::string::npos ? std::string_view(rest) : std::string_view(rest).substr(rest_slash + 1);
    bucket(files_by_name_, std::string(rest_last) + ".py");
    // The last component is empty when the module text is empty or ends in a dot; no index key
    // fits then, so every file is checked.
    if (!rest_last.empty()) {
        bucket(inits_by_dir_name_, rest_last);
    } else {
        for (uint32_t i = 0; i < sorted_files_.size(); ++i) positions.push_back(i);  // odd module texts
    }
    // The buckets are appended one after the other, so sorting brings the positions back to file
    // order and puts duplicates side by side for unique.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::string_view> matches;
    for (uint32_t i : positions)
        if (matched_candidate(sorted_files_[i]) != nullptr) matches.push_back(sorted_files_[i]);
    if (matches.empty()) return ModuleResolution::not_local();
    if (matches.size() == 1) return ModuleResolution::one(std::string(matches.front()));

    // With several matches, those whose source root also holds the importer are kept: for "util"
    // in "svc/a/main.py", "svc/a/util.py" stays and "svc/b/util.py" goes. A match at the
    // repository root always stays.
    std::vector<std::string_view> kept;
    for (std::string_view m : matches) {
        const std::string& c = *matched_candidate(m);
        std::string_view root_dir = m.substr(0, m.size() - c.size());
        if (m == c || importer.starts_with(root_dir)) kept.push_back(m);
    }
    // The longest kept path lies deepest, so "svc/a/util.py" beats "util.py" at the root.
    size_t longest = 0;
    for (std::string_view k : kept) longest = std::max(longest, k.size());
    std::vector<std::string_view> best;
    for (std::string_view k : kept)
        if (k.size() == longest) best.push_back(k);
    if (best.size() == 1) return ModuleResolution::one(std::string(best.front()));
    // Reached when nothing was kept or the longest length is shared. All matches are reported, not
    // only the kept ones, so the caller sees the full ambiguity.
    ModuleResolution several{ModuleResolution::Kind::Several, {}};
    for (std::string_view m : matches) several.paths.emplace_back(m);
    std::sort(several.paths.begin(), several.paths.end());
    return several;
}

// Tries relative paths, then aliases, then the base URL, then workspace packages, and takes the
// first file found. What is left is sorted into outside packages and imports that cannot be
// judged.
ModuleResolution ImportResolver::resolve_javascript(std::string_view importer, std::string_view specifier) {
    const std::string_view importer_dir = util::directory_of(importer);
    if (specifier == "." || specifier == ".." || specifier.starts_with("./") || specifier.starts_with("../")) {
        if (auto found = probe_module_file(normalize_relative_path(join_rel(importer_dir, specifier))))
            return ModuleResolution::one(std::move(*found));
        return ModuleResolution::unresolvable();
    }

    static const TsConfig no_configuration{{}, std::nullopt, std::nullopt, true};
    const TsConfig* config = &no_configuration;
    // The nearest config above the importer applies, and configs further up are not consulted. The
    // empty root directory is looked up before the loop ends.
    for (std::string_view dir = importer_dir;; dir = util::directory_of(dir)) {
        if (auto it = ts_configs_.find(dir); it != ts_configs_.end()) {
            config = &it->second;
            break;
        }
        if (dir.empty()) break;
    }

    const PathAlias* winner = nullptr;
    AliasMatch winning;
    for (const PathAlias& alias : config->aliases) {
        auto m = match_path_alias(specifier, alias.pattern);
        // The strict comparison lets the earlier alias win when two are equally specific. The
        // winning match has meaning only once winner is set.
        if (m && (winner == nullptr || m->specificity > winning.specificity)) {
            winner = &alias;
            winning = std::move(*m);
        }
    }
    if (winner != nullptr) {
        for (const std::string& target : winner->targets) {
            std::string replaced;
            for (char c : target) {
                if (c == '*') replaced.append(winning.captured);
                else replaced.push_back(c);
            }
            if (config->base_url) replaced = join_rel(*config->base_url, replaced);
            else if (config->paths_base) replaced = join_rel(*config->paths_base, replaced);
            if (auto found = probe_module_file(normalize_relative_path(replaced))) return ModuleResolution::one(std::move(*found));
        }
        // A matching alias is final: if none of its targets exists, the search does not go on to
        // the base URL or the packages.
        return ModuleResolution::unresolvable();
    }

    // Unlike an alias, a miss here falls through, since a bare name may still be a package.
    if (config->base_url) {
        if (auto found = probe_module_file(normalize_relative_path(join_rel(*config->base_url, specifier))))
            return ModuleResolution::one(std::move(*found));
    }

    const WorkspacePackages& map = packages();
    const std::string* package_name = nullptr;
    const WorkspacePackage* package = nullptr;
    for (const auto& [name, pkg] : map) {
        // The name must be the whole specifier or end at a slash, so "@org/ui" does not fit
        // "@org/ui-kit". When several names fit, the longest wins.
        const bool fits = specifier == name ||
                          (specifier.starts_with(name) && specifier.size() > name.size() && specifier[name.size()] == '/');
        if (fits && (package_name == nullptr || name.size() > package_name->size())) {
            package_name = &name;
            package = &pkg;
        }
    }
    if (package != nullptr) {
        std::string_view subpath = specifier.substr(package_name->size());
        while (subpath.starts_with("/")) subpath.remove_prefix(1);
        std::vector<std::string> bases;
        if (subpath.empty()) {
            // Declared entries come before the conventional "src/index" and "index". An entry may
            // name a build output that is not in the file list; it is then passed over for the
            // next base.
            for (const std::string& entry : package->entries) bases.push_back(join_rel(package->dir, entry));
            bases.push_back(join_rel(package->dir, "src/index"));
            bases.push_back(join_rel(package->dir, "index"));
        } else {
            bases.push_back(join_rel(package->dir, subpath));
            bases.push_back(join_rel(package->dir, "src/" + std::string(subpath)));
        }
        for (const std::string& base : bases)
            if (auto found = probe_module_file(normalize_relative_path(base))) return ModuleResolution::one(std::move(*found));
    }

    // These prefixes mark project aliases or rooted paths, not package names, so a miss means a
    // mapping that could not be followed.
    if (specifier.starts_with("@/") || specifier.starts_with("~/") || specifier.starts_with("#") ||
        specifier.starts_with("/"))
        return ModuleResolution::unresolvable();
    // With an incomplete config an alias may be missing from view, so the import is called not
    // local only when the config is complete.
    return config->complete ? ModuleResolution::not_local() : ModuleResolution::unresolvable();
}

}  // namespace quarvel
