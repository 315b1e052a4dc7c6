"""Generates crypto_vectors.json, the known answers of the C++ hash and
secp256k1 tests, from independent implementations: hashlib (SHA-3, SHAKE),
pycryptodome (Keccak-256), coincurve (libsecp256k1) and Python integers.
Run once with `pip install pycryptodome coincurve`; the output is checked in."""
import hashlib
import json
import random

import coincurve
from Crypto.Hash import keccak

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
rng = random.Random(4242)


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def hx(n):
    return format(n, "064x")


def point(pub):
    raw = pub.format(compressed=False)
    return [raw[1:33].hex(), raw[33:].hex()]


def main():
    hashes = []
    for length in [0, 1, 55, 56, 71, 72, 103, 104, 135, 136, 137, 143, 144, 167, 168, 200, 4096, 10000]:
        data = bytes(rng.randrange(256) for _ in range(length))
        hashes.append({
            "input": data.hex(),
            "keccak256": keccak256(data).hex(),
            "sha3_224": hashlib.sha3_224(data).hexdigest(),
            "sha3_256": hashlib.sha3_256(data).hexdigest(),
            "sha3_384": hashlib.sha3_384(data).hexdigest(),
            "sha3_512": hashlib.sha3_512(data).hexdigest(),
            "shake128_500": hashlib.shake_128(data).hexdigest(500),
            "shake256_300": hashlib.shake_256(data).hexdigest(300),
        })

    keys = []
    for i in range(24):
        d = rng.randrange(1, N) if i else 1
        pub = coincurve.PrivateKey(d.to_bytes(32, "big")).public_key
        keys.append({"d": hx(d), "pub": point(pub)})
    sums = []
    for i in range(8):
        a, b = rng.randrange(1, N), rng.randrange(1, N)
        pa = coincurve.PrivateKey(a.to_bytes(32, "big")).public_key
        pb = coincurve.PrivateKey(b.to_bytes(32, "big")).public_key
        s = coincurve.PublicKey.combine_keys([pa, pb])
        sums.append({"a": point(pa), "b": point(pb), "sum": point(s)})
    roots = []
    for i in range(16):
        v = rng.randrange(P)
        r = pow(v, (P + 1) // 4, P)
        roots.append({"v": hx(v), "root": hx(r) if r * r % P == v else hx(0)})
    recoveries = []
    for i in range(24):
        priv = coincurve.PrivateKey(rng.randrange(1, N).to_bytes(32, "big"))
        msg_hash = keccak256(bytes([i]) * (i + 1))
        sig = priv.sign_recoverable(msg_hash, hasher=None)
        pub = priv.public_key
        address = keccak256(pub.format(compressed=False)[1:])[12:]
        recoveries.append({
            "hash": msg_hash.hex(), "r": sig[:32].hex(), "s": sig[32:64].hex(), "v": sig[64],
            "pub": point(pub), "address": address.hex(),
        })
    sha256 = []
    for length in [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000]:
        data = bytes(rng.randrange(256) for _ in range(length))
        sha256.append({"input": data.hex(), "digest": hashlib.sha256(data).hexdigest()})
    out = {"hashes": hashes, "sha256": sha256, "keys": keys, "sums": sums, "roots": roots, "recoveries": recoveries}
    with open("crypto_vectors.json", "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
