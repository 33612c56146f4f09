#!/usr/bin/env bash
# Fetches released package sources for bench/semantic_languages_bench into a cache (never into the work tree)
# and prints its path. Usage: scripts/fetch_semantic_bench_corpus.sh [DEST]
#   jvm: guava (Java), kotlinx-coroutines (Kotlin; releases 1.10.1 and 1.10.2 as a git history), cats-core
#   (Scala) source jars from the Maven registry;
#   cfamily: libgit2-sys (bundled libgit2, C) from crates, react-native (C++ and Objective-C) from npm;
#   dotnet: react-native-windows (C#) from npm; swift: expo-modules-core (Swift) from npm;
#   dart: no reachable registry serves Dart sources, so a generated package of related libraries.
# Then: build/<dir>/semantic_languages_bench "$(scripts/fetch_semantic_bench_corpus.sh)"
set -euo pipefail
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-bench/semantic-edges}
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source_jar() {  # group:artifact:version dir
  local coords=$1 out=$2
  [ -d "$out" ] && return 0
  local g=${coords%%:*} rest=${coords#*:}
  local a=${rest%%:*} v=${rest#*:}
  mvn -q dependency:get -Dtransitive=false -Dartifact="$g:$a:$v:jar:sources" >/dev/null
  mkdir -p "$out"
  (cd "$out" && python3 -m zipfile -e "$HOME/.m2/repository/${g//.//}/$a/$v/$a-$v-sources.jar" .)
}
source_jar com.google.guava:guava:33.4.8-jre "$dest/jvm/guava"
# The Kotlin package is a git repository with one commit per released version (name binding searches
# declarations through git).
kotlin_history() {  # dir versions...
  local repo=$1
  shift
  [ -d "$repo/.git" ] && return 0
  rm -rf "$repo"
  git init -q -b main "$repo"
  local v g=org.jetbrains.kotlinx a=kotlinx-coroutines-core-jvm
  for v in "$@"; do
    mvn -q dependency:get -Dtransitive=false -Dartifact="$g:$a:$v:jar:sources" >/dev/null
    find "$repo" -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
    (cd "$repo" && python3 -m zipfile -e "$HOME/.m2/repository/${g//.//}/$a/$v/$a-$v-sources.jar" .)
    git -C "$repo" add -A
    git -C "$repo" -c user.name=bench -c user.email=bench@localhost -c commit.gpgsign=false \
      commit -q --allow-empty -m "release $v"
  done
}
kotlin_history "$dest/jvm/kotlinx-coroutines" 1.10.1 1.10.2
source_jar org.typelevel:cats-core_2.13:2.13.0 "$dest/jvm/cats-core"

npm_package() {  # name@version dir
  local spec=$1 out=$2
  [ -d "$out" ] && return 0
  (cd "$work" && npm pack --silent "$spec" >/dev/null)
  mkdir -p "$out" && tar -xzf "$work/${spec%@*}"-*.tgz -C "$out" --strip-components=1
}
npm_package react-native@0.80.0 "$dest/cfamily/react-native"
npm_package react-native-windows@0.79.0 "$dest/dotnet/react-native-windows"
npm_package expo-modules-core@2.4.0 "$dest/swift/expo-modules-core"

if [ ! -d "$dest/cfamily/libgit2-sys" ]; then
  mkdir -p "$work/crates/src" && : > "$work/crates/src/lib.rs"
  cat > "$work/crates/Cargo.toml" <<'TOML'
[package]
name = "qvsemanticbench"
version = "0.0.0"
edition = "2021"
[dependencies]
libgit2-sys = "=0.18.2"
TOML
  (cd "$work/crates" && CARGO_HOME="$work/cargo-home" cargo fetch --quiet)
  src=$(ls -d "$work"/cargo-home/registry/src/*/libgit2-sys-0.18.2* | head -n 1)
  mkdir -p "$dest/cfamily" && cp -a "$src" "$dest/cfamily/libgit2-sys"
fi

# Dart: libraries that import, extend and call each other, in the shapes of a real package.
if [ ! -d "$dest/dart/generated" ]; then
  python3 - "$dest/dart/generated" <<'PY'
import os, sys
root = sys.argv[1]
for m in range(40):
    d = os.path.join(root, "lib", "src", f"module{m}")
    os.makedirs(d, exist_ok=True)
    for k in range(25):
        i = m * 25 + k
        base = f"Widget{i - 1}" if k else "Object"
        lines = [f"import 'package:app/src/module{(m + 1) % 40}/part{k}.dart';",
                 f"import '../module{(m + 7) % 40}/part{(k + 3) % 25}.dart';",
                 f"export 'part{(k + 1) % 25}.dart';", ""]
        lines += [f"mixin Tracked{i} {{", f"  int track{i}() => {i};", "}", ""]
        lines += [f"class Widget{i} extends {base} with Tracked{i} {{",
                  f"  final Model{(i * 7) % 1000} model;",
                  f"  Widget{i}(this.model);", ""]
        for f in range(6):
            lines += [f"  int compute{i}_{f}(int x) {{",
                      f"    final v = helper{(i + f) % 1000}(x);",
                      f"    return render{(i * 3 + f) % 1000}(v) + track{i}();", "  }", ""]
        lines += ["}", "", f"class Model{i} {{", f"  final String name{i};", f"  Model{i}(this.name{i});", "}", ""]
        lines += [f"int helper{i}(int x) {{", f"  return x + {i};", "}", "",
                  f"int render{i}(int x) {{", f"  return build(x) + {i};", "}", ""]
        with open(os.path.join(d, f"part{k}.dart"), "w") as out:
            out.write("\n".join(lines))
PY
fi
echo "$dest"
