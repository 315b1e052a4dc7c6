"""World state of a real chain at one block, read over JSON-RPC.

``RpcStateProvider`` answers the engine's reads with eth_getBalance,
eth_getTransactionCount, eth_getCode and eth_getStorageAt at a pinned block,
one JSON-RPC batch per engine request, over one keep-alive connection pool
(httpcore). Every answer is checked before it is used or kept, then kept:
natively (the ``CachingStateProvider`` base, so warm runs need no Python), and
with ``cache_path`` in an SQLite file that a later provider for the same
block (by hash) starts from. Writes of ``execute`` stay in the native cache;
nothing but reads is ever sent.
"""
from __future__ import annotations

import json
import threading
import time
from collections.abc import Sequence
from typing import Any

try:
    import httpcore
except ModuleNotFoundError:  # the module itself needs nothing; this part needs the extra
    raise ModuleNotFoundError("RpcStateProvider needs httpcore: pip install 'quorvelevm[rpc]'",
                              name="httpcore") from None

from _quorvelevm import AccountInfo, Address, BlockInfo, CachingStateProvider

from quorvelevm._rpc_cache import _Disk
from quorvelevm._rpc_checks import _KINDS, _Checker, _Header
from quorvelevm._rpc_errors import RpcCacheError, RpcConnectionError, RpcError, _code
from quorvelevm._rpc_transport import _Deadline, _DeadlineBackend, check_url

__all__ = ["RpcCacheError", "RpcConnectionError", "RpcError", "RpcStateProvider"]


class RpcStateProvider(CachingStateProvider):
    """A StateProvider over a JSON-RPC node, pinned to one block.

    url: the node's http:// or https:// endpoint. block: a number or a tag
    ("latest", "safe", "finalized"...), resolved once at construction; the
    node's header must carry the number asked for. cache_path: an SQLite
    file shared by providers (and processes); answers are keyed by chain
    and block hash, and with a numbered block the provider pins it from the
    file when the node cannot be reached. timeout: seconds for one HTTP
    attempt, from connecting to the answer's last byte; retries: further
    attempts after a connection failure or timeout. Every error is an
    RpcError (RpcConnectionError, also a ConnectionError, when the node is
    out of reach; RpcCacheError for the file). Safe to share between
    threads: concurrent misses of one key fetch it once.
    """

    def __init__(self, url: str, block: int | str = "latest", *, cache_path: str | None = None,
                 timeout: float = 10.0, retries: int = 2) -> None:
        CachingStateProvider.__init__(self)
        self.requests = 0  # HTTP requests sent
        if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
            raise ValueError(f"retries must be an int >= 0, got {retries!r}")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout must be a number of seconds > 0, got {timeout!r}")
        if isinstance(block, bool) or not isinstance(block, (int, str)) or (isinstance(block, int) and block < 0):
            raise ValueError(f"block must be a block number >= 0 or a tag, got {block!r}")
        self._url = check_url(url)
        self._check = _Checker(url)
        self._retries = retries
        self._timeout = float(timeout)
        self._closed = False
        self._pool = httpcore.ConnectionPool(max_keepalive_connections=16, network_backend=_DeadlineBackend())
        self._lock = threading.Lock()
        self._answers: dict[tuple[str, str], Any] = {}
        self._pending: dict[tuple[str, str], threading.Event] = {}
        self._disk: _Disk | None = None
        try:
            self._disk = _Disk(cache_path, url) if cache_path else None
            self._chain_id, header = self._pin(block)
        except BaseException:
            self.close()
            raise
        self._header = header
        self._block = header.number
        self._tag = hex(header.number)
        self._block_info: BlockInfo | None = None
        if self._disk is not None:
            self._disk.pin(self._chain_id, header.hash)

    def _pin(self, block: int | str) -> tuple[int, _Header]:
        tag = hex(block) if isinstance(block, int) else block
        try:
            found, chain = self._batch([("eth_getBlockByNumber", [tag, False]), ("eth_chainId", [])])
        except RpcConnectionError:
            # A numbered block pinned before is in the file: run offline.
            known = self._disk.header(block) if self._disk is not None and isinstance(block, int) else None
            if known is None:
                raise
            return known
        header = _Header(self._check, found, tag)
        if isinstance(block, int) and header.number != block:
            raise self._check.fail("eth_getBlockByNumber", f"asked for block {block}, the header is of another",
                                   found.get("number"))
        chain_id = self._check.quantity("eth_chainId", chain, 64)
        if self._disk is not None:
            self._disk.put_header(chain_id, header)
        return chain_id, header

    # ---------------------------------------------------------------- properties

    @property
    def url(self) -> str:
        return self._url

    @property
    def block_number(self) -> int:
        """The pinned block."""
        return self._block

    @property
    def block_hash(self) -> str:
        """The pinned block's hash, as 0x-hex."""
        return self._header.hash

    @property
    def chain_id(self) -> int:
        return self._chain_id

    def block_info(self) -> BlockInfo:
        """The BlockInfo of the pinned block: number, timestamp, base fee, gas
        limit, coinbase, chain id and randao (mixHash)."""
        if self._block_info is None:
            h = self._header
            self._block_info = BlockInfo(number=h.number, timestamp=h.timestamp, base_fee=h.base_fee,
                                         gas_limit=h.gas_limit, chain_id=self._chain_id, coinbase=h.coinbase,
                                         randao=h.randao)
        return self._block_info

    def close(self) -> None:
        """Closes the connections and the cache file; any later read raises RpcError."""
        if self._closed:
            return
        self._closed = True
        self._pool.close()
        if self._disk is not None:
            self._disk.close()

    def __enter__(self) -> RpcStateProvider:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---------------------------------------------------------------- engine reads

    def get_account_info(self, address: Address, block_number: int = 0) -> AccountInfo:
        a = address.to_hex().lower()
        balance, nonce = self._cached(self._account_keys(a))
        return AccountInfo(address, balance, nonce)

    def get_contract_code(self, address: Address) -> bytes:
        a = address.to_hex().lower()
        # The account comes in the same batch: a run that needs the code
        # usually needs the balance too.
        code: bytes = self._cached([("code", a)], also=self._account_keys(a))[0]
        return code

    def get_storage_slots(self, address: Address, slot_keys: list[int], block_number: int = 0) -> list[int]:
        a = address.to_hex().lower()
        return list(self._cached([("slot", f"{a}:{k:#x}") for k in slot_keys]))

    def get_block_hash(self, number: int) -> bytes:
        """The hash of block `number` (BLOCKHASH under Ethereum's rules), from
        memory, then disk, then the node, whose header must carry that number."""
        key = ("blockhash", f"{number:#x}")
        with self._lock:
            known = self._answers.get(key)
        if known is not None:
            return bytes(known)
        text = self._disk.get(*key) if self._disk is not None else None
        if text is None:
            block = self._batch([("eth_getBlockByNumber", [key[1], False])])[0]
            header = _Header(self._check, block, key[1])
            if header.number != number:
                raise self._check.fail("eth_getBlockByNumber", f"asked for block {number}, the header is of another",
                                       block)
            text = header.hash
            if self._disk is not None:
                self._disk.put_many([(key[0], key[1], text)])
        value = bytes.fromhex(text[2:])
        with self._lock:
            self._answers[key] = value
        return value

    @staticmethod
    def _account_keys(a: str) -> list[tuple[str, str]]:
        return [("balance", a), ("nonce", a)]

    def _request(self, key: tuple[str, str]) -> tuple[str, list[Any]]:
        kind, name = key
        method = _KINDS[kind][0]
        if kind == "slot":
            address, slot = name.split(":")
            return method, [address, slot, self._tag]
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
        """Answers for keys, each checked before it is kept in memory or on disk."""
        if self._closed:
            raise RpcError(self._url, None, "the provider is closed")
        found: dict[tuple[str, str], Any] = {}
        if self._disk is not None:
            for kind, key in keys:
                text = self._disk.get(kind, key)
                if text is not None:
                    found[(kind, key)] = self._read(kind, text)
        missing = [k for k in keys if k not in found]
        if missing:
            answers = self._batch([self._request(k) for k in missing])
            fetched = {k: self._read(k[0], text) for k, text in zip(missing, answers)}
            if self._disk is not None:
                self._disk.put_many([(kind, key, text) for (kind, key), text in zip(missing, answers)])
            found.update(fetched)
        with self._lock:
            self._answers.update(found)

    def _read(self, kind: str, text: Any) -> Any:
        method, check = _KINDS[kind]
        return check(self._check, method, text)

    def _post(self, body: bytes) -> httpcore.Response:
        """One HTTP attempt, bounded as a whole by the timeout."""
        _Deadline.local.end = time.monotonic() + self._timeout
        try:
            t = self._timeout
            return self._pool.request("POST", self._url, content=body,
                                      headers=[("Content-Type", "application/json"), ("Accept", "application/json")],
                                      extensions={"timeout": {"connect": t, "read": t, "write": t, "pool": t}})
        finally:
            _Deadline.local.end = None

    def _batch(self, calls: list[tuple[str, list[Any]]]) -> list[Any]:
        """One HTTP request with a JSON-RPC batch; the results in call order."""
        first = calls[0][0] if len(calls) == 1 else None
        if self._closed:
            raise RpcError(self._url, first, "the provider is closed")
        body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": m, "params": p}
                           for i, (m, p) in enumerate(calls)]).encode()
        last: Exception | None = None
        for _ in range(self._retries + 1):
            try:
                with self._lock:
                    self.requests += 1
                response = self._post(body)
                break
            except (httpcore.TimeoutException, httpcore.NetworkError, httpcore.RemoteProtocolError) as e:
                last = e
            except httpcore.UnsupportedProtocol as e:
                raise RpcError(self._url, first, f"unsupported URL: {e}") from None
            except RuntimeError as e:  # the pool, closed by another thread meanwhile
                if self._closed:
                    raise RpcError(self._url, first, "the provider is closed") from None
                raise
        else:
            reason = str(last) or type(last).__name__
            raise RpcConnectionError(self._url, first, f"unreachable after {self._retries + 1} attempts: "
                                                       f"{reason}") from last
        if response.status != 200:
            raise RpcError(self._url, first, f"HTTP status {response.status}", response.status)
        try:
            replies = json.loads(response.content)
        except (ValueError, UnicodeDecodeError):
            raise self._check.fail(first or calls[0][0], "the answer is not JSON", response.content) from None
        if isinstance(replies, dict):  # a node that answers a batch with one error
            error = replies.get("error")
            if isinstance(error, dict):
                raise RpcError(self._url, first, str(error.get("message", "")), _code(error))
        if not isinstance(replies, list):
            raise self._check.fail(first or calls[0][0], "the answer is not a JSON-RPC batch", replies)
        by_id = {reply.get("id"): reply for reply in replies if isinstance(reply, dict)}
        results = []
        for i, (method, _) in enumerate(calls):
            reply = by_id.get(i)
            if reply is None:
                raise RpcError(self._url, method, "no answer in the batch")
            error = reply.get("error")
            if error is not None:
                if not isinstance(error, dict):
                    raise self._check.fail(method, "an error that is not an object", error)
                raise RpcError(self._url, method, str(error.get("message", "")), _code(error))
            if "result" not in reply:
                raise self._check.fail(method, "an answer with neither result nor error", reply)
            results.append(reply["result"])
        return results
