#include "context_result.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "context_members.hpp"
#include "render.hpp"
#include "util/json_fields.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChanged = "changed";
constexpr std::string_view kChunk = "chunk";

// A fragment's text at its lines, for joining with the next piece by one "\n". A fragment's content is its
// lines joined with "\n", with one "\n" added when that text does not end in one: the added line ending
// goes; a content that already ended in "\n" because its last line is blank (as many line feeds as the
// fragment has lines less one) is the text at its lines and stays whole, so no blank line of the range is lost.
std::string_view text_at_lines(const Fragment& fragment) {
    std::string_view s = fragment.content_view();
    if (s.empty() || s.back() != '\n') return s;
    if (fragment.end_line() >= fragment.start_line()) {
        const uint64_t lines = uint64_t{fragment.end_line()} - fragment.start_line() + 1;
        if (static_cast<uint64_t>(std::ranges::count(s, '\n')) + 1 == lines) return s;
    }
    s.remove_suffix(1);
    return s;
}

std::string line_range(uint32_t first, uint32_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// An entry waiting for the final order.
struct Placed {
    ContextFragment entry;
    uint32_t start_line = 0;
    double file_score = 0.0;
};

bool path_then_line(const Placed& a, const Placed& b) {
    if (int c = a.entry.path.compare(b.entry.path); c != 0) return c < 0;
    return a.start_line < b.start_line;
}

// Cuts one file's fragments (ordered by start ascending, end descending) into entries.
void cut_group(const std::string& path, std::span<const Fragment* const> group, const FragmentIdSet& core,
               const FragmentIdSet& extra, double file_score, bool no_content, std::vector<Placed>& core_list,
               std::vector<Placed>& context_list) {
    size_t i = 0;
    while (i < group.size()) {
        const Fragment& first = *group[i];
        const bool is_core = is_core_fragment(first, core, extra);
        std::vector<std::string_view> pieces{text_at_lines(first)};
        uint32_t running_end = first.end_line();
        bool same_kind = true;
        size_t j = i + 1;
        for (; j < group.size(); ++j) {
            const Fragment& f = *group[j];
            if (is_core_fragment(f, core, extra) != is_core) break;
            if (f.end_line() <= running_end) continue;  // inside the entry: its text is dropped
            if (static_cast<uint64_t>(f.start_line()) != static_cast<uint64_t>(running_end) + 1) break;
            pieces.push_back(text_at_lines(f));
            if (f.kind != first.kind) same_kind = false;
            running_end = f.end_line();
        }

        Placed placed;
        ContextFragment& e = placed.entry;
        e.path = path;
        e.kind = fragment_kind_name(first.kind);
        if (j == i + 1) {
            e.lines = line_range(first.start_line(), first.end_line());
            if (!first.content_view().empty()) e.content = first.content;
        } else {
            e.lines = line_range(first.start_line(), running_end);
            std::string joined;
            for (size_t k = 0; k < pieces.size(); ++k) {
                if (k) joined.push_back('\n');
                joined.append(pieces[k]);
            }
            if (!joined.empty()) e.content = make_shared_string(std::move(joined));
            if (!same_kind) e.kind = kChunk;
        }
        e.symbol = first.symbol ? first.symbol : derive_symbol(first.kind, first.content_view());
        if (is_core) e.role = kChanged;
        if (no_content) e.content.reset();
        placed.start_line = first.start_line();
        placed.file_score = file_score;
        (is_core ? core_list : context_list).push_back(std::move(placed));
        i = j;
    }
}

}  // namespace

std::string repository_display_name(std::string_view root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(root), ec);
    std::string text = ec ? std::string(root) : canonical.string();
    if (auto last = util::last_normal_component(text)) return utf8_lossy(*last);
    return utf8_lossy(text);
}

DiffContextResult empty_context_result(std::string_view root) {
    DiffContextResult r;
    r.name = repository_display_name(root);
    return r;
}

DiffContextResult assemble_context_result(std::string_view root, std::span<const Fragment> fragments,
                                          bool no_content, const FragmentIdSet& core,
                                          const FragmentIdSet& extra_core_ids, const ScoreMap& scores,
                                          ContextChangeLists lists) {
    DiffContextResult r = empty_context_result(root);

    // 1. One group per relative path, fragments in selection order.
    std::map<std::string, std::vector<const Fragment*>> groups;
    for (const Fragment& f : fragments) groups[relative_path_lossy(root, f.path())].push_back(&f);

    // 2. Entries of each file.
    std::vector<Placed> core_list;
    std::vector<Placed> context_list;
    for (auto& [path, group] : groups) {
        std::stable_sort(group.begin(), group.end(), [](const Fragment* a, const Fragment* b) {
            if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
            return a->end_line() > b->end_line();
        });
        double file_score = 0.0;
        for (const Fragment* f : group) {
            auto it = scores.find(f->id);
            const double s = it == scores.end() ? 0.0 : it->second;
            if (s > file_score) file_score = s;  // NaN never wins
        }
        cut_group(path, group, core, extra_core_ids, file_score, no_content, core_list, context_list);
    }

    // 3-5. Core entries by path and line; the others best file first, then path and line. The file score is
    // never NaN (it starts at 0 and NaN never raises it), so the order is a strict weak one.
    std::stable_sort(core_list.begin(), core_list.end(), path_then_line);
    std::stable_sort(context_list.begin(), context_list.end(), [](const Placed& a, const Placed& b) {
        if (a.file_score != b.file_score) return a.file_score > b.file_score;
        return path_then_line(a, b);
    });
    r.fragments.reserve(core_list.size() + context_list.size());
    for (auto& p : core_list) r.fragments.push_back(std::move(p.entry));
    for (auto& p : context_list) r.fragments.push_back(std::move(p.entry));
    r.fragment_count = r.fragments.size();

    // 9. One entry per change note.
    r.changes.reserve(lists.change_notes.size());
    for (ChangeNote& note : lists.change_notes) {
        ChangeEntry c;
        c.represented = groups.contains(note.path);
        c.no_fragments = lists.no_fragment_files.contains(note.path);
        c.change_class = note.change.number;
        c.path = std::move(note.path);
        r.changes.push_back(std::move(c));
    }

    // 10. The rest moves in.
    r.commit_count = lists.commit_count > lists.commit_messages.size() ? lists.commit_count : 0;
    r.commit_message = std::move(lists.commit_message);
    r.commit_messages = std::move(lists.commit_messages);
    r.changed_files = std::move(lists.changed_files);
    r.deleted_files = std::move(lists.deleted_files);
    r.renamed_files = std::move(lists.renamed_files);
    r.lockfile_changes = std::move(lists.lockfile_changes);
    r.ignored_changes = std::move(lists.ignored_changes);
    r.policy_excluded_count = lists.policy_excluded_count;

    // 11. Every text of the record screened, what was replaced counted in its redactions.
    screen_context_result(r);
    return r;
}

std::vector<std::pair<std::string, std::string>> renamed_file_texts(std::span<const git::RenamePair> renames) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(renames.size());
    for (const git::RenamePair& r : renames) out.emplace_back(r.from.bytes(), r.to.bytes());
    return out;
}

void screen_context_result(DiffContextResult& r) {
    FieldScreen screen;
    // The fragments first: the redactions name what the selected texts held before what the lists did.
    context_fragments_member(screen, r.fragments);
    context_head_members(screen, r);
    if (screen.found().count == 0) return;
    if (!r.redactions) r.redactions.emplace();
    merge_redactions(*r.redactions, screen.found());
}

}  // namespace quarvel
