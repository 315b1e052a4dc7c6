"""State providers, the tracer bridge and the run entry points."""
import math
import threading
import time

import pytest

import _quorvelevm as q
from conftest import DictProvider

A = "0x" + "11" * 20
B = "0x" + "22" * 20
C = "0x" + "33" * 20
RETURN_TOP = "60005260206000f3"


def test_fresh_mock_chain_defaults():
    chain = q.MockChain()
    info = chain.get_account_info(A)
    assert (info.address, info.balance, info.next_nonce) == (q.Address(A), 0, 0)
    assert chain.get_contract_code(A) == b""
    assert chain.get_storage_slots(A, [1, 2]) == [0, 0]
    chain.update_account(A, q.AccountInfo(A, 1, 5))
    chain.set_balance(A, 100)
    assert chain.get_account_info(A).next_nonce == 0
    chain.set_storage(A, 1, 0)
    assert chain.get_storage_slots(A, [1]) == [0]
    chain.set_storage(A, "0x01", "0xff")
    assert chain.get_storage_slots(A, [1]) == [255]
    chain.set_code(A, None)
    assert chain.get_contract_code(A) == b""
    assert chain.update_storage_slots(A, {1: 2}) is True
    assert chain.save_contract_code(A, b"\x00") is True
    assert chain.get_contract_code(A) == b"\x00"


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.set_code(A, 5), TypeError, "Object of type 'int' is not an instance of 'buffer'"),
    (lambda c: c.set_code(5, b""), TypeError, "Object of type 'int' is not an instance of 'buffer'"),
    (lambda c: c.get_storage_slots(A, (1, 2)), TypeError, None),
    (lambda c: c.set_balance("0x1", -1), ValueError, "integer does not fit in uint256"),
    (lambda c: c.set_storage(A, None, 1), TypeError, "expected int or hex string for uint256"),
])
def test_mock_chain_errors_store_nothing(call, exc, message):
    chain = q.MockChain()
    with pytest.raises(exc) as info:
        call(chain)
    if message:
        assert str(info.value) == message
    assert chain.get_account_info(A).balance == 0 and chain.get_contract_code(A) == b""


def test_python_provider_hook_defaults_and_results():
    class Partial(q.StateProvider):
        def get_account_info(self, address, block_number):
            return q.AccountInfo(address, 10**18)

    p = Partial()
    with pytest.raises(RuntimeError) as info:
        p.simulate(B, A)  # the engine asks for code
    assert str(info.value) == 'Tried to call pure virtual function "StateProvider::get_contract_code"'
    with pytest.raises(RuntimeError) as info:
        q.StateProvider().get_account_info(A)
    assert str(info.value) == 'Tried to call pure virtual function "StateProvider::get_account_info"'
    assert p.get_storage_slots(A, [1, 2]) == [0, 0]
    assert p.update_storage_slots(A, {1: 2}) is False
    assert p.update_account(A, q.AccountInfo(A)) is False

    class CodeAs(q.StateProvider):
        def __init__(self, code, updated=True):
            q.StateProvider.__init__(self)
            self.code, self.updated = code, updated

        def get_account_info(self, address, block_number):
            return q.AccountInfo(address, 10**18)

        def get_contract_code(self, address):
            return self.code

        def update_account(self, address, info):
            return self.updated

    assert CodeAs(bytearray(bytes.fromhex("602a" + RETURN_TOP))).simulate(B, A).return_data[-1] == 42
    assert CodeAs(None).simulate(B, A).success
    with pytest.raises(RuntimeError):
        CodeAs("6000").simulate(B, A)
    assert CodeAs(None, 1).update_account(A, q.AccountInfo(A)) == 1
    assert CodeAs(None, 1).execute(B, A, value=1).success
    with pytest.raises(RuntimeError):
        CodeAs(None, "yes").execute(B, A, value=1)


def test_subclass_must_call_base_init():
    class NoInit(q.StateProvider):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit()


def test_call_form_conversions():
    seen = []

    class Spy(DictProvider):
        def get_account_info(self, address, block_number):
            seen.append(block_number)
            return super().get_account_info(address, block_number)

    p = Spy()
    p.set_balance(A, 10**30)
    p.set_code(B, bytes.fromhex("5a" + RETURN_TOP))  # returns GAS
    r = p.simulate(B[2:], A[2:], value=2**64 + 7)
    assert r.success
    assert seen and set(seen) == {0}  # block number 1 of the default call block
    assert p.balances.get(B.lower()) is None  # simulate writes nothing
    assert p.execute(B, A, value=2**64 + 7).success
    assert p.balances[B.lower()] == 2**64 + 7  # the whole value moved
    for gas, expected in [(2.5, 3), (2.4, 2), (True, 1), (7, 7)]:
        r = p.simulate(B, A, gas=gas)
        assert int.from_bytes(r.return_data, "big") < expected + 2949120
    for gas, exc, message in [(-1, ValueError, "gas must be non-negative"),
                              (-0.5, ValueError, "gas must be a non-negative number"),
                              (math.nan, ValueError, "gas must be a non-negative number"),
                              (2**32, ValueError, "gas exceeds uint32 range"),
                              (4294967295.6, ValueError, "gas exceeds uint32 range"),
                              (math.inf, ValueError, "gas exceeds uint32 range"),
                              ("100", TypeError, "gas must be int or float"),
                              (2**70, RuntimeError, "gas exceeds uint32 range")]:
        with pytest.raises(exc) as info:
            p.simulate(B, A, gas=gas)
        assert str(info.value) == message
        with pytest.raises(exc) as info:
            q.MockChain().deploy(A, b"", gas=gas)
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        p.simulate(5, q.BlockInfo())
    assert str(info.value) == "Expected Transaction or TransactionBuilder"
    with pytest.raises(TypeError) as info:
        p.simulate(q.Transaction.call(A, B), None)  # takes the call form
    assert str(info.value) == "Object of type '_quorvelevm.Transaction' is not an instance of 'buffer'"
    with pytest.raises(RuntimeError):
        p.simulate(B, A, block=5)
    assert p.simulate(q.TransactionBuilder(B), q.BlockInfo(number=1)).success


def test_evm_entry_points():
    chain = q.MockChain()
    chain.set_balance(A, 10**20)
    chain.set_balance(B, 10**19)
    evm = q.EVM(chain)
    del chain  # the EVM keeps its provider alive
    tx = q.Transaction.call(A, B, value=10**18)
    assert evm.simulate(tx, q.BlockInfo(number=5)).gas_used == 21000
    assert evm.execute(tx, q.BlockInfo(number=5)).gas_used == 21000
    assert evm.simulate(q.TransactionBuilder(B), q.BlockInfo()).success
    with pytest.raises(TypeError):
        q.EVM(None)
    with pytest.raises(TypeError):
        evm.simulate(tx, None)
    assert q.EVM.initial_gas_cost(None) == q.EVM.initial_gas_cost(b"") == 21000
    assert q.EVM.initial_gas_cost(b"\x00\x01") == 21020
    with pytest.raises(TypeError) as info:
        q.EVM.initial_gas_cost(5)
    assert str(info.value) == "Object of type 'int' is not an instance of 'buffer'"


class Boom(Exception):
    pass


def test_exceptions_reach_the_caller_and_nothing_is_written():
    class Failing(DictProvider):
        def get_contract_code(self, address):
            raise Boom("provider")

    p = Failing()
    p.set_balance(A, 10**20)
    with pytest.raises(Boom, match="provider"):
        p.execute(B, A, value=1)
    assert B.lower() not in p.balances

    chain = q.MockChain()
    chain.set_balance(A, 10**20)
    chain.set_code(B, bytes.fromhex("6000600060006000600073" + "33" * 20 + "61fffff1" "00"))

    class Exploding(q.Tracer):
        def on_contract_call(self, state, trace):
            raise Boom("tracer")

    with pytest.raises(Boom, match="tracer"):
        chain.execute(B, A, value=5, trace=Exploding())
    assert chain.get_account_info(B).balance == 0
    assert chain.get_account_info(A).balance == 10**20
    # A plain Tracer and a subclass with only one method.
    assert chain.simulate(B, A, trace=q.Tracer()).success
    logs = []

    class OnlyLogs(q.Tracer):
        def on_event_log(self, state, log):
            logs.append(log)

    assert chain.simulate(B, A, trace=OnlyLogs()).success and logs == []


def test_tracer_state_is_usable_only_during_the_callback():
    chain = q.MockChain()
    chain.set_balance(A, 10**20)
    chain.set_code(B, bytes.fromhex("6000600060006000600073" + "33" * 20 + "61fffff1" "00"))
    kept = []

    class Keep(q.Tracer):
        def on_contract_call(self, state, trace):
            kept.append(state)
            assert state.get_account_info(A).balance == 10**20  # fine while it lasts

    assert chain.simulate(B, A, trace=Keep()).success
    with pytest.raises(RuntimeError):
        kept[0].get_account_info(A)


def test_mutation_during_a_run_is_refused():
    chain = q.MockChain()
    chain.set_balance(A, 10**20)
    chain.set_code(B, bytes.fromhex("6000600060006000600073" + "33" * 20 + "61fffff1" "00"))
    errors = []

    class Mutating(q.Tracer):
        def on_contract_call(self, state, trace):
            assert chain.simulate(C, A).success  # reading is fine
            for change in (lambda: chain.set_balance(C, 1), lambda: chain.update_storage_slots(C, {1: 1}),
                           lambda: chain.execute(C, A, value=1)):
                try:
                    change()
                except RuntimeError as e:
                    errors.append(str(e))

    assert chain.simulate(B, A, trace=Mutating()).success
    assert len(errors) == 3
    assert chain.get_account_info(C).balance == 0
    chain.set_balance(C, 1)  # allowed again once the run is over
    assert chain.get_account_info(C).balance == 1


LOOP = "5b" "600101" "80" "63%08x" "11" "6002" "57" "00"  # count to N


def long_running_chain(n):
    chain = q.MockChain()
    chain.set_code(B, bytes.fromhex("6000" + (LOOP % n)))
    return chain


def test_the_interpreter_lock_is_released_during_a_run():
    # This thread counts only between the run's start and its end: with the
    # interpreter lock held throughout the run it could not count at all.
    chain = long_running_chain(4_000_000)
    started, finished, results = threading.Event(), threading.Event(), []

    def run():
        started.set()
        results.append(chain.simulate(B, A, gas=2**32 - 1 - 2949120))
        finished.set()

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    ticks = 0
    while not finished.is_set():
        ticks += 1
    t.join()
    assert results[0].success and ticks > 1000


def test_parallel_runs_match_sequential_runs(scenarios):
    from conftest import block_of, load_chain, transaction_of
    picked = [s for s in scenarios if s["name"] in
              ("pool_swap_a_for_b", "token_transfer", "calls_ecrecover_v27", "benchmark_sort")]
    jobs = []
    for s in picked:
        chain = load_chain(q.MockChain(), s["pre"])
        jobs.append((chain, transaction_of(s["transaction"]), block_of(s["block"])))
    shared = jobs[0][0]
    sequential = [(c.simulate(t, b).return_data, c.simulate(t, b).gas_used) for c, t, b in jobs]
    results = {}

    def worker(i):
        out = []
        for _ in range(30):
            c, t, b = jobs[i % len(jobs)]
            r = c.simulate(t, b)
            out.append((r.return_data, r.gas_used))
        results[i] = out

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, out in results.items():
        assert all(o == sequential[i % len(jobs)] for o in out)
    # Concurrent execute write-backs on one chain are serialised.
    pool = next(s for s in picked if s["name"] == "token_transfer")
    chain = load_chain(q.MockChain(), pool["pre"])
    tx, block = transaction_of(pool["transaction"]), block_of(pool["block"])
    threads = [threading.Thread(target=lambda: [chain.execute(tx, block) for _ in range(20)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert shared.simulate(jobs[0][1], jobs[0][2]).success
