"""The JSON-RPC service driven by a real client (web3.py) over a fork of a
local eth-tester node holding the fixture token: answers compared with the
Python API's and, where the node can answer the same call, with the node's."""
import json
import urllib.error
import urllib.request

import pytest
from web3 import Web3
from web3.exceptions import ContractLogicError

import quorvelevm as q
from quorvelevm.rpc import RpcStateProvider
from quorvelevm.serve import Running, Service
from evm_asm import push
from rpc_node import SUPPLY, TOKEN, balance_slot



@pytest.fixture(scope="module")
def served(node):
    provider = RpcStateProvider(node.url)
    with Running(Service(provider, provider.block_info(), workers=4)) as running:
        running.provider = provider
        yield running


def raw(url, body):
    request = urllib.request.Request(url, data=body if isinstance(body, bytes) else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def test_web3_calls_match_the_python_api_and_the_node(node, served):
    w3 = Web3(Web3.HTTPProvider(served.url))
    assert w3.is_connected() and w3.eth.chain_id == served.provider.chain_id
    token = w3.eth.contract(address=Web3.to_checksum_address(node.token), abi=TOKEN["abi"])
    holder, other = Web3.to_checksum_address(node.holder), Web3.to_checksum_address(node.other)
    assert token.functions.balanceOf(holder).call() == SUPPLY
    assert token.functions.transfer(other, 5).call({"from": holder}) is True
    estimate = token.functions.transfer(other, 5).estimate_gas({"from": holder})
    engine = q.EVM(served.provider, rules="cancun")
    block = served.provider.block_info()
    tx = q.Transaction.call(node.holder, node.token, bytes.fromhex(token.encode_abi("transfer", [other, 5])[2:]),
                            gas_limit=estimate)
    assert estimate == engine.estimate_gas(tx, block)
    assert engine.simulate_bundle([tx], block)[0].success
    assert not engine.simulate_bundle([q.Transaction.call(node.holder, node.token, tx.calldata,
                                                          gas_limit=estimate - 1)], block)[0].success
    # The node's own eth_call of balanceOf agrees, and so does its balance answer.
    data = token.encode_abi("balanceOf", [holder])
    assert w3.eth.call({"to": token.address, "data": data}) == bytes.fromhex(
        node.tester.call({"from": node.holder, "to": node.token, "data": data}, served.provider.block_number)[2:])
    assert w3.eth.get_balance(holder) == int(node.tester.get_balance(node.holder, served.provider.block_number))
    # A revert comes back as geth's error 3 with its data.
    with pytest.raises(ContractLogicError):
        token.functions.transfer(other, SUPPLY + 1).call({"from": holder})


def test_state_overrides_simulate_v1_and_call_tracer(node, served):
    w3 = Web3(Web3.HTTPProvider(served.url))
    token = w3.eth.contract(address=Web3.to_checksum_address(node.token), abi=TOKEN["abi"])
    rich = "0x" + "77" * 20
    data = token.encode_abi("balanceOf", [Web3.to_checksum_address(rich)])
    override = {token.address: {"stateDiff": {"0x" + balance_slot(rich).to_bytes(32, "big").hex(): "0x%064x" % 123}}}
    answer = w3.eth.call({"to": token.address, "data": data}, "latest", override)
    assert int.from_bytes(answer, "big") == 123
    transfer = token.encode_abi("transfer", [Web3.to_checksum_address(node.other), 7])
    simulated = w3.provider.make_request("eth_simulateV1", [{
        "blockStateCalls": [
            {"calls": [{"from": node.holder, "to": node.token, "data": transfer}]},
            {"blockOverrides": {"baseFeePerGas": "0x0"},
             "calls": [{"from": node.holder, "to": node.other, "value": "0x5"},
                       {"to": node.token, "data": token.encode_abi("balanceOf", [Web3.to_checksum_address(node.other)])}]},
        ], "traceTransfers": True}, "latest"])["result"]
    assert [b["number"] for b in simulated] == [hex(served.provider.block_number + 1),
                                                hex(served.provider.block_number + 2)]
    first, second = simulated
    assert first["calls"][0]["status"] == "0x1" and len(first["calls"][0]["logs"]) == 1
    moved = second["calls"][0]["logs"]
    assert moved[0]["address"] == "0x" + "ee" * 20 and int(moved[0]["data"], 16) == 5
    # The second block sees the first block's transfer.
    before = node.tester.call({"from": node.holder, "to": node.token, "data": token.encode_abi("balanceOf", [
        Web3.to_checksum_address(node.other)])}, served.provider.block_number)
    assert int(second["calls"][1]["returnData"], 16) == int(before, 16) + 7
    # With validation, calls without a nonce take the sender's next one, call after call.
    validated = w3.provider.make_request("eth_simulateV1", [{
        "blockStateCalls": [{"blockOverrides": {"baseFeePerGas": "0x0"},
                             "calls": [{"from": node.holder, "to": node.other, "value": "0x1"}] * 3}],
        "validation": True}, "latest"])["result"]
    assert [c["status"] for c in validated[0]["calls"]] == ["0x1"] * 3
    trace = w3.provider.make_request("debug_traceCall", [
        {"from": node.holder, "to": node.token, "data": transfer}, "latest",
        {"tracer": "callTracer", "tracerConfig": {"withLog": True}}])["result"]
    assert trace["type"] == "CALL" and trace["to"] == node.token.lower() and len(trace["logs"]) == 1
    assert int(trace["gasUsed"], 16) == q.EVM(served.provider, rules="cancun").simulate_bundle(
        [q.Transaction.call(node.holder, node.token, bytes.fromhex(transfer[2:]), gas_limit=int(trace["gas"], 16))],
        served.provider.block_info())[0].gas_used


@pytest.mark.parametrize("body, code", [
    (b"{not json", -32700),
    ({"jsonrpc": "2.0", "id": 1}, -32600),
    ({"jsonrpc": "2.0", "id": 1, "method": "eth_mine", "params": []}, -32601),
    ({"jsonrpc": "2.0", "id": 1, "method": "eth_call", "params": [{"to": "0x12"}, "latest"]}, -32602),
])
def test_errors_follow_json_rpc(served, body, code):
    assert raw(served.url, body)["error"]["code"] == code


def test_batches_answer_every_call_in_order(node, served):
    calls = [{"jsonrpc": "2.0", "id": i, "method": "eth_chainId", "params": []} for i in range(5)]
    calls.append({"jsonrpc": "2.0", "method": "eth_chainId", "params": []})  # a notification: no answer
    answers = raw(served.url, calls)
    assert [a["id"] for a in answers] == list(range(5))
    assert all(a["result"] == hex(served.provider.chain_id) for a in answers)


# ---------------------------------------------------------------- limits, on a chain of its own

LOOP, RECURSE, STORE, USER = "0x" + "10" * 20, "0x" + "20" * 20, "0x" + "30" * 20, "0x" + "aa" * 20


def limited_service(**options):
    chain = q.MockChain()
    chain.set_code(LOOP, bytes.fromhex("5b600056"))  # endless
    # Calls itself with 1 wei until the depth limit: a call tree 1,025 frames deep.
    chain.set_code(RECURSE, bytes.fromhex(push(0) * 4 + push(1) + "30" + "5a" + "f1" + "50" + "00"))
    chain.set_balance(RECURSE, 1)
    chain.set_code(STORE, bytes.fromhex(push(1) + push(0) + "55"))  # SSTORE(0, 1): about 43,000 gas
    chain.set_balance(USER, 10**18)
    return Service(chain, q.BlockInfo(number=10, gas_limit=30_000_000, chain_id=1, timestamp=1000), **options)


def rpc(url, method, *params, rid=1):
    return raw(url, {"jsonrpc": "2.0", "id": rid, "method": method, "params": list(params)})


def post(url, body):
    """Status and body of one POST, the body as it comes."""
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_calls_are_bounded_by_the_gas_cap_and_the_time_limit():
    # Without bounds an endless loop sent with 2^64 - 1 gas never answered.
    endless = {"from": USER, "to": LOOP, "gas": hex(2**64 - 1)}
    with Running(limited_service(gas_cap=1_000_000)) as served:
        answer = rpc(served.url, "eth_call", endless, "latest")
        assert answer["error"] == {"code": -32000, "message": "out of gas"}
        assert rpc(served.url, "eth_estimateGas", {"from": USER, "to": LOOP}, "latest")["error"]["message"] == \
            "gas required exceeds allowance (1000000)"
    with Running(limited_service(gas_cap=0, call_timeout=0.2)) as served:
        for method, params in (("eth_call", [endless, "latest"]),
                               ("debug_traceCall", [endless, "latest", {"tracer": "callTracer"}]),
                               ("eth_simulateV1", [{"blockStateCalls": [{"calls": [endless],
                                                                         "blockOverrides": {"gasLimit": hex(2**64 - 1)}}]},
                                                   "latest"])):
            assert rpc(served.url, method, *params)["error"] == \
                {"code": -32000, "message": "execution aborted (timeout = 200ms)"}
        assert rpc(served.url, "eth_chainId")["result"] == "0x1"  # the service goes on


@pytest.mark.parametrize("code, message", [
    ("600356", "invalid jump destination"),  # JUMP to a PUSH's data
    ("01", "stack underflow"),
    ("fe", "invalid opcode"),
])
def test_call_failures_are_worded_as_geth_words_them(code, message):
    # eth_call and the call tracer word a failure the same way, as geth does.
    failing = "0x" + "40" * 20
    service = limited_service()
    service.provider.set_code(failing, bytes.fromhex(code))
    with Running(service) as served:
        call = {"from": USER, "to": failing, "gas": hex(100_000)}
        assert rpc(served.url, "eth_call", call, "latest")["error"] == {"code": -32000, "message": message}
        traced = rpc(served.url, "debug_traceCall", call, "latest", {"tracer": "callTracer"})["result"]
        assert traced["error"] == message


def test_estimate_gas_keeps_within_the_requests_gas():
    with Running(limited_service()) as served:
        transfer = {"from": USER, "to": STORE}
        needed = int(rpc(served.url, "eth_estimateGas", transfer, "latest")["result"], 16)
        assert needed > 30_000
        answer = rpc(served.url, "eth_estimateGas", dict(transfer, gas=hex(30_000)), "latest")
        assert answer["error"]["message"] == "gas required exceeds allowance (30000)"
        assert rpc(served.url, "eth_estimateGas", dict(transfer, gas=hex(needed)), "latest")["result"] == hex(needed)


@pytest.mark.parametrize("body, status, answer", [
    (b"[" * 100_000 + b"]" * 100_000, 200, {"code": -32700}),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": [NaN]}', 200, {"code": -32700}),
    (b'{"jsonrpc": "2.0", "id": Infinity, "method": "eth_chainId"}', 200, {"code": -32700}),
    (b'{"jsonrpc": "2.0", "id": 1e999, "method": "eth_chainId"}', 200, {"code": -32700}),
    (b'{"jsonrpc": "2.0", "id": {"a": 1}, "method": "eth_chainId"}', 200, {"code": -32600}),
    (b'[{"jsonrpc": "2.0", "method": "eth_chainId"}, {"jsonrpc": "2.0", "method": "eth_chainId"}]', 200, None),
    (json.dumps([{"jsonrpc": "2.0", "id": i, "method": "eth_chainId"} for i in range(1001)]).encode(), 200,
     {"code": -32600}),
    (b"x" * (1024 * 1024 + 1), 413, None),
])
def test_request_framing(body, status, answer):
    with Running(limited_service(), max_request_size=1024 * 1024) as served:
        got_status, got = post(served.url, body)
    assert got_status == status
    if status != 200:
        return
    if answer is None:
        assert got == b""  # notifications only: nothing at all
    else:
        error = json.loads(got)["error"]
        assert error["code"] == answer["code"] and "NaN" not in got.decode()


@pytest.mark.parametrize("payload, code", [
    ({"blockStateCalls": [{}] * 257}, -38026),
    ({"blockStateCalls": [{"blockOverrides": {"number": hex(10 + 257)}}]}, -38026),
    ({"blockStateCalls": [{"blockOverrides": {"number": "0xc"}}, {"blockOverrides": {"number": "0xb"}}]}, -38020),
    ({"blockStateCalls": [{"blockOverrides": {"number": "0x5"}}]}, -38020),
    ({"blockStateCalls": [{"blockOverrides": {"time": hex(1000)}}]}, -38021),
    ({"blockStateCalls": [{"blockOverrides": {"gasLimit": hex(50_000)},
                           "calls": [{"from": USER, "to": USER, "gas": hex(30_000)}] * 2}]}, -38015),
    ({"validation": True, "blockStateCalls": [{"calls": [{"from": USER, "to": USER, "nonce": "0x5",
                                                           "maxFeePerGas": "0x0"}]}]}, -38011),
    ({"validation": True, "blockStateCalls": [{"stateOverrides": {USER: {"nonce": "0x9"}},
                                               "calls": [{"from": USER, "to": USER, "nonce": "0x1"}]}]}, -38010),
    ({"validation": True, "blockStateCalls": [{"calls": [{"from": "0x" + "bb" * 20, "to": USER, "value": "0x5",
                                                           "maxFeePerGas": "0x1"}]}]}, -38014),
])
def test_simulate_v1_limits_and_errors(payload, code):
    with Running(limited_service()) as served:
        assert rpc(served.url, "eth_simulateV1", payload, "latest")["error"]["code"] == code


def test_simulate_v1_traces_the_transfers_of_a_call_tree_1025_frames_deep():
    # The walk was recursive in Python and failed "maximum recursion depth exceeded".
    with Running(limited_service(gas_cap=0)) as served:
        payload = {"traceTransfers": True, "blockStateCalls": [{
            "blockOverrides": {"gasLimit": hex(2**62)}, "calls": [{"from": USER, "to": RECURSE, "gas": hex(2**61)}]}]}
        call = rpc(served.url, "eth_simulateV1", payload, "latest")["result"][0]["calls"][0]
    assert call["status"] == "0x1" and len(call["logs"]) == 1024  # one transfer per nested call


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("args, expected", [
    (["--port", "99999"], "port must be from 0 to 65535"),
    (["--port", "-1"], "port must be from 0 to 65535"),
    (["--rules", "bogus"], "invalid choice: 'bogus'"),
    (["--workers", "0"], "workers must be from 1 to 1024"),
    (["--call-timeout", "0"], "not a number of seconds > 0"),
    (["--rpc", "http://127.0.0.1:9"], "127.0.0.1:9"),
    (["--port", "{busy}"], "address already in use"),
    (["--state", "{state}"], "--state and --headers go together"),
    (["--state", "{state}", "--headers", "{missing}"], "no such file"),
    (["--state", "{headers}", "--headers", "{headers}"], "expected an object with \"accounts\""),
    (["--state", "{state}", "--headers", "{forged}"], "its fields hash to"),
])
def test_a_bad_start_is_one_line_and_status_2(args, expected, tmp_path):
    import socket
    import subprocess
    import sys
    from test_serve_state import headers

    q.MockChain().save(tmp_path / "state.json")
    (tmp_path / "headers.json").write_text(json.dumps(headers()))
    (tmp_path / "forged.json").write_text(json.dumps([dict(headers()[0], gasUsed="0x1")]))
    files = {"{state}": tmp_path / "state.json", "{headers}": tmp_path / "headers.json",
             "{missing}": tmp_path / "missing.json", "{forged}": tmp_path / "forged.json"}
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        args = [str(files.get(a, a)).replace("{busy}", str(busy.getsockname()[1])) for a in args]
        out = subprocess.run([sys.executable, "-m", "quorvelevm", "serve", *args], capture_output=True, text=True,
                             timeout=60)
    lines = [line for line in out.stderr.splitlines() if not line.startswith("quorvelevm serve: http")]
    assert out.returncode == 2 and len(lines) == 1 and expected in out.stderr.lower(), out.stderr
    assert "Traceback" not in out.stderr


def test_ctrl_c_under_load_stops_at_once_without_tracebacks():
    # A batch of long loops running, a client stalled mid-upload and clients
    # that drop mid-body: the first SIGINT ends it all, quietly.
    import signal
    import socket
    import subprocess
    import sys
    import threading

    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "quorvelevm", "serve", "--port", str(port), "--workers", "2"],
                            stderr=subprocess.PIPE, text=True)
    try:
        assert "quorvelevm serve: http" in proc.stderr.readline()
        url = f"http://127.0.0.1:{port}"
        busy = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "eth_call",
                            "params": [{"to": LOOP, "gas": hex(30_000_000)}, "latest",
                                       {LOOP: {"code": "0x5b600056"}}]} for i in range(200)]).encode()
        def load():
            try:
                post(url, busy)
            except OSError:  # cut off by the stop
                pass

        started = [threading.Thread(target=load, daemon=True) for _ in range(2)]
        for t in started:
            t.start()
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"[" * 10)
        for _ in range(3):  # clients that go away mid-body
            with socket.create_connection(("127.0.0.1", port)) as gone:
                gone.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{")
        assert rpc(url, "eth_chainId")["result"] == "0x1"  # the service answers meanwhile
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=15) == 130
        rest = proc.stderr.read()
        assert "Traceback" not in rest and "Error" not in rest, rest
        stalled.close()
    finally:
        proc.kill()
        proc.wait()


def test_slow_clients_are_cut_off():
    import socket

    with Running(limited_service(), read_timeout=0.3) as served:
        port = int(served.url.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port)) as headers_only:  # never ends its headers
            headers_only.settimeout(30)
            headers_only.sendall(b"POST / HTTP/1.1\r\nHost: x\r\n")
            assert headers_only.recv(100) == b""  # closed by the service
        with socket.create_connection(("127.0.0.1", port)) as slow_body:
            slow_body.settimeout(30)
            slow_body.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
            assert slow_body.recv(100).startswith(b"HTTP/1.1 408")
