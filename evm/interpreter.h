#pragma once
// The interpreter: one instruction at a time against a frame's context.
#include <memory>

#include "evm/gas_schedule.h"
#include "evm/run_host.h"
#include "evm/simulation_context.h"
#include "evm/status.h"

// Outcome of one step or of a whole frame.
struct FrameResult {
    const unsigned char* data = nullptr;  // output of a halting frame; null while running
    uint32_t length = 0;                  // output bytes at data
    qevm::Failure failure;                // why it failed; Status::Success on success
};

// What a call instruction hands to the nested-frame routine.
struct CallArguments {
    const unsigned char* input = nullptr;
    uint32_t inputLength = 0;
    unsigned char* output = nullptr;
    uint32_t outputLength = 0;
    Word value;
    bool isStatic = false;
    bool isDelegate = false;
    FrameKind kind = FrameKind::Call;
};

namespace qevm {
inline FrameResult frameFailure(const qevm::Failure& failure) {
    FrameResult r;
    r.failure = failure;
    return r;
}
inline FrameResult frameFailure(qevm::Status status) { return frameFailure(qevm::failure(status)); }

// Runs a whole frame: value transfer, delegation designator, then steps
// with the gas test between instructions.
FrameResult runFrame(EVMSimulationContext& ctx, bool transferValue);


// CALL (0xF1), CALLCODE (0xF2), DELEGATECALL (0xF4) or STATICCALL (0xFA)
// under rule set R.
template <qevm::Rules R>
FrameResult performCall(EVMSimulationContext& ctx, uint8_t op);
// The context of a frame nested in ctx (CALL-like or a creation) under env:
// origin, caller, address, value and tracer, and the frame's node in the
// run's record, with `input` as its input.
std::unique_ptr<EVMSimulationContext> childContext(EVMSimulationContext& ctx, FrameEnvironment& env,
                                                   const LongKey<160>& caller, const LongKey<160>& address,
                                                   const Word& value, FrameKind kind,
                                                   const LongKey<160>& codeAddress, const Bytes& input);
// The record of a nested frame about to run (null when the run keeps none).
FrameRecord* recordChild(EVMSimulationContext& ctx, FrameKind kind, const LongKey<160>& caller,
                         const LongKey<160>& address, const LongKey<160>& codeAddress, const Word& value,
                         const Bytes& input, uint64_t gasLimit);
}  // namespace qevm

namespace qevm {
// Instructions executed by frames run on this thread while
// countInstructions is set (a counting build of the loop runs then; the
// ordinary one keeps the counter out of its way).
extern thread_local uint64_t executedInstructions;
extern thread_local bool countInstructions;

// A frame that ended by REVERT (or, under the engine's own rules, INVALID).
bool isRevert(const FrameResult& r);

// Whether the calling thread's native stack has room for one more nested
// frame (with room to spare for host callbacks made from it).
bool stackHasRoomForFrame();
}
