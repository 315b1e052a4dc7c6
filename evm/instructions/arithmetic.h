#pragma once
// Arithmetic, comparison and bit instructions: pure stack work.
#include "evm/instructions/machine.h"

namespace qevm::interp {

template <class F>
[[gnu::always_inline]] inline Status binary(Machine& m, uint32_t base, F f) {
    m.sp[-2] = f(m.sp[-1], m.sp[-2]);
    --m.sp;
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opAdd) { return binary(m, base, [](const Word& a, const Word& b) { return a + b; }); }
QEVM_HANDLER(opMul) { return binary(m, base, [](const Word& a, const Word& b) { return a * b; }); }
QEVM_HANDLER(opSub) { return binary(m, base, [](const Word& a, const Word& b) { return a - b; }); }
QEVM_HANDLER(opDiv) { return binary(m, base, [](const Word& a, const Word& b) { return a / b; }); }
QEVM_HANDLER(opSdiv) { return binary(m, base, [](const Word& a, const Word& b) { return a.sdiv(b); }); }
QEVM_HANDLER(opMod) { return binary(m, base, [](const Word& a, const Word& b) { return a % b; }); }
QEVM_HANDLER(opSmod) { return binary(m, base, [](const Word& a, const Word& b) { return a.smod(b); }); }
QEVM_HANDLER(opLt) { return binary(m, base, [](const Word& a, const Word& b) { return Word(a < b ? 1 : 0); }); }
QEVM_HANDLER(opGt) { return binary(m, base, [](const Word& a, const Word& b) { return Word(a > b ? 1 : 0); }); }
QEVM_HANDLER(opEq) { return binary(m, base, [](const Word& a, const Word& b) { return Word(a == b ? 1 : 0); }); }
QEVM_HANDLER(opAnd) { return binary(m, base, [](const Word& a, const Word& b) { return a & b; }); }
QEVM_HANDLER(opOr) { return binary(m, base, [](const Word& a, const Word& b) { return a | b; }); }
QEVM_HANDLER(opXor) { return binary(m, base, [](const Word& a, const Word& b) { return a ^ b; }); }

inline bool signedLess(const Word& a, const Word& b) {
    const bool na = a.isNegative(), nb = b.isNegative();
    return na != nb ? na : a < b;
}
QEVM_HANDLER(opSlt) { return binary(m, base, [](const Word& a, const Word& b) { return Word(signedLess(a, b) ? 1 : 0); }); }
QEVM_HANDLER(opSgt) { return binary(m, base, [](const Word& a, const Word& b) { return Word(signedLess(b, a) ? 1 : 0); }); }

QEVM_HANDLER(opAddmod) {
    m.sp[-3] = qevm::addmod(m.sp[-1], m.sp[-2], m.sp[-3]);
    m.sp -= 2;
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opMulmod) {
    m.sp[-3] = qevm::mulmod(m.sp[-1], m.sp[-2], m.sp[-3]);
    m.sp -= 2;
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opExp) {
    const int expBytes = m.sp[-2].byteLength();
    m.sp[-2] = m.sp[-1].pow(m.sp[-2]);
    --m.sp;
    m.charge(base + gas::kExpByte * uint32_t(expBytes));
    return Status::Continue;
}

QEVM_HANDLER(opSignextend) {
    const Word& b = m.sp[-1];
    Word& x = m.sp[-2];
    if (b.fitsU64() && b.low64() < 31) {
        const unsigned bit = unsigned(b.low64()) * 8 + 7;
        const Word mask = (Word(1) << (bit + 1)) - Word(1);
        x = ((x >> bit).w[0] & 1) ? (x | ~mask) : (x & mask);
    }
    --m.sp;
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opIszero) {
    m.sp[-1] = Word(m.sp[-1].isZero() ? 1 : 0);
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opNot) {
    m.sp[-1] = ~m.sp[-1];
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opByte) {
    return binary(m, base, [](const Word& i, const Word& x) {
        return i.fitsU64() && i.low64() < 32 ? Word(x.bytes()[31 - i.low64()]) : Word();
    });
}

QEVM_HANDLER(opShl) {
    return binary(m, base, [](const Word& s, const Word& x) {
        return s.fitsU64() && s.low64() < 256 ? x << unsigned(s.low64()) : Word();
    });
}

QEVM_HANDLER(opShr) {
    return binary(m, base, [](const Word& s, const Word& x) {
        return s.fitsU64() && s.low64() < 256 ? x >> unsigned(s.low64()) : Word();
    });
}

QEVM_HANDLER(opSar) {
    return binary(m, base, [](const Word& s, const Word& x) {
        if (s.fitsU64() && s.low64() < 256) return x.sar(int(s.low64() & 0xff));
        return x.isNegative() ? Word(-1) : Word();
    });
}

}  // namespace qevm::interp
