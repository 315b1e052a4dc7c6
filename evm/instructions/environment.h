/*
 * Handlers that push call and block values and read accounts, code, block hashes and storage, each
 * compiled for one rule set through M. M::kEthereum selects Ethereum's behaviour: accesses are
 * noted in m.ctx.journal(), SSTORE is priced per fork by sstoreEthereum, and EXTCODEHASH,
 * BLOCKHASH, BLOBHASH and BLOBBASEFEE work; the engine's own rules answer those four with
 * NotImplemented. M::kAccessLists adds EIP-2929's cold surcharges. Handlers call m.sync() before
 * the context reads or writes state, and m.charge adds only what exceeds the instruction's base
 * gas.
 */
#pragma once
// Environment, block and storage instructions.
#include "crypto/keccak.h"
#include "evm/instructions/machine.h"

namespace qevm::interp {

template <class M>
[[gnu::always_inline]] inline Status pushWord(M& m, const Word& w) {
    // Writes at m.sp, then advances it; the table-driven stack check for a row that pushes one has
    // already ensured there is room.
    copyWord(*m.sp++, w);
    return Status::Continue;
}

QEVM_HANDLER(opAddress) { return pushWord(m, fromAddress(m.ctx.address)); }
QEVM_HANDLER(opOrigin) { return pushWord(m, fromAddress(m.ctx.origin)); }
QEVM_HANDLER(opCaller) { return pushWord(m, fromAddress(m.ctx.caller)); }
QEVM_HANDLER(opCallvalue) { return pushWord(m, m.ctx.value); }
QEVM_HANDLER(opGasprice) { return pushWord(m, m.ctx.environment->gasPrice); }
QEVM_HANDLER(opCoinbase) { return pushWord(m, fromAddress(m.ctx.environment->block.coinbase)); }
QEVM_HANDLER(opTimestamp) { return pushWord(m, Word(m.ctx.environment->block.timestamp)); }
QEVM_HANDLER(opNumber) { return pushWord(m, Word(m.ctx.environment->block.number)); }
QEVM_HANDLER(opPrevrandao) { return pushWord(m, m.ctx.environment->block.randao); }
// The engine's own rules answer the frame's gas limit, Ethereum's the block's.
QEVM_HANDLER(opGaslimit) {
    const FrameEnvironment& env = *m.ctx.environment;
    return pushWord(m, Word(M::kEthereum ? env.block.gas_limit : env.gasLimit));
}
QEVM_HANDLER(opChainid) { return pushWord(m, Word(m.ctx.environment->block.chain_id)); }
QEVM_HANDLER(opBasefee) { return pushWord(m, Word(m.ctx.environment->block.base_fee)); }

QEVM_HANDLER(opBalance) {
    const LongKey<160> a = toAddress(m.sp[-1]);
    // Ethereum's rules note every account touched in the journal, before any charge.
    if constexpr (M::kEthereum) m.ctx.journal().note(StateAccess::Account, a);
    if constexpr (!M::kEthereum) {
        // The own rules charge kColdAccount when warmAddress reports the address was not warm;
        // Ethereum's rules from Berlin on charge only the extra over the kWarmAccess base.
        if (!m.ctx.warmAddress(a)) m.charge(gas::kColdAccount);
    } else if constexpr (M::kAccessLists) {
        if (!m.ctx.warmAccount(a)) m.charge(gas::eth::kColdAccountExtra);
    }
    m.sync();
    m.sp[-1] = m.ctx.getAccountInfo(a, 0).balance;
    return Status::Continue;
}

QEVM_HANDLER(opSelfbalance) {
    m.sync();
    *m.sp++ = m.ctx.getAccountInfo(m.ctx.address, 0).balance;
    return Status::Continue;
}

// Under Ethereum's rules since Berlin: the extra charge for an account not
// yet warm in this transaction (the warm cost is the base gas), and the
// account warm.
template <class M>
[[gnu::always_inline]] inline void chargeAccountAccess(M& m, const LongKey<160>& a) {
    if constexpr (M::kAccessLists)
        if (!m.ctx.warmAccount(a)) m.charge(gas::eth::kColdAccountExtra);
}

QEVM_HANDLER(opExtcodesize) {
    m.sync();
    const LongKey<160> a = toAddress(m.sp[-1]);
    Bytes c;
    if constexpr (M::kEthereum) {
        m.ctx.journal().note(StateAccess::Account, a);
        chargeAccountAccess(m, a);
        // Ethereum's rules read code through codeOf; the engine's own rules call getContractCode
        // directly.
        c = m.ctx.codeOf(a);
    } else {
        c = m.ctx.getContractCode(a);
    }
    m.sp[-1] = Word(uint64_t(c.size()));
    return Status::Continue;
}

// keccak256 of the code, 0 for an empty account.
[[gnu::noinline]] inline Word codeHashOf(EVMSimulationContext& ctx, const LongKey<160>& a) {
    // An empty account hashes to 0. An account with a nonce or balance but no code gets keccak256
    // of zero bytes, and kNothing only supplies a valid pointer for that length-0 input.
    if (ctx.accountEmpty(a)) return Word();
    const Bytes code = ctx.codeOf(a);
    unsigned char digest[32];
    static const unsigned char kNothing = 0;
    keccack_256(digest, 32, code.empty() ? &kNothing : code.data(), code.size());
    // loadBE reads the 32-byte digest as a big-endian word.
    return loadBE(digest);
}

QEVM_HANDLER(opExtcodehash) {
    if constexpr (!M::kEthereum) {
        return Status::NotImplemented;
    } else {
        const LongKey<160> a = toAddress(m.sp[-1]);
        m.ctx.journal().note(StateAccess::Account, a);
        chargeAccountAccess(m, a);
        m.sync();
        m.sp[-1] = codeHashOf(m.ctx, a);
        return Status::Continue;
    }
}

// The hash of one of the 256 blocks before the current one, else 0.
[[gnu::noinline]] inline Word blockHashOf(EVMSimulationContext& ctx, const Word& n) {
    const uint64_t current = ctx.environment->block.number;
    // Only the 256 blocks below the current one answer: with current 1000, n runs from 744 to 999.
    // An n at or above current, or one that does not fit in 64 bits, gives 0.
    if (!n.fitsU64() || n.low64() >= current || current - n.low64() > 256) return Word();
    // A provider that does not override getBlockHash answers zero.
    return ctx.environment->scope->state->getBlockHash(n.low64());
}

QEVM_HANDLER(opBlockhash) {
    if constexpr (!M::kEthereum) {
        return Status::NotImplemented;
    } else {
            m.sync();
        m.sp[-1] = blockHashOf(m.ctx, m.sp[-1]);
        return Status::Continue;
    }
}

QEVM_HANDLER(opBlobhash) {
    if constexpr (!M::kEthereum) {
        return Status::NotImplemented;
    } else {
        const qevm::TransactionScope& scope = *m.ctx.environment->scope;
        const Word& i = m.sp[-1];
        // An index at or past blobHashCount, or too big for 64 bits, gives 0.
        copyWord(m.sp[-1], i.fitsU64() && i.low64() < scope.blobHashCount ? scope.blobHashes[i.low64()] : Word());
            return Status::Continue;
    }
}

QEVM_HANDLER(opBlobbasefee) {
    if constexpr (!M::kEthereum)
        return Status::NotImplemented;
    else
        return pushWord(m, m.ctx.environment->scope->blobBaseFee);
}

QEVM_HANDLER(opSload) {
    m.sync();
    const LongKey<256>& key = static_cast<const LongKey<256>&>(m.sp[-1]);
    if constexpr (M::kEthereum) {
        m.ctx.journal().noteSlot(m.ctx.address, key);
        SlotEntry& e = m.ctx.slotEntry(key);
        if constexpr (M::kAccessLists)
            if (!m.ctx.warm(e, key)) m.charge(gas::eth::kColdSload - gas::kWarmAccess);
        m.sp[-1] = e.value;
    } else {
        bool cold;
        m.sp[-1] = m.ctx.sload(key, cold);
        // Under the engine's own rules, sload reports coldness and the handler charges kColdSlot
        // on top.
        if (cold) m.charge(gas::kColdSlot);
    }
    return Status::Continue;
}

// SSTORE's price and refund under a fork's rules: from Istanbul (and in
// Constantinople, EIP-1283) by the slot's value as the transaction found it
// (EIP-2200), with the cold read apart from Berlin on (EIP-2929) and smaller
// refunds from London on (EIP-3529); before, by the current value alone.
template <Rules R>
[[gnu::noinline]] inline uint64_t sstoreEthereum(EVMSimulationContext& ctx, const LongKey<256>& key,
                                                 const Word& value) {
    namespace eth = gas::eth;
    constexpr int64_t kClearRefund = R >= Rules::London ? eth::kRefundClear : eth::kRefundClearBeforeLondon;
    SlotEntry& e = ctx.slotEntry(key);
    const Word current = e.value;
    int64_t& refund = ctx.journal().refund;
    // Before Istanbul, except in Constantinople, the price depends on the current value alone.
    // Writing 5 over 0 costs kSstoreSet. Writing 0 over 5 costs kSstoreResetBeforeBerlin and adds
    // the clear refund, and writing 5 over 5 costs the reset price too.
    if constexpr (R < Rules::Istanbul && R != Rules::Constantinople) {
        if (!current.isZero() && value.isZero()) refund += kClearRefund;
        ctx.journal().store(e, ctx.address, key, value);
        return current.isZero() && !value.isZero() ? eth::kSstoreSet : eth::kSstoreResetBeforeBerlin;
    } else {
        // What reading the slot costs: the warm price, or EIP-2200's (EIP-1283's in Constantinople).
        constexpr uint64_t kRead = R >= Rules::Berlin     ? gas::kWarmAccess
                                   : R >= Rules::Istanbul ? eth::kSloadIstanbul
                                                          : eth::kSloadTangerine;
        constexpr uint64_t kReset = R >= Rules::Berlin ? eth::kSstoreReset : eth::kSstoreResetBeforeBerlin;
        uint64_t cost = 0;
        if constexpr (R >= Rules::Berlin)
            if (!ctx.warm(e, key)) cost = eth::kColdSload;
        // Writing the value already there costs one read, plus any cold charge, and leaves the
        // refund alone.
        if (current == value) return cost + kRead;
        const Word original = e.original;
        // The slot still holds what the transaction found. This first write pays set when that
        // value was zero and reset otherwise, and clearing a non-zero original earns the clear
        // refund.
        if (original == current) {
            cost += original.isZero() ? eth::kSstoreSet : kReset;
            if (!original.isZero() && value.isZero()) refund += kClearRefund;
        } else {
            // A slot already changed in this transaction pays only a read, and refunds shift to
            // track the net effect.
            cost += kRead;
            if (!original.isZero()) {
                // Refilling a slot that an earlier write cleared takes the clear refund back;
                // clearing it now grants the refund.
                if (current.isZero())
                    refund -= kClearRefund;
                else if (value.isZero())
                    refund += kClearRefund;
            }
            // Writing the original back refunds what the first write paid beyond a read; with
            // original 0, that is kSstoreSet - kRead.
            if (original == value) refund += int64_t(original.isZero() ? eth::kSstoreSet : kReset) - int64_t(kRead);
        }
        ctx.journal().store(e, ctx.address, key, value);
        return cost;
    }
}

QEVM_HANDLER(opSstore) {
    if constexpr (M::kEthereum) {
        // The slot is noted before the static check, so a store refused in a static frame is still
        // recorded.
        m.ctx.journal().noteSlot(m.ctx.address, static_cast<const LongKey<256>&>(m.sp[-1]));
        if (m.ctx.isStatic) return Status::StaticChange;
        // EIP-2200: no SSTORE on the call stipend (from Istanbul on).
        if (M::kRules >= Rules::Istanbul && m.gasLeft() <= gas::eth::kSstoreSentry) return Status::OutOfGas;
        m.sync();
        m.charge(sstoreEthereum<M::kRules>(m.ctx, static_cast<const LongKey<256>&>(m.sp[-1]), m.sp[-2]));
    } else {
        m.sync();
        if (!m.ctx.sstore(static_cast<const LongKey<256>&>(m.sp[-1]), m.sp[-2])) return Status::StaticChange;
    }
    m.sp -= 2;
    return Status::Continue;
}

QEVM_HANDLER(opTload) {
    m.sync();
    m.sp[-1] = m.ctx.tload(static_cast<const LongKey<256>&>(m.sp[-1]));
    return Status::Continue;
}

QEVM_HANDLER(opTstore) {
    m.sync();
    if (!m.ctx.tstore(static_cast<const LongKey<256>&>(m.sp[-1]), m.sp[-2])) return Status::StaticChange;
    m.sp -= 2;
    return Status::Continue;
}

}  // namespace qevm::interp
