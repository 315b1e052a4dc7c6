// The instruction loop: one dispatch per instruction through a table of
// label addresses made from the instruction table (each handler ends with
// its own dispatch), the stack check from the same table and the base gas of
// the rules' revision before each handler, and the gas test after it.
#include "evm/interpreter.h"

#include <array>
#include <cstring>
#include <string>

#include "evm/code_analysis.h"
#include "evm/instructions.h"
#include "evm/instructions/arithmetic.h"
#include "evm/instructions/calls.h"
#include "evm/instructions/environment.h"
#include "evm/instructions/flow.h"
#include "evm/instructions/machine.h"
#include "evm/instructions/memory.h"

thread_local uint64_t qevm::executedInstructions = 0;
thread_local bool qevm::countInstructions = false;
thread_local qevm::RunHost* qevm::runHost = nullptr;

namespace qevm {

namespace {
// Names and stack shapes of every opcode any rule set defines.
constexpr auto makeShapes() {
    struct Table {
        InstructionTraits t[256];
    } table{};
#define QEVM_TRAITS(code, NAME, pops, pushes, ownGas, ethGas, handler)                                  \
    table.t[code] = InstructionTraits{#NAME, int8_t(pops), int8_t(pushes), gas::ownGas, uint16_t(pops), \
                                      uint16_t(kStackLimit - (pushes))};
    QEVM_INSTRUCTIONS(QEVM_TRAITS)
#undef QEVM_TRAITS
    return table;
}
constexpr auto kShapes = makeShapes();

// The same for the engine's own rules alone: an opcode they lack is undefined.
constexpr auto makeInstructionTable() {
    auto table = kShapes;
    for (auto& t : table.t)
        if (t.baseGas == gas::kUndefined) t = InstructionTraits{};
    return table;
}
constexpr auto kTable = makeInstructionTable();

// Where each opcode's handler sits in the loop's label list (0: undefined).
constexpr auto makeSlots() {
    struct Slots {
        uint8_t s[256];
    } slots{};
    int next = 1;
#define QEVM_SLOT(code, NAME, pops, pushes, ownGas, ethGas, handler) slots.s[code] = uint8_t(next++);
    QEVM_INSTRUCTIONS(QEVM_SLOT)
#undef QEVM_SLOT
    return slots;
}
constexpr auto kSlots = makeSlots();

// The stack check's figures alone, in bytes of stack, for the loop: an
// instruction may run when low <= (sp - base) <= low + span. An opcode the
// rules lack runs at no depth.
template <Rules R>
constexpr auto makeBounds() {
    struct Bounds {
        struct {
            uint32_t low, span;
        } b[256];
    } bounds{};
    constexpr BaseGasTable gasTable = baseGasOf(R);
    for (int op = 0; op < 256; ++op) {
        uint32_t low = kShapes.t[op].low, span = kShapes.t[op].span;
        if (gasTable[op] == gas::kUndefined) low = 0xFFFF, span = 0;
        if (R == Rules::Own && QEVM_OWN_RULES_UNCHECKED(op)) low = 0, span = kStackLimit;
        bounds.b[op] = {low * uint32_t(sizeof(Word)), span * uint32_t(sizeof(Word))};
    }
    return bounds;
}
}  // namespace

const InstructionTraits (&kInstructions)[256] = kTable.t;

const char* notImplementedText(uint8_t opcode) {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        static const char* digits = "0123456789ABCDEF";
        for (int op = 0; op < 256; ++op)
            if (kTable.t[op].name)
                t[op] = std::string("Not implemented: ") + kTable.t[op].name + " (0x" + digits[op >> 4] +
                        digits[op & 15] + ")";
        return t;
    }();
    return texts[opcode].c_str();
}

namespace interp {

namespace {

// The gas test between instructions also paces the host's checks: with a
// host, the loop stops at checkpoints every kWatchGas short of the frame's
// limit (an endless loop spends gas, so it reaches them) and runFrame
// resumes it after the host's check. Without a host nothing changes.
[[gnu::noinline]] uint64_t gasTestLimit(const EVMSimulationContext& ctx) {
    const uint64_t limit = ctx.environment->gasLimit;
    if (qevm::runHost && ctx.gasUsed + qevm::kWatchGas < limit) return ctx.gasUsed + qevm::kWatchGas;
    return limit;
}

// Whether a counter has reached the end of the gas: the engine's own rules
// stop at the limit, Ethereum's past it (a frame may spend every unit).
template <Rules R>
[[gnu::always_inline]] inline bool pastLimit(uint64_t used, uint64_t limit) {
    return R == Rules::Own ? used >= limit : used > limit;
}

template <Rules R, bool Counting = false>
FrameResult runLoop(EVMSimulationContext& ctx, const AnalyzedCode& analyzed) {
    Word* const base = ctx.stack.data();
    const unsigned char* const padded = analyzed.padded();
    Machine<R> m{ctx, base, base + ctx.stack.size(), padded, analyzed.size(), padded + ctx.pc, ctx.gasUsed};
    m.jumpdests = analyzed.jumpdests();
    const uint64_t gasLimit = gasTestLimit(ctx);
    uint64_t executed = 0;
    Status status;
    static constexpr auto kBounds = makeBounds<R>();
    static constexpr BaseGasTable kGas = baseGasOf(R);

#define QEVM_LABEL(code, NAME, pops, pushes, ownGas, ethGas, handler) &&op_##NAME,
    static const void* const kLabels[] = {&&undefined, QEVM_INSTRUCTIONS(QEVM_LABEL)};
#undef QEVM_LABEL
    // Per opcode its label and stack bounds side by side: one table, so the
    // loop spends one register on its address.
    struct Dispatch {
        const void* label;
        uint32_t low, span;
    };
    static const std::array<Dispatch, 256> kDispatch = [] {
        std::array<Dispatch, 256> table{};
        for (int op = 0; op < 256; ++op)
            table[op] = {kLabels[kGas[op] == gas::kUndefined ? 0 : kSlots.s[op]], kBounds.b[op].low,
                         kBounds.b[op].span};
        return table;
    }();

    // The code is padded with zeros (STOP): no end-of-code test is needed.
#define QEVM_DISPATCH()                                                \
    do {                                                               \
        const uint8_t next = *m.ip++;                                  \
        if constexpr (Counting) ++executed;                            \
        const Dispatch& d = kDispatch[next];                           \
        if (__builtin_expect(uintptr_t(reinterpret_cast<const char*>(m.sp) -                \
                                       reinterpret_cast<const char*>(base)) - d.low >      \
                                 d.span,                                                    \
                             0))                                                            \
            goto stack_problem;                                        \
        goto* d.label;                                                 \
    } while (0)

    QEVM_DISPATCH();

#define QEVM_CASE(code, NAME, pops, pushes, ownGas, ethGas, handler)       \
    op_##NAME:                                                           \
    if constexpr (kGas[code] != 0) m.charge(kGas[code]);     \
    status = handler(m, code);                               \
    if (status != Status::Continue) {                        \
        m.op = code;                                         \
        goto stopped;                                        \
    }                                                        \
    if (pastLimit<R>(m.gas, gasLimit)) {                     \
        m.op = code;                                         \
        status = Status::LimitReached;                       \
        goto stopped;                                        \
    }                                                        \
    QEVM_DISPATCH();
    QEVM_INSTRUCTIONS(QEVM_CASE)
#undef QEVM_CASE
#undef QEVM_DISPATCH

undefined:
stack_problem: {
    m.op = m.ip[-1];
    const InstructionTraits& t = kShapes.t[m.op];
    status = kGas[m.op] == gas::kUndefined ? Status::InvalidOpcode
             : m.depth() < unsigned(t.pops) ? Status::StackUnderflow
                                            : Status::StackOverflow;
    goto stopped;
}
stopped:
    if (status != Status::Halted) m.result = frameFailure(failure(status, m.op));
    m.sync();
    if constexpr (Counting) qevm::executedInstructions += executed;
    return m.result;
}

}  // namespace
}  // namespace interp
}  // namespace qevm

namespace {
template <qevm::Rules R>
FrameResult runFrameUnder(EVMSimulationContext& ctx, bool transferValue) {
    using qevm::Rules;
    if (transferValue && !ctx.value.isZero()) {
        // Ethereum's rules check a static context where the call starts (a
        // CALLCODE with value moves nothing and is allowed there).
        if (R == Rules::Own && ctx.isStatic) return frameFailure(qevm::Status::StaticChange);
        if (ctx.caller == ctx.address) {
            // A transfer to oneself moves nothing: it needs the value, not room for it twice.
            if (ctx.account(ctx.caller).balance < ctx.value)
                return frameFailure(qevm::Status::InsufficientBalance);
        } else {
            ctx.changeAccount(ctx.address).balance += ctx.value;
            // The credit is not undone here: the journal undoes the failed frame.
            if (ctx.account(ctx.caller).balance < ctx.value) return frameFailure(qevm::Status::InsufficientBalance);
            ctx.changeAccount(ctx.caller).balance -= ctx.value;
        }
    }
    if (R == Rules::Own && ctx.code.size() >= 23 && ctx.code.data()[0] == 0xEF) {
        // Delegation designator: run the code of the address in bytes 3..22.
        const LongKey<160> delegate(ctx.code.data() + 3, 20, true);
        ctx.code = ctx.getContractCode(delegate);
    }
    if (ctx.code.empty()) return FrameResult();
    // The analysis holds the code for the whole frame.
    const auto analyzed = qevm::analyze(ctx.code);
    for (;;) {
        FrameResult r =
            qevm::countInstructions
                ? qevm::interp::runLoop<R, true>(ctx, *analyzed)
                : qevm::interp::runLoop<R>(ctx, *analyzed);
        if (r.failure.status == qevm::Status::LimitReached) {
            if (!qevm::interp::pastLimit<R>(ctx.gasUsed, ctx.environment->gasLimit)) {
                qevm::runHost->check();  // a checkpoint, not the limit
                continue;
            }
            r.failure.status = qevm::Status::OutOfGas;
        }
        // Under Ethereum's rules a failure other than REVERT spends all the frame's gas.
        if (R != Rules::Own && r.failure.failed() && !qevm::isRevert(r)) ctx.gasUsed = ctx.environment->gasLimit;
        return r;
    }
}
}  // namespace

FrameResult qevm::runFrame(EVMSimulationContext& ctx, bool transferValue) {
    return qevm::withRules(ctx.environment->rules,
                           [&](auto rules) { return runFrameUnder<decltype(rules)::value>(ctx, transferValue); });
}

bool qevm::isRevert(const FrameResult& r) {
    return r.failure.status == Status::Reverted;
}
