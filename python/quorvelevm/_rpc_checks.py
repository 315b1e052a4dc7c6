"""Checks of a node's answers: each value of its JSON-RPC form, and a block header."""
from __future__ import annotations

import json
import re
from collections.abc import Callable
from typing import Any


from quorvelevm._rpc_errors import RpcError, _shown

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
