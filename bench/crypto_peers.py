"""Keccak-256, ECDSA signing and recovery beside pycryptodome and coincurve, in one run.
Usage: python bench/crypto_peers.py BUILD_DIR (the C++ benchmark binaries).
Our binary and the peers take their rounds in turn: the load of a shared
machine drifts over seconds, and one side's rounds all taken before the
other's would meet different loads."""
import os
import subprocess
import sys
import timeit

import coincurve
from Crypto.Hash import keccak

ROUNDS = 5
SIZES = (32, 1024, 1 << 20)


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=3)) / number


def main():
    priv = coincurve.PrivateKey(b"\x07".rjust(32, b"\0"))
    digest = bytes(range(32))
    sig = priv.sign_recoverable(digest, hasher=None)
    signer = coincurve.PrivateKey(bytes.fromhex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"))
    peers = {f"keccak256_{size}": (lambda data=b"a" * size: keccak.new(digest_bits=256, data=data).digest(),
                                   20 if size >= 1 << 20 else 20000) for size in SIZES}
    peers["recover"] = (lambda: coincurve.PublicKey.from_signature_and_message(sig, digest, hasher=None), 2000)
    peers["sign"] = (lambda: signer.sign_recoverable(digest, hasher=None), 2000)
    ours: dict[str, float] = {}
    theirs: dict[str, float] = {}
    for _ in range(ROUNDS):
        out = subprocess.run([os.path.join(sys.argv[1], "bench_crypto")], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            name, value = line.split()[0], float(line.split()[1])
            # Keccak is reported as a rate, signatures as a time.
            ours[name] = max(ours.get(name, 0.0), value) if name.startswith("keccak") else min(
                ours.get(name, float("inf")), value)
        for name, (fn, number) in peers.items():
            theirs[name] = min(theirs.get(name, float("inf")), best(fn, number))
    print(f"{'measure':<22}{'ours':>14}{'peer':>14}{'ratio':>10}")
    for size in SIZES:
        peer = size / theirs[f"keccak256_{size}"] / 1e6
        mine = ours[f"keccak256_{size}"]
        print(f"{'keccak256 ' + str(size) + ' B':<22}{mine:>10.1f} MB/s{peer:>9.1f} MB/s{mine / peer:>9.2f}x"
              "  (pycryptodome; >1 is faster)")
    for name, label in (("recover", "ecdsa recover"), ("sign", "ecdsa sign")):
        peer, mine = theirs[name] * 1e6, ours[name]
        print(f"{label:<22}{mine:>11.1f} us{peer:>11.1f} us{mine / peer:>9.2f}x"
              "  (coincurve; time ratio, <1 is faster)")


if __name__ == "__main__":
    main()
