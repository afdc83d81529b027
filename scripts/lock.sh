#!/usr/bin/env bash
# Refreshes requirements-lock.txt, the exact versions the tests run on: installs
# the newest versions requirements-dev.txt allows into .venv-newest (see
# setup.sh) and writes down every package that install holds. Run the tests on
# them first (QUORVEL_NEWEST=1 bash scripts/test.sh), then this, and commit
# the lock with the change that needed it.
set -euo pipefail
export QUORVEL_NEWEST=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
{
  echo "# The exact versions the tests run on, installed by scripts/setup.sh."
  echo "# Made by scripts/lock.sh from requirements-dev.txt; do not edit by hand."
  "$PY" -m pip freeze --all --exclude quorvel --exclude setuptools --exclude wheel \
    2>/dev/null | grep -v '^WARNING' | LC_ALL=C sort -f
} >"$QUORVEL_ROOT/requirements-lock.txt"
echo "lock: wrote $(grep -c '==' "$QUORVEL_ROOT/requirements-lock.txt") versions to requirements-lock.txt"
