"""Tiny bytecode helpers for tests: pushes, calls, logs and reverts as hex."""


def push(value, size=None):
    size = size or max(1, (value.bit_length() + 7) // 8)
    return f"{0x5f + size:02x}" + value.to_bytes(size, "big").hex()


def call(op, to, value=0, in_size=0, out_size=0):
    """CALL (f1), CALLCODE (f2), DELEGATECALL (f4) or STATICCALL (fa) to `to` with all gas,
    input mem[0:in_size], output into mem[0:out_size]; the success flag is popped."""
    code = push(out_size) + push(0) + push(in_size) + push(0)
    if op in ("f1", "f2"):
        code += push(value)
    return code + "73" + to[2:] + "5a" + op + "50"


def memory(data):
    """MSTOREs that put `data` at memory offset 0."""
    code = ""
    for i in range(0, len(data), 32):
        chunk = data[i:i + 32].ljust(32, b"\0")
        code += "7f" + chunk.hex() + push(i) + "52"
    return code


def revert_with(data):
    return memory(data) + push(len(data)) + push(0) + "fd"


def log1(topic, word):
    """LOG1 of one 32-byte word of data."""
    return push(word) + push(0) + "52" + push(topic) + push(32) + push(0) + "a1"
