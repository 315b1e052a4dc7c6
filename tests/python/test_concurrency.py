"""Runs from several threads, observers without side effects, interrupts and deep nesting."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _quorvelevm as q
from conftest import DictProvider

A = "0x" + "11" * 20
B = "0x" + "22" * 20
C = "0x" + "33" * 20
COUNTER = bytes.fromhex("600054" "600101" "600055" "00")  # slot 0 += 1


def run_threads(n, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_concurrent_executes_on_one_chain_are_serializable():
    chain = q.MockChain()
    chain.set_code(B, COUNTER)
    chain.set_balance(A, 10**6)
    chain.set_balance(C, 10**6)
    threads, updates = 4, 2_000
    counter = q.Transaction.call(A, B, b"", gas_limit=100_000)
    block = q.BlockInfo(number=1)

    def increments(_):
        for _ in range(updates):
            assert chain.execute(counter, block).success

    run_threads(threads, increments)
    assert chain.get_storage_slots(B, [0]) == [threads * updates]

    # Opposite transfers: every wei is still there, and each side moved as often as the other.
    def transfers(i):
        src, dst = (A, C) if i % 2 else (C, A)
        for _ in range(updates):
            assert chain.execute(dst, src, value=3).success

    run_threads(2, transfers)
    assert chain.get_account_info(A).balance == 10**6
    assert chain.get_account_info(C).balance == 10**6




def count_to(n, at):
    """Code that counts to n, its JUMPDEST at byte `at`; leaves the count on the stack."""
    return "5b" "600101" "80" f"63{n:08x}" "11" f"60{at:02x}" "57"


def test_a_setter_on_another_thread_waits_for_the_run_and_then_applies():
    # LOG0 first (the tracer hears that the run holds the chain), then a long
    # loop, then BALANCE(C) returned.
    chain = q.MockChain()
    chain.set_code(B, bytes.fromhex("60006000a0" "6000" + count_to(3_000_000, 7) + "50" "73" + C[2:] + "31" + "60005260206000f3"))
    running = threading.Event()

    class Signal(q.Tracer):
        def on_event_log(self, state, log):
            running.set()

    result = {}
    worker = threading.Thread(target=lambda: result.update(r=chain.simulate(B, A, gas=2**31, trace=Signal())))
    worker.start()
    running.wait()
    chain.set_balance(C, 7)  # waits for the run instead of raising
    worker.join()
    assert result["r"].success
    assert int.from_bytes(result["r"].return_data, "big") == 0  # the run saw the state it started with
    assert chain.get_account_info(C).balance == 7


# BALANCE(C), EXTCODESIZE(C), SLOAD(5) after a LOG0, then write slot 1 and return the gas left.
OBSERVED = bytes.fromhex("60006000a0" "73" + C[2:] + "31" "50" "73" + C[2:] + "3b" "50" "600554" "50"
                         "602a600155" "5a60005260206000f3")


def test_a_reading_tracer_changes_nothing_it_observes():
    def fresh():
        chain = q.MockChain()
        chain.set_balance(A, 10**18)
        chain.set_balance(C, 99)
        chain.set_code(C, b"\x00\x01")
        chain.set_code(B, OBSERVED)
        chain.set_storage(B, 5, 6)
        return chain

    seen = []

    class Reading(q.Tracer):
        def on_event_log(self, state, log):
            seen.append((state.get_account_info(C).balance, state.get_contract_code(C),
                         state.get_storage_slots(B, [5, 1])))

    class Passive(q.Tracer):
        def on_event_log(self, state, log):
            pass

    outcomes = []
    for tracer in (None, Passive(), Reading()):
        chain = fresh()
        r = chain.execute(B, A, value=1, trace=tracer)
        outcomes.append((r.success, r.return_data, r.gas_used, chain.get_storage_slots(B, [1, 5]),
                         chain.get_account_info(B).balance))
    assert outcomes[0] == outcomes[1] == outcomes[2]
    assert seen == [(99, b"\x00\x01", [6, 0])]


def test_a_tracer_may_read_and_simulate_on_its_own_chain():
    chain = q.MockChain()
    chain.set_balance(A, 10**20)
    chain.set_code(B, bytes.fromhex("6000600060006000600073" + C[2:] + "61fffff1" "00"))
    writer = []

    class Nested(q.Tracer):
        def on_contract_call(self, state, trace):
            # A writer waiting on the chain must not block this thread's own reads.
            t = threading.Thread(target=chain.set_balance, args=(C, 5))
            t.start()
            writer.append(t)
            assert chain.get_account_info(A).balance == 10**20
            assert chain.simulate(C, A).success
            with pytest.raises(RuntimeError, match="cannot be changed while a simulation is running"):
                chain.set_storage(C, 1, 1)

    assert chain.simulate(B, A, trace=Nested()).success
    writer[0].join()
    assert chain.get_account_info(C).balance == 5
    assert chain.get_storage_slots(C, [1]) == [0]


@pytest.mark.parametrize("answer", [[], [1, 2]], ids=["short", "long"])
def test_a_storage_answer_of_the_wrong_length_fails_the_run(answer):
    class Wrong(DictProvider):
        def get_storage_slots(self, address, slot_keys, block_number=0):
            return answer

    p = Wrong()
    p.set_balance(A, 10**18)
    p.set_code(B, bytes.fromhex("600054" "600101" "600055" "00"))
    with pytest.raises(ValueError) as info:
        p.execute(B, A, value=1)
    text = str(info.value)
    assert "get_storage_slots" in text and f"returned {len(answer)} values for 1 keys" in text
    assert q.Address(B).to_hex().lower() in text.lower()
    assert p.storage == {} and B.lower() not in p.balances


def test_account_answers_and_overrides_are_taken_from_the_type():
    class NoAccount(DictProvider):
        def get_account_info(self, address, block_number=0):
            return None

    tx = q.Transaction.call(A, B, b"", gas_limit=100_000, value=1)
    for call in (lambda p: p.simulate(B, A, value=1), lambda p: p.execute(tx, q.BlockInfo(number=1)),
                 lambda p: q.EVM(p).simulate(tx, q.BlockInfo(number=1))):
        with pytest.raises(RuntimeError, match="get_account_info returned NoneType"):
            call(NoAccount())

    # An attribute on the instance is not a method of the type, before or after a run.
    p = DictProvider()
    p.set_code(B, bytes.fromhex("600054" "60005260206000f3"))
    p.set_storage(B, "0x00", "0x09")
    p.get_storage_slots = lambda *args: [123]
    assert p.simulate(B, A).return_data[-1] == 9

    calls = []
    chain = q.MockChain()
    chain.set_code(B, bytes.fromhex("60006000a000"))

    class Logs(q.Tracer):
        pass

    for _ in range(2):  # the first run of the type, and one after it
        t = Logs()
        t.on_event_log = lambda state, log: calls.append(log)
        assert chain.simulate(B, A, trace=t).success
    assert calls == []


def test_sigint_stops_a_long_run():
    script = textwrap.dedent(f"""
        import _quorvelevm as q
        chain = q.MockChain()
        chain.set_code("{B}", bytes.fromhex("60006000a0" "5b600556"))  # a log, then an endless loop
        chain.set_balance("{A}", 1)

        class Ready(q.Tracer):  # says so once the run is going
            def on_event_log(self, state, log):
                print("ready", flush=True)

        try:
            chain.execute("{B}", "{A}", value=1, gas=4_000_000_000, trace=Ready())
        except KeyboardInterrupt:
            print("interrupted", chain.get_account_info("{B}").balance, flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=60)
    assert out.strip() == "interrupted 0"


def test_deep_nesting_on_small_thread_stacks_does_not_crash():
    # Calls itself with all its gas until the gas or the stack runs out.
    recursive = bytes.fromhex("6000600060006000600030" "5a" "f1" "00")
    chain = q.MockChain()
    chain.set_code(B, recursive)
    results = {}
    old = threading.stack_size()
    try:
        for size in (256 << 10, 1 << 20):
            threading.stack_size(size)
            t = threading.Thread(target=lambda s=size: results.update({s: chain.simulate(B, A, gas=30_000_000)}))
            t.start()
            t.join()
    finally:
        threading.stack_size(old)
    assert sorted(results) == [256 << 10, 1 << 20]
    assert all(r.success for r in results.values())


def test_simulate_many_matches_one_by_one_runs():
    chain = q.MockChain()
    chain.set_code(B, COUNTER)
    chain.set_balance(A, 10**18)
    block = q.BlockInfo(number=1)
    txs = [q.Transaction.call(A, B if i % 2 else C, b"", gas_limit=100_000, value=i) for i in range(50)]
    evm = q.EVM(chain)
    one_by_one = [evm.simulate(tx, block) for tx in txs]
    for threads in (None, 1, 3):
        many = evm.simulate_many(txs, block, threads=threads)
        assert [(r.success, r.return_data, r.gas_used) for r in many] == \
               [(r.success, r.return_data, r.gas_used) for r in one_by_one]
    assert chain.get_storage_slots(B, [0]) == [0]  # simulate writes nothing
    assert evm.simulate_many([], block) == []
    with pytest.raises(ValueError, match="threads must be at least 1"):
        evm.simulate_many(txs, block, threads=0)
    with pytest.raises(TypeError, match="threads must be an int or None, not float"):
        evm.simulate_many(txs, block, threads=1.5)
    with pytest.raises(TypeError, match="Expected Transaction or TransactionBuilder"):
        evm.simulate_many([txs[0], 5], block)

    class Failing(DictProvider):
        def get_contract_code(self, address):
            raise KeyError(q.Address(address).to_hex())

    for threads in (1, 2):
        with pytest.raises(KeyError) as info:
            q.EVM(Failing()).simulate_many(txs, block, threads=threads)
        assert info.value.transaction_index == 0 and info.value.__notes__ == ["simulate_many: transaction 0"]


@pytest.mark.parametrize("reader", ["tracer", "provider"])
def test_a_callback_may_read_a_chain_another_thread_is_writing(reader):
    # The callback's read waits for the writer; the run around it must not
    # let go of the interpreter lock a second time while it does.
    script = textwrap.dedent(f"""
        import threading
        import _quorvelevm as q
        busy = q.MockChain()
        busy.set_balance("{A}", 10**30)
        busy.set_code("{B}", bytes.fromhex("5b600056"))  # an endless loop: each execute holds it a while
        chain = q.MockChain()
        chain.set_code("{B}", bytes.fromhex("60006000a0" * 5 + "00"))

        class Reading(q.Tracer):
            def on_event_log(self, state, log):
                busy.get_balance("{A}")

        class Provider(q.StateProvider):
            def get_account_info(self, address, block_number=0):
                return q.AccountInfo(address, busy.get_balance("{A}"))
            def get_contract_code(self, address):
                return busy.get_code("{B}")

        stop = False
        def writer():
            while not stop:
                busy.execute("{B}", "{A}", gas=3_000_000)
        t = threading.Thread(target=writer)
        t.start()
        for _ in range(20):
            if "{reader}" == "tracer":
                chain.simulate("{B}", "{A}", trace=Reading())
            else:
                Provider().simulate("{C}", "{A}")
        stop = True
        t.join()
        print("done")
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.strip()) == (0, "done"), proc.stderr


def test_simulate_many_sees_one_state_while_another_thread_executes():
    chain = q.MockChain()
    chain.set_balance(A, 10**30)
    chain.set_code(B, bytes.fromhex("3331" "60005260206000f3"))  # returns BALANCE(CALLER)
    read = q.Transaction.call(A, B, b"", gas_limit=100_000)
    block = q.BlockInfo(number=1)
    evm = q.EVM(chain)
    stop = threading.Event()

    def transfers():
        while not stop.is_set():
            chain.execute(C, A, value=1)

    writer = threading.Thread(target=transfers)
    writer.start()
    try:
        for _ in range(5):
            seen = {r.return_data for r in evm.simulate_many([read] * 5_000, block, threads=2)}
            assert len(seen) == 1
    finally:
        stop.set()
        writer.join()
    assert chain.get_balance(C) > 0  # the writer did run between the batches


def test_replaced_code_runs_as_replaced_on_every_thread():
    # Each thread runs its own copy of a chain's code; a replacement of the
    # same length may get the old one's memory, and must still be what runs.
    chain = q.MockChain()
    evm, block = q.EVM(chain), q.BlockInfo(number=1)
    tx = q.Transaction.call(A, B, b"", gas_limit=100_000)
    for value in range(1, 30):
        chain.set_code(B, bytes.fromhex("7f" + value.to_bytes(32, "big").hex() + "60005260206000f3"))
        assert int.from_bytes(evm.simulate(tx, block).return_data, "big") == value
        assert {int.from_bytes(r.return_data, "big") for r in evm.simulate_many([tx] * 64, block, threads=2)} == {value}


def test_ctrl_c_stops_simulate_many_without_waiting_for_its_runs():
    script = textwrap.dedent(f"""
        import _quorvelevm as q
        chain = q.MockChain()
        chain.set_code("{B}", bytes.fromhex("5b600056"))  # an endless loop
        loop = q.Transaction.call("{A}", "{B}", b"", gas_limit=4_000_000_000)
        try:
            print("ready", flush=True)
            q.EVM(chain).simulate_many([loop] * 40, q.BlockInfo(number=1), threads=2)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            chain.set_balance("{A}", 1)  # the chain is free again
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)  # not a timing check: lets the batch start before the signal
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=10)
    assert out.strip() == "interrupted"


LOOP = bytes.fromhex("5b600056")  # JUMPDEST PUSH1 0 JUMP: runs until its gas is gone


class Started(q.StateProvider):
    """A chain whose first read of the looping contract says the run has begun."""

    def __init__(self, chain):
        q.StateProvider.__init__(self)
        self.chain, self.started = chain, threading.Event()

    def get_account_info(self, address, block_number=0):
        return self.chain.get_account_info(address)

    def get_contract_code(self, address):
        code = self.chain.get_code(address)
        if code == LOOP:
            self.started.set()
        return code

    def get_storage_slots(self, address, keys, block_number=0):
        return [self.chain.get_storage(address, k) for k in keys]


ENDLESS = q.Transaction.call(A, B, gas_limit=2**50, gas_price=0)  # hours of looping
LOOP_BLOCK = q.BlockInfo(number=1, gas_limit=2**60)


@pytest.mark.parametrize("how", ["simulate", "execute", "simulate_many"])
def test_a_run_limit_cancelled_from_another_thread_stops_the_run(how):
    chain = q.MockChain()
    chain.set_code(B, LOOP)
    provider = Started(chain)
    evm = q.EVM(provider, rules="cancun")
    limit, outcome = q.RunLimit(), []

    def run():
        try:
            with limit:
                if how == "simulate_many":
                    evm.simulate_many([ENDLESS] * 4, LOOP_BLOCK, threads=2)
                else:
                    getattr(evm, how)(ENDLESS, LOOP_BLOCK)
        except q.RunCancelled as e:
            outcome.append(str(e))

    worker = threading.Thread(target=run)
    worker.start()
    assert provider.started.wait(60)
    limit.cancel()
    worker.join(60)
    assert not worker.is_alive() and outcome == ["run cancelled"] and limit.cancelled
    assert chain.get_account_info(A).next_nonce == 0  # an execute wrote nothing


def test_a_run_limit_times_runs_out_and_is_used_as_a_with_block():
    chain = q.MockChain()
    chain.set_code(B, LOOP)
    evm = q.EVM(chain, rules="cancun")
    with pytest.raises(TimeoutError, match="time limit of 0.05 s"):
        with q.RunLimit(0.05):
            evm.execute(ENDLESS, LOOP_BLOCK)
    assert chain.get_account_info(A).next_nonce == 0
    with q.RunLimit(60):  # short runs are untouched
        assert chain.simulate(B, A, gas=1000).reason == "Out of gas"
    limit = q.RunLimit(1)
    with limit:
        with pytest.raises(RuntimeError, match="entered already"):
            limit.__enter__()
    with pytest.raises(RuntimeError, match="on the thread that entered it"):
        limit.__exit__(None, None, None)
    for bad in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="positive number of seconds"):
            q.RunLimit(bad)
    with pytest.raises(TypeError, match="number of seconds"):
        q.RunLimit("5")
