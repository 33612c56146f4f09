#include "file_facts/run_facts.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "discovery/token_corpus.hpp"
#include "file_facts/pack.hpp"
#include "util/cache_files.hpp"
#include "util/fork_guard.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel::file_facts {

namespace {

namespace fs = std::filesystem;

// Files looked up by id per task, and corpus documents made from facts per task.
constexpr size_t LOOKUP_GRAIN = 256;
// Candidates indexed, or asked terms looked up, between two polls of the request.
constexpr uint64_t INDEX_POLL_STRIDE = 4096;
constexpr size_t DOC_GRAIN = 256;
// Terms numbered between two polls of the request (each stride on the pool, shard by shard).
constexpr size_t INTERN_POLL_STRIDE = 32768;
// Most terms a request counts in the files it reads for its own and earlier requests' terms.
constexpr size_t MAX_COUNTED_TERMS = 16384;

// One request at a time reads a pack into the process's memory; the others wait and then find it there. Held
// across the read, so a fork does not wait for it: a child forked during a read reads the pack itself.
util::ForkFreedMutex& pack_load_mutex() {
    static util::ForkFreedMutex mu;
    return mu;
}

// The generation a request works in, with the repository's pack read into it when this generation has not
// read it yet. Sets `read` when the pack was read now. `stop` is the token of the request that asks.
GenerationPtr generation_with_pack(StopToken& stop, const std::optional<fs::path>& pack, bool& read) {
    GenerationPtr generation = current_generation();
    if (!pack) return generation;
    std::lock_guard lock(pack_load_mutex());
    generation = current_generation();
    if (generation->pack_keys(pack->string())) return generation;
    // Work the lock holder waits for must not pick up another request's work that takes the same lock.
    return pool::isolate([&] {
        std::optional<DecodedPack> decoded = read_pack(stop, *pack);
        if (!decoded) {
            // A pack the run stopped reading is read again by a later request; a damaged one counts as empty.
            if (poll_run(stop, 0, 1)) generation->set_pack_keys(pack->string(), std::make_shared<const StringSet>());
            return generation;
        }
        LoadedPack loaded = load_pack(generation, std::move(*decoded));
        read = loaded.keys != nullptr;
        loaded.generation->set_pack_keys(pack->string(),
                                         loaded.keys ? loaded.keys : std::make_shared<const StringSet>());
        return loaded.generation;
    });
}

// The file beside a repository's pack that keeps its work tree's file ids.
fs::path work_ids_file(const fs::path& pack) {
    fs::path file = pack;
    file += ".ids";
    return file;
}

}  // namespace

RunFacts::Ahead RunFacts::ahead(const git::GitRun& git, std::string_view root, const SourceSnapshotPtr& source) {
    Ahead out;
    out.taken_ns = stamp_clock_ns();
    out.root = std::string(root);
    out.source = source;
    if (const std::optional<fs::path> dir = pack_dir()) out.pack = util::repository_pack_path(*dir, root);
    out.generation = generation_with_pack(git.stop, out.pack, out.pack_read);
    // Nothing kept yet (a first request): nothing to look up, and git need not name the files.
    if (!out.generation->empty()) out.known = corpus_blob_ids(git, root, source, source ? nullptr : &out.vouched);
    return out;
}

RunFactsPtr RunFacts::gather(std::string_view root, const SourceSnapshotPtr& source,
                             std::span<const std::string> candidates, const PathSet& changed, Request* run) {
    const RequestPtr own = run != nullptr ? nullptr : unlimited_request();
    return gather(ahead(git::git_of(run != nullptr ? *run : *own), root, source), candidates, changed, run);
}

RunFactsPtr RunFacts::gather(Ahead&& ahead, std::span<const std::string> candidates, const PathSet& changed,
                             Request* request) {
    const RequestPtr own = request != nullptr ? nullptr : unlimited_request();
    const git::GitRun git = git::git_of(request != nullptr ? *request : *own);
    StopToken* run = request != nullptr ? &request->stop : nullptr;
    auto out = std::make_shared<RunFacts>();
    out->pack_ = std::move(ahead.pack);
    out->generation_ = std::move(ahead.generation);
    out->counts_.pack_read = ahead.pack_read;
    Generation& generation = *out->generation_;

    const size_t n = candidates.size();
    out->facts_.assign(n, nullptr);
    out->keys_.assign(n, std::string());
    out->pending_.resize(n);
    out->has_pending_.assign(n, 0);
    out->made_.assign(n, 0);
    // A request that stopped looks nothing up (it reads no candidate's facts; a missing path has none): the
    // index of tens of thousands of paths is not built, or not finished.
    out->index_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!discovery_poll(run, i, INDEX_POLL_STRIDE)) return out;
        out->index_.try_emplace(candidates[i], static_cast<uint32_t>(i));
    }
    // Work-tree files are known by the ids kept with their stat data; the rest are read through the source.
    if (!ahead.source) {
        if (std::optional<std::string> work_root = canonical_work_root(git, ahead.root)) {
            std::optional<fs::path> file;
            if (out->pack_) file = work_ids_file(*out->pack_);
            out->work_ids_ = std::make_unique<WorkIds>(std::move(*work_root), std::move(file), run);
            out->work_given_root_ = ahead.root.empty() ? out->work_ids_->root() : ahead.root;
            out->work_taken_ns_ = ahead.taken_ns;
            out->work_paths_.assign(candidates.begin(), candidates.end());
        }
    }
    if (generation.empty()) return out;

    const StringMap<std::string>& known = ahead.known;
    std::atomic<uint64_t> by_id{0}, vouched{0};
    std::atomic<bool> stop{false};
    pool::parallel_chunks(n, LOOKUP_GRAIN, [&](size_t begin, size_t end) {
        if (stop.load(std::memory_order_relaxed) || !discovery_poll(run, begin, 1)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        std::optional<git::WorkTreeFolders> folders;
        if (out->work_ids_) folders.emplace(out->work_ids_->root());
        for (size_t i = begin; i < end; ++i) {
            if (changed.contains(candidates[i])) continue;
            auto it = known.find(path_key(candidates[i]));
            if (it == known.end()) continue;
            std::optional<std::string> key = blob_key_from_hex(it->second);
            if (!key || !generation.find(*key)) continue;
            // Git's id is the repository's word for the file's bytes, which may be other bytes (a file marked
            // unchanged and then edited, a replacement, a forged object): the facts taken are those of the id
            // of the bytes the strategies would read.
            std::optional<std::string> own_key;
            if (out->work_ids_) {
                // Git looked at the file for its listing: where it saw the stat data the bytes last read had,
                // the file is not looked at again.
                if (const std::optional<RepoPath> rel = out->work_path(candidates[i])) {
                    auto v = ahead.vouched.find(it->first);
                    if (v != ahead.vouched.end() && out->work_ids_->vouched(*rel, *key, v->second)) {
                        own_key = std::move(key);
                        vouched.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        own_key = out->work_ids_->key_of(*folders, *rel, SOURCE_READ_MAX_BYTES);
                    }
                }
            } else if (const std::optional<std::string> bytes =
                           read_source_bytes_unrecorded(git, ahead.source, candidates[i], ahead.root)) {
                own_key = content_key(*bytes);
            }
            if (!own_key) continue;
            if (FactsPtr f = generation.find(*own_key)) {
                out->facts_[i] = std::move(f);
                out->keys_[i] = std::move(*own_key);
                by_id.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    if (out->work_ids_) {
        out->work_ids_->keep();
        out->counts_.hashed = out->work_ids_->hashed();
    }
    out->counts_.known = by_id.load();
    out->counts_.vouched = vouched.load();
    return out;
}

const FileFacts* RunFacts::find(std::string_view path) const {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : facts_[it->second].get();
}

std::shared_ptr<const RunFacts::Asked> RunFacts::asked_for(const StringSet* terms) const {
    std::lock_guard lock(asked_mu_);
    for (const auto& a : asked_)
        if (a->terms == terms) return a;
    return nullptr;
}

KnownCorpusDocs RunFacts::corpus_docs(std::span<const std::string> candidates, const StringSet* terms,
                                      StopToken* run) const {
    KnownCorpusDocs out;
    out.docs.resize(candidates.size());
    out.known.assign(candidates.size(), 0);
    // Only counts taken for some terms are kept: a corpus of every term is always counted from the files.
    // A stopped run knows no document (its corpus is not read on); the terms of a change of many definitions
    // take long to look up, so the run is asked before and while they are.
    if (terms == nullptr || !discovery_poll(run, 0, 1)) return out;

    // Which of the covers the candidates' counts were taken for answer these terms (few distinct covers).
    std::vector<std::pair<const TermCover*, bool>> covers;
    for (const FactsPtr& f : facts_) {
        if (!f || !f->cover) continue;
        const TermCover* c = f->cover.get();
        if (std::none_of(covers.begin(), covers.end(), [&](const auto& e) { return e.first == c; }))
            covers.emplace_back(c, c->covers(*terms));
    }

    // The files read now are counted for the asked terms and those of the largest cover that does not answer
    // them, while that stays small: requests that alternate between two sets of terms (a context and an
    // impact of one change) then both find their counts.
    {
        auto asked = std::make_shared<Asked>();
        asked->terms = terms;
        StringSet counted;
        counted.reserve(terms->size());
        uint64_t copied = 0;
        for (const std::string& t : *terms) {
            if (!discovery_poll(run, ++copied, INDEX_POLL_STRIDE)) return out;
            counted.insert(t);
        }
        const TermCover* widest = nullptr;
        for (const auto& [c, ok] : covers)
            if (!ok && (widest == nullptr || c->terms.size() > widest->terms.size())) widest = c;
        if (widest != nullptr && widest->terms.size() + terms->size() <= MAX_COUNTED_TERMS)
            counted.insert(widest->terms.begin(), widest->terms.end());
        asked->cover = std::make_shared<const TermCover>(TermCover{std::move(counted)});
        std::vector<std::string_view> names(asked->cover->terms.begin(), asked->cover->terms.end());
        // The terms are numbered a stride at a time, and then indexed, with the run asked between.
        std::vector<uint32_t> ids;
        ids.reserve(names.size());
        for (size_t at = 0; at < names.size(); at += INTERN_POLL_STRIDE) {
            if (!discovery_poll(run, 0, 1)) return out;
            const size_t n = std::min<size_t>(INTERN_POLL_STRIDE, names.size() - at);
            const std::vector<uint32_t> part = generation_->terms().intern_many(std::span(names).subspan(at, n));
            ids.insert(ids.end(), part.begin(), part.end());
        }
        asked->ids.reserve(names.size());
        for (size_t k = 0; k < names.size(); ++k) {
            if (!discovery_poll(run, k + 1, INDEX_POLL_STRIDE)) return out;
            asked->ids.emplace(std::string(names[k]), ids[k]);
        }
        out.count_terms = std::shared_ptr<const StringSet>(asked->cover, &asked->cover->terms);
        std::lock_guard lock(asked_mu_);
        std::erase_if(asked_, [&](const auto& a) { return a->terms == terms; });
        asked_.push_back(std::move(asked));
    }
    auto answers = [&](const FileFacts& f) {
        if (!f.cover) return false;
        for (const auto& [c, ok] : covers)
            if (c == f.cover.get()) return ok;
        return false;
    };
    const TermTable& table = generation_->terms();
    const uint32_t limit = table.size();
    // The asked terms by id.
    std::vector<std::string_view> names(limit);
    std::vector<uint64_t> kept((limit + 63) / 64, 0);
    uint64_t looked = 0;
    for (const std::string& t : *terms) {
        if (!discovery_poll(run, looked++, INDEX_POLL_STRIDE)) return out;
        const std::optional<uint32_t> id = table.find(t);
        if (!id || *id >= limit) continue;
        names[*id] = t;
        kept[*id / 64] |= uint64_t{1} << (*id % 64);
    }
    std::atomic<bool> stop{false};
    pool::parallel_chunks(candidates.size(), DOC_GRAIN, [&](size_t begin, size_t end) {
        if (stop.load(std::memory_order_relaxed) || !discovery_poll(run, begin, 1)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        for (size_t i = begin; i < end; ++i) {
            const FileFacts* f = find(candidates[i]);
            if (f == nullptr || !answers(*f)) continue;
            TokenCorpusDoc doc;
            doc.path = candidates[i];
            doc.len = f->corpus_len;
            const bool whole = for_each_posting(f->postings, limit, [&](uint32_t id, uint32_t count) {
                if (kept[id / 64] & (uint64_t{1} << (id % 64))) doc.terms.emplace(names[id], count);
            });
            if (!whole) continue;  // read again
            out.known[i] = 1;
            out.docs[i] = std::move(doc);
        }
    });
    return out;
}

void RunFacts::record_doc(std::string_view key, const TokenCorpusDoc& doc, const StringSet& terms) const {
    auto it = index_.find(doc.path);
    if (it == index_.end() || key.empty()) return;
    const std::shared_ptr<const Asked> asked = asked_for(&terms);
    if (!asked) return;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(doc.terms.size());
    for (const auto& [term, count] : doc.terms) {
        auto id = asked->ids.find(term);
        if (id == asked->ids.end() || count == 0) return;  // not counted for these terms: nothing is kept
        pairs.emplace_back(id->second, count);
    }
    std::sort(pairs.begin(), pairs.end());
    Recorded r;
    r.key = std::string(key);
    r.facts.cover = asked->cover;
    r.facts.corpus_len = doc.len;
    r.facts.term_count = static_cast<uint32_t>(pairs.size());
    r.facts.postings = encode_postings(pairs);
    const uint32_t i = it->second;
    std::lock_guard lock(record_mu_[i % RECORD_LOCKS]);
    pending_[i].doc = std::move(r);
    has_pending_[i] = 1;
}

bool RunFacts::includes_of(std::string_view path, std::vector<std::string>& out) const {
    const FileFacts* f = find(path);
    if (f == nullptr || !f->has_includes) return false;
    out = f->includes;
    return true;
}

void RunFacts::record_includes(std::string_view path, std::string_view text,
                               const std::vector<std::string>& targets) const {
    auto it = index_.find(path);
    if (it == index_.end()) return;
    Recorded r;
    r.key = content_key(text);
    r.facts.has_includes = true;
    r.facts.includes = targets;
    const uint32_t i = it->second;
    std::lock_guard lock(record_mu_[i % RECORD_LOCKS]);
    pending_[i].includes = std::move(r);
    has_pending_[i] = 1;
}

void RunFacts::settle(StopToken* run) {
    std::atomic<uint64_t> made{0};
    Generation& generation = *generation_;
    pool::parallel_for(facts_.size(), [&](size_t i) {
        if (!has_pending_[i] || !poll_run(run, 0, 1)) return;
        Pending& p = pending_[i];
        // Counts and targets read from the same bytes are one entry; from different bytes (the file changed
        // between the two reads), each is kept under its own bytes, and the counts stand for the candidate.
        if (p.doc && p.includes && p.doc->key == p.includes->key) {
            p.doc->facts = merged_facts(p.doc->facts, p.includes->facts);
            p.includes.reset();
        }
        if (p.includes) {
            FactsPtr kept = generation.keep(p.includes->key, std::make_shared<const FileFacts>(std::move(p.includes->facts)));
            facts_[i] = std::move(kept);
            keys_[i] = std::move(p.includes->key);
        }
        if (p.doc) {
            FactsPtr kept = generation.keep(p.doc->key, std::make_shared<const FileFacts>(std::move(p.doc->facts)));
            facts_[i] = std::move(kept);
            keys_[i] = std::move(p.doc->key);
        }
        p = Pending{};
        has_pending_[i] = 0;
        made_[i] = 1;
        made.fetch_add(1, std::memory_order_relaxed);
    });
    counts_.made += made.load();
}

std::optional<RepoPath> RunFacts::work_path(std::string_view candidate) const {
    return git::work_tree_relative(work_given_root_, work_ids_->root(), candidate);
}

void RunFacts::note_work_ids(StopToken* run) {
    if (!work_ids_) return;
    // The bytes the strategies read of these files were read after the request's stamp: the files' stat data
    // now stands for them unless a stamp is not older than that (a write since then is one).
    pool::parallel_chunks(made_.size(), LOOKUP_GRAIN, [&](size_t begin, size_t end) {
        if (!poll_run(run, 0, 1)) return;
        git::WorkTreeFolders folders(work_ids_->root());
        for (size_t i = begin; i < end; ++i) {
            if (!made_[i] || keys_[i].empty()) continue;
            if (const std::optional<RepoPath> rel = work_path(work_paths_[i]))
                work_ids_->note(folders, *rel, keys_[i], work_taken_ns_);
        }
    });
    work_ids_->keep();
}

void RunFacts::write_pack(StopToken* run) {
    if (!poll_run(run, 0, 1)) return;
    note_work_ids(run);
    if (!pack_) return;
    if (work_ids_) work_ids_->write(run);
    Generation& generation = *generation_;
    const std::shared_ptr<const StringSet> in_pack = generation.pack_keys(pack_->string());
    std::vector<std::pair<std::string, FactsPtr>> entries;
    StringSet written;
    bool missing = counts_.made != 0;
    for (size_t i = 0; i < facts_.size(); ++i) {
        if (!facts_[i] || !written.insert(keys_[i]).second) continue;
        missing = missing || !in_pack || !in_pack->contains(keys_[i]);
        entries.emplace_back(keys_[i], facts_[i]);
    }
    if (!missing && in_pack && in_pack->size() == written.size()) return;
    if (entries.empty() && (!in_pack || in_pack->empty())) return;
    // A request that stops while the pack is made leaves the pack as it was.
    const std::optional<std::string> bytes = encode_pack(generation.terms(), entries, run);
    if (!bytes || !write_pack_file(*pack_, *bytes)) return;
    counts_.pack_written = true;
    generation.set_pack_keys(pack_->string(), std::make_shared<const StringSet>(std::move(written)));
    const std::array<fs::path, 2> keep{*pack_, work_ids_file(*pack_)};
    util::trim_cache_folder(pack_->parent_path(), token_cache_max_bytes(), keep);
}

}  // namespace quarvel::file_facts
