#pragma once
// Calls and, with contract creation on, CREATE, CREATE2 and SELFDESTRUCT.
#include "evm/creation.h"
#include "evm/instructions/machine.h"

namespace qevm::interp {

// CALL, CALLCODE, DELEGATECALL and STATICCALL.
QEVM_HANDLER(opCall) {
    m.charge(base);
    m.sync();
    const FrameResult r = performCall(m.ctx, op);
    m.reload();
    m.in();
    if (!r.success) return m.halt(r);
    return Status::Continue;
}

QEVM_HANDLER(opCreate) {
    if (!m.ctx.environment->contractCreation) return Status::NotImplemented;
    if (m.depth() < (op == 0xF0 ? 3u : 4u)) return Status::StackUnderflow;
    m.sync();
    const FrameResult r = performCreate(m.ctx, op == 0xF5);
    m.reload();
    m.in();
    if (!r.success) return m.halt(r);
    return Status::Continue;
}

QEVM_HANDLER(opSelfdestruct) {
    if (!m.ctx.environment->contractCreation) return Status::NotImplemented;
    if (m.depth() < 1) return Status::StackUnderflow;
    m.sync();
    const FrameResult r = performSelfdestruct(m.ctx);
    m.reload();
    m.in();
    return m.halt(r);
}

}  // namespace qevm::interp
