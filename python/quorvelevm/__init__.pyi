from _quorvelevm import (
    EVM as EVM,
    AccessListEntry as AccessListEntry,
    AccountInfo as AccountInfo,
    Address as Address,
    BlockInfo as BlockInfo,
    CachingStateProvider as CachingStateProvider,
    CallFrame as CallFrame,
    CallTraceEntry as CallTraceEntry,
    EventTrace as EventTrace,
    MockChain as MockChain,
    SimulationResult as SimulationResult,
    StateProvider as StateProvider,
    Tracer as Tracer,
    Transaction as Transaction,
    TransactionBuilder as TransactionBuilder,
    U256 as U256,
    __version__ as __version__,
)

from quorvelevm.rpc import (
    RpcCacheError as RpcCacheError,
    RpcConnectionError as RpcConnectionError,
    RpcError as RpcError,
    RpcStateProvider as RpcStateProvider,
)

def format_trace(result: SimulationResult) -> str: ...

__all__ = [
    "EVM",
    "AccessListEntry",
    "AccountInfo",
    "Address",
    "BlockInfo",
    "CachingStateProvider",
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
    "RpcCacheError",
    "RpcConnectionError",
    "RpcError",
    "RpcStateProvider",
]
