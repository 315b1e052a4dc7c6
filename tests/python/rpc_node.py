"""A JSON-RPC node over HTTP on 127.0.0.1 for the tests and the benchmark:
eth-tester with its py-evm backend (a real Ethereum implementation) behind a
small front end. It answers the read methods a state provider uses, plus
eth_call, counts the HTTP requests it gets and records every block
parameter. The fixture token is deployed with a real transaction."""
from __future__ import annotations

import json
import pathlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from Crypto.Hash import keccak
from eth_tester import EthereumTester, PyEVMBackend
from eth_tester.exceptions import TransactionNotFound

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
TOKEN = json.loads((DATA / "contracts.json").read_text())["contracts"]["Token"]
SUPPLY = 10**24  # the token supply the shared node fixture deploys


def keccak256(data: bytes) -> bytes:
    return keccak.new(digest_bits=256, data=data).digest()


def balance_slot(holder: str) -> int:
    """Slot of balanceOf[holder] (the mapping is the token's slot 0)."""
    return int.from_bytes(keccak256(bytes(12) + bytes.fromhex(holder[2:]) + bytes(32)), "big")


def token_init_code(holder: str, supply: int) -> bytes:
    """Writes balanceOf[holder] = supply and totalSupply, then returns the runtime code."""
    runtime = bytes.fromhex(TOKEN["runtimeBytecode"][2:])
    setup = ("7f" + supply.to_bytes(32, "big").hex() + "7f" + balance_slot(holder).to_bytes(32, "big").hex() + "55"
             + "7f" + supply.to_bytes(32, "big").hex() + "6002" + "55")
    header_len = len(setup) // 2 + 13
    copy = f"61{len(runtime):04x}8061{header_len:04x}600039" "6000f3"
    return bytes.fromhex(setup + copy) + runtime


def _hex(n: int) -> str:
    return hex(n)


def rpc_form(value: object) -> object:
    """eth-tester's Python values (snake_case keys, ints, bytes) as a node
    writes them in JSON-RPC (camelCase, hex quantities and data)."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            parts = {"data": "input", "coinbase": "miner"}.get(k, k).split("_")
            out[parts[0] + "".join(p.title() for p in parts[1:])] = rpc_form(v)
        return out
    if isinstance(value, (list, tuple)):
        return [rpc_form(v) for v in value]
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return hex(value)
    if isinstance(value, bytes):
        return "0x" + value.hex()
    return value


class Node:
    def __init__(self) -> None:
        self.tester = EthereumTester(PyEVMBackend())
        # eth-tester's own chain id does not fit a 32-bit BlockInfo field;
        # this node's chain is its own, so it gets an id that does.
        type(self.tester.backend.chain).chain_id = 1337
        self.accounts = self.tester.get_accounts()
        self.requests = 0
        self.blocks_seen: list[str] = []
        self.methods_seen: list[str] = []
        self.fail_method: str | None = None
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self) -> Node:
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.shutdown()
        self.server.server_close()

    def deploy_token(self, holder: str, supply: int) -> str:
        tx = self.tester.send_transaction({"from": holder, "gas": 3_000_000, "data": "0x" + token_init_code(
            holder, supply).hex(), "value": 0})
        return self.tester.get_transaction_receipt(tx)["contract_address"]

    def block_number(self) -> int:
        return self.tester.get_block_by_number("latest")["number"]

    # ---------------------------------------------------------------- JSON-RPC

    def _block(self, tag: str) -> int | str:
        self.blocks_seen.append(tag)
        return int(tag, 16) if tag.startswith("0x") else tag

    def answer(self, method: str, params: list) -> object:
        t = self.tester
        if method == self.fail_method:
            raise ValueError("node says no")
        if method == "eth_blockNumber":
            return _hex(self.block_number())
        if method == "eth_chainId":
            return _hex(t.backend.chain.chain_id)
        if method == "eth_getBalance":
            return _hex(t.get_balance(params[0], self._block(params[1])))
        if method == "eth_getTransactionCount":
            return _hex(t.get_nonce(params[0], self._block(params[1])))
        if method == "eth_getCode":
            return t.get_code(params[0], self._block(params[1]))
        if method == "eth_getStorageAt":
            value = t.get_storage_at(params[0], params[1], self._block(params[2]))
            return "0x" + (value if isinstance(value, int) else int(value, 16)).to_bytes(32, "big").hex()
        if method == "eth_getBlockByNumber":
            return rpc_form(t.get_block_by_number(self._block(params[0]), full_transactions=bool(params[1])))
        if method == "eth_getTransactionByHash":
            try:
                return rpc_form(t.get_transaction_by_hash(params[0]))
            except TransactionNotFound:
                return None  # as a node answers for a hash it does not know
        if method == "eth_call":
            call = {k: v for k, v in params[0].items() if k in ("from", "to", "data", "gas", "value")}
            return t.call(call, self._block(params[1]))
        raise KeyError(method)

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        node = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: object) -> None:
                pass

            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with node.lock:
                    node.requests += 1
                    calls = body if isinstance(body, list) else [body]
                    replies = []
                    for call in calls:
                        node.methods_seen.append(call["method"])
                        try:
                            replies.append({"jsonrpc": "2.0", "id": call["id"],
                                            "result": node.answer(call["method"], call.get("params", []))})
                        except KeyError:
                            replies.append({"jsonrpc": "2.0", "id": call["id"],
                                            "error": {"code": -32601, "message": "method not found"}})
                        except Exception as e:  # the node's own error, as a JSON-RPC error
                            replies.append({"jsonrpc": "2.0", "id": call["id"],
                                            "error": {"code": -32000, "message": str(e)}})
                out = json.dumps(replies if isinstance(body, list) else replies[0]).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

        return Handler
