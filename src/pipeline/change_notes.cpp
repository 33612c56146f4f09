#include "pipeline/change_notes.hpp"

#include <filesystem>

#include "git/generated.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

struct HunkCounts {
    uint32_t old_count = 0;
    uint32_t new_count = 0;
};

struct SummaryEntry {
    std::vector<const ChangeRun*> runs;  // the file's, in order: their lines are copied once, for its note
    uint64_t bytes = 0;                  // of the changed lines, line ends counted
    bool mechanical = true;
};

}  // namespace

std::vector<ChangeNote> ignored_change_notes(std::string_view root, std::span<const AbsPath> changed_files,
                                             std::span<const git::Hunk> hunks, std::span<const ChangeRun> summaries,
                                             std::span<const Fragment> fragments) {
    // A file changed by more text than a changed file is read to, or whose diff was cut there, is not
    // compared side by side for a mechanical change (its lines are still listed).
    const uint64_t compared_bytes = fixed_limits().max_changed_file_bytes;
    StringMap<SummaryEntry> table;
    for (const ChangeRun& run : summaries) {
        SummaryEntry& e = table[run.path];
        e.runs.push_back(&run);
        for (const auto* side : {&run.removed_lines, &run.added_lines})
            for (const std::string& line : *side) e.bytes += line.size() + 1;
        e.mechanical = e.mechanical && !run.cut_short && e.bytes <= compared_bytes && is_mechanical_change(run);
    }
    StringMap<const Fragment*> first_fragment;
    for (const Fragment& f : fragments) {
        auto [it, inserted] = first_fragment.try_emplace(std::string(f.path()), &f);
        if (!inserted && f.start_line() < it->second->start_line()) it->second = &f;
    }

    // The hunks of each file, in hunk order, keyed by the hunk's path.
    StringMap<std::vector<HunkCounts>> hunks_by_path;
    for (const auto& h : hunks) hunks_by_path[*h.path].push_back({h.old_count, h.new_count});

    std::vector<ChangeNote> notes;
    notes.reserve(changed_files.size());
    static const std::vector<HunkCounts> kNone;
    for (const AbsPath& file : changed_files) {
        std::string note_path = file.relative_text(root);
        auto hit = hunks_by_path.find(file.bytes());
        const std::vector<HunkCounts>& file_hunks = hit == hunks_by_path.end() ? kNone : hit->second;
        bool generated = false;
        if (auto it = first_fragment.find(file.bytes()); it != first_fragment.end())
            generated = has_generated_header(file.bytes(), it->second->content_view());
        std::vector<std::string> lines;
        bool mechanical = false;
        if (auto it = table.find(note_path); it != table.end()) {
            // The removed lines of every run, then the added ones.
            for (const ChangeRun* run : it->second.runs)
                lines.insert(lines.end(), run->removed_lines.begin(), run->removed_lines.end());
            for (const ChangeRun* run : it->second.runs)
                lines.insert(lines.end(), run->added_lines.begin(), run->added_lines.end());
            mechanical = it->second.mechanical;
        }
        notes.push_back(ChangeNote{std::move(note_path), change_reason(generated, file_hunks, lines, mechanical)});
    }
    return notes;
}

}  // namespace quarvel
