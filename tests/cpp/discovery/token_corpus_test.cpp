/*
 * Checks how text becomes per-file token counts, how those counts are stored on disk by blob id,
 * and how a request's candidate files get their documents. The text and entry tests compare the
 * tokenizer, the JSON format and the path rules with fixed values or with a second, simpler count.
 * TokenCorpusRepo gives each test its own git repository and cache directory and builds contexts
 * that read the working tree; RevisionCorpus adds more files and reads HEAD's tree instead, blob
 * by blob or in batches read ahead. Environment variables, the fact store and the stdin feed
 * switch are process-wide, so tests that touch them put them back. The last two tests work as a
 * pair: one starts this program twice to run the other.
 */
#include "discovery/token_corpus.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "discovery/mod.hpp"
#include "discovery/registry.hpp"
#include "file_facts/run_facts.hpp"
#include "file_facts/store.hpp"
#include "support/env_guard.hpp"
#include "git/source.hpp"
#include "support/git_test_support.hpp"
#include "util/cache_files.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace token_corpus_test {
namespace {

namespace fs = std::filesystem;
using git::testing::commit_all;
using git::testing::init_repo;
using git::testing::read_file;
using git::testing::sh;
using git::testing::files_under;
using git::testing::mode_of;
using git::testing::TempDir;
using git::testing::trimmed;
using git::testing::write_file;
using testing::ScopedEnv;

// The ordered copy compares directly with the std::map literals in the tests, whatever order
// StringMap iterates in.
std::map<std::string, uint32_t> as_map(const StringMap<uint32_t>& terms) { return {terms.begin(), terms.end()}; }

// Returns a pointer into docs, so the vector must outlive it. A null result means the path got no
// document, which several tests assert on purpose; check it before dereferencing.
const TokenCorpusDoc* find_doc(const std::vector<TokenCorpusDoc>& docs, const std::string& path) {
    for (const TokenCorpusDoc& d : docs)
        if (d.path == path) return &d;
    return nullptr;
}

// Asks for the id in HEAD, so a later edit in the working tree does not change the answer. The
// path must be committed. trimmed drops the newline that git prints after the id.
std::string blob_id(const fs::path& repo, const std::string& rel) {
    return trimmed(sh(repo, "git rev-parse HEAD:" + rel));
}



// An identifier cannot start with a digit or a non-ASCII letter, but may contain them. In "2abc
// x_1 Ab" the matches are abc, x_1 and Ab; Ab has only 2 bytes and is dropped from the terms and
// from len, which is therefore 2.
TEST(TokenCorpusText, TokensAreLowerCasedIdentifiersOfThreeBytes) {
    struct Case {
        std::string text;
        std::map<std::string, uint32_t> terms;
        uint32_t len;
    };
    const std::vector<Case> cases = {
        {"2abc x_1 Ab", {{"abc", 1}, {"x_1", 1}}, 2},
        {"FooBar foobar FOOBAR", {{"foobar", 3}}, 3},
        {"\xC3\x84" "bc", {}, 0},                       // Äbc: the match is bc, 2 bytes
        {"a\xC3\xA9 b\xC3\x89", {{"a\xC3\xA9", 1}, {"b\xC3\xA9", 1}}, 2},  // 3 bytes before lower-casing
        {"", {}, 0},
    };
    for (const Case& c : cases) {
        TokenCorpusDoc doc = tokenize_corpus_text("p", c.text);
        EXPECT_EQ(as_map(doc.terms), c.terms) << c.text;
        EXPECT_EQ(doc.len, c.len) << c.text;
    }
}

// Counting only some terms gives the whole document's counts of those terms and its full length: terms of
// every length (past 63 bytes too), and tokens whose lower-case form has another length (the Kelvin sign,
// a dotted capital I) or that only lower-case to a term.
TEST(TokenCorpusText, KeptTermsCountAsTheWholeDocument) {
    // 63 and 64 bytes sit on either side of the length boundary named above; 70 and 100 lie well
    // past it. long_a + "A" lower-cases to 71 letters, so it shares a 70-byte prefix with the kept
    // term long_a and must still not be counted as it.
    const std::string long_a(70, 'a'), long_b(100, 'b'), at_63(63, 'c'), at_64(64, 'c');
    const std::vector<std::string> words = {
        "abc", "ABC", "abcd", "x_1", "X_1", "render_table", "Render_Table", long_a, long_a + "A", long_b,
        at_63, at_64, "\xE2\x84\xAA" "elvin",  // KELVIN SIGN + "elvin": lower-cases to "kelvin", one byte shorter
        "kelvin", "\xC4\xB0" "dx", "i\xCC\x87" "dx", "z\xC3\xA9" "cole", "Z\xC3\x89" "COLE", "zz",
    };
    const std::vector<StringSet> term_sets = {
        {"abc", "x_1"},
        {"kelvin", "render_table"},
        {long_a, at_64},
        {at_63, "i\xCC\x87" "dx", "z\xC3\xA9" "cole"},
        {},
    };
    // The fixed seed makes the same texts in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // n runs from 0 to 39; zero gives the empty text, which must yield length 0 and no terms
        // for each term set.
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + (rng() % 3 == 0 ? "\n" : " ");
        const TokenCorpusDoc whole = tokenize_corpus_text("p", text);
        for (const StringSet& terms : term_sets) {
            const TokenCorpusDoc kept = tokenize_corpus_text("p", text, terms);
            EXPECT_EQ(kept.len, whole.len) << text;
            // The expected counts are the full count filtered by the term set. A kept term that
            // the text lacks has to be absent, not present with a zero, and the empty set must
            // give no terms while len still covers the whole text.
            std::map<std::string, uint32_t> expected;
            for (const auto& [term, count] : whole.terms)
                if (terms.contains(term)) expected.emplace(term, count);
            EXPECT_EQ(as_map(kept.terms), expected) << text;
        }
    }
}

// A name counted as written counts the tokens spelled exactly so, beside its lower-cased term, which
// counts every spelling; the document's other counts and its length stay as they were.
TEST(TokenCorpusText, NamesAsWrittenCountTheirExactSpelling) {
    // Besides the three spellings of helper, the list holds near misses: a longer name, one that
    // ends in helper, and the prefixes hel and He. A search for the bytes alone would count these
    // too; only whole tokens may match.
    const std::vector<std::string> words = {"helper", "Helper", "HELPER", "helpers", "xhelper", "z\xC3\xA9" "cole",
                                            "Z\xC3\x89" "COLE", "Zécole", "abc", "hel", "He"};
    const std::vector<std::vector<std::string>> name_sets = {
        {"helper"}, {"Helper", "abc"}, {"HELPER", "Z\xC3\x89" "COLE"}, {"Zécole"}};
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + (rng() % 4 == 0 ? "(x);\n" : " ");
        for (const std::vector<std::string>& names : name_sets) {
            StringSet terms{"abc"};
            // Each name adds two terms, its lower-case form and its exact form. For the name
            // Helper and the text "Helper helper HELPER" the first counts 3 and the second 1.
            for (const std::string& name : names) terms.insert({unicode_lower(name), exact_corpus_term(name)});
            const TokenCorpusDoc doc = tokenize_corpus_text("p", text, terms);
            // The baseline drops the exact terms by their leading "=", a character no identifier
            // contains, so an exact term cannot collide with a lower-cased one.
            StringSet plain;
            for (const std::string& t : terms)
                if (!t.starts_with("=")) plain.insert(t);
            const TokenCorpusDoc lowered = tokenize_corpus_text("p", text, plain);
            EXPECT_EQ(doc.len, lowered.len) << text;
            // at() throws on a missing key, so a lower-cased term lost because an exact term was
            // asked for fails the test as well as a wrong count does.
            for (const auto& [term, count] : lowered.terms) EXPECT_EQ(doc.terms.at(term), count) << text;
            for (const std::string& name : names) {
                // A second count, made by comparing the raw tokens with the name before any
                // lower-casing, stands as the expected value. A name that does not occur has no
                // entry in terms, and the check below reads that as 0.
                uint32_t written = 0;
                for_each_identifier(text, 1, [&](std::string_view token) { written += token == name ? 1 : 0; });
                const auto it = doc.terms.find(exact_corpus_term(name));
                EXPECT_EQ(it == doc.terms.end() ? 0u : it->second, written) << name << " in " << text;
            }
        }
    }
}

// A text of several slices: lines of every length (one far longer than a slice, with no break in it), names
// that run across where a slice would end by its length, non-ASCII names. The counts are those of one scan
// of the whole text, with every term and with some kept.
TEST(TokenCorpusText, ALargeTextCountedBySlicesCountsAsOneScan) {
    const std::vector<std::string> words = {"alpha", "Beta_2", "z\xC3\xA9" "cole", "Z\xC3\x89" "COLE", "\xE2\x84\xAA" "elvin",
                                            "kelvin", "ab", "x", "render_table", "\xC3\x84" "bc", "9lives"};
    std::mt19937 rng(5);
    std::string text;
    // 256 KiB is 262144 bytes. The loop below ends at 262141 bytes or at most 12 bytes later,
    // since the longest word with its separator takes 13, so the 68-byte name that follows lies
    // right at that mark.
    const size_t slice = size_t{256} << 10;
    while (text.size() < slice - 3) text += words[rng() % words.size()] + (rng() % 5 == 0 ? "\n" : " ");
    text += "a_name_across_the_slice_end_" + std::string(40, 'q') + "\n";
    for (size_t i = 0; i < 40000; ++i) text += words[rng() % words.size()] + " ";  // one line of ~300 KB
    text += "\n";
    while (text.size() < 5 * slice / 2) text += words[rng() % words.size()] + (rng() % 7 == 0 ? "\n" : "\t");
    // The text ends inside a token, with no separator after it, so the last slice has to count a
    // name that only the end of the text closes.
    text += "last_name_without_a_break";

    // The reference counts come from a single pass over the text with the corpus's own minimum
    // length, so they do not depend on where the slices fall.
    std::map<std::string, uint32_t> every;
    uint32_t len = 0;
    for (const std::string& token : identifier_tokens(text, corpus_min_term_len())) {
        ++every[token];
        ++len;
    }
    const TokenCorpusDoc whole = tokenize_corpus_text("p", text);
    EXPECT_EQ(as_map(whole.terms), every);
    EXPECT_EQ(whole.len, len);
    const StringSet terms{"alpha", "kelvin", "z\xC3\xA9" "cole", "last_name_without_a_break",
                          "a_name_across_the_slice_end_" + std::string(40, 'q')};
    std::map<std::string, uint32_t> kept_counts;
    for (const auto& [term, count] : every)
        if (terms.contains(term)) kept_counts.emplace(term, count);
    // Proves that each kept term really occurs in the generated text. Without it a changed seed or
    // word list could leave a term out and the comparison below would pass without testing it.
    ASSERT_EQ(kept_counts.size(), terms.size());
    const TokenCorpusDoc kept = tokenize_corpus_text("p", text, terms);
    EXPECT_EQ(as_map(kept.terms), kept_counts);
    EXPECT_EQ(kept.len, len);
}

// A large text asks between its slices and stops when told, with no document; a text of one slice never asks.
TEST(TokenCorpusText, ALargeTextStopsBetweenSlicesWhenTheRunStops) {
    // The line is 24 bytes and holds each name once, so the size of a text divided by 24 gives the
    // expected count of counted_name.
    const std::string line = "counted_name other_name\n";
    std::string large;
    while (large.size() < (size_t{2} << 20)) large += line;
    const StringSet terms{"counted_name"};
    // A null set asks for all terms and a non-null one for only those it holds, so both ways of
    // counting are checked for stopping. The cast gives both list elements the same type, which
    // the braced list in the loop needs.
    for (const StringSet* kept : {static_cast<const StringSet*>(nullptr), &terms}) {
        size_t asked = 0;
        // Answers true once and false the second time. Exactly two calls show that the count ends
        // at the first refusal, and the empty result shows that a partial count is not handed out
        // as a document.
        const auto stop_at_second = [&] { return ++asked < 2; };
        EXPECT_FALSE(tokenize_corpus_text_while("p", large, kept, stop_at_second).has_value());
        EXPECT_EQ(asked, 2u);

        asked = 0;
        const std::optional<TokenCorpusDoc> all = tokenize_corpus_text_while("p", large, kept, [&] {
            ++asked;
            return true;
        });
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all->terms.at("counted_name"), large.size() / line.size());
        // With slices of 256 KiB a text of 2 MiB makes at least 8, and so at least 7 pauses
        // between them at which to ask.
        EXPECT_GE(asked, 7u);

        asked = 0;
        // 200 lines make 4800 bytes, far less than one slice. The callback would refuse if it were
        // called, so getting a document proves it was not.
        const std::string small = large.substr(0, 200 * line.size());
        const std::optional<TokenCorpusDoc> one = tokenize_corpus_text_while("p", small, kept, [&] {
            ++asked;
            return false;
        });
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->terms.at("counted_name"), 200u);
        EXPECT_EQ(asked, 0u);
    }
}

// The exact bytes matter because other tests compare whole cache files with such strings, and two
// processes writing the same counts must produce the same file.
TEST(TokenCorpusEntry, StoredBytesAndRoundTrip) {
    TokenCorpusDoc doc = tokenize_corpus_text("p", "alpha beta alpha");
    const std::string json = stored_doc_json(doc.terms, doc.len);
    EXPECT_EQ(json, R"({"len":3,"terms":[["alpha",2],["beta",1]]})");
    EXPECT_EQ(stored_doc_json({}, 0), R"({"len":0,"terms":[]})");
    // Terms are written in byte order, whatever order the map holds them in: a, ab, b, then the
    // accented word, whose first byte 0xC3 is above ASCII.
    StringMap<uint32_t> sorted{{"b", 1}, {"ab", 2}, {"a", 3}, {"\xC3\xA9t\xC3\xA9", 1}};
    EXPECT_EQ(stored_doc_json(sorted, 7), "{\"len\":7,\"terms\":[[\"a\",3],[\"ab\",2],[\"b\",1],[\"\xC3\xA9t\xC3\xA9\",1]]}");

    // Reading back gives the terms as a list of pairs in stored order rather than as a map.
    auto back = parse_stored_doc(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->len, 3u);
    EXPECT_EQ(back->terms, (std::vector<std::pair<std::string, uint32_t>>{{"alpha", 2}, {"beta", 1}}));
}

TEST(TokenCorpusEntry, ReaderAcceptsTheFormatAndNothingElse) {
    // The reader takes the two fields in either order, skips unknown fields, allows surrounding
    // white space and also accepts a plain array of length and terms. 4294967295 is the largest
    // count that fits in 32 bits.
    const std::vector<std::string> good = {
        R"({"len":3,"terms":[["a",1]]})",
        R"({"terms":[["a",1]],"len":3})",
        R"( {"x":{"len":[1,{"y":2}]},"len":3,"z":null,"terms":[["a",1]],"w":"s"} )",
        R"([3,[["a",1]]])",
        R"({"len":4294967295,"terms":[["a",4294967295]]})",
        "{\"len\":0,\"terms\":[]}\n",
    };
    for (const std::string& g : good) EXPECT_TRUE(parse_stored_doc(g)) << g;
    auto doc = parse_stored_doc(R"([3,[["a",1],["b",2]]])");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->terms.size(), 2u);

    // A missing or repeated field, a count that is not a plain non-negative integer, 4294967296
    // (one past the 32-bit limit), a pair of the wrong shape, trailing text and a cut-off end are
    // each refused. Refusal is what makes the corpus count the file again, so a loosened reader
    // would let damaged counts through.
    const std::vector<std::string> bad = {
        "",
        R"({"len":3})",
        R"({"terms":[]})",
        R"({"len":3,"len":3,"terms":[]})",
        R"({"len":3,"terms":[],"terms":[]})",
        R"({"len":"3","terms":[]})",
        R"({"len":3.0,"terms":[]})",
        R"({"len":-1,"terms":[]})",
        R"({"len":4294967296,"terms":[]})",
        R"({"len":3,"terms":[["a",4294967296]]})",
        R"({"len":3,"terms":[["a"]]})",
        R"({"len":3,"terms":[["a",1,2]]})",
        R"({"len":3,"terms":[[1,"a"]]})",
        R"({"len":3,"terms":{}})",
        R"({"len":3,"terms":[]} x)",
        R"({"len":3,"terms":[]}{})",
        R"([3])",
        R"([3,[],4])",
        R"(3)",
        R"({"len":3,"terms":[])",
    };
    for (const std::string& b : bad) EXPECT_FALSE(parse_stored_doc(b)) << b;
}

// The first two hex digits name a directory and the rest the file in it. "ab" leaves nothing for
// the file name, and a character that is not a hex digit gives no path, which also keeps a slash
// in an id from adding a directory level.
TEST(TokenCorpusEntry, CachePathOfABlobId) {
    const fs::path dir = "/c";
    EXPECT_EQ(corpus_cache_path(dir, "ab"), std::nullopt);
    EXPECT_EQ(corpus_cache_path(dir, "abg1"), std::nullopt);
    EXPECT_EQ(corpus_cache_path(dir, "ab/c"), std::nullopt);
    EXPECT_EQ(corpus_cache_path(dir, "abc"), fs::path("/c/ab/c"));
    EXPECT_EQ(corpus_cache_path(dir, "ABCDEF12"), fs::path("/c/ab/cdef12")) << "ids are lower-cased";
}

// Surrounding spaces and a plus sign are accepted. Unset, empty, negative, non-numeric and
// overflowing values fall back to 536870912 bytes (512 MiB), while 0 is a valid setting and stays
// 0.
TEST(TokenCorpusEntry, MaxBytesKnob) {
    const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
        {std::nullopt, 536870912}, {" 1024 ", 1024}, {"+2048", 2048}, {"-5", 536870912},
        {"lots", 536870912},       {"", 536870912},  {"0", 0},        {"99999999999999999999999", 536870912},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("QUARVEL_TOKEN_CACHE_MAX_BYTES", value);
        EXPECT_EQ(token_cache_max_bytes(), expected) << value.value_or("(unset)");
    }
}

// The bases are tried in order: the program's own variable, XDG_CACHE_HOME, then HOME. An empty or
// relative value counts as unset and passes the choice on. The own directory gets only the v2-l3
// level, whereas the shared bases also get quarvel/token-cache; with no usable base there is no
// cache directory at all.
TEST(TokenCorpusCacheDir, EnvironmentChoosesTheBase) {
    struct Case {
        std::optional<std::string> own, xdg, home;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/own", "/xdg", "/home", "/own/v2-l3"},
        {"", "/xdg", "/home", "/xdg/quarvel/token-cache/v2-l3"},
        {"relative", "/xdg", "/home", "/xdg/quarvel/token-cache/v2-l3"},
        {std::nullopt, "", "/home", "/home/.cache/quarvel/token-cache/v2-l3"},
        {std::nullopt, "rel", "/home", "/home/.cache/quarvel/token-cache/v2-l3"},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv a("QUARVEL_TOKEN_CACHE_DIR", c.own), b("XDG_CACHE_HOME", c.xdg), h("HOME", c.home);
        auto dir = token_cache_dir_from_env();
        EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
    }
}

TEST(TokenCorpusCacheDir, CreatedPrivateAndRefusedWhenALink) {
    TempDir tmp;
    {
        // The inner block ends this setting before the second half of the test points the variable
        // at another directory.
        ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", (tmp.path() / "a" / "b").string());
        auto dir = resolve_token_cache_dir();
        ASSERT_TRUE(dir);
        EXPECT_EQ(*dir, tmp.path() / "a" / "b" / "v2-l3");
        EXPECT_EQ(mode_of(*dir), 0700u);
        // The parent did not exist either, so directories created on the way must be as private as
        // the last one.
        EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    }
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directories(tmp.path() / "c");
    // The link leads to an existing directory, so only a check of the last path component itself
    // can refuse it; following the link would put entries in a place the setting does not name.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "c" / "v2-l3");
    ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", (tmp.path() / "c").string());
    EXPECT_EQ(resolve_token_cache_dir(), std::nullopt);
}

// ---- the corpus on a repository -------------------------------------------------------------------

class TokenCorpusRepo : public ::testing::Test {
protected:
    // Points the cache at a temporary directory and clears the size limit, so neither the user's
    // real cache nor their settings affect a test. a.py and same.py get equal content on purpose:
    // git gives them one blob id, hence one cache entry.
    void SetUp() override {
        own_ = std::make_unique<ScopedEnv>("QUARVEL_TOKEN_CACHE_DIR", cache_.path().string());
        max_ = std::make_unique<ScopedEnv>("QUARVEL_TOKEN_CACHE_MAX_BYTES", std::nullopt);
        run_ = request_for_timeout(300);
        init_repo(root());
        write_file(root() / "a.py", "alpha beta alpha\n");
        write_file(root() / "b.py", "gamma\n");
        write_file(root() / "same.py", "alpha beta alpha\n");
        write_file(root() / "empty.py", "");
        commit_all(root(), "one");
    }

    const fs::path& root() const { return repo_.path(); }
    fs::path cache_dir() const { return cache_.path() / "v2-l3"; }
    std::string path(const std::string& rel) const { return (root() / rel).string(); }
    // Dereferences without a check, which holds because a full blob id from HEAD always has a
    // cache path. For a file that is only staged, build the path from its index id instead.
    fs::path entry(const std::string& rel) const { return *corpus_cache_path(cache_dir(), blob_id(root(), rel)); }

    // Turns relative names into absolute paths, the form in which documents report theirs. source
    // stays unset, so the corpus reads the working tree unless the test assigns a revision source.
    std::unique_ptr<DiscoveryContext> context(std::vector<std::string> candidates, std::vector<std::string> changed = {}) {
        auto ctx = std::make_unique<DiscoveryContext>();
        ctx->root = root().string();
        ctx->run = run_;
        for (auto& c : candidates) ctx->candidates.push_back(path(c));
        for (auto& c : changed) ctx->changed.push_back(path(c));
        return ctx;
    }

    // Members are destroyed in reverse order, so the environment settings go before the
    // directories they point to are removed.
    TempDir repo_, cache_;
    std::unique_ptr<ScopedEnv> own_, max_;
    RequestPtr run_;
};

TEST_F(TokenCorpusRepo, EntriesWrittenPrivateAndReadBack) {
    auto ctx = context({"a.py", "b.py", "same.py", "empty.py"});
    const auto& docs = ctx->token_corpus();
    // Even the empty file gets a document, with length 0, and the documents come in candidate
    // order, which the indexes below rely on.
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[0].path, path("a.py"));
    EXPECT_EQ(as_map(docs[0].terms), (std::map<std::string, uint32_t>{{"alpha", 2}, {"beta", 1}}));
    EXPECT_EQ(docs[3].len, 0u);

    EXPECT_EQ(read_file(entry("a.py")), R"({"len":3,"terms":[["alpha",2],["beta",1]]})");
    EXPECT_EQ(read_file(entry("empty.py")), R"({"len":0,"terms":[]})");
    EXPECT_EQ(entry("a.py"), entry("same.py")) << "one entry per content";
    EXPECT_EQ(files_under(cache_dir()).size(), 3u) << "no temporary file left behind";
    EXPECT_EQ(mode_of(entry("a.py")), 0600u);
    EXPECT_EQ(mode_of(entry("a.py").parent_path()), 0700u);
    EXPECT_EQ(mode_of(cache_dir()), 0700u);

    // A second build reads the entry instead of the file: an entry edited by hand shows through.
    write_file(entry("b.py"), R"({"len":9,"terms":[["cached",9]]})");
    auto again = context({"a.py", "b.py"});
    const auto& docs2 = again->token_corpus();
    ASSERT_EQ(docs2.size(), 2u);
    EXPECT_EQ(as_map(docs2[1].terms), (std::map<std::string, uint32_t>{{"cached", 9}}));
    EXPECT_EQ(docs2[1].len, 9u);
}

TEST_F(TokenCorpusRepo, CorruptEntryIsRebuiltAndRewritten) {
    (void)context({"b.py"})->token_corpus();
    // The entry lacks its closing brace, so the reader refuses it although its counts are
    // readable. The build must then count b.py from its text and replace the entry.
    write_file(entry("b.py"), R"({"len":1,"terms":[["gamma",1]])");
    auto ctx = context({"b.py"});
    const auto& docs = ctx->token_corpus();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(as_map(docs[0].terms), (std::map<std::string, uint32_t>{{"gamma", 1}}));
    EXPECT_EQ(read_file(entry("b.py")), R"({"len":1,"terms":[["gamma",1]]})");
}

// An entry is filed under a blob id, so it may be written only when that id really names the bytes
// that were counted. For the edited file the index still names the old content, and the untracked
// file has no id.
TEST_F(TokenCorpusRepo, ModifiedUntrackedAndLinkedFilesAreNeverCached) {
    write_file(root() / "a.py", "delta\n");              // modified in the working tree
    write_file(root() / "new.py", "epsilon\n");          // untracked
    fs::create_symlink("b.py", root() / "link.py");
    write_file(root() / "staged.py", "zeta\n");
    sh(root(), "git add link.py staged.py");             // staged: the index names their content
    auto ctx = context({"a.py", "new.py", "link.py", "staged.py"});
    const auto& docs = ctx->token_corpus();
    ASSERT_TRUE(find_doc(docs, path("a.py")));
    EXPECT_EQ(as_map(find_doc(docs, path("a.py"))->terms), (std::map<std::string, uint32_t>{{"delta", 1}}));
    ASSERT_TRUE(find_doc(docs, path("new.py")));
    EXPECT_EQ(as_map(find_doc(docs, path("new.py"))->terms), (std::map<std::string, uint32_t>{{"epsilon", 1}}));
    // A leading colon asks for the id in the index, since staged.py is not in HEAD. Its entry is
    // the only one expected, which also shows that nothing was stored for the other three files.
    const std::string staged_id = trimmed(sh(root(), "git rev-parse :staged.py"));
    EXPECT_EQ(files_under(cache_dir()),
              (std::vector<std::string>{staged_id.substr(0, 2) + "/" + staged_id.substr(2)}));
}

TEST_F(TokenCorpusRepo, ChangedCandidateHasNoDocumentEvenWhenCached) {
    (void)context({"a.py"})->token_corpus();
    // The first build left an entry for a.py, so a missing document here can only come from the
    // list of changed files, which has to win over the cache.
    auto ctx = context({"a.py", "b.py"}, {"a.py"});
    const auto& docs = ctx->token_corpus();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].path, path("b.py"));
}

TEST_F(TokenCorpusRepo, RevisionSourceUsesTheTreeIds) {
    // The edit on disk must not show: with HEAD..HEAD as source the text and its id both come from
    // HEAD's tree. The count is therefore that of the committed text, and it may be stored under
    // the committed id.
    write_file(root() / "b.py", "changed on disk\n");
    auto ctx = context({"a.py", "b.py"});
    ctx->source = open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD"));
    {
        const auto& docs = ctx->token_corpus();
        ASSERT_EQ(docs.size(), 2u);
        EXPECT_EQ(as_map(docs[1].terms), (std::map<std::string, uint32_t>{{"gamma", 1}}));
    }
    EXPECT_EQ(read_file(entry("b.py")), R"({"len":1,"terms":[["gamma",1]]})");
}

// Entries are read back as complete documents. One that held only the kept terms would later give
// a full build too few terms, so counting for kept terms must leave the cache directory empty, for
// working files and for blobs alike.
TEST_F(TokenCorpusRepo, KeptTermsAreCountedWithoutTheCacheOnEveryRoad) {
    const StringSet kept{"alpha", "gamma"};
    auto working = context({"a.py", "b.py"});
    const auto docs = load_token_corpus(*working, &kept);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(as_map(docs[0].terms), (std::map<std::string, uint32_t>{{"alpha", 2}}));
    EXPECT_EQ(docs[0].len, 3u) << "len counts every token";

    auto revision = context({"a.py", "b.py"});
    revision->source = open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD"));
    const auto from_blobs = load_token_corpus(*revision, &kept);
    ASSERT_EQ(from_blobs.size(), 2u);
    EXPECT_EQ(as_map(from_blobs[0].terms), (std::map<std::string, uint32_t>{{"alpha", 2}}));
    EXPECT_EQ(from_blobs[0].len, 3u);
    EXPECT_EQ(as_map(from_blobs[1].terms), (std::map<std::string, uint32_t>{{"gamma", 1}}));
    EXPECT_TRUE(files_under(cache_dir()).empty()) << "no entry for a file or a blob counted for kept terms";
}

// Candidates of a revision of every kind the corpus meets: committed texts (one edited since in the working
// tree), a text that is not UTF-8, an empty one, a large one, an untracked file, a changed file and one whose
// text discovery already holds.
class RevisionCorpus : public TokenCorpusRepo {
protected:
    // alpha_3 is defined in the six files m3, m10, m17, m24, m31 and m38, and gamma_12 is used
    // only in m12, which gives discovery something to find. The last two writes come after the
    // commit on purpose: they make the working tree differ from the tree that is read.
    void SetUp() override {
        TokenCorpusRepo::SetUp();
        for (int i = 0; i < 40; ++i)
            write_file(root() / ("m" + std::to_string(i) + ".py"),
                       "def alpha_" + std::to_string(i % 7) + "(): return beta + gamma_" + std::to_string(i) + "\n");
        // The byte 0xE9 followed by an ASCII letter is not valid UTF-8, so this text must yield no
        // document.
        write_file(root() / "latin.py", std::string("alpha = '\xe9t\xe9'\n"));
        std::string large;
        for (int i = 0; i < 4000; ++i) large += "alpha beta gamma delta_" + std::to_string(i % 13) + "\n";
        write_file(root() / "large.py", large);
        write_file(root() / "edited.py", "alpha alpha\n");
        commit_all(root(), "two");
        write_file(root() / "edited.py", "gamma\n");
        write_file(root() / "untracked.py", "alpha\n");
    }

    // A value of 0 reads the blobs one by one; any other value sets how many bytes are read ahead
    // in a run. held.py exists neither on disk nor in the tree, so its text can come only from
    // candidate_texts. The query terms and the change text matter to the discovery test, not to
    // the corpus counts.
    std::unique_ptr<DiscoveryContext> revision(uint64_t read_ahead_bytes) {
        std::vector<std::string> names{"a.py", "b.py", "same.py", "empty.py", "latin.py", "large.py", "edited.py",
                                       "untracked.py", "held.py"};
        for (int i = 0; i < 40; ++i) names.push_back("m" + std::to_string(i) + ".py");
        auto ctx = context(names, {"b.py"});
        ctx->source = open_range_source(run_->stop, root().string(), std::string_view("HEAD..HEAD"));
        ctx->candidate_texts.insert_or_assign(path("held.py"), "gamma gamma gamma\n");
        ctx->query_terms = {"alpha_3", "gamma_12", "delta_5"};
        ctx->change_text = "+def alpha_3(): return gamma_12\n";
        ctx->corpus_read_ahead_bytes = read_ahead_bytes;
        return ctx;
    }

    using Doc = std::tuple<std::string, uint32_t, std::map<std::string, uint32_t>>;
    // Turns the documents into tuples that can be compared and printed. The order is kept, so
    // equality also demands that reading ahead returns the documents in the same sequence.
    static std::vector<Doc> comparable(const std::vector<TokenCorpusDoc>& docs) {
        std::vector<Doc> out;
        for (const TokenCorpusDoc& d : docs) out.emplace_back(d.path, d.len, as_map(d.terms));
        return out;
    }
};

TEST_F(RevisionCorpus, ReadAheadRunsGiveTheDocumentsOfReadsOneByOne) {
    const StringSet kept{"alpha", "gamma", "alpha_3", "delta_5"};
    const auto one_by_one = comparable(load_token_corpus(*revision(0), &kept));
    // The revision's texts: the committed one of an edited file, nothing for a file the tree does not hold,
    // for a text that is not UTF-8 or for a changed file; a text discovery holds stands for its file.
    ASSERT_EQ(one_by_one.size(), 46u);
    const auto doc = [&](const std::string& rel) -> const Doc* {
        for (const Doc& d : one_by_one)
            if (std::get<0>(d) == path(rel)) return &d;
        return nullptr;
    };
    ASSERT_TRUE(doc("edited.py"));
    EXPECT_EQ(std::get<2>(*doc("edited.py")), (std::map<std::string, uint32_t>{{"alpha", 2}}));
    EXPECT_FALSE(doc("untracked.py"));
    EXPECT_FALSE(doc("latin.py"));
    EXPECT_FALSE(doc("b.py"));
    ASSERT_TRUE(doc("held.py"));
    EXPECT_EQ(std::get<2>(*doc("held.py")), (std::map<std::string, uint32_t>{{"gamma", 3}}));
    ASSERT_TRUE(doc("large.py"));
    // 4000 lines of 4 tokens make 16000: the length counts delta_0 and its like too, although they
    // are not among the kept terms.
    EXPECT_EQ(std::get<1>(*doc("large.py")), 16000u);

    // One blob a run, a few blobs a run, the large file alone, everything in one run, the default.
    for (uint64_t bytes : {uint64_t{1}, uint64_t{100}, uint64_t{20000}, uint64_t{1} << 30, CORPUS_READ_AHEAD_BYTES}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(comparable(load_token_corpus(*revision(bytes), &kept)), one_by_one);
    }
    EXPECT_TRUE(files_under(cache_dir()).empty());
}

// A read ahead whose child could not be fed its ids (a failed allocation on the feeding thread) leaves its
// files to the reads one by one.
TEST_F(RevisionCorpus, AReadAheadThatFailsLeavesItsFilesToTheReadsOneByOne) {
    const StringSet kept{"alpha", "gamma", "alpha_3", "delta_5"};
    const auto one_by_one = comparable(load_token_corpus(*revision(0), &kept));
    // The switch is global to the process, so the reference documents are loaded before it is set,
    // and it goes back to 0 right after the load; left on, it would break the feeds of later
    // tests.
    git::fail_stdin_feeds_for_tests(1000);
    const auto ahead = comparable(load_token_corpus(*revision(100), &kept));
    git::fail_stdin_feeds_for_tests(0);
    EXPECT_EQ(ahead, one_by_one);
}

TEST_F(RevisionCorpus, DiscoveryFindsTheSameFilesReadingAheadOrNot) {
    const TaggedDiscovery one_by_one = discovery_strategies_for(5, true).discover_tagged(*revision(0));
    // Guards against a hollow pass, since two empty results would compare equal below.
    ASSERT_FALSE(one_by_one.paths.empty());
    for (uint64_t bytes : {uint64_t{1}, uint64_t{100}, CORPUS_READ_AHEAD_BYTES}) {
        SCOPED_TRACE(bytes);
        const TaggedDiscovery ahead = discovery_strategies_for(5, true).discover_tagged(*revision(bytes));
        EXPECT_EQ(ahead.paths, one_by_one.paths);
        EXPECT_EQ(ahead.tagged, one_by_one.tagged);
    }
}

TEST_F(RevisionCorpus, CountsOfBlobsReadAheadAnswerTheNextRequest) {
    // The store outlives a single test, so counts left by an earlier one could make the first
    // request's known count differ from 0.
    file_facts::store_detail::clear();
    const StringSet kept{"alpha", "gamma", "delta_5"};
    // Order matters here: known is taken before the load, so it counts only what earlier requests
    // left behind. The load then adds its counts through corpus_facts, and settle() comes last so
    // that the next request can find them.
    const auto request = [&](uint64_t read_ahead_bytes, uint64_t& known) {
        auto ctx = revision(read_ahead_bytes);
        auto facts = file_facts::RunFacts::gather(root().string(), ctx->source, ctx->candidates,
                                                  PathSet(ctx->changed), run_.get());
        known = 0;
        for (char k : facts->corpus_docs(ctx->candidates, &kept, stop_of(run_)).known) known += k ? 1 : 0;
        ctx->corpus_facts = facts;
        auto docs = comparable(load_token_corpus(*ctx, &kept));
        facts->settle();
        return docs;
    };
    uint64_t known = 0;
    const auto first = request(CORPUS_READ_AHEAD_BYTES, known);
    EXPECT_EQ(known, 0u);
    // Every document counted from a blob of the tree is known by its id; the held text is counted again.
    EXPECT_EQ(request(0, known), first);
    // 45 of the 46 documents come from blobs. The remaining one is held.py, whose text has no id
    // in the tree to be known by.
    EXPECT_EQ(known, first.size() - 1);
    file_facts::store_detail::clear();
}

// A repository whose git answers a blob's id with other bytes (a replacement here; a forged loose object does
// the same) keeps what it counted of them under their own id: no cache entry and no counts under the id it
// gave, which another repository holding the real blob would find.
TEST_F(RevisionCorpus, CountsOfOtherBytesGivenForAnIdAreKeptUnderTheirOwnId) {
    const std::string id = blob_id(root(), "a.py");
    // hash-object -w stores the blob without adding it to a commit or the index. After the replace
    // below, git answers a request for a.py's id with these bytes, so id and content no longer
    // agree.
    const std::string other = trimmed(sh(root(), "printf 'delta delta\\n' | git hash-object -w --stdin"));
    sh(root(), "git replace " + id + " " + other);
    const auto facts_of = [](const std::string& hex) {
        return file_facts::current_generation()->find(*file_facts::blob_key_from_hex(hex));
    };

    // The corpus of every term writes cache entries.
    auto every = revision(0);
    // A null set asks for all terms, the mode that writes cache entries. The document follows the
    // bytes git gave, delta twice, and the entry must be filed under the id of those bytes.
    const auto docs = load_token_corpus(*every, nullptr);
    ASSERT_TRUE(find_doc(docs, path("a.py")));
    EXPECT_EQ(as_map(find_doc(docs, path("a.py"))->terms), (std::map<std::string, uint32_t>{{"delta", 2}}));
    EXPECT_FALSE(fs::exists(*corpus_cache_path(cache_dir(), id)));
    EXPECT_TRUE(fs::exists(*corpus_cache_path(cache_dir(), other)));

    // Counts for kept terms, read one by one and read ahead, go to the facts.
    const StringSet kept{"alpha", "delta"};
    for (uint64_t read_ahead : {uint64_t{0}, CORPUS_READ_AHEAD_BYTES}) {
        SCOPED_TRACE(read_ahead);
        // Cleared in each round, so the read-ahead round cannot pass on counts that the one-by-one
        // round left in the store.
        file_facts::store_detail::clear();
        auto ctx = revision(read_ahead);
        auto facts = file_facts::RunFacts::gather(root().string(), ctx->source, ctx->candidates,
                                                  PathSet(ctx->changed), run_.get());
        ctx->corpus_facts = facts;
        (void)load_token_corpus(*ctx, &kept);
        facts->settle();
        EXPECT_EQ(facts_of(id), nullptr);
        EXPECT_NE(facts_of(other), nullptr);
    }
    file_facts::store_detail::clear();
}

TEST_F(RevisionCorpus, StoppedRunReadsNoFurther) {
    const StringSet kept{"alpha"};
    // The run is cancelled before the load starts, so no document may come back, and the run has
    // to record that discovery was cut short; otherwise an empty corpus would look like a complete
    // answer.
    run_->stop.cancel_state()->cancel();
    EXPECT_TRUE(load_token_corpus(*revision(100), &kept).empty());
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::DiscoveryTruncated));
}

TEST_F(TokenCorpusRepo, NoCacheWithoutABase) {
    // SetUp had set the first variable, so it is unset again along with the other two bases.
    // Having no cache directory must cost only the caching: the document is still counted from the
    // file.
    ScopedEnv own("QUARVEL_TOKEN_CACHE_DIR", std::nullopt), xdg("XDG_CACHE_HOME", std::nullopt),
        home("HOME", std::nullopt);
    auto ctx = context({"a.py"});
    EXPECT_EQ(ctx->token_corpus().size(), 1u);
    EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(TokenCorpusRepo, CancelledRunStopsTheBuild) {
    run_->stop.cancel_state()->cancel();
    auto ctx = context({"a.py", "b.py"});
    EXPECT_TRUE(ctx->token_corpus().empty());
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::Cancelled));
    EXPECT_TRUE(run_->stop.has_reason(LimitReason::DiscoveryTruncated));
}

// ---- two processes writing one cache ------------------------------------------------------------

constexpr int SHARED_ENTRIES = 200;

// Two hex digits and 38 decimal ones make 40 characters, the length of a SHA-1 id, and decimal
// digits are valid hex. For i = 10 the id is 0a followed by 10 padded with zeros to 38 digits. The
// buffer of 48 leaves room for the final zero byte.
std::string shared_id(int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02x%038d", i % 256, i);
    return buf;
}
// The content depends on i alone, so both processes write equal bytes and a reader can tell a
// complete entry whichever process wrote it. For i = 3 it is
// {"len":5,"terms":[["shared",1],["term3",4]]}.
std::string shared_json(int i) {
    StringMap<uint32_t> terms{{"term" + std::to_string(i), static_cast<uint32_t>(i + 1)}, {"shared", 1}};
    return stored_doc_json(terms, static_cast<uint32_t>(i + 2));
}

// Runs only as the child of CacheWrittenByTwoProcessesAtOnce: writes every entry, reading each one back.
TEST(TokenCorpusConcurrentWorker, WriteEntries) {
    const char* dir = std::getenv("QV_CORPUS_WORKER_DIR");
    // In an ordinary run the variable is unset and the test skips itself; the parent test sets it
    // for its children.
    if (!dir) GTEST_SKIP() << "helper process only";
    // Later rounds write over entries that already exist, so replacing a file is tried under
    // contention as well as creating one.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < SHARED_ENTRIES; ++i) {
            const fs::path e = *corpus_cache_path(dir, shared_id(i));
            ASSERT_TRUE(util::write_cache_entry(e, shared_json(i)));
            // The other process may be replacing this very entry at the moment it is read. The
            // comparison holds only if a new entry takes the old one's place in a single step.
            const std::string seen = read_file(e);
            ASSERT_EQ(seen, shared_json(i)) << "an entry is absent or complete, never partial";
        }
    }
}

TEST(TokenCorpusConcurrent, CacheWrittenByTwoProcessesAtOnce) {
    TempDir cache;
    const std::string worker = "QV_CORPUS_WORKER_DIR=" + git::testing::shell_quote(cache.str()) + " " +
                               git::testing::this_program_running("TokenCorpusConcurrentWorker.WriteEntries") +
                               " >/dev/null";
    // Both workers run in the background at once. Waiting for each by its process id passes on
    // that worker's exit status, so a failed check in either child makes the command fail; a bare
    // wait would hide it.
    sh(cache.path(), worker + " & a=$!; " + worker + " & b=$!; wait $a && wait $b");
    std::vector<std::string> files = files_under(cache.path());
    // Both processes write the same 200 ids, so the files must not double, and a leftover
    // temporary file would raise the number.
    ASSERT_EQ(files.size(), static_cast<size_t>(SHARED_ENTRIES)) << "no temporary file left behind";
    for (int i = 0; i < SHARED_ENTRIES; ++i) {
        const fs::path e = *corpus_cache_path(cache.path(), shared_id(i));
        EXPECT_EQ(read_file(e), shared_json(i));
        EXPECT_EQ(mode_of(e), 0600u);
    }
}

}  // namespace
}  // namespace token_corpus_test
}  // namespace quarvel
