/*
 * Builds each code's zero-padded copy and its jump-destination map, and serves them from a
 * per-thread cache keyed by the code's buffer address. The cache is emptied whenever it reaches
 * 512 entries.
 */
#include "evm/code_analysis.h"

#include <cstring>
#include <unordered_map>

namespace qevm {

AnalyzedCode::AnalyzedCode(const Bytes& code)
    : code_(code), padded_(new unsigned char[code.size() + kPadding]), jumpdests_(new unsigned char[code.size() + 1]) {
    std::memcpy(padded_.get(), code.data(), code.size());
    std::memset(padded_.get() + code.size(), 0, kPadding);
    const unsigned char* c = code.data();
    const size_t n = code.size();
    // n + 1 zeroed bytes, so a jump to exactly the code's size finds no destination.
    std::memset(jumpdests_.get(), 0, n + 1);
    for (size_t i = 0; i < n; ++i) {
        // PUSHn is 0x5F+n and skips n data bytes, so a 0x5B among them stays 0; for example, 0x60
        // skips 1 byte and 0x7F skips 32.
        if (c[i] == 0x5B)
            jumpdests_[i] = 1;
        else if (c[i] >= 0x60 && c[i] <= 0x7F)
            i += c[i] - 0x5F;  // PUSH1..PUSH32 data
    }
}

namespace {
// Keyed by the address of the code's bytes, which the entry keeps alive.
constexpr size_t kMaxEntries = 512;
struct Cache {
    std::unordered_map<const unsigned char*, std::shared_ptr<const AnalyzedCode>> entries;
};
thread_local Cache cache;
}  // namespace

std::shared_ptr<const AnalyzedCode> analyze(const Bytes& code) {
    auto& entries = cache.entries;
    auto hit = entries.find(code.data());
    // A hit counts only when the cached analysis has the same length as the code now at that
    // address.
    if (hit != entries.end() && hit->second->size() == code.size()) return hit->second;
    if (entries.size() >= kMaxEntries) entries.clear();  // frames in progress hold their own references
    auto made = std::make_shared<const AnalyzedCode>(code);
    entries[code.data()] = made;
    return made;
}

}  // namespace qevm
