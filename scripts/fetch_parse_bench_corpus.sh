#!/usr/bin/env bash
# Fetches a mixed-language corpus of registry package sources for bench/parse_driver into a temporary
# directory (never into the work tree) and prints its path. Usage: scripts/fetch_parse_bench_corpus.sh [DEST]
#   python: django (wheel); javascript: three; typescript: rxjs; rust: tokio, syn, regex-automata,
#   regex-syntax, serde_json; c: libgit2-sys (bundled libgit2).
# Then: build/<dir>/parse_driver "$(scripts/fetch_parse_bench_corpus.sh)"
set -euo pipefail
dest=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quarvel-parse-bench-XXXXXX")}
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Python: the wheel of a pure-Python package is its source tree.
python3 -m pip download -q --no-deps -d "$work/py" "django==5.2" >/dev/null
mkdir -p "$dest/django" && python3 -m zipfile -e "$work"/py/*.whl "$dest/django"

# npm packages.
for spec in three@0.180.0 rxjs@7.8.2; do
  name=${spec%@*}
  (cd "$work" && npm pack --silent "$spec" >/dev/null)
  mkdir -p "$dest/$name" && tar -xzf "$work/$name"-*.tgz -C "$dest/$name" --strip-components=1
done

# Crates, through a throw-away manifest.
mkdir -p "$work/crates/src" && : > "$work/crates/src/lib.rs"
cat > "$work/crates/Cargo.toml" <<'TOML'
[package]
name = "qvparsebench"
version = "0.0.0"
edition = "2021"
[dependencies]
tokio = "=1.47.0"
syn = "=2.0.106"
regex-automata = "=0.4.9"
regex-syntax = "=0.8.5"
serde_json = "=1.0.140"
libgit2-sys = "=0.18.2"
TOML
(cd "$work/crates" && CARGO_HOME="$work/cargo-home" cargo fetch --quiet)
for crate in tokio-1.47.0 syn-2.0.106 regex-automata-0.4.9 regex-syntax-0.8.5 serde_json-1.0.140 libgit2-sys-0.18.2+1.9.1; do
  src=$(ls -d "$work"/cargo-home/registry/src/*/"$crate" 2>/dev/null | head -n 1 || true)
  if [ -z "$src" ]; then
    src=$(ls -d "$work"/cargo-home/registry/src/*/"${crate%%+*}"* | head -n 1)
  fi
  mkdir -p "$dest/crates" && cp -a "$src" "$dest/crates/"
done
echo "$dest"
