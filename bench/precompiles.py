"""Precompiled contracts from Python, beside pyrevm in one run: a contract
calls one precompile many times with STATICCALL on a fixed input (the
transaction's calldata), under Ethereum's rules, and returns the last output; both engines' outputs
are compared, and each time is the best of several rounds, per call, loop
included. pyrevm publishes wheels up to CPython 3.12, so scripts/bench.sh
runs this in a 3.12 environment; without pyrevm only our figures print.

Then Prague's and Osaka's precompiles (pyrevm runs Cancun) beside the
libraries a Python user would call instead, on the same inputs: BLS12-381
beside arkworks (py-arkworks-bls12381: the points decoded with their
subgroup checks, the operation, the result encoded, as the precompile does)
and P256VERIFY beside the cryptography package (the key loaded from its
coordinates, then the signature verified)."""
import hashlib
import time

import coincurve

import _quorvelevm as q

ROUNDS = 15
LOOPER, CALLER = "0x" + "22" * 20, "0x" + "11" * 20


def looper(precompile: int, loops: int) -> bytes:
    """CALLDATACOPY the input to memory 0; `loops` x STATICCALL(precompile, input) with
    32 bytes of output after the input; RETURN that output."""
    return bytes.fromhex("3660006000" "37" f"61{loops:04x}" "5b" "6020" "36" "36" "6000" f"61{precompile:04x}"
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


def ours(precompile: int, data: bytes, loops: int, rules: str = "cancun"):
    chain = q.MockChain()
    chain.set_code(LOOPER, looper(precompile, loops))
    evm = q.EVM(chain, rules=rules)
    tx = q.Transaction.call(CALLER, LOOPER, data, gas_limit=2**24 if rules == "osaka" else 30_000_000)
    block = q.BlockInfo(number=1, gas_limit=2**24 if rules == "osaka" else 30_000_000)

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


def fork_cases():
    """(name, address, input, calls per run, the peer's run, the peer's output in the precompile's encoding)."""
    import hashlib
    import random

    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature
    from py_arkworks_bls12381 import GT, G1Point, G2Point, Scalar

    rng = random.Random(2537)

    def pad(b: bytes, size: int) -> bytes:  # 48-byte coordinates as EIP-2537's 64
        return b"".join(bytes(16) + b[i:i + 48] for i in range(0, size, 48))

    def unpad(b: bytes) -> bytes:
        return b"".join(b[i + 16:i + 64] for i in range(0, len(b), 64))

    def g1(p: "G1Point") -> bytes:
        return pad(p.to_xy_bytes_be(), 96)

    def g2(p: "G2Point") -> bytes:
        return pad(p.to_xy_bytes_be(), 192)

    a = Scalar(rng.randrange(1, 2**64))
    pairing = g1(G1Point() * a) + g2(G2Point()) + g1(-G1Point()) + g2(G2Point() * a)
    g1_points = [G1Point() * Scalar(rng.randrange(1, 2**64)) for _ in range(128)]
    g2_points = [G2Point() * Scalar(rng.randrange(1, 2**64)) for _ in range(128)]
    scalars = [rng.randrange(2**256).to_bytes(32, "big") for _ in range(128)]
    g1_msm = b"".join(g1(p) + k for p, k in zip(g1_points, scalars))
    g2_msm = b"".join(g2(p) + k for p, k in zip(g2_points, scalars))
    fp2 = b"".join(bytes(16) + rng.randrange(2**380).to_bytes(48, "big") for _ in range(2))

    def ark_pairing() -> bytes:
        ps = [G1Point.from_xy_bytes_be(unpad(pairing[i:i + 128])) for i in (0, 384)]
        qs = [G2Point.from_xy_bytes_be(unpad(pairing[i + 128:i + 384])) for i in (0, 384)]
        return int(GT.multi_pairing(ps, qs) == GT.one()).to_bytes(32, "big")

    def ark_msm(point_type, data: bytes, size: int) -> bytes:
        step = size + 32
        points = [point_type.from_xy_bytes_be(unpad(data[i:i + size])) for i in range(0, len(data), step)]
        ks = [Scalar.from_be_bytes_mod_order(data[i + size:i + step]) for i in range(0, len(data), step)]
        return pad(point_type.multiexp_unchecked(points, ks).to_xy_bytes_be(), size * 3 // 4)

    def ark_map() -> bytes:
        return g2(G2Point.map_from_fp2_be(unpad(fp2)))

    key = ec.generate_private_key(ec.SECP256R1())
    digest = hashlib.sha256(b"benchmark message").digest()
    r, s_ = decode_dss_signature(key.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256()))))
    numbers = key.public_key().public_numbers()
    p256 = digest + r.to_bytes(32, "big") + s_.to_bytes(32, "big") + numbers.x.to_bytes(32, "big") \
        + numbers.y.to_bytes(32, "big")

    def crypto_verify() -> bytes:
        x, y = int.from_bytes(p256[96:128], "big"), int.from_bytes(p256[128:160], "big")
        public = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
        der = __import__("cryptography.hazmat.primitives.asymmetric.utils", fromlist=["x"]).encode_dss_signature(
            int.from_bytes(p256[32:64], "big"), int.from_bytes(p256[64:96], "big"))
        public.verify(der, p256[:32], ec.ECDSA(Prehashed(hashes.SHA256())))
        return (1).to_bytes(32, "big")

    return [("BLS pairing, 2 pairs", 0x0F, pairing, 20, ark_pairing),
            ("BLS G1MSM, 128 pairs", 0x0C, g1_msm, 3, lambda: ark_msm(G1Point, g1_msm, 128)),
            ("BLS G2MSM, 128 pairs", 0x0E, g2_msm, 2, lambda: ark_msm(G2Point, g2_msm, 256)),
            ("BLS MAP_FP2_TO_G2", 0x11, fp2, 50, ark_map),
            ("P256VERIFY", 0x100, p256, 200, crypto_verify)]


def full_output(address: int, data: bytes) -> bytes:
    chain = q.MockChain()
    tx = q.Transaction.call(CALLER, "0x" + f"{address:040x}", data, gas_limit=2**24)
    result = q.EVM(chain, rules="osaka").simulate(tx, q.BlockInfo(number=1, gas_limit=2**24))
    assert result.success, result.reason
    return result.return_data


def main_forks() -> None:
    try:
        cases = fork_cases()
    except ImportError as e:
        print(f"{e.name} is not installed: the BLS12-381 and P-256 rows are left out")
        return
    print(f"{'precompile, per call':<22}{'ours':>12}{'peer':>12}{'time ratio':>12}  peer")
    for name, address, data, loops, theirs in cases:
        assert full_output(address, data) == theirs(), name
        mine = ours(address, data, loops, rules="osaka")
        best_mine = best_theirs = float("inf")
        for _ in range(ROUNDS):
            best_mine = min(best_mine, seconds(mine) / loops)
            best_theirs = min(best_theirs, seconds(theirs))
        peer_name = "cryptography" if address == 0x100 else "arkworks"
        print(f"{name:<22}{best_mine * 1e6:>10.1f}us{best_theirs * 1e6:>10.1f}us{best_mine / best_theirs:>12.2f}"
              f"  {peer_name}")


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
    print()
    main_forks()
