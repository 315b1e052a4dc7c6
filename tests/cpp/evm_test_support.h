/*
 * Converts between hex text and bytes, decimal text and Words, and address text and 160-bit keys
 * for the engine tests. It also supplies a tracer that keeps each reported call and log in order,
 * so a test can inspect them after a run.
 */
#pragma once
// Helpers shared by the engine tests.
#include <string>
#include <vector>

#include "evm/evm.h"
#include "evm/mock_chain.h"

namespace qevm::test {

// An optional 0x prefix is dropped. The length is halved, so a trailing odd digit is ignored.
inline std::vector<unsigned char> unhex(std::string s) {
    if (s.rfind("0x", 0) == 0) s = s.substr(2);
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(qevm::hexNibble(s[2 * i]) << 4 | qevm::hexNibble(s[2 * i + 1]));
    return out;
}

// Output is lower case and always starts with 0x, so the bytes ab and 01 give "0xab01".
inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Word wordFromDecimal(const std::string& s) {
    Word w;
    // Each character is taken as a digit without any check, so "42" becomes 4 × 10 + 2.
    for (char c : s) w = w * Word(10) + Word(c - '0');
    return w;
}

inline LongKey<160> addr(const std::string& s) { return LongKey<160>(s.rfind("0x", 0) == 0 ? s.c_str() + 2 : s.c_str()); }

inline Bytes bytesOf(const std::string& h) {
    auto v = unhex(h);
    return Bytes(v.data(), v.size());
}

// Records every call and log a run reports.
struct RecordingTracer : EVMTracer {
    std::vector<call_trace_t> calls;
    std::vector<event_trace_t> logs;
    void on_contract_call(StateProvider&, const call_trace_t& c) override { calls.push_back(c); }
    void on_event_log(StateProvider&, const event_trace_t& l) override { logs.push_back(l); }
};

}  // namespace qevm::test
