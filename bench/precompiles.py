"""Precompiled contracts from Python, beside pyrevm in one run: a contract
calls one precompile many times with STATICCALL on a fixed input (the
transaction's calldata), under Ethereum's rules, and returns the last output; both engines' outputs
are compared, and each time is the best of several rounds, per call, loop
included. pyrevm publishes wheels up to CPython 3.12, so scripts/bench.sh
runs this in a 3.12 environment; without pyrevm only our figures print."""
import hashlib
import time

import coincurve

import _quorvelevm as q

ROUNDS = 15
LOOPER, CALLER = "0x" + "22" * 20, "0x" + "11" * 20


def looper(precompile: int, loops: int) -> bytes:
    """CALLDATACOPY the input to memory 0; `loops` x STATICCALL(precompile, input) with
    32 bytes of output after the input; RETURN that output."""
    return bytes.fromhex("3660006000" "37" f"61{loops:04x}" "5b" "6020" "36" "36" "6000" f"60{precompile:02x}"
                         "5afa50" "6001900380600957" "50" "6020" "36" "f3")


def ecrecover_input() -> bytes:
    key = coincurve.PrivateKey(hashlib.sha256(b"benchmark key").digest())
    digest = hashlib.sha256(b"benchmark message").digest()
    sig = key.sign_recoverable(digest, hasher=None)
    return digest + (27 + sig[64]).to_bytes(32, "big") + sig[:64]


def word(n: int) -> bytes:
    return n.to_bytes(32, "big")


def bn254_inputs() -> dict[str, bytes]:
    from py_ecc import bn128

    def g1(p):
        return word(int(p[0])) + word(int(p[1]))

    def g2(p):
        (x0, x1), (y0, y1) = (c.coeffs for c in p[:2])
        return word(int(x1)) + word(int(x0)) + word(int(y1)) + word(int(y0))
    a, b = 1234567, 7654321
    return {"add": g1(bn128.G1) + g1(bn128.multiply(bn128.G1, 2)),
            "mul": g1(bn128.multiply(bn128.G1, a)) + word(2**255 - 19),
            "pairing": g1(bn128.multiply(bn128.G1, a)) + g2(bn128.multiply(bn128.G2, b))
            + g1(bn128.neg(bn128.multiply(bn128.G1, a * b))) + g2(bn128.G2)}


BLAKE2F_12_ROUNDS = bytes.fromhex(
    "0000000c48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b6bbd"
    "41fbabd9831f79217e1319cde05b" + "616263".ljust(256, "0") + "0300000000000000" + "0000000000000000" + "01")
MODEXP_256 = word(32) + word(32) + word(32) + word(2**255 + 12345) + word(2**256 - 189) + word(2**256 - 2**32 - 977)


def cases() -> list[tuple[str, int, bytes, int]]:
    """(name, address, input, calls per run)."""
    out = [("ecrecover", 1, ecrecover_input(), 2000),
           ("sha256, 1 KiB", 2, bytes(range(256)) * 4, 2000),
           ("ripemd160, 1 KiB", 3, bytes(range(256)) * 4, 2000),
           ("identity, 1 KiB", 4, bytes(range(256)) * 4, 2000),
           ("modexp, 256-bit", 5, MODEXP_256, 2000),
           ("blake2f, 12 rounds", 9, BLAKE2F_12_ROUNDS, 2000)]
    try:
        bn = bn254_inputs()
        out += [("bn254 add", 6, bn["add"], 2000), ("bn254 mul", 7, bn["mul"], 1000),
                ("bn254 pairing, 2 pairs", 8, bn["pairing"], 50)]
    except ImportError:
        print("py_ecc is not installed: the bn254 rows are left out")
    return out


def seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best_of(fn, loops: int) -> tuple[float, bytes]:
    out = fn()
    return min(seconds(fn) for _ in range(ROUNDS)) / loops, out


def best_of_both(mine, theirs, loops: int) -> tuple[float, bytes, float, bytes]:
    """Each side's best time per call, their rounds taken in turn: the load of
    a shared machine drifts over seconds, and one side's rounds all taken
    before the other's would meet different loads."""
    out, expected = mine(), theirs()
    best_mine = best_theirs = float("inf")
    for _ in range(ROUNDS):
        best_mine = min(best_mine, seconds(mine))
        best_theirs = min(best_theirs, seconds(theirs))
    return best_mine / loops, out, best_theirs / loops, expected


def ours(precompile: int, data: bytes, loops: int):
    chain = q.MockChain()
    chain.set_code(LOOPER, looper(precompile, loops))
    evm = q.EVM(chain, rules="cancun")
    tx = q.Transaction.call(CALLER, LOOPER, data, gas_limit=30_000_000)
    block = q.BlockInfo(number=1)

    def run() -> bytes:
        result = evm.simulate(tx, block)
        assert result.success, result.reason
        return result.return_data
    return run


def peer(precompile: int, data: bytes, loops: int):
    import pyrevm
    evm = pyrevm.EVM(gas_limit=2**62)
    evm.insert_account_info(LOOPER, pyrevm.AccountInfo(code=looper(precompile, loops)))
    return lambda: bytes(evm.message_call(CALLER, LOOPER, data, gas=30_000_000))


def main() -> None:
    print(f"{'precompile, per call':<22}{'ours':>12}{'pyrevm':>12}{'time ratio':>12}")
    for name, address, data, loops in cases():
        try:
            mine, out, theirs, expected = best_of_both(ours(address, data, loops), peer(address, data, loops), loops)
        except ImportError:
            mine, out = best_of(ours(address, data, loops), loops)
            print(f"{name:<22}{mine * 1e6:>10.2f}us{'':>12}{'(no pyrevm)':>12}")
            continue
        assert out == expected, (name, out.hex(), expected.hex())
        print(f"{name:<22}{mine * 1e6:>10.2f}us{theirs * 1e6:>10.2f}us{mine / theirs:>12.2f}")


if __name__ == "__main__":
    main()
