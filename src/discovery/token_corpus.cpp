#include "token_corpus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

#include <boost/json/basic_parser_impl.hpp>

#include "discovery/mod.hpp"
#include "file_facts/store.hpp"
#include "git/batch_reader.hpp"
#include "git/blob_id.hpp"
#include "git/index_listing.hpp"
#include "git/runner.hpp"
#include "git/source.hpp"
#include "util/json.hpp"
#include "util/pool.hpp"
#include "util/cache_files.hpp"
#include "util/engine_thread.hpp"
#include "util/private_files.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"

namespace quarvel {

namespace fs = std::filesystem;

namespace {

// Every document polls: reading and counting a file costs far more than the check.
constexpr uint64_t CORPUS_POLL_STRIDE = 1;

// What starts a term that counts a name as written (exact_corpus_term).
constexpr std::string_view EXACT_TERM_MARK = "=";

// ---- entry reader -------------------------------------------------------------------------------

using JsonSv = boost::json::string_view;

// Events of Boost.JSON's push parser, checked against the entry format as they arrive.
class StoredDocHandler {
public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    StoredDoc doc;

    [[nodiscard]] bool complete() const { return finished_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return finished_; }

    bool on_object_begin(boost::system::error_code& ec) {
        if (skipping_ > 0) return ++skipping_, true;
        if (depth_ == 0) {
            top_ = Top::Object;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && current_slot() == Slot::Other) return skipping_ = 1, true;
        return fail(ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (skipping_ > 0) {
            if (--skipping_ == 0) value_done();
            return true;
        }
        if (depth_ == 1 && top_ == Top::Object) {
            if (!have_len_ || !have_terms_) return fail(ec);
            depth_ = 0;
            finished_ = true;
            return true;
        }
        return fail(ec);
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (skipping_ > 0) return ++skipping_, true;
        switch (depth_) {
            case 0:
                top_ = Top::Array;
                depth_ = 1;
                return true;
            case 1: {
                Slot s = current_slot();
                if (s == Slot::Other) return skipping_ = 1, true;
                if (s != Slot::Terms) return fail(ec);
                depth_ = 2;
                return true;
            }
            case 2:
                depth_ = 3;
                pair_pos_ = 0;
                return true;
            default:
                return fail(ec);
        }
    }
    bool on_array_end(std::size_t, boost::system::error_code& ec) {
        if (skipping_ > 0) {
            if (--skipping_ == 0) value_done();
            return true;
        }
        switch (depth_) {
            case 3:
                if (pair_pos_ != 2) return fail(ec);
                doc.terms.emplace_back(std::move(term_), count_);
                term_.clear();
                depth_ = 2;
                return true;
            case 2:
                depth_ = 1;
                have_terms_ = true;
                value_done();
                return true;
            case 1:
                if (top_ != Top::Array || index_ != 2) return fail(ec);
                depth_ = 0;
                finished_ = true;
                return true;
            default:
                return fail(ec);
        }
    }

    bool on_key_part(JsonSv s, std::size_t, boost::system::error_code&) {
        if (skipping_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(JsonSv s, std::size_t, boost::system::error_code& ec) {
        if (skipping_ > 0) return true;
        key_.append(s.data(), s.size());
        if (key_ == "len") {
            if (seen_len_key_) return fail(ec);
            seen_len_key_ = true;
            key_slot_ = Slot::Len;
        } else if (key_ == "terms") {
            if (seen_terms_key_) return fail(ec);
            seen_terms_key_ = true;
            key_slot_ = Slot::Terms;
        } else {
            key_slot_ = Slot::Other;
        }
        key_.clear();
        return true;
    }

    bool on_string_part(JsonSv s, std::size_t, boost::system::error_code&) {
        if (skipping_ == 0 && depth_ == 3) string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(JsonSv s, std::size_t, boost::system::error_code& ec) {
        if (skipping_ > 0) return true;
        if (depth_ == 1 && current_slot() == Slot::Other) return value_done(), true;
        if (depth_ != 3 || pair_pos_ != 0) return fail(ec);
        string_.append(s.data(), s.size());
        term_ = std::move(string_);
        string_.clear();
        pair_pos_ = 1;
        return true;
    }

    bool on_number_part(JsonSv, boost::system::error_code&) { return true; }
    bool on_int64(int64_t v, JsonSv, boost::system::error_code& ec) {
        if (v < 0) return scalar_other(ec);
        return on_unsigned(static_cast<uint64_t>(v), ec);
    }
    bool on_uint64(uint64_t v, JsonSv, boost::system::error_code& ec) { return on_unsigned(v, ec); }
    bool on_double(double, JsonSv, boost::system::error_code& ec) { return scalar_other(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar_other(ec); }
    bool on_null(boost::system::error_code& ec) { return scalar_other(ec); }
    bool on_comment_part(JsonSv, boost::system::error_code&) { return true; }
    bool on_comment(JsonSv, boost::system::error_code&) { return true; }

private:
    enum class Top : uint8_t { None, Object, Array };
    enum class Slot : uint8_t { Len, Terms, Other, Invalid };

    Slot current_slot() const {
        if (top_ == Top::Object) return key_slot_;
        if (index_ == 0) return Slot::Len;
        if (index_ == 1) return Slot::Terms;
        return Slot::Invalid;
    }
    void value_done() {
        if (top_ == Top::Array) ++index_;
    }
    static bool fail(boost::system::error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }
    // A scalar that is not an unsigned integer: acceptable only as the value of an ignored key.
    bool scalar_other(boost::system::error_code& ec) {
        if (skipping_ > 0) return true;
        if (depth_ == 1 && current_slot() == Slot::Other) return value_done(), true;
        return fail(ec);
    }
    bool on_unsigned(uint64_t v, boost::system::error_code& ec) {
        if (skipping_ > 0) return true;
        if (depth_ == 1) {
            Slot s = current_slot();
            if (s == Slot::Other) return value_done(), true;
            if (s != Slot::Len || v > UINT32_MAX) return fail(ec);
            doc.len = static_cast<uint32_t>(v);
            have_len_ = true;
            value_done();
            return true;
        }
        if (depth_ == 3 && pair_pos_ == 1 && v <= UINT32_MAX) {
            count_ = static_cast<uint32_t>(v);
            pair_pos_ = 2;
            return true;
        }
        return fail(ec);
    }

    Top top_ = Top::None;
    int depth_ = 0;
    int skipping_ = 0;
    size_t index_ = 0;  // element index of a top-level array
    Slot key_slot_ = Slot::Other;
    bool seen_len_key_ = false;
    bool seen_terms_key_ = false;
    bool have_len_ = false;
    bool have_terms_ = false;
    bool finished_ = false;
    int pair_pos_ = 0;
    std::string key_;
    std::string string_;
    std::string term_;
    uint32_t count_ = 0;
};

// ---- counting -----------------------------------------------------------------------------------

// A text is counted in slices of about this many bytes, each ending just after a line break (no identifier
// runs on across one, so the slices count what the whole text does); the run is asked between them, so that
// one large file is not counted on long past a stop.
constexpr size_t COUNT_SLICE_BYTES = size_t{256} << 10;

// Calls `fn` with every identifier of `text` that for_each_identifier gives, in order; `live` is asked between
// slices and false ends the count. True when the whole text was counted.
template <class Live>
bool for_each_identifier_sliced(std::string_view text, const std::function<void(std::string_view)>& fn,
                                Live&& live) {
    while (!text.empty()) {
        size_t end = text.size();
        if (end > COUNT_SLICE_BYTES) {
            const size_t line_end = text.find('\n', COUNT_SLICE_BYTES);
            if (line_end != std::string_view::npos) end = line_end + 1;
        }
        for_each_identifier(text.substr(0, end), corpus_min_term_len(), fn);
        text.remove_prefix(end);
        if (!text.empty() && !live()) return false;
    }
    return true;
}

// The document of a text: every term, or only those of `terms` (len still counts every token; a term made by
// exact_corpus_term counts the tokens spelled exactly as its name). None when `live` said stop part way.
template <class Live>
std::optional<TokenCorpusDoc> count_text(std::string path, std::string_view text, const StringSet* terms,
                                         Live&& live) {
    TokenCorpusDoc doc;
    doc.path = std::move(path);
    if (terms == nullptr) {
        std::string lowered;
        const bool whole = for_each_identifier_sliced(text, [&](std::string_view token) {
            unicode_lower_into(token, lowered);
            ++doc.terms.try_emplace(lowered, 0u).first->second;
            ++doc.len;
        }, live);
        if (!whole) return std::nullopt;
        return doc;
    }
    // The byte lengths the terms have (the last bit: any longer one). An ASCII token keeps its length when
    // lower-cased, so one of a length no term has is not looked up.
    constexpr size_t LONG_LENGTH = 63;
    uint64_t term_lengths = 0;
    for (const std::string& term : *terms) term_lengths |= uint64_t{1} << std::min(term.size(), LONG_LENGTH);
    const bool exact_terms = std::ranges::any_of(*terms, [](const std::string& term) {
        return term.starts_with(EXACT_TERM_MARK);
    });
    std::string lowered, exact;
    const bool whole = for_each_identifier_sliced(text, [&](std::string_view token) {
        ++doc.len;
        const bool ascii = std::none_of(token.begin(), token.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (ascii) {
            if ((term_lengths >> std::min(token.size(), LONG_LENGTH) & 1) == 0) return;
            lowered.resize(token.size());
            std::transform(token.begin(), token.end(), lowered.begin(), [](char c) { return ascii_lower(c); });
        } else {
            lowered = unicode_lower(token);
        }
        if (!terms->contains(lowered)) return;
        ++doc.terms.try_emplace(lowered, 0u).first->second;
        if (!exact_terms) return;
        exact.assign(EXACT_TERM_MARK).append(token);
        if (terms->contains(exact)) ++doc.terms.try_emplace(exact, 0u).first->second;
    }, live);
    if (!whole) return std::nullopt;
    return doc;
}

// ---- building -----------------------------------------------------------------------------------

struct BuildEnv {
    const StringMap<std::string>* blob_ids = nullptr;
    std::optional<fs::path> cache_dir;
    const DiscoveryContext* context = nullptr;
    const StringSet* terms = nullptr;  // the terms kept in documents; null: all
    const CorpusFacts* facts = nullptr;  // where documents counted for `terms` are recorded
    const StringSet* counted = nullptr;  // the terms counted in documents read now (more than `terms`); null: `terms`
};

// The token a cached document's reading stops with: the request's run (none: never).
StopToken* corpus_stop(const BuildEnv& env) {
    return env.context != nullptr ? stop_of(env.context->run) : nullptr;
}

// The terms counted in a document read now.
const StringSet* counted_terms(const BuildEnv& env) { return env.counted != nullptr ? env.counted : env.terms; }

// The document counted for the kept terms goes to the request's facts, named by the bytes it came from.
void record_doc(const BuildEnv& env, std::string_view key, const TokenCorpusDoc& doc) {
    if (env.facts != nullptr && env.terms != nullptr && !key.empty()) env.facts->record_doc(key, doc, *env.terms);
}

// The document's term map reduced to the kept terms.
void keep_terms(TokenCorpusDoc& doc, const StringSet* terms) {
    if (terms == nullptr) return;
    StringMap<uint32_t> kept;
    for (auto& [term, count] : doc.terms)
        if (terms->contains(term)) kept.emplace(term, count);
    doc.terms = std::move(kept);
}

std::optional<TokenCorpusDoc> count_corpus_doc(const BuildEnv& env, const std::string& path, std::string_view text,
                                               bool to_cache, std::optional<git::BlobId> id = std::nullopt);

// A candidate's document: its text is read, and the cache entry of the text's own blob id stands in for
// counting it. Git's id for the file only says whether the file is one to keep an entry for: it may name
// other bytes (a file marked unchanged and then edited, a replacement, a forged object).
std::optional<TokenCorpusDoc> build_corpus_doc(const BuildEnv& env, const std::string& path) {
    std::string storage;
    auto text = read_context_text(*env.context, path, storage);
    if (!text) return std::nullopt;
    const bool to_cache = env.cache_dir && env.blob_ids->contains(path_key(path));
    if (!to_cache) return count_corpus_doc(env, path, *text, false);
    const git::BlobId id = git::blob_id_of(*text);
    const std::optional<fs::path> entry = corpus_cache_path(*env.cache_dir, git::blob_id_hex(id));
    if (!entry) return count_corpus_doc(env, path, *text, false, id);
    if (auto bytes = util::read_cache_entry(*entry, util::MAX_CACHE_ENTRY_BYTES, {}, corpus_stop(env))) {
        if (auto stored = parse_stored_doc(*bytes)) {
            TokenCorpusDoc doc;
            doc.path = path;
            doc.len = stored->len;
            const StringSet* counted = counted_terms(env);
            if (counted == nullptr) doc.terms.reserve(stored->terms.size());
            for (auto& [term, count] : stored->terms)
                if (counted == nullptr || counted->contains(term)) doc.terms.insert_or_assign(std::move(term), count);
            record_doc(env, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()), doc);
            if (counted != env.terms) keep_terms(doc, env.terms);
            return doc;
        }
    }
    return count_corpus_doc(env, path, *text, true, id);
}

// The document of a candidate's text, written to the cache when `to_cache` (the file has an id to be looked up
// by). What is kept is named by the id of the bytes counted (`id` when the caller has it already), never by
// the id git gave: a repository whose git answers an id with other bytes (a replacement, a forged object)
// keeps nothing under that id. None when the run stopped part way through the text (nothing is kept of it).
std::optional<TokenCorpusDoc> count_corpus_doc(const BuildEnv& env, const std::string& path, std::string_view text,
                                               bool to_cache, std::optional<git::BlobId> id) {
    const fs::path* cache_dir = to_cache && env.cache_dir ? &*env.cache_dir : nullptr;
    // Without a cache entry to write, only the kept terms are counted.
    const bool kept_only = cache_dir == nullptr && env.terms != nullptr;
    StopToken* run = corpus_stop(env);
    std::optional<TokenCorpusDoc> counted =
        count_text(path, text, kept_only ? counted_terms(env) : nullptr,
                   [run] { return run == nullptr || poll_run(*run, 0, 1); });
    if (!counted) {
        record_limit_reason(*run, LimitReason::DiscoveryTruncated);
        return std::nullopt;
    }
    TokenCorpusDoc& doc = *counted;
    if (!id && (cache_dir != nullptr || env.facts != nullptr)) id = git::blob_id_of(text);
    if (cache_dir != nullptr)
        if (auto entry = corpus_cache_path(*cache_dir, git::blob_id_hex(*id)))
            util::write_cache_entry(*entry, stored_doc_json(doc.terms, doc.len));
    if (!kept_only) keep_terms(doc, counted_terms(env));
    if (env.facts != nullptr) record_doc(env, std::string_view(reinterpret_cast<const char*>(id->data()), id->size()), doc);
    if (counted_terms(env) != env.terms) keep_terms(doc, env.terms);
    return doc;
}

// ---- reading a revision's candidates ahead --------------------------------------------------------

// A run of candidates whose blobs one batch child reads: their positions and their blobs' ids.
struct ReadAheadRun {
    std::vector<size_t> slots;
    std::vector<std::string> ids;
    std::optional<std::vector<std::optional<std::string>>> blobs;  // beside `slots`; none: git failed
};

// The candidates at `todo` that the revision's tree lists as blobs the batch reader takes and that were not
// read ahead before, in order, cut into runs of at most `run_bytes` (a larger blob is a run of its own).
std::vector<ReadAheadRun> plan_read_ahead(const DiscoveryContext& context, std::span<const size_t> todo,
                                          uint64_t run_bytes) {
    std::vector<ReadAheadRun> runs;
    const SourceSnapshotPtr& source = context.source;
    const RequestPtr run = request_or_unlimited(context.run);
    auto listed = source->tree_entries(git::git_of(*run));
    if (!listed.ok()) return runs;
    StringMap<const TreeEntry*> by_path;
    by_path.reserve(listed.value()->size());
    for (const TreeEntry& e : *listed.value()) by_path.emplace(path_key(e.path), &e);
    uint64_t bytes = 0;
    for (size_t i : todo) {
        const std::string& path = context.candidates[i];
        auto it = by_path.find(path_key(path));
        if (it == by_path.end() || it->second->size > SOURCE_READ_MAX_BYTES) continue;
        const std::optional<RepoPath> rel = relative_to_root(source->root(), path);
        if (!rel || source->holds_preloaded(rel->bytes())) continue;
        const TreeEntry& e = *it->second;
        if (runs.empty() || (bytes + e.size > run_bytes && !runs.back().slots.empty())) {
            runs.emplace_back();
            bytes = 0;
        }
        runs.back().slots.push_back(i);
        runs.back().ids.push_back(e.object_id);
        bytes += e.size;
    }
    return runs;
}

// Counts the documents of the candidates at `todo` of a revision from their blobs, read ahead run by run:
// batch children, each on a thread of its own, read the next runs while the pool counts the one before, so
// the cores count and inflate at once; at most a few runs are held. Sets `counted` for every candidate it
// made a document of or found not to be text; the others (not listed, too large, git failed) are left to
// the reads one by one.
void count_read_ahead(const BuildEnv& env, std::span<const size_t> todo, uint64_t run_bytes,
                      std::vector<std::optional<TokenCorpusDoc>>& slots, std::vector<char>& counted,
                      std::atomic<bool>& stop) {
    const DiscoveryContext& context = *env.context;
    std::vector<ReadAheadRun> runs = plan_read_ahead(context, todo, run_bytes);
    if (runs.empty()) return;
    // Inflating costs about what counting does: half the cores read, and two runs per child are held.
    const size_t children = std::clamp<size_t>(pool::concurrency() / 2, 1, runs.size());
    const size_t window = 2 * children;

    std::mutex mu;
    std::condition_variable changed;
    size_t handed = 0;   // runs a child took
    size_t finished = 0;  // runs counted
    bool over = false;   // the counting ended
    std::vector<char> ready(runs.size(), 0);
    std::exception_ptr failure;  // what ended a child (a failed allocation), thrown by the counting
    const TaskEnv task_env = TaskEnv::capture();
    const RequestPtr run = request_or_unlimited(context.run);
    const git::GitRun git = git::git_of(*run);
    const auto child = [&] {
        try {
            // A child's reads keep the request's bounds (deadline, cancellation).
            TaskEnvScope scope(task_env);
            for (;;) {
                size_t k = 0;
                {
                    std::unique_lock lk(mu);
                    changed.wait(lk, [&] { return over || handed == runs.size() || handed < finished + window; });
                    if (over || handed == runs.size()) return;
                    k = handed++;
                }
                std::optional<std::vector<std::optional<std::string>>> blobs;
                try {
                    auto read = git::read_blobs_by_id(git, context.source->root(), runs[k].ids);
                    if (read.ok()) blobs = std::move(read).value();
                } catch (...) {
                    blobs.reset();  // read one by one below
                }
                {
                    std::lock_guard lk(mu);
                    runs[k].blobs = std::move(blobs);
                    ready[k] = 1;
                }
                changed.notify_all();
            }
        } catch (...) {
            // The counting would wait for a run this child took: it ends with the child's failure instead.
            {
                std::lock_guard lk(mu);
                if (!failure) failure = std::current_exception();
            }
            changed.notify_all();
        }
    };
    // However the counting ends, the children are told and waited for before what they read into goes.
    struct Children {
        std::mutex& mu;
        std::condition_variable& changed;
        bool& over;
        std::vector<JoinedThread> threads;
        ~Children() {
            {
                std::lock_guard lk(mu);
                over = true;
            }
            changed.notify_all();
            threads.clear();  // each is joined
        }
    } readers{mu, changed, over, {}};
    readers.threads.reserve(children);
    for (size_t c = 0; c < children; ++c) readers.threads.emplace_back(child);

    for (size_t k = 0; k < runs.size() && !stop.load(std::memory_order_relaxed); ++k) {
        {
            std::unique_lock lk(mu);
            changed.wait(lk, [&] { return ready[k] != 0 || failure; });
            if (!ready[k]) std::rethrow_exception(failure);
        }
        ReadAheadRun& run = runs[k];
        if (run.blobs) {
            pool::parallel_for(run.slots.size(), [&](size_t j) {
                const size_t i = run.slots[j];
                if (stop.load(std::memory_order_relaxed)) return;
                if (!discovery_poll(context, i, CORPUS_POLL_STRIDE)) {
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                std::optional<std::string>& blob = (*run.blobs)[j];
                if (!blob) return;
                const std::string& path = context.candidates[i];
                // What read_context_text gives: a text discovery holds, else the blob when it is UTF-8.
                std::optional<std::string_view> text;
                if (auto held = context.candidate_texts.find(path); held != context.candidate_texts.end())
                    text = held->second;
                else if (is_valid_utf8(*blob))
                    text = *blob;
                if (text) {
                    slots[i] = count_corpus_doc(env, path, *text, false);
                    if (!slots[i]) {
                        // The run stopped part way through the text.
                        stop.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                counted[i] = 1;
                std::string().swap(*blob);
            });
        }
        {
            std::lock_guard lk(mu);
            run.blobs.reset();
            finished = k + 1;
        }
        changed.notify_all();
    }
}

}  // namespace

// ---- tokens -------------------------------------------------------------------------------------

size_t corpus_min_term_len() {
    return std::min<size_t>(identifier_lengths().token_list, static_cast<size_t>(bm25_params().min_term_len));
}

TokenCorpusDoc tokenize_corpus_text(std::string path, std::string_view text) {
    return *count_text(std::move(path), text, nullptr, [] { return true; });
}

TokenCorpusDoc tokenize_corpus_text(std::string path, std::string_view text, const StringSet& terms) {
    return *count_text(std::move(path), text, &terms, [] { return true; });
}

std::optional<TokenCorpusDoc> tokenize_corpus_text_while(std::string path, std::string_view text,
                                                         const StringSet* terms, const std::function<bool()>& live) {
    return count_text(std::move(path), text, terms, live);
}

std::string exact_corpus_term(std::string_view name) { return std::string(EXACT_TERM_MARK).append(name); }

// ---- entries ------------------------------------------------------------------------------------

std::string stored_doc_json(const StringMap<uint32_t>& terms, uint32_t len) {
    std::vector<std::pair<std::string_view, uint32_t>> pairs;
    pairs.reserve(terms.size());
    for (const auto& [term, count] : terms) pairs.emplace_back(term, count);
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    {
        json::ObjectWriter doc(out);
        doc.count("len", len);
        json::ArrayWriter list(doc.key("terms"));
        for (const auto& [term, count] : pairs) {
            json::ArrayWriter pair(list.item());
            json::append_string(pair.item(), term);
            json::append_u64(pair.item(), count);
        }
    }
    return out;
}

std::optional<StoredDoc> parse_stored_doc(std::string_view json) {
    boost::json::basic_parser<StoredDocHandler> parser{boost::json::parse_options{}};
    boost::system::error_code ec;
    size_t used = parser.write_some(false, json.data(), json.size(), ec);
    if (ec || used != json.size() || !parser.done() || !parser.handler().complete()) return std::nullopt;
    return std::move(parser.handler().doc);
}

std::string token_cache_version_dir() { return "v2-l" + std::to_string(corpus_min_term_len()); }

std::optional<fs::path> token_cache_dir_from_env() {
    std::optional<fs::path> base = util::cache_base_from_env();
    if (!base) return std::nullopt;
    return *base / token_cache_version_dir();
}

std::optional<fs::path> resolve_token_cache_dir() { return util::private_cache_dir_from_env(token_cache_version_dir()); }

std::optional<fs::path> corpus_cache_path(const fs::path& dir, std::string_view blob_id) {
    if (blob_id.size() < 3) return std::nullopt;
    std::string id(blob_id);
    for (char& c : id) {
        if (!is_ascii_hex_digit(c)) return std::nullopt;
        c = ascii_lower(c);
    }
    return dir / id.substr(0, 2) / id.substr(2);
}

uint64_t token_cache_max_bytes() { return knob_u64(knob::TOKEN_CACHE_MAX_BYTES); }

const Bm25Params& bm25_params() {
    static const Bm25Params params;
    return params;
}

// ---- the corpus ---------------------------------------------------------------------------------

StringMap<std::string> corpus_blob_ids(const DiscoveryContext& context) {
    const RequestPtr run = request_or_unlimited(context.run);
    return corpus_blob_ids(git::git_of(*run), context.root, context.source);
}

StringMap<std::string> corpus_blob_ids(const git::GitRun& git, std::string_view root,
                                       const SourceSnapshotPtr& source, StringMap<git::IndexStat>* vouched) {
    StringMap<std::string> ids;
    if (source) {
        auto listed = list_tree_entries(git, source, {});
        if (!listed.ok() || !listed.value()) return ids;
        for (TreeEntry& e : *listed.value()) ids.insert_or_assign(path_key(e.path), std::move(e.object_id));
        return ids;
    }
    const std::optional<git::IndexListing> listing = git::list_index(git, root);
    if (!listing) return ids;
    // Git's look at the files stands only where its listing and its verdicts are of one index.
    if (!listing->settled) vouched = nullptr;
    ids.reserve(listing->entries.size());
    if (vouched != nullptr) vouched->reserve(listing->entries.size());
    for (const git::IndexEntry& e : listing->entries) {
        // A regular file's entry at stage 0 that git does not find modified.
        if ((e.mode != "100644" && e.mode != "100755") || e.stage != 0 || e.modified) continue;
        std::string key = path_key(join_repo_text(root, e.path));
        if (vouched != nullptr && !e.flagged) vouched->insert_or_assign(key, e.stat);
        ids.insert_or_assign(std::move(key), std::string(e.id));
    }
    return ids;
}

std::vector<TokenCorpusDoc> load_token_corpus(const DiscoveryContext& context, const StringSet* terms) {
    BuildEnv env;
    env.context = &context;
    env.terms = terms;
    KnownCorpusDocs known;
    if (context.corpus_facts) {
        known = context.corpus_facts->corpus_docs(context.candidates, terms, stop_of(context.run));
        env.facts = context.corpus_facts.get();
        env.counted = known.count_terms.get();
    }
    // Counting only the kept terms of a file costs less than writing a full entry (or reading one back), and
    // the counts a request took are kept for later ones in the facts pack: the cache serves only a corpus of
    // every term.
    if (terms == nullptr) env.cache_dir = resolve_token_cache_dir();
    StringMap<std::string> blob_ids;
    if (env.cache_dir) blob_ids = corpus_blob_ids(context);
    env.blob_ids = &blob_ids;

    const PathSet changed(context.changed);
    const std::vector<std::string>& candidates = context.candidates;
    std::vector<std::optional<TokenCorpusDoc>> slots(candidates.size());
    std::vector<char> counted(candidates.size(), 0);
    std::atomic<bool> stop{false};
    const auto is_known = [&](size_t i) { return i < known.known.size() && known.known[i]; };
    // A revision's blobs are read ahead by runs when nothing is taken from the cache instead.
    if (context.source && !env.cache_dir && context.corpus_read_ahead_bytes != 0) {
        std::vector<size_t> todo;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (!changed.contains(candidates[i]) && !is_known(i)) todo.push_back(i);
        count_read_ahead(env, todo, context.corpus_read_ahead_bytes, slots, counted, stop);
    }
    pool::parallel_for(candidates.size(), [&](size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (!discovery_poll(context, i, CORPUS_POLL_STRIDE)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        if (counted[i] || changed.contains(candidates[i])) return;
        if (is_known(i)) {
            slots[i] = std::move(known.docs[i]);
            return;
        }
        slots[i] = build_corpus_doc(env, candidates[i]);
    });

    std::vector<TokenCorpusDoc> docs;
    docs.reserve(candidates.size());
    for (auto& slot : slots)
        if (slot) docs.push_back(std::move(*slot));

    if (env.cache_dir) util::evict_cache_entries(*env.cache_dir, token_cache_max_bytes());
    return docs;
}

// ---------------------------------------------------------------------------------------------
// The corpus cell of a discovery run (discovery/mod.hpp).

CorpusCell::CorpusCell() = default;
CorpusCell::~CorpusCell() = default;

const std::vector<TokenCorpusDoc>& CorpusCell::get(const DiscoveryContext& context) const {
    flag_.call([&] {
        docs_ = load_token_corpus(context, terms_ ? &*terms_ : nullptr);
        built_.store(true, std::memory_order_release);
    });
    return docs_;
}

void CorpusCell::count_as_written(const StringSet& names) const {
    if (!terms_) return;
    for (const std::string& name : names) {
        if (name.size() < corpus_min_term_len()) continue;
        // The count as written is taken where the lower-cased term matches.
        terms_->insert(unicode_lower(name));
        terms_->insert(exact_corpus_term(name));
    }
}

std::optional<std::vector<uint32_t>> CorpusCell::names_used(std::string_view path,
                                                            std::span<const std::string> names) const {
    if (!built() || !terms_) return std::nullopt;
    std::vector<std::string> exact;
    exact.reserve(names.size());
    for (const std::string& name : names) {
        exact.push_back(exact_corpus_term(name));
        if (!terms_->contains(exact.back())) return std::nullopt;
    }
    index_flag_.call([&] {
        index_.reserve(docs_.size());
        for (size_t i = 0; i < docs_.size(); ++i) index_.try_emplace(path_key(docs_[i].path), static_cast<uint32_t>(i));
    });
    const auto it = index_.find(path_key(path));
    if (it == index_.end()) return std::nullopt;
    const TokenCorpusDoc& doc = docs_[it->second];
    std::vector<uint32_t> used;
    for (size_t k = 0; k < exact.size(); ++k)
        if (doc.terms.contains(exact[k])) used.push_back(static_cast<uint32_t>(k));
    return used;
}

}  // namespace quarvel
