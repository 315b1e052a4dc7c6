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


def n_for(a):
    return 5 if a >> 320 == 0 else 8


def adds_back(a, b, n):
    """Whether long division of n-limb a by 4-limb b (Knuth's algorithm D,
    64-bit limbs, estimates from the top two limbs corrected by the third)
    adds the divisor back at some step."""
    mask = (1 << 64) - 1
    s = 64 - (b >> 192).bit_length()
    v = [((b << s) >> (64 * i)) & mask for i in range(4)]
    u = [((a << s) >> (64 * i)) & mask for i in range(n + 1)]
    rn = max((i + 1 for i in range(n) if (a >> (64 * i)) & mask), default=0)
    for j in range(rn - 4, -1, -1):
        num = (u[j + 4] << 64) | u[j + 3]
        qhat, rhat = min(num // v[3], mask), num - min(num // v[3], mask) * v[3]
        while rhat <= mask and qhat * v[2] > ((rhat << 64) | u[j + 2]):
            qhat, rhat = qhat - 1, rhat + v[3]
        cur = sum(u[j + i] << (64 * i) for i in range(5)) - qhat * (b << s)
        if cur < 0:
            return True
        u[j:j + 5] = [(cur >> (64 * i)) & mask for i in range(5)]
    return False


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
    # Remainders of 5 and 8 limbs by 4-limb divisors (the shapes of ADDMOD
    # and MULMOD), random and built so that a quotient estimate is one too
    # large and the divisor is added back (kept only when it is).
    for _ in range(60):
        n = rng.choice([5, 8])
        a, b = rng.randrange(1 << (64 * n)), rng.randrange(1 << 192, 1 << 256)
        lines.append(("kdiv%d" % n, a, b, a // b, a % b))
    while sum(op == "kdiv-addback" for op, *_ in lines) < 40:
        n, k, s = rng.choice([5, 8]), rng.randrange(4), rng.randrange(64)
        top = rng.randrange(1 << 127, 1 << 128)
        q = rng.randrange(1, 1 << 64)
        b = ((top << 128) | ((1 << 128) - 1)) >> s
        a = ((((((q + 1) * top) << 128) | rng.randrange(1 << 64)) << (64 * k)) | rng.randrange(1 << (64 * k))) >> s
        if a >> (64 * n) or not adds_back(a, b, n):
            continue
        lines.append(("kdiv-addback", a, b, a // b, a % b))
    lines = [("kdiv%d" % n_for(nums[0]), *nums) if op == "kdiv-addback" else (op, *nums) for op, *nums in lines]
    with open("word_cases.txt", "w") as f:
        for op, *nums in lines:
            f.write(op + " " + " ".join(format(n, "x") for n in nums) + "\n")


if __name__ == "__main__":
    main()
