"""RpcStateProvider and the command line against a real JSON-RPC node
(eth-tester with py-evm) that the tests start on 127.0.0.1."""
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import quorvelevm as q
from quorvelevm.rpc import RpcConnectionError, RpcError, RpcStateProvider
from fake_node import HASH, FakeNode, header
from rpc_node import SUPPLY, TOKEN, balance_slot



def selector(signature):
    return bytes.fromhex(TOKEN["selectors"][signature][2:])


def transfer_data(to, amount):
    return selector("transfer(address,uint256)") + bytes(12) + bytes.fromhex(to[2:]) + amount.to_bytes(32, "big")


def balance_of_data(holder):
    return selector("balanceOf(address)") + bytes(12) + bytes.fromhex(holder[2:])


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
    assert node.blocks_seen[0] == "latest"  # pinning; every state read after it names the number
    assert set(node.blocks_seen[1:]) == {hex(provider.block_number)}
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
    with pytest.raises(RpcConnectionError, match=url) as info:
        RpcStateProvider(url, timeout=0.5, retries=2)
    assert isinstance(info.value, ConnectionError)
    assert time.monotonic() - start < 0.5 * 3 + 2


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "quorvelevm", *args], capture_output=True, text=True, timeout=120)


def test_command_line(node):
    ok = run_cli("call", "--rpc", node.url, "--from", node.holder, "--to", node.token, "--data",
                 transfer_data(node.other, 5).hex(), "--trace")
    assert ok.returncode == 0, ok.stderr
    assert "success   True" in ok.stdout and "return    0x" + "00" * 31 + "01" in ok.stdout
    assert "CALL " + q.Address(node.token).to_checksum_hex() in ok.stdout and "log " in ok.stdout
    too_much = run_cli("call", "--rpc", node.url, "--from", node.other, "--to", node.token, "--data",
                       transfer_data(node.holder, 5).hex(), "--block", str(node.block_number()))
    assert too_much.returncode == 1 and "success   False" in too_much.stdout and "revert" in too_much.stdout
    ethereum = run_cli("call", "--rpc", node.url, "--from", node.holder, "--to", node.token, "--data",
                       transfer_data(node.other, 5).hex(), "--rules", "cancun")
    assert ethereum.returncode == 0 and "success   True" in ethereum.stdout, ethereum.stderr
    with RpcStateProvider(node.url) as provider:  # Ethereum's gas figure, as eth_call has it
        tx = q.Transaction.call(node.holder, node.token, transfer_data(node.other, 5), gas_limit=30_000_000)
        expected = q.EVM(provider, rules="cancun").simulate_bundle([tx], provider.block_info())[0].gas_used
    assert f"gas used  {expected}\n" in ethereum.stdout and f"gas used  {expected}\n" not in ok.stdout
    usage = run_cli("call", "--rpc", node.url, "--to", node.token)
    assert usage.returncode == 2 and len(usage.stderr.strip().splitlines()) == 1
    dead = run_cli("call", "--rpc", "http://127.0.0.1:9", "--from", node.holder, "--to", node.token,
                   "--timeout", "0.5")
    assert dead.returncode == 2 and dead.stderr.count("\n") == 1 and "Traceback" not in dead.stderr
    assert "127.0.0.1:9" in dead.stderr


# ---------------------------------------------------------------- a node that misbehaves

X = q.Address("0x" + "77" * 20)


def read(provider, method):
    if method in ("eth_getBalance", "eth_getTransactionCount"):
        return provider.get_account_info(X)
    if method == "eth_getCode":
        return provider.get_contract_code(X)
    return provider.get_storage_slots(X, [1])


@pytest.mark.parametrize("method, answer, shown", [
    ("eth_getBalance", 16, "16"),
    ("eth_getBalance", "16", "'16'"),
    ("eth_getBalance", "-0x10", "'-0x10'"),
    ("eth_getBalance", "0x1_0", "'0x1_0'"),
    ("eth_getBalance", "0x010", "'0x010'"),
    ("eth_getBalance", "0X10", "'0X10'"),
    ("eth_getBalance", None, "None"),
    ("eth_getBalance", hex(2**256), hex(2**256)),
    ("eth_getTransactionCount", hex(2**64), hex(2**64)),
    ("eth_getCode", "602a6000", "'602a6000'"),
    ("eth_getCode", "0x602", "'0x602'"),
    ("eth_getCode", "0x60zz", "'0x60zz'"),
    ("eth_getStorageAt", "0x" + "1" * 65, "0x" + "1" * 65),
    ("eth_getStorageAt", {"value": 1}, "{'value': 1}"),
])
def test_malformed_answers_raise_naming_the_node_and_are_not_cached(tmp_path, method, answer, shown):
    path = str(tmp_path / "answers.sqlite")
    with FakeNode() as node:
        good = node.results[method]
        node.results[method] = answer
        provider = RpcStateProvider(node.url, 5, cache_path=path, retries=0)
        with pytest.raises(RpcError) as info:
            read(provider, method)
        text = str(info.value)
        assert node.url in text and method in text and shown in text
        with pytest.raises(RpcError):  # nothing kept in memory either
            read(provider, method)
        node.results[method] = good
        fixed = read(RpcStateProvider(node.url, 5, cache_path=path, retries=0), method)
        assert fixed in ([0], b"") or fixed.balance == 16


@pytest.mark.parametrize("status, body, expected", [
    (200, b"not json", "not JSON"),
    (200, b"\xff\xfe", "not JSON"),
    (200, b'{"jsonrpc": "2.0"}', "not a JSON-RPC batch"),
    (200, b'[{"jsonrpc": "2.0", "id": 0}]', "neither result nor error"),
    (200, b'[{"jsonrpc": "2.0", "id": 0, "error": "no"}]', "not an object"),
    (200, b'[]', "no answer in the batch"),
    (200, b'{"error": {"code": -32005, "message": "rate limited"}}', "rate limited (code -32005)"),
    (500, b"oops", "HTTP status 500"),
])
def test_answers_that_are_not_json_rpc_raise_rpc_errors(status, body, expected):
    with FakeNode() as node:
        provider = RpcStateProvider(node.url, 5, retries=0)
        node.raw_body, node.status = body, status
        with pytest.raises(RpcError) as info:
            provider.get_contract_code(X)
        assert expected in str(info.value) and node.url in str(info.value)


def test_the_pinned_block_is_the_one_asked_for_and_the_cache_follows_its_hash(tmp_path):
    with FakeNode(number=4096) as node:
        with pytest.raises(RpcError, match="asked for block 5"):
            RpcStateProvider(node.url, 5)
    path = str(tmp_path / "answers.sqlite")
    with FakeNode() as first, FakeNode() as fork:
        fork.results["eth_getBlockByNumber"] = header(5, "0x" + "cd" * 32)
        fork.results["eth_getBalance"] = "0x20"
        assert RpcStateProvider(first.url, 5, cache_path=path).get_account_info(X).balance == 16
        on_fork = RpcStateProvider(fork.url, 5, cache_path=path)
        assert on_fork.block_hash == "0x" + "cd" * 32 and on_fork.get_account_info(X).balance == 32


def test_a_numbered_block_runs_again_offline_from_the_cache(tmp_path):
    path = str(tmp_path / "answers.sqlite")
    with FakeNode() as node:
        online = RpcStateProvider(node.url, 5, cache_path=path)
        assert online.get_account_info(X).balance == 16
        url = node.url
    offline = RpcStateProvider(url, 5, cache_path=path, timeout=0.5, retries=0)
    assert (offline.block_number, offline.chain_id, offline.block_hash) == (5, 1, HASH)
    assert offline.block_info().coinbase == online.block_info().coinbase
    assert offline.get_account_info(X).balance == 16
    with pytest.raises(RpcConnectionError):
        offline.get_contract_code(X)  # never fetched while online
    with pytest.raises(RpcConnectionError):  # a tag cannot be pinned from the file
        RpcStateProvider(url, "latest", cache_path=path, timeout=0.5, retries=0)


def test_the_timeout_bounds_a_whole_request_from_a_trickling_node():
    with FakeNode() as node:
        provider = RpcStateProvider(node.url, 5, timeout=1.0, retries=0)
        node.trickle = 0.2  # about 200 bytes: 40 s to send it all
        start = time.monotonic()
        with pytest.raises(RpcConnectionError):
            provider.get_contract_code(X)
        assert time.monotonic() - start < 10


def test_cache_connections_memory_files_and_closed_providers(tmp_path, monkeypatch):
    import sqlite3

    opened = []
    connect = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: opened.append(a) or connect(*a, **k))
    slots = bytes.fromhex("5b" "600035" "54" "50" "00")  # SLOAD of the word in calldata
    with FakeNode() as node:
        node.results["eth_getCode"] = "0x" + slots.hex()
        for path in (":memory:", str(tmp_path / "answers.sqlite")):
            opened.clear()
            provider = RpcStateProvider(node.url, 5, cache_path=path)
            txs = [q.Transaction.call(X, X, i.to_bytes(32, "big")) for i in range(300)]
            results = q.EVM(provider).simulate_many(txs, provider.block_info(), threads=2)
            assert all(r.success for r in results) and provider.cache_counts()[2] == 300
            assert len(opened) == 1
            provider.close()
            with pytest.raises(RpcError, match="the provider is closed"):
                provider.get_account_info(q.Address("0x" + "78" * 20))
    for bad in (str(tmp_path / "missing" / "a.sqlite"), str(tmp_path)):
        with pytest.raises(RpcError, match="cache file"):
            with FakeNode() as node:
                RpcStateProvider(node.url, 5, cache_path=bad)
    corrupt = tmp_path / "corrupt.sqlite"
    corrupt.write_bytes(b"not a database" * 100)
    with FakeNode() as node, pytest.raises(RpcError, match="cache file"):
        RpcStateProvider(node.url, 5, cache_path=str(corrupt))


@pytest.mark.parametrize("url", ["127.0.0.1:8545", "ftp://node", "", "http://"])
def test_urls_that_are_not_http_are_refused_at_once(url):
    with pytest.raises(ValueError, match="not an http:// or https:// URL"):
        RpcStateProvider(url)


@pytest.mark.parametrize("extra, expected", [
    (["--gas", "-5"], "argument --gas: gas must be from 0 to 4294967295, got -5"),
    (["--gas", "1099511627776"], "argument --gas: gas must be from 0 to 4294967295"),
    (["--value", "-5"], "argument --value: value must be from 0 to"),
    (["--value", str(2**256)], "argument --value: value must be from 0 to"),
    (["--rpc", "127.0.0.1:1"], "not an http:// or https:// URL: '127.0.0.1:1'"),
    (["--cache", "{tmp}/missing/answers.sqlite"], "cache file"),
    (["--cache", "{tmp}"], "cache file"),
    (["--cache", "{tmp}/corrupt.sqlite"], "cache file"),
])
def test_command_line_user_errors_are_one_line_with_status_2(tmp_path, extra, expected):
    (tmp_path / "corrupt.sqlite").write_bytes(b"not a database" * 100)
    with FakeNode() as node:
        args = ["call", "--rpc", node.url, "--from", "0x" + "11" * 20, "--to", "0x" + "22" * 20, "--block", "5"]
        out = run_cli(*args, *[a.replace("{tmp}", str(tmp_path)) for a in extra])
        if "--value" in extra or "--gas" in extra:
            assert node.requests == 0  # refused before the node is asked
    assert out.returncode == 2 and expected in out.stderr, out.stderr
    assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr


def test_command_line_without_the_rpc_extra_says_what_to_install():
    code = ("import sys; sys.modules['httpcore'] = None\n"
            "from quorvelevm.__main__ import main\n"
            "sys.exit(main(['call', '--rpc', 'http://127.0.0.1:1', '--from', '0x' + '11' * 20, '--to', '0x' + '22' * 20]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "pip install 'quorvelevm[rpc]'" in out.stderr
    assert len(out.stderr.strip().splitlines()) == 1


def test_command_line_runs_again_offline_and_stops_on_ctrl_c(tmp_path):
    path = str(tmp_path / "answers.sqlite")
    args = ["--from", "0x" + "11" * 20, "--to", "0x" + "22" * 20, "--block", "5", "--cache", path]
    with FakeNode() as node:
        node.results["eth_getCode"] = "0x602a60005260206000f3"
        online = run_cli("call", "--rpc", node.url, *args)
        url = node.url
    assert online.returncode == 0, online.stderr
    offline = run_cli("call", "--rpc", url, *args, "--timeout", "0.5")
    assert (offline.returncode, offline.stdout) == (0, online.stdout), offline.stderr

    with FakeNode() as node:
        node.trickle = 0.5
        proc = subprocess.Popen([sys.executable, "-m", "quorvelevm", "call", "--rpc", node.url, "--from",
                                 "0x" + "11" * 20, "--to", "0x" + "22" * 20],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while node.requests == 0 and proc.poll() is None:
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 130 and err.strip() == "quorvelevm: interrupted"
