#pragma once
// Calls and, with contract creation on, CREATE, CREATE2 and SELFDESTRUCT.
#include "evm/creation.h"
#include "evm/instructions/machine.h"

namespace qevm::interp {

// CALL, CALLCODE, DELEGATECALL and STATICCALL.
QEVM_HANDLER(opCall) {
    m.sync();
    FrameResult r;
    if constexpr (M::kEthereum)
        r = performCallEthereum<M::kRules>(m.ctx, op);
    else
        r = performCall(m.ctx, op);
    m.reload();
    if (r.failure.failed()) return m.halt(r);
    return Status::Continue;
}

QEVM_HANDLER(opCreate) {
    if (!M::kEthereum) {
        if (!m.ctx.environment->contractCreation) return Status::NotImplemented;
        if (m.depth() < (op == +Opcode::CREATE ? 3u : 4u)) return Status::StackUnderflow;
    }
    m.sync();
    const FrameResult r = performCreate<M::kRules>(m.ctx, op == +Opcode::CREATE2);
    m.reload();
    if (r.failure.failed()) return m.halt(r);
    return Status::Continue;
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
