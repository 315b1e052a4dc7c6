"""EVM.simulate_bundle, EVM.bundle and EVM.estimate_gas on a MockChain: each
transaction sees the state the previous left, overrides change only the
bundle's view, nothing reaches the chain, and an estimate is the smallest
gas limit that succeeds."""
import pytest

import quorvelevm as q
from evm_asm import call, push

SENDER, COUNTER, OTHER = "0x" + "a1" * 20, "0x" + "c0" * 20, "0x" + "0e" * 20
BLOCK = q.BlockInfo(number=5, gas_limit=30_000_000, base_fee=7)
# Adds one to slot 0 and returns the new value.
INCREMENT = bytes.fromhex(push(0) + "54" + push(1) + "01" + "80" + push(0) + "55" + push(0) + "52"
                          + push(32) + push(0) + "f3")
# Returns SLOAD(slot 5) and the balance of OTHER.
READER = bytes.fromhex(push(5) + "54" + push(0) + "52" + "73" + OTHER[2:] + "31" + push(32) + "52"
                       + push(64) + push(0) + "f3")


def chain():
    return q.MockChain.load({SENDER: {"nonce": 0, "balance": 10**18, "code": b"", "storage": {}},
                             COUNTER: {"nonce": 1, "balance": 0, "code": INCREMENT, "storage": {0: 40}}})


@pytest.mark.parametrize("rules", [None, "cancun"])
def test_each_transaction_sees_the_previous_and_nothing_is_written(rules):
    c = chain()
    before = c.dump()
    tx = q.Transaction.call(SENDER, COUNTER, b"", gas_limit=100_000)
    results = q.EVM(c, rules=rules).simulate_bundle([tx, tx, tx], BLOCK)
    assert [int.from_bytes(r.return_data, "big") for r in results] == [41, 42, 43]
    assert c.dump() == before


def test_state_overrides_replace_patch_and_set():
    c = chain()
    c.set_code(OTHER, READER)
    c.set_storage(OTHER, 5, 9)
    c.set_storage(OTHER, 6, 1)
    engine = q.EVM(c, rules="cancun")
    tx = q.Transaction.call(SENDER, OTHER, b"", gas_limit=100_000)

    def read(overrides):
        out = engine.simulate_bundle([tx], BLOCK, state_overrides=overrides)[0].return_data
        return int.from_bytes(out[:32], "big"), int.from_bytes(out[32:], "big")

    assert read(None) == (9, 0)
    assert read({OTHER: {"balance": 77, "stateDiff": {5: 3}}}) == (3, 77)
    assert read({OTHER: {"state": {6: 2}}}) == (0, 0)  # the whole storage replaced: slot 5 reads zero
    assert read({OTHER: {"code": bytes.fromhex(push(8) + push(0) + "52" + push(64) + push(0) + "f3")}}) == (8, 0)
    # A nonce override makes a validated transaction's nonce right.
    strict = q.Transaction.call(SENDER, OTHER, b"", nonce=9, gas_limit=100_000, max_fee_per_gas=10)
    with pytest.raises(q.InvalidTransaction, match="nonce too high"):
        engine.simulate_bundle([strict], BLOCK, validation=True)
    assert engine.simulate_bundle([strict], BLOCK, validation=True, state_overrides={SENDER: {"nonce": 9}})[0].success
    with pytest.raises(ValueError, match="unknown state override field 'balanse'"):
        engine.simulate_bundle([tx], BLOCK, state_overrides={OTHER: {"balanse": 1}})
    assert c.get_storage(OTHER, 5) == 9 and c.get_balance(OTHER) == 0


def test_block_overrides_and_the_base_fee_without_validation():
    c = chain()
    c.set_code(OTHER, bytes.fromhex("48" + push(0) + "52" + "43" + push(32) + "52" + push(64) + push(0) + "f3"))
    engine = q.EVM(c, rules="cancun")
    tx = q.Transaction.call(SENDER, OTHER, b"", gas_limit=100_000)

    paying = q.Transaction.call(SENDER, OTHER, b"", gas_limit=100_000, max_fee_per_gas=10)

    def basefee_and_number(t=tx, **kw):
        out = engine.simulate_bundle([t], BLOCK, **kw)[0].return_data
        return int.from_bytes(out[:32], "big"), int.from_bytes(out[32:], "big")

    assert basefee_and_number() == (0, 5)  # as eth_call: the base fee is zero unless given
    assert basefee_and_number(paying, validation=True, block_overrides={"number": 99}) == (7, 99)
    assert basefee_and_number(block_overrides={"baseFeePerGas": 3}) == (3, 5)
    with pytest.raises(q.InvalidTransaction, match="max fee per gas less than block base fee"):
        engine.simulate_bundle([tx], BLOCK, validation=True)


def test_bundle_objects_keep_state_between_runs():
    c = chain()
    bundle = q.EVM(c, rules="cancun").bundle(state_overrides={COUNTER: {"stateDiff": {0: 100}}})
    tx = q.Transaction.call(SENDER, COUNTER, b"", gas_limit=100_000)
    assert int.from_bytes(bundle.run(tx, BLOCK).return_data, "big") == 101
    bundle.override_state({COUNTER: {"stateDiff": {0: 7}}})
    assert int.from_bytes(bundle.run(tx, BLOCK).return_data, "big") == 8
    assert c.get_storage(COUNTER, 0) == 40


def test_estimates_are_the_smallest_limit_that_succeeds():
    rules = "cancun"
    with pytest.raises(ValueError, match="estimate_gas needs Ethereum's rules"):
        q.EVM(chain()).estimate_gas(q.Transaction.call(SENDER, COUNTER, b""), BLOCK)
    # A call that forwards all but 1/64 of its gas and reverts when it fails: the estimate must
    # leave room for the 63/64 rule.
    forwarder = bytes.fromhex(push(0) * 4 + "73" + COUNTER[2:] + "5a" + "f4" + "15" + push(36) + "57" + "00"
                              + "5b" + push(0) + push(0) + "fd")
    c = chain()
    c.set_code(OTHER, forwarder)
    for target, engine in [(COUNTER, q.EVM(chain(), rules=rules)), (OTHER, q.EVM(c, rules=rules))]:
        estimate = engine.estimate_gas(q.Transaction.call(SENDER, target, b"", gas_limit=1), BLOCK)

        def ok(gas):
            return engine.simulate_bundle([q.Transaction.call(SENDER, target, b"", gas_limit=gas)], BLOCK)[0].success
        assert ok(estimate) and not ok(estimate - 1)
    reverting = bytes.fromhex(push(0) + push(0) + "fd")
    c.set_code(OTHER, reverting)
    with pytest.raises(q.ExecutionReverted, match="execution reverted") as info:
        q.EVM(c, rules=rules).estimate_gas(q.Transaction.call(SENDER, OTHER, b""), BLOCK)
    assert info.value.data == b""


def test_an_estimate_stays_within_its_gas_cap():
    # eth_estimateGas with "gas": the search must not propose more, and a call
    # that needs more is told so in geth's words.
    engine = q.EVM(chain(), rules="cancun")
    tx = q.Transaction.call(SENDER, COUNTER, b"")
    needed = engine.estimate_gas(tx, BLOCK)
    assert needed > 21_000
    assert engine.estimate_gas(tx, BLOCK, gas_cap=needed) == needed
    assert engine.estimate_gas(tx, BLOCK, gas_cap=10**30) == needed  # above the block's limit: the limit
    with pytest.raises(q.ExecutionReverted) as info:
        engine.estimate_gas(tx, BLOCK, gas_cap=needed - 1)
    assert str(info.value) == f"gas required exceeds allowance ({needed - 1})"
    with pytest.raises((TypeError, ValueError)):
        engine.estimate_gas(tx, BLOCK, gas_cap=-1)


def test_threads_sharing_a_bundle_each_see_the_others_runs():
    import threading
    threads, runs = 4, 200
    c = chain()
    # A loop long enough that the run lets the interpreter lock go when the
    # nested frame starts, so that threads really overlap; then the increment.
    loop = "610800" "5b" "6001" "90" "03" "80" "6003" "57" "50"
    c.set_code(OTHER, bytes.fromhex(loop + call("f1", COUNTER, out_size=32) + push(32) + push(0) + "f3"))
    bundle = q.EVM(c, rules="cancun").bundle()
    tx = q.Transaction.call(SENDER, OTHER, b"", gas_limit=200_000)
    seen = []

    def work():
        for _ in range(runs):
            seen.append(int.from_bytes(bundle.run(tx, BLOCK).return_data, "big"))
    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    # Every increment landed once: the counter went from 40 through every value to 40 + threads * runs.
    assert sorted(seen) == list(range(41, 41 + threads * runs))
    assert c.get_storage(COUNTER, 0) == 40
