"""The whole state in and out: dump and load, and the hashes Ethereum commits
to (state root, logs hash), against py-trie and pyrlp as oracles."""
import random

import pytest
import rlp
from eth_utils import keccak
from trie import HexaryTrie

import quorvelevm as q
from evm_asm import push


def oracle_root(dump):
    state = HexaryTrie({})
    for address, account in dump.items():
        storage = HexaryTrie({})
        for slot, value in account["storage"].items():
            if value:
                storage[keccak(slot.to_bytes(32, "big"))] = rlp.encode(value)
        state[keccak(q.Address(address).to_bytes())] = rlp.encode(
            [account["nonce"], account["balance"], storage.root_hash, keccak(account["code"])])
    return state.root_hash


def random_dump(rng, accounts):
    dump = {}
    for _ in range(accounts):
        dump[q.Address(rng.randbytes(20))] = {
            "nonce": rng.choice([0, 1, rng.getrandbits(64)]),
            "balance": rng.choice([0, 1, rng.getrandbits(256)]),
            "code": rng.choice([b"", rng.randbytes(rng.randrange(1, 200))]),
            "storage": {rng.choice([rng.getrandbits(256), rng.randrange(4)]): rng.getrandbits(rng.choice([8, 256]))
                        for _ in range(rng.choice([0, 1, 2, 40]))},
        }
    return dump


@pytest.mark.parametrize("seed, accounts", [(1, 0), (2, 1), (3, 2), (4, 17), (5, 300)])
def test_dump_load_and_state_root(seed, accounts):
    dump = random_dump(random.Random(seed), accounts)
    chain = q.MockChain.load(dump)
    expected = {a: dict(acc, storage={k: v for k, v in acc["storage"].items() if v}) for a, acc in dump.items()}
    assert chain.dump() == expected
    assert chain.state_root() == oracle_root(dump)
    assert q.MockChain.load(chain.dump()).state_root() == chain.state_root()


def test_state_root_follows_runs_and_setters():
    chain = q.MockChain()
    a, b = "0x" + "aa" * 20, "0x" + "bb" * 20
    chain.set_balance(a, 10**18)
    chain.set_code(b, bytes.fromhex(push(7) + push(1) + "55" + "00"))  # slot 1 = 7
    assert chain.execute(b, a, value=5).success
    assert chain.dump()[q.Address(b)] == {"nonce": 0, "balance": 5, "code": chain.get_code(b), "storage": {1: 7}}
    assert chain.state_root() == oracle_root(chain.dump())


@pytest.mark.parametrize("dump, error", [
    ({"0x" + "11" * 20: {"balance": 1, "colour": "red"}}, "unknown account field 'colour'"),
    ({"0x" + "11" * 20: {"nonce": 2**64}}, "nonce of 0x1111111111111111111111111111111111111111 exceeds 64 bits"),
    ({"0x" + "11" * 20: {"balance": -1}}, "integer does not fit in uint256"),
    ({"0x11": {}}, "Ethereum address hex string with 0x prefix must be 42 characters long"),
])
def test_load_refuses_a_malformed_dump(dump, error):
    with pytest.raises(ValueError, match=error):
        q.MockChain.load(dump)


def test_logs_hash():
    chain = q.MockChain()
    top = "0x" + "c0" * 20
    # LOG0 of 3 bytes, then LOG2 of 33 bytes with two topics.
    code = (push(0xabcdef) + push(0) + "52" + push(3) + push(29) + "a0"
            + push(2) + push(1) + push(33) + push(0) + "a2" + "00")
    chain.set_code(top, bytes.fromhex(code))
    result = chain.simulate(top, "0x" + "aa" * 20)
    logs = [[log.src.to_bytes(), [t.to_bytes(32, "big") for t in log.topics], log.data] for log in result.logs]
    assert len(logs) == 2 and result.logs_hash == keccak(rlp.encode(logs))
    assert chain.simulate("0x" + "99" * 20, top).logs_hash == keccak(rlp.encode([]))
