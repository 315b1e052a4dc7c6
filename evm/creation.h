#pragma once
// Contract creation, an opt-in of the engine (FrameEnvironment::
// contractCreation): CREATE, CREATE2, SELFDESTRUCT (EIP-6780) and the top
// frame of a deployment transaction, with Ethereum's creation gas on top of
// the engine's own schedule.
#include "evm/interpreter.h"

namespace qevm::creation {
constexpr uint64_t kMaxInitCode = 49152;
constexpr uint64_t kMaxCode = 24576;
}  // namespace qevm::creation

// keccak256(rlp([sender, nonce]))[12:]
LongKey<160> createAddress(const LongKey<160>& sender, uint64_t nonce);
// keccak256(0xff ++ sender ++ salt ++ keccak256(initCode))[12:]
LongKey<160> create2Address(const LongKey<160>& sender, const Word& salt, const unsigned char* initCode,
                            size_t length);

// CREATE (0xF0) or CREATE2 (0xF5) with its operands on ctx's stack.
FrameResult performCreate(EVMSimulationContext& ctx, bool create2);
// SELFDESTRUCT (0xFF) with the beneficiary on ctx's stack; halts the frame.
FrameResult performSelfdestruct(EVMSimulationContext& ctx);

// The top frame of a deployment transaction: ctx is prepared with the
// sender as caller, the init code as code and the transaction's value.
// Sets ctx.address to the new address (also returned in `created`).
FrameResult runDeployment(EVMSimulationContext& ctx, LongKey<160>& created);
