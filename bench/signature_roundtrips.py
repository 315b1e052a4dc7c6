"""Sign/recover round-trips on random keys and messages, more than the tests
run, with the time of each side beside coincurve's in one run:
  - coincurve signs, our ecrecover (a simulate_many batch) recovers;
  - we sign EIP-1559 transactions, eth-account recovers the sender.
Every mismatch is counted and printed; the run fails if there is one.

    python bench/signature_roundtrips.py [--count 100000]
"""
import argparse
import random
import sys
import time

import coincurve
from eth_account import Account
from eth_utils import keccak

import _quorvelevm as q

RECOVER = "0x" + "ec" * 20
RECOVER_CODE = bytes.fromhex("6080600060003760206080608060006001" "5afa50" "60206080f3")


def recover_round_trips(n: int, rng: random.Random) -> tuple[int, float, float]:
    keys = [coincurve.PrivateKey(rng.randbytes(32)) for _ in range(n)]
    digests = [rng.randbytes(32) for _ in range(n)]
    sigs = [k.sign_recoverable(d, hasher=None) for k, d in zip(keys, digests)]
    chain = q.MockChain()
    chain.set_code(RECOVER, RECOVER_CODE)
    txs = [q.Transaction.call("0x" + "11" * 20, RECOVER, d + (27 + s[64]).to_bytes(32, "big") + s[:64],
                              gas_limit=100_000) for d, s in zip(digests, sigs)]
    start = time.perf_counter()
    results = q.EVM(chain).simulate_many(txs, q.BlockInfo(number=1), threads=1)
    ours = (time.perf_counter() - start) / n
    start = time.perf_counter()
    for d, s in zip(digests, sigs):
        coincurve.PublicKey.from_signature_and_message(s, d, hasher=None)
    theirs = (time.perf_counter() - start) / n
    wrong = sum(r.return_data[12:] != keccak(k.public_key.format(compressed=False)[1:])[12:]
                for r, k in zip(results, keys))
    return wrong, ours, theirs


def sign_round_trips(n: int, rng: random.Random) -> tuple[int, float, float]:
    builders, keys = [], []
    for i in range(n):
        keys.append(rng.randbytes(32))
        builders.append(q.TransactionBuilder("0x" + rng.randbytes(20).hex(), nonce=i, gas_limit=21_000,
                                             value=rng.getrandbits(64), max_fee_per_gas=10**9,
                                             max_priority_fee_per_gas=rng.randrange(10**9),
                                             data=rng.randbytes(rng.randrange(64))))
    start = time.perf_counter()
    raws = [b.sign_raw(k) for b, k in zip(builders, keys)]
    ours = (time.perf_counter() - start) / n
    digests = [rng.randbytes(32) for _ in range(n)]
    private = [coincurve.PrivateKey(k) for k in keys]
    start = time.perf_counter()
    for p, d in zip(private, digests):
        p.sign_recoverable(d, hasher=None)
    theirs = (time.perf_counter() - start) / n
    wrong = sum(Account.recover_transaction(raw).lower() != Account.from_key(k).address.lower()
                for raw, k in zip(raws, keys))
    return wrong, ours, theirs


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    args = parser.parse_args()
    rng = random.Random(2026)
    wrong_r, ours_r, cc_r = recover_round_trips(args.count, rng)
    print(f"coincurve signs, ours recovers: {args.count} round-trips, {wrong_r} wrong; recovery "
          f"{ours_r * 1e6:.1f} us (in a simulate_many batch, run included) beside coincurve's {cc_r * 1e6:.1f} us")
    wrong_s, ours_s, cc_s = sign_round_trips(args.count, rng)
    print(f"ours signs, eth-account recovers: {args.count} round-trips, {wrong_s} wrong; signing "
          f"{ours_s * 1e6:.1f} us (a whole EIP-1559 transaction) beside coincurve's {cc_s * 1e6:.1f} us (a digest)")
    return 1 if wrong_r or wrong_s else 0


if __name__ == "__main__":
    sys.exit(main())
