"""A saved chain to serve: headers read from a JSON list (eth_getBlockByNumber's
form, oldest first), the head's block and fork, and the fee figures
eth_feeHistory gives over them."""
from __future__ import annotations

import json
import os
from typing import Any

from _quorvelevm import BlockHeader, BlockInfo, fork_at

from quorvelevm import _rpc_params as p

# The most blobs a block holds, by fork (EIP-4844, EIP-7691), and the gas of one.
_BLOB_MAX = {"cancun": 6, "prague": 9, "osaka": 9}
_BLOB_GAS = 131072


def load_headers(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The headers of a file, checked: each an object with number, hash,
    parentHash, timestamp, gasLimit and gasUsed; numbers one apart and each
    parentHash the hash before it; a header with all its fields hashes to
    its hash."""
    with open(path, encoding="utf-8") as f:
        try:
            headers = json.load(f)
        except ValueError as e:
            raise ValueError(f"{path}: not JSON: {e}") from None
    if not isinstance(headers, list) or not headers:
        raise ValueError(f"{path}: expected a non-empty JSON list of block headers, oldest first")
    for i, h in enumerate(headers):
        where = f"{path}: header {i}"
        if not isinstance(h, dict):
            raise ValueError(f"{where}: expected an object")
        try:
            for field in ("number", "timestamp", "gasLimit", "gasUsed"):
                p.quantity(h.get(field), f"{where}.{field}", 64)
            for field in ("hash", "parentHash"):
                p.fixed(h.get(field), f"{where}.{field}", 32)
        except p.RpcFailure as e:
            raise ValueError(e.message) from None
        if i and (int(h["number"], 16) != int(headers[i - 1]["number"], 16) + 1
                  or h["parentHash"].lower() != headers[i - 1]["hash"].lower()):
            raise ValueError(f"{where}: does not follow header {i - 1} (number and parentHash)")
        if "stateRoot" in h:  # a whole header: its hash must be its fields'
            computed = "0x" + BlockHeader.from_rpc(h).hash.hex()
            if computed != h["hash"].lower():
                raise ValueError(f"{where}: its fields hash to {computed}, not to its hash {h['hash']}")
    return headers


def rules_of(header: dict[str, Any], chain_id: int) -> str:
    """The head's fork: mainnet's schedule on chain 1, else what its fields show."""
    if chain_id == 1:
        return fork_at(1, int(header["number"], 16), int(header["timestamp"], 16))
    for field, fork in (("requestsHash", "prague"), ("parentBeaconBlockRoot", "cancun"),
                        ("withdrawalsRoot", "shanghai")):
        if field in header:
            return fork
    if "baseFeePerGas" in header:
        return "paris" if int(header.get("difficulty", "0x0"), 16) == 0 else "london"
    return "berlin"


def head_block(header: dict[str, Any], chain_id: int) -> BlockInfo:
    """The BlockInfo calls run in: the head's own fields."""
    return BlockInfo(number=int(header["number"], 16), timestamp=int(header["timestamp"], 16),
                     base_fee=int(header.get("baseFeePerGas", "0x0"), 16), gas_limit=int(header["gasLimit"], 16),
                     chain_id=chain_id, coinbase=header.get("miner") or "0x" + "00" * 20,
                     randao=int(header.get("mixHash", header.get("prevRandao", "0x0")), 16),
                     excess_blob_gas=int(header.get("excessBlobGas", "0x0"), 16))


def next_base_fee(header: dict[str, Any]) -> int:
    """EIP-1559's base fee of the block after this one (0 before London)."""
    return BlockHeader.from_rpc(header).child_base_fee() if "baseFeePerGas" in header else 0


def blob_fee_fields(span: list[dict[str, Any]], rules: str | None) -> tuple[list[int], list[float]]:
    """eth_feeHistory's baseFeePerBlobGas (one more than the blocks: the
    next's) and blobGasUsedRatio, under the fork's blob schedule; zeros
    before blobs."""
    if rules not in _BLOB_MAX or "excessBlobGas" not in span[-1]:
        return [0] * (len(span) + 1), [0.0] * len(span)
    headers = [BlockHeader.from_rpc(h) for h in span]
    last = headers[-1]
    following = BlockHeader.from_rpc(dict(span[-1], excessBlobGas=hex(last.child_excess_blob_gas(rules))))
    fees = [h.blob_base_fee(rules) or 0 for h in headers + [following]]
    most = _BLOB_MAX[rules] * _BLOB_GAS
    return fees, [int(h.get("blobGasUsed", "0x0"), 16) / most for h in span]
