#!/usr/bin/env bash
# Prepares a fresh machine for building and running _quorvel: finds CPython
# 3.13, makes the project-local virtual environment .venv, installs the build
# and test dependencies into it, and builds and installs the extension.
# Sourced by the other scripts; safe to run again (the build is incremental).
set -euo pipefail

QUORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QUORVEL_ROOT

find_python313() {
  local candidate root
  if command -v python3.13 >/dev/null 2>&1; then
    candidate="$(command -v python3.13)"
    # A pyenv shim is on PATH even where this version is not selected; it
    # then fails with a note on stderr, and the search goes on below.
    "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null && {
      echo "$candidate"
      return
    }
  fi
  if command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root)"
  else
    root="${PYENV_ROOT:-$HOME/.pyenv}"
  fi
  for candidate in "$root"/versions/3.13*/bin/python3.13; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  echo "setup: CPython 3.13 not found (neither on PATH nor under pyenv)" >&2
  return 1
}

# The tests run on the exact versions in requirements-lock.txt, so a fresh
# machine gets what they last passed with. QUORVEL_NEWEST=1 instead installs
# the newest versions requirements-dev.txt allows, into a venv and build
# folders of their own (.venv-newest, build/newest), leaving these alone:
#   QUORVEL_NEWEST=1 bash scripts/test.sh    # the tests on the newest versions
#   bash scripts/lock.sh                     # and those versions into the lock
if [ "${QUORVEL_NEWEST:-0}" = 1 ]; then
  VENV="$QUORVEL_ROOT/.venv-newest"
  QUORVEL_BUILD="$QUORVEL_ROOT/build/newest"
  requirements="$QUORVEL_ROOT/requirements-dev.txt"
else
  VENV="$QUORVEL_ROOT/.venv"
  QUORVEL_BUILD="$QUORVEL_ROOT/build"
  requirements="$QUORVEL_ROOT/requirements-lock.txt"
fi
export VENV QUORVEL_BUILD
if [ ! -x "$VENV/bin/python" ]; then
  PY313="$(find_python313)"
  "$PY313" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PY

stamp="$VENV/.requirements-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$requirements" "$stamp"; then
  if [ "${QUORVEL_NEWEST:-0}" = 1 ]; then
    "$PY" -m pip install --quiet --upgrade pip
    "$PY" -m pip install --quiet --upgrade -r "$requirements"
  else
    # pip first, at its locked version, then everything else exactly.
    "$PY" -m pip install --quiet "$(grep '^pip==' "$requirements")"
    "$PY" -m pip install --quiet -r "$requirements"
  fi
  cp "$requirements" "$stamp"
fi

# GoogleTest for the C++ unit tests, from Debian's packages.
ensure_gtest() {
  if [ ! -f /usr/include/gtest/gtest.h ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
  fi
}

# The build directory under $QUORVEL_BUILD is kept between runs, so only changed
# sources are compiled again. A script started by one that has already set up
# (test.sh runs sanitize.sh) does not install the module a second time.
if [ "${QUORVEL_INSTALLED_FROM:-}" != "$QUORVEL_ROOT" ]; then
  "$PY" -m pip install --quiet --no-build-isolation --no-deps \
    --config-settings=build-dir="$QUORVEL_BUILD/{wheel_tag}" "$QUORVEL_ROOT"
  export QUORVEL_INSTALLED_FROM="$QUORVEL_ROOT"
fi
