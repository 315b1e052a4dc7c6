"""simulate_batch in this process and on Dask clusters: a LocalCluster of
processes, and a scheduler and two workers started as a user would start
them. Results must equal simulate_many's, in order."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from distributed import Client, LocalCluster

import quorvelevm as q
from quorvelevm.batch import RpcState, simulate_batch
from rpc_node import Node
from test_rpc import SUPPLY, transfer_data

HOLDER, TOKEN = "0x" + "a1" * 20, "0x" + "70" * 20
# A token-like contract: returns CALLER's balance slot after adding the calldata word to it.
COUNTER = bytes.fromhex("600035" "33" "54" "01" "80" "33" "55" "60005260206000f3")
BLOCK = q.BlockInfo(number=5)


def chain_and_transactions(count=300):
    chain = q.MockChain()
    chain.set_code(TOKEN, COUNTER)
    for i in range(count):
        chain.set_storage(TOKEN, int(q.Address(sender(i)).to_bytes().hex(), 16), i)
    txs = [q.Transaction.call(sender(i), TOKEN, (i * 7).to_bytes(32, "big"), gas_limit=100_000) for i in range(count)]
    return chain, txs


def sender(i):
    return "0x" + f"{i + 1:040x}"


def outcomes(results):
    return [(r.success, r.return_data, r.gas_used) for r in results]


@pytest.fixture(scope="module")
def local_cluster():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        yield client


def test_in_process_with_and_without_progress(capsys):
    chain, txs = chain_and_transactions()
    expected = outcomes(q.EVM(chain).simulate_many(txs, BLOCK))
    assert outcomes(simulate_batch(iter(txs), BLOCK, state=chain)) == expected  # any iterable
    assert outcomes(simulate_batch(txs, BLOCK, state=chain, chunk_size=7, progress=True)) == expected
    assert "300/300" in capsys.readouterr().err
    with pytest.raises(ValueError, match="unknown rules 'cancun-ish'"):
        simulate_batch(txs, BLOCK, state=chain, rules="cancun-ish")
    with pytest.raises(ValueError, match="chunk_size must be an int >= 1"):
        simulate_batch(txs, BLOCK, state=chain, chunk_size=0)
    with pytest.raises(TypeError, match="state must be a MockChain or an RpcState"):
        simulate_batch(txs, BLOCK, state=q.StateProvider())


def test_a_local_cluster_gives_the_same_results_in_order(local_cluster):
    chain, txs = chain_and_transactions()
    expected = outcomes(q.EVM(chain).simulate_many(txs, BLOCK))
    results = simulate_batch(txs, BLOCK, state=chain, client=local_cluster, chunk_size=25)
    assert outcomes(results) == expected
    assert results[3].trace.children == [] and results[3].storage_changes  # whole records came back


def test_a_refused_transaction_is_its_own_result(local_cluster):
    # Under Ethereum's rules one bad nonce raised for the whole batch (or the
    # whole chunk on a cluster); now that entry says why and the rest run.
    chain = q.MockChain()
    chain.set_balance(sender(0), 10**18)
    ok = [q.Transaction.call(sender(0), TOKEN, nonce=0, gas_limit=100_000, gas_price=0)]
    txs = ok * 3
    txs[1] = q.Transaction.call(sender(0), TOKEN, nonce=7, gas_limit=100_000, gas_price=0)
    for client in (None, local_cluster):
        results = simulate_batch(txs, BLOCK, state=chain, client=client, rules="cancun", chunk_size=2)
        assert [(r.success, r.reason, r.gas_used) for r in results] == [
            (True, "", 21_000), (False, "Invalid transaction: nonce too high", 0), (True, "", 21_000)]
        assert results[1].logs == [] and results[1].balance_changes == {}


def test_a_provider_error_names_the_transaction(local_cluster):
    with Node() as node:
        holder, other = node.accounts[0], node.accounts[1]
        token = node.deploy_token(holder, SUPPLY)
        state = RpcState(node.url, node.block_number())
        # Plain transfers read no storage; entry 37 calls the token, whose storage read the node refuses.
        txs = [q.Transaction.call(holder, other, b"", value=1) for _ in range(60)]
        txs[37] = q.Transaction.call(holder, token, transfer_data(other, 1), gas_limit=100_000)
        node.fail_method = "eth_getStorageAt"
        for client in (None, local_cluster):
            with pytest.raises(Exception, match="node says no") as info:
                simulate_batch(txs, BLOCK, state=state, client=client, chunk_size=20)
            assert "simulate_batch: transaction 37 of the batch" in info.value.__notes__


def test_a_worker_killed_mid_batch_still_gives_every_result(local_cluster):
    chain, txs = chain_and_transactions(400)
    # Each transaction first spins a while, so the batch outlives the kill below.
    slow = bytes.fromhex("61ffff" "5b" "6001900380600357" "50") + COUNTER
    chain.set_code(TOKEN, slow)
    expected = outcomes(q.EVM(chain).simulate_many(txs, BLOCK))
    pids = list(local_cluster.run(os.getpid).values())
    done = {}
    runner = threading.Thread(target=lambda: done.update(
        results=simulate_batch(txs, BLOCK, state=chain, client=local_cluster, chunk_size=10)))
    runner.start()
    while not any(local_cluster.processing().values()):  # chunks have reached the workers
        time.sleep(0.01)
    os.kill(pids[0], signal.SIGKILL)
    assert runner.is_alive()  # the kill came mid-batch
    runner.join(timeout=240)
    assert outcomes(done["results"]) == expected
    local_cluster.wait_for_workers(2, timeout=60)  # the nanny brings it back for the tests after


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_scheduler_and_workers_started_by_hand_share_the_disk_cache(tmp_path):
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    common = ["--no-dashboard"]
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                               "--port", str(port), *common], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        for _ in range(2):
            procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                                           "--nthreads", "1", *common],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Node() as node, Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            holder, other = node.accounts[0], node.accounts[1]
            token = node.deploy_token(holder, SUPPLY)
            state = RpcState(node.url, node.block_number(), cache_path=str(tmp_path / "answers.sqlite"))
            txs = [q.Transaction.call(holder, token, transfer_data(other, n), gas_limit=100_000) for n in range(40)]
            local = q.RpcStateProvider(node.url, state.block)
            expected = outcomes(q.EVM(local).simulate_many(txs, local.block_info()))
            results = simulate_batch(txs, local.block_info(), state=state, client=client, chunk_size=5)
            assert outcomes(results) == expected and all(r.success for r in results)
            # New worker processes start from the file: the node is asked only to pin the block.
            client.restart()
            client.wait_for_workers(2, timeout=60)
            node.methods_seen.clear()
            assert outcomes(simulate_batch(txs, local.block_info(), state=state, client=client,
                                           chunk_size=5)) == expected
            assert set(node.methods_seen) <= {"eth_getBlockByNumber", "eth_chainId"}
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            p.wait(timeout=60)


def test_the_batch_command(tmp_path):
    with Node() as node:
        holder, other = node.accounts[0], node.accounts[1]
        token = node.deploy_token(holder, SUPPLY)
        number = node.block_number()
        lines = [{"from": holder, "to": token, "data": "0x" + transfer_data(other, n).hex(), "gas": 100_000}
                 for n in range(12)]
        lines.append({"from": other, "to": token, "data": "0x" + transfer_data(holder, 5).hex()})  # reverts
        src = tmp_path / "in.jsonl"
        src.write_text("\n".join(json.dumps(line) for line in lines) + "\n")
        runs = {}
        for name, extra in (("local", []), ("cluster", ["--workers", "2", "--chunk-size", "4"])):
            out = tmp_path / f"{name}.jsonl"
            runs[name] = subprocess.run([sys.executable, "-m", "quorvelevm", "batch", "--rpc", node.url, "--block",
                                         str(number), str(src), "--out", str(out), *extra],
                                        capture_output=True, text=True, timeout=300)
            assert runs[name].returncode == 1, runs[name].stderr  # one transaction reverted
            assert "12/13 succeeded" in runs[name].stderr
            runs[name] = [json.loads(line) for line in out.read_text().splitlines()]
        assert runs["local"] == runs["cluster"] and len(runs["local"]) == 13
        first, last = runs["local"][0], runs["local"][-1]
        assert first["success"] and first["return_data"] == "0x" + "00" * 31 + "01" and len(first["logs"]) == 1
        assert first["logs"][0]["address"] == q.Address(token).to_checksum_hex()
        assert not last["success"] and last["revert_reason"]
        src.write_text('{"from": "0x12", "to": "0x34"}\n')
        bad = subprocess.run([sys.executable, "-m", "quorvelevm", "batch", "--rpc", node.url, "--block", str(number),
                              str(src), "--out", str(tmp_path / "x.jsonl")], capture_output=True, text=True, timeout=60)
        assert bad.returncode == 2 and "line 1:" in bad.stderr and len(bad.stderr.strip().splitlines()) == 1


GOOD_LINE = {"from": "0x" + "11" * 20, "to": "0x" + "22" * 20}


@pytest.mark.parametrize("line, expected", [
    (dict(GOOD_LINE, data=5), "data must be hex text, got int"),
    (dict(GOOD_LINE, data=[1]), "data must be hex text, got list"),
    (dict(GOOD_LINE, data={"a": 1}), "data must be hex text, got dict"),
    (dict(GOOD_LINE, data=True), "data must be hex text, got bool"),
    (dict(GOOD_LINE, data="0xzz"), "not hex data"),
    (dict(GOOD_LINE, gas="lots"), "gas: not a number"),
    (dict(GOOD_LINE, nonce=-1), "nonce must be an integer from 0"),
    (dict(GOOD_LINE, gas=1, gasLimit=2), "gas and gasLimit both given"),
    (dict(GOOD_LINE, to=7), "to must be an address"),
    (dict(GOOD_LINE, colour="red"), "unknown keys ['colour']"),
    ("[" * 100_000 + "]" * 100_000, "nested too deeply"),
    ("[1]", "not a JSON object"),
])
def test_malformed_batch_lines_are_one_line_naming_the_line(tmp_path, line, expected):
    src = tmp_path / "in.jsonl"
    src.write_text(json.dumps(GOOD_LINE) + "\n" + (line if isinstance(line, str) else json.dumps(line)) + "\n")
    out = subprocess.run([sys.executable, "-m", "quorvelevm", "batch", "--rpc", "http://127.0.0.1:9", "--block", "1",
                          str(src), "--out", str(tmp_path / "out.jsonl")], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "line 2: " in out.stderr and expected in out.stderr, out.stderr
    assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr


def test_batch_lines_take_nonces_fees_and_hex_as_call_does():
    from quorvelevm.__main__ import _transaction

    tx = _transaction(q, json.dumps(dict(GOOD_LINE, input="0x01", value="0x10", gasLimit="21000", nonce=3,
                                         maxFeePerGas="0x" + "ff" * 20, maxPriorityFeePerGas=2)), 1)
    assert (tx.calldata, tx.value, tx.gas_limit, tx.nonce, tx.max_fee_per_gas, tx.max_priority_fee_per_gas) == \
           (b"\x01", 16, 21_000, 3, 2**160 - 1, 2)
    assert _transaction(q, json.dumps(dict(GOOD_LINE, gasPrice=9)), 1).gas_price == 9
