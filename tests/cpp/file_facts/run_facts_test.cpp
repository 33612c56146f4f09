// File facts kept across requests: what a request counted and read of its candidates (corpus term counts,
// include targets) is kept by the bytes it came from; a later request that finds it (in the process, or in
// the pack another process wrote) answers exactly as one that reads every file; counts taken for other
// terms, or of bytes that changed since, are never used; a damaged or truncated pack is not used.
#include "file_facts/run_facts.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "discovery/mod.hpp"
#include "discovery/token_corpus.hpp"
#include "edges/include_lookup.hpp"
#include "edges/semantic/cfamily.hpp"
#include "support/env_guard.hpp"
#include "support/forked_child.hpp"
#include "file_facts/pack.hpp"
#include "support/git_test_support.hpp"
#include "util/cache_files.hpp"
#include "util/request_services.hpp"

namespace quarvel::file_facts {
namespace run_facts_test {
namespace {

namespace fs = std::filesystem;
using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::read_file;
using git::testing::TempDir;
using git::testing::write_file;
using quarvel::testing::ScopedEnv;

using TermCounts = std::map<std::string, uint32_t>;

// The (term, count) pairs of facts spelled out by their table.
TermCounts spelled(const FileFacts& facts, const TermTable& table) {
    const std::vector<std::string_view> names = table.terms_by_id();
    TermCounts out;
    EXPECT_TRUE(for_each_posting(facts.postings, static_cast<uint32_t>(names.size()),
                                 [&](uint32_t id, uint32_t count) { out[std::string(names[id])] = count; }));
    return out;
}

struct Doc {
    std::string path;
    TermCounts terms;
    uint32_t len = 0;
    bool operator==(const Doc&) const = default;
};

std::vector<Doc> comparable(const std::vector<TokenCorpusDoc>& docs) {
    std::vector<Doc> out;
    for (const TokenCorpusDoc& d : docs) out.push_back(Doc{d.path, TermCounts(d.terms.begin(), d.terms.end()), d.len});
    return out;
}

void PrintTo(const Doc& d, std::ostream* os) { *os << d.path << " len " << d.len << " terms " << d.terms.size(); }

// ---- the facts of one file ------------------------------------------------------------------------

FactsPtr counted(TermTable& table, const std::vector<std::pair<std::string, uint32_t>>& counts, uint32_t len,
                 const TermCoverPtr& cover) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& [term, count] : counts) pairs.emplace_back(table.intern(term), count);
    std::sort(pairs.begin(), pairs.end());
    FileFacts f;
    f.cover = cover;
    f.corpus_len = len;
    f.term_count = static_cast<uint32_t>(pairs.size());
    f.postings = encode_postings(pairs);
    return std::make_shared<const FileFacts>(std::move(f));
}

FactsPtr included(std::vector<std::string> targets) {
    FileFacts f;
    f.has_includes = true;
    f.includes = std::move(targets);
    return std::make_shared<const FileFacts>(std::move(f));
}

TermCoverPtr cover_of(StringSet terms) { return std::make_shared<const TermCover>(TermCover{std::move(terms)}); }

// A request whose deadline passes at its `polls`-th look at it.
RequestPtr stopping_after(uint64_t polls) {
    return std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, polls,
                                     std::make_shared<CancelState>());
}

// `n` distinct terms, as a large change of distinct names has them.
StringSet many_terms(size_t n) {
    StringSet out;
    for (size_t i = 0; i < n; ++i) out.insert("term_" + std::to_string(i * 7919 % 1000003) + "_" + std::to_string(i));
    return out;
}

TEST(FileFactsText, CoversAndMergesKeepWhatEachSideKnows) {
    const TermCoverPtr ab = cover_of({"alpha", "beta"});
    EXPECT_TRUE(ab->covers({"alpha"}));
    EXPECT_TRUE(ab->covers({}));
    EXPECT_TRUE(ab->covers({"beta", "alpha"}));
    EXPECT_FALSE(ab->covers({"alpha", "gamma"})) << "a term not counted is not known to be absent";

    TermTable table;
    const FactsPtr terms = counted(table, {{"alpha", 2}}, 7, ab);
    const FactsPtr other_terms = counted(table, {{"gamma", 1}}, 7, cover_of({"gamma"}));
    const FactsPtr targets = included({"list.h"});
    struct Case {
        const char* name;
        FactsPtr old, add;
        const TermCover* cover;
        std::vector<std::string> includes;
        bool has_includes;
    };
    const std::vector<Case> cases = {
        {"targets join counts", terms, targets, ab.get(), {"list.h"}, true},
        {"counts join targets", targets, terms, ab.get(), {"list.h"}, true},
        {"newer counts replace older", terms, other_terms, other_terms->cover.get(), {}, false},
        {"newer targets replace older", targets, included({}), nullptr, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileFacts m = merged_facts(*c.old, *c.add);
        EXPECT_EQ(m.cover.get(), c.cover);
        EXPECT_EQ(m.has_includes, c.has_includes);
        EXPECT_EQ(m.includes, c.includes);
    }
}

TEST(FileFactsText, DamagedPostingsAreRefused) {
    const std::string good = encode_postings(std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {5, 1}});
    int seen = 0;
    EXPECT_TRUE(for_each_posting(good, 6, [&](uint32_t, uint32_t) { ++seen; }));
    EXPECT_EQ(seen, 2);
    const std::vector<std::pair<std::string, uint32_t>> damaged = {
        {good.substr(0, 3), 6},          // truncated
        {good, 5},                       // an id past the table
        {std::string("\x01\x00", 2), 6},  // a count of 0
        {std::string("\x01\x01\x00\x01", 4), 6},  // an id repeated
        {std::string("\xff\xff\xff\xff\xff\x01\x01", 7), 6},  // a number past 32 bits
    };
    for (const auto& [bytes, limit] : damaged) EXPECT_FALSE(for_each_posting(bytes, limit, [](uint32_t, uint32_t) {}));
}

// ---- the pack -------------------------------------------------------------------------------------

std::vector<std::pair<std::string, FactsPtr>> sample_entries(TermTable& table) {
    const TermCoverPtr cover = cover_of({"alpha", "beta", "gamma", "delta_fn"});
    FileFacts both = *counted(table, {{"delta_fn", 1}}, 4, cover);
    both.has_includes = true;
    both.includes = {"x.h", "linux/mm.h"};
    return {
        {std::string(20, 'a'), counted(table, {{"alpha", 2}, {"beta", 1}, {"gamma", 1}}, 4, cover)},
        {std::string(20, 'b'), std::make_shared<const FileFacts>(std::move(both))},
        {std::string(20, 'c'), included({})},
        {std::string(32, 'd'), counted(table, {{"zeta", 3}}, 3, cover_of({"zeta"}))},
    };
}

TEST(FileFactsPack, RoundTripIntoAnEmptyAndAFilledGeneration) {
    struct Reset {
        ~Reset() { store_detail::clear(); }
    } reset;
    TermTable table;
    (void)table.intern("unused_term");  // not written: the pack holds only the terms its entries use
    const auto entries = sample_entries(table);
    const std::string bytes = encode_pack(table, entries).value();

    for (bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "filled" : "empty");
        store_detail::clear();
        const GenerationPtr generation = current_generation();
        if (filled) generation->keep(std::string(20, 'z'), counted(generation->terms(), {{"eta", 1}, {"beta", 2}}, 3,
                                                                   cover_of({"eta", "beta"})));
        auto decoded = decode_pack(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->terms().size(), 5u);
        LoadedPack loaded = load_pack(generation, std::move(*decoded));
        ASSERT_TRUE(loaded.keys);
        EXPECT_EQ(loaded.keys->size(), entries.size());
        for (const auto& [key, facts] : entries) {
            const FactsPtr back = loaded.generation->find(key);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->has_terms(), facts->has_terms());
            if (facts->cover) {
                EXPECT_EQ(back->cover->terms, facts->cover->terms);
            }
            EXPECT_EQ(back->corpus_len, facts->corpus_len);
            EXPECT_EQ(back->has_includes, facts->has_includes);
            EXPECT_EQ(back->includes, facts->includes);
            EXPECT_EQ(spelled(*back, loaded.generation->terms()), spelled(*facts, table));
        }
    }
}

// A forked child never works in its parent's generation, whose shards threads of the parent may have held
// or been changing at the fork: it makes its own. The parent keeps its generation.
TEST(FileFactsStore, AForkedChildLeavesItsParentsGenerationBehind) {
    struct Reset {
        ~Reset() { store_detail::clear(); }
    } reset;
    store_detail::clear();
    const GenerationPtr parents = current_generation();
    const std::string key(20, 'p');
    parents->keep(key, counted(parents->terms(), {{"alpha", 1}}, 1, cover_of({"alpha"})));
    const quarvel::testing::ForkedOutcome out = quarvel::testing::run_forked(
        [&] {
            const GenerationPtr mine = current_generation();
            if (mine == parents || mine->find(key) || current_generation() != mine) return 1;
            mine->keep(key, counted(mine->terms(), {{"beta", 2}}, 2, cover_of({"beta"})));
            return mine->find(key) ? 0 : 2;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(out.exited_zero()) << "hung " << out.hung << ", status " << out.status;
    EXPECT_EQ(current_generation(), parents);
}

// A pack of a cover of many terms is made and read with the request asked between its steps: a request
// that stops meanwhile gets none (and writes none), one that does not gets the same bytes and entries.
TEST(FileFactsPack, AStopWhileAPackIsMadeOrReadLeavesNone) {
    TermTable table;
    const TermCoverPtr cover = cover_of(many_terms(20000));
    std::vector<std::pair<std::string, uint32_t>> counts;
    for (const std::string& t : cover->terms) counts.emplace_back(t, 1);
    const std::vector<std::pair<std::string, FactsPtr>> entries{{std::string(20, 'a'), counted(table, counts, 9, cover)}};
    const std::string bytes = encode_pack(table, entries).value();
    const RequestPtr live = request_for_timeout(300);
    EXPECT_EQ(encode_pack(table, entries, stop_of(live)), bytes);
    const auto decoded = decode_pack(bytes, stop_of(live));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->entries.size(), 1u);
    for (const uint64_t polls : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
        SCOPED_TRACE(polls);
        EXPECT_FALSE(encode_pack(table, entries, stop_of(stopping_after(polls))));
        EXPECT_FALSE(decode_pack(bytes, stop_of(stopping_after(polls))));
    }
}

TEST(FileFactsPack, DamagedTruncatedOrForeignPacksAreNotUsed) {
    TermTable table;
    const std::string bytes = encode_pack(table, sample_entries(table)).value();
    ASSERT_TRUE(decode_pack(bytes));
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
        EXPECT_FALSE(decode_pack(damaged)) << "byte " << at;
    }
    for (size_t keep : {size_t{0}, size_t{10}, bytes.size() / 2, bytes.size() - 1})
        EXPECT_FALSE(decode_pack(bytes.substr(0, keep))) << "truncated to " << keep;
    EXPECT_FALSE(decode_pack(bytes + "x"));
}

// ---- requests on a repository ---------------------------------------------------------------------

class FileFactsRepo : public ::testing::Test {
protected:
    void SetUp() override {
        own_ = std::make_unique<ScopedEnv>("QUARVEL_TOKEN_CACHE_DIR", cache_.path().string());
        run_ = request_for_timeout(300);
        store_detail::clear();
        init_repo(root());
        write_file(root() / "src/list.c", "#include \"list.h\"\n#include <stdio.h>\nint list_total(struct list *l) {\n"
                                          "  return count_items(l);\n}\n");
        write_file(root() / "src/list.h", "#pragma once\nstruct list { int n; };\nint list_total(struct list *l);\n");
        write_file(root() / "src/use.c", "#include \"list.h\"\nint main(void) { return list_total(0); }\n");
        write_file(root() / "app/store.py", "class Store:\n    def get(self, key):\n        return key\n");
        write_file(root() / "app/Same.py", "class Store:\n    def get(self, key):\n        return key\n");
        write_file(root() / "data/blob.txt", "abc \xff\xfe def\n");
        write_file(root() / "empty.py", "");
        commit_all(root(), "one");
    }
    void TearDown() override {
        store_detail::clear();
    }

    const fs::path& root() const { return repo_.path(); }
    std::string path(const std::string& rel) const { return (root() / rel).string(); }
    std::vector<std::string> candidates() const {
        std::vector<std::string> out;
        for (const char* rel : {"src/list.c", "src/list.h", "src/use.c", "app/store.py", "app/Same.py",
                                "data/blob.txt", "empty.py", "app/new.py"})
            if (fs::exists(root() / rel)) out.push_back(path(rel));
        return out;
    }

    // The corpus of the candidates, from the files or through the facts.
    std::vector<Doc> corpus(const RunFactsPtr& facts, const StringSet* terms) {
        DiscoveryContext ctx;
        ctx.root = root().string();
        ctx.source = source_;
        ctx.candidates = candidates();
        ctx.corpus_facts = facts;
        return comparable(load_token_corpus(ctx, terms));
    }

    // What the C family's include scan finds from the changed header, through the include lookup of `run`
    // (none: the fixture's) when one is in scope.
    std::vector<std::string> scan(std::vector<std::string> files = {}, RequestPtr run = nullptr) const {
        if (!run) run = run_;
        if (files.empty()) files = candidates();
        const edges::CFamilyEdgeBuilder builder;
        const std::vector<std::string> changed{path("src/list.h")};
        std::vector<std::string> out;
        for (const DiscoveredPath& d :
             builder.discover_related_files(changed, files, root().string(), nullptr, run->stop, run->services))
            out.push_back(d.path + "@" + std::to_string(d.hops));
        return out;
    }

    struct Answer {
        std::vector<Doc> corpus;
        std::vector<std::string> scan;
        RunFactsPtr facts;
        uint64_t docs_known = 0;  // corpus documents the facts answered
    };
    // One request as the pipeline makes it, on `run` (none: the fixture's; requests side by side have a run
    // each, as the pipeline's do): the facts gathered, the corpus counted for `terms` and the include scan
    // run through them, what they read kept, the pack written.
    Answer request(const StringSet& terms, RequestPtr run = nullptr) {
        if (!run) run = run_;
        Answer a;
        a.facts = RunFacts::gather(root().string(), source_, candidates(), PathSet{}, run.get());
        for (char k : a.facts->corpus_docs(candidates(), &terms, stop_of(run)).known) a.docs_known += k ? 1 : 0;
        {
            const edges::IncludeLookupScope scope(run->services, a.facts);
            a.corpus = corpus(a.facts, &terms);
            a.scan = scan({}, run);
        }
        a.facts->settle();
        a.facts->write_pack(stop_of(run));
        return a;
    }
    // The same answers read from the files alone.
    void expect_fresh(const Answer& a, const StringSet& terms) {
        EXPECT_EQ(a.corpus, corpus(nullptr, &terms));
        EXPECT_EQ(a.scan, scan());
    }

    std::optional<fs::path> pack() const {
        auto dir = pack_dir();
        if (!dir) return std::nullopt;
        return util::repository_pack_path(*dir, root().string());
    }

    TempDir repo_, cache_;
    std::unique_ptr<ScopedEnv> own_;
    RequestPtr run_;
    SourceSnapshotPtr source_;  // the revision the requests read; none: the working tree
};

const StringSet KEPT{"store", "fetch", "list_total", "brand_new", "nothing"};

// A request cancelled after its strategies counted keeps none of it: it answers without storing the counts
// of every candidate, and the next request counts the files again (and then keeps them).
TEST_F(FileFactsRepo, AStoppedRequestKeepsNothingItCounted) {
    const RequestPtr run = request_for_timeout(60);
    const RunFactsPtr facts = RunFacts::gather(root().string(), nullptr, candidates(), PathSet{}, run.get());
    {
        const edges::IncludeLookupScope scope(run->services, facts);
        (void)corpus(facts, &KEPT);
    }
    run->stop.cancel_state()->cancel();
    facts->settle(stop_of(run));
    EXPECT_EQ(facts->counts().made, 0u);

    const Answer next = request(KEPT);
    expect_fresh(next, KEPT);
    EXPECT_EQ(next.docs_known, 0u);
    EXPECT_EQ(next.facts->counts().made, 6u);
    EXPECT_EQ(request(KEPT).docs_known, 6u);
}

TEST_F(FileFactsRepo, LaterRequestsTakeWhatEarlierOnesCountedForTheSameTerms) {
    const Answer first = request(KEPT);
    expect_fresh(first, KEPT);
    EXPECT_EQ(first.facts->counts().known, 0u);
    EXPECT_EQ(first.docs_known, 0u);
    EXPECT_EQ(first.facts->counts().made, 6u) << "every text candidate; the bytes that are not UTF-8 are read again";
    EXPECT_FALSE(first.scan.empty());

    const Answer second = request(KEPT);
    expect_fresh(second, KEPT);
    EXPECT_EQ(second.facts->counts().known, 6u);
    EXPECT_EQ(second.docs_known, 6u);
    EXPECT_EQ(second.facts->counts().made, 0u) << "data/blob.txt is read again, and has nothing to keep";

    // Fewer terms are answered from the same counts; more, or others, are counted again.
    const StringSet fewer{"list_total"};
    const Answer narrower = request(fewer);
    expect_fresh(narrower, fewer);
    EXPECT_EQ(narrower.docs_known, 6u);
    const StringSet more{"store", "fetch", "list_total", "brand_new", "nothing", "list"};
    for (const StringSet& asked : {more, StringSet{"count_items"}}) {
        const Answer other = request(asked);
        expect_fresh(other, asked);
        EXPECT_EQ(other.docs_known, 0u);
    }
    // Files read again are counted for the earlier terms too: requests that alternate find theirs.
    for (const StringSet& asked : {KEPT, more, StringSet{"count_items"}}) {
        const Answer again = request(asked);
        expect_fresh(again, asked);
        EXPECT_EQ(again.docs_known, 6u);
    }
}

TEST_F(FileFactsRepo, FilesEditedSinceAreReadAgain) {
    request(KEPT);
    write_file(root() / "app/store.py", "class Store:\n    def fetch(self, key):\n        return key\n");
    write_file(root() / "src/use.c", "#include \"types.h\"\nint main(void) { return list_total(0); }\n");
    write_file(root() / "app/new.py", "def brand_new():\n    pass\n");  // untracked
    const Answer edited = request(KEPT);
    expect_fresh(edited, KEPT);
    EXPECT_EQ(edited.facts->counts().known, 4u) << "git names only the unmodified files";
    const Answer again = request(KEPT);
    expect_fresh(again, KEPT);

    // Back to the committed bytes (which the index, not refreshed, may still take for modified).
    write_file(root() / "src/use.c", "#include \"list.h\"\nint main(void) { return list_total(0); }\n");
    const Answer back = request(KEPT);
    expect_fresh(back, KEPT);
}

// Git may name a file by an id of other bytes than those read: a file marked unchanged (or outside the
// sparse checkout) and then edited, a blob replaced or a loose object forged. The facts taken are those of
// the bytes read, so every answer is the one the files alone give.
class FileFactsOtherIds : public FileFactsRepo {
protected:
    void check(std::string_view how) {
        const std::map<std::string, std::string> edits = {
            {"app/store.py", "class Store:\n    def fetch(self, key):\n        return key\n"},
            {"src/use.c", "#include \"types.h\"\nint main(void) { return list_total(0); }\n"},
        };
        request(KEPT);
        const bool revision = how == "replace" || how == "forged loose object";
        for (const auto& [rel, text] : edits) {
            if (!revision) {
                git::testing::sh(root(), "git update-index --" + std::string(how) + " " + rel);
                write_file(root() / rel, text);
                continue;
            }
            const fs::path other = cache_.path() / "other";
            write_file(other, text);
            const std::string id = git::testing::trimmed(git::testing::sh(root(), "git rev-parse HEAD:" + rel));
            const std::string by = git::testing::trimmed(
                git::testing::sh(root(), "git hash-object -w " + git::testing::shell_quote(other.string())));
            if (how == "replace") {
                git::testing::sh(root(), "git replace " + id + " " + by);
            } else {
                const fs::path objects = root() / ".git" / "objects";
                const fs::path loose = objects / id.substr(0, 2) / id.substr(2);
                fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write);
                write_file(loose, read_file(objects / by.substr(0, 2) / by.substr(2)));
            }
        }
        if (revision) {
            source_ = std::make_shared<SourceSnapshot>(run_->stop, root().string(), "HEAD");
            use_source(run_->services, source_, root().string());
        }
        const Answer warm = request(KEPT);
        // app/Same.py has app/store.py's old bytes: at the revision, git answers its id with the new ones too.
        EXPECT_EQ(warm.facts->counts().known, revision ? 3u : 4u) << "the files whose bytes have facts";
        expect_fresh(warm, KEPT);
        EXPECT_TRUE(std::any_of(warm.corpus.begin(), warm.corpus.end(), [](const Doc& d) {
            return d.path.ends_with("app/store.py") && d.terms.contains("fetch");
        })) << "the text read is the edited one";
        expect_fresh(request(KEPT), KEPT);
    }
};

TEST_F(FileFactsOtherIds, AssumeUnchanged) { check("assume-unchanged"); }
TEST_F(FileFactsOtherIds, SkipWorktree) { check("skip-worktree"); }
TEST_F(FileFactsOtherIds, Replaced) { check("replace"); }
TEST_F(FileFactsOtherIds, ForgedLooseObject) { check("forged loose object"); }

// A work-tree file's id is kept with its stat data: a warm request reads and hashes no file (nor looks at one
// git's listing of the index looked at), and one rewritten under the same id with its size and modification
// time as they were is read again (its change time moved).
TEST_F(FileFactsOtherIds, SameSizeAndTimesUnderTheSameId) {
    // The files' stamps a step before the first request, so that none of them is racily clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request(KEPT);
    const Answer settled = request(KEPT);
    EXPECT_EQ(settled.facts->counts().hashed, 0u);
    EXPECT_GT(settled.facts->counts().known, 0u);
    // Git looked at every file for its listing of the index, with the stat data the bytes read had.
    EXPECT_EQ(settled.facts->counts().vouched, settled.facts->counts().known);

    const fs::path store = root() / "app/store.py";
    git::testing::sh(root(), "git update-index --assume-unchanged app/store.py");
    struct stat before {};
    ASSERT_EQ(::stat(store.c_str(), &before), 0);
    const std::string edited = "class Store:\n    def fetch(self, kk):\n        return kk\n";
    ASSERT_EQ(edited.size(), static_cast<size_t>(before.st_size));
    write_file(store, edited);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), times, 0), 0);

    // A new request: git's answers are kept for the request that asked them.
    const Answer warm = request(KEPT, request_for_timeout(300));
    EXPECT_EQ(warm.facts->counts().hashed, 1u);
    expect_fresh(warm, KEPT);
    EXPECT_TRUE(std::any_of(warm.corpus.begin(), warm.corpus.end(), [](const Doc& d) {
        return d.path.ends_with("app/store.py") && d.terms.contains("fetch");
    })) << "the text read is the edited one";
}

TEST_F(FileFactsRepo, PackServesANewProcessAndADamagedPackIsAMiss) {
    const Answer first = request(KEPT);
    EXPECT_TRUE(first.facts->counts().pack_written);
    const auto file = pack();
    ASSERT_TRUE(file && fs::exists(*file));

    store_detail::clear();  // as a new process
    const Answer reread = request(KEPT);
    EXPECT_TRUE(reread.facts->counts().pack_read);
    EXPECT_EQ(reread.docs_known, 6u);
    expect_fresh(reread, KEPT);

    const std::string bytes = read_file(*file);
    ASSERT_GT(bytes.size(), 40u);
    // One bit turned: setting the byte to a fixed value would leave the pack whole whenever it already held it.
    std::string turned = bytes;
    turned[40] = static_cast<char>(turned[40] ^ 0x01);
    const std::vector<std::string> damaged = {bytes.substr(0, bytes.size() / 2), turned, ""};
    for (const std::string& d : damaged) {
        write_file(*file, d);
        store_detail::clear();
        const Answer again = request(KEPT);
        EXPECT_FALSE(again.facts->counts().pack_read);
        EXPECT_EQ(again.docs_known, 0u);
        EXPECT_TRUE(again.facts->counts().pack_written) << "a damaged pack is written anew";
        expect_fresh(again, KEPT);
    }
}

TEST_F(FileFactsRepo, IncludeScanTakesTheKnownTargets) {
    const Answer first = request(KEPT);
    const RunFactsPtr facts = RunFacts::gather(root().string(), nullptr, candidates(), PathSet{}, nullptr);
    const edges::IncludeLookupScope scope(run_->services, facts);
    EXPECT_EQ(run_->services.include_lookup(), facts);
    // The files are gone from disk: only the facts can answer.
    const std::vector<std::string> files = candidates();
    fs::remove(root() / "src/list.c");
    fs::remove(root() / "src/use.c");
    EXPECT_EQ(scan(files), first.scan);
}

TEST_F(FileFactsRepo, AStoppedRequestFindsNothingAndWritesNoPack) {
    request(KEPT);
    store_detail::clear();
    const auto file = pack();
    ASSERT_TRUE(file);
    fs::remove(*file);
    run_->stop.cancel_state()->cancel();
    const RunFactsPtr facts = RunFacts::gather(root().string(), nullptr, candidates(), PathSet{}, run_.get());
    facts->settle();
    facts->write_pack(stop_of(run_));
    EXPECT_EQ(facts->counts().known, 0u);
    EXPECT_FALSE(facts->counts().pack_written);
    EXPECT_FALSE(fs::exists(*file));
}

// The terms of a change of many distinct names take a while to number: a request whose deadline passes
// meanwhile stops numbering them, and knows no document.
TEST_F(FileFactsRepo, AStopWhileManyTermsAreNumberedEndsTheNumbering) {
    const RunFactsPtr facts = RunFacts::gather(root().string(), nullptr, candidates(), PathSet{}, run_.get());
    const StringSet terms = many_terms(100000);
    const KnownCorpusDocs docs = facts->corpus_docs(candidates(), &terms, stop_of(stopping_after(2)));
    EXPECT_LT(facts->terms().size(), terms.size());
    EXPECT_EQ(std::count(docs.known.begin(), docs.known.end(), 1), 0);
}

TEST_F(FileFactsRepo, RequestsAtOnceAgree) {
    const std::vector<Doc> expected = corpus(nullptr, &KEPT);
    constexpr int THREADS = 4;
    std::vector<std::vector<Doc>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const RequestPtr own = request_for_timeout(300);
            for (int round = 0; round < 3; ++round) {
                if (t == 0 && round == 1) store_detail::clear();
                got[t] = request(KEPT, own).corpus;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace run_facts_test
}  // namespace quarvel::file_facts
