#pragma once
// Control flow, halting and log instructions.
#include "evm/instructions/machine.h"

namespace qevm::interp {

QEVM_HANDLER(opStop) {
    m.result.data = m.ctx.memory.data();
    return Status::Halted;
}

// Under the engine's own rules jumps land on a JUMPDEST byte anywhere in the
// code (push data included); under Ethereum's only on a JUMPDEST instruction.
template <class M>
[[gnu::always_inline]] inline bool jumpTo(M& m, const Word& dest) {
    if (!dest.fitsU64() || dest.low64() >= m.codeLen) return false;
    if (M::kEthereum ? !m.jumpdests[dest.low64()] : m.code[dest.low64()] != +Opcode::JUMPDEST) return false;
    m.ip = m.code + dest.low64();
    return true;
}

QEVM_HANDLER(opJump) {
    if (!jumpTo(m, m.sp[-1])) return Status::InvalidJump;
    --m.sp;
    return Status::Continue;
}

QEVM_HANDLER(opJumpi) {
    if (!m.sp[-2].isZero() && !jumpTo(m, m.sp[-1])) return Status::InvalidJump;
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opPc) {
    pushSmall(m, uint64_t(m.pc() - 1));
    return Status::Continue;
}

QEVM_HANDLER(opGas) {  // after its own charge
    if constexpr (M::kEthereum) {
        pushSmall(m, m.gasLeft());
    } else {
        const uint32_t used = uint32_t(m.gas > kGasMax ? kGasMax : m.gas);
        pushSmall(m, uint64_t(uint32_t(m.ctx.environment->gasLimit - used)));
    }
    return Status::Continue;
}

QEVM_HANDLER(opJumpdest) {
    return Status::Continue;
}

QEVM_HANDLER(opReturn) {
    m.sync();
    const unsigned char* p = m.ctx.getMemoryStartingAt(m.sp[-1], m.sp[-2]);
    if (!p) return Status::OutOfGas;
    m.result.data = p;
    m.result.length = uint32_t(m.sp[-2].low64());
    m.sp -= 2;
    return Status::Halted;
}

// The engine's own rules echo a large range instead of its bytes; Ethereum's
// return the bytes.
template <bool Echo>
[[gnu::noinline]] inline FrameResult revertWith(EVMSimulationContext& ctx, Word* sp) {
    const Word offset = sp[-1], size = sp[-2];
    FrameResult result = frameFailure(qevm::Status::Reverted);
    const Word limit(uint64_t(gas::kRevertEchoThreshold));
    if (!Echo || (offset <= limit && size <= limit)) {
        const unsigned char* p = ctx.getMemoryStartingAt(offset, size);
        if (!p) return frameFailure(qevm::Status::OutOfGas);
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

QEVM_HANDLER(opRevert) {
    m.sync();
    m.result = revertWith<!M::kEthereum>(m.ctx, m.sp);
    m.sp -= 2;
    return Status::Halted;
}

QEVM_HANDLER(opInvalid) {  // spends all the frame's gas
    // Ethereum's INVALID is an invalid instruction, as geth reports it; the
    // engine's own rules call it a revert.
    if constexpr (M::kEthereum) return Status::InvalidOpcode;
    m.gas = m.ctx.environment->gasLimit;
    m.result = frameFailure(qevm::Status::Reverted);
    m.result.data = m.ctx.memory.data();
    return Status::Halted;
}

// Pops offset, size and n topics; false when the range cannot be provided.
[[gnu::noinline]] inline bool emitLog(EVMSimulationContext& ctx, Word* sp, unsigned n) {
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
    ctx.charge(uint64_t(gas::kLog) + gas::kLogTopic * n + gas::kLogByte * len);
    return true;
}

QEVM_HANDLER_N(opLog) {
    if (M::kEthereum && m.ctx.isStatic) return Status::StaticChange;
    m.sync();
    const bool logged = emitLog(m.ctx, m.sp, N);
    if (!logged) return Status::OutOfGas;
    m.sp -= 2 + N;
    return Status::Continue;
}

}  // namespace qevm::interp
