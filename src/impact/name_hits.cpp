/*
 * Ties a line, or a whole file, to a target file by import or by a qualified name. Both import
 * tests fetch the file's table from the resolver, try its wildcard modules, then its bindings, and
 * stop at the first hit; a file without a table gives false. One compares resolved module paths
 * with the target, the other asks whether the name itself binds there. The stem test works on text
 * alone.
 */
#include "impact/name_hits.hpp"

#include <string>

#include "util/path_text.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

bool module_resolves_to_file(ImportResolver& resolver, std::string_view file, std::string_view module,
                             std::string_view target) {
    const ModuleResolution r = resolver.resolve_module_files(file, module);
    // An ambiguous or failed resolution counts as no match. The size test also keeps front() from
    // being read on an empty list.
    return r.kind == ModuleResolution::Kind::One && r.paths.size() == 1 && r.paths.front() == target;
}

bool file_imports_file(ImportResolver& resolver, std::string_view file, std::string_view target) {
    const SharedFileImports table = resolver.file_import_table(file);
    if (!table) return false;
    for (const std::string& m : table->star_modules)
        if (module_resolves_to_file(resolver, file, m, target)) return true;
    for (const auto& [local, binding] : table->bindings)
        if (module_resolves_to_file(resolver, file, binding.module, target)) return true;
    return false;
}

bool file_imports_name_from(ImportResolver& resolver, std::string_view file, std::string_view line,
                            std::string_view name, std::string_view target) {
    const SharedFileImports table = resolver.file_import_table(file);
    if (!table) return false;
    // The resolver follows re-exports ("export * from", "export { name } from"), so an import through an
    // index module that passes the name on binds it too.
    const auto binds = [&](const std::string& module) {
        // Wildcard and namespace modules are also queried as if they imported this one name, so a
        // single query serves all three import forms.
        return import_entry_binding(resolver, file, ImportBinding::of_name(module, std::string(name)), target, name, 0)
                   .kind == BindingKind::Bound;
    };
    for (const std::string& module : table->star_modules)
        if (binds(module)) return true;
    for (const auto& [local, binding] : table->bindings) {
        if (binding.kind == ImportBinding::Kind::Module) {
            const std::string qualified = local + "." + std::string(name);
            // For a local K and the name run, the line must hold "K.run". The text search stands
            // first, so the resolver is asked only about lines that write it.
            if (line.find(qualified) != std::string_view::npos && binds(binding.module)) return true;
        } else if (binding.name == name && binds(binding.module)) {
            return true;
        }
    }
    return false;
}

bool name_qualified_by_stem(std::string_view name, std::string_view line, std::string_view path) {
    const std::string stem = utf8_lossy(util::file_stem(path));
    if (line.find(stem + "::" + std::string(name)) != std::string_view::npos) return true;
    return line.find(stem + "." + std::string(name)) != std::string_view::npos;
}

}  // namespace quarvel::impact
