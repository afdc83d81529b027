#!/usr/bin/env bash
# Sets up the project (see setup.sh) and runs the demos: examples/demo.py on one
# series (arguments go to it), then examples/demo_table.py, which runs the
# quorvel command line on a table of several series.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$PY" "$QUORVEL_ROOT/examples/demo.py" "$@"
# Asked for the options only: they are printed, and nothing else runs.
for argument in "$@"; do
  case "$argument" in -h | --help) exit 0 ;; esac
done
echo
exec "$PY" "$QUORVEL_ROOT/examples/demo_table.py"
