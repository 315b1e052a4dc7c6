#include "evm/creation.h"

#include <cstring>

#include "crypto/keccak.h"
#include "tx/rlp_encoder.h"

namespace qevm {


namespace {

LongKey<160> addressOfHash(const unsigned char* digest) {
    LongKey<160> a;
    for (int i = 0; i < 20; ++i) a.bytes()[i] = digest[31 - i];
    return a;
}

void bigEndian(const LongKey<160>& a, unsigned char* out) {
    for (int i = 0; i < 20; ++i) out[i] = a.bytes()[19 - i];
}

// Gas left after the charges so far: the engine's own rules need some,
// Ethereum's only that the counter is within the limit.
template <qevm::Rules R>
bool hasRoom(const EVMSimulationContext& ctx) {
    return R == qevm::Rules::Own ? ctx.environment->gasLimit > ctx.gasUsed : ctx.environment->gasLimit >= ctx.gasUsed;
}

// Checks and stores the code an init frame returned, charging its deposit to
// the init frame; false (with r failed) when the code cannot be deployed.
// Under Ethereum's rules a refused code spends all the frame's gas.
}  // namespace

bool depositCode(EVMSimulationContext& init, FrameResult& r) {
    using qevm::Rules;
    const uint32_t length = r.data ? r.length : 0;
    const Rules rules = init.environment->rules;
    const bool ethereum = rules != Rules::Own;
    // The code size limit came with Spurious Dragon (EIP-170), the refusal of
    // 0xEF with London (EIP-3541).
    if (length > creation::kMaxCode && (!ethereum || rules >= Rules::SpuriousDragon)) {
        r = frameFailure(qevm::Status::CodeTooLarge);
        if (ethereum) init.gasUsed = init.environment->gasLimit;
        return false;
    }
    if (length > 0 && r.data[0] == 0xEF && (!ethereum || rules >= Rules::London)) {
        r = frameFailure(qevm::Status::CodeStartsWithEF);
        if (ethereum) init.gasUsed = init.environment->gasLimit;
        return false;
    }
    if (ethereum && rules < Rules::Homestead &&
        uint64_t(qevm::gas::kCodeDepositByte) * length > init.environment->gasLimit - init.gasUsed)
        return true;  // Frontier: the contract stays, without code
    init.charge(uint64_t(qevm::gas::kCodeDepositByte) * length);
    if (init.gasUsed > init.environment->gasLimit) {
        init.gasUsed = init.environment->gasLimit;  // the frame spends what it had, not the deposit
        r = frameFailure(qevm::Status::OutOfGas);
        return false;
    }
    init.deployCode(init.address, Bytes(r.data, length));
    return true;
}


// The account at `a` already exists as a contract or a sender of transactions.
// The code is peeked: a read through the enclosing frames would charge each
// of them for a cold account.
bool collides(EVMSimulationContext& ctx, const LongKey<160>& a) {
    if (ctx.account(a).next_nonce != 0) return true;
    if (!ctx.peekCode(a).empty()) return true;
    const qevm::TransactionScope* scope = ctx.environment->scope;
    return scope && scope->state->hasStorage(a);
}

LongKey<160> createAddress(const LongKey<160>& sender, uint64_t nonce) {
    ArrayList<unsigned char> buf(40);
    buf.setCount(1);  // room for the list's header: the payload is under 56 bytes
    RLPEncoder rlp(&buf);
    rlp.encodeReversed(sender.bytes(), 20);
    rlp.encode((unsigned long)nonce);
    const int start = rlp.encodeListStartAtOffset(1);
    unsigned char digest[32];
    keccack_256(digest, 32, buf.data() + start, size_t(buf.size() - start));
    return addressOfHash(digest);
}

LongKey<160> create2Address(const LongKey<160>& sender, const Word& salt, const unsigned char* initCode,
                            size_t length) {
    unsigned char buf[85];
    buf[0] = 0xFF;
    bigEndian(sender, buf + 1);
    for (int i = 0; i < 32; ++i) buf[21 + i] = salt.bytes()[31 - i];
    keccack_256(buf + 53, 32, initCode, length);
    unsigned char digest[32];
    keccack_256(digest, 32, buf, sizeof buf);
    return addressOfHash(digest);
}

template <qevm::Rules R>
FrameResult performCreate(EVMSimulationContext& ctx, bool create2) {
    const Word value = ctx.stack.pop(), offset = ctx.stack.pop(), size = ctx.stack.pop();
    const Word salt = create2 ? ctx.stack.pop() : Word();
    if (ctx.isStatic) return frameFailure(qevm::Status::StaticChange);
    // The init code's limit and price per word came with Shanghai (EIP-3860).
    constexpr bool kInitCodeRules = R == qevm::Rules::Own || R >= qevm::Rules::Shanghai;
    if (kInitCodeRules && (!size.fitsU64() || size.low64() > creation::kMaxInitCode))
        return frameFailure(qevm::Status::InitCodeTooLarge);
    if (!ctx.expandMemory(offset, size)) return frameFailure(qevm::Status::OutOfGas);
    const uint64_t length = size.low64(), words = (length + 31) / 32;
    ctx.charge(qevm::gas::kCreate + (kInitCodeRules ? qevm::gas::kInitCodeWord * words : 0) +
               (create2 ? qevm::gas::kCreate2HashWord * words : 0));
    if (!hasRoom<R>(ctx)) return frameFailure(qevm::Status::OutOfGas);
    const unsigned char* init = ctx.memory.data() + (length ? offset.low64() : 0);
    ctx.returnData = Bytes();

    // Calls that cannot start push 0 and the frame goes on.
    auto refuse = [&ctx] {
        ctx.stack.push(Word());
        return FrameResult();
    };
    if (ctx.environment->depth >= qevm::gas::kMaxCallDepth || !qevm::stackHasRoomForFrame()) return refuse();
    const EthereumAccountInfo& creator = ctx.account(ctx.address);
    if (creator.balance < value || creator.next_nonce == ~uint64_t(0)) return refuse();
    const LongKey<160> created = create2 ? create2Address(ctx.address, salt, init, length)
                                         : createAddress(ctx.address, creator.next_nonce);
    ctx.journal().note(qevm::StateAccess::Created, created);
    ctx.changeAccount(ctx.address).next_nonce += 1;
    ctx.warmAddress(created);  // warm even when the creation fails
    // Touched even when the creation fails (EIP-161); before Spurious Dragon
    // the account comes into being with the init frame, and goes with it.
    if (R >= qevm::Rules::SpuriousDragon) ctx.journal().touched.push_back(created);

    const uint64_t available = ctx.environment->gasLimit - ctx.gasUsed;
    // Ethereum keeps back floor(available / 64) (EIP-150; before, nothing);
    // the engine's own rules give floor(available * 63 / 64).
    const uint64_t allowance = R == qevm::Rules::Own                   ? qevm::gas::callAllowance(available)
                               : R >= qevm::Rules::TangerineWhistle ? qevm::gas::eth::callAllowance(available)
                                                                    : available;
    if (collides(ctx, created)) {  // all of the allowance is spent
        ctx.charge(allowance);
        return refuse();
    }
    qevm::checkHost();

    FrameEnvironment env = *ctx.environment;
    env.gasLimit = allowance;
    env.depth = ctx.environment->depth + 1;
    const Bytes initCode(init, length);
    const qevm::Journal::Checkpoint begun = ctx.beginChild();
    auto child = childContext(ctx, env, ctx.address, created, value, create2 ? FrameKind::Create2 : FrameKind::Create,
                              created, initCode);
    child->code = initCode;
    // Contracts start at nonce 1 (EIP-161; before Spurious Dragon at 0).
    if (R == qevm::Rules::Own || R >= qevm::Rules::SpuriousDragon) child->changeAccount(created).next_nonce = 1;
    else child->changeAccount(created);
    if (env.createdHere) env.createdHere->push_back(created);

    FrameResult r = runFrame(*child, true);
    qevm::checkHost();
    if (r.failure.ok()) depositCode(*child, r);
    const bool reverted = qevm::isRevert(r);
    const Bytes output = reverted && r.data && r.length ? Bytes(r.data, r.length) : Bytes();
    ctx.endChild(r.failure.ok(), begun);
    if (r.failure.ok()) {
        ctx.stack.push(Word(created, false));
    } else {
        ctx.stack.push(Word());
        ctx.returnData = output;  // revert data of a reverted init frame, else nothing
    }
    if (FrameRecord* f = child->frame) {
        f->output = r.failure.ok() ? ctx.journal().code(created) : output;
        f->gasUsed = child->gasUsed;
        f->failure = r.failure;
    }
    if (qevm::tracesCalls(ctx.tracer)) {
        call_trace_t trace;
        trace.src = ctx.address;
        trace.dst = created;
        trace.calldata = child->code;
        trace.returndata = output;
        trace.gas_used = child->gasUsed;
        trace.success = r.failure.ok();
        ctx.tracer->on_contract_call(ctx, trace);
    }
    ctx.charge(child->gasUsed);
    return FrameResult();
}

template <qevm::Rules R>
FrameResult performSelfdestruct(EVMSimulationContext& ctx) {
    constexpr bool ethereum = R != qevm::Rules::Own;
    const Word operand = ctx.stack.pop();
    if (ctx.isStatic) return frameFailure(qevm::Status::StaticChange);
    LongKey<160> beneficiary;
    std::memcpy(beneficiary.bytes(), operand.bytes(), 20);
    if (ethereum) ctx.journal().note(qevm::StateAccess::Account, beneficiary);
    using qevm::Rules;
    // Free before Tangerine Whistle (EIP-150), which also charged for the
    // account it brings into being; cold beneficiaries from Berlin on.
    if (!ethereum || R >= Rules::TangerineWhistle) ctx.charge(qevm::gas::kSelfdestruct);
    if (!ethereum) {
        if (!ctx.warmAddress(beneficiary)) ctx.charge(qevm::gas::kColdAccount);
    } else if (R >= Rules::Berlin && !ctx.warmAccount(beneficiary)) {
        ctx.charge(qevm::gas::kWarmAccess + qevm::gas::eth::kColdAccountExtra);
    }
    if (ethereum && R >= Rules::SpuriousDragon) {
        if (!ctx.account(ctx.address).balance.isZero() && ctx.accountEmpty(beneficiary))
            ctx.charge(qevm::gas::eth::kNewAccount);
    } else if (ethereum && R >= Rules::TangerineWhistle && !ctx.journal().exists(beneficiary)) {
        ctx.charge(qevm::gas::eth::kNewAccount);
    }
    if (!hasRoom<R>(ctx)) return frameFailure(qevm::Status::OutOfGas);
    if (ethereum) ctx.journal().touched.push_back(beneficiary);
    const Word balance = ctx.account(ctx.address).balance;
    // Before Cancun every SELFDESTRUCT removes the account; since EIP-6780
    // only one created in the same transaction.
    bool removes = ethereum && R < qevm::Rules::Cancun;
    if (const auto* list = ctx.environment->createdHere)
        for (const LongKey<160>& a : *list) removes |= a == ctx.address;
    if (beneficiary != ctx.address) {
        ctx.changeAccount(beneficiary).balance += balance;
        ctx.changeAccount(ctx.address).balance = Word();
    } else if (removes) {
        ctx.changeAccount(ctx.address).balance = Word();  // sent to itself and then removed: burnt
    }
    if (removes) {
        // Before London (EIP-3529) the first destruction of an account refunds.
        if (ethereum && R < Rules::London && !ctx.journal().destroying(ctx.address))
            ctx.journal().refund += qevm::gas::eth::kSelfdestructRefund;
        ctx.destroyAccount(ctx.address);
    }
    FrameResult stop;
    stop.data = ctx.memory.data();
    return stop;
}

#define QEVM_CREATION_UNDER(R, name)                                                   \
    template FrameResult performCreate<qevm::Rules::R>(EVMSimulationContext&, bool); \
    template FrameResult performSelfdestruct<qevm::Rules::R>(EVMSimulationContext&);
QEVM_CREATION_UNDER(Own, "")
QEVM_FORKS(QEVM_CREATION_UNDER)
#undef QEVM_CREATION_UNDER

FrameResult runDeployment(EVMSimulationContext& ctx, LongKey<160>& created) {
    created = createAddress(ctx.caller, ctx.account(ctx.caller).next_nonce);
    ctx.address = created;
    ctx.warmAddress(created);
    if (ctx.frame) ctx.frame->dst = ctx.frame->codeAddress = created;
    if (ctx.code.size() > creation::kMaxInitCode) return frameFailure(qevm::Status::InitCodeTooLarge);
    if (!hasRoom<qevm::Rules::Own>(ctx)) return frameFailure(qevm::Status::OutOfGas);
    if (collides(ctx, created)) return frameFailure(qevm::Status::AddressCollision);
    ctx.changeAccount(created).next_nonce = 1;
    if (ctx.environment->createdHere) ctx.environment->createdHere->push_back(created);
    FrameResult r = runFrame(ctx, true);
    if (r.failure.failed() || !depositCode(ctx, r)) return r;
    ctx.changeAccount(ctx.caller).next_nonce += 1;
    ctx.applyDestructions();
    FrameResult done;
    return done;  // a deployment returns nothing; the code is the result
}

}  // namespace qevm
