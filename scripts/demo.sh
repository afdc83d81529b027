#!/usr/bin/env bash
# Sets up the project (see setup.sh) and runs the demo; arguments go to the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$PY" "$QUORVEL_ROOT/examples/demo.py" "$@"
