"""Demonstration of the module's value types."""
import _quorvelevm as q

print(f"{q.__doc__} {q.__version__}")
a = q.Address("0x7e5f4552091a69125d5dfcb7b8c2659029395bdf")
print("address      ", a, "bytes:", a.to_bytes().hex())
print("same address?", a == bytes.fromhex("7e5f4552091a69125d5dfcb7b8c2659029395bdf"))
w = q.U256("0x" + "ff" * 32)
print("max word     ", w, "=", hex(w.to_int()))
