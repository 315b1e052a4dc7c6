"""Quorvel EVM: a native EVM simulator for Python.

Every class of the native module ``_quorvelevm`` is re-exported here as the
same object, beside the Python-side helpers: ``format_trace`` and
``RpcStateProvider`` (real chain state over JSON-RPC; needs httpcore, the
``rpc`` extra, and is imported when first used) with its errors, all
derived from ``RpcError``. Every exception the package raises itself derives
from ``QuorvelevmError`` (beside its built-in base).
"""
from typing import Any

from _quorvelevm import (
    EVM,
    AccessListEntry,
    AccountInfo,
    Address,
    Authorization,
    Block,
    BlockHeader,
    BlockInfo,
    BlockResult,
    Bundle,
    CachingStateProvider,
    CallFrame,
    CallTraceEntry,
    EventTrace,
    ExecutionReverted,
    InvalidBlock,
    InvalidTransaction,
    MockChain,
    QuorvelevmError,
    Receipt,
    RunCancelled,
    RunLimit,
    RunTimedOut,
    SimulationResult,
    StateProvider,
    Status,
    Tracer,
    Transaction,
    TransactionBuilder,
    U256,
    Withdrawal,
    __version__,
    fork_at,
)

from quorvelevm._format import format_trace

__all__ = [
    "EVM",
    "AccessListEntry",
    "AccountInfo",
    "Address",
    "Authorization",
    "Block",
    "BlockHeader",
    "BlockInfo",
    "BlockResult",
    "Bundle",
    "CachingStateProvider",
    "CallFrame",
    "CallTraceEntry",
    "EventTrace",
    "ExecutionReverted",
    "InvalidBlock",
    "InvalidTransaction",
    "MockChain",
    "QuorvelevmError",
    "Receipt",
    "RunCancelled",
    "RunLimit",
    "RunTimedOut",
    "SimulationResult",
    "StateProvider",
    "Status",
    "Tracer",
    "Transaction",
    "TransactionBuilder",
    "U256",
    "Withdrawal",
    "__version__",
    "fork_at",
    "replay",
    "format_trace",
    "RpcCacheError",
    "RpcConnectionError",
    "RpcError",
    "RpcStateProvider",
]


_RPC_NAMES = ("RpcStateProvider", "RpcError", "RpcConnectionError", "RpcCacheError")


def __getattr__(name: str) -> Any:
    if name in _RPC_NAMES:
        from quorvelevm import rpc

        return getattr(rpc, name)
    if name == "replay":  # needs the rpc extra too
        from quorvelevm._replay import replay

        return replay
    raise AttributeError(f"module 'quorvelevm' has no attribute {name!r}")
