#pragma once
// Writes Ethereum's Recursive Length Prefix encoding into a byte list. Byte
// strings may be taken in reverse (for values stored least significant byte
// first), and a list's header is written after its payload, into room the
// caller left free in front of it.
#include "tx/transaction.h"

#include <string>

class RLPEncoder {
public:
    explicit RLPEncoder(ArrayList<unsigned char>* out) : out_(out) {}

    // Prefix of a payload of `length` bytes: base 0x80 for a string, 0xC0 for a list.
    void encodeLength(int length, unsigned char base);
    void encode(const unsigned char* bytes, int length);
    void encodeReversed(const unsigned char* bytes, int length);
    void encode(unsigned long value);
    void encode(const EthereumAccessListEntry& entry);
    // Writes the header of the list whose payload runs from offset to the end
    // in front of offset; returns the index of the header's first byte.
    int encodeListStartAtOffset(int offset);

    // Bytes that encode(entry) appends.
    static int encodedSize(const EthereumAccessListEntry& entry);

private:
    void appendByte(unsigned char b);
    void appendBytes(const unsigned char* bytes, int n, bool reversed);
    void appendLengthBytes(const unsigned char* bytes, int n);
    ArrayList<unsigned char>* out_;
};

// Whole encodings as byte strings, for the hashes and tries built from them
// (the state, a block's header, receipts and withdrawals).
namespace rlp {
using Text = std::string;
Text bytes(const unsigned char* data, size_t length);
inline Text bytes(const std::string& s) { return bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
Text list(const Text& payload);
Text word(const UnsignedFixedWidthBigInt<4>& w);  // big-endian, without leading zeros
Text number(unsigned long v);
Text hash(const UnsignedFixedWidthBigInt<4>& w);  // all 32 bytes, big-endian
Text address(const LongKey<160>& a);
}  // namespace rlp

// A call as a block holds it, without a signature (v, r and s zero), the
// way geth's eth_simulateV1 makes it one: from London on an EIP-1559
// transaction of chain `chainId` (EIP-4844's with blob hashes, EIP-7702's
// with authorizations) whose fee caps are the call's, or 0 when it named a
// gas price; before London a legacy one.
namespace rlp {
Text unsignedTransaction(const EthereumTransaction& tx, uint64_t chainId, bool london);
}  // namespace rlp
