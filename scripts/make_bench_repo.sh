#!/usr/bin/env bash
# Builds a benchmark repository with real code and real history: the sources of successive released
# versions of large registry packages, one commit per version step (every package advances together).
# Usage: scripts/make_bench_repo.sh [DEST]   (default ~/.cache/quarvel-bench/$QV_BENCH_PROFILE)
# QV_BENCH_PROFILE: "mixed" (default: every package advances in each commit), "large" (mixed plus three
# packages, more than 10,000 files), "semantic" (one large package of each language with a semantic
# edge builder: Python, JavaScript, TypeScript, Go and Rust) or "pipeline" (about 2,000
# source files; the first commit holds every package at its first version, then each commit advances one
# package by one version, so every commit is one package's real release diff).
# One package each, one commit per released version (200 to 2,000 files at the latest): "python"
# (SQLAlchemy), "typescript" (zod, whose `util.ts` helpers are imported widely), "rust" (tokio), "go"
# (golang.org/x/net) and "java" (Apache Commons Lang). "mesh" is generated, not fetched: `shared.ts` with
# 150 exported functions and 150 modules of 150 functions that import all of them from `./shared`; its
# second commit changes one line of `shared.ts`.
# Prints the repository path. Cached: an existing complete repository is reused.
set -euo pipefail
profile=${QV_BENCH_PROFILE:-mixed}
dest=${1:-${QV_BENCH_CACHE:-$HOME/.cache/quarvel-bench}/$profile}
[ -f "$dest/.git/quarvel-bench-complete" ] && { echo "$dest"; exit 0; }

# registry package version... (the same number of versions on every line; one commit per column)
packages=(
  "pypi django 5.1.13 5.1.14 5.1.15 5.2"
  "npm three 0.184.0 0.185.0 0.186.0 0.187.0"
  "crate syn 2.0.100 2.0.101 2.0.104 2.0.106"
  "crate tokio 1.44.2 1.45.0 1.46.0 1.47.0"
  "npm typescript 5.6.3 5.7.3 5.8.3 5.9.2"
)
if [ "$profile" = pipeline ]; then
  packages=(
    "pypi django 5.2.1 5.2.2 5.2.3 5.2.4"
    "crate tokio 1.44.2 1.45.0 1.46.0 1.47.0"
    "crate syn 2.0.100 2.0.101 2.0.104 2.0.106"
    "npm typescript 5.7.3 5.8.2 5.8.3 5.9.2"
  )
elif [ "$profile" = semantic ]; then
  packages=(
    "pypi django 5.1.13 5.1.14 5.1.15 5.2"
    "npm three 0.184.0 0.185.0 0.186.0 0.187.0"
    "npm rxjs 7.5.7 7.6.0 7.8.1 7.8.2"
    "gomod golang.org/x/net v0.38.0 v0.39.0 v0.40.0 v0.41.0"
    "crate tokio 1.44.2 1.45.0 1.46.0 1.47.0"
  )
elif [ "$profile" = python ]; then
  packages=("pypi sqlalchemy 2.0.39 2.0.40 2.0.41 2.0.42 2.0.43 2.0.44")
elif [ "$profile" = typescript ]; then
  packages=("npm zod 4.5.2 4.5.3 4.5.4 4.6.0 4.6.1 4.6.2")
elif [ "$profile" = rust ]; then
  packages=("crate tokio 1.43.0 1.44.0 1.45.0 1.46.0 1.47.0 1.48.0")
elif [ "$profile" = go ]; then
  packages=("gomod golang.org/x/net v0.59.0 v0.60.0 v0.61.0 v0.62.0 v0.63.0 v0.64.0")
elif [ "$profile" = java ]; then
  packages=("maven org.apache.commons:commons-lang3 3.14.0 3.15.0 3.16.0 3.17.0 3.18.0 3.19.0")
elif [ "$profile" = large ]; then
  packages+=(
    "npm rxjs 7.5.7 7.6.0 7.8.1 7.8.2"
    "npm lodash 4.17.18 4.17.19 4.17.20 4.17.21"
    "pypi sympy 1.12 1.12.1 1.13.2 1.13.3"
  )
fi
# pipeline and the one-package profiles: one commit per package version after the first commit
case "$profile" in pipeline|python|typescript|rust|go|java) per_version=1 ;; *) per_version=0 ;; esac

new_repo() {
  rm -rf "$dest" && mkdir -p "$dest"
  git -C "$dest" init -q
  git -C "$dest" config user.email bench@quarvel.invalid
  git -C "$dest" config user.name bench
}

if [ "$profile" = mesh ]; then
  new_repo
  python3 - "$dest" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1]) / "src"
root.mkdir()
n = 150
shared = [f"export function helper{i}(value: number): number {{\n  return value * {i + 1} + {i};\n}}\n"
          for i in range(n)]
(root / "shared.ts").write_text("".join(shared))
names = ", ".join(f"helper{i}" for i in range(n))
for m in range(n):
    body = [f"import {{ {names} }} from './shared';\n"]
    for f in range(n):
        body.append(f"export function m{m}f{f}(x: number): number {{\n"
                    f"  return helper{f}(x) + helper{(f + m) % n}(x + {m});\n}}\n")
    (root / f"module{m:03d}.ts").write_text("".join(body))
PY
  git -C "$dest" add -A . && git -C "$dest" commit -q -m "generated import mesh"
  sed -i 's/return value \* 1 + 0;/return value * 2 + 0;/' "$dest/src/shared.ts"
  git -C "$dest" commit -q -am "change one line of shared.ts"
  touch "$dest/.git/quarvel-bench-complete"
  echo "$dest"
  exit 0
fi

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

unpack() { # registry package version outdir
  local reg=$1 pkg=$2 ver=$3 out=$4 tmp
  tmp=$(mktemp -d -p "$work")
  case "$reg" in
    pypi)
      python3 -m pip download -q --no-deps --no-binary :all: --no-build-isolation -d "$tmp" "$pkg==$ver" >/dev/null 2>&1 \
        || python3 -m pip download -q --no-deps -d "$tmp" "$pkg==$ver" >/dev/null
      local f; f=$(ls "$tmp"/* | head -n 1)
      mkdir -p "$out"
      case "$f" in
        *.tar.gz) tar -xzf "$f" -C "$out" --strip-components=1 ;;
        *.whl|*.zip) python3 -m zipfile -e "$f" "$out" ;;
      esac ;;
    npm)
      (cd "$tmp" && npm pack --silent "$pkg@$ver" >/dev/null)
      mkdir -p "$out" && tar -xzf "$tmp"/*.tgz -C "$out" --strip-components=1 ;;
    crate)
      mkdir -p "$tmp/p/src" && : > "$tmp/p/src/lib.rs"
      printf '[package]\nname = "qvbench"\nversion = "0.0.0"\nedition = "2021"\n[dependencies]\n%s = "=%s"\n' \
        "$pkg" "$ver" > "$tmp/p/Cargo.toml"
      (cd "$tmp/p" && CARGO_HOME="$work/cargo-home" cargo fetch --quiet)
      mkdir -p "$out" && cp -a "$work"/cargo-home/registry/src/*/"$pkg-$ver"/. "$out"/ ;;
    gomod)
      local dir
      dir=$(cd "$tmp" && GOMODCACHE="$work/go-mod" GOFLAGS=-mod=mod GO111MODULE=on \
            go mod download -json "$pkg@$ver" | python3 -c 'import json, sys; print(json.load(sys.stdin)["Dir"])')
      mkdir -p "$out" && cp -r "$dir"/. "$out"/ && chmod -R u+w "$out" ;;
    maven)  # group:artifact; the sources jar of the release
      mvn -q -Dmaven.repo.local="$work/m2" dependency:copy -Dartifact="$pkg:$ver:jar:sources" \
        -DoutputDirectory="$tmp" >/dev/null
      mkdir -p "$out" && python3 -m zipfile -e "$tmp"/*-sources.jar "$out" && rm -rf "$out/META-INF" ;;
  esac
  rm -rf "$tmp"
}

new_repo
ncols=$(( $(echo "${packages[0]}" | wc -w) - 2 ))
for ((i = 0; i < ncols; i++)); do
  msg="versions:"
  for line in "${packages[@]}"; do
    read -r -a f <<< "$line"
    reg=${f[0]} pkg=${f[1]} ver=${f[$((i + 2))]}
    dir=${pkg##*/}; dir=${dir##*:}
    rm -rf "${dest:?}/$dir"
    unpack "$reg" "$pkg" "$ver" "$dest/$dir"
    msg+=" $pkg $ver"
    if [ "$per_version" = 1 ] && [ "$i" -gt 0 ]; then
      git -C "$dest" add -A .
      git -C "$dest" commit -q -m "$pkg $ver"
    fi
  done
  if [ "$per_version" = 0 ] || [ "$i" -eq 0 ]; then
    git -C "$dest" add -A .
    git -C "$dest" commit -q -m "$msg"
  fi
done
touch "$dest/.git/quarvel-bench-complete"
echo "$dest"
