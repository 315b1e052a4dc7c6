"""Transactions from the wire: signed bytes (from_raw) and a node's JSON
(from_rpc), checked against eth-account's signing of the same fields."""
import pickle
import re

import pytest
import rlp
from eth_account import Account
from eth_utils import keccak, to_checksum_address

import quorvelevm as q

KEY = "0x" + "42" * 32
SIGNER = Account.from_key(KEY)
TO = to_checksum_address("0x" + "c0" * 20)
FEES = dict(maxFeePerGas=10**10, maxPriorityFeePerGas=10**9)
SLOT = "0x" + "00" * 31 + "01"
BLOB = "0x01" + "ab" * 31
AUTHORIZATION = SIGNER.sign_authorization(dict(chainId=1, address=TO, nonce=9))

CASES = {
    "legacy without a chain id": dict(nonce=5, gasPrice=10**9, gas=50_000, to=TO, value=7, data=b"\x01\x02"),
    "legacy with EIP-155": dict(nonce=5, gasPrice=10**9, gas=50_000, to=TO, value=7, data=b"\x01", chainId=1),
    "legacy creation on a large chain id": dict(nonce=0, gasPrice=1, gas=90_000, value=0, data=b"\x60\x00",
                                                chainId=2**40),
    "access list": dict(type=1, nonce=5, gasPrice=10**9, gas=50_000, to=TO, value=7, data=b"", chainId=1,
                        accessList=[{"address": TO, "storageKeys": [SLOT]}]),
    "access list, empty": dict(type=1, nonce=1, gasPrice=3, gas=21_000, to=TO, value=0, data=b"", chainId=1,
                               accessList=[]),
    "EIP-1559": dict(type=2, nonce=5, gas=50_000, to=TO, value=2**200, data=b"\xff" * 70, chainId=1,
                     accessList=[], **FEES),
    "EIP-1559 creation": dict(type=2, nonce=5, gas=50_000, value=0, data=b"\x60\x00", chainId=1, accessList=[],
                              **FEES),
    "blob": dict(type=3, nonce=5, gas=50_000, to=TO, value=0, data=b"", chainId=1, accessList=[],
                 maxFeePerBlobGas=3, blobVersionedHashes=[BLOB], **FEES),
    "set code": dict(type=4, nonce=5, gas=90_000, to=TO, value=0, data=b"", chainId=1, accessList=[],
                     authorizationList=[AUTHORIZATION], **FEES),
}


@pytest.mark.parametrize("name", CASES)
def test_from_raw_reads_every_type_and_recovers_the_sender(name):
    fields = CASES[name]
    signed = SIGNER.sign_transaction(fields)
    tx = q.Transaction.from_raw(signed.raw_transaction)
    assert tx.sender == q.Address(SIGNER.address)
    assert tx.hash.lower() == "0x" + signed.hash.hex().lower().removeprefix("0x")
    assert tx.type == fields.get("type", 0)
    assert (tx.nonce, tx.gas_limit, tx.value, tx.calldata) == (fields["nonce"], fields["gas"], fields["value"],
                                                                fields["data"])
    assert tx.to == (q.Address(fields["to"]) if "to" in fields else None)
    if "gasPrice" in fields:
        assert tx.gas_price == fields["gasPrice"]
    else:
        assert (tx.max_fee_per_gas, tx.max_priority_fee_per_gas) == (FEES["maxFeePerGas"],
                                                                      FEES["maxPriorityFeePerGas"])
    assert [e.__getstate__() for e in tx.access_list] == [
        (bytes.fromhex(e["address"][2:]), [int(k, 16) for k in e["storageKeys"]]) for e in fields.get("accessList", [])]
    assert [h.hex() for h in tx.blob_versioned_hashes] == [h[2:] for h in fields.get("blobVersionedHashes", [])]
    assert [(a.chain_id, a.address, a.nonce, a.y_parity, a.r, a.s) for a in tx.authorization_list] == [
        (a.chain_id, q.Address(TO), a.nonce, a.y_parity, a.r, a.s) for a in fields.get("authorizationList", [])]


def test_a_decoded_transaction_runs_and_keeps_its_hash_through_pickling():
    signed = SIGNER.sign_transaction(CASES["EIP-1559"] | {"nonce": 0, "value": 7, "gas": 21_000, "data": b""})
    tx = q.Transaction.from_raw(signed.raw_transaction)
    again = pickle.loads(pickle.dumps(tx))
    assert again.hash == tx.hash and again.__getstate__() == tx.__getstate__()
    chain = q.MockChain()
    chain.set_balance(SIGNER.address, 10**18)
    result = q.EVM(chain, rules="cancun").execute(tx, q.BlockInfo(number=1, base_fee=7, gas_limit=30_000_000))
    assert result.success and result.gas_used == 21_000 and chain.get_balance(TO) == 7


def _legacy_bytes(v: int, r: int, s: int, nonce: bytes = b"\x05") -> bytes:
    """A legacy transaction's RLP with the signature given; `nonce` as encoded."""
    def item(b: bytes) -> bytes:
        return b if len(b) == 1 and b[0] < 0x80 else bytes([0x80 + len(b)]) + b

    def num(n: int) -> bytes:
        return item(n.to_bytes((n.bit_length() + 7) // 8, "big")) if n else b"\x80"

    payload = (nonce + num(1) + num(21_000) + item(bytes.fromhex(TO[2:])) + num(0) + b"\x80"
               + num(v) + num(r) + num(s))
    return (bytes([0xC0 + len(payload)]) if len(payload) < 56 else bytes([0xF8, len(payload)])) + payload


N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


@pytest.mark.parametrize("raw, field", [
    (b"", "transaction: empty"),
    (b"\x05\xc0", "type: unknown transaction type 5"),
    (b"\x02\xc1\x01", "nonce: missing"),  # a list too short for its fields: the first missing one is named
    (bytes.fromhex("c3") + b"\x01\x02", "transaction: truncated"),
    (_legacy_bytes(27, 1, 1) + b"\x00", "transaction: unexpected bytes after the last field"),
    (_legacy_bytes(27, 1, 1, nonce=b"\x82\x00\x05"), "nonce: a number with a leading zero"),
    (_legacy_bytes(27, 1, 1, nonce=b"\x81\x05"), "nonce: not canonical RLP"),
    (_legacy_bytes(29, 1, 1), "v: neither 27, 28 nor 35 + 2 * chain id"),
    (_legacy_bytes(27, 0, 1), "signature: r out of range"),
    (_legacy_bytes(27, 1, N), "signature: s out of range"),
    (_legacy_bytes(37, 1, N - 1), "signature: s above n/2"),
])
def test_from_raw_names_the_faulty_field(raw, field):
    with pytest.raises(ValueError, match="^from_raw: " + re.escape(field)):
        q.Transaction.from_raw(raw)


def test_from_raw_takes_a_blob_transaction_with_its_blobs():
    blob = bytes(131072)
    signed = SIGNER.sign_transaction({k: v for k, v in CASES["blob"].items() if k != "blobVersionedHashes"},
                                     blobs=[blob])
    raw = bytes(signed.raw_transaction)
    tx = q.Transaction.from_raw(raw)
    assert tx.sender == q.Address(SIGNER.address) and len(tx.blob_versioned_hashes) == 1
    # The hash is the plain transaction's, without the blobs (EIP-4844).
    assert tx.hash.lower() == "0x" + keccak(b"\x03" + rlp.encode(rlp.decode(raw[1:])[0])).hex()


def _rpc(fields: dict, signed) -> dict:
    """The JSON a node answers eth_getTransactionByHash with, for these fields."""
    hexq = hex
    out = {"type": hexq(fields.get("type", 0)), "from": SIGNER.address, "hash": "0x" + signed.hash.hex().removeprefix("0x"),
           "nonce": hexq(fields["nonce"]), "gas": hexq(fields["gas"]), "value": hexq(fields["value"]),
           "input": "0x" + fields["data"].hex(), "to": fields.get("to"),
           "gasPrice": hexq(fields.get("gasPrice", FEES["maxFeePerGas"]))}
    if "type" in fields:
        out["chainId"] = hexq(fields["chainId"])
        out["accessList"] = fields["accessList"]
    if fields.get("type", 0) >= 2:
        out |= {"maxFeePerGas": hexq(FEES["maxFeePerGas"]), "maxPriorityFeePerGas": hexq(FEES["maxPriorityFeePerGas"])}
    if fields.get("type") == 3:
        out |= {"maxFeePerBlobGas": hexq(fields["maxFeePerBlobGas"]), "blobVersionedHashes": fields["blobVersionedHashes"]}
    if fields.get("type") == 4:
        out["authorizationList"] = [{"chainId": hexq(a.chain_id), "address": TO, "nonce": hexq(a.nonce),
                                     "yParity": hexq(a.y_parity), "r": hexq(a.r), "s": hexq(a.s)}
                                    for a in fields["authorizationList"]]
    return out


@pytest.mark.parametrize("name", CASES)
def test_from_rpc_gives_what_from_raw_gives(name):
    fields = CASES[name]
    signed = SIGNER.sign_transaction(fields)
    raw, rpc = q.Transaction.from_raw(signed.raw_transaction), q.Transaction.from_rpc(_rpc(fields, signed))
    assert rpc.__getstate__() == raw.__getstate__()


@pytest.mark.parametrize("change, field", [
    ({"nonce": "0x05"}, "nonce: a quantity with a leading zero"),
    ({"nonce": "5"}, "nonce: expected a hex string with 0x"),
    ({"gas": "0x" + "f" * 17}, "gas: more than 64 bits"),
    ({"hash": "0x1234"}, "hash: expected 32 bytes"),
    ({"type": "0x7"}, "type: unknown transaction type 7"),
    ({"input": "0xabc"}, "input: an odd number of hex digits"),
    ({"from": None}, "from: expected a hex string"),
])
def test_from_rpc_names_the_faulty_field(change, field):
    fields = CASES["EIP-1559"]
    obj = _rpc(fields, SIGNER.sign_transaction(fields)) | change
    with pytest.raises(ValueError, match="^from_rpc: " + field):
        q.Transaction.from_rpc(obj)
