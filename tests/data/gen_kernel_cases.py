"""Generates kernel_cases.txt: products, powers, integer roots and double
conversions over limb arrays, with results from Python's integers (the
oracle of the C++ kernel tests). Each line: op n [k] operands... expected,
numbers in hex without prefix."""
import math
import random
import struct

rng = random.Random(99)


def iroot(x, k):
    if x < 2:
        return x
    r = 1 << (x.bit_length() // k + 1)
    while True:
        s = ((k - 1) * r + x // r ** (k - 1)) // k
        if s >= r:
            return r
        r = s


def main():
    lines = []
    for n in (1, 2, 4, 8, 16, 40, 70):
        mod = 1 << (64 * n)
        for _ in range(6):
            a, b = rng.randrange(mod), rng.randrange(mod)
            lines.append(("mul", n, a, b, a * b % mod))
        for _ in range(4):
            a = rng.randrange(mod)
            e = rng.choice([0, 1, 2, 3, 17, 255, 1000, rng.randrange(1 << 20)])
            lines.append(("pow", n, e, a, pow(a, e, mod)))
    for _ in range(4):  # unequal Karatsuba operands, truncated output
        na, nb, nout = rng.randrange(17, 60), rng.randrange(17, 60), rng.randrange(1, 120)
        a, b = rng.randrange(1 << (64 * na)), rng.randrange(1 << (64 * nb))
        lines.append(("kara%d_%d_%d" % (na, nb, nout), 0, a, b, a * b % (1 << (64 * nout))))
    for n in (1, 2, 4, 8):
        mod = 1 << (64 * n)
        for x in [0, 1, 2, 3, 4, 15, 16, 17, mod - 1, (1 << (32 * n)) ** 2 - 1] + \
                 [rng.randrange(mod) for _ in range(6)] + [rng.randrange(1 << rng.randrange(1, 64 * n)) for _ in range(6)]:
            x %= mod
            lines.append(("sqrt", n, x, math.isqrt(x)))
            for k in (2, 3, 5, 7):
                lines.append(("root%d" % k, n, x, iroot(x, k)))
    for _ in range(20):
        x = rng.randrange(1 << rng.randrange(1, 256))
        bits = x.bit_length()
        d = 0.0 if bits == 0 else (x >> max(0, bits - 53)) * 2.0 ** max(0, bits - 53) if bits > 53 else float(x)
        lines.append(("todouble", 4, x, struct.unpack("<Q", struct.pack("<d", d))[0]))
        v = rng.choice([0.5, 1.0, 3.25, 1e-5, 123456.789, 2.0 ** 70, 1e30])
        m, e = math.frexp(v)
        mi, ei = int(m * 2 ** 53), e - 53
        prod = x * mi
        r = (prod << ei if ei >= 0 else prod >> -ei) % (1 << 256)
        lines.append(("muldouble", 4, x, struct.unpack("<Q", struct.pack("<d", v))[0], r))
    with open("kernel_cases.txt", "w") as f:
        for op, n, *nums in lines:
            f.write("%s %d %s\n" % (op, n, " ".join(format(v, "x") for v in nums)))


if __name__ == "__main__":
    main()
