"""A JSON-RPC node on 127.0.0.1 that answers what a test tells it to: a fixed
block header and chain id, then, per method, a result given as a JSON value
(valid or not), or a whole raw body. It can also trickle its answers one
byte at a time. Counts the requests it gets."""
from __future__ import annotations

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

HASH = "0x" + "ab" * 32


def header(number: int, block_hash: str = HASH) -> dict[str, Any]:
    return {"number": hex(number), "hash": block_hash, "timestamp": "0x65", "gasLimit": "0x1c9c380",
            "baseFeePerGas": "0x7", "miner": "0x" + "c0" * 20, "mixHash": "0x" + "00" * 32}


class FakeNode:
    def __init__(self, number: int = 5) -> None:
        self.results: dict[str, Any] = {
            "eth_chainId": "0x1", "eth_blockNumber": hex(number), "eth_getBlockByNumber": header(number),
            "eth_getBalance": "0x10", "eth_getTransactionCount": "0x1", "eth_getCode": "0x",
            "eth_getStorageAt": "0x" + "00" * 32}
        self.raw_body: bytes | None = None  # sent instead of the JSON answer
        self.status = 200
        self.trickle: float | None = None  # seconds between the bytes of the answer
        self.requests = 0
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self) -> FakeNode:
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.trickle = None
        self.server.shutdown()
        self.server.server_close()

    def body(self, request: Any) -> bytes:
        if self.raw_body is not None:
            return self.raw_body
        calls = request if isinstance(request, list) else [request]
        replies = [{"jsonrpc": "2.0", "id": c["id"], "result": self.results[c["method"]]} for c in calls]
        return json.dumps(replies if isinstance(request, list) else replies[0]).encode()

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        node = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: object) -> None:
                pass

            def do_POST(self) -> None:
                request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                node.requests += 1
                out = node.body(request)
                head = (f"HTTP/1.1 {node.status} X\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(out)}\r\n\r\n").encode()
                if node.trickle is None:
                    self.wfile.write(head + out)
                    return
                for i in range(len(head + out)):
                    if node.trickle is None:
                        return
                    self.wfile.write((head + out)[i:i + 1])
                    self.wfile.flush()
                    time.sleep(node.trickle)

        return Handler
