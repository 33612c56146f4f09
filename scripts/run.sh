#!/usr/bin/env bash
# Sets up a machine, builds and installs the module, and prints the context of the last commit of a
# repository (this one by default): scripts/run.sh [REPO] [--range A..B] [--budget N] [--list] [--json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QV_MAIN_JOB_PROG=$0
# The arguments are read first, with the system's interpreter: --help and a wrong argument answer before the
# set-up runs.
status=0
QV_MAIN_JOB_ARGS_ONLY=1 "${PYTHON:-python3}" "$root/scripts/main_job.py" "$@" || status=$?
case $status in
  0) ;;
  3) exit 0 ;;  # answered (--help)
  *) exit "$status" ;;
esac
python=$("$root/scripts/bootstrap.sh")
# The module's build (build/wheel) compiles through the compiler cache that the other builds share.
. "$root/scripts/compiler_cache.sh"
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root" >&2
exec "$python" "$root/scripts/main_job.py" "$@"
