"""Signing and recovery against the field's references on random keys and
messages: coincurve signs and our ecrecover recovers, then we sign and
eth-account recovers. 10,000 cases each."""
import random

import coincurve
from eth_account import Account
from eth_utils import keccak

import quorvelevm as q

CASES = 10_000
RECOVER = "0x" + "ec" * 20
# Copies the 128 calldata bytes to memory, STATICCALLs ecrecover and returns its 32 bytes.
RECOVER_CODE = bytes.fromhex("6080600060003760206080608060006001" "5afa50" "60206080f3")


def test_our_ecrecover_recovers_what_coincurve_signs():
    rng = random.Random(20)
    chain = q.MockChain()
    chain.set_code(RECOVER, RECOVER_CODE)
    expected, txs = [], []
    for _ in range(CASES):
        key = coincurve.PrivateKey(rng.randbytes(32))
        digest = rng.randbytes(32)
        sig = key.sign_recoverable(digest, hasher=None)
        data = digest + (27 + sig[64]).to_bytes(32, "big") + sig[:64]
        txs.append(q.Transaction.call("0x" + "11" * 20, RECOVER, data, gas_limit=100_000))
        expected.append(keccak(key.public_key.format(compressed=False)[1:])[12:])
    results = q.EVM(chain).simulate_many(txs, q.BlockInfo(number=1))
    assert [r.return_data[12:] for r in results] == expected


def test_eth_account_recovers_what_we_sign():
    rng = random.Random(21)
    for i in range(CASES):
        key = rng.randbytes(32)
        builder = q.TransactionBuilder("0x" + rng.randbytes(20).hex(), nonce=i, gas_limit=21_000 + rng.randrange(10**6),
                                       value=rng.getrandbits(rng.choice([0, 64, 256])), max_fee_per_gas=10**9,
                                       max_priority_fee_per_gas=rng.randrange(10**9), data=rng.randbytes(rng.randrange(64)),
                                       chain_id=1)
        assert Account.recover_transaction(builder.sign_raw(key)) == Account.from_key(key).address, i
