"""The errors of the JSON-RPC provider, all RpcError."""
from __future__ import annotations

from typing import Any

from _quorvelevm import QuorvelevmError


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


def _code(error: dict[str, Any]) -> int | None:
    code = error.get("code")
    return code if isinstance(code, int) and not isinstance(code, bool) else None
