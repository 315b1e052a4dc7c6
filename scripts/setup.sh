#!/usr/bin/env bash
# Prepares a fresh machine: system packages, a CPython 3.13 venv in .venv
# with the build and test tools, and the extension module built from source.
# Sourced by the other scripts; safe to run again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SUDO=""
if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null 2>&1; then SUDO="sudo"; fi

need_apt=()
for pkg in g++ libgtest-dev nlohmann-json3-dev valgrind; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# CPython 3.13: the system's, Debian's package, or a pyenv build; else the
# newest CPython 3 available.
find_python() {
  for cand in python3.13 /usr/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
              "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
    if "$cand" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
      echo "$cand"; return 0
    fi
  done
  return 1
}
PY="$(find_python || true)"
if [ -z "$PY" ] && apt-cache show python3.13-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3.13 python3.13-dev python3.13-venv >/dev/null
  PY="$(find_python || true)"
fi
if [ -z "$PY" ]; then
  PY="$(command -v python3)"
  echo "setup: CPython 3.13 not found, building for $($PY --version)" >&2
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0)' >/dev/null 2>&1; then
  rm -rf .venv
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# The module's build takes about two minutes on a fresh machine: its compile
# steps are shown as they go ([n/N] ...), the whole log only when it fails.
echo "setup: building the module (compile steps below)" >&2
BUILD_LOG="$(mktemp)"
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation . >"$BUILD_LOG" 2>&1 </dev/null &
PIP_PID=$!
tail -n +1 -f "$BUILD_LOG" --pid="$PIP_PID" | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] ' >&2 || true
if ! wait "$PIP_PID"; then
  cat "$BUILD_LOG" >&2
  rm -f "$BUILD_LOG"
  echo "setup: building the module failed" >&2
  exit 1
fi
rm -f "$BUILD_LOG"
