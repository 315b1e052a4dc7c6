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


def test_dump_lists_each_account_once_whichever_maps_hold_it():
    # Accounts with only code, only storage, only a balance, or all three.
    chain = q.MockChain()
    code_only, slot_only, balance_only, every = ("0x" + f"{i:02x}" * 20 for i in (1, 2, 3, 4))
    chain.set_code(code_only, b"\x00")
    chain.set_storage(slot_only, 1, 2)
    chain.set_balance(balance_only, 3)
    chain.set_balance(every, 4)
    chain.set_code(every, b"\x01")
    chain.set_storage(every, 5, 6)
    for c in (chain, chain.copy()):
        dump = c.dump()
        assert len(dump) == 4 and set(dump) == set(map(q.Address, (code_only, slot_only, balance_only, every)))
        assert dump[q.Address(every)] == {"nonce": 0, "balance": 4, "code": b"\x01", "storage": {5: 6}}
        assert c.state_root() == oracle_root(dump)


@pytest.mark.parametrize("action, error, note", [
    (lambda c: c.set_balance(12345, 1), TypeError, "MockChain.set_balance: argument 'address'"),
    (lambda c: c.set_balance("0x" + "11" * 20, b"1"), TypeError, "MockChain.set_balance: argument 'balance'"),
    (lambda c: c.set_code("0x" + "11" * 20, "0x6000"), TypeError, "MockChain.set_code: argument 'code'"),
    (lambda c: c.set_storage("0x" + "11" * 20, None, 1), TypeError, "MockChain.set_storage: argument 'slot'"),
    (lambda c: c.simulate("0x" + "11" * 20, 7), TypeError, "argument 'src'"),
    (lambda c: q.MockChain.load({"0x" + "11" * 20: {"code": 5}}), TypeError,
     "MockChain.load: account 0x1111111111111111111111111111111111111111, field 'code'"),
    (lambda c: q.MockChain.load({"0x" + "11" * 20: {"code": "0x60zz"}}), ValueError, "field 'code'"),
    (lambda c: q.MockChain.load({"0x" + "11" * 20: {"storage": {1: b"x"}}}), TypeError, "storage slot 1"),
    (lambda c: q.MockChain.load({7: {}}), TypeError, "MockChain.load: an account's address"),
])
def test_argument_errors_name_the_argument(action, error, note):
    chain = q.MockChain()
    with pytest.raises(error) as info:
        action(chain)
    assert any(note in n for n in info.value.__notes__), info.value.__notes__
    assert chain.dump() == {}


def test_load_takes_code_as_hex_text():
    chain = q.MockChain.load({"0x" + "11" * 20: {"code": "0x6000"}, "0x" + "22" * 20: {"code": "60ff"}})
    assert chain.get_code("0x" + "11" * 20) == b"\x60\x00" and chain.get_code("0x" + "22" * 20) == b"\x60\xff"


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
