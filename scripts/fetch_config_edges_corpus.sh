#!/usr/bin/env bash
# Fetches registry package sources that ship Helm charts, Kubernetes manifests, CI workflows, tox files and
# HCL/Terraform files, for bench/config_edges_driver, into a cache outside the work tree, and prints the
# unpacked trees. Usage: scripts/fetch_config_edges_corpus.sh [DEST]
#   adeploy 1.3.4 (charts, values, manifests), python-hcl2 4.3.5 (GitHub workflows, tox.ini),
#   pyhcl 0.4.5 (HCL fixtures).
# Then: build/<dir>/config_edges_driver $(scripts/fetch_config_edges_corpus.sh)
set -euo pipefail
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-config-edges-corpus}
mkdir -p "$dest"
for spec in adeploy==1.3.4 python-hcl2==4.3.5 pyhcl==0.4.5; do
  name=${spec%%==*}
  version=${spec##*==}
  tree="$dest/$name-$version"
  if [ ! -d "$tree" ]; then
    work=$(mktemp -d)
    python3 -m pip download -q --no-deps --no-binary :all: -d "$work" "$spec" >/dev/null
    tar -xzf "$work"/*.tar.gz -C "$dest"
    rm -rf "$work"
  fi
  echo "$tree"
done
