"""One batch API from one thread to a cluster.

``simulate_batch(transactions, block, state=...)`` simulates every
transaction against one starting state and returns the results in input
order. Without a client it runs in this process on native threads
(``EVM.simulate_many``); with a ``dask.distributed.Client`` it cuts the batch
into chunks, runs each chunk with ``simulate_many`` on a worker and gathers
the results in order. Dask reruns the chunks of a worker that dies.

``state`` says how each worker gets its state: a ``MockChain`` (sent once to
each worker), or an ``RpcState`` (a small picklable description from which
each worker process builds its ``RpcStateProvider`` once and reuses it; with
``cache_path`` the workers of one machine share the answers on disk).
"""
from __future__ import annotations

import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

from _quorvelevm import EVM, BlockInfo, MockChain, SimulationResult, StateProvider, Transaction, TransactionBuilder

from quorvelevm._types import Rules

DEFAULT_CHUNK = 10_000


@dataclass(frozen=True)
class RpcState:
    """A chain's state at a block over JSON-RPC, as a description a worker can
    build a provider from: url, block (a number: every worker must pin the
    same block) and an optional SQLite cache path."""

    url: str
    block: int
    cache_path: str | None = None

    def __post_init__(self) -> None:
        if isinstance(self.block, bool) or not isinstance(self.block, int) or self.block < 0:
            raise ValueError(f"RpcState needs a block number, so that every worker runs at the same block; "
                             f"got {self.block!r}")


# One provider per description and process, built on first use.
_providers: dict[RpcState, StateProvider] = {}
_providers_lock = threading.Lock()


def _provider(state: MockChain | RpcState) -> StateProvider:
    if isinstance(state, MockChain):
        return state
    if not isinstance(state, RpcState):
        raise TypeError(f"state must be a MockChain or an RpcState, not {type(state).__name__}")
    with _providers_lock:
        provider = _providers.get(state)
        if provider is None:
            from quorvelevm.rpc import RpcStateProvider

            provider = _providers[state] = RpcStateProvider(state.url, state.block, cache_path=state.cache_path)
        return provider


def _run(state: MockChain | RpcState, block: BlockInfo, rules: Rules | None, start: int,
         transactions: Sequence[Transaction | TransactionBuilder], threads: int | None) -> list[SimulationResult]:
    """One chunk: the entries from index `start` of the batch."""
    try:
        results: list[SimulationResult] = EVM(_provider(state), rules=rules).simulate_many(
            transactions, block, threads=threads)
        return results
    except Exception as e:
        _note_where(e, start, len(transactions))
        raise


def _note_where(e: Exception, start: int, count: int) -> None:
    """Adds to a chunk's error which transaction of the batch failed."""
    index = getattr(e, "transaction_index", None)
    where = f"transaction {start + index}" if isinstance(index, int) else \
        f"one of transactions {start} to {start + count - 1}"
    e.add_note(f"simulate_batch: {where} of the batch")


def simulate_batch(transactions: Iterable[Transaction | TransactionBuilder], block: BlockInfo, *,
                   state: MockChain | RpcState, client: Any = None, chunk_size: int | None = None,
                   rules: Rules | None = None, progress: bool = False) -> list[SimulationResult]:
    """The results of simulating every transaction against `state` at
    `block`, in input order. Writes nothing. client: None to run on this
    process's native threads, or a dask.distributed.Client to spread chunks
    of `chunk_size` transactions (default 10,000) over its workers. rules:
    the engine's rule set (None: its own). progress: show a progress bar
    (tqdm here, Dask's own with a client). A provider's error fails the
    batch with that error, with the failing transaction's index in a note.
    """
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int)
                                   or chunk_size < 1):
        raise ValueError(f"chunk_size must be an int >= 1, got {chunk_size!r}")
    if not isinstance(state, (MockChain, RpcState)):
        raise TypeError(f"state must be a MockChain or an RpcState, not {type(state).__name__}")
    EVM(MockChain(), rules=rules)  # an unknown rule set fails here, before any work is sent
    txs = transactions if isinstance(transactions, list) else list(transactions)
    size = chunk_size or DEFAULT_CHUNK
    starts = range(0, len(txs), size)
    if client is None:
        if not progress:
            return _run(state, block, rules, 0, txs, None)
        from tqdm import tqdm

        results: list[SimulationResult] = []
        with tqdm(total=len(txs), unit="tx", smoothing=0) as bar:
            for start in starts:
                results.extend(_run(state, block, rules, start, txs[start:start + size], None))
                bar.update(min(size, len(txs) - start))
        return results
    # On a cluster: the state goes to every worker once; each chunk is one task
    # on one thread, so a worker runs as many chunks at once as it has threads.
    shipped = client.scatter(state, broadcast=True, hash=False) if isinstance(state, MockChain) else state
    plain = [t if isinstance(t, Transaction) else _as_transaction(t) for t in txs]
    futures = [client.submit(_run_packed, shipped, block, rules, start,
                             Transaction._pack_many(plain[start:start + size]), pure=False)
               for start in starts]
    if progress:
        from distributed import progress as show

        show(futures)
    # Each chunk's results are unpacked as it arrives, while the workers run
    # the others, and put back in input order at the end.
    from distributed import as_completed

    where = {future.key: i for i, future in enumerate(futures)}
    chunks: list[list[SimulationResult]] = [[] for _ in futures]
    for future, packed in as_completed(futures, with_results=True):
        chunks[where[future.key]] = SimulationResult._unpack_many(packed)
    return [r for chunk in chunks for r in chunk]


def _as_transaction(t: Any) -> Transaction:
    if isinstance(t, TransactionBuilder):
        return t.build()  # as simulate_many runs a builder: from the zero address
    raise TypeError("Expected Transaction or TransactionBuilder")


def _run_packed(state: MockChain | RpcState, block: BlockInfo, rules: Rules | None, start: int,
                transactions: bytes) -> bytes:
    """A chunk on a cluster worker, on one thread: transactions and results
    travel packed, and the worker turns neither into Python objects."""
    try:
        packed: bytes = EVM(_provider(state), rules=rules)._simulate_packed(transactions, block, threads=1)
        return packed
    except Exception as e:
        _note_where(e, start, int.from_bytes(transactions[:8], "little"))
        raise
