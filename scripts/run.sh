#!/usr/bin/env bash
# Sets up a machine, builds and installs the module, and prints the context of the last commit of a
# repository (this one by default): scripts/run.sh [REPO] [--range A..B] [--budget N] [--list] [--json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/bootstrap.sh")
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root" >&2
exec "$python" "$root/scripts/main_job.py" "$@"
