"""quorvelevm.replay against a local node: eth-tester's py-evm chain served
over HTTP JSON-RPC by the test. A block of several transactions (a transfer,
calls that store and log, one that reverts) is mined, and each transaction
replayed must give the node's receipt: gas used, status and logs."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

pytest.importorskip("httpcore")
eth_tester = pytest.importorskip("eth_tester")

import quorvelevm as q  # noqa: E402
from quorvelevm import replay  # noqa: E402


def _rpc_form(value, key=""):
    """eth-tester's Python values as a node writes them in JSON-RPC."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            name = {"data": "input", "coinbase": "miner"}.get(k, k)
            parts = name.split("_")
            out[parts[0] + "".join(p.title() for p in parts[1:])] = _rpc_form(v, k)
        return out
    if isinstance(value, (list, tuple)):
        return [_rpc_form(v) for v in value]
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return hex(value)
    if isinstance(value, bytes):
        return "0x" + value.hex()
    return value


class _Node:
    """JSON-RPC over HTTP for the methods the provider and replay use."""

    def __init__(self, tester):
        self.tester = tester
        node = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                calls = body if isinstance(body, list) else [body]
                answers = [{"jsonrpc": "2.0", "id": c["id"], "result": node.answer(c["method"], c["params"])}
                           for c in calls]
                data = json.dumps(answers if isinstance(body, list) else answers[0]).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, method, params):
        t = self.tester

        def block(tag):
            return int(tag, 16) if tag.startswith("0x") else tag

        if method == "eth_chainId":
            return hex(t.backend.chain.chain_id)
        if method == "eth_getBlockByNumber":
            return _rpc_form(t.get_block_by_number(block(params[0]), full_transactions=params[1]))
        if method == "eth_getTransactionByHash":
            try:
                return _rpc_form(t.get_transaction_by_hash(params[0]))
            except eth_tester.exceptions.TransactionNotFound:
                return None  # as a node answers for a hash it does not know
        if method == "eth_getBalance":
            return hex(t.get_balance(params[0], block(params[1])))
        if method == "eth_getTransactionCount":
            return hex(t.get_nonce(params[0], block(params[1])))
        if method == "eth_getCode":
            return _rpc_form(t.get_code(params[0], block(params[1])))
        if method == "eth_getStorageAt":
            return "0x" + t.get_storage_at(params[0], params[1], block(params[2]))[2:].rjust(64, "0")
        raise ValueError(f"the test node has no {method}")


# A contract: SSTORE(0, CALLDATALOAD(0)), LOG1(data = that word, topic 0xaa),
# and REVERT when the word is 0xdead.
RUNTIME = bytes.fromhex("600035" "8060005560005260aa60206000a1" "61dead60003514601c5700" "5b60006000fd")
INIT = bytes.fromhex("60" + f"{len(RUNTIME):02x}" + "600c60003960" + f"{len(RUNTIME):02x}" + "6000f3") + RUNTIME


@pytest.fixture(scope="module")
def mined():
    tester = eth_tester.EthereumTester(eth_tester.PyEVMBackend())
    a, b, c, d = tester.get_accounts()[:4]
    fees = {"max_fee_per_gas": 10**10, "max_priority_fee_per_gas": 10**9}
    deploy = tester.send_transaction({"from": a, "data": "0x" + INIT.hex(), "gas": 200_000, **fees})
    contract = tester.get_transaction_receipt(deploy)["contract_address"]
    tester.disable_auto_mine_transactions()
    hashes = [
        tester.send_transaction({"from": a, "to": b, "value": 10**18, "gas": 21_000, **fees}),
        tester.send_transaction({"from": b, "to": contract, "data": "0x" + (7).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
        tester.send_transaction({"from": c, "to": contract, "data": "0x" + (0xDEAD).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
        # One sender per transaction: eth-tester keeps one pending transaction per sender.
        tester.send_transaction({"from": d, "to": contract, "data": "0x" + (9).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
    ]
    tester.mine_blocks(1)
    node = _Node(tester)
    yield node, tester, hashes
    node.server.shutdown()


def test_each_transaction_of_a_block_replays_as_its_receipt_says(mined):
    node, tester, hashes = mined
    block = {tester.get_transaction_receipt(h)["block_number"] for h in hashes}
    assert len(block) == 1  # one block of several transactions
    for h in hashes:
        receipt = tester.get_transaction_receipt(h)
        result = replay(node.url, h, rules="prague")
        assert result.gas_used == receipt["gas_used"], h
        assert result.success == (receipt["status"] == 1), h
        assert [(log.src.to_hex().lower(), log.topics, log.data) for log in result.logs] == [
            (entry["address"].lower(), [int.from_bytes(bytes.fromhex(x[2:]) if isinstance(x, str) else x, "big")
                                        for x in entry["topics"]],
             bytes.fromhex(entry["data"][2:]) if isinstance(entry["data"], str) else entry["data"])
            for entry in receipt["logs"]], h
    assert sum(tester.get_transaction_receipt(h)["status"] == 0 for h in hashes) == 1  # the block has a revert


@pytest.mark.parametrize("tx, rules, message", [
    (0, None, "chain id 131277322940537 has no known fork schedule: name the rules"),
    ("0x" + "00" * 32, "prague", "transaction 0x0+ is not in a block the node knows"),
])
def test_what_cannot_be_replayed_says_why(mined, tx, rules, message):
    node, _, hashes = mined
    with pytest.raises(ValueError, match=message):
        replay(node.url, hashes[tx] if isinstance(tx, int) else tx, rules=rules)


def test_a_tracer_sees_the_replayed_call(mined):
    node, _, hashes = mined

    class Calls(q.Tracer):
        def __init__(self):
            super().__init__()
            self.logs = []

        def on_event_log(self, state, log):
            self.logs.append(log.data)

    calls = Calls()
    replay(node.url, hashes[3], rules="prague", tracer=calls)
    assert calls.logs == [(9).to_bytes(32, "big")]


def test_the_service_traces_a_past_transaction(mined):
    pytest.importorskip("aiohttp")
    from quorvelevm.serve import open_service

    node, tester, hashes = mined
    service = open_service(rpc=node.url, rules="prague")
    try:
        trace = service.methods["debug_traceTransaction"]([hashes[1], {"tracer": "callTracer",
                                                                      "tracerConfig": {"withLog": True}}])
        receipt = tester.get_transaction_receipt(hashes[1])
        assert int(trace["gasUsed"], 16) == receipt["gas_used"] and "error" not in trace
        assert [log["data"] for log in trace["logs"]] == ["0x" + (7).to_bytes(32, "big").hex()]
        reverted = service.methods["debug_traceTransaction"]([hashes[2]])
        assert reverted["error"] == "execution reverted"
    finally:
        service.pool.shutdown()
        service.provider.close()
