"""JSON-RPC parameters read as geth reads them: quantities as 0x-hex without
leading zeros, data as 0x-hex of even length, addresses of 20 bytes, hashes
and storage keys of 32, call objects with known fields only. A fault is
error -32602 naming the field."""
from __future__ import annotations

import re
from typing import Any

from _quorvelevm import QuorvelevmError

INVALID_PARAMS, SERVER_ERROR = -32602, -32000
BLOCK_TAGS = ("latest", "pending", "safe", "finalized")

# The fields of a call object (Ethereum's GenericTransaction, with geth's "data" for "input").
CALL_FIELDS = frozenset((
    "type", "from", "to", "gas", "gasPrice", "maxFeePerGas", "maxPriorityFeePerGas", "maxFeePerBlobGas",
    "value", "nonce", "data", "input", "accessList", "blobVersionedHashes", "blobs", "commitments", "proofs",
    "chainId", "authorizationList"))


class RpcFailure(QuorvelevmError):
    """A JSON-RPC error object to answer with."""

    def __init__(self, code: int, message: str, data: str | None = None) -> None:
        super().__init__(message)
        self.code, self.message, self.data = code, message, data

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"code": self.code, "message": self.message}
        if self.data is not None:
            out["data"] = self.data
        return out


def invalid(field: str, problem: str) -> RpcFailure:
    return RpcFailure(INVALID_PARAMS, f"invalid {field}: {problem}")


_HEX = re.compile(r"[0-9a-fA-F]*")  # int() and bytes.fromhex() take more: underscores, spaces


def _hex_digits(value: Any, field: str) -> str:
    if not isinstance(value, str):
        raise invalid(field, f"expected a 0x-prefixed hex string, got {value!r}")
    if not value.startswith(("0x", "0X")):
        raise invalid(field, f"hex string without 0x prefix: {value!r}")
    digits = value[2:]
    if not _HEX.fullmatch(digits):
        raise invalid(field, f"invalid hex string {value!r}")
    return digits


def quantity(value: Any, field: str, bits: int = 256) -> int:
    """A hex quantity: 0x0, or 0x and digits without a leading zero."""
    digits = _hex_digits(value, field)
    if not digits:
        raise invalid(field, f"empty hex number {value!r}")
    if len(digits) > 1 and digits[0] == "0":
        raise invalid(field, f"hex number with leading zero digits: {value!r}")
    number = int(digits, 16)
    if number >> bits:
        raise invalid(field, f"hex number larger than {bits} bits: {value!r}")
    return number


def data(value: Any, field: str) -> bytes:
    digits = _hex_digits(value, field)
    if len(digits) % 2:
        raise invalid(field, f"hex string of odd length: {value!r}")
    return bytes.fromhex(digits)


def fixed(value: Any, field: str, size: int) -> bytes:
    """Hex data of exactly `size` bytes (an address, a hash)."""
    raw = data(value, field)
    if len(raw) != size:
        raise invalid(field, f"expected {size} bytes, got {len(raw)}: {value!r}")
    return raw


_ADDRESS = re.compile(r"0[xX][0-9a-fA-F]{40}")


def address(value: Any, field: str) -> str:
    """A 20-byte address, as 0x-hex in lower case."""
    if isinstance(value, str) and _ADDRESS.fullmatch(value):
        return value.lower()
    return "0x" + fixed(value, field, 20).hex()  # the error, worded


def word(value: Any, field: str) -> int:
    """A storage key or a hash: exactly 32 bytes."""
    return int.from_bytes(fixed(value, field, 32), "big")


def slot_key(value: Any, field: str) -> int:
    """eth_getStorageAt's key: hex of at most 32 bytes (odd lengths and leading zeros allowed, as geth has it)."""
    digits = _hex_digits(value, field)
    if len(digits) > 64:
        raise invalid(field, f"hex string longer than 32 bytes: {value!r}")
    return int(digits or "0", 16)


def obj(value: Any, field: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise invalid(field, "expected an object")
    return value


def array(value: Any, field: str) -> list[Any]:
    if not isinstance(value, list):
        raise invalid(field, "expected an array")
    return value


def call_object(value: Any, field: str = "transaction") -> dict[str, Any]:
    """A call object with only the fields a call may have."""
    call = obj(value, field)
    unknown = sorted(set(call) - CALL_FIELDS)
    if unknown:
        raise invalid(f"{field}.{unknown[0]}", "unknown field")
    # geth's own checks of a call, which it answers as server errors.
    if "data" in call and "input" in call and call["data"] != call["input"]:
        raise RpcFailure(SERVER_ERROR, 'both "data" and "input" are set and not equal. Please use "input" to pass '
                                       'transaction call data')
    if "gasPrice" in call and ("maxFeePerGas" in call or "maxPriorityFeePerGas" in call):
        raise RpcFailure(SERVER_ERROR, "both gasPrice and (maxFeePerGas or maxPriorityFeePerGas) specified")
    return call


def access_list(value: Any, field: str) -> list[tuple[str, list[int]]]:
    out = []
    for i, entry in enumerate(array(value, field)):
        entry = obj(entry, f"{field}[{i}]")
        keys = [word(k, f"{field}[{i}].storageKeys") for k in array(entry.get("storageKeys", []),
                                                                      f"{field}[{i}].storageKeys")]
        out.append((address(entry.get("address"), f"{field}[{i}].address"), keys))
    return out


def block_reference(value: Any) -> tuple[str, Any]:
    """A block parameter: ("tag", name), ("number", n) or ("hash", 0x-hex), from a
    tag, a hex number, a hash, or an EIP-1898 object."""
    if value is None:
        return "tag", "latest"
    if isinstance(value, dict):
        unknown = sorted(set(value) - {"blockNumber", "blockHash", "requireCanonical"})
        if unknown:
            raise invalid(f"block.{unknown[0]}", "unknown field")
        if "blockNumber" in value and "blockHash" in value:
            raise invalid("block", "cannot specify both blockHash and blockNumber, choose one or the other")
        if "blockHash" in value:
            return "hash", "0x" + fixed(value["blockHash"], "block.blockHash", 32).hex()
        if "blockNumber" in value:
            return block_reference(value["blockNumber"])
        raise invalid("block", "expected blockHash or blockNumber")
    if value in BLOCK_TAGS or value == "earliest":
        return ("number", 0) if value == "earliest" else ("tag", value)
    if isinstance(value, str) and len(value) == 66:
        return "hash", "0x" + fixed(value, "block", 32).hex()
    return "number", quantity(value, "block", 64)
