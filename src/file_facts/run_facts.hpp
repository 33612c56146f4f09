// The file facts of one request's candidate files, shared by the strategies that would otherwise each read
// every candidate (the token corpus, the C family's include scan). Before discovery, a file git names by a
// blob id (a revision's tree, or an index entry the working tree has not modified) is looked up: the id git
// gives is only a hint of which files may have facts; the facts taken are those of the blob id of the bytes
// read from the file (git's id may name other bytes: a file marked unchanged and edited, a replacement or a
// forged object). A work-tree file's id is the one its bytes had when last read while its stat data stands
// for them (work_ids.hpp): as git's own listing of the index saw it, when git looked at the file against an
// entry of that id and that stat data, else as the request looks at it. A repeated request so reads and
// hashes only the files that changed, and looks only at those git did not. What the
// strategies then read and count of the other files is recorded under the blob id of the bytes they read; settle() keeps it in the process (see store.hpp) and the repository's
// pack on disk keeps the request's facts for the next process (see pack.hpp). A request does no reading
// or counting of its own for the facts: it keeps what its strategies did anyway.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mod.hpp"
#include "discovery/token_corpus.hpp"
#include "edges/include_lookup.hpp"
#include "file_facts/store.hpp"
#include "file_facts/work_ids.hpp"
#include "git/source.hpp"
#include "util/request_services.hpp"

namespace quarvel::file_facts {

class RunFacts final : public CorpusFacts, public edges::IncludeLookup {
public:
    struct Counts {
        uint64_t known = 0;         // found by the blob id of the file's bytes, without counting them
        uint64_t hashed = 0;        // work-tree files read and hashed for their ids (work_ids.hpp)
        uint64_t vouched = 0;       // work-tree files known by git's look at them, without one of ours
        uint64_t made = 0;          // files whose facts the request recorded and kept
        bool pack_read = false;     // the repository's pack was read in this request
        bool pack_written = false;  // and written
    };

    // What a request needs of the facts before its candidates are listed: the process's facts with the
    // repository's pack read into them and, when any facts are kept, the blob ids git names the files by
    // (through `source`; none: the working tree under `root`). Needs no candidate, so it can be made while
    // they are listed.
    struct Ahead {
        std::string root;
        SourceSnapshotPtr source;
        std::optional<std::filesystem::path> pack;
        GenerationPtr generation;
        bool pack_read = false;
        StringMap<std::string> known;  // path key -> blob id (hex)
        // The working tree's files among them that git looked at, with the stat data of their index entries.
        StringMap<git::IndexStat> vouched;
        int64_t taken_ns = 0;          // the file stamps' clock before the request read any file
    };
    [[nodiscard]] static Ahead ahead(const git::GitRun& git, std::string_view root, const SourceSnapshotPtr& source);

    // The facts kept for the candidates that are not changed paths. Files are named through `source` (none:
    // the working tree under `root`); polls `run` (none: never stops): a stop leaves the rest without facts.
    // Never fails.
    [[nodiscard]] static std::shared_ptr<RunFacts> gather(std::string_view root, const SourceSnapshotPtr& source,
                                                          std::span<const std::string> candidates,
                                                          const PathSet& changed, Request* run);
    // The same with what ahead() made for this request.
    [[nodiscard]] static std::shared_ptr<RunFacts> gather(Ahead&& ahead, std::span<const std::string> candidates,
                                                          const PathSet& changed, Request* run);

    // The facts of a candidate path exactly as the candidate list gave it; null when it has none.
    [[nodiscard]] const FileFacts* find(std::string_view path) const;
    [[nodiscard]] const TermTable& terms() const { return generation_->terms(); }
    [[nodiscard]] const Counts& counts() const { return counts_; }

    [[nodiscard]] KnownCorpusDocs corpus_docs(std::span<const std::string> candidates, const StringSet* terms,
                                              StopToken* run) const override;
    void record_doc(std::string_view key, const TokenCorpusDoc& doc, const StringSet& terms) const override;
    [[nodiscard]] bool includes_of(std::string_view path, std::vector<std::string>& out) const override;
    void record_includes(std::string_view path, std::string_view text,
                         const std::vector<std::string>& targets) const override;

    // Keeps what the request recorded (in the process, and as the facts of its candidates from now on).
    // Not to be called while strategies still record. Once `run` (none: never stops) says stop, nothing more
    // is kept: a stopped request answers without keeping tens of thousands of counts, which later requests
    // take again from the files.
    void settle(StopToken* run = nullptr);
    // Writes the repository's pack when it does not hold exactly this request's facts, and the work tree's
    // file ids when they changed: called after settle(), off the request's critical path. Nothing is written once `run` (none: never stops) says stop
    // (its deadline or a cancellation).
    void write_pack(StopToken* run);

private:
    // The terms a corpus asked for, numbered in the generation's table, and the cover its counts are kept
    // under.
    struct Asked {
        const StringSet* terms = nullptr;
        TermCoverPtr cover;
        StringMap<uint32_t> ids;
    };
    struct Recorded {
        std::string key;
        FileFacts facts;
    };
    struct Pending {
        std::optional<Recorded> doc;
        std::optional<Recorded> includes;
    };
    static constexpr size_t RECORD_LOCKS = 64;

    [[nodiscard]] std::shared_ptr<const Asked> asked_for(const StringSet* terms) const;
    // The repository path of a candidate in the work tree.
    [[nodiscard]] std::optional<RepoPath> work_path(std::string_view candidate) const;
    // Keeps the ids of the files whose facts the request made with the files' stat data.
    void note_work_ids(StopToken* run);

    std::optional<std::filesystem::path> pack_;
    std::unique_ptr<WorkIds> work_ids_;  // the work tree's file ids, when files were named there
    std::string work_given_root_;        // the work tree's root as the request gave it
    int64_t work_taken_ns_ = 0;          // Ahead::taken_ns
    std::vector<std::string> work_paths_;  // the candidates, with work_ids_
    std::vector<char> made_;               // per candidate: its facts were made by this request
    GenerationPtr generation_;
    std::vector<FactsPtr> facts_;
    std::vector<std::string> keys_;  // per candidate: the key its facts are kept under
    StringMap<uint32_t> index_;      // candidate path -> position
    Counts counts_;

    mutable std::mutex asked_mu_;
    mutable std::vector<std::shared_ptr<const Asked>> asked_;
    mutable std::array<std::mutex, RECORD_LOCKS> record_mu_;
    mutable std::vector<Pending> pending_;
    mutable std::vector<char> has_pending_;  // per candidate, under its record lock
};
using RunFactsPtr = std::shared_ptr<RunFacts>;

}  // namespace quarvel::file_facts
