"""Differential run of the engine's o200k_base token counts against the reference encoder.

The reference is PyPI `tiktoken` (pinned in scripts/requirements-dev.txt), given the very vocabulary
the engine embeds (the pinned npm package's encoder JSON from the dependency cache), so nothing is
downloaded. The corpus is built here: real source from the work tree and the dependency cache, and
generated text (prose in many scripts, CJK, emoji, combining marks, white-space runs, CRLF, long runs,
random code points, invalid UTF-8, whose reference count is that of its lossy decoding). The counts
go to the C++ test `TokenizerCorpus.MatchesReferenceCounts`, which counts every record and compares.

The C++ test binary is QV_TESTS_BIN, else the newest build/*/quarvel_tests of the work tree.
"""
import base64
import glob
import json
import os
import random
import subprocess
import sys
import unicodedata

import pytest

import sanitized_run

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.environ.get("QV_DEPS_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quarvel-deps")
VOCAB_JSON = os.path.join(DEPS, "npm", "tiktoken@1.0.22", "encoders", "o200k_base.json")

SOURCE_SUFFIXES = (".c", ".h", ".cc", ".cpp", ".hpp", ".py", ".js", ".mjs", ".cjs", ".ts", ".rs", ".go",
                   ".java", ".kt", ".rb", ".md", ".txt", ".json", ".toml", ".yml", ".yaml", ".cmake",
                   ".sh", ".scm", ".d.ts", ".html", ".css")
MAX_FILE_BYTES = 300_000
MAX_SOURCE_BYTES = 12_000_000


def reference_encoding():
    tiktoken = pytest.importorskip("tiktoken")
    if not os.path.exists(VOCAB_JSON):
        pytest.skip("vocabulary not fetched (scripts/fetch_deps.sh)")
    with open(VOCAB_JSON, encoding="utf-8") as f:
        doc = json.load(f)
    fields = doc["bpe_ranks"].split()
    ranks = {}
    rank = 0
    i = 0
    while i < len(fields):
        if fields[i] == "!":
            rank = int(fields[i + 1])
            i += 2
            continue
        ranks[base64.b64decode(fields[i])] = rank
        rank += 1
        i += 1
    return tiktoken.Encoding("o200k_base_pinned", pat_str=doc["pat_str"], mergeable_ranks=ranks,
                             special_tokens=doc["special_tokens"])


def find_tests_binary():
    """QV_TESTS_BIN, else the newest build/*/quarvel_tests that has the corpus test."""
    explicit = os.environ.get("QV_TESTS_BIN")
    if explicit:
        return explicit
    found = [p for p in glob.glob(os.path.join(ROOT, "build", "*", "quarvel_tests")) if os.access(p, os.X_OK)]
    for path in sorted(found, key=os.path.getmtime, reverse=True):
        try:
            listed = subprocess.run([path, "--gtest_list_tests", "--gtest_filter=TokenizerCorpus.*"],
                                    capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        if "MatchesReferenceCounts" in listed:
            return path
    return None


def source_records():
    """Real source files of the work tree and of the pinned registry packages."""
    roots = [os.path.join(ROOT, d) for d in ("src", "tests", "scripts", "cmake")]
    roots += sorted(glob.glob(os.path.join(DEPS, "npm", "*"))) + sorted(glob.glob(os.path.join(DEPS, "crate", "*")))
    total = 0
    for base in roots:
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "cargo-home")
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                try:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        data = f.read(MAX_FILE_BYTES)
                except OSError:
                    continue
                if b"\0" in data:
                    continue
                total += len(data)
                yield data
                if total > MAX_SOURCE_BYTES:
                    return


WORDS = {
    "en": "the quick brown fox jumps over lazy dog don't it's we'll they're I'M YOU'VE she'd".split(),
    "fr": "où est l'hôtel élève naïve cœur déjà ça garçon français".split(),
    "de": "Größe Straße Übermäßig schön Füße Ärger".split(),
    "ru": "Привет мир съешь ещё этих мягких французских булок".split(),
    "el": "Γειά σου κόσμε ΑΒΓΔ αβγδ ἀρχή".split(),
    "ar": "مرحبا بالعالم هذه جملة عربية ١٢٣".split(),
    "he": "שלום עולם זה משפט בעברית".split(),
    "hi": "नमस्ते दुनिया यह हिंदी वाक्य है".split(),
    "th": "สวัสดีชาวโลก ภาษาไทย".split(),
    "zh": "中文分词测试 这是一个句子 汉字 繁體字".split(),
    "ja": "こんにちは 世界 カタカナ ひらがな 漢字 ー".split(),
    "ko": "안녕하세요 세계 한국어 텍스트".split(),
    "emoji": ["😀", "👍🏽", "👨\u200d👩\u200d👧", "🇫🇷", "❤️", "🏳️\u200d🌈", "✨", "🤖"],
    "marks": ["e\u0301", "a\u0308\u0301", "\u0301\u0302x", "n\u0303", "Z\u0335\u0336", "\u20dd", "क\u094d"],
    "digits": ["0", "42", "1234567", "٣٤٥", "²³", "Ⅻ", "１２３", "৩"],
    "punct": ["(", ")", "{", "}", ";", "//", "/*", "*/", "->", "=>", "::", "...", "'", "\"", "`", "«»", "—", "，", "。"],
}
SPACES = [" ", " ", " ", "  ", "    ", "\t", "\n", "\r\n", "\n\n", "\r\n\r\n", " \n", "\u00a0", "\u3000",
          "\u2028", "\u0085", "\u000b", "\u000c", "\u180e", "\u200b", "\r", "   \n  "]


def generated_records(rng):
    keys = sorted(WORDS)
    for _ in range(3000):
        parts = []
        for _ in range(rng.randint(1, 60)):
            w = rng.choice(WORDS[rng.choice(keys)])
            if rng.random() < 0.2:
                w = w.upper() if rng.random() < 0.5 else w.capitalize()
            parts.append(w)
            parts.append(rng.choice(SPACES) if rng.random() < 0.6 else rng.choice(WORDS["punct"]))
        yield "".join(parts).encode("utf-8")
    # Runs of one character or unit: long pieces (the reference merges quadratically, keep them moderate).
    for unit in ["a", "x", " ", "\t", "\n", "=", "ab", "0", "中", "😀", "\u0301", "-", "aé", "\r\n", "/"]:
        for n in (1, 2, 3, 7, 63, 64, 65, 300, 2500):
            yield (unit * n).encode("utf-8")
    # Minified-looking code.
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$(){}[];,.=+-*/!?:<>'\"` "
    for _ in range(300):
        yield "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 4000))).encode("utf-8")
    # Random assigned code points of every plane, mixed with separators.
    pool = [c for c in range(0x20000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    pool += list(range(0xE0000, 0xE0080))
    for _ in range(3000):
        s = []
        for _ in range(rng.randint(1, 40)):
            r = rng.random()
            if r < 0.7:
                s.append(chr(rng.choice(pool)))
            elif r < 0.85:
                s.append(rng.choice(SPACES))
            else:
                s.append(rng.choice(["'s", "'T", "'re", "'LL", "'ſ", "'", "x", "A"]))
        yield "".join(s).encode("utf-8")
    # Invalid UTF-8: stray continuation bytes, truncated sequences, overlongs, surrogates, 0xFF.
    bad = [b"\x80", b"\xbf", b"\xc0\xaf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff",
           b"\xfe", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3"]
    good = [w.encode("utf-8") for w in ("abc", " def", "中", "\n", "  ", "'s", "😀", "é", "1")]
    for _ in range(1500):
        yield b"".join(rng.choice(bad) if rng.random() < 0.3 else rng.choice(good)
                       for _ in range(rng.randint(1, 30)))


def write_corpus(corpus, enc):
    """Writes every record with its reference count; returns the number of records and their bytes."""
    rng = random.Random(20240611)
    records = 0
    total_bytes = 0
    with open(corpus, "wb") as out:
        for data in list(source_records()) + list(generated_records(rng)):
            text = data.decode("utf-8", errors="replace")
            count = len(enc.encode_ordinary(text))
            out.write(b"%d %d\n" % (count, len(data)))
            out.write(data)
            out.write(b"\n")
            records += 1
            total_bytes += len(data)
    return records, total_bytes


def test_counts_equal_reference_on_corpus(tmp_path):
    corpus = tmp_path / "corpus.bin"
    if sanitized_run.SANITIZED:
        # The reference and its corpus are not under test: they are made in an interpreter without the
        # sanitizer's runtime, which slows the reference's allocations fourfold.
        pytest.importorskip("tiktoken")
        if not os.path.exists(VOCAB_JSON):
            pytest.skip("vocabulary not fetched (scripts/fetch_deps.sh)")
        done = subprocess.run([sys.executable, __file__, str(corpus)], env=dict(os.environ, QV_DEPS_CACHE=DEPS),
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
        records, total_bytes = map(int, done.stdout.split())
    else:
        records, total_bytes = write_corpus(corpus, reference_encoding())
    binary = find_tests_binary()
    assert records > 5000
    sys.stdout.write(f"{records} records, {total_bytes} bytes\n")
    if binary is None:
        # No C++ test binary: count through the module (text records only; they carry the lossy text).
        quarvel = pytest.importorskip("_quarvel")
        if os.environ.get("QUARVEL_TOKEN_SAFETY_FACTOR"):
            pytest.skip("the module's count_tokens applies the safety factor")
        mismatches = []
        with open(corpus, "rb") as f:
            while True:
                head = f.readline()
                if not head:
                    break
                count, length = map(int, head.split())
                data = f.read(length)
                f.read(1)
                got = quarvel.count_tokens(data.decode("utf-8", errors="replace"))
                if got != count:
                    mismatches.append((data[:200], count, got))
        assert not mismatches, mismatches[:10]
        return
    env = dict(os.environ, QV_TOKENIZER_CORPUS=str(corpus))
    proc = subprocess.run([binary, "--gtest_filter=TokenizerCorpus.MatchesReferenceCounts"], env=env,
                          capture_output=True, text=True, errors="replace", timeout=600)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-2000:]
    assert "[       OK ] TokenizerCorpus.MatchesReferenceCounts" in proc.stdout, proc.stdout[-3000:]


if __name__ == "__main__":
    print(*write_corpus(sys.argv[1], reference_encoding()))
