#!/usr/bin/env bash
# Runs the demonstration on a fresh machine (installs what it needs first).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >/dev/null
exec "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py"
