#include "impact/changed_definitions.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "edges/base.hpp"  // map_slot
#include "impact/definition_shape.hpp"
#include "impact/diff_membership.hpp"
#include "impact/vocabulary.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

bool is_named_definition(const Fragment& f) { return f.symbol && is_definition_kind(f.kind); }

// Core fragments, definitions or hunks handled between two polls.
constexpr uint64_t POLL_STRIDE = 256;

// The named definitions of each file, by start line, each with its position in the fragment list.
class DefinitionsByFile {
public:
    explicit DefinitionsByFile(std::span<const Fragment> fragments) {
        for (size_t i = 0; i < fragments.size(); ++i) {
            const Fragment& g = fragments[i];
            if (is_named_definition(g)) edges::map_slot(by_path_, g.path()).push_back(Entry{&g, i});
        }
        for (auto& [path, list] : by_path_)
            std::stable_sort(list.begin(), list.end(),
                             [](const Entry& a, const Entry& b) { return a.def->start_line() < b.def->start_line(); });
    }

    // The smallest named definition of f's file that holds f's lines, other than f itself; of equal sizes
    // the first in fragment order. None when no definition holds it.
    [[nodiscard]] const Fragment* innermost_holding(const Fragment& f) const {
        const auto found = by_path_.find(f.path());
        if (found == by_path_.end()) return nullptr;
        const std::vector<Entry>& list = found->second;
        // Candidates start at or before f; from the latest start back, a definition starting at s spans at
        // least f's end - s, so the walk ends once that exceeds the best span found.
        auto it = std::upper_bound(list.begin(), list.end(), f.start_line(),
                                   [](uint32_t line, const Entry& e) { return line < e.def->start_line(); });
        const Entry* best = nullptr;
        uint64_t best_span = 0;
        while (it != list.begin()) {
            --it;
            const Fragment& g = *it->def;
            if (best != nullptr && uint64_t{f.end_line()} - g.start_line() > best_span) break;
            if (g.end_line() < f.end_line()) continue;
            if (g.start_line() == f.start_line() && g.end_line() == f.end_line() && g.id.hash == f.id.hash) continue;
            const uint64_t span = uint64_t{g.end_line()} - g.start_line();
            if (best == nullptr || span < best_span || (span == best_span && it->position < best->position)) {
                best = &*it;
                best_span = span;
            }
        }
        return best == nullptr ? nullptr : best->def;
    }

private:
    struct Entry {
        const Fragment* def;
        size_t position;
    };
    StringMap<std::vector<Entry>> by_path_;
};

// The definition a core fragment stands for, or none.
const Fragment* core_definition(const AnalysisInputs& in, const DefinitionsByFile& definitions, const FragmentId& id) {
    const Fragment* f = in.fragment(id);
    if (!f) return nullptr;
    if (is_named_definition(*f)) return f;
    if (const Fragment* best = definitions.innermost_holding(*f)) return best;
    if (f->symbol && f->kind == FragmentKind::Variable) return f;
    return nullptr;
}

}  // namespace

bool hunk_changes_definition(const ChangeRun& h, const Fragment& def) {
    if (h.new_start >= def.start_line() && h.new_start < def.end_line()) return true;
    if (h.added_count > 0 || !h.added_lines.empty()) return true;
    const size_t head_indent = code_line_indent(strip_leading_decorators(def.content_view()));
    for (const std::string& line : h.removed_lines) {
        if (trim_unicode_white_space(line).empty()) continue;
        return code_line_indent(line) > head_indent;
    }
    return true;  // every removed line is blank
}

ChangedDefinitions find_changed_definitions(const AnalysisInputs& in) {
    ChangedDefinitions out;
    Request& run = *in.run;
    uint64_t polled = 0;
    const DefinitionsByFile definitions(in.state->scored.fragments);
    std::vector<const Fragment*> core;
    for (const FragmentId& id : in.state->scored.core) {
        if (polled++ % POLL_STRIDE == 0 && !stop_check(run.stop)) break;
        if (const Fragment* d = core_definition(in, definitions, id)) core.push_back(d);
    }
    // A stopped run examines no definition: the rest (sorts and sets over every core definition, a tenth of a
    // second for a file of a hundred thousand functions) is not worked out.
    if (!stop_check(run.stop)) return out;
    sort_fragment_refs(core);
    std::vector<const Fragment*> unique;
    for (const Fragment* d : core)
        if (unique.empty() || unique.back()->id != d->id) unique.push_back(d);

    std::vector<const Fragment*> defs = innermost_fragment_refs(std::move(unique));

    // Impl blocks fold into the named type of the same file.
    StringSet named_types;
    auto pair_key = [](const Fragment& f) {
        std::string k(f.path());
        k.push_back('\0');
        k.append(*f.symbol);
        return k;
    };
    for (const Fragment* d : defs)
        if (d->symbol && d->kind != FragmentKind::Impl) named_types.insert(pair_key(*d));
    std::erase_if(defs, [&](const Fragment* d) {
        return d->symbol && d->kind == FragmentKind::Impl && named_types.contains(pair_key(*d));
    });
    if (defs.empty() || !stop_check(run.stop)) return out;

    const std::span<const ChangeRun> hunks = in.state->change.change_summaries;
    for (const Fragment* d : defs) {
        if (polled++ % POLL_STRIDE == 0 && !stop_check(run.stop)) break;
        const std::vector<const ChangeRun*> touching = hunks_touching_fragment(hunks, in.root(), *d);
        if (touching.empty()) {
            const std::string rel = relative_path_lossy(in.root(), std::string(d->path()));
            for (const ChangeRun& h : hunks)
                if (h.path == rel) {
                    out.adjacent_only.insert(d->id);
                    break;
                }
            continue;
        }
        bool changed = false;
        for (const ChangeRun* h : touching) changed = changed || hunk_changes_definition(*h, *d);
        if (!changed) out.adjacent_only.insert(d->id);
    }

    if (!stop_check(run.stop)) return out;
    FragmentIdSet seen;
    for (const Fragment* d : defs) {
        const Fragment* kept = d;
        if (d->symbol) {
            const std::string_view head = symbol_head(*d->symbol);
            if (head == "__init__" || head == "constructor")
                if (const Fragment* cls = enclosing_type_fragment(*d, in.files.holders_of(d->path()))) kept = cls;
        }
        if (seen.insert(kept->id).second) out.definitions.push_back(kept);
    }
    return out;
}

}  // namespace quarvel::impact
