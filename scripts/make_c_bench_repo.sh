#!/usr/bin/env bash
# Builds the C benchmark repository: the two newest released Debian versions of a C source package
# (default redis), each unpacked with Debian's patches applied as one commit of a fresh repository (older
# first, tagged "older" and "newer"). Between two security updates the change is a real multi-file C change,
# so scripts/bench_context_recall.py takes the repository as a case; impact and context requests on a
# pointer-returning function (redis's `robj *createObject(`) run on its working tree.
# Usage: scripts/make_c_bench_repo.sh [DEST]   (default ~/.cache/quarvel-bench/c-$QV_C_PACKAGE)
# The sources are fetched with apt-get source --download-only through a private apt state folder and
# deb-src copies of the system's suite entries (scripts/private_apt.sh), so the system's own apt lists stay
# untouched. Prints the two versions and the repository path (last line). Cached: a complete repository is
# reused (checked out at "newer", working tree clean).
set -euo pipefail
package=${QV_C_PACKAGE:-redis}
dest=${1:-${QV_BENCH_CACHE:-$HOME/.cache/quarvel-bench}/c-$package}
apt_state=${QV_C_APT_STATE:-$(dirname "$dest")/c-apt}

if [ -f "$dest/.git/quarvel-bench-complete" ]; then
  cat "$dest/.git/quarvel-bench-complete"
  git -C "$dest" checkout -q -f newer
  echo "$dest"
  exit 0
fi

. "$(dirname "$0")/private_apt.sh"
private_apt_setup "$apt_state" '.'
# The index can name versions the pool no longer holds: walk the offered versions, newest first, and keep
# the two newest whose sources download.
mapfile -t offered < <(apt-cache "${apt_opts[@]}" showsrc "$package" \
  | awk -v want="$package" '/^Package: /{p=$2} /^Version: /{ if (p == want) print $2 }' | sort -u | sort -rV)
versions=()
for ver in "${offered[@]}"; do
  if (cd "$apt_state/src" && apt-get -q "${apt_opts[@]}" source --download-only "$package=$ver" >/dev/null 2>&1); then
    versions=("$ver" "${versions[@]}")
    [ "${#versions[@]}" -eq 2 ] && break
  fi
done
[ "${#versions[@]}" -eq 2 ] || { echo "fewer than two downloadable versions of $package" >&2; exit 1; }
echo "versions: $package ${versions[0]} ${versions[1]}"

rm -rf "$dest" && mkdir -p "$dest"
git -C "$dest" init -q
git -C "$dest" config user.email bench@quarvel.invalid
git -C "$dest" config user.name bench
git -C "$dest" config gc.auto 0
tags=(older newer)
unpacked="$apt_state/unpacked"
for i in 0 1; do
  ver=${versions[$i]}
  rm -rf "$unpacked"
  dpkg-source --no-check -x "$apt_state/src/${package}_${ver#*:}.dsc" "$unpacked" >/dev/null
  find "$dest" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
  (cd "$unpacked" && tar --exclude=./.pc --exclude=./debian -cf - .) | tar -xf - -C "$dest"
  git -C "$dest" add -A .
  git -C "$dest" commit -q -m "$package $ver"
  git -C "$dest" tag -f "${tags[$i]}" >/dev/null
done
rm -rf "$unpacked"
echo "versions: $package ${versions[0]} ${versions[1]}" > "$dest/.git/quarvel-bench-complete"
echo "$dest"
