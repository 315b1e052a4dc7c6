"""Precompiled contracts from Python, beside pyrevm in one run: a contract
calls one precompile LOOPS times with STATICCALL on a fixed input (the
transaction's calldata) and returns the last output; both engines' outputs
are compared, and each time is the best of several rounds, per call, loop
included. pyrevm publishes wheels up to CPython 3.12, so scripts/bench.sh
runs this in a 3.12 environment; without pyrevm only our figures print."""
import hashlib
import time

import coincurve

import _quorvelevm as q

LOOPS, ROUNDS = 2000, 15
LOOPER, CALLER = "0x" + "22" * 20, "0x" + "11" * 20


def looper(precompile: int) -> bytes:
    """CALLDATACOPY the input to memory 0; LOOPS x STATICCALL(precompile, input) with
    32 bytes of output after the input; RETURN that output."""
    return bytes.fromhex("3660006000" "37" f"61{LOOPS:04x}" "5b" "6020" "36" "36" "6000" f"60{precompile:02x}"
                         "5afa50" "6001900380600957" "50" "6020" "36" "f3")


def ecrecover_input() -> bytes:
    key = coincurve.PrivateKey(hashlib.sha256(b"benchmark key").digest())
    digest = hashlib.sha256(b"benchmark message").digest()
    sig = key.sign_recoverable(digest, hasher=None)
    return digest + (27 + sig[64]).to_bytes(32, "big") + sig[:64]


CASES = [
    ("ecrecover", 1, ecrecover_input()),
    ("sha256, 1 KiB", 2, bytes(range(256)) * 4),
    ("identity, 1 KiB", 4, bytes(range(256)) * 4),
]


def best_of(fn) -> tuple[float, bytes]:
    out = fn()
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best / LOOPS, out


def ours(precompile: int, data: bytes):
    chain = q.MockChain()
    chain.set_code(LOOPER, looper(precompile))
    evm = q.EVM(chain)
    tx = q.Transaction.call(CALLER, LOOPER, data, gas_limit=30_000_000)
    block = q.BlockInfo(number=1)

    def run() -> bytes:
        result = evm.simulate(tx, block)
        assert result.success, result.reason
        return result.return_data
    return run


def peer(precompile: int, data: bytes):
    import pyrevm
    evm = pyrevm.EVM(gas_limit=2**62)
    evm.insert_account_info(LOOPER, pyrevm.AccountInfo(code=looper(precompile)))
    return lambda: bytes(evm.message_call(CALLER, LOOPER, data, gas=30_000_000))


def main() -> None:
    print(f"{'precompile, per call':<22}{'ours':>12}{'pyrevm':>12}{'time ratio':>12}")
    for name, address, data in CASES:
        mine, out = best_of(ours(address, data))
        try:
            theirs, expected = best_of(peer(address, data))
        except ImportError:
            print(f"{name:<22}{mine * 1e6:>10.2f}us{'':>12}{'(no pyrevm)':>12}")
            continue
        assert out == expected, (name, out.hex(), expected.hex())
        print(f"{name:<22}{mine * 1e6:>10.2f}us{theirs * 1e6:>10.2f}us{mine / theirs:>12.2f}")


if __name__ == "__main__":
    main()
