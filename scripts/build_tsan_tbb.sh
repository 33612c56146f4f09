#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer instrumentation, from Debian's source package of exactly the version
# the system's libtbb-dev has (2021.8.0-2+deb12u1 on Debian 12), so that a thread-sanitized quarvel sees the happens-before edges of TBB's
# task spawning, stealing and joining (against the uninstrumented system library it reports false races).
#
# The source package is fetched with apt through private lists and cache directories: the system's apt
# configuration and /var/lib/apt/lists are left untouched. apt checks the signed index and the .dsc
# checksums. Only the tbb library is built (no tbbmalloc, no tbbbind, no tests), Release with debug info.
#
# The result goes to the dependency cache (QV_DEPS_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/quarvel-deps),
# keyed by the package version and the compiler; a second run is a quick no-op. Prints the install prefix (to pass as
# -DQUARVEL_TBB_ROOT=...) on its last line.
set -euo pipefail

# The version of the system's libtbb-dev (the one the rest of the build uses), or the one this Debian
# release ships when it is not installed.
deb_version=$(dpkg-query -W -f='${Version}' libtbb-dev 2>/dev/null || true)
deb_version=${deb_version:-2021.8.0-2+deb12u1}
tbb_version=${deb_version%%-*}
cxx=${CXX:-g++}
cc=${CC:-gcc}

cache=${QV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-deps}
compiler_id=$("$cxx" -dumpfullversion 2>/dev/null || "$cxx" -dumpversion)
compiler_id="$(basename "$cxx")-$compiler_id"
compiler_id=${compiler_id//+/p}  # g++ -> gpp: keeps the path free of characters special to regexes
key="onetbb-${deb_version//+/.}-tsan-$compiler_id"
root="$cache/build/$key"
prefix="$root/install"

if [ -f "$root/.done" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache/build"
# Several builds may ask for the library at once: one builds, the others wait for it.
exec 9>"$cache/build/$key.lock"
flock 9
if [ -f "$root/.done" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build_tsan_tbb: $*" >&2; }
rm -rf "$root"
mkdir -p "$root"

# --- fetch the source package through a private apt state ---------------------------------------------
apt_dir="$root/apt"
mkdir -p "$apt_dir/sources.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$root/src"
cat >"$apt_dir/sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.sources"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  # Downloads land in directories that only root may write; apt would otherwise warn about its sandbox.
  -o "APT::Sandbox::User=root"
  -o "Acquire::Languages=none"
)
log "fetching the index of Debian's source packages"
apt-get "${apt_opts[@]}" -qq update >&2
log "fetching onetbb $deb_version"
(cd "$root/src" && apt-get "${apt_opts[@]}" -q source --download-only "onetbb=$deb_version" >&2)

# --- unpack (with Debian's patches applied) ------------------------------------------------------------
if ! command -v dpkg-source >/dev/null; then
  log "installing dpkg-dev for dpkg-source"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq dpkg-dev >/dev/null \
    || { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq dpkg-dev >/dev/null; }
fi
dsc=$(ls "$root"/src/onetbb_*.dsc)
(cd "$root/src" && dpkg-source --no-check -x "$dsc" tree >/dev/null)
src="$root/src/tree"
IFS=. read -r tbb_major tbb_minor _ <<<"$tbb_version"
grep -q "define TBB_VERSION_MAJOR $tbb_major\$" "$src/include/oneapi/tbb/version.h"
grep -q "define TBB_VERSION_MINOR $tbb_minor\$" "$src/include/oneapi/tbb/version.h"

# --- build and install only the tbb library -------------------------------------------------------------
jobs=${QV_JOBS:-$(nproc)}
log "building oneTBB with -fsanitize=thread ($jobs jobs)"
cmake -G Ninja -S "$src" -B "$root/build" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DTBB_SANITIZE=thread -DTBB_STRICT=OFF -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_BENCH=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBBMALLOC_PROXY_BUILD=OFF \
  -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON -DTBB_ENABLE_IPO=OFF >"$root/configure.log" 2>&1 \
  || { cat "$root/configure.log" >&2; exit 1; }
ninja -C "$root/build" -j "$jobs" tbb >"$root/build.log" 2>&1 || { tail -n 50 "$root/build.log" >&2; exit 1; }
cmake --install "$root/build" >"$root/install.log" 2>&1 || { cat "$root/install.log" >&2; exit 1; }

# Keep the installed library and the source it was built from (debug info points there); drop the rest.
rm -rf "$root/build" "$apt_dir"
touch "$root/.done"
log "installed in $prefix"
echo "$prefix"
