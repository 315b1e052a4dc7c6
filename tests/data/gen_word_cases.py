"""Generates word_cases.txt: 256-bit word operations with results computed by
Python's integers, the oracle of the C++ word tests. Run once; the output is
checked in. Each line: op a b [c] expected, numbers in hex without prefix."""
import random

M = 1 << 256
rng = random.Random(20261216)


def operand():
    kind = rng.randrange(10)
    if kind == 0:
        return rng.randrange(1 << 64)
    if kind == 1:
        return (1 << rng.randrange(256)) + rng.choice([-1, 0, 1])
    if kind == 2:
        return rng.choice([0, 1, 2, M - 1, M - 2, 1 << 255, (1 << 255) - 1, (1 << 255) + 1,
                           (1 << 64) - 1, 1 << 64, (1 << 128) - 1, 1 << 128, (1 << 192) - 1])
    if kind == 3:
        return rng.randrange(1 << rng.choice([64, 128, 192]))
    if kind == 4:
        return M - 1 - rng.randrange(1 << 64)
    return rng.randrange(M)


def signed(x):
    return x - M if x >> 255 else x


def unsigned(x):
    return x % M


def sdiv(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    q = abs(sa) // abs(sb)
    return unsigned(q if (sa < 0) == (sb < 0) else -q)


def smod(a, b):
    if b == 0:
        return 0
    sa, sb = signed(a), signed(b)
    r = abs(sa) % abs(sb)
    return unsigned(-r if sa < 0 else r)


def sar(a, s):
    return unsigned(signed(a) >> s)


def main():
    lines = []
    for _ in range(400):
        a, b, c = operand(), operand(), operand()
        lines.append(("add", a, b, (a + b) % M))
        lines.append(("sub", a, b, (a - b) % M))
        lines.append(("mul", a, b, (a * b) % M))
        lines.append(("div", a, b, a // b if b else 0))
        lines.append(("mod", a, b, a % b if b else 0))
        lines.append(("sdiv", a, b, sdiv(a, b)))
        lines.append(("smod", a, b, smod(a, b)))
        lines.append(("addmod", a, b, c, (a + b) % c if c else 0))
        lines.append(("mulmod", a, b, c, (a * b) % c if c else 0))
        s = rng.choice([0, 1, 8, 63, 64, 65, 127, 128, 200, 255, rng.randrange(256)])
        lines.append(("shl", a, s, (a << s) % M))
        lines.append(("shr", a, s, a >> s))
        lines.append(("sar", a, s, sar(a, s)))
        e = rng.choice([0, 1, 2, 255, 256, rng.randrange(1 << 16), operand()])
        lines.append(("pow", a, e, pow(a, e, M)))
        lines.append(("lt", a, b, int(a < b)))
    # 256-by-64-bit and 256-by-128-bit divisions exercise the short paths.
    for _ in range(100):
        a, b = rng.randrange(M), rng.randrange(1, 1 << rng.choice([64, 128]))
        lines.append(("div", a, b, a // b))
        lines.append(("mod", a, b, a % b))
    # Kernel division over 5, 8 and 16 limbs (dividend and divisor of random
    # lengths), and the unequal-length add and subtract kernels.
    for _ in range(150):
        n = rng.choice([5, 8, 16])
        a = rng.randrange(1 << (64 * rng.randrange(1, n + 1)))
        b = rng.randrange(1, 1 << (64 * rng.randrange(1, n + 1)))
        lines.append(("kdiv%d" % n, a, b, a // b, a % b))
    for _ in range(60):
        na, nb, nout = rng.randrange(1, 6), rng.randrange(1, 6), rng.randrange(1, 7)
        a, b = rng.randrange(1 << (64 * na)), rng.randrange(1 << (64 * nb))
        if rng.randrange(2):
            a = (1 << (64 * na)) - 1
        mod = 1 << (64 * nout)
        lines.append(("kadd%d%d%d" % (na, nb, nout), a, b, (a + b) % mod))
        lines.append(("ksub%d%d%d" % (na, nb, nout), a, b, (a - b) % mod))
    with open("word_cases.txt", "w") as f:
        for op, *nums in lines:
            f.write(op + " " + " ".join(format(n, "x") for n in nums) + "\n")


if __name__ == "__main__":
    main()
