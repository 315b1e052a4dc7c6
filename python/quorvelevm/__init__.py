"""Quorvel EVM: a native EVM simulator for Python.

Every class of the native module ``_quorvelevm`` is re-exported here as the
same object, beside the Python-side helpers (``format_trace``).
"""
from _quorvelevm import (
    EVM,
    AccessListEntry,
    AccountInfo,
    Address,
    BlockInfo,
    CallFrame,
    CallTraceEntry,
    EventTrace,
    MockChain,
    SimulationResult,
    StateProvider,
    Tracer,
    Transaction,
    TransactionBuilder,
    U256,
    __version__,
)

from quorvelevm._format import format_trace

__all__ = [
    "EVM",
    "AccessListEntry",
    "AccountInfo",
    "Address",
    "BlockInfo",
    "CallFrame",
    "CallTraceEntry",
    "EventTrace",
    "MockChain",
    "SimulationResult",
    "StateProvider",
    "Tracer",
    "Transaction",
    "TransactionBuilder",
    "U256",
    "__version__",
    "format_trace",
]
