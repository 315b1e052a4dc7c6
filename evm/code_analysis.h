#pragma once
// Each code the interpreter runs, analysed once: a copy followed by 33 zero
// bytes, so the loop needs no end-of-code test (running off the end reads
// STOP, and a PUSH at the end reads zeros, as the rules say). Copies are
// cached per thread across frames and runs; an entry holds its code, so its
// buffer address cannot be reused by another code while the entry lives.
#include <memory>

#include "foundation/bytes.h"

namespace qevm {

class AnalyzedCode {
public:
    static constexpr size_t kPadding = 33;
    explicit AnalyzedCode(const Bytes& code);
    const unsigned char* padded() const { return padded_.get(); }
    size_t size() const { return code_.size(); }
    // Per code byte, 1 where a JUMPDEST is an instruction (not PUSH data):
    // where Ethereum's rules let a jump land.
    const unsigned char* jumpdests() const { return jumpdests_.get(); }

private:
    Bytes code_;  // keeps the original alive: the cache's key
    std::unique_ptr<unsigned char[]> padded_;
    std::unique_ptr<unsigned char[]> jumpdests_;
};

// The analysis of a non-empty code, from this thread's cache.
std::shared_ptr<const AnalyzedCode> analyze(const Bytes& code);

}  // namespace qevm
