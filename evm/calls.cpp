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

// Gas, target, value (not for DELEGATECALL and STATICCALL), input and output
// ranges from the stack, then a precompile inline or a nested frame.
FrameResult performCall(EVMSimulationContext& ctx, uint8_t op) {
    const bool isDelegate = op == +qevm::Opcode::DELEGATECALL, isStatic = op == +qevm::Opcode::STATICCALL;
    const Word gasOperand = pop(ctx), target = pop(ctx);
    const Word value = isDelegate ? ctx.value : isStatic ? Word() : pop(ctx);
    const Word inOffset = pop(ctx), inSize = pop(ctx), outOffset = pop(ctx), outSize = pop(ctx);
    if (!ctx.expandMemory(inOffset, inSize) || !ctx.expandMemory(outOffset, outSize)) return outOfGas();
    unsigned char* mem = ctx.memory.data();
    CallArguments args;
    args.input = mem + inOffset.low64();
    args.inputLength = uint32_t(inSize.low64());
    args.output = mem + outOffset.low64();
    args.outputLength = uint32_t(outSize.low64());
    args.value = value;
    args.gas = gasOperand;
    args.isStatic = isStatic;
    args.isDelegate = isDelegate;
    args.kind = op == +qevm::Opcode::CALL       ? FrameKind::Call
                : op == +qevm::Opcode::CALLCODE ? FrameKind::CallCode
                : isDelegate ? FrameKind::DelegateCall
                             : FrameKind::StaticCall;
    LongKey<160> to;
    std::memcpy(to.bytes(), target.bytes(), 20);
    if (Word(to, false) <= Word(15)) {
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
            f->src = isDelegate ? ctx.caller : ctx.address;
            f->dst = isDelegate ? ctx.address : to;
            f->codeAddress = to;
            f->value = value;
            f->input = Bytes(args.input, args.inputLength);
            f->output = output;
            f->gasUsed = gas;
            f->gasLimit = given;
            f->failure = error;
        }
        return FrameResult();
    }
    Bytes code = ctx.getContractCode(to);
    if (isDelegate) return runChildFrame(ctx, code, args, ctx.caller, ctx.address, to);
    return runChildFrame(ctx, code, args, ctx.address, to, to);
}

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

FrameResult runChildFrame(EVMSimulationContext& ctx, Bytes code, const CallArguments& args,
                          const LongKey<160>& callerOfCallee, const LongKey<160>& addressOfCallee,
                          const LongKey<160>& codeAddress) {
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
    const uint64_t available = limit - ctx.gasUsed;
    uint64_t allowance = qevm::gas::callAllowance(available);
    if (args.gas.fitsU64() && args.gas.low64() < allowance) allowance = args.gas.low64();

    FrameEnvironment env = *ctx.environment;
    env.gasLimit = allowance;
    env.depth = ctx.environment->depth + 1;

    const Bytes calldata(args.input, args.inputLength);
    auto child = childContext(ctx, env, callerOfCallee, addressOfCallee, args.value, args.kind, codeAddress, calldata);
    child->calldata = calldata;
    const qevm::Journal::Checkpoint begun = ctx.beginChild();
    child->warmAddress(addressOfCallee);
    child->warmAddress(callerOfCallee);
    child->code = std::move(code);
    child->isStatic = ctx.isStatic || args.isStatic;

    const FrameResult result = runFrame(*child, !args.isDelegate);
    qevm::checkHost();
    pushFlag(ctx, result.failure.ok());
    if (result.data && result.length > 0 && args.outputLength > 0)
        std::memcpy(args.output, result.data, result.length < args.outputLength ? result.length : args.outputLength);
    // A static call keeps nothing of its frame, not even what it warmed.
    ctx.endChild(result.failure.ok() && !args.isStatic, begun);
    ctx.returnData = result.data && result.length ? Bytes(result.data, result.length) : Bytes();
    reportChild(ctx, child->frame, child->calldata, child->gasUsed, result, callerOfCallee, addressOfCallee);
    ctx.charge(child->gasUsed);
    return FrameResult();
}


namespace {

// A call to a precompile that moves no value: nothing in the world state
// changes, so it runs without a child context (whose warm sets would be
// copied only to be merged back). What a child would have merged on
// success is the callee's touch (EIP-161).
FrameResult callPrecompile(EVMSimulationContext& ctx, const CallArguments& args, const LongKey<160>& to,
                           const LongKey<160>& callerOfCallee, const LongKey<160>& addressOfCallee, const Word& value,
                           uint64_t childLimit, bool touches) {
    const bool reported = ctx.frame || qevm::tracesCalls(ctx.tracer);
    const Bytes calldata = reported ? Bytes(args.input, args.inputLength) : Bytes();
    FrameRecord* frame = recordChild(ctx, args.kind, callerOfCallee, addressOfCallee, to, value, calldata, childLimit);
    uint64_t gas = childLimit;
    Bytes output;
    // One the engine does not have fails as an unknown precompile does.
    const qevm::Failure error = qevm::runEthereumPrecompile(ctx.environment->rules, qevm::smallAddress(to), args.input,
                                                            args.inputLength, gas, output);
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

}  // namespace

template <qevm::Rules R>
FrameResult performCallEthereum(EVMSimulationContext& ctx, uint8_t op) {
    namespace eth = qevm::gas::eth;
    const bool isCall = op == +qevm::Opcode::CALL, isCallCode = op == +qevm::Opcode::CALLCODE;
    const bool isDelegate = op == +qevm::Opcode::DELEGATECALL, isStatic = op == +qevm::Opcode::STATICCALL;
    const Word gasOperand = pop(ctx), target = pop(ctx);
    const Word value = isDelegate ? ctx.value : isStatic ? Word() : pop(ctx);
    const Word inOffset = pop(ctx), inSize = pop(ctx), outOffset = pop(ctx), outSize = pop(ctx);
    const bool transfers = (isCall || isCallCode) && !value.isZero();
    if (isCall && transfers && ctx.isStatic) return frameFailure(qevm::Status::StaticChange);
    if (!ctx.expandMemory(inOffset, inSize) || !ctx.expandMemory(outOffset, outSize)) return outOfGas();
    const LongKey<160> to = qevm::interp::toAddress(target);
    if (!ctx.warmAccount(to)) ctx.charge(eth::kColdAccountExtra);
    // EIP-7702: an account with a delegation designator runs its delegate's
    // code, and the delegate's access is charged as well (a precompile's
    // address runs nothing then).
    LongKey<160> codeAddress = to;
    Bytes code;
    bool delegated = false;
    if constexpr (R >= qevm::Rules::Prague) {
        if (!qevm::isEthereumPrecompile(R, to)) {
            code = ctx.codeOf(to);
            if (qevm::isDelegation(code)) {
                delegated = true;
                codeAddress = qevm::delegateOf(code);
                ctx.charge(ctx.warmAccount(codeAddress) ? qevm::gas::kWarmAccess
                                                                    : qevm::gas::kWarmAccess + eth::kColdAccountExtra);
                code = qevm::isEthereumPrecompile(R, codeAddress) ? Bytes() : ctx.codeOf(codeAddress);
            }
        }
    }
    if (transfers) ctx.charge(eth::kCallValue);
    if (isCall && transfers && ctx.accountEmpty(to)) ctx.charge(eth::kNewAccount);
    const uint64_t limit = ctx.environment->gasLimit;
    if (ctx.gasUsed > limit) return outOfGas();
    const uint64_t available = limit - ctx.gasUsed;
    uint64_t allowance = eth::callAllowance(available);
    if (gasOperand.fitsU64() && gasOperand.low64() < allowance) allowance = gasOperand.low64();
    const uint64_t childLimit = allowance + (transfers ? eth::kCallStipend : 0);
    ctx.charge(allowance);  // paid up front; what the callee leaves comes back below
    ctx.returnData = Bytes();

    CallArguments args;
    unsigned char* mem = ctx.memory.data();
    args.input = inSize.isZero() ? mem : mem + inOffset.low64();
    args.inputLength = uint32_t(inSize.low64());
    args.output = outSize.isZero() ? mem : mem + outOffset.low64();
    args.outputLength = uint32_t(outSize.low64());
    args.kind = isCall ? FrameKind::Call : isCallCode ? FrameKind::CallCode : isDelegate ? FrameKind::DelegateCall
                                                                                  : FrameKind::StaticCall;
    const LongKey<160> callerOfCallee = isDelegate ? ctx.caller : ctx.address;
    const LongKey<160> addressOfCallee = isCall || isStatic ? to : ctx.address;

    if (ctx.environment->depth >= qevm::gas::kMaxCallDepth || !qevm::stackHasRoomForFrame() ||
        (transfers && ctx.account(ctx.address).balance < value)) {
        ctx.giveBack(childLimit);  // the callee's gas, stipend included, comes back
        pushFlag(ctx, false);
        return FrameResult();
    }
    qevm::checkHost();
    const bool precompile = !delegated && qevm::isEthereumPrecompile(R, to);
    if (!transfers && precompile)
        return callPrecompile(ctx, args, to, callerOfCallee, addressOfCallee, value, childLimit, isCall || isStatic);

    FrameEnvironment env = *ctx.environment;
    env.gasLimit = childLimit;
    env.depth = ctx.environment->depth + 1;
    const Bytes calldata(args.input, args.inputLength);
    auto child = childContext(ctx, env, callerOfCallee, addressOfCallee, value, args.kind, codeAddress, calldata);
    child->calldata = calldata;
    child->isStatic = ctx.isStatic || isStatic;
    const qevm::Journal::Checkpoint begun = ctx.beginChild();
    if (isCall || isStatic) ctx.journal().touched.push_back(to);

    FrameResult result;
    if (precompile) {
        if (transfers && isCall) {  // the value moves as to any account (CALLCODE's stays with the caller)
            child->changeAccount(ctx.address).balance -= value;
            child->changeAccount(to).balance += value;
        }
        uint64_t gas = childLimit;
        Bytes output;
        // One the engine does not have fails as an unknown precompile does.
        const qevm::Failure error =
            qevm::runEthereumPrecompile(R, qevm::smallAddress(to), args.input, args.inputLength, gas, output);
        if (error.failed()) result = frameFailure(error);
        child->gasUsed = error.failed() ? childLimit : gas;
        ctx.returnData = output;  // empty on failure
    } else {
        child->code = R >= qevm::Rules::Prague ? std::move(code) : ctx.codeOf(to);
        result = runFrame(*child, !isDelegate);
        ctx.returnData = result.data && result.length ? Bytes(result.data, result.length) : Bytes();
    }
    if (args.outputLength && ctx.returnData.size())
        std::memcpy(args.output, ctx.returnData.data(),
                    ctx.returnData.size() < args.outputLength ? ctx.returnData.size() : args.outputLength);
    qevm::checkHost();
    pushFlag(ctx, result.failure.ok());
    ctx.endChild(result.failure.ok(), begun);
    reportChild(ctx, child->frame, child->calldata, child->gasUsed, result, callerOfCallee, addressOfCallee);
    ctx.giveBack(childLimit - child->gasUsed);
    return FrameResult();
}

template FrameResult performCallEthereum<qevm::Rules::Cancun>(EVMSimulationContext&, uint8_t);
template FrameResult performCallEthereum<qevm::Rules::Prague>(EVMSimulationContext&, uint8_t);
template FrameResult performCallEthereum<qevm::Rules::Osaka>(EVMSimulationContext&, uint8_t);

}  // namespace qevm
