#pragma once
// What a transaction costs before any code runs: its base, its calldata and
// its lists. The engine's gas schedule (evm/gas_schedule.h) includes these.
#include <cstddef>
#include <cstdint>

namespace qevm::gas {
constexpr uint32_t kTxBase = 21000, kTxDataZero = 4, kTxDataNonZero = 16;
// The engine reports and counts gas in 32 bits; a larger figure is clamped.
constexpr uint32_t kGasMax = 0xFFFFFFFFu;

namespace eth {
constexpr uint64_t kTxCreate = 53000, kAccessListAddress = 2400, kAccessListKey = 1900;
constexpr uint64_t kFloorTokenCost = 10;        // EIP-7623: per calldata token, the floor's rate
constexpr uint64_t kAuthorizationBase = 12500;  // EIP-7702: what an authorization of an existing account costs
}  // namespace eth

// kTxBase plus each calldata byte's price, clamped to kGasMax.
inline uint32_t calldataGas(const unsigned char* data, size_t length) {
    uint64_t cost = kTxBase;
    for (size_t i = 0; i < length; ++i) cost += data[i] ? kTxDataNonZero : kTxDataZero;
    return cost > kGasMax ? kGasMax : uint32_t(cost);
}
}  // namespace qevm::gas
