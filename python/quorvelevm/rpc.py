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

import contextlib
import hashlib
import json
import re
import sqlite3
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

try:
    import httpcore
except ModuleNotFoundError:  # the module itself needs nothing; this part needs the extra
    raise ModuleNotFoundError("RpcStateProvider needs httpcore: pip install 'quorvelevm[rpc]'",
                              name="httpcore") from None

from _quorvelevm import AccountInfo, Address, BlockInfo, CachingStateProvider, QuorvelevmError


class RpcError(RuntimeError, QuorvelevmError):
    """Anything that went wrong with a JSON-RPC node: an error answer, an
    answer that is not valid, a node out of reach, or the answer cache.
    `url`, `method` (None when no single method is at fault), `code` (the
    node's error code or HTTP status, when there is one) and `message`."""

    def __init__(self, url: str, method: str | None, message: str, code: int | None = None) -> None:
        where = f"{url}: {method}" if method else url
        super().__init__(f"{where}: {message}" + (f" (code {code})" if code is not None else ""))
        self.url = url
        self.method = method
        self.code = code
        self.message = message


class RpcConnectionError(RpcError, ConnectionError):
    """The node could not be reached, or did not answer in time."""


class RpcCacheError(RpcError):
    """The SQLite answer cache could not be opened, read or written."""


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


# JSON-RPC encodings: a quantity is 0x and hex digits without leading zeros,
# data is 0x and an even number of hex digits. Storage values come as data
# of up to 32 bytes from most nodes, as quantities from a few: both are read.
_QUANTITY = re.compile(r"0x(?:0|[1-9a-fA-F][0-9a-fA-F]*)")
_DATA = re.compile(r"0x(?:[0-9a-fA-F]{2})*")
_WORD = re.compile(r"0x[0-9a-fA-F]{0,64}")


class _Checker:
    """Reads a node's answers, raising RpcError (URL, method, value) for any that is not valid."""

    def __init__(self, url: str) -> None:
        self.url = url

    def fail(self, method: str, what: str, value: Any) -> RpcError:
        return RpcError(self.url, method, f"{what}, got {_shown(value)}")

    def quantity(self, method: str, value: Any, bits: int = 256) -> int:
        if not isinstance(value, str) or not _QUANTITY.fullmatch(value):
            raise self.fail(method, "expected a 0x-prefixed hex quantity", value)
        n = int(value[2:], 16)
        if n >> bits:
            raise self.fail(method, f"quantity does not fit {bits} bits", value)
        return n

    def data(self, method: str, value: Any, size: int | None = None) -> bytes:
        if not isinstance(value, str) or not _DATA.fullmatch(value):
            raise self.fail(method, "expected 0x-prefixed hex data of even length", value)
        out = bytes.fromhex(value[2:])
        if size is not None and len(out) != size:
            raise self.fail(method, f"expected {size} bytes", value)
        return out

    def word(self, method: str, value: Any) -> int:
        if not isinstance(value, str) or not _WORD.fullmatch(value):
            raise self.fail(method, "expected a 0x-prefixed hex value of up to 32 bytes", value)
        return int(value[2:] or "0", 16)


# What each kind of answer is, how it is asked for and how it is checked.
_KINDS: dict[str, tuple[str, Callable[[_Checker, str, Any], Any]]] = {
    "balance": ("eth_getBalance", lambda c, m, v: c.quantity(m, v)),
    "nonce": ("eth_getTransactionCount", lambda c, m, v: c.quantity(m, v, 64)),
    "code": ("eth_getCode", lambda c, m, v: c.data(m, v)),
    "slot": ("eth_getStorageAt", lambda c, m, v: c.word(m, v)),
}


class _Header:
    """The checked fields of the pinned block's header."""

    def __init__(self, checker: _Checker, block: Any, asked: str) -> None:
        m = "eth_getBlockByNumber"
        if not isinstance(block, dict):
            raise checker.fail(m, f"no block {asked}" if block is None else "expected a block object", block)
        try:
            self.number = checker.quantity(m, block["number"], 64)
            self.hash = "0x" + checker.data(m, block["hash"], 32).hex()
            self.timestamp = checker.quantity(m, block["timestamp"], 64)
            self.gas_limit = checker.quantity(m, block["gasLimit"], 64)
        except KeyError as e:
            raise checker.fail(m, f"block without {e.args[0]!r}", block) from None
        self.base_fee = checker.quantity(m, block.get("baseFeePerGas") or "0x0", 64)
        miner = block.get("miner")
        self.coinbase = checker.data(m, miner, 20) if miner is not None else bytes(20)
        self.randao = int.from_bytes(checker.data(m, block.get("mixHash") or "0x" + "00" * 32, 32), "big")

    def to_json(self) -> str:
        return json.dumps({"number": self.number, "hash": self.hash, "timestamp": self.timestamp,
                           "gas_limit": self.gas_limit, "base_fee": self.base_fee,
                           "coinbase": self.coinbase.hex(), "randao": self.randao})

    @classmethod
    def from_json(cls, text: str) -> _Header:
        header = cls.__new__(cls)
        fields = json.loads(text)
        for name, value in fields.items():
            setattr(header, name, bytes.fromhex(value) if name == "coinbase" else value)
        return header


class _Disk:
    """The SQLite cache: one row per checked answer, keyed by chain, block
    hash, kind and key, and the headers of pinned blocks, keyed by a digest
    of the node's URL (which may hold a key) and the number, so a numbered
    block can be pinned again without the node. One connection per provider,
    shared by its threads under a lock; WAL mode and a busy timeout let
    processes share the file."""

    _SCHEMA = ("CREATE TABLE IF NOT EXISTS state_answers (chain INTEGER NOT NULL, block_hash TEXT NOT NULL,"
               " kind TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
               " PRIMARY KEY (chain, block_hash, kind, key))",
               "CREATE TABLE IF NOT EXISTS pinned_blocks (node TEXT NOT NULL, number INTEGER NOT NULL,"
               " chain INTEGER NOT NULL, header TEXT NOT NULL, PRIMARY KEY (node, number))")

    def __init__(self, path: str, url: str) -> None:
        self._path = path
        self._url = url
        self._node = hashlib.sha256(url.encode()).hexdigest()
        self._lock = threading.Lock()
        self._chain: int | None = None
        self._hash: str | None = None
        with self._guard("open"):
            self._db = sqlite3.connect(path, timeout=30.0, check_same_thread=False)
            if path != ":memory:":
                self._db.execute("PRAGMA journal_mode=WAL")
            with self._db:
                for statement in self._SCHEMA:
                    self._db.execute(statement)

    @contextlib.contextmanager
    def _guard(self, action: str) -> Iterator[None]:
        """Holds the connection; an SQLite or OS error becomes an RpcCacheError."""
        with self._lock:
            try:
                yield
            except (sqlite3.Error, OSError) as error:
                raise RpcCacheError(self._url, None, f"cache file {self._path!r}: cannot {action}: {error}") \
                    from error

    def pin(self, chain: int, block_hash: str) -> None:
        self._chain, self._hash = chain, block_hash

    def get(self, kind: str, key: str) -> str | None:
        with self._guard("read"):
            row = self._db.execute(
                "SELECT value FROM state_answers WHERE chain = ? AND block_hash = ? AND kind = ? AND key = ?",
                (self._chain, self._hash, kind, key)).fetchone()
        return row[0] if row else None

    def put_many(self, rows: Sequence[tuple[str, str, str]]) -> None:
        with self._guard("write"), self._db:
            self._db.executemany("INSERT OR IGNORE INTO state_answers VALUES (?, ?, ?, ?, ?)",
                                 [(self._chain, self._hash, kind, key, value) for kind, key, value in rows])

    def header(self, number: int) -> tuple[int, _Header] | None:
        with self._guard("read"):
            row = self._db.execute("SELECT chain, header FROM pinned_blocks WHERE node = ? AND number = ?",
                                   (self._node, number)).fetchone()
        return (row[0], _Header.from_json(row[1])) if row else None

    def put_header(self, chain: int, header: _Header) -> None:
        with self._guard("write"), self._db:
            self._db.execute("INSERT OR REPLACE INTO pinned_blocks VALUES (?, ?, ?, ?)",
                             (self._node, header.number, chain, header.to_json()))

    def close(self) -> None:
        with self._lock:
            self._db.close()


class _Deadline:
    """The end of the request under way on this thread. Every socket wait of
    the pool is cut to what is left of it, so a node that trickles its answer
    cannot hold a request past its timeout."""

    local = threading.local()

    @classmethod
    def left(cls, timeout: float | None, error: type[Exception]) -> float | None:
        end: float | None = getattr(cls.local, "end", None)
        if end is None:
            return timeout
        left = end - time.monotonic()
        if left <= 0:
            raise error("the request's time ran out")
        return left if timeout is None else min(timeout, left)


class _DeadlineStream(httpcore.NetworkStream):
    def __init__(self, stream: httpcore.NetworkStream) -> None:
        self._stream = stream

    def read(self, max_bytes: int, timeout: float | None = None) -> bytes:
        return self._stream.read(max_bytes, _Deadline.left(timeout, httpcore.ReadTimeout))

    def write(self, buffer: bytes, timeout: float | None = None) -> None:
        self._stream.write(buffer, _Deadline.left(timeout, httpcore.WriteTimeout))

    def close(self) -> None:
        self._stream.close()

    def start_tls(self, ssl_context: Any, server_hostname: str | None = None,
                  timeout: float | None = None) -> httpcore.NetworkStream:
        return _DeadlineStream(self._stream.start_tls(ssl_context, server_hostname,
                                                      _Deadline.left(timeout, httpcore.ConnectTimeout)))

    def get_extra_info(self, info: str) -> Any:
        return self._stream.get_extra_info(info)


class _DeadlineBackend(httpcore.NetworkBackend):
    def __init__(self) -> None:
        self._backend = httpcore.SyncBackend()

    def connect_tcp(self, host: str, port: int, timeout: float | None = None, local_address: str | None = None,
                    socket_options: Any = None) -> httpcore.NetworkStream:
        left = _Deadline.left(timeout, httpcore.ConnectTimeout)
        return _DeadlineStream(self._backend.connect_tcp(host, port, left, local_address, socket_options))

    def connect_unix_socket(self, path: str, timeout: float | None = None,
                            socket_options: Any = None) -> httpcore.NetworkStream:
        left = _Deadline.left(timeout, httpcore.ConnectTimeout)
        return _DeadlineStream(self._backend.connect_unix_socket(path, left, socket_options))

    def sleep(self, seconds: float) -> None:
        self._backend.sleep(seconds)


def check_url(url: str) -> str:
    """The URL of an HTTP(S) JSON-RPC endpoint; ValueError for anything else."""
    if not isinstance(url, str) or not re.match(r"https?://[^/?#\s]+", url):
        raise ValueError(f"not an http:// or https:// URL: {url!r}")
    return url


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
            if self._chain_id > 0xFFFFFFFF:
                raise ValueError(f"chain id {self._chain_id} does not fit BlockInfo.chain_id (32 bits)")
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


def _code(error: dict[str, Any]) -> int | None:
    code = error.get("code")
    return code if isinstance(code, int) and not isinstance(code, bool) else None
