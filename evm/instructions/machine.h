#pragma once
// The interpreter loop's state as its instruction handlers see it. Handlers
// are small inline functions over a Machine; the loop keeps the program
// counter and stack pointer in registers, and a handler that calls out
// writes them back first (sync). Gas has one counter, the frame's own
// (ctx.gasUsed), which handlers and the routines they call charge alike.
#include <cstring>

#include "evm/gas_schedule.h"
#include "evm/interpreter.h"

namespace qevm::interp {

// A handler ends with Status::Continue, Status::Halted (the Machine's result
// is the frame's result), or a failure the loop records when it stops.
//
// The loop's registers for one frame under rule set R. Handlers are
// templates over the Machine, so each rule set gets its own loop and no
// handler asks at run time which rules are in force.
template <Rules R>
struct Machine {
    static constexpr Rules kRules = R;
    static constexpr bool kEthereum = R != Rules::Own;
    // Ethereum's warm and cold accounts and slots (EIP-2929, Berlin on);
    // before, an access costs its instruction's base gas alone.
    static constexpr bool kAccessLists = R >= Rules::Berlin;

    EVMSimulationContext& ctx;
    Word* const base;
    Word* sp;
    const unsigned char* const code;  // followed by AnalyzedCode::kPadding zero bytes
    const size_t codeLen;
    const unsigned char* ip;  // the next byte to read
    uint64_t& gas;            // the frame's gas used: ctx.gasUsed itself, the one counter
    uint8_t op = 0;           // set when the loop stops, for its failure
    FrameResult result;
    const unsigned char* jumpdests = nullptr;  // valid jump targets (Ethereum's rules)

    uint32_t pc() const { return uint32_t(ip - code); }
    void sync() {
        ctx.pc = pc();
        ctx.stack.setCount(int(sp - base));
    }
    void reload() { sp = base + ctx.stack.size(); }
    void charge(uint64_t n) { gas += n; }
    // Gas still available to the frame (Ethereum's rules: the counter never
    // passes the limit while the frame runs).
    uint64_t gasLeft() const { return ctx.environment->gasLimit - gas; }
    unsigned depth() const { return unsigned(sp - base); }
    // Ends the frame with a result a helper built (a failure keeps its text).
    Status halt(const FrameResult& r) {
        result = r;
        return Status::Halted;
    }
};

// A handler gets the Machine and its opcode (a constant from the instruction
// table); the loop has charged the instruction's base gas before it runs,
// and the handler charges only what depends on its operands.
#define QEVM_HANDLER(name) \
    template <class M>     \
    [[gnu::always_inline]] inline Status name(M& m, uint8_t op)
#define QEVM_HANDLER_N(name)       \
    template <unsigned N, class M> \
    [[gnu::always_inline]] inline Status name(M& m, uint8_t op)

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

// A small value written limb by limb. A whole-Word temporary lands in the
// loop's stack frame, and reading it back right after its partial writes
// stalls store forwarding on every PUSH.
[[gnu::always_inline]] inline void setSmall(Word& dst, uint64_t v) {
    dst.w[0] = v;
    dst.w[1] = 0;
    dst.w[2] = 0;
    dst.w[3] = 0;
}
// Stack words move a limb at a time for the same reason: a 16-byte load of
// a word written by 8-byte stores cannot take its value from the store
// buffer. (The interpreter's source is compiled without SLP vectorisation,
// which would merge the limbs again.)
[[gnu::always_inline]] inline void copyWord(Word& dst, const Word& src) {
    const uint64_t a = src.w[0], b = src.w[1], c = src.w[2], d = src.w[3];
    dst.w[0] = a;
    dst.w[1] = b;
    dst.w[2] = c;
    dst.w[3] = d;
}
[[gnu::always_inline]] inline void swapWords(Word& x, Word& y) {
    for (int i = 0; i < 4; ++i) {
        const uint64_t t = x.w[i];
        x.w[i] = y.w[i];
        y.w[i] = t;
    }
}
template <class M>
[[gnu::always_inline]] inline void pushSmall(M& m, uint64_t v) { setSmall(*m.sp++, v); }

inline Word fromAddress(const LongKey<160>& a) { return Word(a, false); }
inline LongKey<160> toAddress(const Word& w) {
    LongKey<160> a;
    std::memcpy(a.bytes(), w.bytes(), 20);
    return a;
}


inline uint64_t words(uint64_t bytes) { return (bytes + 31) / 32; }

}  // namespace qevm::interp
