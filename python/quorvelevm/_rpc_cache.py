"""The SQLite file of a provider's answers, by chain and block hash."""
from __future__ import annotations

import contextlib
import hashlib
import sqlite3
import threading
from collections.abc import Iterator, Sequence


from quorvelevm._rpc_checks import _Header
from quorvelevm._rpc_errors import RpcCacheError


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
