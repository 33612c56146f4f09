#!/usr/bin/env bash
# Token counting benchmark: the engine (bench/tokenizer.cpp) beside the reference encoders on the same
# files. The corpus is real source from registry packages fetched into a temporary folder (TypeScript's
# compiler and its localized messages, moment's locales in many scripts, lodash, two Python sdists) plus
# the C runtime from the dependency cache, about 8 MB, each file capped at 512 KB.
#
# References (single thread, best of three): PyPI tiktoken (scripts/requirements-dev.txt) and the npm
# tiktoken WASM build (the pinned vocabulary package itself) over the pinned vocabulary, and npm
# gpt-tokenizer with its own copy of o200k_base, installed into the temporary folder.
#
# Usage: scripts/bench_tokenizer.sh [build-dir]   (default build/tokenizer-bench, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/tokenizer-bench}
cache=${QV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-deps}
vocab_pkg="$cache/npm/tiktoken@1.0.22"
[ -d "$vocab_pkg" ] || "$root/scripts/fetch_deps.sh" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkgs" "$work/corpus" "$work/js"

echo "== fetching the corpus packages"
(cd "$work/pkgs" && npm pack --silent typescript@5.6.3 moment@2.30.1 lodash@4.17.21 >/dev/null)
python3 -m pip download --quiet --no-deps --no-binary :all: -d "$work/pkgs" requests==2.32.3 Pygments==2.18.0
for f in "$work"/pkgs/*.tgz "$work"/pkgs/*.tar.gz; do
  d="$work/pkgs/$(basename "$f" | sed 's/\.tgz$//; s/\.tar\.gz$//')"
  mkdir -p "$d" && tar -xzf "$f" -C "$d" --strip-components=1
done
python3 - "$work/pkgs" "$cache/npm/tree-sitter@0.25.1" "$work/corpus" <<'EOF'
import os, sys, shutil
*sources, out = sys.argv[1:]
suffixes = (".js", ".ts", ".json", ".py", ".c", ".h", ".md", ".rst", ".txt", ".cjs", ".mjs")
cap, budget, total, n = 512 * 1024, 8 * 1024 * 1024, 0, 0
for src in sources:
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(suffixes) or total >= budget:
                continue
            data = open(os.path.join(dirpath, name), "rb").read(cap)
            if b"\0" in data or not data:
                continue
            n += 1
            with open(os.path.join(out, f"{n:05d}-{name}"), "wb") as f:
                f.write(data)
            total += len(data)
print(f"corpus: {n} files, {total} bytes")
EOF

echo "== engine"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_BENCH=ON \
  -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_MODULE=OFF >/dev/null
ninja -C "$build" -j4 tokenizer >/dev/null
"$build/tokenizer" "$work/corpus"

echo "== reference: PyPI tiktoken $(python3 -c 'import tiktoken; print(tiktoken.__version__)')"
python3 - "$vocab_pkg/encoders/o200k_base.json" "$work/corpus" <<'EOF'
import base64, json, os, sys, time
t0 = time.perf_counter()
import tiktoken
doc = json.load(open(sys.argv[1], encoding="utf-8"))
fields = doc["bpe_ranks"].split()
ranks = {base64.b64decode(t): int(fields[1]) + i for i, t in enumerate(fields[2:])}
enc = tiktoken.Encoding("o200k_base_pinned", pat_str=doc["pat_str"], mergeable_ranks=ranks,
                        special_tokens=doc["special_tokens"])
enc.encode_ordinary("warm up")
ready = time.perf_counter() - t0
texts = [open(os.path.join(sys.argv[2], f), "rb").read().decode("utf-8", "replace")
         for f in sorted(os.listdir(sys.argv[2]))]
size = sum(len(t.encode("utf-8")) for t in texts)
best = 1e30
for _ in range(3):
    t1 = time.perf_counter()
    tokens = sum(len(enc.encode_ordinary(t)) for t in texts)
    best = min(best, time.perf_counter() - t1)
print(f"vocabulary ready in {ready * 1e3:.0f} ms; single thread: {size} bytes, {tokens} tokens, "
      f"{best:.3f} s, {size / best / 1e6:.1f} MB/s")
EOF

echo "== reference: npm tiktoken 1.0.22 (WASM) and gpt-tokenizer 3.0.1"
(cd "$work/js" && npm install --silent --no-audit --no-fund gpt-tokenizer@3.0.1 >/dev/null)
cat > "$work/js/bench.js" <<'EOF'
const fs = require('fs'), path = require('path');
const [pkg, dir] = process.argv.slice(2);
const texts = fs.readdirSync(dir).sort().map((f) => fs.readFileSync(path.join(dir, f)).toString('utf8'));
const size = texts.reduce((a, t) => a + Buffer.byteLength(t), 0);
const ms = (a, b) => Number(b - a) / 1e6;
function run(name, ready, count) {
  let best = 1e30, tokens = 0;
  for (let r = 0; r < 3; r++) {
    const a = process.hrtime.bigint();
    tokens = texts.reduce((s, t) => s + count(t), 0);
    best = Math.min(best, ms(a, process.hrtime.bigint()) / 1e3);
  }
  console.log(`${name}: vocabulary ready in ${ready.toFixed(0)} ms; single thread: ${size} bytes, ${tokens} tokens, ` +
              `${best.toFixed(3)} s, ${(size / best / 1e6).toFixed(1)} MB/s`);
}
let t0 = process.hrtime.bigint();
const { Tiktoken } = require(path.join(pkg, 'lite', 'tiktoken.cjs'));
const o = require(path.join(pkg, 'encoders', 'o200k_base.json'));
const enc = new Tiktoken(o.bpe_ranks, o.special_tokens, o.pat_str);
enc.encode_ordinary('warm up');
run('tiktoken (WASM)', ms(t0, process.hrtime.bigint()), (t) => enc.encode_ordinary(t).length);
t0 = process.hrtime.bigint();
const g = require(path.join(dir, '..', 'js', 'node_modules', 'gpt-tokenizer', 'cjs', 'encoding', 'o200k_base.js'));
g.countTokens('warm up');
run('gpt-tokenizer', ms(t0, process.hrtime.bigint()), (t) => g.countTokens(t));
EOF
node "$work/js/bench.js" "$vocab_pkg" "$work/corpus"
