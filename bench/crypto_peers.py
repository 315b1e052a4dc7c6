"""Keccak-256, ECDSA signing and recovery beside pycryptodome and coincurve, in one run.
Usage: python bench/crypto_peers.py BUILD_DIR (the C++ benchmark binaries)."""
import os
import subprocess
import sys
import timeit

import coincurve
from Crypto.Hash import keccak


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    out = subprocess.run([os.path.join(sys.argv[1], "bench_crypto")], check=True, capture_output=True,
                         text=True).stdout
    ours = {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}
    print(f"{'measure':<22}{'ours':>14}{'peer':>14}{'ratio':>10}")
    for size in (32, 1024, 1 << 20):
        data = b"a" * size
        number = 20 if size >= 1 << 20 else 20000
        peer = size / best(lambda: keccak.new(digest_bits=256, data=data).digest(), number) / 1e6
        mine = ours[f"keccak256_{size}"]
        print(f"{'keccak256 ' + str(size) + ' B':<22}{mine:>10.1f} MB/s{peer:>9.1f} MB/s{mine / peer:>9.2f}x"
              "  (pycryptodome; >1 is faster)")
    priv = coincurve.PrivateKey(b"\x07".rjust(32, b"\0"))
    digest = bytes(range(32))
    sig = priv.sign_recoverable(digest, hasher=None)
    peer = best(lambda: coincurve.PublicKey.from_signature_and_message(sig, digest, hasher=None), 2000) * 1e6
    mine = ours["recover"]
    print(f"{'ecdsa recover':<22}{mine:>11.1f} us{peer:>11.1f} us{mine / peer:>9.2f}x"
          "  (coincurve; time ratio, <1 is faster)")
    signer = coincurve.PrivateKey(bytes.fromhex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"))
    peer = best(lambda: signer.sign_recoverable(digest, hasher=None), 2000) * 1e6
    mine = ours["sign"]
    print(f"{'ecdsa sign':<22}{mine:>11.1f} us{peer:>11.1f} us{mine / peer:>9.2f}x"
          "  (coincurve; time ratio, <1 is faster)")


if __name__ == "__main__":
    main()
