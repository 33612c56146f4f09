#!/usr/bin/env bash
# Fetches every pinned registry package listed in scripts/deps.lock into the dependency cache
# (QV_DEPS_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/quarvel-deps). A package already unpacked there is
# not fetched again, so a warm run is quick. A package with a patch (the lock's sixth column, a file of
# scripts/grammar_patches) is also unpacked patched, beside the published one, in
# <package>@<version>+<first 12 hex digits of the patch's SHA-256>: the published sources stay as they are for
# every tree that still uses them, and a changed patch lands in a new directory (and so a new grammar library,
# cmake/deps/grammars.cmake). Prints the cache directory on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-deps}
mkdir -p "$cache/npm" "$cache/crate"

fetch_npm() { # package version -> $cache/npm/<package>@<version>
  local pkg=$1 ver=$2 dest="$cache/npm/${1//\//__}@$2"
  [ -f "$dest/.done" ] && return 0
  local tmp; tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$pkg@$ver" >/dev/null)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$tmp"/*.tgz -C "$dest" --strip-components=1
  rm -rf "$tmp"
  touch "$dest/.done"
}

fetch_crate() { # package version -> $cache/crate/<package>@<version>
  local pkg=$1 ver=$2 dest="$cache/crate/$1@$2"
  [ -f "$dest/.done" ] && return 0
  local tmp; tmp=$(mktemp -d)
  mkdir -p "$tmp/src" && : > "$tmp/src/lib.rs"
  printf '[package]\nname = "qvfetch"\nversion = "0.0.0"\nedition = "2021"\n[dependencies]\n%s = "=%s"\n' \
    "$pkg" "$ver" > "$tmp/Cargo.toml"
  (cd "$tmp" && CARGO_HOME="$cache/cargo-home" cargo fetch --quiet)
  local src
  src=$(ls -d "$cache"/cargo-home/registry/src/*/"$pkg-$ver" | head -n 1)
  rm -rf "$dest" && mkdir -p "$dest"
  cp -a "$src"/. "$dest"/
  rm -rf "$tmp"
  touch "$dest/.done"
}

patched_dir() { # published-dir patch-file -> the patched package's directory
  local digest; digest=$(sha256sum "$here/grammar_patches/$2" | cut -c1-12)
  echo "$1+$digest"
}

apply_patch() { # published-dir patch-file: unpacks the patched copy once
  local dest; dest=$(patched_dir "$1" "$2")
  [ -f "$dest/.done" ] && return 0
  local tmp="$dest.tmp.$$"
  rm -rf "$tmp" && cp -a "$1" "$tmp" && rm -f "$tmp/.done"
  patch -s -p1 -d "$tmp" --no-backup-if-mismatch < "$here/grammar_patches/$2"
  touch "$tmp/.done"
  # Only a whole copy is ever moved into place; when another fetch placed one first, its copy stays.
  mv -T "$tmp" "$dest" 2>/dev/null || rm -rf "$tmp"
  [ -f "$dest/.done" ]
}

# A cold fetch waits on the registries, not the CPU: npm packages are fetched several at a time, and the
# crates one after another in one more job (cargo holds a lock on its package cache anyway). Whether every
# package arrived is checked at the end, from the markers.
declare -a crates=() expect=() patches=()
declare -A seen=()
while read -r name registry pkg ver _subdir patch; do
  case "$name" in ''|'#'*) continue ;; esac
  case "$registry" in
    npm)
      dest="$cache/npm/${pkg//\//__}@$ver"
      [ -n "${patch:-}" ] && patches+=("$dest $patch")
      # One package may serve two grammars (typescript and tsx): fetch it once.
      [ -n "${seen[$dest]:-}" ] && continue
      seen[$dest]=1
      expect+=("$dest")
      [ -f "$dest/.done" ] && continue
      while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n || true; done
      fetch_npm "$pkg" "$ver" &
      ;;
    crate)
      expect+=("$cache/crate/$pkg@$ver")
      crates+=("$pkg $ver")
      [ -n "${patch:-}" ] && patches+=("$cache/crate/$pkg@$ver $patch")
      ;;
    *) echo "fetch_deps: unknown registry '$registry' for $name" >&2; exit 1 ;;
  esac
done < "$here/deps.lock"
(for c in "${crates[@]}"; do fetch_crate $c; done) &
wait || true
for dest in "${expect[@]}"; do
  [ -f "$dest/.done" ] || { echo "fetch_deps: could not fetch ${dest#"$cache"/}" >&2; exit 1; }
done
for p in "${patches[@]}"; do
  set -- $p
  apply_patch "$1" "$2" || { echo "fetch_deps: could not apply grammar_patches/$2 to ${1#"$cache"/}" >&2; exit 1; }
done
echo "$cache"
