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

// Ethereum's forks in order, with the names Python gives them.
#define QEVM_FORKS(X)                           \
    X(Frontier, "frontier")                     \
    X(Homestead, "homestead")                   \
    X(TangerineWhistle, "tangerine_whistle")    \
    X(SpuriousDragon, "spurious_dragon")        \
    X(Byzantium, "byzantium")                   \
    X(Constantinople, "constantinople")         \
    X(Petersburg, "petersburg")                 \
    X(Istanbul, "istanbul")                     \
    X(Berlin, "berlin")                         \
    X(London, "london")                         \
    X(Paris, "paris")                           \
    X(Shanghai, "shanghai")                     \
    X(Cancun, "cancun")                         \
    X(Prague, "prague")                         \
    X(Osaka, "osaka")

#define QEVM_FORK_ENUM(Name, name) Name,
enum class Rules : uint8_t { Own, QEVM_FORKS(QEVM_FORK_ENUM) };
#undef QEVM_FORK_ENUM
constexpr Rules kLatestRules = Rules::Osaka;

constexpr bool isEthereum(Rules r) { return r != Rules::Own; }

// The names Python gives the forks ("cancun", ...); null for the engine's own.
constexpr const char* rulesName(Rules r) {
    switch (r) {
#define QEVM_FORK_NAME(Name, name) \
    case Rules::Name: return name;
        QEVM_FORKS(QEVM_FORK_NAME)
#undef QEVM_FORK_NAME
        default: return nullptr;
    }
}
inline std::optional<Rules> rulesNamed(std::string_view name) {
    for (int r = int(Rules::Frontier); r <= int(kLatestRules); ++r)
        if (name == rulesName(Rules(r))) return Rules(r);
    return std::nullopt;
}

// Calls f with the rules as a compile-time constant
// (std::integral_constant<Rules, R>), so each rule set gets its own code.
template <class F>
decltype(auto) withRules(Rules r, F&& f) {
    switch (r) {
#define QEVM_FORK_CASE(Name, name) \
    case Rules::Name: return f(std::integral_constant<Rules, Rules::Name>{});
        QEVM_FORKS(QEVM_FORK_CASE)
#undef QEVM_FORK_CASE
        default: return f(std::integral_constant<Rules, Rules::Own>{});
    }
}

// The rules mainnet (chain id 1) ran at a block: by number up to Paris
// (the first proof-of-stake block), by timestamp from Shanghai on. Mainnet
// never ran Constantinople alone: Petersburg came at the same block.
constexpr Rules mainnetRulesAt(uint64_t number, uint64_t timestamp) {
    if (timestamp >= 1764798551) return Rules::Osaka;
    if (timestamp >= 1746612311) return Rules::Prague;
    if (timestamp >= 1710338135) return Rules::Cancun;
    if (timestamp >= 1681338455) return Rules::Shanghai;
    constexpr struct {
        uint64_t number;
        Rules rules;
    } kByNumber[] = {{15537394, Rules::Paris},         {12965000, Rules::London},    {12244000, Rules::Berlin},
                     {9069000, Rules::Istanbul},       {7280000, Rules::Petersburg}, {4370000, Rules::Byzantium},
                     {2675000, Rules::SpuriousDragon}, {2463000, Rules::TangerineWhistle},
                     {1150000, Rules::Homestead}};
    for (const auto& f : kByNumber)
        if (number >= f.number) return f.rules;
    return Rules::Frontier;
}

// Whether the address numbered n (below 2^16; -1 for any other) holds a
// precompile under the rules: the engine's own reserve 0x00..0x0f (a call
// there runs inline, and fails for one the engine does not have);
// Ethereum's are 0x01..0x04, 0x05..0x08 (MODEXP and BN254, Byzantium),
// 0x09 (BLAKE2F, Istanbul), 0x0a (the point evaluation, Cancun),
// 0x0b..0x11 (BLS12-381, Prague) and 0x100 (P256VERIFY, Osaka).
constexpr bool isPrecompile(Rules r, int n) {
    if (r == Rules::Own) return n >= 0 && n <= 15;
    if (n >= 1 && n <= 4) return true;
    if (n >= 5 && n <= 8) return r >= Rules::Byzantium;
    if (n == 9) return r >= Rules::Istanbul;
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
