#include "evm/interpreter.h"

#include <cstring>

#include "crypto/keccak.h"
#include "evm/creation.h"

using qevm::chargeGas;
namespace gas = qevm::gas;

thread_local uint64_t qevm::executedInstructions = 0;
thread_local qevm::RunHost* qevm::runHost = nullptr;

namespace {

// ---------------------------------------------------------------- instruction traits
struct Traits {
    int8_t pops = 0;
    int8_t pushes = 0;
    bool defined = false;
    // Stack depths at which the instruction may run: [low, low + span].
    uint16_t low = 0xFFFF;
    uint16_t span = 0;
};

constexpr auto makeTraits() {
    struct Table {
        Traits t[256];
    } table{};
    auto def = [&](int op, int pops, int pushes) {
        table.t[op] = Traits{int8_t(pops), int8_t(pushes), true, uint16_t(pops),
                             uint16_t(qevm::kStackLimit - pushes)};
    };
    def(0x00, 0, 0);
    for (int op : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B}) def(op, 2, 1);
    def(0x08, 3, 1);
    def(0x09, 3, 1);
    for (int op = 0x10; op <= 0x14; ++op) def(op, 2, 1);
    def(0x15, 1, 1);
    for (int op = 0x16; op <= 0x18; ++op) def(op, 2, 1);
    def(0x19, 1, 1);
    for (int op = 0x1A; op <= 0x1D; ++op) def(op, 2, 1);
    def(0x20, 2, 1);
    def(0x30, 0, 1);
    def(0x31, 1, 1);
    for (int op : {0x32, 0x33, 0x34}) def(op, 0, 1);
    def(0x35, 1, 1);
    def(0x36, 0, 1);
    def(0x37, 3, 0);
    def(0x38, 0, 1);
    def(0x39, 3, 0);
    def(0x3A, 0, 1);
    def(0x3B, 1, 1);
    def(0x3C, 4, 0);
    def(0x3D, 0, 1);
    def(0x3E, 3, 0);
    for (int op : {0x3F, 0x40, 0x49, 0x4A, 0xF0, 0xF5, 0xFF}) def(op, 0, 0);  // not implemented
    for (int op = 0x41; op <= 0x48; ++op) def(op, 0, 1);
    def(0x50, 1, 0);
    def(0x51, 1, 1);
    def(0x52, 2, 0);
    def(0x53, 2, 0);
    def(0x54, 1, 1);
    def(0x55, 2, 0);
    def(0x56, 1, 0);
    def(0x57, 2, 0);
    for (int op : {0x58, 0x59, 0x5A}) def(op, 0, 1);
    def(0x5B, 0, 0);
    def(0x5C, 1, 1);
    def(0x5D, 2, 0);
    def(0x5E, 3, 0);
    for (int op = 0x5F; op <= 0x7F; ++op) def(op, 0, 1);
    for (int n = 1; n <= 16; ++n) def(0x7F + n, n, n + 1);
    for (int n = 1; n <= 16; ++n) def(0x8F + n, n + 1, n + 1);
    for (int n = 0; n <= 4; ++n) def(0xA0 + n, n + 2, 0);
    def(0xF1, 7, 1);
    def(0xF2, 7, 1);
    def(0xF3, 2, 0);
    def(0xF4, 6, 1);
    def(0xFA, 6, 1);
    def(0xFD, 2, 0);
    def(0xFE, 0, 0);
    return table;
}
constexpr auto kTraits = makeTraits();

// ---------------------------------------------------------------- helpers
inline Word loadBE(const unsigned char* p) {
    Word w;
    for (int i = 0; i < 4; ++i) {
        uint64_t v;
        std::memcpy(&v, p + 8 * (3 - i), 8);
        w.w[i] = __builtin_bswap64(v);
    }
    return w;
}

inline void storeBE(unsigned char* p, const Word& w) {
    for (int i = 0; i < 4; ++i) {
        uint64_t v = __builtin_bswap64(w.w[i]);
        std::memcpy(p + 8 * (3 - i), &v, 8);
    }
}

// Big-endian word from up to 32 bytes at src, zero-padded on the right.
inline Word loadPadded(const unsigned char* src, size_t available) {
    unsigned char buf[32] = {};
    std::memcpy(buf, src, available < 32 ? available : 32);
    return loadBE(buf);
}

inline Word fromAddress(const LongKey<160>& a) { return Word(a, false); }
inline LongKey<160> toAddress(const Word& w) {
    LongKey<160> a;
    std::memcpy(a.bytes(), w.bytes(), 20);
    return a;
}

inline FrameResult fail(const char* message) {
    FrameResult r;
    r.success = false;
    r.message = message;
    return r;
}

constexpr const char* kOutOfGas = "Out of gas";
constexpr const char* kStaticChange = "State change in STATICCALL";

inline uint64_t words(uint64_t bytes) { return (bytes + 31) / 32; }

// Copy rule: [dest, dest + size) filled from src[offset...], zeros past its end.
FrameResult copyToMemory(EVMSimulationContext& ctx, const Word& dest, const Word& offset, const Word& size,
                         const unsigned char* src, size_t srcLen) {
    unsigned char* out = ctx.getMemoryStartingAt(dest, size);
    if (!out) return fail(kOutOfGas);
    const uint64_t n = size.low64();  // bounded by the memory limit now
    if (n == 0) return FrameResult();
    chargeGas(ctx.gasUsed, gas::kCopyWord * words(n));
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
[[gnu::noinline]] bool opKeccak(EVMSimulationContext& ctx, Word* sp) {
    const unsigned char* p = ctx.getMemoryStartingAt(sp[-1], sp[-2]);
    if (!p) return false;
    unsigned char digest[32];
    keccack_256(digest, 32, p, sp[-2].low64());
    sp[-2] = loadBE(digest);
    chargeGas(ctx.gasUsed, gas::kKeccak);
    return true;
}

[[gnu::noinline]] FrameResult opCopy(EVMSimulationContext& ctx, uint8_t op, Word* sp, size_t codeLen) {
    if (op == 0x3C) {  // EXTCODECOPY
        const LongKey<160> a = toAddress(sp[-1]);
        const Word dest = sp[-2], offset = sp[-3], size = sp[-4];
        chargeGas(ctx.gasUsed, gas::kWarmAccess);
        const Bytes c = ctx.getContractCode(a);
        return copyToMemory(ctx, dest, offset, size, c.data(), c.size());
    }
    const Word dest = sp[-1], offset = sp[-2], size = sp[-3];
    chargeGas(ctx.gasUsed, gas::kVeryLow);
    const Bytes& src = op == 0x37 ? ctx.calldata : op == 0x39 ? ctx.code : ctx.returnData;
    return copyToMemory(ctx, dest, offset, size, src.data(), op == 0x39 ? codeLen : src.size());
}

[[gnu::noinline]] bool opMcopy(EVMSimulationContext& ctx, Word* sp) {
    const Word dest = sp[-1], src = sp[-2], size = sp[-3];
    chargeGas(ctx.gasUsed, gas::kVeryLow);
    if (dest < src && !ctx.expandMemory(src, size)) return false;
    unsigned char* out = ctx.getMemoryStartingAt(dest, size);
    if (!out) return false;
    const uint64_t n = size.low64();
    if (n == 0) return true;
    chargeGas(ctx.gasUsed, gas::kCopyWord * words(n));
    // Source bytes past the memory size read as zero; memmove handles
    // overlapping ranges.
    const uint64_t memSize = uint64_t(ctx.memory.size());
    const uint64_t s = src.fitsU64() ? src.low64() : memSize;
    const uint64_t avail = s < memSize ? (memSize - s < n ? memSize - s : n) : 0;
    if (avail) std::memmove(out, ctx.memory.data() + s, avail);
    if (avail < n) std::memset(out + avail, 0, n - avail);
    return true;
}

// Pops offset, size and n topics; false when the range cannot be provided.
[[gnu::noinline]] bool opLog(EVMSimulationContext& ctx, Word* sp, unsigned n) {
    const Word offset = sp[-1], size = sp[-2];
    const unsigned char* p = ctx.getMemoryStartingAt(offset, size);
    if (!p) return false;
    const uint64_t len = size.low64();
    const bool traced = qevm::tracesLogs(ctx.tracer);
    if (traced || ctx.run) {
        event_trace_t log;
        for (unsigned i = 0; i < n; ++i) log.topics[i] = sp[-3 - int(i)];
        log.src = ctx.address;
        log.data = Bytes(p, len);
        log.num_topics = n;
        if (ctx.run) ctx.run->addLog(ctx.frame, log);
        if (traced) {
            ctx.stack.setCount(int(sp - ctx.stack.data()) - 2 - int(n));
            ctx.tracer->on_event_log(ctx, log);
        }
    }
    chargeGas(ctx.gasUsed, uint64_t(gas::kLog) + gas::kLogTopic * n + gas::kLogByte * len);
    return true;
}

[[gnu::noinline]] FrameResult opRevert(EVMSimulationContext& ctx, Word* sp) {
    const Word offset = sp[-1], size = sp[-2];
    FrameResult result = fail("Reverted");
    const Word limit(uint64_t(gas::kRevertEchoThreshold));
    if (offset <= limit && size <= limit) {
        const unsigned char* p = ctx.getMemoryStartingAt(offset, size);
        if (!p) return fail(kOutOfGas);
        result.data = p;
        result.length = uint32_t(size.low64());
    } else {
        storeBE(ctx.revertBuffer, offset);
        storeBE(ctx.revertBuffer + 32, size);
        result.data = ctx.revertBuffer;
        result.length = 64;
    }
    return result;
}

// kPushMask[n]: the low 8n bits set.
const struct PushMasks {
    Word m[33];
    PushMasks() {
        for (int n = 0; n < 32; ++n) m[n] = (Word(1) << (8 * n)) - Word(1);
        m[32] = Word(-1);
    }
    const Word& operator[](unsigned n) const { return m[n]; }
} kPushMask;

[[gnu::noinline]] Word opPush(const unsigned char* code, size_t codeLen, uint32_t pc, unsigned n) {
    unsigned char buf[32] = {};
    const size_t avail = pc < codeLen ? (codeLen - pc < n ? codeLen - pc : n) : 0;
    std::memcpy(buf + 32 - n, code + pc, avail);
    return loadBE(buf);
}

}  // namespace

// ---------------------------------------------------------------- the instruction loop
namespace {

// The failure of the loop's own gas test: the text of kOutOfGas at an address
// of its own, so that runFrame can tell a checkpoint from other failures.
constexpr char kLimitReached[] = "Out of gas";

[[gnu::noinline]] uint32_t gasTestLimit(const EVMSimulationContext& ctx) {
    const uint32_t limit = ctx.environment->gasLimit;
    if (qevm::runHost && ctx.gasUsed + qevm::kWatchGas < limit) return uint32_t(ctx.gasUsed + qevm::kWatchGas);
    return limit;
}

template <bool Single>
FrameResult runLoop(EVMSimulationContext& ctx, const unsigned char* code, size_t codeLen) {
    Word* const base = ctx.stack.data();
    Word* sp = base + ctx.stack.size();
    uint32_t pc = ctx.pc;
    // The gas test between instructions also paces the host's checks: with a
    // host, the loop stops at checkpoints every kWatchGas short of the frame's
    // limit (an endless loop spends gas, so it reaches them) and runFrame
    // resumes it after the host's check. Without a host nothing changes.
    const uint32_t gasLimit = gasTestLimit(ctx);
    // The gas counter lives in a register; it is written back (saturated)
    // before anything outside the loop can see it and read again after.
    uint64_t gas = ctx.gasUsed;
    uint64_t executed = 0;
    FrameResult result;

#define SYNC() \
    (ctx.pc = pc, ctx.stack.setCount(int(sp - base)), ctx.gasUsed = gas > qevm::kGasMax ? qevm::kGasMax : uint32_t(gas))
#define IN() (gas = ctx.gasUsed)
#define RELOAD() (sp = base + ctx.stack.size())
#define HALT(r)              \
    do {                     \
        result = (r);        \
        goto done;           \
    } while (0)
#define CHARGE(n) (gas += (n))

    for (;;) {
        if (pc >= codeLen) {
            result.data = ctx.memory.data();
            goto done;
        }
        {
            const uint8_t op = code[pc++];
            ++executed;
            const Traits& t = kTraits.t[op];
            const unsigned depth = unsigned(sp - base);
            if (__builtin_expect(depth - t.low > t.span, 0)) {
                if (!t.defined) HALT(fail("Invalid opcode"));
                HALT(fail(depth < unsigned(t.pops) ? "Stack Underflow" : "Stack Overflow"));
            }

            switch (op) {
                case 0x00:  // STOP
                    result.data = ctx.memory.data();
                    goto done;
                case 0x01:
                    sp[-2] = sp[-1] + sp[-2];
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x02:
                    sp[-2] = sp[-1] * sp[-2];
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                case 0x03:
                    sp[-2] = sp[-1] - sp[-2];
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x04:
                    sp[-2] = sp[-1] / sp[-2];
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                case 0x05:
                    sp[-2] = sp[-1].sdiv(sp[-2]);
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                case 0x06:
                    sp[-2] = sp[-1] % sp[-2];
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                case 0x07:
                    sp[-2] = sp[-1].smod(sp[-2]);
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                case 0x08:
                    sp[-3] = qevm::addmod(sp[-1], sp[-2], sp[-3]);
                    sp -= 2;
                    CHARGE(gas::kMid);
                    break;
                case 0x09:
                    sp[-3] = qevm::mulmod(sp[-1], sp[-2], sp[-3]);
                    sp -= 2;
                    CHARGE(gas::kMid);
                    break;
                case 0x0A: {  // EXP
                    const int expBytes = sp[-2].byteLength();
                    sp[-2] = sp[-1].pow(sp[-2]);
                    --sp;
                    CHARGE(gas::kHigh + gas::kExpByte * uint32_t(expBytes));
                    break;
                }
                case 0x0B: {  // SIGNEXTEND
                    const Word& b = sp[-1];
                    Word& x = sp[-2];
                    if (b.fitsU64() && b.low64() < 31) {
                        const unsigned bit = unsigned(b.low64()) * 8 + 7;
                        const Word mask = (Word(1) << (bit + 1)) - Word(1);
                        x = ((x >> bit).w[0] & 1) ? (x | ~mask) : (x & mask);
                    }
                    --sp;
                    CHARGE(gas::kLow);
                    break;
                }
                case 0x10:
                    sp[-2] = Word(sp[-1] < sp[-2] ? 1 : 0);
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x11:
                    sp[-2] = Word(sp[-1] > sp[-2] ? 1 : 0);
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x12:
                case 0x13: {  // SLT, SGT
                    const Word& a = sp[-1];
                    const Word& b = sp[-2];
                    const bool na = a.isNegative(), nb = b.isNegative();
                    bool lt = na != nb ? na : a < b;
                    bool gt = na != nb ? nb : a > b;
                    sp[-2] = Word((op == 0x12 ? lt : gt) ? 1 : 0);
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                }
                case 0x14:
                    sp[-2] = Word(sp[-1] == sp[-2] ? 1 : 0);
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x15:
                    sp[-1] = Word(sp[-1].isZero() ? 1 : 0);
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x16:
                    sp[-2] = sp[-1] & sp[-2];
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x17:
                    sp[-2] = sp[-1] | sp[-2];
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x18:
                    sp[-2] = sp[-1] ^ sp[-2];
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x19:
                    sp[-1] = ~sp[-1];
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x1A: {  // BYTE
                    const Word& i = sp[-1];
                    Word& x = sp[-2];
                    if (i.fitsU64() && i.low64() < 32)
                        x = Word(x.bytes()[31 - i.low64()]);
                    else
                        x = Word();
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                }
                case 0x1B:  // SHL
                    sp[-2] = (sp[-1].fitsU64() && sp[-1].low64() < 256) ? sp[-2] << unsigned(sp[-1].low64()) : Word();
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x1C:  // SHR
                    sp[-2] = (sp[-1].fitsU64() && sp[-1].low64() < 256) ? sp[-2] >> unsigned(sp[-1].low64()) : Word();
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                case 0x1D: {  // SAR
                    const Word& s = sp[-1];
                    Word& x = sp[-2];
                    if (s.fitsU64() && s.low64() < 256)
                        x = x.sar(int(s.low64() & 0xff));
                    else
                        x = x.isNegative() ? Word(-1) : Word();
                    --sp;
                    CHARGE(gas::kVeryLow);
                    break;
                }
                case 0x20: {  // KECCAK256
                    SYNC();
                    const bool hashed = opKeccak(ctx, sp);
                    IN();
                    if (!hashed) HALT(fail(kOutOfGas));
                    --sp;
                    break;
                }
                case 0x30:
                    *sp++ = fromAddress(ctx.address);
                    CHARGE(gas::kBase);
                    break;
                case 0x31: {  // BALANCE
                    const LongKey<160> a = toAddress(sp[-1]);
                    CHARGE(gas::kWarmAccess);
                    if (!ctx.accessedAddresses.add(a)) CHARGE(gas::kColdAccount);
                    SYNC();
                    sp[-1] = ctx.getAccountInfo(a, 0).balance;
                    IN();
                    break;
                }
                case 0x32:
                    *sp++ = fromAddress(ctx.origin);
                    CHARGE(gas::kBase);
                    break;
                case 0x33:
                    *sp++ = fromAddress(ctx.caller);
                    CHARGE(gas::kBase);
                    break;
                case 0x34:
                    *sp++ = ctx.value;
                    CHARGE(gas::kBase);
                    break;
                case 0x35: {  // CALLDATALOAD
                    const Word& i = sp[-1];
                    const size_t len = ctx.calldata.size();
                    sp[-1] = (i.fitsU64() && i.low64() < len)
                                 ? loadPadded(ctx.calldata.data() + i.low64(), len - i.low64())
                                 : Word();
                    CHARGE(gas::kVeryLow);
                    break;
                }
                case 0x36:
                    *sp++ = Word(uint64_t(ctx.calldata.size()));
                    CHARGE(gas::kBase);
                    break;
                case 0x37:    // CALLDATACOPY
                case 0x39:    // CODECOPY
                case 0x3C:    // EXTCODECOPY
                case 0x3E: {  // RETURNDATACOPY
                    SYNC();
                    FrameResult r = opCopy(ctx, op, sp, codeLen);
                    IN();
                    sp -= op == 0x3C ? 4 : 3;
                    if (!r.success) HALT(r);
                    break;
                }
                case 0x38:
                    *sp++ = Word(uint64_t(codeLen));
                    CHARGE(gas::kBase);
                    break;
                case 0x3A:
                    *sp++ = Word(ctx.environment->gasPrice);
                    CHARGE(gas::kBase);
                    break;
                case 0x3B: {  // EXTCODESIZE
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    const Bytes c = ctx.getContractCode(toAddress(sp[-1]));
                    IN();
                    sp[-1] = Word(uint64_t(c.size()));
                    break;
                }
                case 0x3D:
                    *sp++ = Word(uint64_t(ctx.returnData.size()));
                    CHARGE(gas::kBase);
                    break;
                case 0x3F:
                    HALT(fail("Not implemented: EXTCODEHASH (0x3F)"));
                case 0x40:
                    HALT(fail("Not implemented: BLOCKHASH (0x40)"));
                case 0x41:
                    *sp++ = fromAddress(ctx.environment->block.coinbase);
                    CHARGE(gas::kBase);
                    break;
                case 0x42:
                    *sp++ = Word(ctx.environment->block.timestamp);
                    CHARGE(gas::kBase);
                    break;
                case 0x43:
                    *sp++ = Word(ctx.environment->block.number);
                    CHARGE(gas::kBase);
                    break;
                case 0x44:
                    *sp++ = ctx.environment->block.randao;
                    CHARGE(gas::kBase);
                    break;
                case 0x45:
                    *sp++ = Word(uint64_t(ctx.environment->gasLimit));
                    CHARGE(gas::kBase);
                    break;
                case 0x46:
                    *sp++ = Word(uint64_t(ctx.environment->block.chain_id));
                    CHARGE(gas::kBase);
                    break;
                case 0x47:  // SELFBALANCE
                    SYNC();
                    *sp++ = ctx.getAccountInfo(ctx.address, 0).balance;
                    IN();
                    CHARGE(gas::kLow);
                    break;
                case 0x48:
                    *sp++ = Word(ctx.environment->block.base_fee);
                    CHARGE(gas::kBase);
                    break;
                case 0x49:
                    HALT(fail("Not implemented: BLOBHASH (0x49)"));
                case 0x4A:
                    HALT(fail("Not implemented: BLOBBASEFEE (0x4A)"));
                case 0x50:
                    --sp;
                    CHARGE(gas::kBase);
                    break;
                case 0x51: {  // MLOAD
                    CHARGE(gas::kVeryLow);
                    const Word& off = sp[-1];
                    const unsigned char* p;
                    const uint64_t msz = uint64_t(ctx.memory.size());
                    if (off.fitsU64() && msz >= 32 && off.low64() <= msz - 32)
                        p = ctx.memory.data() + off.low64();
                    else {
                        SYNC();
                        p = ctx.getMemoryStartingAt(off, Word(32));
                        IN();
                        if (!p) HALT(fail(kOutOfGas));
                    }
                    sp[-1] = loadBE(p);
                    break;
                }
                case 0x52: {  // MSTORE
                    CHARGE(gas::kVeryLow);
                    const Word& off = sp[-1];
                    unsigned char* p;
                    const uint64_t msz = uint64_t(ctx.memory.size());
                    if (off.fitsU64() && msz >= 32 && off.low64() <= msz - 32)
                        p = ctx.memory.data() + off.low64();
                    else {
                        SYNC();
                        p = ctx.getMemoryStartingAt(off, Word(32));
                        IN();
                        if (!p) HALT(fail(kOutOfGas));
                    }
                    storeBE(p, sp[-2]);
                    sp -= 2;
                    break;
                }
                case 0x53: {  // MSTORE8
                    CHARGE(gas::kVeryLow);
                    SYNC();
                    unsigned char* p = ctx.getMemoryStartingAt(sp[-1], Word(1));
                    IN();
                    if (!p) HALT(fail(kOutOfGas));
                    *p = uint8_t(sp[-2].w[0]);
                    sp -= 2;
                    break;
                }
                case 0x54: {  // SLOAD
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    sp[-1] = ctx.sload(static_cast<const LongKey<256>&>(sp[-1]));
                    IN();
                    break;
                }
                case 0x55: {  // SSTORE
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    if (!ctx.sstore(static_cast<const LongKey<256>&>(sp[-1]), sp[-2])) HALT(fail(kStaticChange));
                    IN();
                    sp -= 2;
                    break;
                }
                case 0x56: {  // JUMP
                    CHARGE(gas::kMid);
                    const Word& dest = sp[-1];
                    if (!dest.fitsU64() || dest.low64() >= codeLen || code[dest.low64()] != 0x5B)
                        HALT(fail("Invalid jump"));
                    pc = uint32_t(dest.low64());
                    --sp;
                    break;
                }
                case 0x57: {  // JUMPI
                    CHARGE(gas::kHigh);
                    if (!sp[-2].isZero()) {
                        const Word& dest = sp[-1];
                        if (!dest.fitsU64() || dest.low64() >= codeLen || code[dest.low64()] != 0x5B)
                            HALT(fail("Invalid jump"));
                        pc = uint32_t(dest.low64());
                    }
                    sp -= 2;
                    break;
                }
                case 0x58:
                    *sp++ = Word(uint64_t(pc - 1));
                    CHARGE(gas::kBase);
                    break;
                case 0x59:
                    *sp++ = Word(uint64_t(ctx.memory.size()));
                    CHARGE(gas::kBase);
                    break;
                case 0x5A:  // GAS, after its own charge
                    CHARGE(gas::kBase);
                    *sp++ = Word(uint64_t(uint32_t(ctx.environment->gasLimit - uint32_t(gas > qevm::kGasMax ? qevm::kGasMax : gas))));
                    break;
                case 0x5B:
                    CHARGE(gas::kJumpdest);
                    break;
                case 0x5C:  // TLOAD
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    sp[-1] = ctx.tload(static_cast<const LongKey<256>&>(sp[-1]));
                    IN();
                    break;
                case 0x5D:  // TSTORE
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    if (!ctx.tstore(static_cast<const LongKey<256>&>(sp[-1]), sp[-2])) HALT(fail(kStaticChange));
                    sp -= 2;
                    break;
                case 0x5E: {  // MCOPY
                    SYNC();
                    const bool copied = opMcopy(ctx, sp);
                    IN();
                    if (!copied) HALT(fail(kOutOfGas));
                    sp -= 3;
                    break;
                }
                case 0x5F:
                    *sp++ = Word();
                    CHARGE(gas::kBase);
                    break;
                case 0xA0:
                case 0xA1:
                case 0xA2:
                case 0xA3:
                case 0xA4: {  // LOG0..LOG4
                    SYNC();
                    const bool logged = opLog(ctx, sp, op - 0xA0u);
                    IN();
                    if (!logged) HALT(fail(kOutOfGas));
                    sp -= 2 + (op - 0xA0);
                    break;
                }
                case 0xF0:
                case 0xF5: {  // CREATE, CREATE2: only when the engine has contract creation on
                    if (!ctx.environment->contractCreation)
                        HALT(fail(op == 0xF0 ? "Not implemented: CREATE (0xF0)" : "Not implemented: CREATE2 (0xF5)"));
                    if (depth < (op == 0xF0 ? 3u : 4u)) HALT(fail("Stack Underflow"));
                    SYNC();
                    const FrameResult r = performCreate(ctx, op == 0xF5);
                    RELOAD();
                    IN();
                    if (!r.success) HALT(r);
                    break;
                }
                case 0xF1:
                case 0xF2:
                case 0xF4:
                case 0xFA: {  // CALL, CALLCODE, DELEGATECALL, STATICCALL
                    CHARGE(gas::kWarmAccess);
                    SYNC();
                    FrameResult r = performCall(ctx, op);
                    RELOAD();
                    IN();
                    if (!r.success) HALT(r);
                    break;
                }
                case 0xF3: {  // RETURN
                    SYNC();
                    const unsigned char* p = ctx.getMemoryStartingAt(sp[-1], sp[-2]);
                    IN();
                    if (!p) HALT(fail(kOutOfGas));
                    result.data = p;
                    result.length = uint32_t(sp[-2].low64());
                    sp -= 2;
                    goto done;
                }
                case 0xFD:  // REVERT
                    SYNC();
                    result = opRevert(ctx, sp);
                    IN();
                    sp -= 2;
                    goto done;
                case 0xFE:  // INVALID
                    gas = ctx.environment->gasLimit;
                    result = fail("Reverted");
                    result.data = ctx.memory.data();
                    goto done;
                case 0xFF: {
                    if (!ctx.environment->contractCreation) HALT(fail("Not implemented: SELFDESTRUCT (0xFF)"));
                    if (depth < 1) HALT(fail("Stack Underflow"));
                    SYNC();
                    const FrameResult r = performSelfdestruct(ctx);
                    RELOAD();
                    IN();
                    HALT(r);
                }
                default:
                    if (op >= 0x60 && op <= 0x7F) {  // PUSH1..PUSH32
                        const unsigned n = op - 0x5F;
                        if (n <= 8 && pc + 8 <= codeLen) {  // up to 8 bytes, read as one load
                            uint64_t v;
                            std::memcpy(&v, code + pc, 8);
                            *sp++ = Word(__builtin_bswap64(v) >> (64 - 8 * n));
                        } else if (n <= 8 && pc + n <= codeLen) {  // near the end of the code
                            uint64_t v = 0;
                            for (unsigned i = 0; i < n; ++i) v = v << 8 | code[pc + i];
                            *sp++ = Word(v);
                        } else if (pc + n <= codeLen && pc + n >= 32) {  // all bytes present
                            unsigned char buf[32];
                            std::memcpy(buf, code + pc + n - 32, 32);
                            *sp++ = loadBE(buf) & kPushMask[n];
                        } else {
                            *sp++ = opPush(code, codeLen, pc, n);
                        }
                        pc += n;
                        CHARGE(gas::kVeryLow);
                    } else if (op >= 0x80 && op <= 0x8F) {  // DUP
                        const unsigned n = op - 0x7F;
                        *sp = sp[-int(n)];
                        ++sp;
                        CHARGE(gas::kVeryLow);
                    } else if (op >= 0x90 && op <= 0x9F) {  // SWAP
                        const unsigned n = op - 0x8F;
                        std::swap(sp[-1], sp[-1 - int(n)]);
                        CHARGE(gas::kVeryLow);
                    } else {
                        HALT(fail("Invalid opcode"));
                    }
                    break;
            }
        }
        if constexpr (Single) goto done;
        if (gas >= gasLimit) HALT(fail(kLimitReached));
    }
done:
    SYNC();
    qevm::executedInstructions += executed;
    return result;
#undef SYNC
#undef IN
#undef RELOAD
#undef HALT
#undef CHARGE
}

}  // namespace

FrameResult step(Bytes code, EVMSimulationContext& ctx) {
    if (code.empty() || ctx.pc >= code.size()) {
        FrameResult r;
        r.data = ctx.memory.data();
        return r;
    }
    return runLoop<true>(ctx, code.data(), code.size());
}

FrameResult runFrame(EVMSimulationContext& ctx, bool transferValue) {
    if (transferValue && !ctx.value.isZero()) {
        if (ctx.isStatic) return fail(kStaticChange);
        ctx.cachedAccount(ctx.address).balance += ctx.value;
        // The credit is not undone here: the failing frame's context is dropped.
        EthereumAccountInfo& payer = ctx.cachedAccount(ctx.caller);
        if (payer.balance < ctx.value) return fail("Insufficient eth for transfer");
        payer.balance -= ctx.value;
    }
    if (ctx.code.size() >= 23 && ctx.code.data()[0] == 0xEF) {
        // Delegation designator: run the code of the address in bytes 3..22.
        const LongKey<160> delegate(ctx.code.data() + 3, 20, true);
        ctx.code = ctx.getContractCode(delegate);
    }
    if (ctx.code.empty()) return FrameResult();
    // ctx.code is held for the whole frame: the loop reads it without copies.
    const Bytes code = ctx.code;
    for (;;) {
        const FrameResult r = runLoop<false>(ctx, code.data(), code.size());
        if (r.message != kLimitReached || ctx.gasUsed >= ctx.environment->gasLimit) return r;
        qevm::runHost->check();  // a checkpoint, not the limit
    }
}
