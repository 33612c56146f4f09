#include "util/repo_path.hpp"
#include "util/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>

namespace quarvel {
namespace types_test {
namespace {

// Reference values computed with an independent Python SipHash implementation (checked first against
// the published SipHash-2-4 vector for key 00..0f and message 00..0e, 0xa129ca6149be45e5), run with one
// compression round and three finalisation rounds.
TEST(TypesSipHash, MatchesReferenceVectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    struct V {
        size_t len;
        uint64_t zero_key, seq_key;
    } vectors[] = {
        {0, 0xd1fba762150c532cULL, 0xabac0158050fc4dcULL},  {1, 0x68a914128e01e473ULL, 0xc9f49bf37d57ca93ULL},
        {7, 0x2f098ab0c751325aULL, 0xd3927d989bb11140ULL},  {8, 0xead411e67ebe2eeaULL, 0x369095118d299a8eULL},
        {9, 0x75927f9d95124362ULL, 0x25a48eb36c063de4ULL},  {15, 0xf30eb725bb91c9eaULL, 0xd320d86d2a519956ULL},
        {16, 0x8972188433a5c5b7ULL, 0xcc4fdd1a7d908b66ULL}, {17, 0x4883c49a2c009c1dULL, 0x9cf2689063dbd80cULL},
    };
    for (const auto& v : vectors) {
        std::string msg;
        for (size_t i = 0; i < v.len; ++i) msg.push_back(static_cast<char>(i));
        EXPECT_EQ(siphash13(msg), v.zero_key) << "len " << v.len;
        EXPECT_EQ(siphash13(msg, k0, k1), v.seq_key) << "len " << v.len;
    }
}

TEST(TypesFragmentId, HashFollowsByteLayout) {
    struct V {
        const char* path;
        uint32_t start, end;
        uint64_t hash;
    } vectors[] = {
        {"a.py", 3u, 7u, 0x473c81b737528948ULL},
        {"", 1u, 1u, 0x8c1a2387240694ebULL},
        {"/repo/src/main.rs", 10u, 20u, 0x11975a97c5223983ULL},
        {"src/x.py", 7u, 3u, 0xe035a04d366a1d97ULL},
        {"/home/user/project/very/long/path/to/some/module/file_name.tsx", 1u, 4294967295u, 0x6593c40afd7c19b4ULL},
        {"\xc3\xa9/\xc3\xbc.py", 2u, 2u, 0xbf57f3758313fcddULL},
    };
    for (const auto& v : vectors) {
        auto id = fragment_id_for(make_shared_string(v.path), v.start, v.end);
        EXPECT_EQ(id.hash, v.hash) << v.path;
        EXPECT_EQ(id.start_line, v.start);
        EXPECT_EQ(id.end_line, std::max(v.start, v.end));
    }
    // The stream for 'a.py' 3..7 is 61 2E 70 79 FF 03 00 00 00 07 00 00 00.
    const unsigned char stream[] = {0x61, 0x2E, 0x70, 0x79, 0xFF, 0x03, 0, 0, 0, 0x07, 0, 0, 0};
    EXPECT_EQ(siphash13(stream, sizeof stream), 0x473c81b737528948ULL);
    // Paths longer than the stack buffer hash the same way.
    std::string long_path(1000, 'x');
    EXPECT_EQ(fragment_id_hash(long_path, 1, 2),
              siphash13(long_path + std::string("\xff\x01\0\0\0\x02\0\0\0", 9)));
}

TEST(TypesFragmentId, EqualityOrderingAndMapHash) {
    auto p1 = make_shared_string("src/a.py");
    auto p2 = make_shared_string("src/a.py");  // another allocation, same text
    auto raised = fragment_id_for(p1, 7, 3);
    auto plain = fragment_id_for(p2, 7, 7);
    EXPECT_EQ(raised.end_line, 7u);
    EXPECT_EQ(raised, plain);
    EXPECT_EQ(raised.hash, plain.hash);

    auto other_end = fragment_id_for(p1, 7, 8);
    EXPECT_NE(other_end.hash, plain.hash);
    EXPECT_NE(other_end, plain);

    // Ordering: path bytes (prefix first, unsigned bytes), then start, then end.
    std::vector<FragmentId> ids = {
        fragment_id_for(make_shared_string("b"), 1, 1),         fragment_id_for(make_shared_string("a/b"), 2, 9),
        fragment_id_for(make_shared_string("a"), 5, 5),         fragment_id_for(make_shared_string("a/b"), 2, 3),
        fragment_id_for(make_shared_string("\xc3\xa9"), 1, 1), fragment_id_for(make_shared_string("a/b"), 1, 100),
    };
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<std::string, uint32_t>> got;
    for (auto& id : ids) got.emplace_back(std::string(id.path_view()), id.end_line);
    std::vector<std::pair<std::string, uint32_t>> want = {
        {"a", 5}, {"a/b", 100}, {"a/b", 3}, {"a/b", 9}, {"b", 1}, {"\xc3\xa9", 1}};
    EXPECT_EQ(got, want);

    // Map hash: stored hash * 0xf1357aea2e62a9c5, rotated left by 26.
    FragmentId fake = plain;
    fake.hash = 1;
    EXPECT_EQ(FragmentIdHash{}(fake), std::rotl(0xf1357aea2e62a9c5ULL, 26));
    fake.hash = 0x473c81b737528948ULL;
    EXPECT_EQ(FragmentIdHash{}(fake), std::rotl(0x473c81b737528948ULL * 0xf1357aea2e62a9c5ULL, 26));

    FragmentIdSet set;
    set.insert(raised);
    EXPECT_TRUE(set.contains(plain));
    EXPECT_FALSE(set.contains(other_end));
}

// Every byte of a key reaches the hash: for every length up to 80 (each reading path: none, 1-3, 4-7, 8-16
// bytes and the 16-byte steps), flipping any one bit of any byte changes it, and a key differs from each of
// its prefixes (trailing zero bytes too). Each key sits at the very end of an allocation of its own size, so
// a read past the end shows under the address sanitizer.
TEST(TypesStringHash, EveryByteAndTheLengthCount) {
    uint64_t x = 0x243f6a8885a308d3ULL;
    const auto next_byte = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<char>(x);
    };
    const StringHash hash;
    for (size_t n = 0; n <= 80; ++n) {
        for (const bool zeros : {false, true}) {
            auto bytes = std::make_unique<char[]>(n == 0 ? 1 : n);
            for (size_t i = 0; i < n; ++i) bytes[i] = zeros ? '\0' : next_byte();
            const std::string_view key(bytes.get(), n);
            const size_t h = hash(key);
            for (size_t i = 0; i < n; ++i) {
                for (int bit = 0; bit < 8; ++bit) {
                    bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
                    EXPECT_NE(hash(key), h) << "length " << n << " byte " << i << " bit " << bit;
                    bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
                }
            }
            for (size_t m = 0; m < n; ++m) EXPECT_NE(hash(key.substr(0, m)), h) << "length " << n << " prefix " << m;
        }
    }
    // The three spellings of one key hash alike, and a set keyed by strings finds a view.
    EXPECT_EQ(hash(std::string("src/module/file.py")), hash(std::string_view("src/module/file.py")));
    EXPECT_EQ(hash("src/module/file.py"), hash(std::string_view("src/module/file.py")));
    StringSet set{"alpha", "beta"};
    EXPECT_TRUE(set.contains(std::string_view("beta")));
    EXPECT_FALSE(set.contains(std::string_view("gamma")));
}

// The hash declares itself avalanching, so the containers take its value as it is: one flipped input bit
// flips each output bit about half the time, and keys that differ in one character spread over the high
// bits (the bucket) and the low byte (the in-group tag) alike.
TEST(TypesStringHash, Avalanches) {
    static_assert(boost::unordered::hash_is_avalanching<StringHash>::value);
    const StringHash hash;
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::array<int, 64> flips{};
    int trials = 0;
    for (size_t n = 1; n <= 40; ++n) {
        for (int round = 0; round < 16; ++round) {
            std::string key(n, ' ');
            for (char& c : key) c = static_cast<char>('a' + next() % 26);
            const uint64_t h = hash(key);
            const size_t at = next() % n;
            const int bit = static_cast<int>(next() % 8);
            key[at] = static_cast<char>(key[at] ^ (1 << bit));
            const uint64_t d = h ^ static_cast<uint64_t>(hash(key));
            for (int b = 0; b < 64; ++b) flips[b] += static_cast<int>((d >> b) & 1);
            ++trials;
        }
    }
    for (int b = 0; b < 64; ++b) {
        EXPECT_GT(flips[b], trials * 35 / 100) << "output bit " << b;
        EXPECT_LT(flips[b], trials * 65 / 100) << "output bit " << b;
    }
    // 65,536 identifiers that differ in their last characters into 256 buckets by the top byte and by the low
    // byte: no bucket holds twice its share.
    std::array<int, 256> top{}, low{};
    for (int i = 0; i < 65536; ++i) {
        const uint64_t h = hash("identifier_" + std::to_string(i));
        ++top[h >> 56];
        ++low[h & 0xff];
    }
    EXPECT_LT(*std::max_element(top.begin(), top.end()), 512);
    EXPECT_LT(*std::max_element(low.begin(), low.end()), 512);
}

TEST(TypesFragmentKind, NamesByValue) {
    EXPECT_EQ(fragment_kind_name(FragmentKind::Function), "function");
    EXPECT_EQ(fragment_kind_name(FragmentKind::Definition), "definition");
    EXPECT_EQ(fragment_kind_name(FragmentKind::Chunk), "chunk");
    EXPECT_EQ(fragment_kind_name(FragmentKind::Excerpt), "excerpt");
    EXPECT_EQ(fragment_kind_name(FragmentKind::EnumSignature), "enum_signature");
    EXPECT_EQ(static_cast<int>(FragmentKind::EnumSignature), 21);
    for (size_t i = 0; i < FRAGMENT_KIND_COUNT; ++i)
        EXPECT_EQ(fragment_kind_from_name(FRAGMENT_KIND_NAMES[i]), static_cast<FragmentKind>(i));
    EXPECT_FALSE(fragment_kind_from_name("Function").has_value());
}

TEST(TypesFragmentKind, KindSets) {
    // Every kind by name: definition, counted definition, signature.
    const std::tuple<std::string_view, bool, bool, bool> table[] = {
        {"function", true, true, false},    {"class", true, true, false},
        {"struct", true, true, false},      {"impl", true, false, false},
        {"interface", true, true, false},   {"enum", true, true, false},
        {"module", true, true, false},      {"type", true, true, false},
        {"variable", false, false, false},  {"record", true, true, false},
        {"property", true, true, false},    {"declaration", true, true, false},
        {"definition", true, true, false},  {"section", false, false, false},
        {"chunk", false, false, false},     {"excerpt", false, false, false},
        {"function_signature", false, false, true}, {"class_signature", false, false, true},
        {"method_signature", false, false, true},   {"struct_signature", false, false, true},
        {"interface_signature", false, false, true}, {"enum_signature", false, false, true},
    };
    ASSERT_EQ(std::size(table), FRAGMENT_KIND_COUNT);
    for (const auto& [name, definition, counted, signature] : table) {
        const FragmentKind kind = *fragment_kind_from_name(name);
        EXPECT_EQ(is_definition_kind(kind), definition) << name;
        EXPECT_EQ(is_counted_definition_kind(kind), counted) << name;
        EXPECT_EQ(is_signature_kind(kind), signature) << name;
    }
}

std::vector<std::string> sorted(const IdentifierSet& s) {
    std::vector<std::string> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TypesIdentifiers, SetAndTokens) {
    EXPECT_EQ(sorted(identifier_set("9abc Foo_bar x1 \xc3\xa9_x", 3)), (std::vector<std::string>{"abc", "foo_bar"}));
    // 'Aé' is three bytes long, so it is kept, lower-cased.
    EXPECT_EQ(sorted(identifier_set("A\xc3\xa9", 3)), (std::vector<std::string>{"a\xc3\xa9"}));
    // Full lower-casing: 'Aİ' (dotted capital I) becomes 'ai' + combining dot above.
    EXPECT_EQ(sorted(identifier_set("A\xc4\xb0", 1)), (std::vector<std::string>{"ai\xcc\x87"}));
    // A combining mark and a non-ASCII digit continue an identifier; punctuation and invalid bytes end it.
    EXPECT_EQ(sorted(identifier_set("xe\xcc\x81z a\xd9\xa3 b-c q\xffr", 1)),
              (std::vector<std::string>{"a\xd9\xa3", "b", "c", "q", "r", "xe\xcc\x81z"}));
    EXPECT_TRUE(identifier_set("12 34 !!", 1).empty());
    // ASCII runs on either side of non-ASCII word characters, and ASCII capitals before a non-ASCII one.
    EXPECT_EQ(sorted(identifier_set("abc\xc3\xa9_DEF x\xcc\x81yZ ABC\xc4\xb0Q \xc3\xa9tat", 2)),
              (std::vector<std::string>{"abci\xcc\x87q", "abc\xc3\xa9_def", "tat", "x\xcc\x81yz"}));

    // The set holds each identifier as first met: it equals the set built by inserting the text's
    // identifiers one by one, in order, element for element and in iteration order.
    const std::string_view code = "def Load(self, Path):\n    self.path = Path\n    return load_all(self.path, PATH)\n";
    IdentifierSet one_by_one;
    for (std::string& token : identifier_tokens(code, 2)) one_by_one.insert(std::move(token));
    const IdentifierSet set = identifier_set(code, 2);
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
              std::vector<std::string>(one_by_one.begin(), one_by_one.end()));

    EXPECT_EQ(identifier_tokens("Foo foo BAR x foo", 3), (std::vector<std::string>{"foo", "foo", "bar", "foo"}));
}

TEST(TypesIdentifiers, WordSetAndCoreTest) {
    auto w = word_set("a  b\tb\n");
    EXPECT_EQ(w.size(), 2u);
    EXPECT_TRUE(w.contains("a"));
    EXPECT_TRUE(w.contains(std::string_view("b")));
    EXPECT_TRUE(word_set(" \r\f\n").empty());

    auto path = make_shared_string("x.py");
    Fragment core_frag{std::nullopt, fragment_id_for(path, 1, 2), make_shared_string(""), {}, 0, FragmentKind::Function};
    Fragment excerpt{std::nullopt, fragment_id_for(path, 3, 4), make_shared_string(""), {}, 0, FragmentKind::Excerpt};
    Fragment extra_frag{std::nullopt, fragment_id_for(path, 5, 6), make_shared_string(""), {}, 0, FragmentKind::Chunk};
    Fragment none{std::nullopt, fragment_id_for(path, 7, 8), make_shared_string(""), {}, 0, FragmentKind::Chunk};
    FragmentIdSet core{core_frag.id}, extra{extra_frag.id};
    EXPECT_TRUE(is_core_fragment(core_frag, core, extra));
    EXPECT_TRUE(is_core_fragment(excerpt, core, extra));
    EXPECT_TRUE(is_core_fragment(extra_frag, core, extra));
    EXPECT_FALSE(is_core_fragment(none, core, extra));
}

// Copies of a fragment share its identifiers; a new set given to one copy leaves every other copy as it was.
TEST(TypesIdentifiers, CopiesShareUntilChanged) {
    Fragment original;
    original.identifiers = identifier_set("alpha beta_gamma", 3);
    const Fragment copy = original;
    EXPECT_EQ(copy.identifiers.identity(), original.identifiers.identity());

    struct Case {
        const char* name;
        void (*change)(SharedIdentifiers&);
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"added to", [](SharedIdentifiers& s) {
             IdentifierSet more = s.to_set();
             more.insert("delta");
             s = more;
         }, {"alpha", "beta_gamma", "delta"}},
        {"names", [](SharedIdentifiers& s) { s = SharedIdentifiers{"delta", "alpha", "beta_gamma"}; },
         {"alpha", "beta_gamma", "delta"}},
        {"assign", [](SharedIdentifiers& s) { s = identifier_set("omega", 3); }, {"omega"}},
        {"clear", [](SharedIdentifiers& s) { s = IdentifierSet{}; }, {}},
        {"same names", [](SharedIdentifiers& s) { s = SharedIdentifiers{"beta_gamma", "alpha"}; },
         {"alpha", "beta_gamma"}},
    };
    const auto sorted = [](const SharedIdentifiers& s) {
        std::vector<std::string> v(s.begin(), s.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const Case& c : cases) {
        Fragment changed = original;
        c.change(changed.identifiers);
        EXPECT_EQ(sorted(changed.identifiers), c.want) << c.name;
        EXPECT_EQ(changed.identifiers.size(), c.want.size()) << c.name;
        EXPECT_EQ(sorted(original.identifiers), (std::vector<std::string>{"alpha", "beta_gamma"})) << c.name;
        EXPECT_EQ(sorted(copy.identifiers), (std::vector<std::string>{"alpha", "beta_gamma"})) << c.name;
        EXPECT_EQ(changed.identifiers == original.identifiers, c.want == sorted(original.identifiers)) << c.name;
    }
    Fragment none;
    EXPECT_TRUE(none.identifiers.empty());
    EXPECT_FALSE(none.identifiers.contains("alpha"));
    EXPECT_FALSE(none.identifiers.contains(""));
    EXPECT_EQ(none.identifiers.begin(), none.identifiers.end());
    EXPECT_EQ(none.identifiers.identity(), nullptr);
    EXPECT_TRUE(none.identifiers == SharedIdentifiers(IdentifierSet{}));
}

// A set built from names keeps each once, at its first place, and iterates them in that order; built from
// a set it iterates as the set does. Look-ups find exactly the names held, with narrow and wide tables.
TEST(TypesIdentifiers, CompactSetHoldsTheNamesGiven) {
    const std::vector<std::string_view> given{"load", "self", "path", "load", "", "pa", "path_", "\xc3\xa9tat", "self"};
    const SharedIdentifiers s{std::span<const std::string_view>(given)};
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()),
              (std::vector<std::string>{"load", "self", "path", "", "pa", "path_", "\xc3\xa9tat"}));
    EXPECT_EQ(s.size(), 7u);
    for (const std::string_view name : given) EXPECT_TRUE(s.contains(name)) << name;
    for (const std::string_view name : {"loa", "loads", "Load", "pat", "path__", "\xc3\xa9ta", "x"})
        EXPECT_FALSE(s.contains(name)) << name;
    EXPECT_TRUE(s == SharedIdentifiers(s.to_set()));
    EXPECT_FALSE((s == SharedIdentifiers{"load", "self", "path", "", "pa", "path_", "etat"}));

    const IdentifierSet set = identifier_set("def Load(self, Path):\n    return load_all(self.path, PATH)\n", 3);
    const SharedIdentifiers from_set = set;
    EXPECT_EQ(std::vector<std::string>(from_set.begin(), from_set.end()),
              std::vector<std::string>(set.begin(), set.end()));

    // Sizes on either side of the table's change to 32-bit slots, every name found and its neighbours not.
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{65534}, size_t{65535}, size_t{70000}}) {
        std::vector<std::string> names;
        names.reserve(n);
        for (size_t i = 0; i < n; ++i) names.push_back("n" + std::to_string(i * 2));
        const SharedIdentifiers big{std::span<const std::string>(names)};
        ASSERT_EQ(big.size(), n);
        size_t at = 0;
        for (const std::string_view name : big) ASSERT_EQ(name, names[at++]) << n;
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(big.contains(names[i])) << n << " " << i;
            ASSERT_FALSE(big.contains("n" + std::to_string(i * 2 + 1))) << n << " " << i;
        }
        EXPECT_GT(big.allocated_bytes(), 0u);
    }
}

TEST(TypesPaths, TestPathPredicate) {
    for (const char* p : {"src/tests/util.py", "pkg/__tests__/a.js", "foo_test.go", "foo.test.ts", "spec_utils.rb",
                          "FooTest.java", "TestFoo.java", "MyTests.cs", "FooSpecs.scala", ".test", "selftest-run.sh",
                          "Test", "a/SPECS/x.c", "Spec\xc3\x89tat.kt", "/x/y/TESTS/z",
                          // The file name is the last normal component: trailing separators and "." are skipped.
                          "a/foo_test.py/", "x/./FooSpec.rb/.", "tests/..", "./TestRunner"})
        EXPECT_TRUE(is_test_path(p)) << p;
    for (const char* p : {"contest.py", "latest.js", "Testament.md", "Testing.md", "attest.py", "src/testing/x.py",
                          "", "/", "a/..", "Tes.py", "protest", "Testx.y", ".", "./", "a/b/.", "a/foo_test.py/..",
                          // Only the file name's last dot ends its stem: a dot in a directory name does not.
                          "x.test/util.py", "unit.specs.d/Makefile"})
        EXPECT_FALSE(is_test_path(p)) << p;
}

TEST(TypesPaths, RelativeAndJoin) {
    EXPECT_EQ(relative_path_lossy("/repo", "/repo"), "");
    EXPECT_EQ(relative_path_lossy("/repo", "/repository/x"), "/repository/x");
    EXPECT_EQ(relative_path_lossy("/a/b", "/a/bc"), "/a/bc");
    EXPECT_EQ(relative_path_lossy("/repo/", "/repo/src/a.py"), "src/a.py");
    EXPECT_EQ(relative_path_lossy("/repo", "/repo//src/a.py"), "src/a.py");
    EXPECT_EQ(relative_path_lossy("/repo", "/repo/bad\xff.py"), "bad\xef\xbf\xbd.py");
    EXPECT_EQ(relative_path_lossy("", "src/a.py"), "src/a.py");

    EXPECT_EQ(join_repo_path("", "a/b").native(), "a/b");
    EXPECT_EQ(join_repo_path("/r/", "a").native(), "/r/a");
    EXPECT_EQ(join_repo_path("/r", "a").native(), "/r/a");
    EXPECT_EQ(join_repo_path("/r", "/etc/x").native(), "/etc/x");
    for (const auto& [base, relative] : std::vector<std::pair<std::string, std::string>>{
             {"", "a/b"}, {"/r/", "a"}, {"/r", "a"}, {"/r", "/etc/x"}, {"/r", ""}, {"/r", "a/\xff b"}})
        EXPECT_EQ(join_repo_text(base, relative), join_repo_path(base, relative).native()) << base << " " << relative;

    EXPECT_EQ(utf8_lossy("a\xe2\x82z\xc0"), "a\xef\xbf\xbdz\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(TypesPaths, WithinRootOnDisk) {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() / ("quarvel_types_test_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(base / "root" / "sub" / "f.txt") << "x";
    std::ofstream(base / "outside" / "g.txt") << "y";
    fs::create_directory_symlink(base / "outside", base / "root" / "link");

    fs::path root = base / "root";
    std::string inner = (root / "sub" / ".." / "sub" / "f.txt").native();
    EXPECT_EQ(path_within_root(root, inner), inner);  // the text as given, not the canonical form
    EXPECT_FALSE(path_within_root(root, root / "link" / "g.txt").has_value());
    EXPECT_FALSE(path_within_root(root, root / "missing.txt").has_value());
    EXPECT_FALSE(path_within_root(base / "nope", root / "sub" / "f.txt").has_value());
    EXPECT_FALSE(path_within_root(root / "sub", base / "root" / "subx").has_value());
    fs::remove_all(base);
}

}  // namespace
}  // namespace types_test
}  // namespace quarvel
