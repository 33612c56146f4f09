// Gradle and Maven build modules and the project dependencies between them, read from build files
// through the run's source without running any build tool.
#include <algorithm>

#include "kotlin_bindings.hpp"
#include "kotlin_resolver_state.hpp"
#include "util/path_text.hpp"

namespace quarvel {
namespace {

// Any one of these marks a directory as a module; the order affects only how many reads are made
// before a match.
constexpr std::string_view MODULE_FILES[] = {"build.gradle.kts", "build.gradle", "pom.xml"};
constexpr std::string_view SETTINGS_FILES[] = {"settings.gradle.kts", "settings.gradle"};
// The files searched for project(...) calls. A pom.xml marks a module but is not scanned, so a
// directory holding only that has an empty dependency list.
constexpr std::string_view SCRIPT_FILES[] = {"build.gradle.kts", "build.gradle"};

// The root directory is the empty string, and joining it with a slash would give "/name" instead
// of a relative path.
std::string in_dir(std::string_view directory, std::string_view name) {
    return directory.empty() ? std::string(name) : std::string(directory) + "/" + std::string(name);
}

bool file_exists(KotlinResolver& resolver, std::string_view directory, std::string_view name) {
    // Counts attempts, so probes for files that turn out to be absent are included.
    ++resolver.state().build_files_read;
    return kotlin_read_file(resolver, in_dir(directory, name)).has_value();
}

// Climbs from the module to the nearest directory holding a settings file, testing the root as
// well. An empty result means either that the settings file is at the root or that none was found;
// both make project paths resolve from the root.
std::string gradle_settings_root(KotlinResolver& resolver, std::string_view module_dir) {
    std::string_view current = module_dir;
    for (;;) {
        for (std::string_view name : SETTINGS_FILES) {
            if (file_exists(resolver, current, name)) return std::string(current);
        }
        if (current.empty()) return {};
        current = util::directory_of(current);
    }
}

// The project paths named by project('...') / project(path = "...") in a build script, as directories
// below `settings_root`. A path that would leave the repository ("..") is refused.
void scan_project_calls(std::string_view text, std::string_view settings_root, std::vector<std::string>& out) {
    constexpr std::string_view CALL = "project(";
    size_t pos = 0;
    while ((pos = text.find(CALL, pos)) != std::string_view::npos) {
        // Moving past the match first lets every later continue resume the search without finding
        // the same call again.
        pos += CALL.size();
        std::string_view rest = trim_start_unicode_white_space(text.substr(pos));
        while (rest.starts_with("path =")) rest.remove_prefix(6);
        rest = trim_start_unicode_white_space(rest);
        // Only a quoted literal can be resolved, so a variable or other expression as argument is
        // skipped.
        if (rest.empty() || (rest.front() != '\'' && rest.front() != '"')) continue;
        rest.remove_prefix(1);
        const size_t close = rest.find_first_of("'\"");
        if (close == std::string_view::npos) continue;
        const std::string_view project_path = rest.substr(0, close);

        std::string joined(settings_root);
        bool escapes = false;
        size_t start = 0;
        // Splits on ':' and drops empty pieces, which removes the leading colon. With
        // settings_root "app", ":libs:core" gives "app/libs/core", and ":" alone gives
        // settings_root itself. The last piece sets start to size + 1, which ends the loop.
        while (start <= project_path.size()) {
            size_t colon = project_path.find(':', start);
            if (colon == std::string_view::npos) colon = project_path.size();
            const std::string_view piece = project_path.substr(start, colon - start);
            start = colon + 1;
            if (piece.empty()) continue;
            // A piece may itself contain slashes because only colons split it, so ".." is looked
            // for at its start, middle and end too.
            if (piece == ".." || piece.starts_with('/') || piece.find("/../") != std::string_view::npos ||
                piece.starts_with("../") || piece.ends_with("/..")) {
                escapes = true;
            }
            if (!joined.empty()) joined.push_back('/');
            joined.append(piece);
        }
        if (escapes) continue;
        // Normalised so that it compares equal to the directories from kotlin_module_dir and to
        // the cache keys.
        out.push_back(kotlin_normal_dir(joined));
    }
}

}  // namespace

// Finds the nearest directory at or above the file's own that holds a module file. For
// "app/src/Main.kt" with a build file in "app", both "app/src" and "app" are cached as "app".
std::optional<std::string> kotlin_module_dir(KotlinResolver& resolver, std::string_view path) {
    if (path.empty()) return std::nullopt;
    auto& state = resolver.state();
    std::string directory = kotlin_normal_dir(util::directory_of(kotlin_normal_dir(path)));
    std::vector<std::string> visited;
    std::optional<std::string> answer;
    for (;;) {
        // A cached entry may itself hold nullopt, meaning that no module lies at or above that
        // directory; this ends the climb just as a hit does.
        if (auto it = state.module_dirs.find(directory); it != state.module_dirs.end()) {
            answer = it->second;
            break;
        }
        visited.push_back(directory);
        bool found = false;
        for (std::string_view name : MODULE_FILES) {
            if (file_exists(resolver, directory, name)) {
                found = true;
                break;
            }
        }
        if (found) {
            answer = directory;
            break;
        }
        // The root is tested only after its own files were probed, so a build file there still
        // counts.
        if (directory.empty()) break;
        directory = std::string(util::directory_of(directory));
    }
    // Every directory passed on the way up shares the answer, including a negative one, so later
    // files below them avoid the probes.
    for (const std::string& dir : visited) state.module_dirs.insert_or_assign(dir, answer);
    return answer;
}

// Results are cached under the normalised directory, empty lists included. Both script files are
// read and their matches appended in order, with duplicates kept; the visited set in
// project_dependency_outcome absorbs them.
std::vector<std::string> gradle_project_dependencies(KotlinResolver& resolver, std::string_view module_dir) {
    const std::string module = kotlin_normal_dir(module_dir);
    if (auto it = resolver.state().project_dependencies.find(module); it != resolver.state().project_dependencies.end()) {
        return it->second;
    }
    const std::string settings_root = gradle_settings_root(resolver, module);
    std::vector<std::string> dependencies;
    for (std::string_view name : SCRIPT_FILES) {
        ++resolver.state().build_files_read;
        auto bytes = kotlin_read_file(resolver, in_dir(module, name));
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        scan_project_calls(*bytes, settings_root, dependencies);
    }
    resolver.state().project_dependencies.insert_or_assign(module, dependencies);
    return dependencies;
}

// Breadth-first search from the caller's module along project dependencies towards the
// definition's module. A definition outside any module is bound without a search, and that test
// comes first, so it holds even when the caller has no module either.
BindingOutcome project_dependency_outcome(KotlinResolver& resolver, std::string_view caller_path,
                                          std::string_view definition_path) {
    const BindingOutcome unknown = BindingOutcome::unresolved(binding_reason::PROJECT_DEPENDENCY_UNKNOWN);
    const auto caller_module = kotlin_module_dir(resolver, caller_path);
    const auto definition_module = kotlin_module_dir(resolver, definition_path);
    if (!definition_module) return BindingOutcome::bound();
    if (!caller_module) return unknown;
    if (*caller_module == *definition_module) return BindingOutcome::bound();

    StringSet visited;
    std::vector<std::string> frontier{*caller_module};
    // Level 1 expands the caller's module and so checks its direct dependencies. If app depends on
    // core and core on base, base is found at level 2.
    for (uint32_t level = 1;; ++level) {
        std::vector<std::string> next;
        for (const std::string& module : frontier) {
            // Skips modules already expanded, which keeps dependency cycles and shared
            // dependencies from repeating work.
            if (!visited.insert(module).second) continue;
            for (std::string& dependency : gradle_project_dependencies(resolver, module)) {
                if (dependency == *definition_module) return BindingOutcome::bound();
                // Moving is fine here because the list was returned by value, so the cached copy
                // keeps its strings.
                next.push_back(std::move(dependency));
            }
        }
        // Reaching the level limit gives the same answer as running out of modules: the dependency
        // is unknown, not disproved.
        if (next.empty() || level == KOTLIN_DEPENDENCY_MAX_LEVELS) return unknown;
        frontier = std::move(next);
    }
}

}  // namespace quarvel
