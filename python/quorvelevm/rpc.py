"""World state of a real chain at one block, read over JSON-RPC.

``RpcStateProvider`` answers the engine's reads with eth_getBalance,
eth_getTransactionCount, eth_getCode and eth_getStorageAt at a pinned block,
one JSON-RPC batch per engine request, over one keep-alive connection pool
(httpx). Every answer is kept: natively (the ``CachingStateProvider`` base,
so warm runs need no Python), and with ``cache_path`` in an SQLite file that
a later provider for the same chain and block starts from. Writes of
``execute`` stay in the native cache; nothing but reads is ever sent.
"""
from __future__ import annotations

import sqlite3
import threading
from collections.abc import Sequence
from typing import Any

import httpx

from _quorvelevm import AccountInfo, Address, BlockInfo, CachingStateProvider


class RpcError(RuntimeError):
    """A JSON-RPC error answer: the method, the node's code and message."""

    def __init__(self, method: str, code: int | None, message: str) -> None:
        super().__init__(f"{method}: {message}" + (f" (code {code})" if code is not None else ""))
        self.method = method
        self.code = code
        self.message = message


def _hex_int(value: str) -> int:
    return int(value, 16)


class _Disk:
    """The SQLite cache: one row per answer, keyed by chain, block, kind and key.
    WAL mode and a busy timeout let threads and processes share the file."""

    _SCHEMA = ("CREATE TABLE IF NOT EXISTS answers (chain INTEGER NOT NULL, block INTEGER NOT NULL,"
               " kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
               " PRIMARY KEY (chain, block, kind, key))")

    def __init__(self, path: str, chain: int, block: int) -> None:
        self._path, self._chain, self._block = path, chain, block
        self._local = threading.local()
        with self._connection() as db:
            db.execute("PRAGMA journal_mode=WAL")
            db.execute(self._SCHEMA)

    def _connection(self) -> sqlite3.Connection:
        db = getattr(self._local, "db", None)
        if db is None:
            db = sqlite3.connect(self._path, timeout=30.0)
            self._local.db = db
        return db

    def get(self, kind: str, key: str) -> str | None:
        row = self._connection().execute(
            "SELECT value FROM answers WHERE chain = ? AND block = ? AND kind = ? AND key = ?",
            (self._chain, self._block, kind, key)).fetchone()
        return row[0] if row else None

    def put_many(self, rows: Sequence[tuple[str, str, str]]) -> None:
        db = self._connection()
        with db:
            db.executemany("INSERT OR IGNORE INTO answers VALUES (?, ?, ?, ?, ?)",
                           [(self._chain, self._block, kind, key, value) for kind, key, value in rows])


class RpcStateProvider(CachingStateProvider):
    """A StateProvider over a JSON-RPC node, pinned to one block.

    url: the node's HTTP endpoint. block: a number or a tag ("latest",
    "safe", "finalized"...), resolved once at construction. cache_path: an
    SQLite file shared by providers (and processes) for the same chain and
    block. timeout: seconds per HTTP attempt; retries: further attempts after
    a connection failure or timeout. Safe to share between threads: concurrent
    misses of one key fetch it once.
    """

    def __init__(self, url: str, block: int | str = "latest", *, cache_path: str | None = None,
                 timeout: float = 10.0, retries: int = 2) -> None:
        CachingStateProvider.__init__(self)
        self.requests = 0  # HTTP requests sent
        if retries < 0:
            raise ValueError("retries must be >= 0")
        self._url = url
        self._retries = retries
        self._client = httpx.Client(timeout=timeout, limits=httpx.Limits(max_keepalive_connections=16))
        self._lock = threading.Lock()
        self._answers: dict[tuple[str, str], Any] = {}
        self._pending: dict[tuple[str, str], threading.Event] = {}
        self._block_info: BlockInfo | None = None
        tag = hex(block) if isinstance(block, int) else block
        number, chain = self._batch([("eth_blockNumber", []) if tag == "latest"
                                     else ("eth_getBlockByNumber", [tag, False]), ("eth_chainId", [])])
        self._block = _hex_int(number) if tag == "latest" else _hex_int(self._require_block(number, tag)["number"])
        self._chain_id = _hex_int(chain)
        self._tag = hex(self._block)
        self._disk = _Disk(cache_path, self._chain_id, self._block) if cache_path else None

    # ---------------------------------------------------------------- properties

    @property
    def url(self) -> str:
        return self._url

    @property
    def block_number(self) -> int:
        """The pinned block."""
        return self._block

    @property
    def chain_id(self) -> int:
        return self._chain_id

    def block_info(self) -> BlockInfo:
        """The BlockInfo of the pinned block (fetched once): number, timestamp,
        base fee, gas limit, coinbase, chain id and randao (mixHash)."""
        if self._block_info is None:
            if self._chain_id > 0xFFFFFFFF:
                raise ValueError(f"chain id {self._chain_id} does not fit BlockInfo.chain_id (32 bits)")
            block = self._require_block(self._batch([("eth_getBlockByNumber", [self._tag, False])])[0], self._tag)
            self._block_info = BlockInfo(
                number=_hex_int(block["number"]), timestamp=_hex_int(block["timestamp"]),
                base_fee=_hex_int(block.get("baseFeePerGas") or "0x0"), gas_limit=_hex_int(block["gasLimit"]),
                chain_id=self._chain_id, coinbase=block.get("miner"),
                randao=_hex_int(block.get("mixHash") or "0x0"))
        return self._block_info

    def close(self) -> None:
        self._client.close()

    def __enter__(self) -> RpcStateProvider:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---------------------------------------------------------------- engine reads

    def get_account_info(self, address: Address, block_number: int = 0) -> AccountInfo:
        a = address.to_hex().lower()
        balance, nonce = self._cached(self._account_keys(a))
        return AccountInfo(address, _hex_int(balance), _hex_int(nonce))

    def get_contract_code(self, address: Address) -> bytes:
        a = address.to_hex().lower()
        # The account comes in the same batch: a run that needs the code
        # usually needs the balance too.
        code = self._cached([("code", a)], also=self._account_keys(a))[0]
        return bytes.fromhex(code[2:])

    def get_storage_slots(self, address: Address, slot_keys: list[int], block_number: int = 0) -> list[int]:
        a = address.to_hex().lower()
        return [_hex_int(v) for v in self._cached([("slot", f"{a}:{k:#x}") for k in slot_keys])]

    @staticmethod
    def _account_keys(a: str) -> list[tuple[str, str]]:
        return [("balance", a), ("nonce", a)]

    def _request(self, key: tuple[str, str]) -> tuple[str, list[Any]]:
        kind, name = key
        if kind == "slot":
            address, slot = name.split(":")
            return "eth_getStorageAt", [address, slot, self._tag]
        method = {"balance": "eth_getBalance", "nonce": "eth_getTransactionCount", "code": "eth_getCode"}[kind]
        return method, [name, self._tag]

    # ---------------------------------------------------------------- caching and fetching

    def _cached(self, keys: list[tuple[str, str]], also: Sequence[tuple[str, str]] = ()) -> list[Any]:
        """The answers for keys: from memory, then from disk, then from the node
        in one batch (with `also`, when not known yet). A key another thread is
        fetching is waited for, not fetched again."""
        while True:
            waits, mine = [], []
            with self._lock:
                for key in list(keys) + [k for k in also if k not in keys]:
                    if key in self._answers:
                        continue
                    if key in self._pending:
                        if key in keys:
                            waits.append(self._pending[key])
                    else:
                        self._pending[key] = threading.Event()
                        mine.append(key)
            if mine:
                try:
                    self._fetch(mine)
                finally:
                    with self._lock:
                        for key in mine:
                            self._pending.pop(key).set()
            for event in waits:
                event.wait()
            with self._lock:
                if all(key in self._answers for key in keys):
                    return [self._answers[key] for key in keys]
            # A fetch of another thread failed: those keys are tried again here.

    def _fetch(self, keys: list[tuple[str, str]]) -> None:
        found = {}
        if self._disk is not None:
            for kind, key in keys:
                value = self._disk.get(kind, key)
                if value is not None:
                    found[(kind, key)] = value
        missing = [k for k in keys if k not in found]
        if missing:
            fetched = dict(zip(missing, self._batch([self._request(k) for k in missing])))
            if self._disk is not None:
                self._disk.put_many([(kind, key, value) for (kind, key), value in fetched.items()])
            found.update(fetched)
        with self._lock:
            self._answers.update(found)

    def _batch(self, calls: list[tuple[str, list[Any]]]) -> list[Any]:
        """One HTTP request with a JSON-RPC batch; the results in call order."""
        body = [{"jsonrpc": "2.0", "id": i, "method": m, "params": p} for i, (m, p) in enumerate(calls)]
        last: Exception | None = None
        for _ in range(self._retries + 1):
            try:
                with self._lock:
                    self.requests += 1
                response = self._client.post(self._url, json=body)
                break
            except (httpx.TransportError, httpx.TimeoutException) as e:
                last = e
        else:
            raise ConnectionError(f"JSON-RPC node {self._url} unreachable after {self._retries + 1} attempts: "
                                  f"{last}") from last
        if response.status_code != 200:
            raise RpcError(calls[0][0], response.status_code, f"HTTP {response.status_code} from {self._url}")
        replies = response.json()
        if isinstance(replies, dict):  # a node that answers a batch with one error
            error = replies.get("error") or {}
            raise RpcError(calls[0][0], error.get("code"), error.get("message", str(replies)))
        by_id = {reply.get("id"): reply for reply in replies}
        results = []
        for i, (method, _) in enumerate(calls):
            reply = by_id.get(i)
            if reply is None:
                raise RpcError(method, None, "no answer in the batch")
            if "error" in reply:
                raise RpcError(method, reply["error"].get("code"), reply["error"].get("message", ""))
            results.append(reply["result"])
        return results

    @staticmethod
    def _require_block(block: Any, tag: str) -> dict[str, Any]:
        if not block:
            raise RpcError("eth_getBlockByNumber", None, f"no block {tag}")
        return block
