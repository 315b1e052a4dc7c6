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

namespace qevm {
// keccak256(rlp([sender, nonce]))[12:]
LongKey<160> createAddress(const LongKey<160>& sender, uint64_t nonce);
// keccak256(0xff ++ sender ++ salt ++ keccak256(initCode))[12:]
LongKey<160> create2Address(const LongKey<160>& sender, const Word& salt, const unsigned char* initCode,
                            size_t length);

// CREATE (0xF0) or CREATE2 (0xF5) with its operands on ctx's stack.
template <qevm::Rules R>
FrameResult performCreate(EVMSimulationContext& ctx, bool create2);
// SELFDESTRUCT (0xFF) with the beneficiary on ctx's stack; halts the frame.
template <qevm::Rules R>
FrameResult performSelfdestruct(EVMSimulationContext& ctx);

// Checks and stores the code an init frame returned, charging its deposit to
// the init frame; false (with r failed) when the code cannot be deployed.
bool depositCode(EVMSimulationContext& init, FrameResult& r);

// Whether an account at `a` blocks a creation there: it has a nonce or code
// (and, under Ethereum's rules, storage: EIP-7610).
bool collides(EVMSimulationContext& ctx, const LongKey<160>& a);

// The top frame of a deployment transaction: ctx is prepared with the
// sender as caller, the init code as code and the transaction's value.
// Sets ctx.address to the new address (also returned in `created`).
FrameResult runDeployment(EVMSimulationContext& ctx, LongKey<160>& created);
}  // namespace qevm
