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
echo "== signing an EIP-1559 transaction"; python "$ROOT/bench/signing_peers.py"
echo "== sign/recover round-trips beside coincurve and eth-account"; python "$ROOT/bench/signature_roundtrips.py"
echo "== the JSON-RPC service under load"; python "$ROOT/bench/serve.py" --stacks
echo "== whole transactions on the in-memory chain"; "$BUILD/bench_transactions"
echo "== allocators"; "$BUILD/bench_allocators"
echo "== threads: warm token transfers from one and two Python threads, simulate_many"
python "$ROOT/bench/parallel.py"
echo "== batches: simulate_many on one and two threads, simulate_batch on a LocalCluster"
python "$ROOT/bench/batch.py"
echo "== RpcStateProvider beside MockChain (a local eth-tester node)"
python "$ROOT/bench/rpc_provider.py"
echo "== engine: Compute contract, arithmetic loop, public benchmark programs"
"$BUILD/bench_evm" || true  # programs that outgrow the frame memory bound are reported, not fatal
# The same programs in a build whose frame memory bound is raised, so that
# snailtracer runs to its end; timed beside pyrevm (wheels up to CPython 3.12).
UNBOUNDED="$ROOT/build/bench-unbounded"
cmake -S "$ROOT" -B "$UNBOUNDED" -G Ninja -DQEVM_BUILD_MODULE=OFF -DQEVM_BUILD_BENCH=ON \
  -DCMAKE_CXX_FLAGS=-DQEVM_MEMORY_LIMIT=1073741824 >/dev/null
cmake --build "$UNBOUNDED" -j "$(nproc)" >/dev/null
PEERS_PY=""
for cand in python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12; do
  if "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then PEERS_PY="$cand"; break; fi
done
if [ -n "$PEERS_PY" ]; then
  [ -x "$ROOT/.venv-peers/bin/python" ] || "$PEERS_PY" -m venv "$ROOT/.venv-peers"
  "$ROOT/.venv-peers/bin/python" -m pip install -q --disable-pip-version-check pyrevm
  echo "== snailtracer beside pyrevm"
  "$ROOT/.venv-peers/bin/python" "$ROOT/bench/evm_peers.py" "$UNBOUNDED/bench_evm"
  "$ROOT/.venv-peers/bin/python" -m pip install -q --disable-pip-version-check py-evm -r "$ROOT/requirements-dev.txt"
  "$ROOT/.venv-peers/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
  echo "== the public benchmark programs from Python beside pyrevm"
  "$ROOT/.venv-peers/bin/python" "$ROOT/bench/programs.py"
  echo "== a warm token transfer from Python beside pyrevm and py-evm"
  "$ROOT/.venv-peers/bin/python" "$ROOT/bench/python_peers.py"
  echo "== precompiled contracts from Python beside pyrevm"
  "$ROOT/.venv-peers/bin/python" "$ROOT/bench/precompiles.py"
else
  echo "== snailtracer beside pyrevm: skipped (no CPython 3.12 for pyrevm's wheels)"
fi
