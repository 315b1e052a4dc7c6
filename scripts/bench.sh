#!/usr/bin/env bash
# Builds and runs the C++ benchmarks.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >/dev/null
# absl is the comparison peer of the hash-map benchmark.
dpkg -s libabsl-dev >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libabsl-dev >/dev/null; }
export PATH="$ROOT/.venv/bin:$PATH"
cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DQEVM_BUILD_MODULE=OFF -DQEVM_BUILD_BENCH=ON >/dev/null
cmake --build "$ROOT/build/bench" -j "$(nproc)" >/dev/null
for b in "$ROOT"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
