#include "pipeline/result_assembly.hpp"

#include <filesystem>

namespace quarvel {

StringSet changed_files_without_fragments(std::string_view root, std::span<const std::string> changed_files,
                                          std::span<const Fragment> fragments) {
    StringSet fragment_paths;
    for (const Fragment& f : fragments) fragment_paths.insert(std::string(f.path()));
    const std::filesystem::path root_path{std::string(root)};
    StringSet out;
    for (const std::string& file : changed_files)
        if (!fragment_paths.contains(utf8_lossy(file))) out.insert(relative_path_lossy(root_path, file));
    return out;
}

void record_unrepresented_changes(DiffContextResult& result, std::span<const ChangeNote> notes,
                                  const StringSet& no_fragment_files) {
    result.changed_files.clear();
    result.changes.clear();
    for (const ChangeNote& note : notes) {
        result.changed_files.push_back(note.path);
        result.changes.push_back(ChangeEntry{note.path, note.change.number, false, no_fragment_files.contains(note.path)});
    }
}

MentionContext build_mention_context(std::string_view root, std::span<const std::string> changed_files,
                                     std::span<const Fragment> selected, SourceSnapshotPtr source) {
    MentionContext ctx;
    ctx.root = std::filesystem::path(std::string(root));
    for (const std::string& f : changed_files)
        if (auto name = changed_file_module_name(f)) ctx.module_names.push_back(std::move(*name));
    ctx.source = std::move(source);
    for (const std::string& f : changed_files) ctx.known_paths.insert(relative_path_lossy(ctx.root, f));
    for (const Fragment& f : selected) ctx.known_paths.insert(relative_path_lossy(ctx.root, std::string(f.path())));
    return ctx;
}

}  // namespace quarvel
