#include "util/tokenizer.hpp"
#include "util/lines.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_test_support.hpp"
#include "util/regex.hpp"

using quarvel::Fragment;
using quarvel::tokenizer_detail::O200kTokenizer;

namespace {

std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s.append(unit);
    return s;
}

const O200kTokenizer& tok() {
    auto t = quarvel::tokenizer_detail::shared_tokenizer();
    if (!t.ok()) {
        ADD_FAILURE() << t.error();
        std::abort();
    }
    return *t.value();
}

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    tok().split(text, [&](std::string_view p) { out.emplace_back(p); });
    return out;
}

std::string escaped(std::string_view s) {
    std::ostringstream o;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\')
            o << c;
        else
            o << "\\x" << std::hex << (c >> 4) << (c & 15) << std::dec;
    }
    return o.str();
}

Fragment fragment_with(std::string content, uint32_t count = 0) {
    Fragment f;
    f.content = quarvel::make_shared_string(std::move(content));
    f.token_count = count;
    return f;
}

}  // namespace

// Counts of the reference encoder (tiktoken 0.14.0 over the same vocabulary, ordinary text).
TEST(Tokenizer, CountsEqualReferenceEncoder) {
    struct Case {
        std::string text;
        uint32_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"hello world", 2},
        {"<|endoftext|>", 7},
        {"<|endofprompt|>", 7},
        {"DON'T we'LL he's I'M they're", 9},
        {"x'ſtring", 4},
        {repeat("x", 1000) + "", 125},
        {"                                     x", 2},
        {"\r\n\r\n  \t\n", 3},
        {"a\r\nb\r\n", 4},
        {"1234567", 3},
        {"١٢٣٤ ²³ Ⅻ", 10},
        {"😀👍🏽👨\xe2\x80\x8d""👩\xe2\x80\x8d""👧 🇫🇷", 16},
        {"e\xcc\x81""\xcc\x81"" a\xcc\x88""o\xcc\x88""", 7},
        {"中文分词测试，这是一个句子。", 9},
        {"こんにちは、世界！カタカナ", 8},
        {"한국어 텍스트입니다", 6},
        {"Привет, мир! Ελληνικά", 7},
        {"مرحبا بالعالم", 4},
        {"int main() { return 0; }\n", 9},
        {"def f(x):\n    return x ** 2  # square\n", 14},
        {"\xe3\x80\x80""\xe3\x80\x80""abc", 3},
        {"a\xe2\x80\xa8""b\xc2\xa0""c", 5},
        {"foo(\"bar\"); // comment\n\n\n", 7},
        {"x = [1,2,3];;;;//////\n", 12},
        {repeat("=", 300) + "", 5},
        {"\t\t\t\tif (a && b) {\n", 8},
        {"ǅungla ʰa ࢠ\xe0\xa4\x83""", 12},
        {repeat("ab", 200) + "c", 101},
        {"  \n  x  \n", 4},
        {" ! ", 2},
        {"hello � world", 3},
        {" \xe1\xa0\x8e"" x\xe1\xa0\x8e""\xe1\xa0\x8e""y", 12},
        {"Ab\xcc\x81""CD\xcc\x81""e 𝐀𝐚𝐛 𐐀x", 18},
    };
    for (const auto& c : cases) {
        auto n = quarvel::count_tokens_o200k(c.text);
        ASSERT_TRUE(n.ok()) << n.error().message();
        EXPECT_EQ(n.value(), c.count) << escaped(c.text);
    }
}

TEST(Tokenizer, SpecialTokenTextIsOrdinaryText) {
    auto n = quarvel::count_tokens_o200k("<|endoftext|>");
    ASSERT_TRUE(n.ok());
    EXPECT_GT(n.value(), 1u);
    // The special tokens are not in the byte-pair ranks at all.
    EXPECT_EQ(tok().rank("<|endoftext|>"), UINT32_MAX);
    EXPECT_EQ(tok().token_count(), 199998u);
}

// Invalid UTF-8 counts as its lossy decoding (each invalid sequence one U+FFFD).
TEST(Tokenizer, InvalidUtf8CountsAsReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xff" "cd", "ab\xef\xbf\xbd" "cd"},
        {"x\xe2\x82", "x\xef\xbf\xbd"},                                    // truncated sequence at the end
        {"\xed\xa0\x80 y", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd y"},         // encoded surrogate
        {"\xc0\xaf/", "\xef\xbf\xbd\xef\xbf\xbd/"},                          // overlong
        {"  \x80\x80\x80word", "  \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdword"},
    };
    for (const auto& [bad, repaired] : cases) {
        auto a = quarvel::count_tokens_o200k(bad);
        auto b = quarvel::count_tokens_o200k(repaired);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a.value(), b.value()) << escaped(bad);
    }
}

TEST(Tokenizer, PiecesTileTheText) {
    const std::string text = "  Hello, World!\r\n\tDON'T  stop 12345 \xe4\xb8\xad\xe6\x96\x87  \n";
    std::string joined;
    for (const auto& p : pieces(text)) {
        EXPECT_FALSE(p.empty());
        joined += p;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(pieces("a  b"), (std::vector<std::string>{"a", " ", " b"}));
    EXPECT_EQ(pieces("x   "), (std::vector<std::string>{"x", "   "}));
    EXPECT_EQ(pieces("a\n\n b"), (std::vector<std::string>{"a", "\n\n", " b"}));
    EXPECT_EQ(pieces("we'LL"), (std::vector<std::string>{"we'LL"}));
}

// Long pieces take the bucketed merge; it must merge exactly as plain lowest-rank-first merging does.
TEST(Tokenizer, LongPieceMergeEqualsPlainMerging) {
    // Each part is a slice of the text; two neighbours together are the slice that spans both.
    auto plain = [](const std::string& s) {
        const std::string_view text(s);
        std::vector<size_t> starts(s.size());
        for (size_t i = 0; i < s.size(); ++i) starts[i] = i;
        const auto pair_of = [&](size_t i) {
            const size_t end = i + 2 < starts.size() ? starts[i + 2] : s.size();
            return text.substr(starts[i], end - starts[i]);
        };
        for (;;) {
            uint32_t best = UINT32_MAX;
            size_t at = 0;
            for (size_t i = 0; i + 1 < starts.size(); ++i) {
                const uint32_t r = tok().rank(pair_of(i));
                if (r < best) {
                    best = r;
                    at = i;
                }
            }
            if (best == UINT32_MAX) break;
            starts.erase(starts.begin() + static_cast<long>(at) + 1);
        }
        return starts.size();
    };
    const std::vector<std::vector<std::string>> alphabets = {
        {"a", "a", "a", "b", "b", "n", "n", "e", "t", "r"},
        {" ", " ", " ", "\t", "\n"},
        {"=", "=", "-", "*"},
        {"ab", "a", "b"},
        {"\xe4\xb8\xad", "\xc3\xa9", "\xf0\x9f\x98\x80", "e"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "b", "aab"},
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const auto& alphabet = alphabets[static_cast<size_t>(round) % alphabets.size()];
        std::string s;
        const size_t len = 49 + rng() % 260;
        while (s.size() < len) s += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(tok().count_piece(s), plain(s)) << escaped(s);
    }
    EXPECT_EQ(tok().count_piece(std::string(1000, 'x')), 125u);
}

// The merge queue pops in (rank, position) order whatever order the pushes come in, also between pops.
TEST(Tokenizer, MergeQueuePopsInRankThenPositionOrder) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        quarvel::tokenizer_detail::MergeQueue q;
        std::vector<std::pair<uint32_t, uint32_t>> pending;
        uint32_t r = 0, pos = 0;
        for (int step = 0; step < 300; ++step) {
            if (rng() % 3 != 0) {
                const uint32_t rank = rng() % 6, p = rng() % 50;
                q.push(rank, p);
                pending.emplace_back(rank, p);
            } else if (!pending.empty()) {
                ASSERT_TRUE(q.pop(r, pos));
                auto least = std::min_element(pending.begin(), pending.end());
                ASSERT_EQ(std::make_pair(r, pos), *least);
                pending.erase(least);
            }
        }
        std::sort(pending.begin(), pending.end());
        for (const auto& e : pending) {
            ASSERT_TRUE(q.pop(r, pos));
            ASSERT_EQ(std::make_pair(r, pos), e);
        }
        EXPECT_FALSE(q.pop(r, pos));
    }
}

// The hand-written pre-tokenizer against the vocabulary's own split pattern run through PCRE2, on
// random strings over characters of every class the pattern distinguishes.
TEST(Tokenizer, SplitterMatchesSplitPatternThroughPcre2) {
    quarvel::util::Regex pattern(tok().split_pattern());
    const std::vector<std::string> alphabet = {
        "a", "z", "s", "t", "r", "e", "v", "m", "l", "d", "A", "S", "T", "R", "E", "L", "D", "M",
        "0", "7", " ", " ", " ", "\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "'", "'", "/", ".", "(",
        "_", "-", "\xc2\xa0", "\xc2\x85", "\xe2\x80\xa8", "\xe3\x80\x80", "\xe2\x80\x83",
        "\xc3\xa9", "\xc3\x89", "\xc3\x9f", "\xc7\x85", "\xca\xb0", "\xe4\xb8\xad", "\xe3\x83\xbc",
        "\xcc\x81", "\xe0\xa4\x83", "\xe2\x83\x9d", "\xd9\xa1", "\xe2\x85\xab", "\xc2\xb2",
        "\xf0\x9f\x98\x80", "\xf0\x9d\x90\x80", "\xf0\x9d\x90\x9a", "\xf0\x90\x90\x80", "\xc5\xbf",
        "\xe2\x80\x8d", "\xef\xbf\xbd", "\xd7\x90", "\xe0\xb8\x81", "\xe0\xb8\xb1",
    };
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        const size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        std::vector<std::string> expected;
        for (const auto& m : pattern.find_all(s)) expected.emplace_back(m.str(s));
        const auto got = pieces(s);
        if (got != expected) {
            std::string e, g;
            for (const auto& p : expected) e += "[" + escaped(p) + "]";
            for (const auto& p : got) g += "[" + escaped(p) + "]";
            FAIL() << "text " << escaped(s) << "\nPCRE2    " << e << "\nsplitter " << g;
        }
    }
}

// U+180E MONGOLIAN VOWEL SEPARATOR is not White_Space (it is in PCRE2's \h list): the splitter
// follows the Unicode property, as the reference encoder does.
TEST(Tokenizer, MongolianVowelSeparatorIsNotWhiteSpace) {
    EXPECT_EQ(pieces(" \xe1\xa0\x8e x"), (std::vector<std::string>{" \xe1\xa0\x8e", " x"}));
}

// Pieces of every cached length (up to well past the longest cached), alike but for one byte anywhere,
// counted over and over: every count a cache gives back is that piece's own merge count.
TEST(Tokenizer, RepeatedPiecesCountAsTheirOwnMerges) {
    std::mt19937 rng(11);
    std::vector<std::string> words;
    for (size_t len = 2; len <= 40; ++len) {
        std::string base;
        for (size_t i = 0; i < len; ++i) base += static_cast<char>('a' + rng() % 26);
        for (size_t at = 0; at < len; ++at) {
            std::string w = base;
            w[at] = w[at] == 'z' ? 'q' : static_cast<char>(w[at] + 1);
            words.push_back(" " + w);
        }
        words.push_back(" " + base);
    }
    for (int round = 0; round < 3; ++round) {
        std::shuffle(words.begin(), words.end(), rng);
        std::string text;
        uint64_t expected = 0;
        for (const auto& w : words) {
            text += w;
            expected += tok().count_piece(w);
        }
        ASSERT_EQ(pieces(text).size(), words.size());
        EXPECT_EQ(tok().count_valid_utf8(text), expected) << "round " << round;
    }
}

// Threads share the tokenizer and keep their own piece caches: counts agree with one thread's.
TEST(Tokenizer, ConcurrentCountsAgree) {
    std::vector<std::string> texts;
    std::mt19937 rng(3);
    const std::vector<std::string> words = {"int", " x", " = ", "foo", "(", ");\n", "    ", "\xe4\xb8\xad",
                                            " the", "DON'T", "\r\n", "12345", "\xf0\x9f\x98\x80"};
    for (int i = 0; i < 64; ++i) {
        std::string t;
        for (int k = 0; k < 400; ++k) t += words[rng() % words.size()];
        texts.push_back(std::move(t));
    }
    std::vector<uint32_t> expected;
    for (const auto& t : texts) expected.push_back(quarvel::count_tokens_o200k(t).value());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 4; ++round)
                for (size_t i = 0; i < texts.size(); ++i) {
                    const size_t k = (i * 7 + static_cast<size_t>(w)) % texts.size();
                    if (quarvel::count_tokens_o200k(texts[k]).value() != expected[k]) ++mismatches[static_cast<size_t>(w)];
                }
        });
    }
    for (auto& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Tokenizer, LoadRejectsDamagedImages) {
    auto image = quarvel::detail::embedded_o200k_vocab();
    ASSERT_TRUE(O200kTokenizer::load(image).ok());
    EXPECT_FALSE(O200kTokenizer::load(image.first(100)).ok());
    std::vector<unsigned char> copy(image.begin(), image.end());
    copy[0] ^= 1;  // magic
    auto bad = O200kTokenizer::load(copy);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("magic"), std::string::npos);
    copy.assign(image.begin(), image.end());
    copy[8 + 4 * 9] ^= 1;  // total size
    EXPECT_FALSE(O200kTokenizer::load(copy).ok());
}

TEST(Tokenizer, EstimateRule) {
    using quarvel::tokenizer_detail::estimate_from;
    using R = quarvel::Result<uint32_t>;
    const R failed(quarvel::Error("broken"));
    EXPECT_EQ(estimate_from("", R(0u), 1.0), 0u);
    EXPECT_EQ(estimate_from("abcdefgh", R(8u), 1.0), 8u);
    EXPECT_EQ(estimate_from("x", R(8u), 1.25), 10u);
    EXPECT_EQ(estimate_from("x", R(10u), 1.25), 13u);  // ceiling of 12.5
    EXPECT_EQ(estimate_from("abc", failed, 1.0), 1u);
    EXPECT_EQ(estimate_from("abcdefghij", failed, 1.0), 2u);
    EXPECT_EQ(estimate_from("", failed, 1.0), 0u);
    EXPECT_EQ(estimate_from("abcdefghij", failed, 1.5), 3u);
    EXPECT_EQ(estimate_from("x", R(4000000000u), 2.0), 4294967295u);
}

TEST(Tokenizer, FragmentPassCountsOnlyUncountedFragments) {
    std::vector<Fragment> frags;
    frags.push_back(fragment_with(""));
    frags.push_back(fragment_with("hello world"));
    frags.push_back(fragment_with("already counted", 57));
    for (int i = 0; i < 3000; ++i) frags.push_back(fragment_with("int x" + std::to_string(i) + " = 1;\n"));
    quarvel::count_fragment_tokens_leaf(frags);
    const uint32_t overhead = 40;
    EXPECT_EQ(frags[0].token_count, overhead);
    EXPECT_EQ(frags[1].token_count, quarvel::estimate_tokens("hello world") + overhead);
    EXPECT_EQ(frags[2].token_count, 57u);
    for (size_t i = 3; i < frags.size(); ++i)
        ASSERT_EQ(frags[i].token_count, quarvel::estimate_tokens(frags[i].content_view()) + overhead) << i;

    // With a failed vocabulary the byte estimate is used, scaled by the factor.
    std::vector<Fragment> fallback;
    fallback.push_back(fragment_with("abc"));
    fallback.push_back(fragment_with("abcdefghij"));
    fallback.push_back(fragment_with("kept", 57));
    using R = quarvel::Result<uint32_t>;
    quarvel::tokenizer_detail::count_fragments_with(
        fallback,
        [](std::string_view t) {
            return quarvel::tokenizer_detail::estimate_from(t, R(quarvel::Error("no vocabulary")), 1.0);
        },
        overhead);
    EXPECT_EQ(fallback[0].token_count, 41u);
    EXPECT_EQ(fallback[1].token_count, 42u);
    EXPECT_EQ(fallback[2].token_count, 57u);
}

// A file's fragments counted by the runs of lines they share get the counts each would get alone: every
// line range of texts whose line starts test where tokens may join (a '/' or a line break after a line
// break, blank and space-only lines, CR LF, tabs, non-ASCII spaces and letters, digits, contractions, a last
// line without a line feed), plus fragments that are not their lines of the text (cut, empty, or read from
// other bytes), one already counted and a text that is not UTF-8.
TEST(Tokenizer, FragmentsOfOneTextCountAsEachAlone) {
    const std::vector<std::string> texts = {
        "import os\n\n\n@decorator\ndef f(a, b):\n    \"\"\"Doc.\n\n    More.\n    \"\"\"\n    x = a  \n"
        "    \n\treturn x + b\n\nclass C:\n    def g(self):  # note\n        return 1\n",
        "const a = 1;\n// comment at the start\n/* block */\nlet r = x\n/re+/.test(s);\nf(a)\n  // indented\n"
        "}\n\n};\n(function () {\n  return '/';\n})();\n",
        "line one\r\nline two\r\n\r\n  indented\r\n\tafter a tab\r\n",
        "\xc2\xa0starts with a no-break space\n\xe3\x80\x80ideographic space\n caf\xc3\xa9 \xf0\x9f\x98\x80\n"
        "\xc3\xa9t\xc3\xa9\n",
        "123456\n's said\n'll go\n   \n\t\t\n!!\n?\n  x\n\n\n",
        "no final line feed\n  still\nlast",
        "\n\nstarts blank\n",
    };
    const uint32_t overhead = 40;
    for (const std::string& text : texts) {
        SCOPED_TRACE(escaped(text));
        std::vector<std::string_view> lines;
        for (size_t at = 0; at < text.size();) {
            const size_t lf = text.find('\n', at);
            const size_t end = lf == std::string::npos ? text.size() : lf;
            lines.push_back(std::string_view(text).substr(at, end - at));
            at = end + 1;
        }
        const auto path = quarvel::make_shared_string(std::string("/repo/f.txt"));
        std::vector<Fragment> frags;
        for (uint32_t a = 1; a <= lines.size(); ++a) {
            for (uint32_t b = a; b <= lines.size(); ++b) {
                std::string content;
                for (uint32_t n = a; n <= b; ++n) {
                    if (n > a) content.push_back('\n');
                    content.append(lines[n - 1]);
                }
                if (content.empty() || content.back() != '\n') content.push_back('\n');
                Fragment f = fragment_with(content);
                f.id = quarvel::fragment_id_for(path, a, b);
                frags.push_back(f);
                // The same lines less their last byte, and other bytes on the same lines.
                Fragment cut = fragment_with(content.substr(0, content.size() - 1));
                cut.id = f.id;
                frags.push_back(cut);
                Fragment other = fragment_with("x" + content);
                other.id = f.id;
                frags.push_back(other);
            }
        }
        Fragment counted = fragment_with(std::string(lines[0]) + "\n", 57);
        counted.id = quarvel::fragment_id_for(path, 1, 1);
        frags.push_back(counted);
        Fragment empty = fragment_with("");
        empty.id = quarvel::fragment_id_for(path, 1, 1);
        frags.push_back(empty);

        std::vector<Fragment> alone = frags;
        quarvel::count_fragment_tokens_here(alone);
        quarvel::count_fragment_tokens_here(frags, text);
        for (size_t i = 0; i < frags.size(); ++i)
            ASSERT_EQ(frags[i].token_count, alone[i].token_count)
                << "lines " << frags[i].start_line() << "-" << frags[i].end_line() << ": "
                << escaped(frags[i].content_view());
        EXPECT_EQ(frags[frags.size() - 2].token_count, 57u);
        EXPECT_EQ(frags.back().token_count, overhead);
    }
    {
        // A few windows of a long text (counted each on its own) count as they do among all of its windows.
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
        const auto path = quarvel::make_shared_string(std::string("/repo/long.py"));
        const auto lines = quarvel::util::split_lines(text, quarvel::util::LineCr::Keep);
        std::vector<Fragment> all;
        for (uint32_t start = 1; start <= lines.size(); start += 200) {
            std::string content;
            for (uint32_t n = start; n < start + 200; ++n) content.append(lines[n - 1]).push_back('\n');
            Fragment f = fragment_with(content);
            f.id = quarvel::fragment_id_for(path, start, start + 199);
            all.push_back(f);
        }
        std::vector<Fragment> few = {all[3], all[11]};
        quarvel::count_fragment_tokens_here(all, text);
        quarvel::count_fragment_tokens_here(few, text);
        EXPECT_EQ(few[0].token_count, all[3].token_count);
        EXPECT_EQ(few[1].token_count, all[11].token_count);
    }
    // A text that is not UTF-8 is counted as each fragment is read.
    const std::string bad = "a\xff b\nc\n";
    std::vector<Fragment> frags = {fragment_with("a\xff b\n"), fragment_with("c\n")};
    frags[0].id = quarvel::fragment_id_for(quarvel::make_shared_string(std::string("/repo/b")), 1, 1);
    frags[1].id = quarvel::fragment_id_for(quarvel::make_shared_string(std::string("/repo/b")), 2, 2);
    quarvel::count_fragment_tokens_here(frags, bad);
    EXPECT_EQ(frags[0].token_count, quarvel::estimate_tokens("a\xff b\n") + overhead);
    EXPECT_EQ(frags[1].token_count, quarvel::estimate_tokens("c\n") + overhead);
}

// The large differential run: a corpus file of records "<count> <byte length>\n<bytes>\n" whose counts
// come from the reference encoder (written by tests/python/test_tokenizer_reference.py).
TEST(TokenizerCorpus, MatchesReferenceCounts) {
    const char* path = std::getenv("QV_TOKENIZER_CORPUS");
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "QV_TOKENIZER_CORPUS not set";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    size_t records = 0, mismatches = 0;
    uint64_t expected_count = 0;
    size_t len = 0;
    while (in >> expected_count >> len) {
        in.get();
        std::string text(len, '\0');
        in.read(text.data(), static_cast<std::streamsize>(len));
        ASSERT_EQ(static_cast<size_t>(in.gcount()), len);
        in.get();
        ++records;
        auto n = quarvel::count_tokens_o200k(text);
        ASSERT_TRUE(n.ok());
        if (n.value() != expected_count) {
            if (++mismatches <= 10) {
                ADD_FAILURE() << "record " << records << ": reference " << expected_count << ", counted "
                              << n.value() << " for " << escaped(text.substr(0, 300));
            }
        }
    }
    EXPECT_GT(records, 0u);
    EXPECT_EQ(mismatches, 0u) << "of " << records << " records";
}

// Long pieces are merged chunk by chunk where no token can span, and unsplittable long chunks with the
// lean structure: both give exactly the counts of merging the whole piece at once.
namespace quarvel {
namespace tokenizer_test {
namespace {

TEST(TokenizerChunks, EveryMergeRoadGivesTheSameCount) {
    auto tok = tokenizer_detail::shared_tokenizer();
    ASSERT_TRUE(tok.ok());
    const O200kTokenizer& t = *tok.value();
    const std::vector<std::string> cjk = {"\xe7\x9a\x84", "\xe4\xb8\x80", "\xe6\x98\xaf", "\xe4\xb8\x8d",
                                          "\xe4\xba\x86", "\xe4\xba\xba", "\xe6\x88\x91", "\xe5\x9c\xa8",
                                          "\xe5\x93\x88", "\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97"};
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, std::string>> pieces;
    auto fill = [](const std::string& unit, size_t bytes) {
        std::string s;
        while (s.size() + unit.size() <= bytes) s += unit;
        return s;
    };
    pieces.emplace_back("phrase", fill("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe6\xb5\x8b\xe8\xaf\x95", 90000));
    pieces.emplace_back("one character", fill("\xe5\x93\x88", 90000));
    pieces.emplace_back("ascii run", fill("a", 70000));
    std::string random_cjk, random_lower;
    while (random_cjk.size() < 120000) random_cjk += cjk[rng() % cjk.size()];
    while (random_lower.size() < 60000) random_lower += static_cast<char>('a' + rng() % 26);
    pieces.emplace_back("random cjk", random_cjk);
    pieces.emplace_back("random lower", random_lower);
    for (const auto& [name, piece] : pieces) {
        const uint64_t whole = t.count_piece_by(piece, O200kTokenizer::Merge::Whole);
        EXPECT_EQ(t.count_piece_by(piece, O200kTokenizer::Merge::Chunked), whole) << name;
        EXPECT_EQ(t.count_piece_by(piece, O200kTokenizer::Merge::Lean), whole) << name;
        // The pre-tokenizer keeps each of these one piece.
        EXPECT_EQ(count_tokens_o200k(piece).value(), whole) << name;
    }
}

// In a process of its own, where nothing has loaded the vocabulary yet: the loader's thread, whose load fails
// as if no memory were left, ends without ending the process, and the first count loads the vocabulary.
TEST(VocabularyPreloadChild, ALoadThatFailsOnTheLoaderLeavesTheLoadToTheFirstCount) {
    if (!std::getenv("QV_VOCABULARY_PRELOAD_CHILD")) GTEST_SKIP() << "helper process only";
    ASSERT_FALSE(tokenizer_detail::shared_tokenizer_tried());
    tokenizer_detail::fail_vocabulary_loads_for_tests(1);
    { const VocabularyPreload preload; }
    EXPECT_FALSE(tokenizer_detail::shared_tokenizer_tried());
    const Result<uint32_t> counted = count_tokens_o200k("hello world");
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted.value(), 2u);
}

TEST(VocabularyPreload, ALoadThatFailsOnTheLoaderLeavesTheLoadToTheFirstCount) {
    git::testing::TempDir dir;
    git::testing::sh(dir.path(), "QV_VOCABULARY_PRELOAD_CHILD=1 " +
                                     git::testing::this_program_running(
                                         "VocabularyPreloadChild.ALoadThatFailsOnTheLoaderLeavesTheLoadToTheFirstCount"));
}

}  // namespace
}  // namespace tokenizer_test
}  // namespace quarvel
