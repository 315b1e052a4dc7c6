"""The call tree of a run as indented text."""
from __future__ import annotations

from _quorvelevm import CallFrame, EventTrace, SimulationResult

_INDENT = "  "


def _short(data: bytes, limit: int = 16) -> str:
    text = data.hex()
    if len(data) > limit:
        text = text[: 2 * limit] + f"...({len(data)} bytes)"
    return "0x" + text


def _frame_line(frame: CallFrame) -> str:
    parts = [frame.kind, frame.dst.to_hex()]
    if frame.code_address != frame.dst:
        parts.append(f"code {frame.code_address.to_hex()}")
    data = frame.input
    if len(data) >= 4:
        parts.append("0x" + data[:4].hex() + (f" +{len(data) - 4} bytes" if len(data) > 4 else ""))
    elif data:
        parts.append(_short(data))
    if frame.value:
        parts.append(f"value {frame.value}")
    parts.append(f"gas {frame.gas_used}")
    parts.append("ok" if frame.success else f"FAILED: {frame.revert_reason}")
    return " ".join(parts)


def _log_line(log: EventTrace) -> str:
    topics = " ".join(f"0x{t:064x}" for t in log.topics)
    return f"log {log.src.to_hex()} [{topics}] {_short(log.data, 64)}"


def format_trace(result: SimulationResult) -> str:
    """The run's call tree as indented text: one line per frame (kind,
    address, selector or short input, value when non-zero, gas, outcome and
    decoded revert), each frame's logs under it."""
    root = result.trace
    if root is None:
        return ""
    lines: list[str] = []

    def walk(frame: CallFrame, depth: int) -> None:
        pad = _INDENT * depth
        lines.append(pad + _frame_line(frame))
        logs = frame.logs
        shown = 0
        # Logs and nested calls in the order the frame made them.
        for child in frame.children:
            for log in logs[shown:child.log_position]:
                lines.append(pad + _INDENT + _log_line(log))
            shown = max(shown, child.log_position)
            walk(child, depth + 1)
        for log in logs[shown:]:
            lines.append(pad + _INDENT + _log_line(log))

    walk(root, 0)
    return "\n".join(lines)
