"""Signed EIP-1559 transactions checked with eth-account and rlp."""
import pytest
import rlp
from hexbytes import HexBytes
from eth_account import Account
from eth_account.typed_transactions import TypedTransaction

import _quorvelevm as q

N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
KEY = bytes.fromhex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
TO = "0x" + "5a" * 20


def fields_of(raw):
    """The decoded fields of a type-2 transaction, as plain values."""
    assert raw[0] == 2
    items = rlp.decode(raw[1:])
    assert len(items) == 12
    return items


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(nonce=7, gas_limit=90000, value=10**18, max_fee_per_gas=3 * 10**10, max_priority_fee_per_gas=2 * 10**9,
         data=bytes(range(100))),
    dict(value=2**200, data=b"\x00" * 3, chain_id=5),
    dict(chain_id=137, access_list=[q.AccessListEntry(TO), q.AccessListEntry("0x" + "01" * 20, [1, 2**255])]),
    dict(data=bytes(70000), gas_limit=2**32 - 1),
])
def test_exports_decode_recover_and_match_eth_account(kwargs):
    builder = q.TransactionBuilder(TO, **kwargs)
    raw = builder.sign_raw(KEY)
    full = builder.sign_and_encode(KEY)
    t = full[0]
    assert full[1:t] == bytes(t - 1) and full[t] == 2
    assert fields_of(full[t:])[:9] == fields_of(raw)[:9]
    assert Account.recover_transaction(raw) == Account.from_key(KEY).address
    # eth-account signing the same fields produces the same items 1 to 9.
    access = [{"address": e_addr, "storageKeys": ["0x%064x" % k for k in keys]}
              for e_addr, keys in [(TO, []), ("0x" + "01" * 20, [1, 2**255])]] if "access_list" in kwargs else []
    tx = {"type": 2, "chainId": kwargs.get("chain_id", 1), "nonce": kwargs.get("nonce", 0),
          "gas": kwargs.get("gas_limit", 21000), "to": bytes.fromhex(TO[2:]), "value": kwargs.get("value", 0), "data": kwargs.get("data", b""),
          "maxFeePerGas": kwargs.get("max_fee_per_gas", 0),
          "maxPriorityFeePerGas": kwargs.get("max_priority_fee_per_gas", 0), "accessList": access}
    theirs = Account.sign_transaction(tx, KEY).raw_transaction
    ours_items, their_items = fields_of(raw), fields_of(bytes(theirs))
    assert ours_items[:9] == their_items[:9]
    decoded = TypedTransaction.from_bytes(HexBytes(raw))
    assert decoded.as_dict()["chainId"] == kwargs.get("chain_id", 1)
    # Low s as nodes require.
    assert int.from_bytes(ours_items[11], "big") <= N // 2


def test_each_call_signs_with_a_fresh_nonce():
    builder = q.TransactionBuilder(TO, gas_limit=21000)
    a, b = builder.sign_and_encode(KEY), builder.sign_and_encode(KEY)
    assert a != b
    assert Account.recover_transaction(a[a[0]:]) == Account.recover_transaction(b[b[0]:])


def test_builder_properties():
    entry = q.AccessListEntry(TO, [3])
    b = q.TransactionBuilder(TO, chain_id=10, access_list=[entry])
    assert b.chain_id == 10 and len(b.access_list) == 1
    b.chain_id = 1
    b.access_list = []
    assert b.access_list == []
    with pytest.raises(TypeError):
        q.TransactionBuilder(TO, access_list=[5])


@pytest.mark.parametrize("key, exc, message", [
    (bytes(31), RuntimeError, "Private key must be 32 bytes"),
    (bytes(33), RuntimeError, "Private key must be 32 bytes"),
    ("11" * 32, TypeError, "Object of type 'str' is not an instance of 'buffer'"),
    (bytes(32), ValueError, "invalid private key"),
    (N.to_bytes(32, "big"), ValueError, "invalid private key"),
])
def test_signing_errors(key, exc, message):
    builder = q.TransactionBuilder(TO)
    for sign in (builder.sign_and_encode, builder.sign_raw):
        with pytest.raises(exc) as info:
            sign(key)
        assert str(info.value) == message


def test_oversized_payload_is_refused():
    builder = q.TransactionBuilder(TO, data=bytes(1 << 24))
    with pytest.raises(ValueError):
        builder.sign_and_encode(KEY)
