"""Work whose cost grows with its input, at sizes an adversary would pick:
each figure is the best of a few rounds, and a row's growth shows whether the
cost is linear (dump and state root per account), bounded (the blob base fee
at any excess) or alike on both paths (MODEXP with an odd or an even
modulus). Measures only; the tests check the results.

    python bench/extremes.py
"""
import random
import time

import quorvelevm as q

SENDER = "0x" + "a1" * 20


def best(f, rounds=3):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def whole_state() -> None:
    rng = random.Random(1)
    for n in (12_500, 100_000, 400_000):
        dump = {q.Address(rng.randbytes(20)): {"nonce": 1, "balance": rng.getrandbits(64), "code": b"",
                                               "storage": {1: 2}} for _ in range(n)}
        load = best(lambda: q.MockChain.load(dump), 1)
        chain = q.MockChain.load(dump)
        out, root = best(chain.dump), best(chain.state_root)
        print(f"{n:>7} accounts: load {load:6.2f} s, dump {out:6.2f} s ({out / n * 1e6:4.1f} us/account), "
              f"state_root {root:6.2f} s ({root / n * 1e6:4.1f} us/account)")


def blob_base_fee() -> None:
    for excess in (1, 10**6, 5 * 10**8, 6 * 10**8, 2**48, 2**64 - 2):
        a, b = q.BlockInfo(number=1, excess_blob_gas=excess), q.BlockInfo(number=1, excess_blob_gas=excess + 1)
        # The two in turn, so that each read computes anew (a thread keeps its last fee).
        seconds = best(lambda: [(a.blob_base_fee, b.blob_base_fee) for _ in range(100)], 5) / 200
        print(f"blob base fee at excess {excess:>20}: {a.blob_base_fee.bit_length():3} bits, "
              f"{seconds * 1e6:8.1f} us")


def modexp() -> None:
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**30)
    evm = q.EVM(chain, rules="cancun")
    block = q.BlockInfo(number=1, gas_limit=2**62)
    rng = random.Random(2)
    for size in (4096, 32768, 65536):
        for parity in ("odd", "even"):
            m = bytearray(rng.randbytes(size))
            m[0] |= 0x80
            m[-1] = m[-1] | 1 if parity == "odd" else m[-1] & 0xFE
            b, e = rng.randbytes(size), (3).to_bytes(32, "big")
            data = len(b).to_bytes(32, "big") + len(e).to_bytes(32, "big") + size.to_bytes(32, "big") + b + e + m
            tx = q.Transaction.call(SENDER, "0x" + "00" * 19 + "05", data, gas_limit=10**12, gas_price=0)
            seconds = best(lambda: evm.simulate(tx, block), 2)
            assert evm.simulate(tx, block).success
            print(f"MODEXP {size:>6}-byte {parity:>4} modulus, 32-byte exponent 3: {seconds:6.3f} s")


if __name__ == "__main__":
    whole_state()
    blob_base_fee()
    modexp()
