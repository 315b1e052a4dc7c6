/*
 * Stack-only handlers for arithmetic, comparison, bit and shift instructions. Each reads its
 * operands from m.sp[-1] (the top) downward, writes the result into the deepest slot it consumed
 * and lowers m.sp by one less than the operand count. binary and compare hold that pattern for two
 * operands, and divide adds a 64-bit fast path. Only EXP charges gas beyond the base, by the
 * exponent's byte length.
 */
#pragma once
// Arithmetic, comparison and bit instructions: pure stack work.
#include "evm/instructions/machine.h"

namespace qevm::interp {

// m.sp points one past the top, so f gets the top item as its first argument, and SUB computes top
// minus second. The result overwrites the second slot and the decrement drops the top.
template <class M, class F>
[[gnu::always_inline]] inline Status binary(M& m, F f) {
    copyWord(m.sp[-2], f(m.sp[-1], m.sp[-2]));
    --m.sp;
    return Status::Continue;
}

// DIV and MOD with both operands in 64 bits (common in hashing code): one
// hardware division, written limb by limb.
template <bool Quotient, class M>
[[gnu::always_inline]] inline Status divide(M& m) {
    const Word& a = m.sp[-1];
    Word& d = m.sp[-2];
    // With both operands below 2^64, one hardware division suffices; y == 0 gives 0, as the EVM
    // defines division and modulo by zero.
    if (d.fitsU64() && a.fitsU64()) {
        const uint64_t x = a.low64(), y = d.low64();
        setSmall(d, y == 0 ? 0 : Quotient ? x / y : x % y);
    } else {
        copyWord(d, Quotient ? a / d : a % d);
    }
    --m.sp;
    return Status::Continue;
}

QEVM_HANDLER(opAdd) { return binary(m, [](const Word& a, const Word& b) { return a + b; }); }
QEVM_HANDLER(opMul) { return binary(m, [](const Word& a, const Word& b) { return a * b; }); }
QEVM_HANDLER(opSub) { return binary(m, [](const Word& a, const Word& b) { return a - b; }); }
QEVM_HANDLER(opDiv) { return divide<true>(m); }
QEVM_HANDLER(opSdiv) { return binary(m, [](const Word& a, const Word& b) { return a.sdiv(b); }); }
QEVM_HANDLER(opMod) { return divide<false>(m); }
QEVM_HANDLER(opSmod) { return binary(m, [](const Word& a, const Word& b) { return a.smod(b); }); }
// Comparisons write their 0 or 1 limb by limb (see setSmall).
template <class M, class F>
[[gnu::always_inline]] inline Status compare(M& m, F f) {
    setSmall(m.sp[-2], f(m.sp[-1], m.sp[-2]) ? 1 : 0);
    --m.sp;
    return Status::Continue;
}

QEVM_HANDLER(opLt) { return compare(m, [](const Word& a, const Word& b) { return a < b; }); }
QEVM_HANDLER(opGt) { return compare(m, [](const Word& a, const Word& b) { return a > b; }); }
QEVM_HANDLER(opEq) { return compare(m, [](const Word& a, const Word& b) { return a == b; }); }
QEVM_HANDLER(opAnd) { return binary(m, [](const Word& a, const Word& b) { return a & b; }); }
QEVM_HANDLER(opOr) { return binary(m, [](const Word& a, const Word& b) { return a | b; }); }
QEVM_HANDLER(opXor) { return binary(m, [](const Word& a, const Word& b) { return a ^ b; }); }

inline bool signedLess(const Word& a, const Word& b) {
    // With differing signs, the negative one is less; with the same sign, two's complement order
    // matches unsigned order.
    const bool na = a.isNegative(), nb = b.isNegative();
    return na != nb ? na : a < b;
}
// CLZ (EIP-7939): the number of leading zero bits, 256 for zero.
QEVM_HANDLER(opClz) {
    Word& x = m.sp[-1];
    // Limb 3 is the most significant. For x = 1 the loop reaches limb 0 and gives 3 * 64 + 63 =
    // 255. Starting at 256 covers zero, where __builtin_clzll is undefined.
    uint64_t n = 256;
    for (int i = 3; i >= 0; --i)
        if (x.w[i]) {
            n = uint64_t(3 - i) * 64 + uint64_t(__builtin_clzll(x.w[i]));
            break;
        }
    setSmall(x, n);
    return Status::Continue;
}

QEVM_HANDLER(opSlt) { return compare(m, [](const Word& a, const Word& b) { return signedLess(a, b); }); }
QEVM_HANDLER(opSgt) { return compare(m, [](const Word& a, const Word& b) { return signedLess(b, a); }); }

QEVM_HANDLER(opAddmod) {
    copyWord(m.sp[-3], qevm::addmod(m.sp[-1], m.sp[-2], m.sp[-3]));
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opMulmod) {
    copyWord(m.sp[-3], qevm::mulmod(m.sp[-1], m.sp[-2], m.sp[-3]));
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opExp) {
    // The length is measured before the result overwrites the exponent's slot.
    const int expBytes = m.sp[-2].byteLength();
    copyWord(m.sp[-2], m.sp[-1].pow(m.sp[-2]));
    --m.sp;
    // EIP-160 (Spurious Dragon) raised the byte's price.
    constexpr uint32_t kByte = M::kEthereum && M::kRules < Rules::SpuriousDragon ? gas::eth::kExpByteFrontier : gas::kExpByte;
    m.charge(kByte * uint32_t(expBytes));
    return Status::Continue;
}

QEVM_HANDLER(opSignextend) {
    const Word& b = m.sp[-1];
    Word& x = m.sp[-2];
    // Indexes of 31 and above leave x as is, since the sign bit would be bit 255 or beyond. For b
    // = 0, bit is 7 and mask is 0xFF: a set bit 7 fills bits 8 and up with ones, otherwise they
    // are cleared.
    if (b.fitsU64() && b.low64() < 31) {
        const unsigned bit = unsigned(b.low64()) * 8 + 7;
        const Word mask = (Word(1) << (bit + 1)) - Word(1);
        copyWord(x, ((x >> bit).w[0] & 1) ? (x | ~mask) : (x & mask));
    }
    --m.sp;
    return Status::Continue;
}

QEVM_HANDLER(opIszero) {
    setSmall(m.sp[-1], m.sp[-1].isZero() ? 1 : 0);
    return Status::Continue;
}

QEVM_HANDLER(opNot) {
    copyWord(m.sp[-1], ~m.sp[-1]);
    return Status::Continue;
}

QEVM_HANDLER(opByte) {
    return binary(m, [](const Word& i, const Word& x) {
        // Index 0 is the most significant byte, hence 31 - i; any index of 32 or more, including
        // one that does not fit in 64 bits, gives 0.
        return i.fitsU64() && i.low64() < 32 ? Word(x.bytes()[31 - i.low64()]) : Word();
    });
}

QEVM_HANDLER(opShl) {
    return binary(m, [](const Word& s, const Word& x) {
        // fitsU64 is tested first, so a huge shift with high limbs set is not judged by its low 64
        // bits alone; shifts of 256 or more give 0.
        return s.fitsU64() && s.low64() < 256 ? x << unsigned(s.low64()) : Word();
    });
}

QEVM_HANDLER(opShr) {
    return binary(m, [](const Word& s, const Word& x) {
        return s.fitsU64() && s.low64() < 256 ? x >> unsigned(s.low64()) : Word();
    });
}

QEVM_HANDLER(opSar) {
    return binary(m, [](const Word& s, const Word& x) {
        if (s.fitsU64() && s.low64() < 256) return x.sar(int(s.low64() & 0xff));
        // Shifts of 256 or more leave only the sign: all ones for a negative value, zero
        // otherwise.
        return x.isNegative() ? Word(-1) : Word();
    });
}

}  // namespace qevm::interp
