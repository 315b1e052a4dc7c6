"""Ethereum's precompiles under rules="cancun", called by a transaction to
their address: outputs against independent oracles (Python's pow,
pycryptodome, py_ecc, ckzg) and the EIPs' own vectors, and the failures
their EIPs define. The state tests run them through contracts as well."""
import hashlib
import os
import random
import sys

import pytest
from Crypto.Hash import RIPEMD160
from py_ecc import bn128

import quorvelevm as q

SENDER = "0x" + "a1" * 20
BLOCK = q.BlockInfo(number=1, gas_limit=30_000_000)


def call(address, data, gas=10_000_000):
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**18)
    tx = q.Transaction.call(SENDER, "0x" + f"{address:040x}", data, gas_limit=gas)
    return q.EVM(chain, rules="cancun").simulate(tx, BLOCK)


def word(n):
    return n.to_bytes(32, "big")


def test_ripemd160_against_pycryptodome():
    for data in (b"", b"abc", bytes(range(256)) * 3):
        r = call(3, data)
        assert r.success and r.return_data == bytes(12) + RIPEMD160.new(data).digest()


def test_modexp_against_python_pow():
    rng = random.Random(7)
    cases = [(3, 2**256 - 2**32 - 978, 2**256 - 2**32 - 977, 32, 32, 32),  # EIP-198: Fermat, gives 1
             (0, 0, 0, 0, 0, 0), (5, 0, 7, 1, 0, 1), (7, 3, 0, 1, 1, 2), (2, 10, 1, 1, 1, 1),
             # The exponent's leading zero bytes, an all-zero exponent, a zero base, modulus 1, on both paths.
             (2**200 + 12345, 3, 2**255 + 19, 32, 32, 32), (2**200 + 12345, 3, 2**255 + 18, 32, 32, 32),
             (9, 0, 2**255 + 19, 1, 32, 32), (9, 0, 2**255 + 18, 1, 32, 32), (0, 2**70, 2**64 + 13, 1, 32, 9),
             (0, 2**70, 2**64 + 12, 1, 32, 9), (5, 2**70 + 1, 1, 1, 32, 1), (6, 1, 1, 1, 32, 4)]
    for i in range(30):  # odd moduli (Montgomery form) and even ones (long division)
        lb, le, lm = rng.randrange(1, 100), rng.randrange(1, 40), rng.randrange(1, 100)
        m = rng.getrandbits(8 * lm)
        cases.append((rng.getrandbits(8 * lb), rng.getrandbits(8 * le), m | 1 if i % 2 else m & ~1, lb, le, lm))
    # Numbers long enough for the split products (past 16 limbs) and for
    # the long division's buffers off the stack (past 64 limbs).
    for lm in (200, 700):
        m = rng.getrandbits(8 * lm) | 1 << (8 * lm - 1)
        for odd in (True, False):
            cases.append((rng.getrandbits(8 * lm), rng.getrandbits(16), m | 1 if odd else m & ~1, lm, 2, lm))
    for b, e, m, lb, le, lm in cases:
        data = word(lb) + word(le) + word(lm) + b.to_bytes(lb, "big") + e.to_bytes(le, "big") + m.to_bytes(lm, "big")
        r = call(5, data)
        expected = (pow(b, e, m) if m else 0).to_bytes(lm, "big")
        assert r.success and r.return_data == expected, (b, e, m)
    # Lengths that cannot be paid for fail as running out of gas.
    assert not call(5, word(2**255) + word(1) + word(1), gas=1_000_000).success
    # With nothing to multiply the price is the minimum, however long the exponent.
    empty = call(5, word(0) + word(2**255) + word(0), gas=100_000)
    assert empty.success and empty.return_data == b"" and empty.gas_used == 21_000 + 16 + 95 * 4 + 200


@pytest.mark.parametrize("data", [
    b"\x01",  # a base length of 2^248
    word(2**40) + word(0) + word(1),  # Ethereum's price is above 2^72
    word(1) + word(2**64) + word(1),  # a length past 64 bits
    word(2**33) + word(2**33) + word(2**33),
])
def test_modexp_prices_past_any_gas_run_out_of_gas(data):
    # With all the gas a transaction can have, a price computed in 64 bits
    # (or from lengths clamped to 32 bits) came out payable.
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**18)
    tx = q.Transaction.call(SENDER, "0x" + f"{5:040x}", data, gas_limit=2**64 - 1, gas_price=0)
    r = q.EVM(chain, rules="cancun").simulate(tx, q.BlockInfo(number=1, gas_limit=2**64 - 1))
    assert not r.success and r.reason == "Out of gas"
    assert r.gas_used == 2**64 - 1


def point_bytes(p):
    return bytes(64) if p is None else word(int(p[0])) + word(int(p[1]))


def test_bn254_add_and_mul_against_py_ecc():
    rng = random.Random(11)
    g = bn128.G1
    for _ in range(8):
        a, b, k = rng.randrange(1, 2**64), rng.randrange(1, 2**64), rng.getrandbits(256)
        pa, pb = bn128.multiply(g, a), bn128.multiply(g, b)
        r = call(6, point_bytes(pa) + point_bytes(pb))
        assert r.success and r.return_data == point_bytes(bn128.add(pa, pb))
        r = call(7, point_bytes(pa) + word(k))
        assert r.success and r.return_data == point_bytes(bn128.multiply(pa, k))
    # Scalars at the recoding's edges: digit boundaries, a carry past bit 255,
    # the group order and its neighbours.
    pa, n = bn128.multiply(g, 987654321), bn128.curve_order
    for k in (0, 1, 15, 16, 17, 31, 2**255 + 31, 2**256 - 1, n - 1, n, n + 1):
        r = call(7, point_bytes(pa) + word(k))
        assert r.success and r.return_data == point_bytes(bn128.multiply(pa, k)), k
    assert call(6, point_bytes(g) + point_bytes(bn128.neg(g))).return_data == bytes(64)  # P + -P
    assert call(6, b"").return_data == bytes(64)  # short input is zero-padded: 0 + 0
    p = bn128.field_modulus
    for bad in (word(1) + word(3), word(p) + word(2)):  # off the curve; a coordinate not below p
        assert not call(6, bad + point_bytes(g)).success
        assert not call(7, bad + word(2)).success


def g2_bytes(q):
    (x0, x1), (y0, y1) = (c.coeffs for c in q[:2])
    return word(int(x1)) + word(int(x0)) + word(int(y1)) + word(int(y0))


def test_bn254_pairing_check_against_py_ecc():
    g1, g2 = bn128.G1, bn128.G2
    a, b = 1234567, 7654321
    # e(aG1, bG2) * e(-abG1, G2) is one; with a wrong factor it is not.
    good = point_bytes(bn128.multiply(g1, a)) + g2_bytes(bn128.multiply(g2, b)) + \
        point_bytes(bn128.neg(bn128.multiply(g1, a * b))) + g2_bytes(g2)
    bad = point_bytes(bn128.multiply(g1, a)) + g2_bytes(bn128.multiply(g2, b)) + \
        point_bytes(bn128.neg(bn128.multiply(g1, a * b + 1))) + g2_bytes(g2)
    for data, expected, gas in [(good, 1, 45_000 + 2 * 34_000), (bad, 0, 45_000 + 2 * 34_000),
                                (b"", 1, 45_000), (bytes(192), 1, 79_000)]:
        r = call(8, data)
        assert r.success and r.return_data == word(expected)
        assert r.gas_used == 21_000 + 16 * sum(1 for x in data if x) + 4 * data.count(0) + gas
    not_multiple = call(8, good[:-1])
    off_twist = good[:64] + word(1) * 4 + good[192:]
    assert not not_multiple.success and not call(8, off_twist).success


def twist_point(rng):
    """A random point of the twist y^2 = x^3 + 3/(9 + u) over Fp2: outside G2
    but for a chance of about 1/p (the twist's cofactor is 2p - r)."""
    p = bn128.field_modulus
    while True:
        x = bn128.FQ2([rng.randrange(p), rng.randrange(p)])
        rhs = x ** 3 + bn128.b2
        # The square root for p = 3 (mod 4) (Adj and Rodriguez-Henriquez's algorithm 9).
        a1 = rhs ** ((p - 3) // 4)
        alpha = a1 * a1 * rhs
        if alpha == -bn128.FQ2.one():
            y = bn128.FQ2([0, 1]) * a1 * rhs
        else:
            y = (bn128.FQ2.one() + alpha) ** ((p - 1) // 2) * a1 * rhs
        if y * y == rhs:
            return x, y


def test_bn254_pairing_checks_g2_subgroup_membership():
    # Twist points outside G2 fail the call; the same points times the
    # cofactor are in G2, where e(G1, Q) * e(-G1, Q) is one.
    rng = random.Random(11)
    cofactor = 2 * bn128.field_modulus - bn128.curve_order
    g1, minus_g1 = point_bytes(bn128.G1), point_bytes(bn128.neg(bn128.G1))
    for _ in range(4):
        outside = twist_point(rng)
        assert bn128.multiply(outside, bn128.curve_order) is not None  # r Q is not infinity
        assert not call(8, g1 + g2_bytes(outside)).success
        inside = bn128.multiply(outside, cofactor)
        r = call(8, g1 + g2_bytes(inside) + minus_g1 + g2_bytes(inside))
        assert r.success and r.return_data == word(1)


# EIP-152's vectors 4 and 5 (rounds 0 and 12), and its invalid inputs.
BLAKE_INPUT = ("48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d182e6ad7f520e511f6c3e2b8c68059b"
               "6bbd41fbabd9831f79217e1319cde05b"  # h
               + "616263".ljust(256, "0")  # m: "abc"
               + "0300000000000000" + "0000000000000000"  # t
               + "01")  # f


@pytest.mark.parametrize("rounds, expected", [
    (0, "08c9bcf367e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5d282e6ad7f520e511f6c3e2b8c68059b"
        "9442be0454267ce079217e1319cde05b"),
    (12, "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
         "18d38aa8dbf1925ab92386edd4009923"),
])
def test_blake2f_vectors(rounds, expected):
    r = call(9, bytes.fromhex(f"{rounds:08x}" + BLAKE_INPUT))
    assert r.success and r.return_data.hex() == expected


def test_blake2f_refuses_bad_inputs():
    good = bytes.fromhex("0000000c" + BLAKE_INPUT)
    for bad in (good[:-1], good + b"\x00", good[:-1] + b"\x02"):
        r = call(9, bad)
        assert not r.success and r.gas_used == 10_000_000


def point_evaluation_input():
    ckzg = pytest.importorskip("ckzg")
    from quorvelevm import _kzg
    setup = ckzg.load_trusted_setup(_kzg.setup_path(), 0)
    blob = b"".join(word(i * 7 + 1) for i in range(4096))
    commitment = ckzg.blob_to_kzg_commitment(blob, setup)
    z = word(12345)
    proof, y = ckzg.compute_kzg_proof(blob, z, setup)
    from hashlib import sha256
    versioned = b"\x01" + sha256(commitment).digest()[1:]
    return versioned + z + y + commitment + proof


def test_point_evaluation_by_ckzg(monkeypatch):
    # The installed package carries its setup: nothing beyond `pip install` is needed.
    from quorvelevm import _kzg
    monkeypatch.delenv("QUORVELEVM_KZG_SETUP", raising=False)
    assert os.path.dirname(_kzg.setup_path()) == os.path.dirname(_kzg.__file__)
    assert os.path.getsize(_kzg.setup_path()) > 800_000
    data = point_evaluation_input()
    r = call(10, data)
    assert r.success and r.return_data == word(4096) + word(
        52435875175126190479447740508185965837690552500527637822603658699938581184513)
    wrong_y = data[:64] + word(1) + data[96:]
    assert call(10, wrong_y).trace.reason == "KZG proof does not verify"
    wrong_hash = b"\x02" + data[1:]
    assert call(10, wrong_hash).trace.reason == "Versioned hash does not match the commitment"
    # Without ckzg the call fails and says what to install.
    monkeypatch.setitem(sys.modules, "ckzg", None)
    r = call(10, data)
    assert not r.success and "needs the ckzg package" in r.trace.reason


def test_precompiles_called_from_a_contract_are_frames_of_the_call_tree():
    # CALLDATACOPY the input; STATICCALL sha256 on it (32 bytes out at 0);
    # CALL bn254 add on memory 0..64, which is not a curve point; STOP.
    caller = "0x" + "c1" * 20
    code = bytes.fromhex("3660006000" "37" "6020600036600060025afa50" "604060006040600060006006" "5af150" "00")
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**18)
    chain.set_code(caller, code)
    data = bytes(range(40))
    r = q.EVM(chain, rules="cancun").simulate(q.Transaction.call(SENDER, caller, data, gas_limit=1_000_000), BLOCK)
    assert r.success
    sha, add = r.trace.children
    assert (sha.kind, sha.dst, sha.input, sha.success) == ("STATICCALL", q.Address("00" * 19 + "02"), data, True)
    assert sha.output == hashlib.sha256(data).digest() and sha.gas_used == 60 + 12 * 2
    assert (add.kind, add.dst, add.success, add.reason, add.output) == \
        ("CALL", q.Address("00" * 19 + "06"), False, "Invalid point", b"")
    assert add.gas_used == add.gas  # a failed precompile takes all it was given
