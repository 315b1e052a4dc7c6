#pragma once
// Every gas figure of the engine's schedule, by name. The engine's own
// schedule: flat storage writes, no refunds, warm and cold per frame.
#include <cstdint>

#include "tx/intrinsic_gas.h"

namespace qevm::gas {
// Instruction tiers.
constexpr uint32_t kUndefined = ~uint32_t(0);  // no such instruction under the rules
constexpr uint32_t kZero = 0, kJumpdest = 1, kBase = 2, kVeryLow = 3, kLow = 5, kMid = 8, kHigh = 10;
constexpr uint32_t kExpByte = 50;       // per byte of EXP's exponent
constexpr uint32_t kKeccak = 30;        // KECCAK256, besides its memory
constexpr uint32_t kCopyWord = 3;       // per word copied to memory
// Memory: 3 per word plus words^2 / 512, charged as memory grows.
constexpr uint64_t kMemoryWord = 3, kMemoryQuadDivisor = 512;
// State access.
constexpr uint32_t kWarmAccess = 100;   // SLOAD, SSTORE, BALANCE, EXTCODE*, calls, TLOAD, TSTORE
constexpr uint32_t kColdAccount = 2500; // first touch of an account in a frame
constexpr uint32_t kColdSlot = 2000;    // first read of a slot in a frame
// Logs.
constexpr uint32_t kLog = 375, kLogTopic = 375, kLogByte = 8;
// Transactions (the intrinsic prices are in tx/intrinsic_gas.h).
constexpr uint32_t kFrameAllowance = 2949120;  // added to a transaction's gas limit
constexpr uint32_t kRevertEchoThreshold = 14000;
constexpr int kMaxCallDepth = 1024;
// Precompiles.
constexpr uint64_t kEcrecover = 3000;
constexpr uint64_t kSha256Base = 60, kSha256Word = 12;
constexpr uint64_t kIdentityBase = 15, kIdentityWord = 3;
// Contract creation (an opt-in of the engine), Ethereum's figures.
constexpr uint32_t kCreate = 32000;          // CREATE, CREATE2 and a deployment transaction
constexpr uint32_t kInitCodeWord = 2;        // per word of init code (EIP-3860)
constexpr uint32_t kCreate2HashWord = 6;     // CREATE2's hashing of the init code
constexpr uint32_t kCodeDepositByte = 200;   // per byte of deployed code
constexpr uint32_t kSelfdestruct = 5000;
constexpr uint32_t kBlockhash = 20;  // Ethereum's rules only

// Ethereum's figures where its rules differ from the engine's own.
namespace eth {
constexpr uint64_t kColdSload = 2100;       // SLOAD's whole cost for a cold slot
constexpr uint64_t kColdAccountExtra = 2500; // beyond the warm 100: 2,600 for a cold account
constexpr uint64_t kSstoreSet = 20000, kSstoreReset = 2900, kSstoreSentry = 2300;
constexpr int64_t kRefundClear = 4800;
constexpr uint64_t kCallValue = 9000, kCallStipend = 2300, kNewAccount = 25000;
constexpr uint64_t kKeccakWord = 6;
constexpr uint64_t kMaxRefundQuotient = 5;
// EIP-150: all but one 64th of the gas available, the 64th rounded down.
constexpr uint64_t callAllowance(uint64_t available) { return available - available / 64; }
constexpr uint64_t kBlobGasPerBlob = uint64_t(1) << 17;
// Precompiles (beside ecrecover, SHA-256 and identity above).
constexpr uint64_t kRipemdBase = 600, kRipemdWord = 120;
// MODEXP (EIP-2565; from Osaka EIP-7883): the least it costs, what each
// exponent byte past the first 32 adds to its iteration count, and the
// divisor of complexity times iterations (EIP-2565 only).
constexpr uint64_t kModexpMin = 200, kModexpExponentByte = 8, kModexpDivisor = 3;
constexpr uint64_t kModexpMinOsaka = 500, kModexpExponentByteOsaka = 16, kModexpSmallComplexityOsaka = 16;
constexpr uint64_t kBnAdd = 150, kBnMul = 6000, kBnPairingBase = 45000, kBnPairingPair = 34000;
constexpr uint64_t kPointEvaluation = 50000;
constexpr uint64_t kBlsG1Add = 375, kBlsG2Add = 600, kBlsG1MulPair = 12000, kBlsG2MulPair = 22500;
constexpr uint64_t kBlsPairingBase = 37700, kBlsPairingPair = 32600, kBlsMapG1 = 5500, kBlsMapG2 = 23800;
constexpr uint64_t kP256Verify = 6900;

// What the forks before changed. Before Berlin (EIP-2929) an account or a
// slot cost a flat price per instruction, which Tangerine Whistle (EIP-150)
// and Istanbul (EIP-1884) raised.
constexpr uint32_t kBalanceFrontier = 20, kBalanceTangerine = 400, kBalanceIstanbul = 700;
constexpr uint32_t kExtcodeFrontier = 20, kExtcodeTangerine = 700;  // EXTCODESIZE, EXTCODECOPY
constexpr uint32_t kExtcodehashConstantinople = 400, kExtcodehashIstanbul = 700;
constexpr uint32_t kSloadFrontier = 50, kSloadTangerine = 200, kSloadIstanbul = 800;
constexpr uint32_t kCallFrontier = 40, kCallTangerine = 700;  // CALL, CALLCODE, DELEGATECALL, STATICCALL
constexpr uint32_t kSelfbalance = 5;
constexpr uint32_t kExpByteFrontier = 10;  // EXP's byte price before Spurious Dragon (EIP-160)
// SSTORE: a change of a slot as the transaction found it, before Berlin
// took the cold read out of it; the refunds before London (EIP-3529).
constexpr uint64_t kSstoreResetBeforeBerlin = 5000;
constexpr int64_t kRefundClearBeforeLondon = 15000, kSelfdestructRefund = 24000;
constexpr uint64_t kMaxRefundQuotientBeforeLondon = 2;
constexpr uint64_t kTxDataNonZeroBeforeIstanbul = 68;  // EIP-2028
// BN254 before Istanbul (EIP-1108) and MODEXP before Berlin (EIP-198's price).
constexpr uint64_t kBnAddByzantium = 500, kBnMulByzantium = 40000;
constexpr uint64_t kBnPairingBaseByzantium = 100000, kBnPairingPairByzantium = 80000;
constexpr uint64_t kModexpDivisorByzantium = 20;
}  // namespace eth

// Gas a nested frame may use at most: floor(available * 63 / 64).
constexpr uint64_t callAllowance(uint64_t available) { return available * 63 / 64; }
// Memory cost of `bytes` bytes.
constexpr uint64_t memoryCost(uint64_t bytes) {
    const uint64_t words = (bytes + 31) / 32;
    return kMemoryWord * words + words * words / kMemoryQuadDivisor;
}
}  // namespace qevm::gas
