"""Prague and Osaka beside Cancun: what the forks' state tests cannot show on
their own. EIP-7702 authorizations and delegations (signatures checked
against eth-account), the calldata floor, the transaction gas cap, CLZ, blob
schedules, and the BLS12-381 and P-256 precompiles against py_ecc and the
cryptography package."""
import pickle
import random

import pytest
from eth_account import Account

import quorvelevm as q
from evm_asm import push

SENDER, TARGET, COINBASE = "0x" + "a1" * 20, "0x" + "c0" * 20, "0x" + "cb" * 20
DELEGATE, OTHER_DELEGATE = "0x" + "de" * 20, "0x" + "df" * 20
ZERO = "0x" + "00" * 20
AUTHORITY_KEY = bytes.fromhex("45a915e4d060149eb4365960e6a7a45f334393093061116b197e3240065ff2d8")
AUTHORITY = Account.from_key(AUTHORITY_KEY).address.lower()
BLOCK = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE)
# The delegate's code: SSTORE(0, CALLER), SSTORE(1, EXTCODESIZE(ADDRESS)).
DELEGATE_CODE = bytes.fromhex("33" + push(0) + "55" + "30" + "3b" + push(1) + "55" + "00")


def designator(address):
    return bytes.fromhex("ef0100" + address[2:])


def chain_for(authority_code=b"", authority_balance=1):
    accounts = {SENDER: {"nonce": 0, "balance": 10**18, "code": b"", "storage": {}},
                DELEGATE: {"nonce": 1, "balance": 0, "code": DELEGATE_CODE, "storage": {}},
                OTHER_DELEGATE: {"nonce": 1, "balance": 0, "code": b"\x00", "storage": {}}}
    if authority_balance or authority_code:
        accounts[AUTHORITY] = {"nonce": 0, "balance": authority_balance, "code": authority_code, "storage": {}}
    return q.MockChain.load(accounts)


def set_code(authorizations, nonce=0, to=TARGET, gas=200_000):
    return q.Transaction.call(SENDER, to, nonce=nonce, gas_limit=gas, max_fee_per_gas=10,
                              authorization_list=authorizations)


def sign(chain_id=1, address=DELEGATE, nonce=0, key=AUTHORITY_KEY):
    return q.Authorization.sign(key, chain_id, address, nonce)


def high_s(auth):
    """The same signature with s replaced by n - s: valid for ECDSA, refused by EIP-7702."""
    n = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
    return q.Authorization(auth.chain_id, auth.address, auth.nonce, 1 - auth.y_parity, auth.r, n - auth.s)


def test_authorizations_are_signed_and_recovered_as_eth_account_does():
    for chain_id, nonce in [(1, 0), (0, 7), (2**64, 2**64 - 2)]:
        ours = sign(chain_id, DELEGATE, nonce)
        theirs = Account.sign_authorization({"chainId": chain_id, "address": DELEGATE, "nonce": nonce},
                                            AUTHORITY_KEY)
        assert ours.authority() == AUTHORITY
        assert q.Authorization(chain_id, DELEGATE, nonce, theirs.y_parity, theirs.r, theirs.s).authority() == AUTHORITY
    auth = sign()
    assert pickle.loads(pickle.dumps(auth)) == auth and hash(pickle.loads(pickle.dumps(auth))) == hash(auth)
    for bad in (high_s(auth), q.Authorization(1, DELEGATE, 0, 2, auth.r, auth.s),
                q.Authorization(1, DELEGATE, 0, 0, 0, auth.s), q.Authorization(1, DELEGATE, 0, 0, auth.r, 0)):
        assert bad.authority() is None
    with pytest.raises(ValueError, match="private key"):
        q.Authorization.sign(bytes(32), 1, DELEGATE, 0)


# Each row: the authority's code before, its authorizations, and what the
# authority holds after (code, nonce). Gas: 21,000, 25,000 per authorization,
# less 12,500 for each one applied to an account that existed (the refund is
# capped at a fifth of the gas used).
@pytest.mark.parametrize("before, authorizations, code_after, nonce_after, applied", [
    (b"", lambda: [sign()], designator(DELEGATE), 1, 1),
    (b"", lambda: [sign(chain_id=0)], designator(DELEGATE), 1, 1),
    (b"", lambda: [sign(chain_id=5)], b"", 0, 0),
    (b"", lambda: [sign(nonce=1)], b"", 0, 0),
    (b"", lambda: [high_s(sign())], b"", 0, 0),
    (b"\x60\x00", lambda: [sign()], b"\x60\x00", 0, 0),  # an authority with code of its own
    (designator(OTHER_DELEGATE), lambda: [sign(address=ZERO)], b"", 1, 1),  # the zero address clears it
    (designator(OTHER_DELEGATE), lambda: [sign()], designator(DELEGATE), 1, 1),
    (b"", lambda: [sign(nonce=0), sign(address=OTHER_DELEGATE, nonce=1)], designator(OTHER_DELEGATE), 2, 2),
    (b"", lambda: [sign(nonce=0), sign(address=OTHER_DELEGATE, nonce=0)], designator(DELEGATE), 1, 1),
])
def test_authorizations_apply_in_order_as_eip_7702_says(before, authorizations, code_after, nonce_after, applied):
    chain = chain_for(authority_code=before)
    auths = authorizations()
    result = q.EVM(chain, rules="prague").execute(set_code(auths), BLOCK)
    assert result.success
    assert chain.get_code(AUTHORITY) == code_after
    assert chain.dump()[q.Address(AUTHORITY)]["nonce"] == nonce_after
    used = 21_000 + 25_000 * len(auths)
    assert result.gas_used == used - min(12_500 * applied, used // 5)


def test_a_failed_call_keeps_the_authorizations_and_the_refund():
    chain = chain_for()
    revert = bytes.fromhex(push(0) + push(0) + "fd")
    chain.set_code(TARGET, revert)
    result = q.EVM(chain, rules="prague").execute(set_code([sign()]), BLOCK)
    assert not result.success
    assert chain.get_code(AUTHORITY) == designator(DELEGATE)
    used = 21_000 + 25_000 + 3 + 3  # two PUSH1 before REVERT
    assert result.gas_used == used - min(12_500, used // 5)


def test_a_delegated_account_runs_its_delegates_code_and_may_send():
    chain = chain_for(authority_balance=10**18)
    prague = q.EVM(chain, rules="prague")
    assert prague.execute(set_code([sign()]), BLOCK).success
    # A call to the authority runs the delegate's code on the authority's storage;
    # EXTCODESIZE sees the 23-byte designator.
    result = prague.execute(q.Transaction.call(SENDER, AUTHORITY, nonce=1, gas_limit=100_000, max_fee_per_gas=10),
                            BLOCK)
    assert result.success
    assert chain.get_storage(AUTHORITY, 0) == int(SENDER, 16) and chain.get_storage(AUTHORITY, 1) == 23
    assert chain.get_storage(DELEGATE, 0) == 0
    # The authority sends a transaction of its own under Prague; Cancun calls it a contract.
    own = q.Transaction.call(AUTHORITY, TARGET, nonce=1, gas_limit=50_000, max_fee_per_gas=10)
    with pytest.raises(q.InvalidTransaction, match="sender not an eoa"):
        q.EVM(chain, rules="cancun").simulate(own, BLOCK)
    assert prague.simulate(own, BLOCK).success
    # Under Cancun a set-code transaction is refused, as a call too; an empty list always.
    for run in (lambda e, tx: e.simulate(tx, BLOCK), lambda e, tx: e.simulate_bundle([tx], BLOCK)):
        with pytest.raises(q.InvalidTransaction, match="set code transaction before Prague"):
            run(q.EVM(chain_for(), rules="cancun"), set_code([sign()]))
    with pytest.raises(q.InvalidTransaction, match="empty authorization list"):
        q.EVM(chain_for(), rules="prague").simulate(set_code([]), BLOCK)


def test_set_code_transactions_are_signed_as_eth_account_reads_them():
    auth = sign()
    builder = q.TransactionBuilder(TARGET, nonce=3, gas_limit=100_000, max_fee_per_gas=10, max_priority_fee_per_gas=1,
                                   data=b"\x01\x02", chain_id=1, authorization_list=[auth])
    raw = builder.sign_raw(AUTHORITY_KEY)
    assert raw[0] == 0x04
    assert Account.recover_transaction(raw).lower() == AUTHORITY
    built = builder.build(AUTHORITY)
    assert built.type == 4 and built.authorization_list == [auth]
    assert pickle.loads(pickle.dumps(builder)).authorization_list == [auth]
    assert pickle.loads(pickle.dumps(built)).authorization_list == [auth]
    plain = q.TransactionBuilder(TARGET, nonce=3, gas_limit=100_000, max_fee_per_gas=10)
    assert plain.sign_raw(AUTHORITY_KEY)[0] == 0x02 and plain.authorization_list is None
    with pytest.raises(TypeError, match="authorization_list must hold Authorization objects"):
        q.Transaction.call(SENDER, TARGET, authorization_list=[b"x"])


@pytest.mark.parametrize("rules, floor", [("cancun", False), ("prague", True), ("osaka", True)])
def test_calldata_pays_at_least_the_floor_from_prague_on(rules, floor):
    chain = chain_for()
    data = b"\xff" * 1000  # 4,000 tokens: 16,000 gas as calldata, 40,000 as the floor
    engine = q.EVM(chain, rules=rules)
    result = engine.simulate(q.Transaction.call(SENDER, TARGET, data, gas_limit=100_000, max_fee_per_gas=10), BLOCK)
    assert result.gas_used == 21_000 + (40_000 if floor else 16_000)
    short = q.Transaction.call(SENDER, TARGET, data, gas_limit=21_000 + 16_000, max_fee_per_gas=10)
    if floor:
        with pytest.raises(q.InvalidTransaction, match="intrinsic gas too low"):
            engine.simulate(short, BLOCK)
    else:
        assert engine.simulate(short, BLOCK).success


def test_osaka_caps_a_transactions_gas_and_estimates_within_the_cap():
    chain = chain_for()
    big = q.BlockInfo(number=10, base_fee=7, gas_limit=60_000_000, coinbase=COINBASE)
    osaka = q.EVM(chain, rules="osaka")
    assert osaka.max_transaction_gas == 2**24 and q.EVM(chain, rules="prague").max_transaction_gas is None
    at_cap = q.Transaction.call(SENDER, TARGET, gas_limit=2**24, max_fee_per_gas=10)
    over = q.Transaction.call(SENDER, TARGET, gas_limit=2**24 + 1, max_fee_per_gas=10)
    assert osaka.simulate(at_cap, big).success
    with pytest.raises(q.InvalidTransaction, match="transaction gas limit too high"):
        osaka.simulate(over, big)
    assert q.EVM(chain, rules="prague").simulate(over, big).success
    # As eth_call does, an unvalidated run is not held to the cap.
    assert osaka.simulate_bundle([over], big)[0].success
    # Code that needs 20M gas (GAS > 20M or INVALID): Prague finds its limit, Osaka says the
    # cap is not enough.
    chain.set_code(TARGET, bytes.fromhex("5a" + push(20_000_000, 4) + "10" + push(12) + "57" + "fe" + "00"
                                         + "5b" + "00"))
    tx = q.Transaction.call(SENDER, TARGET, gas_limit=0, max_fee_per_gas=0)
    assert q.EVM(chain, rules="prague").estimate_gas(tx, big) > 2**24
    with pytest.raises(q.ExecutionReverted, match=r"gas required exceeds allowance \(16777216\)"):
        osaka.estimate_gas(tx, big)


@pytest.mark.parametrize("value, zeros", [(0, 256), (1, 255), (2**255, 0), (2**256 - 1, 0), (0xFF << 128, 120),
                                          (1 << 64, 191)])
def test_clz_counts_leading_zero_bits_from_osaka_on(value, zeros):
    code = bytes.fromhex(push(value) + "1e" + push(0) + "55" + "00")
    chain = chain_for()
    chain.set_code(TARGET, code)
    tx = q.Transaction.call(SENDER, TARGET, gas_limit=100_000, max_fee_per_gas=10)
    assert q.EVM(chain, rules="osaka").execute(tx, BLOCK).success
    assert chain.get_storage(TARGET, 0) == zeros
    before = chain_for()
    before.set_code(TARGET, code)
    result = q.EVM(before, rules="prague").simulate(tx, BLOCK)
    assert not result.success and result.reason == "Invalid opcode" and result.gas_used == 100_000


def test_blob_schedules_come_from_the_fork_or_the_block():
    blob = b"\x01" + bytes(31)
    block = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, excess_blob_gas=10_000_000)
    # The base fee's update fraction: Cancun's 3,338,477, Prague's 5,007,716.
    assert block.blob_base_fee == 19 and block.blob_schedule is None
    custom = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, excess_blob_gas=10_000_000,
                         blob_schedule=(6, 9, 5_007_716))
    assert custom.blob_base_fee == 7 and pickle.loads(pickle.dumps(custom)).blob_schedule == (6, 9, 5_007_716)
    for bad, error in [((1, 2), TypeError), ((3, 2, 1), ValueError), ((1, 2, 0), ValueError),
                       ((1, 2, -5), ValueError), ((1, 2, 2**61), ValueError), ([1, 2, 3], TypeError)]:
        with pytest.raises(error):
            q.BlockInfo(blob_schedule=bad)

    def blobs(n):
        return q.Transaction.call(SENDER, TARGET, gas_limit=100_000, max_fee_per_gas=10, max_fee_per_blob_gas=10**6,
                                  blob_versioned_hashes=[blob] * n)

    small = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE)
    for rules, allowed in [("cancun", 6), ("prague", 9), ("osaka", 6)]:
        engine = q.EVM(chain_for(), rules=rules)
        assert engine.simulate(blobs(allowed), small).success
        with pytest.raises(q.InvalidTransaction, match="too many blobs"):
            engine.simulate(blobs(allowed + 1), small)
    # A block's own maximum binds a transaction too (Osaka's limit of 6 stays).
    tight = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, blob_schedule=(1, 2, 1000))
    with pytest.raises(q.InvalidTransaction, match="too many blobs"):
        q.EVM(chain_for(), rules="prague").simulate(blobs(3), tight)
    # BLOBBASEFEE reads the fork's fee.
    chain = chain_for()
    chain.set_code(TARGET, bytes.fromhex("4a" + push(0) + "55" + "00"))
    for rules, fee in [("cancun", 19), ("prague", 7)]:
        copy = chain.copy()
        assert q.EVM(copy, rules=rules).execute(q.Transaction.call(SENDER, TARGET, gas_limit=100_000,
                                                                    max_fee_per_gas=10), block).success
        assert copy.get_storage(TARGET, 0) == fee


def precompile(address, data, rules="prague", gas=10_000_000):
    chain = chain_for()
    tx = q.Transaction.call(SENDER, "0x" + f"{address:040x}", data, gas_limit=gas, max_fee_per_gas=10)
    return q.EVM(chain, rules=rules).simulate(tx, BLOCK)


def test_the_new_precompiles_exist_from_their_fork_on():
    # Empty input: BLS12-381's G1ADD fails (all gas), P256VERIFY succeeds with no output.
    assert precompile(0x0B, b"", "cancun").success and precompile(0x0B, b"", "cancun").gas_used == 21_000
    assert not precompile(0x0B, b"", "prague", gas=100_000).success
    assert precompile(0x100, b"", "prague").gas_used == 21_000
    assert precompile(0x100, b"", "osaka").gas_used == 21_000 + 6_900


# BLS12-381 against py_ecc: encodings as EIP-2537 gives them.
bls = pytest.importorskip("py_ecc.optimized_bls12_381")
P = bls.field_modulus


def fp(value):
    return (value % P).to_bytes(64, "big")


def g1(point):
    if bls.is_inf(point):
        return bytes(128)
    x, y = bls.normalize(point)
    return fp(x.n) + fp(y.n)


def g2(point):
    if bls.is_inf(point):
        return bytes(256)
    x, y = bls.normalize(point)
    return fp(x.coeffs[0]) + fp(x.coeffs[1]) + fp(y.coeffs[0]) + fp(y.coeffs[1])


def test_bls12_381_agrees_with_py_ecc():
    rng = random.Random(7)
    scalars = [rng.randrange(2**256) for _ in range(3)]
    points = [bls.multiply(bls.G2, rng.randrange(1, bls.curve_order)) for _ in range(3)]
    expected = None
    for p, s in zip(points, scalars):
        term = bls.multiply(p, s % bls.curve_order)
        expected = term if expected is None else bls.add(expected, term)
    result = precompile(0x0E, b"".join(g2(p) + s.to_bytes(32, "big") for p, s in zip(points, scalars)))
    assert result.success and result.return_data == g2(expected)
    # Pairing: e(aP, Q) e(-P, aQ) = 1; e(aP, Q) e(-P, Q) != 1.
    a = rng.randrange(1, bls.curve_order)
    holds = g1(bls.multiply(bls.G1, a)) + g2(bls.G2) + g1(bls.neg(bls.G1)) + g2(bls.multiply(bls.G2, a))
    fails = g1(bls.multiply(bls.G1, a)) + g2(bls.G2) + g1(bls.neg(bls.G1)) + g2(bls.G2)
    for data, one in [(holds, 1), (fails, 0)]:
        result = precompile(0x0F, data)
        assert result.success and int.from_bytes(result.return_data, "big") == one
        assert result.gas_used == 21_000 + 37_700 + 2 * 32_600 + 16 * len(data) - 12 * data.count(0)


def test_bls12_381_refuses_bad_encodings_and_points_outside_the_subgroup():
    gen = g1(bls.G1)
    # A point on y^2 = x^3 + 4 outside the subgroup: the first x from 1 up with a square root.
    x = 1
    while pow(x**3 + 4, (P - 1) // 2, P) != 1:
        x += 1
    y = pow(x**3 + 4, (P + 1) // 4, P)
    outside = fp(x) + fp(y)
    cases = [
        (0x0B, b"\x01" + gen[1:] + gen),                    # padding not zero
        (0x0B, fp(0)[:16] + P.to_bytes(48, "big") + gen[64:] + gen),  # x = p
        (0x0B, gen[:127] + bytes([gen[127] ^ 1]) + gen),    # off the curve
        (0x0B, gen + gen[:-1]),                             # wrong length
        (0x0C, outside + bytes(31) + b"\x01"),              # MSM: outside the subgroup
        (0x0F, outside + g2(bls.G2)),                       # pairing: likewise
        (0x10, P.to_bytes(64, "big")),                      # a field element not below p
    ]
    for address, data in cases:
        result = precompile(address, data, gas=200_000)
        assert not result.success and result.gas_used == 200_000, (hex(address), data.hex())
    # G1ADD takes a point outside the subgroup (EIP-2537 checks only the curve there).
    added = precompile(0x0B, outside + bytes(128))
    assert added.success and added.return_data == outside


def test_p256verify_agrees_with_the_cryptography_package():
    ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature

    rng = random.Random(11)
    for _ in range(4):
        key = ec.generate_private_key(ec.SECP256R1())
        digest = rng.randbytes(32)
        r, s = decode_dss_signature(key.sign(digest, ec.ECDSA(Prehashed(hashes.SHA256()))))
        numbers = key.public_key().public_numbers()
        data = digest + r.to_bytes(32, "big") + s.to_bytes(32, "big") + numbers.x.to_bytes(32, "big") \
            + numbers.y.to_bytes(32, "big")
        good = precompile(0x100, data, "osaka")
        assert good.success and good.return_data == (1).to_bytes(32, "big")
        tampered = precompile(0x100, bytes([data[0] ^ 1]) + data[1:], "osaka")
        assert tampered.success and tampered.return_data == b""
