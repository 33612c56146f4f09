#!/usr/bin/env bash
# Fetches the corpus of bench/binding_resolution into a temporary directory (never into the work tree)
# and prints its path. Usage: scripts/fetch_binding_bench_corpus.sh [DEST]
#   workspace/: a multi-package TypeScript workspace made of released @tanstack packages (each tarball
#               ships its TypeScript sources and its built files), one directory per package under
#               packages/, with a root package.json naming the workspace;
#   python/:    the django wheel (a pure-Python package's wheel is its source tree).
# Then: build/<dir>/binding_resolution "$(scripts/fetch_binding_bench_corpus.sh)"
set -euo pipefail
dest=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quarvel-binding-bench-XXXXXX")}
mkdir -p "$dest/workspace/packages" "$dest/python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for spec in @tanstack/query-core@5.62.0 @tanstack/react-query@5.62.0 @tanstack/query-persist-client-core@5.62.0 \
            @tanstack/react-query-persist-client@5.62.0 @tanstack/query-sync-storage-persister@5.62.0; do
  name=${spec%@*}
  short=${name#@tanstack/}
  (cd "$work" && npm pack --silent "$spec" >/dev/null)
  mkdir -p "$dest/workspace/packages/$short"
  tar -xzf "$work"/tanstack-"$short"-*.tgz -C "$dest/workspace/packages/$short" --strip-components=1
done
printf '{"name": "tanstack-workspace", "private": true, "workspaces": ["packages/*"]}\n' \
  > "$dest/workspace/package.json"

python3 -m pip download -q --no-deps -d "$work/py" "django==5.2" >/dev/null
python3 -m zipfile -e "$work"/py/*.whl "$dest/python"
echo "$dest"
