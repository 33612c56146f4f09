#!/usr/bin/env bash
# Builds the benchmark repository of candidate listing and the token corpus: every version of the mixed
# benchmark repository of registry-package releases (scripts/make_bench_repo.sh) side by side ("v1/",
# "v2/", ...), one commit, so that it holds more than 10,000 candidate source files.
# Usage: scripts/make_discovery_bench_repo.sh [DEST]   (default ~/.cache/quarvel-bench/mixed-side-by-side)
# Prints the repository path. Cached: an existing complete repository is reused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:-${QV_BENCH_CACHE:-$HOME/.cache/quarvel-bench}/mixed-side-by-side}
[ -f "$dest/.git/quarvel-bench-complete" ] && { echo "$dest"; exit 0; }
src=$("$here/make_bench_repo.sh")
rm -rf "$dest" && mkdir -p "$dest"
n=0
for rev in $(git -C "$src" rev-list --reverse HEAD); do
  n=$((n + 1))
  mkdir -p "$dest/v$n"
  git -C "$src" archive "$rev" | tar -x -C "$dest/v$n"
done
git -C "$dest" init -q
git -C "$dest" config user.email bench@quarvel.invalid
git -C "$dest" config user.name bench
git -C "$dest" add -A
git -C "$dest" commit -q -m "every version side by side"
touch "$dest/.git/quarvel-bench-complete"
echo "$dest"
