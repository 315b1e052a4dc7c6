"""The replay of a past transaction as it ran: its block's system calls and
the transactions before it, then itself, on the state of the block's parent
read from a JSON-RPC node (needs the ``rpc`` extra)."""
from __future__ import annotations

from typing import Any, get_args

from _quorvelevm import EVM, BlockInfo, SimulationResult, Tracer, Transaction, fork_at
from quorvelevm._types import Rules
from quorvelevm.rpc import RpcError, RpcStateProvider

__all__ = ["replay", "replay_in_block"]

_ORDER = get_args(Rules)
_BEACON_ROOTS = "0x000F3df6D732807Ef1319fB7B8bB8522d0Beac02"     # EIP-4788
_HISTORY_STORAGE = "0x0000F90827F1C53a10cb7A02335B175320002935"  # EIP-2935


def _quantity(block: dict[str, Any], field: str, default: str | None = None) -> int:
    value = block.get(field, default)
    if not isinstance(value, str) or not value.startswith("0x"):
        raise RpcError("", "eth_getBlockByNumber", f"block field {field!r}: expected a hex quantity, got {value!r}")
    return int(value, 16)


def _hash(block: dict[str, Any], field: str) -> bytes:
    value = block.get(field)
    if not isinstance(value, str) or not value.startswith("0x") or len(value) != 66:
        raise RpcError("", "eth_getBlockByNumber", f"block field {field!r}: expected 32 bytes as hex, got {value!r}")
    return bytes.fromhex(value[2:])


def replay(url: str, tx_hash: str, *, rules: Rules | None = None, cache_path: str | None = None,
           tracer: Tracer | None = None, record_access: bool = False) -> SimulationResult:
    """Runs transaction `tx_hash` as it ran in its block and returns its
    SimulationResult (call tree, logs, changes). The node gives the
    transaction, its block with every transaction, and the state of the
    parent block, read as the runs need it. rules=None takes mainnet's
    fork at that block (chain id 1; another chain needs rules named).
    record_access=True keeps what it looked at (to_prestate_tracer, access_list)."""
    return replay_in_block(url, tx_hash, rules=rules, cache_path=cache_path, tracer=tracer,
                           record_access=record_access)[1]


def replay_in_block(url: str, tx_hash: str, *, rules: Rules | None = None, cache_path: str | None = None,
                    tracer: Tracer | None = None, record_access: bool = False) -> tuple[int, SimulationResult]:
    """replay, with the number of the transaction's block."""
    with RpcStateProvider(url, "latest", cache_path=cache_path) as probe:
        found = probe._batch([("eth_getTransactionByHash", [tx_hash])])[0]
        if not isinstance(found, dict) or found.get("blockNumber") is None:
            raise ValueError(f"transaction {tx_hash} is not in a block the node knows")
        number = int(found["blockNumber"], 16)
        block = probe._batch([("eth_getBlockByNumber", [hex(number), True])])[0]
    if not isinstance(block, dict) or not isinstance(block.get("transactions"), list):
        raise RpcError(url, "eth_getBlockByNumber", f"no block {number} with its transactions")
    if number == 0:
        raise ValueError("a transaction of the genesis block has no parent state to replay on")
    with RpcStateProvider(url, number - 1, cache_path=cache_path) as provider:
        return number, _run(provider, block, number, tx_hash, rules, tracer, record_access)


def _run(provider: RpcStateProvider, block: dict[str, Any], number: int, tx_hash: str, rules: Rules | None,
         tracer: Tracer | None, record_access: bool) -> SimulationResult:
    timestamp = _quantity(block, "timestamp")
    if rules is None:
        if provider.chain_id != 1:
            raise ValueError(f"chain id {provider.chain_id} has no known fork schedule: name the rules")
        rules = fork_at(1, number, timestamp)
    after_merge = _ORDER.index(rules) >= _ORDER.index("paris")
    info = BlockInfo(number=number, timestamp=timestamp, base_fee=_quantity(block, "baseFeePerGas", "0x0"),
                     gas_limit=_quantity(block, "gasLimit"), chain_id=provider.chain_id, coinbase=block.get("miner"),
                     randao=_quantity(block, "mixHash" if after_merge else "difficulty", "0x0"),
                     excess_blob_gas=_quantity(block, "excessBlobGas", "0x0"))
    bundle = EVM(provider, rules=rules).bundle()
    if _ORDER.index(rules) >= _ORDER.index("cancun") and block.get("parentBeaconBlockRoot"):
        bundle.system_call(_BEACON_ROOTS, _hash(block, "parentBeaconBlockRoot"), info)
    if _ORDER.index(rules) >= _ORDER.index("prague"):
        bundle.system_call(_HISTORY_STORAGE, _hash(block, "parentHash"), info)
    for entry in block["transactions"]:
        tx = Transaction.from_rpc(entry)
        if tx.hash.lower() == tx_hash.lower():
            return bundle.run(tx, info, validation=True, tracer=tracer, record_access=record_access)
        bundle.run(tx, info, validation=True)
    raise RpcError(provider.url, "eth_getBlockByNumber", f"block {number} does not hold transaction {tx_hash}")
