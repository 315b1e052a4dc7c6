import math

import pytest

import _quorvelevm as q

ZERO = "0x" + "0" * 40


def test_module_attributes():
    assert q.__doc__ == "Quorvel EVM Python bindings"
    assert q.__version__ == "0.0.2"
    # Classes, and two functions: Keccak-256 itself and mainnet's fork schedule.
    assert [n for n in dir(q) if not n.startswith("_") and callable(getattr(q, n))
            and not isinstance(getattr(q, n), type)] == ["fork_at", "keccak256"]


@pytest.mark.parametrize("value, hex_text", [
    (None, ZERO),
    ("0x" + "ab" * 20, "0x" + "Ab" * 20),
    ("AB" * 20, "0x" + "Ab" * 20),
    ("0x" + "cdef" * 10, "0x" + "CdeF" * 10),
    (bytes(range(20)), "0x000102030405060708090A0b0C0d0e0F10111213"),
    (bytearray(20), ZERO),
    (memoryview(bytes(20)), ZERO),
])
def test_address_conversions(value, hex_text):
    a = q.Address(value)
    assert a.to_hex() == hex_text
    assert str(a) == hex_text
    assert repr(a) == "Address('" + hex_text + "')"
    assert bytes(a) == a.to_bytes() == bytes.fromhex(hex_text[2:])
    assert q.Address(a) == a


@pytest.mark.parametrize("value, exc, message", [
    ("0X" + "0" * 40, ValueError, "Ethereum address hex string without prefix must be 40 characters long"),
    ("0x" + "0" * 39, ValueError, "Ethereum address hex string with 0x prefix must be 42 characters long"),
    ("1", ValueError, "Ethereum address hex string without prefix must be 40 characters long"),
    ("", ValueError, "Ethereum address hex string without prefix must be 40 characters long"),
    ("0x" + "g" * 40, ValueError, "Ethereum address contains invalid hex characters"),
    (5, TypeError, "Object of type 'int' is not an instance of 'buffer'"),
    (bytes(19), ValueError, "Address must be 20 bytes or a hex string"),
    (bytes(21), ValueError, "Address must be 20 bytes or a hex string"),
])
def test_address_errors(value, exc, message):
    with pytest.raises(exc) as info:
        q.Address(value)
    assert str(info.value) == message


def test_address_equality_and_hashing():
    zero = q.Address(None)
    assert zero == ZERO  # implicit conversion of the text
    assert zero == bytes(20)
    assert not (zero != ZERO)
    assert zero.__eq__(other=ZERO) and not zero.__ne__(other=bytes(20))
    for other in (0, None, "0x12"):
        with pytest.raises(TypeError):
            zero == other  # noqa: B015
    a, b = q.Address("0x" + "12" * 20), q.Address("12" * 20)
    assert hash(a) == hash(b)
    assert len({a, b, zero}) == 2
    assert {a: 1}[b] == 1
    # The hash is the engine's 64-bit key hash (reference value for G's address).
    g = q.Address("0x7e5f4552091a69125d5dfcb7b8c2659029395bdf")
    assert g.__hash__() == 0xc55f2c4f6b543745


@pytest.mark.parametrize("value, expected", [
    (0, 0), (2**256 - 1, 2**256 - 1), (True, 1), (False, 0), (3.9, 3), (0.0, 0), (1e30, int(1e30)),
    ("0x10", 16), ("10", 16), ("0x", 0), ("", 0), ("0x123", 291), ("0xABcd", 0xabcd),
    ("0x" + "f" * 64, 2**256 - 1), ("0x" + "00" + "f" * 64, 2**256 - 1),
])
def test_u256_conversions(value, expected):
    w = q.U256(value)
    assert w.to_int() == expected
    assert int(w) == expected
    assert repr(w) == str(w) == "U256(%d)" % expected


@pytest.mark.parametrize("value, exc, message", [
    (2**256, ValueError, "integer does not fit in uint256"),
    (-1, ValueError, "integer does not fit in uint256"),
    (-0.5, ValueError, "value must be a non-negative number"),
    (math.nan, ValueError, "value must be a non-negative number"),
    (math.inf, TypeError, "expected int or hex string for uint256"),
    (None, TypeError, "expected int or hex string for uint256"),
    (b"\x01", TypeError, "expected int or hex string for uint256"),
    (q.U256(1), TypeError, "expected int or hex string for uint256"),
    # Text is validated rather than read tolerantly.
    ("1g", ValueError, "invalid hex string for uint256"),
    ("0X12", ValueError, "invalid hex string for uint256"),
    ("0x 1", ValueError, "invalid hex string for uint256"),
    ("0x1" + "0" * 64, ValueError, "integer does not fit in uint256"),
    ("f" * 66, ValueError, "integer does not fit in uint256"),
])
def test_u256_errors(value, exc, message):
    with pytest.raises(exc) as info:
        q.U256(value)
    assert str(info.value) == message


def test_u256_has_identity_semantics_only():
    a, b = q.U256(1000), q.U256(1000)
    assert repr(a) == "U256(1000)"
    assert a != b
    assert q.U256().to_int() == 0
    with pytest.raises(TypeError):
        [0][a]
