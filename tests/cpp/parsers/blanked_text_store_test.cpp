/*
 * Tests how blanked texts are kept on disk as runs, the stretches of a text that were turned into
 * spaces, and laid over the same text later. The first tests take the layers one at a time: runs
 * against texts, then runs encoded into a sealed pack. The fixture tests then go through
 * BlankedTextPack, which reads a repository's pack, blanks a text and saves. They share a cache
 * directory set through the environment and an in-memory cache, which must be cleared to imitate a
 * new process.
 */
#include "parsers/blanked_text_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parsers/comment_blanking.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/build_identity.hpp"

namespace quarvel {
namespace blanked_text_store_test {
namespace {

namespace fs = std::filesystem;
using git::testing::read_file;
using git::testing::TempDir;
using git::testing::write_file;
using quarvel::testing::ScopedEnv;
namespace store = blanked_store_detail;

// Neither path is created on disk: the root only selects the pack, the extension of the Java path
// selects the grammar, and the text is passed in directly.
constexpr std::string_view ROOT = "/repo/shop";
constexpr std::string_view JAVA_PATH = "/repo/shop/src/Shop.java";
const std::string JAVA_TEXT =
    "  // the price list\n"
    "  public int price(String name) {\n"
    "    /* look it up */ return lookup(\"a // b\", name) + 'x';\n"
    "  }\n";

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A directory that does not exist sets the error code and gives an empty list, so callers need
    // not check for it first.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

uint64_t bytes_under(const fs::path& dir) {
    uint64_t n = 0;
    for (const fs::path& p : files_under(dir)) n += fs::file_size(p);
    return n;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would not be reported with the mode of its
    // target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

BlankedRuns runs(uint32_t length, std::vector<std::pair<uint32_t, uint32_t>> list) {
    return BlankedRuns{length, std::move(list)};
}

TEST(BlankedRunsTest, RoundTripOfTextsWithAndWithoutTurnedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain code\n", "plain code\n"},
        {"a /* c */ b\n", "a         b\n"},
        {"// all\n", "      \n"},
        {"x\"s\"\n\"t\"", "x   \n   "},
    };
    for (const auto& [text, blanked] : cases) {
        // Line breaks are kept, so a blanked stretch that crosses one becomes separate runs, as in
        // the last case.
        const auto r = store::runs_of(text, blanked);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(store::apply_runs(*r, text), blanked) << text;
    }
    EXPECT_FALSE(store::runs_of("a /* c */ b\n", "a /* c */ b")) << "another length";
    EXPECT_FALSE(store::runs_of("a /* c */ b\n", "a _______ b\n")) << "a byte turned into other than a space";
}

TEST(BlankedRunsTest, RunsThatDoNotFitTheTextAreNotLaidOverIt) {
    const std::string text = "a /* c */ b\n";
    EXPECT_EQ(store::apply_runs(runs(12, {{2, 7}}), text), "a         b\n");
    // In turn: a text length that differs, a run past the end (2 + 11 is 13, over 12), an empty
    // run, two runs that touch at 5 and should have been one, and runs out of order.
    for (const BlankedRuns& r : {runs(13, {{2, 7}}), runs(12, {{2, 11}}), runs(12, {{2, 0}}),
                                 runs(12, {{2, 3}, {5, 2}}), runs(12, {{4, 3}, {2, 1}})})
        EXPECT_FALSE(store::apply_runs(r, text));
}

TEST(BlankedPackTest, RoundTripAndDamagedOrForeignPacks) {
    const util::CacheKey key = store::pack_key(ROOT);
    // The entries include a text without runs and the same text under two grammars, which must
    // remain separate entries.
    const store::Entries entries = {{store::text_key("java", "a"), runs(12, {{2, 7}})},
                                     {store::text_key("java", "b"), runs(0, {})},
                                     {store::text_key("kotlin", "a"), runs(9, {{0, 1}, {3, 6}})}};
    const std::string bytes = store::encode_pack(key, entries);
    const auto back = store::decode_pack(bytes, key);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].first, entries[i].first);
        EXPECT_EQ((*back)[i].second.text_length, entries[i].second.text_length);
        EXPECT_EQ((*back)[i].second.runs, entries[i].second.runs);
    }
    // Flipping one bit in any byte, header and seal included, must make the whole pack unusable
    // rather than lose a single entry.
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(store::decode_pack(damaged, key)) << "byte " << i;
    }
    EXPECT_FALSE(store::decode_pack(bytes.substr(0, bytes.size() - 3), key));
    EXPECT_FALSE(store::decode_pack(bytes, store::pack_key("/repo/other"))) << "another repository's pack";
    EXPECT_NE(store::text_key("java", "a"), store::text_key("kotlin", "a"));

    // Well sealed, but with runs that cannot be: not used.
    const auto sealed = [&](std::vector<uint32_t> fields) {
        // Sealing with the right magic and key leaves the run checks as the only reason to refuse
        // the pack.
        util::SealedEntryWriter w(store::PACK_MAGIC, key);
        w.u32(1);
        const util::CacheKey k = store::text_key("java", "a");
        w.text(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
        for (uint32_t v : fields) w.u32(v);
        return std::move(w).seal();
    };
    // This control shows that the helper writes the real layout: text length, run count, then the
    // numbers of each run. Without it, the refusals below could come from a wrong layout.
    EXPECT_TRUE(store::decode_pack(sealed({12, 1, 2, 7}), key)) << "the entry as written";
    // Besides runs that do not fit, these have a count of two with one run present, a field left
    // over at the end, and a count far larger than the bytes that follow.
    for (const std::vector<uint32_t>& fields : std::vector<std::vector<uint32_t>>{
             {12, 1, 2, 11}, {12, 1, 2, 0}, {12, 2, 2, 3, 0, 2}, {12, 2, 2, 3}, {12, 1, 2, 7, 9},
             {12, 0xFFFFFFFF, 2, 7}})
        EXPECT_FALSE(store::decode_pack(sealed(fields), key)) << fields[1] << " " << fields[3];
}

class BlankedTextPackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the environment is changed, and TearDown still runs
        // afterwards, so it must not rely on own_ being set.
        if (!util::engine_build_id()) GTEST_SKIP() << "a build without a build id keeps nothing on disk";
        own_ = std::make_unique<ScopedEnv>("QUARVEL_TOKEN_CACHE_DIR", cache_.str());
        clear_blanked_text_cache();
    }
    void TearDown() override {
        clear_blanked_text_cache();
        // The budget outlives a single test, so the small one set by the trimming test has to be
        // undone here.
        store::set_disk_budget(store::DISK_BUDGET_BYTES);
    }
    [[nodiscard]] fs::path dir() const { return cache_.path() / store::DIR_NAME; }
    [[nodiscard]] fs::path pack_file(std::string_view root = ROOT) const { return util::repository_pack_path(dir(), root); }

    // What one request blanks: the text through a pack read now, then the pack saved.
    static std::string request(std::string_view root, uint64_t* found = nullptr) {
        BlankedTextPack pack(root);
        const auto out = pack.blanked(JAVA_PATH, JAVA_TEXT);
        // The result has two layers, an optional and a pointer inside it, and both are checked
        // before the text is read.
        EXPECT_TRUE(out && *out);
        pack.save();
        if (found) *found = pack.found();
        return out && *out ? **out : std::string();
    }

    // Declared before own_ so that it is destroyed after it: the variable is restored while the
    // directory still exists.
    TempDir cache_;
    std::unique_ptr<ScopedEnv> own_;
};

TEST_F(BlankedTextPackTest, ANewProcessFindsTheRequestsTextsInThePack) {
    uint64_t found = 0;
    const std::string fresh = request(ROOT, &found);
    EXPECT_EQ(found, 0u);
    EXPECT_NE(fresh, JAVA_TEXT) << "the text has comments and literals";
    EXPECT_EQ(fresh, **comment_blanked_text(JAVA_PATH, JAVA_TEXT));
    ASSERT_EQ(files_under(dir()), std::vector<fs::path>{pack_file()});
    // Folder and pack are open to their owner only, since they are derived from source text.
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(pack_file()), 0600u);

    clear_blanked_text_cache();  // what a new process on the same cache finds
    const std::string kept = read_file(pack_file());
    EXPECT_EQ(request(ROOT, &found), fresh);
    EXPECT_EQ(found, 1u);
    // A text found in the pack does not enter the in-memory cache. A size of 0 therefore shows
    // that it was not parsed again.
    EXPECT_EQ(blanked_text_cache_size(), 0u) << "laid over the text, not parsed";
    EXPECT_EQ(read_file(pack_file()), kept);

    // Another repository has its own pack.
    EXPECT_EQ(request("/repo/other", &found), fresh);
    // The same text was kept for the first root, but a lookup does not cross from one repository's
    // pack to another's.
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(files_under(dir()).size(), 2u);
}

TEST_F(BlankedTextPackTest, DamagedForeignOrMisfittingPacksAreBlankedAfreshAndReplaced) {
    const std::string fresh = request(ROOT);
    const std::string whole = read_file(pack_file());
    // A pack of another repository put in this one's place, damaged or cut ones, and a well-made pack whose
    // runs do not fit the text.
    request("/repo/other");
    const std::string foreign = read_file(pack_file("/repo/other"));
    const util::CacheKey text_key = store::text_key("java", JAVA_TEXT);
    // Key and seal are right, and the run is valid for the recorded length. That length is one
    // byte more than the text has, so the mismatch shows only when the runs are applied.
    const std::string misfit = store::encode_pack(
        store::pack_key(ROOT), {{text_key, runs(static_cast<uint32_t>(JAVA_TEXT.size()) + 1, {{0, 1}})}});
    for (const std::string& bad : {foreign, whole.substr(0, whole.size() / 2), std::string("garbage"),
                                   std::string(), misfit}) {
        write_file(pack_file(), bad);
        clear_blanked_text_cache();
        // Starting at 1 makes the check for 0 prove that request wrote the value.
        uint64_t found = 1;
        EXPECT_EQ(request(ROOT, &found), fresh);
        EXPECT_EQ(found, 0u);
        // Equal bytes are expected because the same text under the same root always encodes to the
        // same pack.
        EXPECT_EQ(read_file(pack_file()), whole) << "the whole pack is back";
    }
}

TEST_F(BlankedTextPackTest, AFolderThatIsALinkOrNoRootKeepsNothing) {
    TempDir elsewhere;
    // The link takes the place of the cache folder before anything is saved. Writing through it
    // would put packs in a directory the cache does not own.
    fs::create_directory_symlink(elsewhere.path(), dir());
    request(ROOT);
    EXPECT_TRUE(files_under(elsewhere.path()).empty());
    // This removes the link, not its target, so the folder is absent and the last check can tell
    // whether a pack without a root creates it.
    fs::remove(dir());
    BlankedTextPack memory_only(std::nullopt);
    EXPECT_TRUE(memory_only.blanked(JAVA_PATH, JAVA_TEXT));
    memory_only.save();
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(BlankedTextPackTest, TheFolderIsTrimmedTowardsItsBudget) {
    request(ROOT);
    const uint64_t one = fs::file_size(pack_file());
    // The packs hold the same single text, so the size of one serves as the unit, and 30 more
    // roots go well past a budget of five.
    store::set_disk_budget(one * 5);
    for (int i = 0; i < 30; ++i) request("/repo/r" + std::to_string(i));
    EXPECT_LE(bytes_under(dir()), one * 5);
    EXPECT_TRUE(fs::exists(pack_file("/repo/r29"))) << "the pack just written stays";
}

}  // namespace
}  // namespace blanked_text_store_test
}  // namespace quarvel
