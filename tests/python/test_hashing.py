"""KECCAK256 inside a transaction, against pycryptodome. The engine keeps a
transaction's recent short digests, so this runs the inputs that such a memo
could confuse: the same memory rewritten, repeats after the memo is full,
and inputs that are a prefix of one hashed before."""
import pytest
from Crypto.Hash import keccak

import quorvelevm as q
from evm_asm import memory, push

SENDER, TARGET = "0x" + "a1" * 20, "0x" + "c0" * 20
OUT = 0x1000  # where the digests are collected, clear of the inputs at 0


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def hashing_all(inputs):
    """Code that hashes each input in turn from memory offset 0 (each
    written over the last) and returns the digests."""
    code = ""
    for i, data in enumerate(inputs):
        code += memory(data) + push(len(data)) + push(0) + "20" + push(OUT + 32 * i, 2) + "52"
    return bytes.fromhex(code + push(32 * len(inputs)) + push(OUT, 2) + "f3")


def distinct(n, length, salt):
    return [bytes([salt, i]) * (length // 2) for i in range(n)]


A = distinct(10, 64, 0xA0)  # more 64-byte inputs than the memo keeps
B = distinct(3, 32, 0xB0)
INPUTS = (A + [A[0], A[9], A[5], A[9][:32], A[9][:-1] + b"\xff"]
          + B + [B[0] + bytes(32), B[0], bytes(64), bytes(32), b"", A[1][:63], A[2] + b"\x01", A[0]])


@pytest.mark.parametrize("rules", [None, "cancun"])
def test_digests_in_a_transaction_match_keccak(rules):
    chain = q.MockChain.load({SENDER: {"nonce": 0, "balance": 10**18, "code": b"", "storage": {}},
                              TARGET: {"nonce": 1, "balance": 0, "code": hashing_all(INPUTS), "storage": {}}})
    tx = q.Transaction.call(SENDER, TARGET, b"", gas_limit=1_000_000)
    for _ in range(2):  # and again in a new transaction
        result = q.EVM(chain, rules=rules).simulate(tx, q.BlockInfo(number=1, gas_limit=30_000_000))
        assert result.success, result.reason
        got = [result.return_data[i:i + 32] for i in range(0, len(result.return_data), 32)]
        assert got == [keccak256(data) for data in INPUTS]
