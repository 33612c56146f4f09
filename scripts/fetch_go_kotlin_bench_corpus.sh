#!/usr/bin/env bash
# Builds the corpus of bench/go_kotlin_binding in a cache directory (never in the work tree) and prints
# its path. Usage: scripts/fetch_go_kotlin_bench_corpus.sh [DEST]
#   go/:     a git repository with one commit per released version of a Go module (its root package and
#            its middleware package import each other's module path), fetched with `go mod download`;
#   kotlin/: a git repository with one commit per released version of a Kotlin library's sources jar,
#            fetched with Maven.
# Then: build/<dir>/go_kotlin_binding "$(scripts/fetch_go_kotlin_bench_corpus.sh)"
set -euo pipefail
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-go-kotlin-bench}
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commit_version() {  # repo dir, source dir, version
  local repo=$1 src=$2 version=$3
  find "$repo" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
  cp -R "$src"/. "$repo"/
  chmod -R u+w "$repo"
  git -C "$repo" add -A
  git -C "$repo" -c user.name=bench -c user.email=bench@localhost -c commit.gpgsign=false \
    commit -q --allow-empty -m "release $version"
}

if [ ! -d "$dest/go/.git" ]; then
  rm -rf "$dest/go"
  git init -q -b main "$dest/go"
  for version in v5.0.11 v5.0.12; do
    dir=$(GOMODCACHE="$work/gomod" GOFLAGS=-modcacherw go mod download -json "github.com/go-chi/chi/v5@$version" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
    commit_version "$dest/go" "$dir" "$version"
  done
fi

if [ ! -d "$dest/kotlin/.git" ]; then
  rm -rf "$dest/kotlin"
  git init -q -b main "$dest/kotlin"
  for version in 1.7.3 1.8.0; do
    mvn -q -Dmaven.repo.local="$work/m2" dependency:copy \
      -Dartifact="org.jetbrains.kotlinx:kotlinx-coroutines-core-jvm:$version:jar:sources" \
      -DoutputDirectory="$work/jar-$version" >/dev/null
    mkdir -p "$work/src-$version"
    (cd "$work/src-$version" && python3 -m zipfile -e "$work"/jar-"$version"/*.jar .)
    commit_version "$dest/kotlin" "$work/src-$version" "$version"
  done
fi
echo "$dest"
