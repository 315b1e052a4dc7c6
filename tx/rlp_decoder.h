#pragma once
// Reads Ethereum's Recursive Length Prefix encoding: items one after another
// from a byte range, strings and lists alike, in their canonical form only
// (a byte below 0x80 as itself, the short forms where they fit, lengths
// without leading zeros). A fault throws RlpError naming the field read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/long_key.h"

using Word = UnsignedFixedWidthBigInt<4>;

class RlpError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct RlpItem {
    const unsigned char* data = nullptr;  // the payload
    size_t length = 0;
    const unsigned char* start = nullptr;  // the header's first byte
    size_t encodedLength = 0;            // header and payload
    bool list = false;
};

class RlpReader {
public:
    RlpReader(const unsigned char* data, size_t length) : p_(data), end_(data + length) {}
    explicit RlpReader(const RlpItem& list) : p_(list.data), end_(list.data + list.length) {}
    bool atEnd() const { return p_ == end_; }
    // The next item; `field` names it in an error.
    RlpItem next(const std::string& field);
    RlpItem nextList(const std::string& field);
    RlpItem nextString(const std::string& field);
    // A string read as a number: big-endian, no leading zero, at most 8 or 32 bytes.
    uint64_t nextU64(const std::string& field);
    Word nextWord(const std::string& field);
    // A string of exactly 20 (32) bytes.
    LongKey<160> nextAddress(const std::string& field);
    Word nextBytes32(const std::string& field);
    // Nothing may follow the last item.
    void expectEnd(const std::string& what);

private:
    const unsigned char* p_;
    const unsigned char* end_;
};
