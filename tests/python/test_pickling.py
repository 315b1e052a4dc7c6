"""Records pickle to equal values, in this process and across a process
boundary, so that batches can be handed to other processes."""
import concurrent.futures
import multiprocessing
import pickle

import pytest
import rlp

import quorvelevm as q
from evm_asm import call, log1, memory, push, revert_with

SENDER, TOP, CHILD, FAILING = "0x" + "aa" * 20, "0x" + "c0" * 20, "0x" + "c1" * 20, "0x" + "c2" * 20


def again(value):
    return pickle.loads(pickle.dumps(value))


def fields(obj, names):
    return {n: getattr(obj, n) for n in names}


def frame_view(frame):
    """Everything a CallFrame shows, its subtree included."""
    return (fields(frame, ["kind", "depth", "src", "dst", "code_address", "value", "input", "output", "gas_used",
                           "success", "reason", "revert_reason", "log_position"]),
            [log_view(log) for log in frame.logs], [frame_view(c) for c in frame.children])


def log_view(log):
    return log.src, log.topics, log.data


def result_view(r):
    return (fields(r, ["success", "return_data", "reason", "gas_used", "max_gas_used", "created_address",
                       "revert_reason", "storage_changes", "balance_changes", "logs_hash"]),
            [log_view(log) for log in r.logs], frame_view(r.trace) if r.trace else None, q.format_trace(r))


def rich_chain():
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**20)
    chain.set_balance(TOP, 100)
    chain.set_code(CHILD, bytes.fromhex(log1(0xAB, 5) + push(9) + push(3) + "55" + "00"))
    chain.set_code(FAILING, bytes.fromhex(log1(0xCD, 6) + revert_with(b"no")))
    init = bytes.fromhex("600a600c600039600a6000f3" "602a60005260206000f3")
    top = (call("f1", CHILD, value=7) + call("f1", FAILING) + log1(0xEF, 1)
           + memory(init) + push(len(init)) + push(0) + push(0) + "f0" + "00")
    chain.set_code(TOP, bytes.fromhex(top))
    chain.set_storage(CHILD, 3, 1)
    return chain


def test_value_records_round_trip():
    a = q.Address("0x" + "12" * 20)
    assert again(a) == a and again(q.U256(2**256 - 1)).to_int() == 2**256 - 1
    b = q.BlockInfo(number=7, timestamp=8, base_fee=9, gas_limit=10, chain_id=11, coinbase=a, randao=2**255 + 1)
    names = ["number", "timestamp", "base_fee", "gas_limit", "chain_id", "coinbase", "randao"]
    assert fields(again(b), names) == fields(b, names)
    info = q.AccountInfo(a, 2**200, 5)
    assert fields(again(info), ["address", "balance", "next_nonce"]) == fields(info, ["address", "balance", "next_nonce"])
    entry = q.AccessListEntry(a, [1, 2**256 - 1])
    builder = q.TransactionBuilder(a, nonce=3, gas_limit=50_000, value=2**100, gas_price=4, max_fee_per_gas=5,
                                   max_priority_fee_per_gas=6, data=b"\x01\x02", chain_id=7, access_list=[entry])
    copy = again(builder)
    key = bytes(31) + b"\x01"
    # Every signed field; the signatures themselves differ (each takes fresh randomness).
    assert rlp.decode(copy.sign_raw(key)[1:])[:-3] == rlp.decode(builder.sign_raw(key)[1:])[:-3]
    assert (copy.nonce, copy.chain_id, copy.dst) == (3, 7, a)
    tx_names = ["sender", "recipient", "to", "nonce", "gas_limit", "value", "calldata", "is_deployment", "hash"]
    for tx in (q.Transaction.call(SENDER, a, b"\x05" * 70_000, nonce=2, gas_limit=9, value=2**255,
                                  max_fee_per_gas=3, max_priority_fee_per_gas=1),
               q.Transaction.deploy(SENDER, b"\x60\x00", value=4, gas_limit=60_000), builder.build(SENDER)):
        assert fields(again(tx), tx_names) == fields(tx, tx_names) and repr(again(tx)) == repr(tx)


def test_results_frames_logs_and_chains_round_trip():
    chain = rich_chain()
    result = q.EVM(chain, contract_creation=True).simulate(q.Transaction.call(SENDER, TOP, b"", gas_limit=500_000),
                                                           q.BlockInfo(number=1))
    assert result.success and result.storage_changes and len(result.trace.children) == 3
    assert result_view(again(result)) == result_view(result)
    failing = result.trace.children[1]
    assert not failing.success and frame_view(again(failing)) == frame_view(failing)
    assert log_view(again(result.logs[0])) == log_view(result.logs[0])
    copy = again(chain)
    assert isinstance(copy, q.MockChain) and copy.dump() == chain.dump() and copy.state_root() == chain.state_root()
    big = q.MockChain.load({TOP: {"storage": {i: i + 1 for i in range(100_000)}}})
    assert again(big).dump() == big.dump()


def simulate_elsewhere(chain, tx, block):
    return q.EVM(chain, contract_creation=True).simulate(tx, block)


def test_a_run_in_another_process_gives_the_same_result():
    chain, block = rich_chain(), q.BlockInfo(number=1)
    tx = q.Transaction.call(SENDER, TOP, b"", gas_limit=500_000)
    here = simulate_elsewhere(chain, tx, block)
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        there = pool.submit(simulate_elsewhere, chain, tx, block).result(timeout=120)
    assert result_view(there) == result_view(here)


def status_state(status):
    """A result's state with no record and this status byte."""
    import struct

    return (struct.pack("<IBBQ", 0, status, 0, 21000) + bytes(1) + bytes(20) + bytes(1),)


@pytest.mark.parametrize("state", [(b"x",), (1, 2), status_state(3), status_state(21), status_state(255)])
def test_a_malformed_state_raises(state):
    with pytest.raises((TypeError, ValueError, RuntimeError)):
        q.SimulationResult.__new__(q.SimulationResult).__setstate__(state)


def test_packed_batches_round_trip_and_refuse_damage():
    chain = rich_chain()
    txs = [q.Transaction.call(SENDER, TOP, i.to_bytes(2, "big"), gas_limit=500_000, value=i) for i in range(5)]
    txs.append(q.Transaction.deploy(SENDER, b"\x60\x00", value=3))
    names = ["sender", "recipient", "to", "nonce", "gas_limit", "value", "calldata", "is_deployment"]
    assert [fields(t, names) for t in q.Transaction._unpack_many(q.Transaction._pack_many(txs))] == \
           [fields(t, names) for t in txs]
    results = q.EVM(chain, contract_creation=True).simulate_many(txs[:5], q.BlockInfo(number=1))
    packed = q.SimulationResult._pack_many(results)
    assert [result_view(r) for r in q.SimulationResult._unpack_many(packed)] == [result_view(r) for r in results]
    for damaged, unpack in ((packed[:-1], q.SimulationResult._unpack_many), (packed + b"\0", q.SimulationResult._unpack_many),
                            (b"\x05" + bytes(7), q.Transaction._unpack_many)):
        with pytest.raises(ValueError):
            unpack(damaged)


def chain_state(depths):
    """A result's state whose call tree is one chain of frames with these depths (the root first)."""
    import struct

    # return data, status and opcode, gas and gas before refunds, created, its address, a record, frames
    head = struct.pack("<IBBQQ", 0, 0, 0, 21000, 21000) + bytes(1) + bytes(20) + struct.pack("<BI", 1, len(depths))
    frames = [struct.pack("<qBi", k - 1, 0, depth) + bytes(60 + 32)  # parent, kind, depth, addresses, value
              + struct.pack("<IIQQBBII", 0, 0, 0, 0, 0, 0, 0, 0)  # input, output, gas, status, logs
              for k, depth in enumerate(depths)]
    return head + b"".join(frames) + struct.pack("<III", 0, 0, 0)  # logs, slot changes, balance changes


@pytest.mark.parametrize("depths, error", [
    (list(range(1025)), None),  # as deep as a run goes: 1,024 calls below the transaction's
    (list(range(1026)), "deeper than 1024"),
    (list(range(50_000)), "deeper than 1024"),
    ([0, 1, 3], "one more than its parent"),
    ([1], "one more than its parent"),
])
def test_a_result_state_is_refused_deeper_than_a_run_goes(depths, error):
    # A 50,000-frame chain loaded and then crashed the process in to_call_tracer.
    state = (chain_state(depths),)
    result = q.SimulationResult.__new__(q.SimulationResult)
    if error:
        with pytest.raises(ValueError, match=error):
            result.__setstate__(state)
        return
    result.__setstate__(state)
    traced, depth = result.to_call_tracer(), 0
    while "calls" in traced:
        traced, depth = traced["calls"][0], depth + 1
    assert depth == 1024
    assert q.format_trace(result).count("\n") >= 1024
    assert again(result).trace.children[0].depth == 1
