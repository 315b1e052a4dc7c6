#!/usr/bin/env bash
# Builds and runs the benchmarks, each beside its peers where it has them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" >/dev/null
export PATH="$ROOT/.venv/bin:$PATH"
# Comparison peers: absl for the hash maps, Python packages for the rest.
dpkg -s libabsl-dev >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libabsl-dev >/dev/null; }
python -m pip install -q --disable-pip-version-check -r "$ROOT/bench/requirements.txt"
BUILD="$ROOT/build/bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQEVM_BUILD_MODULE=OFF -DQEVM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null
echo "== 256-bit word operations"; "$BUILD/bench_words"
echo "== hash maps"; "$BUILD/bench_hashmap"
echo "== Keccak-256 and ECDSA recovery"; python "$ROOT/bench/crypto_peers.py" "$BUILD"
