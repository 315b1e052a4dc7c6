#include "evm/code_analysis.h"

#include <cstring>
#include <unordered_map>

namespace qevm {

AnalyzedCode::AnalyzedCode(const Bytes& code) : code_(code), padded_(new unsigned char[code.size() + kPadding]) {
    std::memcpy(padded_.get(), code.data(), code.size());
    std::memset(padded_.get() + code.size(), 0, kPadding);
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
    if (hit != entries.end() && hit->second->size() == code.size()) return hit->second;
    if (entries.size() >= kMaxEntries) entries.clear();  // frames in progress hold their own references
    auto made = std::make_shared<const AnalyzedCode>(code);
    entries[code.data()] = made;
    return made;
}

}  // namespace qevm
