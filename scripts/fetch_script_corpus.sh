#!/usr/bin/env bash
# Fetches one released package of each scripting and functional language the semantic edge builders
# read (Ruby, Perl, PHP, shell, Lua, R, Julia, Haskell, OCaml, Clojure, Erlang, Nim, Zig) into a
# cache outside the clone, unpacked as LANG/PACKAGE-VERSION/. Only the registries of this machine are
# used (Debian's archive through apt-get, PyPI through pip, Maven Central through mvn); every version is
# pinned. Nothing fetched is run. Elixir has none: Debian's elixir ships compiled modules only, and no
# registry reachable here carries Elixir source. bench/script_edges.cpp reads the result:
#   scripts/fetch_script_corpus.sh && build/release/script_edges "$(scripts/fetch_script_corpus.sh --dir)"
set -euo pipefail

cache_base="${QUARVEL_CACHE_DIR:-}"
[[ "$cache_base" == /* ]] || cache_base="${XDG_CACHE_HOME:-}"
[[ "$cache_base" == /* ]] || cache_base="$HOME/.cache"
CACHE="$cache_base/quarvel-script-corpus"
if [[ "${1:-}" == "--dir" ]]; then
    echo "$CACHE"
    exit 0
fi
mkdir -p "$CACHE/downloads"

# LANG REGISTRY PACKAGE VERSION
PACKAGES=(
    "ruby deb ruby-rack 2.2.22-0+deb12u2"
    "perl deb libmoo-perl 2.005005-1"
    "php deb php-psr-log 1.1.4-2"
    "shell deb bats 1.8.2-1"
    "lua deb lua-penlight 1.13.1-3"
    "r deb r-cran-knitr 1.42+dfsg-1"
    "julia pypi julia 0.6.2"
    "haskell deb happy 1.20.0-1"
    "haskell deb alex 3.2.7.1-3"
    "ocaml deb ocaml 4.13.1-4"
    "clojure maven org.clojure:clojure 1.11.1"
    "erlang deb erlang-src 1:25.2.3+dfsg-1+deb12u4"
    "nim deb nim 1.6.10-2"
    "zig pypi ziglang 0.13.0"
)

fetch_deb() {  # DEST PACKAGE VERSION
    local dest=$1 pkg=$2 version=$3 work
    work="$CACHE/downloads/$pkg"
    mkdir -p "$work"
    if ! compgen -G "$work/*.deb" > /dev/null; then
        (cd "$work" && apt-get download -q "$pkg=$version" > /dev/null)
    fi
    mkdir -p "$dest"
    dpkg-deb -x "$work"/*.deb "$dest"
}

fetch_pypi() {  # DEST PACKAGE VERSION
    local dest=$1 pkg=$2 version=$3 work f
    work="$CACHE/downloads/$pkg"
    mkdir -p "$work"
    if ! compgen -G "$work/*" > /dev/null; then
        python3 -m pip download -q --no-deps --only-binary=:all: -d "$work" "$pkg==$version" 2> /dev/null ||
            python3 -m pip download -q --no-deps -d "$work" "$pkg==$version"
    fi
    mkdir -p "$dest"
    for f in "$work"/*; do
        case "$f" in
            *.whl | *.zip) python3 -m zipfile -e "$f" "$dest" ;;
            *.tar.gz) tar -xzf "$f" -C "$dest" ;;
        esac
    done
}

fetch_maven() {  # DEST GROUP:ARTIFACT VERSION
    local dest=$1 coords=$2 version=$3 group artifact jar
    group=${coords%%:*}
    artifact=${coords#*:}
    jar="$HOME/.m2/repository/${group//.//}/$artifact/$version/$artifact-$version.jar"
    [[ -f "$jar" ]] || mvn -q dependency:get -Dartifact="$coords:$version" -Dtransitive=false > /dev/null
    mkdir -p "$dest"
    python3 -m zipfile -e "$jar" "$dest"
}

for row in "${PACKAGES[@]}"; do
    read -r lang registry pkg version <<< "$row"
    dest="$CACHE/$lang/${pkg//[:\/]/_}-${version//:/_}"
    if [[ -f "$dest/.done" ]]; then continue; fi
    rm -rf "$dest"
    echo "fetching $lang: $pkg $version" >&2
    "fetch_$registry" "$dest" "$pkg" "$version"
    touch "$dest/.done"
done
echo "$CACHE"
