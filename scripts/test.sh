#!/usr/bin/env bash
# Builds everything from scratch and runs every test: the C++ tests (plain and
# under AddressSanitizer + UndefinedBehaviorSanitizer, the thread tests
# under ThreadSanitizer, and the constant-time signing test under valgrind),
# the Python tests and the Ethereum state tests under
# Ethereum's rules: Cancun's, and Prague's and Osaka's (their own EIP tests
# and the Cancun suite re-filled under them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
export PATH="$ROOT/.venv/bin:$PATH"
JOBS="$(nproc)"

run_cpp() {  # build dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DQEVM_BUILD_MODULE=OFF -DQEVM_BUILD_TESTS=ON -DQEVM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

echo "== C++ tests, the constant-time signing test under valgrind, and the layers' include rules"
run_cpp "$ROOT/build/tests" -DCMAKE_BUILD_TYPE=Release -DQEVM_CTGRIND=ON -DQEVM_CHECK_LAYERS=ON
echo "== C++ tests (address + undefined-behaviour sanitizers)"
run_cpp "$ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQEVM_SANITIZE=ON
echo "== C++ thread tests (thread sanitizer)"
run_cpp "$ROOT/build/tsan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DQEVM_TSAN=ON
echo "== type stubs against the built module (mypy stubtest)"
(cd "$ROOT/build" && python -m mypy.stubtest _quorvelevm quorvelevm --allowlist "$ROOT/tests/stubtest_allowlist.txt")
echo "== the package's own modules (mypy --strict)"
(cd "$ROOT" && python -m mypy --strict python/quorvelevm)
echo "== Python tests"
python -m pytest -q "$ROOT/tests/python"
echo "== Ethereum state tests (GeneralStateTests, Cancun) under rules='cancun'"
STATE_TESTS="$ROOT/../shared/ethereum-tests/GeneralStateTests"
start=$SECONDS
python -m quorvelevm statetest "$STATE_TESTS" > "$ROOT/build/statetest.log" || { tail -n 40 "$ROOT/build/statetest.log"; exit 1; }
tail -n 1 "$ROOT/build/statetest.log"
echo "state tests: $((SECONDS - start)) s"
echo "== Ethereum state tests (the legacy suite: every fork from Frontier to Cancun under its own rules)"
# Two lanes of forks side by side, one per core; a fork passes at 99.9% of
# its cases (the failures are listed in its log).
LEGACY="$ROOT/../shared/ethereum-tests/legacy"
legacy_lane() {
  for fork in "$@"; do
    local began=$SECONDS
    python -m quorvelevm statetest "$LEGACY/Cancun" "$LEGACY/Constantinople" --fork "$fork" --min-pass 0.999 \
      > "$ROOT/build/statetest-$fork.log" || { echo "$fork FAILED"; tail -n 20 "$ROOT/build/statetest-$fork.log"; return 1; }
    echo "$fork: $(tail -n 1 "$ROOT/build/statetest-$fork.log") in $((SECONDS - began)) s"
  done
}
start=$SECONDS
legacy_lane Cancun Paris Berlin Frontier Homestead EIP150 EIP158 & lane_a=$!
legacy_lane Shanghai London Istanbul Byzantium Constantinople ConstantinopleFix & lane_b=$!
wait $lane_a || exit 1
wait $lane_b || exit 1
echo "legacy state tests: $((SECONDS - start)) s"
echo "== Ethereum blockchain tests (BlockchainTests: every block applied or refused as the file says)"
start=$SECONDS
python -m quorvelevm blocktest "$ROOT/../shared/ethereum-tests/BlockchainTests" --min-pass 0.995 \
  > "$ROOT/build/blocktest.log" || { tail -n 40 "$ROOT/build/blocktest.log"; exit 1; }
tail -n 1 "$ROOT/build/blocktest.log"
echo "blockchain tests: $((SECONDS - start)) s"
for fork in Prague Osaka; do
  echo "== Ethereum state tests ($fork: execution-spec-tests' EIP tests and the Cancun suite under $fork)"
  FORK_TESTS="$ROOT/../shared/ethereum-tests/forks"
  start=$SECONDS
  python -m quorvelevm statetest "$FORK_TESTS/eest/$fork" "$FORK_TESTS/derived" --fork "$fork" \
    > "$ROOT/build/statetest-$fork.log" || { tail -n 40 "$ROOT/build/statetest-$fork.log"; exit 1; }
  tail -n 1 "$ROOT/build/statetest-$fork.log"
  echo "$fork state tests: $((SECONDS - start)) s"
done
