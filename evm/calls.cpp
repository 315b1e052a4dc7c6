// CALL, CALLCODE, DELEGATECALL and STATICCALL: precompiles inline, anything
// else in a nested frame on the caller's context.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "evm/instructions.h"
#include "evm/instructions/machine.h"
#include "evm/interpreter.h"
#include "evm/precompiles.h"

namespace qevm {


namespace {

FrameResult outOfGas() { return frameFailure(qevm::Status::OutOfGas); }

inline Word pop(EVMSimulationContext& ctx) { return ctx.stack.pop(); }

inline void pushFlag(EVMSimulationContext& ctx, bool ok) { ctx.stack.push(Word(ok ? 1 : 0)); }

}  // namespace

namespace {
// Left free below a nested frame: its own native frames, a precompile, and
// the host's callbacks (a Python tracer or provider) made from inside it.
constexpr uintptr_t kStackReserve = 160 * 1024;

// The lowest usable address of this thread's stack, 0 when unknown.
uintptr_t stackFloor() {
    thread_local uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void* base = nullptr;
        size_t size = 0, guard = 0;
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        return reinterpret_cast<uintptr_t>(base) + guard;
    }();
    return floor;
}
}  // namespace

bool stackHasRoomForFrame() {
    const uintptr_t floor = stackFloor();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return floor == 0 || (here > floor && here - floor > kStackReserve);
}

std::unique_ptr<EVMSimulationContext> childContext(EVMSimulationContext& ctx, FrameEnvironment& env,
                                                   const LongKey<160>& caller, const LongKey<160>& address,
                                                   const Word& value, FrameKind kind,
                                                   const LongKey<160>& codeAddress, const Bytes& input) {
    // On the heap: deep nesting must not exhaust the native stack.
    auto child = std::make_unique<EVMSimulationContext>(&ctx, &ctx, &env);
    child->origin = ctx.origin;
    child->caller = caller;
    child->address = address;
    child->value = value;
    child->tracer = ctx.tracer;
    child->run = ctx.run;
    child->frame = recordChild(ctx, kind, caller, address, codeAddress, value, input, env.gasLimit);
    return child;
}

FrameRecord* recordChild(EVMSimulationContext& ctx, FrameKind kind, const LongKey<160>& caller,
                         const LongKey<160>& address, const LongKey<160>& codeAddress, const Word& value,
                         const Bytes& input, uint64_t gasLimit) {
    if (!ctx.frame) return nullptr;
    FrameRecord* f = ctx.frame->addChild(kind);
    f->src = caller;
    f->dst = address;
    f->codeAddress = codeAddress;
    f->value = value;
    f->input = input;
    f->gasLimit = gasLimit;
    return f;
}

namespace {

// The record and the tracer's event of a finished nested frame.
void reportChild(EVMSimulationContext& ctx, FrameRecord* f, const Bytes& calldata, uint64_t gasUsed,
                 const FrameResult& result, const LongKey<160>& callerOfCallee, const LongKey<160>& addressOfCallee) {
    if (f) {
        f->output = ctx.returnData;
        f->gasUsed = gasUsed;
        f->failure = result.failure;
    }
    if (qevm::tracesCalls(ctx.tracer)) {
        call_trace_t trace;
        trace.src = callerOfCallee;
        trace.dst = addressOfCallee;
        trace.calldata = calldata;
        trace.returndata = ctx.returnData;
        trace.gas_used = gasUsed;
        trace.success = result.failure.ok();
        ctx.tracer->on_contract_call(ctx, trace);
    }
}

}  // namespace

namespace {

// A call to a precompile that moves no value: nothing in the world state
// changes, so it runs without a child context or a checkpoint. What a
// child would have left on success is the callee's touch (EIP-161).
FrameResult callPrecompile(EVMSimulationContext& ctx, const CallArguments& args, const LongKey<160>& to, int number,
                           const LongKey<160>& callerOfCallee, const LongKey<160>& addressOfCallee, const Word& value,
                           uint64_t childLimit, bool touches) {
    const bool reported = ctx.frame || qevm::tracesCalls(ctx.tracer);
    const Bytes calldata = reported ? Bytes(args.input, args.inputLength) : Bytes();
    FrameRecord* frame = recordChild(ctx, args.kind, callerOfCallee, addressOfCallee, to, value, calldata, childLimit);
    uint64_t gas = childLimit;
    Bytes output;
    // One the engine does not have fails as an unknown precompile does.
    const qevm::Failure error =
        qevm::runEthereumPrecompile(ctx.environment->rules, number, args.input, args.inputLength, gas, output);
    const uint64_t used = error.failed() ? childLimit : gas;
    ctx.returnData = output;  // empty on failure
    if (args.outputLength && output.size())
        std::memcpy(args.output, output.data(), output.size() < args.outputLength ? output.size() : args.outputLength);
    qevm::checkHost();
    pushFlag(ctx, !error.failed());
    if (!error.failed() && touches) ctx.journal().touched.push_back(to);
    reportChild(ctx, frame, calldata, used, error.failed() ? frameFailure(error) : FrameResult(), callerOfCallee,
                addressOfCallee);
    ctx.giveBack(childLimit - used);
    return FrameResult();
}


// A precompile under the engine's own rules (addresses 1 to 15): inline,
// with no frame of its own; a failure is reported on standard output.
FrameResult callOwnPrecompile(EVMSimulationContext& ctx, const CallArguments& args, const LongKey<160>& to) {
    qevm::checkHost();  // ecrecover alone takes as long as a whole token transfer
    const uint32_t limit = ctx.environment->gasLimit;
    uint64_t gas = ctx.gasUsed >= limit ? 0 : limit - ctx.gasUsed;
    const uint64_t given = gas;
    Bytes output;
    const int address = to.bytes()[0];
    const qevm::Failure error =
        qevm::runPrecompiled(address, args.input, args.inputLength, args.output, args.outputLength, gas, &output);
    if (error.failed()) {
        std::printf("Error calling precompiled contract %#x: %s\n", address, qevm::statusText(error));
        std::fflush(stdout);
    }
    pushFlag(ctx, !error.failed());
    ctx.charge(gas);
    // Return data as on Ethereum: the contract's output, empty on failure.
    ctx.returnData = output;
    if (ctx.frame) {
        FrameRecord* f = ctx.frame->addChild(args.kind);
        f->src = args.isDelegate ? ctx.caller : ctx.address;
        f->dst = args.isDelegate ? ctx.address : to;
        f->codeAddress = to;
        f->value = args.value;
        f->input = Bytes(args.input, args.inputLength);
        f->output = output;
        f->gasUsed = gas;
        f->gasLimit = given;
        f->failure = error;
    }
    return FrameResult();
}

// Who a callee runs as and with what: what the rule set's checks and
// charges decided before the nested frame starts.
struct Callee {
    LongKey<160> caller, address, codeAddress;
    Bytes code;
    uint64_t gasLimit = 0;
    int precompileNumber = 0;  // which precompile (its address, unless state overrides moved it)
    bool precompile = false;  // Ethereum's rules: a precompile that moves value runs in a frame of its own
    bool transfers = false;
    bool touches = false;  // the callee's account is touched (EIP-161)
};

// The nested frame of a call, under either rule set: its context, the
// journal's checkpoint, the run, the output copied back, the flag pushed,
// the journal kept or rolled back, the record and the tracer's event, and
// the callee's gas on the caller's counter.
template <qevm::Rules R>
FrameResult runCallee(EVMSimulationContext& ctx, const CallArguments& args, Callee& callee) {
    constexpr bool kOwn = R == qevm::Rules::Own;
    FrameEnvironment env = *ctx.environment;
    env.gasLimit = callee.gasLimit;
    env.depth = ctx.environment->depth + 1;
    const Bytes calldata(args.input, args.inputLength);
    auto child = childContext(ctx, env, callee.caller, callee.address, args.value, args.kind, callee.codeAddress,
                              calldata);
    child->calldata = calldata;
    child->isStatic = ctx.isStatic || args.isStatic;
    const qevm::Journal::Checkpoint begun = ctx.beginChild();
    if constexpr (kOwn) {
        child->warmAddress(callee.address);
        child->warmAddress(callee.caller);
    } else if (callee.touches) {
        ctx.journal().touched.push_back(callee.address);
    }

    FrameResult result;
    if (!kOwn && callee.precompile) {
        if (callee.transfers && args.kind == FrameKind::Call) {  // the value moves as to any account (CALLCODE's stays)
            child->changeAccount(ctx.address).balance -= args.value;
            child->changeAccount(callee.address).balance += args.value;
        }
        uint64_t gas = callee.gasLimit;
        Bytes output;
        // One the engine does not have fails as an unknown precompile does.
        const qevm::Failure error =
            qevm::runEthereumPrecompile(R, callee.precompileNumber, args.input, args.inputLength, gas, output);
        if (error.failed()) result = frameFailure(error);
        child->gasUsed = error.failed() ? callee.gasLimit : gas;
        ctx.returnData = output;  // empty on failure
    } else {
        child->code = std::move(callee.code);
        result = runFrame(*child, !args.isDelegate);
        ctx.returnData = result.data && result.length ? Bytes(result.data, result.length) : Bytes();
    }
    if (args.outputLength && ctx.returnData.size())
        std::memcpy(args.output, ctx.returnData.data(),
                    ctx.returnData.size() < args.outputLength ? ctx.returnData.size() : args.outputLength);
    qevm::checkHost();
    pushFlag(ctx, result.failure.ok());
    // Under the engine's own rules a static call keeps nothing of its frame,
    // not even what it warmed.
    ctx.endChild(result.failure.ok() && !(kOwn && args.isStatic), begun);
    reportChild(ctx, child->frame, child->calldata, child->gasUsed, result, callee.caller, callee.address);
    if constexpr (kOwn)
        ctx.charge(child->gasUsed);
    else
        ctx.giveBack(callee.gasLimit - child->gasUsed);  // what the callee left of what was paid up front
    return FrameResult();
}

// The engine's own rules: precompiles at 1 to 15 inline; a code lookup
// charged through the calling frames; 63/64 of what is left at most.
FrameResult prepareOwnCall(EVMSimulationContext& ctx, const CallArguments& args, const Word& gasOperand,
                           const LongKey<160>& to, Callee& callee) {
    if (qevm::isPrecompile(qevm::Rules::Own, to)) return callOwnPrecompile(ctx, args, to);
    callee.code = ctx.getContractCode(to);
    const uint32_t limit = ctx.environment->gasLimit;
    if (ctx.gasUsed >= limit) return outOfGas();
    if (ctx.environment->depth >= qevm::gas::kMaxCallDepth || !qevm::stackHasRoomForFrame()) {
        // Too deep (in frames, or for this thread's native stack): the call
        // fails like a failed callee that used nothing.
        pushFlag(ctx, false);
        ctx.returnData = Bytes();
        return FrameResult();
    }
    qevm::checkHost();
    uint64_t allowance = qevm::gas::callAllowance(limit - ctx.gasUsed);
    if (gasOperand.fitsU64() && gasOperand.low64() < allowance) allowance = gasOperand.low64();
    callee.gasLimit = allowance;
    return runCallee<qevm::Rules::Own>(ctx, args, callee);
}

// Ethereum's rules: EIP-150's 63/64 (Tangerine Whistle on; before, the gas
// asked for, which must be there), EIP-2929's warm and cold accounts
// (Berlin on), the value and new-account charges and the stipend, EIP-7702's
// delegations; the callee's gas is paid up front and what it leaves comes
// back.
// The precompile at an address for this transaction (0: none).
template <qevm::Rules R>
[[gnu::always_inline]] inline int precompileNumber(const EVMSimulationContext& ctx, const LongKey<160>& a) {
    const qevm::TransactionScope* scope = ctx.environment->scope;
    return qevm::precompileAt(R, scope ? scope->precompiles : nullptr, a);
}

template <qevm::Rules R>
FrameResult prepareEthereumCall(EVMSimulationContext& ctx, const CallArguments& args, const Word& gasOperand,
                                const LongKey<160>& to, Callee& callee) {
    namespace eth = qevm::gas::eth;
    const bool isCall = args.kind == FrameKind::Call;
    if constexpr (R >= qevm::Rules::Berlin)
        if (!ctx.warmAccount(to)) ctx.charge(eth::kColdAccountExtra);
    // EIP-7702: an account with a delegation designator runs its delegate's
    // code, and the delegate's access is charged as well (a precompile's
    // address runs nothing then).
    bool delegated = false;
    if constexpr (R >= qevm::Rules::Prague) {
        if (!precompileNumber<R>(ctx, to)) {
            callee.code = ctx.codeOf(to);
            if (qevm::isDelegation(callee.code)) {
                delegated = true;
                callee.codeAddress = qevm::delegateOf(callee.code);
                ctx.charge(ctx.warmAccount(callee.codeAddress) ? qevm::gas::kWarmAccess
                                                               : qevm::gas::kWarmAccess + eth::kColdAccountExtra);
                callee.code = precompileNumber<R>(ctx, callee.codeAddress) ? Bytes() : ctx.codeOf(callee.codeAddress);
            }
        }
    }
    if (callee.transfers) ctx.charge(eth::kCallValue);
    // A CALL that brings an account into being: with value to an empty one
    // (EIP-161), before Spurious Dragon any to one that does not exist.
    if (isCall && (R >= qevm::Rules::SpuriousDragon ? callee.transfers && ctx.accountEmpty(to)
                                                    : !ctx.journal().exists(to)))
        ctx.charge(eth::kNewAccount);
    const uint64_t limit = ctx.environment->gasLimit;
    if (ctx.gasUsed > limit) return outOfGas();
    uint64_t allowance;
    if constexpr (R >= qevm::Rules::TangerineWhistle) {
        allowance = eth::callAllowance(limit - ctx.gasUsed);
        if (gasOperand.fitsU64() && gasOperand.low64() < allowance) allowance = gasOperand.low64();
    } else {
        if (!gasOperand.fitsU64() || gasOperand.low64() > limit - ctx.gasUsed) return outOfGas();
        allowance = gasOperand.low64();
    }
    callee.gasLimit = allowance + (callee.transfers ? eth::kCallStipend : 0);
    ctx.charge(allowance);  // paid up front; what the callee leaves comes back
    ctx.returnData = Bytes();

    if (ctx.environment->depth >= qevm::gas::kMaxCallDepth || !qevm::stackHasRoomForFrame() ||
        (callee.transfers && ctx.account(ctx.address).balance < args.value)) {
        ctx.giveBack(callee.gasLimit);  // the callee's gas, stipend included, comes back
        pushFlag(ctx, false);
        return FrameResult();
    }
    qevm::checkHost();
    callee.precompileNumber = delegated ? 0 : precompileNumber<R>(ctx, to);
    callee.precompile = callee.precompileNumber != 0;
    callee.touches = isCall || args.kind == FrameKind::StaticCall;
    if (!callee.transfers && callee.precompile)
        return callPrecompile(ctx, args, to, callee.precompileNumber, callee.caller, callee.address, args.value,
                              callee.gasLimit, callee.touches);
    if (!callee.precompile && R < qevm::Rules::Prague) callee.code = ctx.codeOf(to);
    return runCallee<R>(ctx, args, callee);
}

}  // namespace

// Gas, target, value (not for DELEGATECALL and STATICCALL), input and output
// ranges from the stack; then the rule set's checks and charges, and a
// precompile inline or a nested frame.
template <qevm::Rules R>
FrameResult performCall(EVMSimulationContext& ctx, uint8_t op) {
    constexpr bool kOwn = R == qevm::Rules::Own;
    const bool isCall = op == +qevm::Opcode::CALL, isCallCode = op == +qevm::Opcode::CALLCODE;
    const bool isDelegate = op == +qevm::Opcode::DELEGATECALL, isStatic = op == +qevm::Opcode::STATICCALL;
    const Word gasOperand = pop(ctx), target = pop(ctx);
    if (!kOwn) ctx.journal().note(qevm::StateAccess::Account, qevm::interp::toAddress(target));
    const Word value = isDelegate ? ctx.value : isStatic ? Word() : pop(ctx);
    const Word inOffset = pop(ctx), inSize = pop(ctx), outOffset = pop(ctx), outSize = pop(ctx);
    Callee callee;
    callee.transfers = (isCall || isCallCode) && !value.isZero();
    if (!kOwn && isCall && callee.transfers && ctx.isStatic) return frameFailure(qevm::Status::StaticChange);
    if (!ctx.expandMemory(inOffset, inSize) || !ctx.expandMemory(outOffset, outSize)) return outOfGas();
    CallArguments args;
    unsigned char* mem = ctx.memory.data();
    args.input = inSize.isZero() ? mem : mem + inOffset.low64();
    args.inputLength = uint32_t(inSize.low64());
    args.output = outSize.isZero() ? mem : mem + outOffset.low64();
    args.outputLength = uint32_t(outSize.low64());
    args.value = value;
    args.isStatic = isStatic;
    args.isDelegate = isDelegate;
    args.kind = isCall ? FrameKind::Call : isCallCode ? FrameKind::CallCode : isDelegate ? FrameKind::DelegateCall
                                                                                  : FrameKind::StaticCall;
    const LongKey<160> to = qevm::interp::toAddress(target);
    // DELEGATECALL runs as its caller; so does CALLCODE under Ethereum's
    // rules, where the engine's own run it at the callee's address.
    callee.caller = isDelegate ? ctx.caller : ctx.address;
    callee.address = isDelegate || (!kOwn && isCallCode) ? ctx.address : to;
    callee.codeAddress = to;
    if constexpr (kOwn)
        return prepareOwnCall(ctx, args, gasOperand, to, callee);
    else
        return prepareEthereumCall<R>(ctx, args, gasOperand, to, callee);
}

#define QEVM_CALL_UNDER(R, name) template FrameResult performCall<qevm::Rules::R>(EVMSimulationContext&, uint8_t);
QEVM_CALL_UNDER(Own, "")
QEVM_FORKS(QEVM_CALL_UNDER)
#undef QEVM_CALL_UNDER

}  // namespace qevm
