"""RpcStateProvider and the command line against a real JSON-RPC node
(eth-tester with py-evm) that the tests start on 127.0.0.1."""
import socket
import subprocess
import sys
import threading
import time

import pytest

import quorvelevm as q
from quorvelevm.rpc import RpcError, RpcStateProvider
from rpc_node import TOKEN, Node, balance_slot

SUPPLY = 10**24


def selector(signature):
    return bytes.fromhex(TOKEN["selectors"][signature][2:])


def transfer_data(to, amount):
    return selector("transfer(address,uint256)") + bytes(12) + bytes.fromhex(to[2:]) + amount.to_bytes(32, "big")


def balance_of_data(holder):
    return selector("balanceOf(address)") + bytes(12) + bytes.fromhex(holder[2:])


@pytest.fixture(scope="module")
def node():
    with Node() as n:
        n.holder, n.other = n.accounts[0], n.accounts[1]
        n.token = n.deploy_token(n.holder, SUPPLY)
        yield n


def transfer(node, provider, amount=5):
    tx = q.Transaction.call(node.holder, node.token, transfer_data(node.other, amount), gas_limit=100_000)
    return q.EVM(provider).simulate(tx, provider.block_info())


def test_matches_the_node_batches_and_pins_the_block(node):
    node.blocks_seen.clear()
    before = node.requests
    provider = RpcStateProvider(node.url)
    result = transfer(node, provider)
    cold = node.requests - before
    assert result.success
    expected = node.tester.call({"from": node.holder, "to": node.token, "data": "0x" + transfer_data(
        node.other, 5).hex()}, provider.block_number)
    assert "0x" + result.return_data.hex() == expected
    assert cold <= 6 and provider.requests == cold
    assert set(node.blocks_seen) == {hex(provider.block_number)}
    info = provider.block_info()
    assert (info.number, info.chain_id) == (provider.block_number, provider.chain_id)
    # Warm: the same transfer and a different amount need nothing from the node.
    assert transfer(node, provider, 7).success and node.requests - before == cold
    # A balance read sees the node's storage.
    read = provider.simulate(node.token, node.holder, balance_of_data(node.holder), block=provider.block_info())
    assert int.from_bytes(read.return_data, "big") == SUPPLY
    assert provider.get_storage_slots(q.Address(node.token), [balance_slot(node.holder)]) == [SUPPLY]


def test_execute_writes_stay_local(node):
    provider = RpcStateProvider(node.url)
    tx = q.Transaction.call(node.holder, node.token, transfer_data(node.other, 1000), gas_limit=100_000)
    assert q.EVM(provider).execute(tx, provider.block_info()).success
    read = provider.simulate(node.token, node.holder, balance_of_data(node.other), block=provider.block_info())
    assert int.from_bytes(read.return_data, "big") == 1000
    on_node = node.tester.call({"from": node.holder, "to": node.token, "data": "0x" + balance_of_data(node.other).hex()}, "latest")
    assert int(on_node, 16) == 0
    assert not {m for m in node.methods_seen if not m.startswith("eth_get") and m not in
                ("eth_blockNumber", "eth_chainId", "eth_call")}


def test_disk_cache_across_providers(node, tmp_path):
    path = str(tmp_path / "answers.sqlite")
    first = RpcStateProvider(node.url, node.block_number(), cache_path=path)
    assert transfer(node, first).success
    before = node.requests
    second = RpcStateProvider(node.url, node.block_number(), cache_path=path)
    second._block_info = first.block_info()  # the header is not part of the answer cache
    assert transfer(node, second).success
    assert node.requests - before == 1  # pinning the block; every state answer came from the file
    # Another process on the same file.
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from quorvelevm.rpc import RpcStateProvider\n"
            "import _quorvelevm as q\n"
            "p = RpcStateProvider(%r, %d, cache_path=%r)\n"
            "print(p.get_storage_slots(q.Address(%r), [%d])[0], p.requests)\n") % (
        str(__import__("pathlib").Path(__file__).parent), node.url, first.block_number, path, node.token,
        balance_slot(node.holder))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == [str(SUPPLY), "1"], out.stderr


def test_threads_share_one_provider_without_duplicate_fetches(node):
    provider = RpcStateProvider(node.url)
    block = provider.block_info()
    before, seen = node.requests, len(node.methods_seen)
    tx = q.Transaction.call(node.holder, node.token, transfer_data(node.other, 3), gas_limit=100_000)
    evm = q.EVM(provider)
    start = threading.Barrier(8)
    results = []

    def worker():
        start.wait()
        results.extend(evm.simulate(tx, block) for _ in range(20))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 160 and all(r.success and r.return_data[-1] == 1 for r in results)
    asked = node.methods_seen[seen:]
    assert asked.count("eth_getCode") == 1 and len(asked) == len(set(asked)) + 1  # each answer once: 2 slots
    assert node.requests - before <= 4


def test_node_errors_fail_the_run_and_write_nothing(node):
    provider = RpcStateProvider(node.url)
    block = provider.block_info()
    node.fail_method = "eth_getStorageAt"
    try:
        with pytest.raises(RpcError) as info:
            q.EVM(provider).execute(q.Transaction.call(node.holder, node.token, transfer_data(node.other, 9),
                                                       gas_limit=100_000), block)
    finally:
        node.fail_method = None
    assert info.value.method == "eth_getStorageAt" and "node says no" in str(info.value)
    assert provider.cache_counts()[2] == 0  # no slot was cached or written


def test_a_dead_port_is_a_connection_error_naming_the_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}"
    start = time.monotonic()
    with pytest.raises(ConnectionError, match=url):
        RpcStateProvider(url, timeout=0.5, retries=2)
    assert time.monotonic() - start < 0.5 * 3 + 2


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "quorvelevm", *args], capture_output=True, text=True, timeout=120)


def test_command_line(node):
    ok = run_cli("call", "--rpc", node.url, "--from", node.holder, "--to", node.token, "--data",
                 transfer_data(node.other, 5).hex(), "--trace")
    assert ok.returncode == 0, ok.stderr
    assert "success   True" in ok.stdout and "return    0x" + "00" * 31 + "01" in ok.stdout
    assert "CALL " + q.Address(node.token).to_hex() in ok.stdout and "log " in ok.stdout
    too_much = run_cli("call", "--rpc", node.url, "--from", node.other, "--to", node.token, "--data",
                       transfer_data(node.holder, 5).hex(), "--block", str(node.block_number()))
    assert too_much.returncode == 1 and "success   False" in too_much.stdout and "revert" in too_much.stdout
    usage = run_cli("call", "--rpc", node.url, "--to", node.token)
    assert usage.returncode == 2 and len(usage.stderr.strip().splitlines()) == 1
    dead = run_cli("call", "--rpc", "http://127.0.0.1:9", "--from", node.holder, "--to", node.token,
                   "--timeout", "0.5")
    assert dead.returncode == 2 and dead.stderr.count("\n") == 1 and "Traceback" not in dead.stderr
    assert "127.0.0.1:9" in dead.stderr
