"""The call tree of a run as indented text."""
from __future__ import annotations

from _quorvelevm import CallFrame, EventTrace, SimulationResult

_INDENT = "  "
_LAST_PRECOMPILE = 15  # calls to addresses 0 to 15 run a precompile inline


def _short(data: bytes, limit: int = 16) -> str:
    text = data.hex()
    if len(data) > limit:
        text = text[: 2 * limit] + f"...({len(data)} bytes)"
    return "0x" + text


def _frame_line(frame: CallFrame) -> str:
    kind = frame.kind
    parts = [kind, frame.dst.to_checksum_hex()]
    if kind in ("CREATE", "CREATE2"):
        parts.append(f"init code {len(frame.input)} bytes")
        if frame.success:
            parts.append(f"code {len(frame.output)} bytes")
    elif int.from_bytes(frame.code_address.to_bytes(), "big") <= _LAST_PRECOMPILE:
        if frame.code_address != frame.dst:
            parts.append(f"code {frame.code_address.to_checksum_hex()}")
        parts.append(f"precompile input {_short(frame.input)} output {_short(frame.output)}")
    else:
        if frame.code_address != frame.dst:
            parts.append(f"code {frame.code_address.to_checksum_hex()}")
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


def _log_line(log: EventTrace, kept: bool) -> str:
    topics = " ".join(f"0x{t:064x}" for t in log.topics)
    line = f"log {log.src.to_checksum_hex()} [{topics}] {_short(log.data, 64)}"
    return line if kept else line + " (discarded: the frame's changes were undone)"


def format_trace(result: SimulationResult) -> str:
    """The run's call tree as indented text: one line per frame (kind,
    EIP-55 address, selector or short input (a precompile's input and
    output, a creation's code sizes), value when non-zero, gas, outcome and
    decoded revert), each frame's logs under it, those that a failed frame
    undid marked as discarded. Raises TypeError for anything but a
    SimulationResult."""
    if not isinstance(result, SimulationResult):
        raise TypeError(f"format_trace needs a SimulationResult, not {type(result).__name__}")
    root = result.trace
    if root is None:
        return ""
    lines: list[str] = []
    # Work items, last first: a frame to open (with its depth and whether the
    # frames around it kept their changes) or a finished line. Call trees can
    # be 1,024 frames deep, deeper than Python's recursion.
    todo: list[tuple[CallFrame, int, bool] | str] = [(root, 0, True)]
    while todo:
        item = todo.pop()
        if isinstance(item, str):
            lines.append(item)
            continue
        frame, depth, outer_kept = item
        kept = outer_kept and frame.success
        pad = _INDENT * depth
        lines.append(pad + _frame_line(frame))
        logs = frame.logs
        inner = pad + _INDENT
        # Logs and nested calls in the order the frame made them.
        ordered: list[tuple[CallFrame, int, bool] | str] = []
        shown = 0
        for child in frame.children:
            ordered.extend(inner + _log_line(log, kept) for log in logs[shown:child.log_position])
            shown = max(shown, child.log_position)
            ordered.append((child, depth + 1, kept))
        ordered.extend(inner + _log_line(log, kept) for log in logs[shown:])
        todo.extend(reversed(ordered))
    return "\n".join(lines)
