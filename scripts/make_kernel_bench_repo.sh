#!/usr/bin/env bash
# Builds the kernel-scale benchmark repository: the two stable Linux kernel source packages Debian's
# security suite offers, each upstream tarball unpacked as one commit of a fresh repository (older first).
# The kernel-scale request is then a working-tree request at the older commit with one file's change from
# the newer applied: `git -C REPO checkout -q HEAD~1 && git -C REPO show HEAD@{1}:mm/hugetlb.c > mm/hugetlb.c`
# (the script leaves the repository in exactly that state; run it again to restore it).
# Usage: scripts/make_kernel_bench_repo.sh [DEST]   (default ~/.cache/quarvel-bench/kernel)
# QV_KERNEL_CHANGED_FILE names the file taken from the newer version (default mm/hugetlb.c).
# The sources are fetched with apt-get source --download-only through a private apt state folder and a
# deb-src copy of the system's security suite entry (scripts/private_apt.sh), so the system's own apt lists
# stay untouched.
# Prints the two versions and the repository path (last line). Cached: a complete repository is reused.
set -euo pipefail
dest=${1:-${QV_BENCH_CACHE:-$HOME/.cache/quarvel-bench}/kernel}
changed=${QV_KERNEL_CHANGED_FILE:-mm/hugetlb.c}
apt_state=${QV_KERNEL_APT_STATE:-$(dirname "$dest")/kernel-apt}


if [ -f "$dest/.git/quarvel-bench-complete" ]; then
  cat "$dest/.git/quarvel-bench-complete"
  git -C "$dest" checkout -q -f older
  git -C "$dest" show "newer:$changed" > "$dest/$changed"
  echo "$dest"
  exit 0
fi

# A private apt (its own lists, cache and status) with the deb-src form of the system's security entries.
. "$(dirname "$0")/private_apt.sh"
private_apt_setup "$apt_state" 'security'
# The suite's index can name versions its pool no longer holds: walk the versions it offers, newest first,
# and keep the two newest whose sources download, with different upstream tarballs.
mapfile -t offered < <(apt-cache "${apt_opts[@]}" showsrc linux \
  | awk '/^Package: /{p=$2} /^Version: /{ if (p == "linux") print $2 }' | sort -u | sort -rV)
versions=() upstreams=()
for ver in "${offered[@]}"; do
  upstream=${ver%-*}; upstream=${upstream#*:}
  [ "${#upstreams[@]}" -gt 0 ] && [ "${upstreams[-1]}" = "$upstream" ] && continue
  if (cd "$apt_state/src" && apt-get -q "${apt_opts[@]}" source --download-only "linux=$ver" >/dev/null 2>&1); then
    versions=("$ver" "${versions[@]}") upstreams+=("$upstream")
    [ "${#versions[@]}" -eq 2 ] && break
  fi
done
[ "${#versions[@]}" -eq 2 ] || { echo "the security suite offers fewer than two downloadable versions of linux" >&2; exit 1; }
echo "offered: linux ${offered[*]}"
echo "versions: linux ${versions[0]} ${versions[1]}"

rm -rf "$dest" && mkdir -p "$dest"
git -C "$dest" init -q
git -C "$dest" config user.email bench@quarvel.invalid
git -C "$dest" config user.name bench
git -C "$dest" config gc.auto 0
tags=(older newer)
for i in 0 1; do
  ver=${versions[$i]}
  upstream=${ver%-*}; upstream=${upstream#*:}
  orig=$(ls "$apt_state/src"/linux_"${upstream}".orig.tar.xz)
  find "$dest" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
  tar -xJf "$orig" -C "$dest" --strip-components=1
  git -C "$dest" add -A .
  git -C "$dest" commit -q -m "linux $ver"
  git -C "$dest" tag -f "${tags[$i]}" >/dev/null
done
git -C "$dest" checkout -q -f older
git -C "$dest" show "newer:$changed" > "$dest/$changed"
echo "versions: linux ${versions[0]} ${versions[1]}" > "$dest/.git/quarvel-bench-complete"
echo "$dest"
