#!/usr/bin/env bash
# The two repositories of the whole-repository graph benchmark (bench/project_graph_bench.cpp), made from
# successive released versions of registry packages and cached outside the clone:
#   about 2,000 source files: the "pipeline" profile of scripts/make_bench_repo.sh;
#   about 20,000 files: every version of the mixed profile side by side (scripts/make_discovery_bench_repo.sh).
# Prints the two repository paths, one per line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
QV_BENCH_PROFILE=pipeline "$here/make_bench_repo.sh"
"$here/make_discovery_bench_repo.sh"
