#pragma once
// Stack, memory and data instructions: PUSH, DUP, SWAP, POP, memory loads
// and stores, hashing, and the copies from calldata, code and return data.
#include "crypto/keccak.h"
#include "evm/instructions.h"
#include "evm/instructions/machine.h"

namespace qevm::interp {

// Big-endian word from up to 32 bytes at src, zero-padded on the right.
inline Word loadPadded(const unsigned char* src, size_t available) {
    unsigned char buf[32] = {};
    std::memcpy(buf, src, available < 32 ? available : 32);
    return loadBE(buf);
}

// Copy rule: [dest, dest + size) filled from src[offset...], zeros past its end.
inline FrameResult copyToMemory(EVMSimulationContext& ctx, const Word& dest, const Word& offset, const Word& size,
                                const unsigned char* src, size_t srcLen) {
    unsigned char* out = ctx.getMemoryStartingAt(dest, size);
    if (!out) return frameFailure(qevm::Status::OutOfGas);
    const uint64_t n = size.low64();  // bounded by the memory limit now
    if (n == 0) return FrameResult();
    ctx.charge(gas::kCopyWord * words(n));
    uint64_t copied = 0;
    if (offset.fitsU64() && offset.low64() < srcLen) {
        const uint64_t off = offset.low64();
        copied = srcLen - off < n ? srcLen - off : n;
        std::memcpy(out, src + off, copied);
    }
    std::memset(out + copied, 0, n - copied);
    return FrameResult();
}

// Rarely hot instructions with large locals live out of line, which keeps
// the loop's own stack frame small for deeply nested calls.
// Ethereum's rules add a charge per word hashed.
template <bool PerWord>
[[gnu::noinline]] inline bool keccakOf(EVMSimulationContext& ctx, Word* sp) {
    const unsigned char* p = ctx.getMemoryStartingAt(sp[-1], sp[-2]);
    if (!p) return false;
    const uint64_t length = sp[-2].low64();
    HashMemo* memo = length == 32 || length == HashMemo::kMaxInput ? &ctx.journal().hashes : nullptr;
    if (const Word* known = memo ? memo->find(p, length) : nullptr) {
        sp[-2] = *known;
    } else {
        unsigned char digest[32];
        keccack_256(digest, 32, p, length);
        sp[-2] = loadBE(digest);
        if (memo) memo->add(p, length, sp[-2]);
    }
    if (PerWord) ctx.charge(gas::eth::kKeccakWord * words(length));
    return true;
}

// Under Ethereum's rules EXTCODECOPY prices its account access itself (with
// AccessLists, from Berlin on) and RETURNDATACOPY fails on a range past the
// return data.
template <bool Ethereum, bool AccessLists>
[[gnu::noinline]] inline FrameResult copyFor(EVMSimulationContext& ctx, uint8_t op, Word* sp, size_t codeLen) {
    if (op == +Opcode::EXTCODECOPY) {
        const LongKey<160> a = toAddress(sp[-1]);
        const Word dest = sp[-2], offset = sp[-3], size = sp[-4];
        Bytes c;
        if (Ethereum) {
            ctx.journal().note(StateAccess::Account, a);
            if (AccessLists && !ctx.warmAccount(a)) ctx.charge(gas::eth::kColdAccountExtra);
            c = ctx.codeOf(a);
        } else {
            c = ctx.getContractCode(a);
        }
        return copyToMemory(ctx, dest, offset, size, c.data(), c.size());
    }
    const Word dest = sp[-1], offset = sp[-2], size = sp[-3];
    if (Ethereum && op == +Opcode::RETURNDATACOPY) {
        const Word end = offset + size;
        if (end < offset || end > Word(uint64_t(ctx.returnData.size())))
            return frameFailure(qevm::Status::ReturnDataOutOfBounds);
    }
    const Bytes& src = op == +Opcode::CALLDATACOPY ? ctx.calldata : op == +Opcode::CODECOPY ? ctx.code : ctx.returnData;
    return copyToMemory(ctx, dest, offset, size, src.data(), op == +Opcode::CODECOPY ? codeLen : src.size());
}

[[gnu::noinline]] inline bool mcopy(EVMSimulationContext& ctx, Word* sp) {
    const Word dest = sp[-1], src = sp[-2], size = sp[-3];
    if (dest < src && !ctx.expandMemory(src, size)) return false;
    unsigned char* out = ctx.getMemoryStartingAt(dest, size);
    if (!out) return false;
    const uint64_t n = size.low64();
    if (n == 0) return true;
    ctx.charge(gas::kCopyWord * words(n));
    // Source bytes past the memory size read as zero; memmove handles
    // overlapping ranges.
    const uint64_t memSize = uint64_t(ctx.memory.size());
    const uint64_t s = src.fitsU64() ? src.low64() : memSize;
    const uint64_t avail = s < memSize ? (memSize - s < n ? memSize - s : n) : 0;
    if (avail) std::memmove(out, ctx.memory.data() + s, avail);
    if (avail < n) std::memset(out + avail, 0, n - avail);
    return true;
}

// kPushMask[n]: the low 8n bits set.
inline const struct PushMasks {
    Word m[33];
    PushMasks() {
        for (int n = 0; n < 32; ++n) m[n] = (Word(1) << (8 * n)) - Word(1);
        m[32] = Word(-1);
    }
    const Word& operator[](unsigned n) const { return m[n]; }
} kPushMask;

QEVM_HANDLER(opPush0) {
    pushSmall(m, 0);
    return Status::Continue;
}

// The code is padded, so the N bytes can always be read: past the end they
// are zeros, which is what a PUSH cut off by the end of the code pushes.
QEVM_HANDLER_N(opPush) {
    if constexpr (N <= 8) {
        uint64_t v;
        std::memcpy(&v, m.ip, 8);
        pushSmall(m, __builtin_bswap64(v) >> (64 - 8 * N));
    } else if constexpr (N == 32) {
        copyWord(*m.sp++, loadBE(m.ip));
    } else {
        // The 32 bytes ending with the last pushed byte, masked to N bytes;
        // near the start of the code those would begin before it.
        if (m.ip + N >= m.code + 32) {
            copyWord(*m.sp++, loadBE(m.ip + N - 32) & kPushMask[N]);
        } else {
            unsigned char buf[32] = {};
            std::memcpy(buf + 32 - N, m.ip, N);
            copyWord(*m.sp++, loadBE(buf));
        }
    }
    m.ip += N;
    return Status::Continue;
}

QEVM_HANDLER_N(opDup) {
    copyWord(*m.sp, m.sp[-int(N)]);
    ++m.sp;
    return Status::Continue;
}

QEVM_HANDLER_N(opSwap) {
    swapWords(m.sp[-1], m.sp[-1 - int(N)]);
    return Status::Continue;
}

QEVM_HANDLER(opPop) {
    --m.sp;
    return Status::Continue;
}

// The Width bytes of memory at the top-of-stack offset, grown and charged
// when needed. An offset below the bound (a program bumping its free
// pointer) grows here, by the context's own growMemoryTo; the rest goes to
// expandMemory.
template <unsigned Width, class M>
[[gnu::always_inline]] inline unsigned char* memoryAt(M& m, const Word& off) {
    auto& memory = m.ctx.memory;
    const uint64_t msz = uint64_t(memory.size());
    if (off.fitsU64()) {
        const uint64_t o = off.low64();
        if (msz >= Width && o <= msz - Width) return memory.data() + o;
        // Ethereum's memory grows by whole words.
        const uint64_t bound = m.ctx.environment->memoryLimit;
        const uint64_t e = M::kEthereum ? (o + Width + 31) & ~uint64_t(31) : o + Width;
        if (o < bound && e <= bound) return m.ctx.growMemoryTo(e) ? memory.data() + o : nullptr;
    }
    m.sync();
    return m.ctx.getMemoryStartingAt(off, Word(Width));
}

QEVM_HANDLER(opMload) {
    const unsigned char* p = memoryAt<32>(m, m.sp[-1]);
    if (!p) return Status::OutOfGas;
    copyWord(m.sp[-1], loadBE(p));
    return Status::Continue;
}

QEVM_HANDLER(opMstore) {
    unsigned char* p = memoryAt<32>(m, m.sp[-1]);
    if (!p) return Status::OutOfGas;
    storeBE(p, m.sp[-2]);
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opMstore8) {
    unsigned char* p = memoryAt<1>(m, m.sp[-1]);
    if (!p) return Status::OutOfGas;
    *p = uint8_t(m.sp[-2].w[0]);
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opMsize) {
    pushSmall(m, uint64_t(m.ctx.memory.size()));
    return Status::Continue;
}

QEVM_HANDLER(opMcopy) {
    m.sync();
    const bool copied = mcopy(m.ctx, m.sp);
    if (!copied) return Status::OutOfGas;
    m.sp -= 3;
    return Status::Continue;
}

QEVM_HANDLER(opKeccak256) {
    m.sync();
    const bool hashed = keccakOf<M::kEthereum>(m.ctx, m.sp);
    if (!hashed) return Status::OutOfGas;
    --m.sp;
    return Status::Continue;
}

QEVM_HANDLER(opCalldataload) {
    const Word& i = m.sp[-1];
    const Bytes& data = m.ctx.calldata;
    const size_t len = data.size();
    copyWord(m.sp[-1], (i.fitsU64() && i.low64() < len) ? loadPadded(data.data() + i.low64(), len - i.low64()) : Word());
    return Status::Continue;
}

QEVM_HANDLER(opCalldatasize) {
    pushSmall(m, uint64_t(m.ctx.calldata.size()));
    return Status::Continue;
}

QEVM_HANDLER(opCodesize) {
    pushSmall(m, uint64_t(m.codeLen));
    return Status::Continue;
}

QEVM_HANDLER(opReturndatasize) {
    pushSmall(m, uint64_t(m.ctx.returnData.size()));
    return Status::Continue;
}

// CALLDATACOPY, CODECOPY, EXTCODECOPY and RETURNDATACOPY.
QEVM_HANDLER(opCopy) {
    m.sync();
    const FrameResult r = copyFor<M::kEthereum, M::kAccessLists>(m.ctx, op, m.sp, m.codeLen);
    m.sp -= op == +Opcode::EXTCODECOPY ? 4 : 3;
    if (r.failure.failed()) return m.halt(r);
    return Status::Continue;
}

}  // namespace qevm::interp
