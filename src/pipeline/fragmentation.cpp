#include "fragmentation.hpp"


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "git/generated.hpp"
#include "git/source.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/registry.hpp"
#include "util/injected_failures.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/tokenizer.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Parsed fragments taken into the result between two polls of the run's cancellation.
constexpr uint64_t MERGE_POLL_STRIDE = 4096;

constexpr std::string_view kGeneratedHeaderPrefixes[] = {"apiVersion:", "kind:", "metadata:"};

struct BatchItem {
    std::string path;
    std::string text;
};

bool is_generated_header_fragment(const Fragment& f) {
    std::string_view content = f.content_view();
    if (util::count_lines(content) > 2) return false;
    std::string_view line = trim_start_unicode_white_space(util::first_line(content));
    return std::any_of(std::begin(kGeneratedHeaderPrefixes), std::end(kGeneratedHeaderPrefixes),
                       [&](std::string_view p) { return line.starts_with(p); });
}

// The line ranges of one file's hunks, ordered by first line, each with the largest last line of it and
// the ranges before it: whether a fragment touches a hunk is one binary search, however many hunks the
// file has (a file changed on every other line has as many hunks as fragments).
class HunkRanges {
public:
    HunkRanges(std::string_view path, std::span<const HunkLines> hunks) {
        for (const HunkLines& h : hunks)
            if (h.path == path) ranges_.push_back(hunk_line_range(h.new_start, h.new_count, h.old_count));
        std::sort(ranges_.begin(), ranges_.end(), [](const LineRange& a, const LineRange& b) { return a.lo < b.lo; });
        for (size_t i = 1; i < ranges_.size(); ++i) ranges_[i].hi = std::max(ranges_[i].hi, ranges_[i - 1].hi);
    }

    // Some range with lo <= end and hi >= start.
    [[nodiscard]] bool touches(uint32_t start, uint32_t end) const {
        const auto past = std::upper_bound(ranges_.begin(), ranges_.end(), end,
                                           [](uint32_t line, const LineRange& r) { return line < r.lo; });
        return past != ranges_.begin() && std::prev(past)->hi >= start;
    }

private:
    std::vector<LineRange> ranges_;  // hi: the running maximum
};

}  // namespace

namespace fragmentation_detail {

std::vector<Fragment> select_over_cap(std::vector<Fragment> fragments, uint64_t cap, bool generated,
                                      std::string_view path, std::span<const HunkLines> hunks) {
    std::vector<Fragment> priority;
    std::vector<Fragment> rest;
    const HunkRanges changed(path, hunks);
    for (auto& f : fragments) {
        bool is_priority =
            (generated && is_generated_header_fragment(f)) || changed.touches(f.start_line(), f.end_line());
        (is_priority ? priority : rest).push_back(std::move(f));
    }
    auto span = [](const Fragment& f) { return static_cast<uint32_t>(f.end_line() - f.start_line() + 1); };
    std::stable_sort(rest.begin(), rest.end(), [&](const Fragment& a, const Fragment& b) { return span(a) > span(b); });
    if (rest.size() > cap) rest.resize(static_cast<size_t>(cap));
    for (auto& f : priority) rest.push_back(std::move(f));
    std::stable_sort(rest.begin(), rest.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
    return rest;
}

void truncate_generated(std::vector<Fragment>& fragments) {
    const auto& limits = fixed_limits();
    const uint64_t max_lines = limits.generated_fragment_max_lines;
    for (auto& f : fragments) {
        const uint32_t span = f.end_line() - f.start_line() + 1;
        if (span <= max_lines) continue;
        std::string_view content = f.content_view();
        const std::vector<std::string_view> lines = util::split_lines(content, util::LineCr::AtLineEnd);
        if (lines.size() <= max_lines) continue;
        std::string text;
        for (size_t i = 0; i < max_lines; ++i) {
            if (i > 0) text.push_back('\n');
            text.append(lines[i]);
        }
        text += "\n# ... [";
        text += std::to_string(lines.size() - max_lines);
        text += " more lines]";
        Fragment t;
        t.symbol = f.symbol;
        t.kind = f.kind;
        t.id = fragment_id_for(f.id.path, f.start_line(), f.start_line() + static_cast<uint32_t>(max_lines) - 1);
        t.identifiers = identifier_set(text, FRAGMENT_IDENTIFIER_MIN_LEN);
        const uint64_t tokens = uint64_t{estimate_tokens(text)} + limits.fragment_token_overhead;
        t.token_count = static_cast<uint32_t>(std::min<uint64_t>(tokens, std::numeric_limits<uint32_t>::max()));
        t.content = make_shared_string(std::move(text));
        f = std::move(t);
    }
}

}  // namespace fragmentation_detail

namespace {

// Reads the files of one batch (on the pool when the loader allows it) and takes them in order.
std::vector<BatchItem> read_batch(std::span<const std::string> batch, std::string_view root,
                                  Request& context, const SourceLoader& loader, bool parallel) {
    std::vector<LoadedText> loaded(batch.size());
    if (parallel && batch.size() > 1) {
        // Isolated: the driver waits for these reads only, not for parses it might pick up meanwhile.
        pool::isolate([&] { pool::parallel_for(batch.size(), [&](size_t i) { loaded[i] = loader(batch[i]); }); });
    } else {
        for (size_t i = 0; i < batch.size(); ++i) loaded[i] = loader(batch[i]);
    }
    std::vector<BatchItem> items;
    items.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const std::string& path = batch[i];
        LoadedText& outcome = loaded[i];
        switch (outcome.kind) {
            case LoadedText::Kind::Text:
                if (outcome.non_utf8) {
                    record_file_limit(context.stop, LimitReason::NonUtf8Content, relative_path_lossy(root, path));
                }
                items.push_back(BatchItem{path, std::move(outcome.text)});
                break;
            case LoadedText::Kind::TooLarge:
                record_file_limit(context.stop, LimitReason::FileTooLarge, relative_path_lossy(root, path));
                break;
            case LoadedText::Kind::Limited:
                record_file_limit(context.stop, outcome.reason, relative_path_lossy(root, path));
                break;
            case LoadedText::Kind::Unavailable:
                break;
        }
    }
    return items;
}

// One file's fragments with their token counts: the kept parse of the same key when the store has one,
// else a new parse that is kept. The hunks of a file matter only where the cap cuts its fragments (it keeps
// those the hunks touch): a changed file's parse that the cap left whole is the same for any hunks and is
// kept and reused like any other, one the cap cut is kept under a key that adds its hunks (a later request
// on the same change finds it, one on other hunks of the same text makes its own).
std::vector<Fragment> parse_through_store(const BatchItem& item, std::string_view root, bool is_changed,
                                          std::span<const HunkLines> hunks, Request& context,
                                          const ParseStore& store, std::atomic<bool>& wrote) {
    const bool has_hunks =
        std::any_of(hunks.begin(), hunks.end(), [&](const HunkLines& h) { return h.path == item.path; });
    // Only a changed file's cap says when it cut (a generated file's cut is not recorded as a limit).
    const bool reusable = !has_hunks || is_changed;
    const SharedString path = make_shared_string(item.path);
    std::optional<ParseKey> key;
    std::optional<ParsedFile> parsed;
    // A run stopped before the file is taken neither reads nor keeps a parse of it: the hash of a large text
    // costs as much as the line windows of its change that the stopped request is given.
    if (reusable && !context.stop.stopped()) {
        key = parse_key_for(item.path, root, item.text, is_changed);
        parsed = store.find(*key, path, item.text);
        if (parsed && has_hunks && parsed->fragment_limited) parsed.reset();
        if (!parsed && has_hunks) parsed = store.find(cut_parse_key(*key, item.path, hunks), path, item.text);
    }
    if (!parsed) {
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        const uint64_t memory_cut = memory_cut_parses_on_this_thread();
        parsed = parse_file_fragments(path, item.text, root, is_changed, hunks, context.stop);
        // A tree that outgrew the memory trees may hold: the file is as good as too large to parse.
        if (memory_cut_parses_on_this_thread() != memory_cut) {
            record_file_limit(context.stop, LimitReason::FileTooLarge, relative_path_lossy(root, item.path));
        }
        count_fragment_tokens_here(parsed->fragments, item.text);
        // A parse abandoned at its deadline fell back for this request only: a later request (or process)
        // on a quieter machine parses the text again instead of taking what the load cut short.
        if (key && abandoned_parses_on_this_thread() == abandoned) {
            store.keep(has_hunks && parsed->fragment_limited ? cut_parse_key(*key, item.path, hunks) : *key, *parsed,
                       item.text);
            if (store.dir) wrote.store(true, std::memory_order_relaxed);
        }
    }
    if (parsed->fragment_limited) {
        record_file_limit(context.stop, LimitReason::FragmentLimit,
                          relative_path_lossy(root, item.path));
    }
    return std::move(parsed->fragments);
}

// The check before a batch. Files that are not changed also stop at the total byte budget; changed
// files stop only on cancellation or the deadline, and never before their first batch.
bool may_start_batch(Request& context, bool is_changed, bool first_batch) {
    if (is_changed && first_batch) return true;
    if (!stop_check(context.stop)) return false;
    if (!is_changed && context.stop.source_bytes() > context.stop.limits().max_source_bytes) {
        record_limit_reason(context.stop, LimitReason::TotalByteLimit);
        return false;
    }
    return true;
}

size_t pool_batch_size() { return pool::concurrency(); }

// Parses that tests make fail as if no memory were left.
InjectedFailures g_failing_parses;

}  // namespace

ParsedFile parse_file_fragments(const SharedString& path, std::string_view text, std::string_view root,
                                bool is_changed, std::span<const HunkLines> hunks, StopToken& stop) {
    ParsedFile out;
    // A changed file whose parse the stop cut short is shown where it changed: cutting and counting the line
    // windows of the rest of a large text would keep the stopped request long after its stop.
    std::optional<HunkRanges> changed;
    parsers::ShownWindows shown;
    if (is_changed) {
        changed.emplace(*path, hunks);
        shown = [&](uint32_t first, uint32_t last) { return changed->touches(first, last); };
    }
    out.fragments = parsers::parse_with_registry(path, text, stop, is_changed, shown);
    if (out.fragments.empty()) return out;

    const auto& limits = fixed_limits();
    bool generated = false;
    uint64_t cap = 0;
    if (is_changed) {
        const uint64_t per_file = limits.max_fragments_per_file;
        cap = per_file > std::numeric_limits<uint64_t>::max() / 10 ? std::numeric_limits<uint64_t>::max()
                                                                   : per_file * 10;
    } else if (has_generated_header(relative_path_lossy(root, *path), text)) {
        // Judged on the path inside the repository, so that a checkout under a directory named like a
        // generator's output does not make every file generated.
        generated = true;
        cap = limits.generated_fragment_cap;
    } else {
        cap = limits.max_fragments_per_file;
    }

    if (out.fragments.size() > cap) {
        out.fragments = fragmentation_detail::select_over_cap(std::move(out.fragments), cap, generated, *path, hunks);
        out.fragment_limited = !generated;
    }
    if (generated) fragmentation_detail::truncate_generated(out.fragments);
    return out;
}

std::vector<Fragment> parse_one_file(std::string_view path, std::string_view text, std::string_view root,
                                     bool is_changed, std::span<const HunkLines> hunks, Request& context) {
    ParsedFile parsed = parse_file_fragments(make_shared_string(std::string(path)), text, root, is_changed, hunks,
                                             context.stop);
    if (parsed.fragment_limited) {
        record_file_limit(context.stop, LimitReason::FragmentLimit,
                          relative_path_lossy(root, path));
    }
    return std::move(parsed.fragments);
}

std::vector<Fragment> parse_files_with_loader(std::span<const std::string> files, std::string_view root,
                                              FragmentIdSet& seen, bool is_changed, Request& context,
                                              std::span<const HunkLines> hunks, const SourceLoader& loader,
                                              pool::TaskGroup* saves) {
    return fragmentation_detail::parse_files_windowed(files, root, seen, is_changed, context, hunks, loader,
                                                      PARSE_WINDOW_BATCHES, false, saves);
}

namespace fragmentation_detail {

std::vector<Fragment> parse_files_windowed(std::span<const std::string> files, std::string_view root,
                                           FragmentIdSet& seen, bool is_changed, Request& context,
                                           std::span<const HunkLines> hunks, const SourceLoader& loader,
                                           size_t window, bool parallel_reads, pool::TaskGroup* saves) {
    std::vector<Fragment> result;
    if (files.empty()) return result;
    const ParseStore store = ParseStore::for_run(context.stop);
    std::atomic<bool> wrote{false};
    const size_t batch_size = pool_batch_size();
    if (window < 1) window = 1;

    // One batch: its items and the per-file results, filled by position. Its jobs are as many as its items,
    // and each takes the file read first and not yet taken, of any batch, while files are still being read
    // (so that the wait for the batch `window` places back waits for its own files); once the last batch is
    // read, each takes the largest left, so that a large file read late does not start after the small ones
    // read before it and run alone at the end.
    struct Batch {
        std::vector<BatchItem> items;
        std::vector<std::vector<Fragment>> results;
        pool::TaskGroup jobs;
    };
    struct Ready {
        size_t bytes;
        Batch* batch;
        size_t index;
    };
    std::mutex ready_mu;
    std::vector<Ready> ready;  // in read order; no more than the window's files
    bool all_read = false;     // under ready_mu
    // A job takes one file, and every job's batch put its own files in first: `ready` is never empty here.
    const auto parse_next = [&, root, is_changed, hunks] {
        Ready next;
        {
            std::lock_guard lock(ready_mu);
            auto pick = ready.begin();
            if (all_read) {
                pick = std::max_element(ready.begin(), ready.end(),
                                        [](const Ready& a, const Ready& b) { return a.bytes < b.bytes; });
            }
            next = *pick;
            ready.erase(pick);
        }
        BatchItem& item = next.batch->items[next.index];
        g_failing_parses.pass();
        // A file that did not change and is taken once the run has stopped is not parsed: the stopped run
        // keeps only what was parsed before its stop, and the files queued behind it would keep a cancelled
        // whole-repository parse a tenth of a second or more past its cancel.
        if (!is_changed && !poll_run(context.stop, 0, 1)) {
            std::string().swap(item.text);
            return;
        }
        next.batch->results[next.index] = parse_through_store(item, root, is_changed, hunks, context, store, wrote);
        std::string().swap(item.text);  // parsed: only the fragments stay
    };
    std::vector<std::unique_ptr<Batch>> batches;
    // However the parse ends (a failure thrown by a wait or a read), every batch's jobs have ended before any
    // batch is freed: a job parses a file of any batch.
    struct JobsEnded {
        std::vector<std::unique_ptr<Batch>>& batches;
        ~JobsEnded() {
            for (const auto& b : batches) {
                try {
                    b->jobs.wait();
                } catch (...) {
                    // The parse already ends with a failure of its own.
                }
            }
        }
    } jobs_ended{batches};

    for (size_t next = 0; next < files.size();) {
        // Bounded look-ahead: the batch `window` places back must be complete before another is read. Its jobs
        // and those of the batches before it have taken as many files as those batches hold, so no more than the
        // window's files wait unparsed.
        if (batches.size() >= window) batches[batches.size() - window]->jobs.wait();
        if (!may_start_batch(context, is_changed, next == 0)) break;
        const size_t count = std::min(batch_size, files.size() - next);
        auto batch = std::make_unique<Batch>();
        batch->items = read_batch(files.subspan(next, count), root, context, loader, parallel_reads);
        next += count;

        uint64_t bytes = 0;
        for (const auto& item : batch->items) bytes += item.text.size();
        context.stop.add_parse_counters(bytes, batch->items.size());

        Batch* b = batch.get();
        b->results.resize(b->items.size());
        {
            std::lock_guard lock(ready_mu);
            for (size_t i = 0; i < b->items.size(); ++i) {
                ready.push_back(Ready{b->items[i].text.size(), b, i});
            }
        }
        for (size_t i = 0; i < b->items.size(); ++i) b->jobs.run(parse_next);
        batches.push_back(std::move(batch));
    }
    {
        std::lock_guard lock(ready_mu);
        all_read = true;
    }
    for (auto& b : batches) b->jobs.wait();
    // The segment is for later processes: with a group to write it, the fragments go back without waiting.
    // A run that has stopped writes none: its last entries, up to a segment of them, take tenths of a second
    // to encode and write, which its answer (or its cancel) would wait for. What it parsed since its last
    // segment stays in this process's memory store, and a later process parses it again.
    if (wrote.load(std::memory_order_relaxed) && !context.stop.stop_due()) {
        if (saves != nullptr) {
            saves->run([store] { store.save(); });
        } else {
            store.save();
        }
    }

    size_t total = 0;
    for (const auto& b : batches) {
        for (const auto& r : b->results) total += r.size();
    }
    result.reserve(total);
    // A cancel ends the merge within a stride of fragments (a deadline lets it finish: what was parsed is kept);
    // the fragments not taken are freed on the pool, off the caller's road.
    uint64_t merged = 0;
    bool cancelled = false;
    for (size_t i = 0; i < batches.size() && !cancelled; ++i) {
        for (auto& r : batches[i]->results) {
            for (auto& f : r) {
                cancelled = !run_not_cancelled(context.stop, merged++, MERGE_POLL_STRIDE);
                if (cancelled) break;
                if (!seen.insert(f.id).second) continue;
                result.push_back(std::move(f));
            }
            if (cancelled) break;
        }
    }
    if (cancelled) pool::release_later_moved(std::move(batches));
    return result;
}

void fail_parses_for_tests(uint32_t count, uint32_t skip) noexcept { g_failing_parses.arm(count, skip); }

}  // namespace fragmentation_detail

std::vector<Fragment> parse_files_within_budget(std::span<const std::string> files, std::string_view root,
                                                std::span<const std::string> revisions, FragmentIdSet& seen,
                                                git::BlobBatchReader* reader, bool is_changed,
                                                Request& context, std::span<const HunkLines> hunks,
                                                pool::TaskGroup* saves) {
    SourceLoader loader = [&](std::string_view path) {
        return load_source_text(git::git_of(context), path, root, revisions, reader, is_changed);
    };
    // Without revisions every read is a working-tree read, which any thread may make.
    return fragmentation_detail::parse_files_windowed(files, root, seen, is_changed, context, hunks, loader,
                                                      PARSE_WINDOW_BATCHES, revisions.empty(), saves);
}

}  // namespace quarvel
