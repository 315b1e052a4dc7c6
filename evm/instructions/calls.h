#pragma once
// Calls and, with contract creation on, CREATE, CREATE2 and SELFDESTRUCT.
#include "evm/creation.h"
#include "evm/instructions/machine.h"

namespace qevm::interp {

// Runs `perform` on the context (which reads and writes the stack there and
// may nest a frame) and goes on, or halts with its failure.
template <class M, class F>
[[gnu::always_inline]] inline Status onContext(M& m, F&& perform) {
    m.sync();
    const FrameResult r = perform();
    m.reload();
    if (r.failure.failed()) return m.halt(r);
    return Status::Continue;
}

// CALL, CALLCODE, DELEGATECALL and STATICCALL.
QEVM_HANDLER(opCall) {
    return onContext(m, [&] { return performCall<M::kRules>(m.ctx, op); });
}

QEVM_HANDLER(opCreate) {
    if (!M::kEthereum) {
        if (!m.ctx.environment->contractCreation) return Status::NotImplemented;
        if (m.depth() < (op == +Opcode::CREATE ? 3u : 4u)) return Status::StackUnderflow;
    }
    return onContext(m, [&] { return performCreate<M::kRules>(m.ctx, op == +Opcode::CREATE2); });
}

QEVM_HANDLER(opSelfdestruct) {
    if (!M::kEthereum) {
        if (!m.ctx.environment->contractCreation) return Status::NotImplemented;
        if (m.depth() < 1) return Status::StackUnderflow;
    }
    m.sync();
    const FrameResult r = performSelfdestruct<M::kRules>(m.ctx);
    m.reload();
    return m.halt(r);
}

}  // namespace qevm::interp
