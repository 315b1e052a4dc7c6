#pragma once
// Environment, block and storage instructions.
#include "evm/instructions/machine.h"

namespace qevm::interp {

[[gnu::always_inline]] inline Status pushWord(Machine& m, uint32_t base, const Word& w) {
    copyWord(*m.sp++, w);
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opAddress) { return pushWord(m, base, fromAddress(m.ctx.address)); }
QEVM_HANDLER(opOrigin) { return pushWord(m, base, fromAddress(m.ctx.origin)); }
QEVM_HANDLER(opCaller) { return pushWord(m, base, fromAddress(m.ctx.caller)); }
QEVM_HANDLER(opCallvalue) { return pushWord(m, base, m.ctx.value); }
QEVM_HANDLER(opGasprice) { return pushWord(m, base, Word(m.ctx.environment->gasPrice)); }
QEVM_HANDLER(opCoinbase) { return pushWord(m, base, fromAddress(m.ctx.environment->block.coinbase)); }
QEVM_HANDLER(opTimestamp) { return pushWord(m, base, Word(m.ctx.environment->block.timestamp)); }
QEVM_HANDLER(opNumber) { return pushWord(m, base, Word(m.ctx.environment->block.number)); }
QEVM_HANDLER(opPrevrandao) { return pushWord(m, base, m.ctx.environment->block.randao); }
QEVM_HANDLER(opGaslimit) { return pushWord(m, base, Word(uint64_t(m.ctx.environment->gasLimit))); }
QEVM_HANDLER(opChainid) { return pushWord(m, base, Word(uint64_t(m.ctx.environment->block.chain_id))); }
QEVM_HANDLER(opBasefee) { return pushWord(m, base, Word(m.ctx.environment->block.base_fee)); }

QEVM_HANDLER(opBalance) {
    const LongKey<160> a = toAddress(m.sp[-1]);
    m.charge(base);
    if (!m.ctx.accessedAddresses.add(a)) m.charge(gas::kColdAccount);
    m.sync();
    m.sp[-1] = m.ctx.getAccountInfo(a, 0).balance;
    m.in();
    return Status::Continue;
}

QEVM_HANDLER(opSelfbalance) {
    m.sync();
    *m.sp++ = m.ctx.getAccountInfo(m.ctx.address, 0).balance;
    m.in();
    m.charge(base);
    return Status::Continue;
}

QEVM_HANDLER(opExtcodesize) {
    m.charge(base);
    m.sync();
    const Bytes c = m.ctx.getContractCode(toAddress(m.sp[-1]));
    m.in();
    m.sp[-1] = Word(uint64_t(c.size()));
    return Status::Continue;
}

QEVM_HANDLER(opSload) {
    m.charge(base);
    m.sync();
    m.sp[-1] = m.ctx.sload(static_cast<const LongKey<256>&>(m.sp[-1]));
    m.in();
    return Status::Continue;
}

QEVM_HANDLER(opSstore) {
    m.charge(base);
    m.sync();
    if (!m.ctx.sstore(static_cast<const LongKey<256>&>(m.sp[-1]), m.sp[-2])) return Status::StaticChange;
    m.in();
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opTload) {
    m.charge(base);
    m.sync();
    m.sp[-1] = m.ctx.tload(static_cast<const LongKey<256>&>(m.sp[-1]));
    m.in();
    return Status::Continue;
}

QEVM_HANDLER(opTstore) {
    m.charge(base);
    m.sync();
    if (!m.ctx.tstore(static_cast<const LongKey<256>&>(m.sp[-1]), m.sp[-2])) return Status::StaticChange;
    m.sp -= 2;
    return Status::Continue;
}

// EXTCODEHASH, BLOCKHASH, BLOBHASH and BLOBBASEFEE.
QEVM_HANDLER(opNotImplemented) { return Status::NotImplemented; }

}  // namespace qevm::interp
