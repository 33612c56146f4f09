"""Single-service functions: token counting, language by file name, the secret-path policy and the
credential sanitizer."""

import subprocess
import sys

import pytest

import _quarvel as q


# ---------------------------------------------------------------------------------------------------
# count_tokens

def test_count_tokens_exact():
    assert q.count_tokens("") == 0
    assert q.count_tokens("hello world") == 2
    assert q.count_tokens("a b c") == 3
    assert type(q.count_tokens("x")) is int


@pytest.mark.parametrize("factor, expected", [("1.5", 5), ("0.5", 3), ("abc", 3), ("1", 3), ("inf", 3)])
def test_count_tokens_safety_factor(factor, expected, python_env):
    env = dict(python_env, QUARVEL_TOKEN_SAFETY_FACTOR=factor)
    out = subprocess.run([sys.executable, "-c", "import _quarvel; print(_quarvel.count_tokens('a b c'))"],
                         env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == expected


# ---------------------------------------------------------------------------------------------------
# get_language_for_file

@pytest.mark.parametrize(
    "path, lang",
    [
        ("a.py", "python"), ("src/x.ts", "typescript"), ("x.tsx", "tsx"), ("x.rs", "rust"), ("a/b/c.go", "go"),
        ("x.kt", "kotlin"), ("README.md", "markdown"), ("Makefile", "makefile"), ("Dockerfile", "dockerfile"),
        ("CMakeLists.txt", "cmake"), ("package.json", "json"), (".env.local", "dotenv"), ("x.PY", "python"),
        ("noext", None), ("x.unknownext", None), ("", None), ("/", None),
    ],
)
def test_get_language_for_file(path, lang):
    assert q.get_language_for_file(path) == lang


def test_get_language_uses_the_name_only(tmp_path):
    f = tmp_path / "script"
    f.write_text("#!/usr/bin/env python3\nprint(1)\n")
    assert q.get_language_for_file(str(f)) is None
    assert q.get_language_for_file(str(tmp_path / "missing.py")) == "python"


# ---------------------------------------------------------------------------------------------------
# is_secret_path

@pytest.mark.parametrize(
    "path, secret",
    [
        ("id_rsa", True), ("deploy/keys/id_rsa", True), ("id_rsa/notes.txt", False), ("id_rsa.pub", False),
        ("Id_rsa", False), ("ID_RSA", False), ("KEY.PEM", False), (".env", False), ("server.key", True),
        ("bundle.p12", True), ("a.b.pem", True), (".pem", False), ("x.pem", True), ("home/.netrc", True),
        ("_netrc", True), (".npmrc", True), (".pypirc", True), ("aws/credentials", True), ("id_ed25519_sk", True),
        ("a.p8", True), ("a.pfx", True), ("a.jks", True), ("a.ppk", True), ("a.asc", True),
        ("app.keystore", True), ("name.", False), ("", False), ("/", False), ("a/..", False), ("dir/id_dsa/", True),
    ],
)
def test_is_secret_path(path, secret):
    assert q.is_secret_path(path) is secret


# ---------------------------------------------------------------------------------------------------
# sanitize_text

AWS = "AKIAIOSFODNN7EXAMPLE"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlXzEyMw"
TOKENS = {
    "aws_access_key": [AWS, "AKIA" + "Z9" * 8],
    "github_token": ["ghp_" + "a1" * 18, "gho_" + "B" * 40, "ghu_" + "0" * 36, "ghs_" + "x" * 36,
                     "ghr_" + "y" * 36, "github_pat_" + "A_b" * 8],
    "slack_token": ["xoxb-1234567890", "xoxa-2-abcdefghij", "xoxp-0000-1111-2222", "xoxr-abcdefghij",
                    "xoxs-ABCDEFGHIJ"],
    "stripe_key": ["sk_live_" + "4" * 16, "sk_test_" + "a" * 24, "rk_live_" + "Z" * 16, "rk_test_" + "q" * 30],
    "google_api_key": ["AIza" + "S" * 35, "AIzaSyA-1234567890_abcdefghijklmnopqrst"],
    "jwt": [JWT],
    "openai_key": ["sk-" + "A" * 32, "sk-proj-" + "b_-" * 11 + "z", "sk-" + "c" * 48],
}
NEAR_MISSES = [
    "AKIA" + "A" * 15, "AKIA" + "a" * 16, "ASIA" + "A" * 16, "ghp_" + "a" * 35, "ghq_" + "a" * 36,
    "github_pat_" + "a" * 21, "xoxb-123456789", "xoxz-1234567890", "sk_live_" + "a" * 15, "pk_live_" + "a" * 20,
    "sk_prod_" + "a" * 20, "AIza" + "S" * 34, "AIza" + "S" * 36, "eyJhbGciOiJI.eyJzdWIiOiIx.short",
    "eyJab.eyJzdWIiOiIx.abcdefgh", "sk-" + "A" * 31, "sk-proj-" + "A" * 26,
    "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", "-----BEGIN CERTIFICATE-----\nabc",
    "[REDACTED:jwt] [REDACTED:private_key]",
]


@pytest.mark.parametrize("rule, token", [(r, t) for r, ts in TOKENS.items() for t in ts])
def test_sanitize_every_rule(rule, token):
    text, count, rules = q.sanitize_text(f"value = '{token}'\n")
    assert (text, count, rules) == (f"value = '[REDACTED:{rule}]'\n", 1, [rule])


@pytest.mark.parametrize("text", NEAR_MISSES)
def test_sanitize_near_misses(text):
    assert q.sanitize_text(text) == (text, 0, [])


def test_sanitize_exact_lengths():
    # Without the project marker, "proj-" counts among the 32 key characters.
    assert q.sanitize_text("sk-proj-" + "A" * 27)[1] == 1
    # A key ending in a hyphen gives the hyphen back when no word character follows.
    assert q.sanitize_text("sk-" + "a" * 32 + "- ")[0] == "[REDACTED:openai_key]- "
    assert q.sanitize_text("k=" + "AIza" + "x" * 35)[1] == 1
    assert q.sanitize_text("k=" + "AIza" + "x" * 36)[1] == 0
    assert q.sanitize_text("k=" + "AIza" + "x" * 35 + "-")[1] == 1
    assert q.sanitize_text(AWS + "A")[1] == 0
    assert q.sanitize_text(AWS + "-x")[0] == "[REDACTED:aws_access_key]-x"
    assert q.sanitize_text(AWS + ".")[0] == "[REDACTED:aws_access_key]."


@pytest.mark.parametrize(
    "before, after, replaced",
    [
        ("x", "", False), ("_", "", False), ("9", "", False), ("", "_", False),
        ("é", "", False), ("", "é", False), ("\u0663", "", False), ("", "\u0301", False),
        ("\u203f", "", False), ("", "\u200d", False), ("", "\u4e00", False),
        ("\u00b2", "", True), ("\u2014", "\u2014", True), ("(", ")", True), ("\u3000", "", True), ("\n", "\t", True),
    ],
)
def test_sanitize_unicode_word_boundaries(before, after, replaced):
    text, count, _ = q.sanitize_text(before + AWS + after)
    assert count == (1 if replaced else 0)
    if replaced:
        assert text == before + "[REDACTED:aws_access_key]" + after


def test_sanitize_category_order_and_count():
    text = f"first {JWT}\nsecond {AWS}\nthird AKIAABCDEFGHIJKLMNOP\n"
    clean, count, rules = q.sanitize_text(text)
    assert count == 3
    assert rules == ["aws_access_key", "jwt"]
    assert clean == "first [REDACTED:jwt]\nsecond [REDACTED:aws_access_key]\nthird [REDACTED:aws_access_key]\n"


def test_sanitize_private_key_blocks():
    block = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n" + AWS + "\n" + JWT + "\n-----END RSA PRIVATE KEY-----"
    assert q.sanitize_text("a\n" + block + "\nb") == ("a\n[REDACTED:private_key]\nb", 1, ["private_key"])
    unterminated = "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n" + AWS + "\n"
    assert q.sanitize_text(unterminated) == ("x\n[REDACTED:private_key]", 1, ["private_key"])
    two = ("-----BEGIN PRIVATE KEY-----\n1\n-----END PRIVATE KEY-----\nmiddle\n"
           "-----BEGIN EC PRIVATE KEY-----\n2\n-----END EC PRIVATE KEY-----\n" + AWS)
    assert q.sanitize_text(two) == (
        "[REDACTED:private_key]\nmiddle\n[REDACTED:private_key]\n[REDACTED:aws_access_key]", 3,
        ["private_key", "aws_access_key"])


def test_sanitize_is_idempotent_and_leaves_clean_text_alone():
    clean = "def f():\n    return 'no secrets here' # ünïcödé\n"
    assert q.sanitize_text(clean) == (clean, 0, [])
    assert q.sanitize_text("") == ("", 0, [])
    dirty = " ".join(t for ts in TOKENS.values() for t in ts)
    once = q.sanitize_text(dirty)
    assert once[1] == sum(len(ts) for ts in TOKENS.values())
    assert once[2] == list(TOKENS.keys())
    assert q.sanitize_text(once[0]) == (once[0], 0, [])
