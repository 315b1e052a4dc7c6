#pragma once
// The rule sets a run can follow: the engine's own, apart from the rest, and
// Ethereum's forks in the order they came. A rule that came with a fork is
// `R >= Rules::Prague`; the engine's own rules are below every fork, so such
// a test never holds for them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qevm {

enum class Rules : uint8_t { Own, Shanghai, Cancun, Prague, Osaka };
constexpr Rules kLatestRules = Rules::Osaka;

constexpr bool isEthereum(Rules r) { return r != Rules::Own; }

// The names Python gives the forks ("cancun", ...); null for the engine's own.
constexpr const char* rulesName(Rules r) {
    switch (r) {
        case Rules::Shanghai: return "shanghai";
        case Rules::Cancun: return "cancun";
        case Rules::Prague: return "prague";
        case Rules::Osaka: return "osaka";
        default: return nullptr;
    }
}
inline std::optional<Rules> rulesNamed(std::string_view name) {
    for (Rules r : {Rules::Shanghai, Rules::Cancun, Rules::Prague, Rules::Osaka})
        if (name == rulesName(r)) return r;
    return std::nullopt;
}

// Calls f with the rules as a compile-time constant
// (std::integral_constant<Rules, R>), so each rule set gets its own code.
template <class F>
decltype(auto) withRules(Rules r, F&& f) {
    switch (r) {
        case Rules::Shanghai: return f(std::integral_constant<Rules, Rules::Shanghai>{});
        case Rules::Cancun: return f(std::integral_constant<Rules, Rules::Cancun>{});
        case Rules::Prague: return f(std::integral_constant<Rules, Rules::Prague>{});
        case Rules::Osaka: return f(std::integral_constant<Rules, Rules::Osaka>{});
        default: return f(std::integral_constant<Rules, Rules::Own>{});
    }
}

// Whether the address numbered n (below 2^16; -1 for any other) holds a
// precompile under the rules: the engine's own reserve 0x00..0x0f (a call
// there runs inline, and fails for one the engine does not have);
// Ethereum's are 0x01..0x09, 0x0a (the point evaluation, Cancun),
// 0x0b..0x11 (BLS12-381, Prague) and 0x100 (P256VERIFY, Osaka).
constexpr bool isPrecompile(Rules r, int n) {
    if (r == Rules::Own) return n >= 0 && n <= 15;
    if (n >= 1 && n <= 9) return true;
    if (n == 10) return r >= Rules::Cancun;
    if (n >= 0x0b && n <= 0x11) return r >= Rules::Prague;
    return n == 0x100 && r >= Rules::Osaka;
}

// A fork's blob parameters (EIP-4844, EIP-7691, EIP-7892): the target and
// maximum blobs of a block, the base fee's update fraction, and the most
// one transaction may carry (EIP-7594; the block's maximum before Osaka).
struct BlobSchedule {
    uint64_t target = 3, max = 6, updateFraction = 3338477;
};
constexpr BlobSchedule blobScheduleOf(Rules r) {
    if (r >= Rules::Prague) return {6, 9, 5007716};
    return {};
}
constexpr uint64_t maxBlobsPerTransaction(Rules r, const BlobSchedule& block) {
    return r >= Rules::Osaka ? (block.max < 6 ? block.max : 6) : block.max;
}

// EIP-7825: the most gas one transaction may ask for, from Osaka on.
constexpr uint64_t kMaxTransactionGas = uint64_t(1) << 24;
constexpr uint64_t maxTransactionGas(Rules r) { return r >= Rules::Osaka ? kMaxTransactionGas : ~uint64_t(0); }

}  // namespace qevm
