"""Generates signing_vectors.json: RFC 6979 signatures made by eth-account
(eth-keys) over random digests with random keys, for the C++ signing tests.
Run once with `pip install eth-account`; the output is checked in."""
import json
import random

from eth_account import Account

rng = random.Random(6979)
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def main():
    out = []
    for i in range(16):
        key = rng.randrange(1, N).to_bytes(32, "big")
        digest = bytes(rng.randrange(256) for _ in range(32))
        sig = Account.unsafe_sign_hash(digest, key)
        out.append({"key": key.hex(), "hash": digest.hex(), "r": "%064x" % sig.r, "s": "%064x" % sig.s,
                    "v": sig.v - 27, "address": Account.from_key(key).address.lower()})
    with open("signing_vectors.json", "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
