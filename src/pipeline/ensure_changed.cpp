#include "pipeline/ensure_changed.hpp"

#include <algorithm>
#include <optional>

#include "git/batch_reader.hpp"
#include "git/generated.hpp"
#include "git/source.hpp"
#include "pipeline/path_filters.hpp"
#include "pipeline/token_math.hpp"
#include "select/heads.hpp"
#include "util/interval.hpp"
#include "util/lines.hpp"
#include "util/path_compare.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {
namespace {

uint8_t candidate_rank(const Fragment& f, const FragmentIdSet& core, const FragmentIdSet& extra) {
    if (core.contains(f.id)) return 0;
    return is_core_fragment(f, core, extra) ? 1 : 2;
}

}  // namespace

std::optional<Fragment> whole_file_chunk(std::string_view path, const std::string& text) {
    if (trim_unicode_white_space(text).empty()) return std::nullopt;
    std::string content;
    size_t held_lines = 0;
    const size_t total_lines = util::count_lines(text);
    if (total_lines > GENERATED_EXCERPT_LINES && has_generated_header(path, text)) {
        const auto head = util::first_lines(text, GENERATED_EXCERPT_LINES);
        for (size_t i = 0; i < head.size(); ++i) {
            if (i) content.push_back('\n');
            content += head[i];
        }
        content += "\n# ... [" + std::to_string(total_lines - head.size()) + " more lines]";
        held_lines = head.size();
    } else {
        content = text;
        held_lines = total_lines;
    }
    Fragment f;
    f.id = fragment_id_for(make_shared_string(std::string(path)), 1,
                           static_cast<uint32_t>(std::min<size_t>(held_lines, UINT32_MAX)));
    f.identifiers = identifier_set(content, FRAGMENT_IDENTIFIER_MIN_LEN);
    f.token_count = sat_add(estimate_tokens(content), fixed_limits().fragment_token_overhead);
    f.content = make_shared_string(std::move(content));
    f.kind = FragmentKind::Chunk;
    return f;
}

void ensure_changed(const EnsureChangedInput& in, std::vector<Fragment>& selected, uint32_t& remaining) {
    // The request's run (a fresh unlimited one for an input that names none).
    const RequestPtr own = in.run != nullptr ? nullptr : unlimited_request();
    Request& run = in.run != nullptr ? *in.run : *own;
    git::BlobBatchReader reader{run.stop, std::string(in.root)};

    StringSet selected_paths;
    for (const Fragment& f : selected) selected_paths.insert(std::string(f.path()));
    // A stopped request reads no more files: it offers only the changed files it has fragments of.
    const bool stopped = in.run && in.run->stop.stopped();
    StringSet offered_paths;
    if (stopped) {
        for (const Fragment& f : in.fragments) offered_paths.insert(std::string(f.path()));
        for (const auto& [id, excerpt] : in.excerpts) offered_paths.insert(std::string(excerpt.path()));
    }
    std::vector<std::string> missing;
    for (const AbsPath& file : in.changed_files) {
        if (stopped && !offered_paths.contains(file.bytes())) continue;
        if (!selected_paths.contains(file.bytes())) missing.push_back(file.bytes());
    }
    std::stable_sort(missing.begin(), missing.end(),
                     [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    if (missing.empty()) return;

    // The fragments on offer are listed by pointer: only the one taken is copied.
    StringMap<std::vector<const Fragment*>> candidates;
    for (const std::string& m : missing) candidates.try_emplace(m);
    auto offer = [&](const Fragment& f) {
        if (auto it = candidates.find(f.path()); it != candidates.end()) it->second.push_back(&f);
    };
    for (const Fragment& f : in.fragments) offer(f);
    for (const auto& [id, excerpt] : in.excerpts) offer(excerpt);

    FragmentIdSet selected_ids;
    IntervalIndex index;
    for (const Fragment& f : selected) {
        selected_ids.insert(f.id);
        interval_index_insert(index, f.id);
    }

    for (const std::string& file : missing) {
        std::vector<const Fragment*>& list = candidates[file];
        std::optional<Fragment> chunk;  // the whole file, for a file without fragments
        if (list.empty()) {
            SourceTextOutcome read = load_source_text(git::git_of(run), file, in.root, in.revisions, &reader, true);
            if (read.kind == SourceTextOutcome::Kind::Limited && in.run) record_limit_reason(in.run->stop, read.reason);
            if (read.kind != SourceTextOutcome::Kind::Text || read.non_utf8) continue;
            chunk = whole_file_chunk(file, read.text);
            if (!chunk) continue;
            list.push_back(&*chunk);
        } else {
            std::stable_sort(list.begin(), list.end(), [&](const Fragment* a, const Fragment* b) {
                const uint8_t ra = candidate_rank(*a, in.core, in.extra_core);
                const uint8_t rb = candidate_rank(*b, in.core, in.extra_core);
                if (ra != rb) return ra < rb;
                return a->token_count < b->token_count;
            });
        }
        // The head another piece of a definition's body needs beside the selection (the change's own piece may
        // stand alone).
        const auto head_of = [&](const Fragment& f) -> std::optional<HeadIndex::NeededHead> {
            if (in.heads == nullptr || in.core.contains(f.id)) return std::nullopt;
            return in.heads->needed_head(f, index);
        };
        // A piece that names nothing does not stand for its file, unless it is the change's own; a piece that
        // needs a head fits only together with it.
        std::optional<HeadIndex::NeededHead> head;
        auto choice = std::find_if(list.begin(), list.end(), [&](const Fragment* f) {
            if (f->token_count == 0 || selected_ids.contains(f->id) || f->token_count > remaining ||
                (names_nothing(*f) && !in.core.contains(f->id)))
                return false;
            head = head_of(*f);
            return !head || (head->fragment && uint64_t{f->token_count} + head->fragment->token_count <= remaining);
        });
        if (choice == list.end()) continue;
        const Fragment& chosen = **choice;
        // A choice whose lines are already handed out (also exactly) is not taken, and no later candidate is
        // tried for the file.
        if (interval_index_overlaps(index, chosen.id)) continue;
        const auto add = [&](Fragment f) {
            remaining = sat_sub(remaining, f.token_count);
            selected_ids.insert(f.id);
            interval_index_insert(index, f.id);
            selected.push_back(std::move(f));
        };
        add(chunk ? std::move(*chunk) : chosen);
        if (head) add(std::move(*head->fragment));
    }
    reader.close();
}

}  // namespace quarvel
