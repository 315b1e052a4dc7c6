// A transaction under Ethereum's rules: validation, the purchase of gas, the
// top frame, refunds, fees and the removal of emptied accounts.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evm/creation.h"
#include "evm/evm.h"
#include "evm/mock_chain.h"
#include "evm/precompiles.h"

namespace gas = qevm::gas;
namespace eth = qevm::gas::eth;

namespace qevm {

std::optional<Word> blobBaseFee(uint64_t excessBlobGas, uint64_t fraction) {
    if (excessBlobGas == 0 || fraction == 0) return Word(1);  // the series is its first term, the denominator
    // The runs of a batch share their block: the last result is kept.
    thread_local uint64_t lastExcess = 0, lastFraction = 0;
    thread_local std::optional<Word> lastFee = Word(1);
    if (excessBlobGas == lastExcess && fraction == lastFraction) return lastFee;
    // EIP-4844's fake_exponential(1, excess, fraction), term by term as the
    // EIP writes it, in 512 bits: a term times the excess stays below 2^343
    // while the sum is below 2^256 times the denominator, where the fee
    // stops fitting in a word and the sum need not go on. The terms grow
    // until the index passes excess / fraction and the sum passes that
    // bound by then once the ratio exceeds about 180, so the loop takes a
    // few hundred steps at most.
    using Wide = UnsignedFixedWidthBigInt<8>;
    Wide limit;
    limit.w[4] = 1;  // 2^256
    limit = limit * Wide(fraction);
    const Wide numerator(excessBlobGas);
    Wide output, accumulated(fraction);
    std::optional<Word> fee;
    for (uint64_t i = 1;; ++i) {
        output += accumulated;
        if (!(output < limit)) break;  // fee = output / fraction >= 2^256
        accumulated = accumulated * numerator / Wide(fraction * i);
        if (accumulated.isZero()) {
            const Wide quotient = output / Wide(fraction);
            Word w;
            for (int k = 0; k < 4; ++k) w.w[k] = quotient.w[k];
            fee = w;
            break;
        }
    }
    lastFee = fee;
    lastExcess = excessBlobGas;
    lastFraction = fraction;
    return fee;
}

Word blobBaseFeeWord(uint64_t excessBlobGas, uint64_t fraction) {
    const std::optional<Word> fee = blobBaseFee(excessBlobGas, fraction);
    return fee ? *fee : ~Word();
}

BlobSchedule blobScheduleOf(Rules rules, const block_info_t& block) {
    if (block.blob_schedule_set) return block.blob_schedule;
    return blobScheduleOf(rules);
}

std::optional<Word> blobBaseFeeOf(Rules rules, const block_info_t& block) {
    if (block.blob_base_fee_set) return block.blob_base_fee;
    return blobBaseFee(block.excess_blob_gas, blobScheduleOf(rules, block).updateFraction);
}

namespace {
// EIP-7623's tokens: 1 per zero byte of calldata, 4 per other byte.
uint64_t calldataTokens(const EthereumTransaction::Record& t) {
    uint64_t tokens = 0;
    const unsigned char* data = t.calldata();
    for (uint32_t i = 0; i < t.calldataLength; ++i) tokens += data[i] ? 4 : 1;
    return tokens;
}
}  // namespace

uint64_t intrinsicGas(const EthereumTransaction& tx, Rules rules) {
    const auto& t = *tx.record();
    // A creation's surcharge came with Homestead (EIP-2), the price of its
    // init code with Shanghai (EIP-3860); a non-zero byte of calldata cost
    // 68 before Istanbul (EIP-2028).
    uint64_t cost = t.creation && rules >= Rules::Homestead ? eth::kTxCreate : gas::kTxBase;
    const uint64_t tokens = calldataTokens(t);
    if (rules >= Rules::Istanbul) {
        cost += gas::kTxDataZero * tokens;
    } else {
        const uint64_t nonZero = (tokens - t.calldataLength) / 3;
        cost += gas::kTxDataZero * (t.calldataLength - nonZero) + eth::kTxDataNonZeroBeforeIstanbul * nonZero;
    }
    if (t.creation && rules >= Rules::Shanghai) cost += gas::kInitCodeWord * ((uint64_t(t.calldataLength) + 31) / 32);
    if (t.lists) {
        for (const AccessListItem& item : t.lists->accessList)
            cost += eth::kAccessListAddress + eth::kAccessListKey * item.keys.size();
        cost += eth::kNewAccount * t.lists->authorizations.size();  // EIP-7702
    }
    return cost;
}

uint64_t calldataFloorGas(const EthereumTransaction& tx, Rules rules) {
    if (rules < Rules::Prague) return 0;
    return gas::kTxBase + eth::kFloorTokenCost * calldataTokens(*tx.record());
}

}  // namespace qevm

namespace {

[[noreturn]] void refuse(const std::string& reason) { throw qevm::InvalidTransaction(reason); }

// a * b, or nullopt past 256 bits.
std::optional<Word> product(const Word& a, const Word& b) {
    if (a.isZero() || b.isZero()) return Word();
    const Word p = a * b;
    if (p / a != b) return std::nullopt;
    return p;
}

std::optional<Word> sum(const Word& a, const Word& b) {
    const Word s = a + b;
    if (s < a) return std::nullopt;
    return s;
}

// The price a gas unit costs: a legacy price, or the base fee plus the tip
// the fee cap leaves room for (the cap itself when it is below the base fee,
// which only an unchecked run lets through).
Word effectivePrice(const EthereumTransaction::Record& t, const Word& baseFee) {
    if (t.has_gas_price) return t.gas_price;
    if (t.max_fee_per_gas < baseFee) return t.max_fee_per_gas;
    const Word tip = t.max_fee_per_gas - baseFee;
    return baseFee + (t.max_priority_fee_per_gas < tip ? t.max_priority_fee_per_gas : tip);
}

// What the sender must hold: gas limit × gas price + value + blob gas × blob
// price; nullopt past 256 bits (so also for blobs at a price past 256 bits).
std::optional<Word> upfrontCost(const EthereumTransaction::Record& t, const Word& gasPrice,
                                const std::optional<Word>& blobPrice) {
    std::optional<Word> need = product(Word(t.gas_limit), gasPrice);
    if (need) need = sum(*need, t.value);
    if (const size_t blobs = t.blobCount(); need && blobs) {
        const std::optional<Word> blobCost =
            blobPrice ? product(Word(eth::kBlobGasPerBlob * blobs), *blobPrice) : std::nullopt;
        need = blobCost ? sum(*need, *blobCost) : std::nullopt;
    }
    return need;
}

// The block's base fee, which came with London (EIP-1559): zero before.
Word baseFeeOf(qevm::Rules rules, const block_info_t& block) {
    return rules >= qevm::Rules::London ? Word(block.base_fee) : Word();
}

// What a transaction must offer and the rules under which it is checked.
struct Limits {
    qevm::Rules rules;
    uint64_t intrinsic;  // the intrinsic gas, or EIP-7623's floor when that is more
    const std::optional<Word>& blobFee;
    qevm::BlobSchedule blobs;
};

// The checks Ethereum makes before a transaction runs; the effective gas
// price when it passes.
Word validate(const EthereumTransaction& tx, const block_info_t& block, EVMSimulationContext& state,
              const Limits& limits, bool full) {
    using qevm::Rules;
    const auto& t = *tx.record();
    const EthereumAccountInfo sender = state.account(t.sender);
    const size_t blobs = t.blobCount();
    const Rules rules = limits.rules;
    // A transaction type the fork does not have is refused however it is run.
    if (t.type == 1 && rules < Rules::Berlin) refuse("access list transaction before Berlin");
    if (t.type == 2 && rules < Rules::London) refuse("dynamic fee transaction before London");
    if (t.type == 3 && rules < Rules::Cancun) refuse("blob transaction before Cancun");
    if (t.type == 4 && rules < Rules::Prague) refuse("set code transaction before Prague");
    if (!full) {
        // As eth_call: no nonce, sender, fee-cap, block-limit or (as geth
        // has it) per-transaction gas cap checks; the
        // fees given (at the base fee the block says) must still be paid,
        // the blobs' at the block's blob base fee.
        const Word price = effectivePrice(t, baseFeeOf(rules, block));
        const std::optional<Word> need = upfrontCost(t, price, limits.blobFee);
        if (!need || sender.balance < *need) refuse("insufficient funds for gas * price + value");
        if (limits.intrinsic > t.gas_limit) refuse("intrinsic gas too low");
        return price;
    }
    if (t.gas_limit > qevm::maxTransactionGas(rules)) refuse("transaction gas limit too high (cap: 16777216)");
    if (sender.next_nonce == ~uint64_t(0)) refuse("nonce has max value");
    if (t.nonce < sender.next_nonce) refuse("nonce too low");
    if (t.nonce > sender.next_nonce) refuse("nonce too high");
    if (const Bytes code = state.codeOf(t.sender); !code.empty() && !(rules >= Rules::Prague && qevm::isDelegation(code)))
        refuse("sender not an eoa");
    const Word baseFee = baseFeeOf(rules, block);
    const Word feeCap = t.has_gas_price ? t.gas_price : t.max_fee_per_gas;
    if (!t.has_gas_price && t.max_priority_fee_per_gas > t.max_fee_per_gas)
        refuse("max priority fee per gas higher than max fee per gas");
    if (feeCap < baseFee) refuse("max fee per gas less than block base fee");
    const Word price = effectivePrice(t, baseFee);
    if (t.type == 3) {
        if (t.creation) refuse("blob transaction of type create");
        if (blobs == 0) refuse("blob transaction missing blob hashes");
        if (blobs > qevm::maxBlobsPerTransaction(rules, limits.blobs)) refuse("too many blobs");
        for (const Word& h : t.lists->blobHashes)
            if (h.bytes()[31] != 0x01) refuse("blob version not supported");
        // A blob base fee past 256 bits is more than any transaction can offer.
        if (!limits.blobFee || t.max_fee_per_blob_gas < *limits.blobFee)
            refuse("max fee per blob gas less than block blob gas fee");
    }
    if (t.type == 4) {
        if (t.creation) refuse("set code transaction of type create");
        if (t.authorizationCount() == 0) refuse("empty authorization list");
    }
    if (t.gas_limit > block.gas_limit) refuse("gas limit reached");
    const std::optional<Word> need = upfrontCost(t, feeCap, t.max_fee_per_blob_gas);
    if (!need || sender.balance < *need) refuse("insufficient funds for gas * price + value");
    if (limits.intrinsic > t.gas_limit) refuse("intrinsic gas too low");
    if (t.creation && rules >= Rules::Shanghai && t.calldataLength > qevm::creation::kMaxInitCode)
        refuse("max initcode size exceeded");
    return price;
}

// Applies a transaction's authorizations in order (EIP-7702): each one that
// holds sets its authority's code to a designator (or clears it) and moves
// its nonce. Gives the refund for authorities that existed already.
int64_t applyAuthorizations(const EthereumTransaction::Record& t, EVMSimulationContext& ctx, uint64_t chainId) {
    int64_t refund = 0;
    if (!t.lists) return refund;
    for (const Authorization& auth : t.lists->authorizations) {
        if (!auth.chainId.isZero() && auth.chainId != Word(uint64_t(chainId))) continue;
        if (auth.nonce == ~uint64_t(0)) continue;
        LongKey<160> authority;
        if (!auth.authority(authority)) continue;
        ctx.journal().note(qevm::StateAccess::Start, authority);
        ctx.warmAddress(authority);
        const Bytes code = ctx.codeOf(authority);
        if (!code.empty() && !qevm::isDelegation(code)) continue;
        if (ctx.account(authority).next_nonce != auth.nonce) continue;
        if (!ctx.accountEmpty(authority)) refund += int64_t(eth::kNewAccount - eth::kAuthorizationBase);
        if (auth.address == LongKey<160>()) {
            ctx.deployCode(authority, Bytes());
        } else {
            unsigned char designator[23] = {0xEF, 0x01, 0x00};
            for (int i = 0; i < 20; ++i) designator[3 + i] = auth.address.bytes()[19 - i];
            ctx.deployCode(authority, Bytes(designator, 23));
        }
        ctx.changeAccount(authority).next_nonce += 1;
        ctx.journal().touched.push_back(authority);
    }
    return refund;
}


}  // namespace

FrameEnvironment EVM::ethereumEnvironment(const block_info_t& block) const {
    FrameEnvironment env;
    env.rules = rules;
    env.memoryLimit = qevm::kEthereumMemoryLimit;
    env.block = block;
    env.stateBlockNumber = block.number ? block.number - 1 : 0;
    return env;
}

// One context holds the whole transaction: the gas purchase, the nonce and
// the top frame. When the frame fails, the journal goes back to just after
// the purchase.
RunOutcome EVM::runEthereumTransaction(EVMSimulationContext& top, const EthereumTransaction& tx,
                                       const block_info_t& block, EVMTracer* tracer, RunRecord* record,
                                       std::vector<LongKey<160>>& removed) {
    const auto& t = *tx.record();
    FrameEnvironment& env = *top.environment;
    qevm::Journal& journal = top.journal();
    qevm::TransactionScope& scope = *env.scope;
    scope.state = provider;
    const std::optional<Word> blobFee = qevm::blobBaseFeeOf(rules, block);
    scope.blobBaseFee = blobFee ? *blobFee : ~Word();  // what BLOBBASEFEE reads: saturated past 256 bits
    if (t.lists && !t.lists->blobHashes.empty()) {
        scope.blobHashes = t.lists->blobHashes.data();
        scope.blobHashCount = t.lists->blobHashes.size();
    }
    const bool system = systemRun_;
    const uint64_t intrinsic = system ? 0 : qevm::intrinsicGas(tx, rules);
    const uint64_t floor = system ? 0 : qevm::calldataFloorGas(tx, rules);
    const Word price = system ? Word()
                              : validate(tx, block, top, Limits{rules, intrinsic > floor ? intrinsic : floor, blobFee,
                                                                qevm::blobScheduleOf(rules, block)},
                                         validateTransactions);
    env.gasPrice = price;
    env.gasLimit = t.gas_limit - intrinsic;
    const Word purchase =
        Word(t.gas_limit) * price + Word(eth::kBlobGasPerBlob * t.blobCount()) * scope.blobBaseFee;
    // What stays when the frame fails: the purchase, the nonce and the
    // authorizations (EIP-7702), with their refund.
    int64_t authorizationRefund = 0;
    if (!system) {
        EthereumAccountInfo& sender = top.changeAccount(t.sender);
        sender.next_nonce += 1;
        sender.balance -= purchase;
        journal.touched.push_back(t.sender);
        if (t.authorizationCount()) authorizationRefund = applyAuthorizations(t, top, block.chain_id);
    }
    // A failed frame leaves only the purchase: the journal goes back to here.
    const qevm::Journal::Checkpoint purchased = journal.checkpoint();
    const LongKey<160> recipient = t.creation ? qevm::createAddress(t.sender, t.nonce) : t.recipient;
    journal.note(qevm::StateAccess::Start, t.sender);
    journal.note(t.creation ? qevm::StateAccess::Created : qevm::StateAccess::Start, recipient);
    journal.note(qevm::StateAccess::Start, block.coinbase);

    // Warm from the start: the sender, the recipient, the coinbase (from
    // Shanghai on), the precompiles and the access list (EIP-2929, EIP-2930,
    // EIP-3651).
    top.origin = top.caller = t.sender;
    top.address = recipient;
    top.value = t.value;
    top.tracer = tracer;
    top.warmAccount(t.sender);
    top.warmAccount(recipient);
    if (rules >= qevm::Rules::Shanghai) top.warmAccount(block.coinbase);
    if (t.lists)
        for (const AccessListItem& item : t.lists->accessList) {
            top.warmAccount(item.address);
            for (const LongKey<256>& key : item.keys) journal.warmSlot(journal.slotsOf(item.address), item.address, key, false);
        }
    // Before Spurious Dragon a created account exists only if its creation succeeds.
    if (!t.creation || rules >= qevm::Rules::SpuriousDragon) journal.touched.push_back(recipient);
    if (record) {
        FrameRecord& root = record->root;
        root.kind = t.creation ? FrameKind::Create : FrameKind::Call;
        root.src = t.sender;
        root.dst = root.codeAddress = recipient;
        root.value = t.value;
        root.gasLimit = t.gas_limit;
        top.frame = &root;
    }

    FrameResult r;
    if (t.creation) {
        top.code = Bytes(t.calldata(), t.calldataLength);
        if (qevm::collides(top, recipient)) {
            r = frameFailure(qevm::Status::AddressCollision);
            top.gasUsed = env.gasLimit;
        } else {
            // Contracts start at nonce 1 (EIP-161; before Spurious Dragon at 0).
            if (rules >= qevm::Rules::SpuriousDragon) top.changeAccount(recipient).next_nonce = 1;
            else top.changeAccount(recipient);
            env.createdHere->push_back(recipient);
            r = qevm::runFrame(top, true);
            if (r.failure.ok() && qevm::depositCode(top, r)) r = FrameResult();
        }
    } else {
        top.calldata = Bytes(t.calldata(), t.calldataLength);
        if (record) record->root.input = top.calldata;
        if (const int number = qevm::precompileAt(rules, scope.precompiles, recipient)) {
            if (!t.value.isZero()) {  // a plain transfer first, then the contract
                top.changeAccount(t.sender).balance -= t.value;
                top.changeAccount(recipient).balance += t.value;
            }
            uint64_t used = env.gasLimit;
            Bytes output;
            const qevm::Failure error =
                qevm::runEthereumPrecompile(rules, number, top.calldata.data(), top.calldata.size(), used, output);
            if (error.failed()) {
                r = frameFailure(error);
                top.gasUsed = env.gasLimit;
            } else {
                top.gasUsed = used;
                top.returnData = output;
                r.data = top.returnData.data();
                r.length = uint32_t(top.returnData.size());
            }
        } else {
            top.code = top.codeOf(recipient);
            if (rules >= qevm::Rules::Prague && qevm::isDelegation(top.code)) {
                // The delegate's code runs; a precompile's address has none to run.
                const LongKey<160> delegate = qevm::delegateOf(top.code);
                top.warmAddress(delegate);
                top.code = qevm::precompileAt(rules, scope.precompiles, delegate) ? Bytes() : top.codeOf(delegate);
                if (record) record->root.codeAddress = delegate;
            }
            r = qevm::runFrame(top, true);
        }
    }

    RunOutcome out;
    out.returnData = r.data && r.length ? Bytes(r.data, r.length) : Bytes();
    out.failure = r.failure;
    if (r.failure.failed()) journal.revertTo(purchased);

    // Refund (EIP-3529), the floor (EIP-7623), the unused gas back to the
    // sender, the tip to the coinbase.
    uint64_t used = intrinsic + top.gasUsed;
    out.maxGasUsed = used > floor ? used : floor;
    const int64_t refund = system ? 0 : authorizationRefund + (r.failure.ok() ? journal.refund : 0);
    if (refund > 0) {
        const uint64_t cap =
            used / (rules >= qevm::Rules::London ? eth::kMaxRefundQuotient : eth::kMaxRefundQuotientBeforeLondon);
        used -= uint64_t(refund) < cap ? uint64_t(refund) : cap;
    }
    if (used < floor) used = floor;
    if (!system) {
        top.changeAccount(t.sender).balance += Word(t.gas_limit - used) * price;
        const Word baseFee = baseFeeOf(rules, block);
        top.changeAccount(block.coinbase).balance += Word(used) * (price > baseFee ? price - baseFee : Word());
        journal.touched.push_back(block.coinbase);
    }

    // Accounts destroyed (EIP-6780) or touched and empty (EIP-161) go.
    // Before Spurious Dragon an account touched exists from then on, empty
    // or not.
    removed = journal.destroyed;
    journal.applyDestructions();
    if (rules >= qevm::Rules::SpuriousDragon) {
        for (const LongKey<160>& a : journal.touched)
            if (journal.empty(a)) removed.push_back(a);
    } else {
        for (const LongKey<160>& a : journal.touched)
            if (std::find(removed.begin(), removed.end(), a) == removed.end()) journal.changeInfo(a);
    }

    out.gasUsed = used;
    if (record) {
        FrameRecord& root = record->root;
        root.output = out.returnData;
        root.gasUsed = used;  // as the outcome reports it, like the engine's own rules
        root.failure = r.failure;
        record->finish(journal, true);
        if (journal.accesses) record->finishAccess(journal, rules, t.sender, recipient);
    }
    if (t.creation && r.failure.ok()) {
        out.created = true;
        out.createdAddress = recipient;
    }
    return out;
}
