/*
 * Implements RLPEncoder, which appends RLP through a pointer to an ArrayList, growing it by hand
 * and bumping its count. It also provides rlp helpers that each encode into a fresh list and
 * return the bytes as Text. Integers and lengths go out in minimal big-endian form, while Word and
 * LongKey bytes, stored least significant byte first, go through encodeReversed.
 * encodeListStartAtOffset writes a list header backwards into room reserved before the payload.
 * unsignedTransaction builds a transaction's unsigned encoding from the helpers.
 */
#include "tx/rlp_encoder.h"

#include <climits>
#include <stdexcept>

namespace {

// Minimal big-endian bytes of a length or integer; returns their count.
int minimalBytes(unsigned long v, unsigned char out[8]) {
    // Zero yields no bytes. Example: 300 gives k = 2 and the bytes 01 2C.
    int k = 0;
    for (unsigned long t = v; t; t >>= 8) ++k;
    for (int i = 0; i < k; ++i) out[i] = uint8_t(v >> (8 * (k - 1 - i)));
    return k;
}

void growTo(ArrayList<unsigned char>& list, long capacity) {
    // ArrayList sizes are int, so a larger capacity throws instead of being truncated.
    if (capacity > INT_MAX) throw std::length_error("encoding too long");
    list.reserve(int(capacity));
}

}  // namespace

void RLPEncoder::appendByte(unsigned char b) {
    ArrayList<unsigned char>& l = *out_;
    // Capacity starts at 8 and then doubles with the size.
    if (l.size() == l.capacity()) growTo(l, l.capacity() == 0 ? 8 : 2L * l.size());
    l.data()[l.size()] = b;
    l.setCount(l.size() + 1);
}

void RLPEncoder::appendBytes(const unsigned char* bytes, int n, bool reversed) {
    if (n <= 0) return;
    ArrayList<unsigned char>& l = *out_;
    // First grow to twice the capacity plus 16 plus n rounded down to a multiple of 16. If that is
    // still short, grow to the exact need.
    if (long(l.size()) + n > l.capacity()) growTo(l, 2L * l.capacity() + 16 + (n & ~15));
    if (long(l.size()) + n > l.capacity()) growTo(l, long(l.size()) + n);
    unsigned char* dst = l.data() + l.size();
    for (int i = 0; i < n; ++i) dst[i] = reversed ? bytes[n - 1 - i] : bytes[i];
    l.setCount(l.size() + n);
}

void RLPEncoder::appendLengthBytes(const unsigned char* bytes, int n) {
    ArrayList<unsigned char>& l = *out_;
    if (long(l.size()) + n > l.capacity()) growTo(l, 2L * l.capacity() + 16);
    appendBytes(bytes, n, false);
}

void RLPEncoder::encodeLength(int length, unsigned char base) {
    // Example: a 40-byte list payload gives C0 + 40 = E8, and a 300-byte one gives F9 01 2C.
    if (length <= 55) {
        appendByte(uint8_t(base + length));
        return;
    }
    unsigned char be[8];
    const int k = minimalBytes((unsigned long)length, be);
    appendByte(uint8_t(base + 55 + k));
    appendLengthBytes(be, k);
}

void RLPEncoder::encode(const unsigned char* bytes, int length) {
    // A single byte below 0x80 is its own encoding, and zero-length input gives 0x80.
    if (length == 1 && bytes[0] < 0x80) {
        appendByte(bytes[0]);
        return;
    }
    encodeLength(length, 0x80);
    appendBytes(bytes, length, false);
}

// Same rules as encode, but the bytes are taken last to first for values stored least significant
// byte first.
void RLPEncoder::encodeReversed(const unsigned char* bytes, int length) {
    if (length == 1 && bytes[0] < 0x80) {
        appendByte(bytes[0]);
        return;
    }
    encodeLength(length, 0x80);
    appendBytes(bytes, length, true);
}

void RLPEncoder::encode(unsigned long value) {
    unsigned char be[8];
    // Examples: 0 gives 80, 127 gives 7F, and 128 gives 81 80.
    const int k = minimalBytes(value, be);
    encode(be, k);
}

int RLPEncoder::encodedSize(const EthereumAccessListEntry& entry) {
    // Each key is A0 plus 32 bytes, 33 in all, and the address is 94 plus 20, 21 in all. Example:
    // one key gives a payload of 21 + 1 + 33 = 55 and a total of 56, while two keys give 21 + 2 +
    // 66 = 89 and a total of 91.
    const long keys = 33L * entry.storage_keys.size();
    unsigned char be[8];
    const long keysHeader = keys <= 55 ? 1 : 1 + minimalBytes((unsigned long)keys, be);
    const long payload = 21 + keysHeader + keys;
    const long header = payload <= 55 ? 1 : 1 + minimalBytes((unsigned long)payload, be);
    if (header + payload > INT_MAX) throw std::length_error("access list entry too long");
    return int(header + payload);
}

void RLPEncoder::encode(const EthereumAccessListEntry& entry) {
    // This must follow the same layout that encodedSize counts.
    const int keys = 33 * entry.storage_keys.size();
    unsigned char be[8];
    const int keysHeader = keys <= 55 ? 1 : 1 + minimalBytes((unsigned long)keys, be);
    encodeLength(21 + keysHeader + keys, 0xC0);
    encodeReversed(entry.address.bytes(), 20);
    encodeLength(keys, 0xC0);
    for (const LongKey<256>& key : entry.storage_keys) encodeReversed(key.bytes(), 32);
}

// The payload is everything from offset to the end. The header goes just before offset, into bytes
// the caller reserved, and its start index is returned. Authorization::signingHash reserves 8
// bytes and puts its magic byte just before the returned index.
int RLPEncoder::encodeListStartAtOffset(int offset) {
    ArrayList<unsigned char>& l = *out_;
    const int payload = l.size() - offset;
    if (payload <= 55) {
        if (offset - 1 >= 0 && offset - 1 < l.size()) l.data()[offset - 1] = uint8_t(0xC0 + payload);
        return offset - 1;
    }
    unsigned char be[8];
    const int k = minimalBytes((unsigned long)payload, be);
    const int start = offset - 1 - k;
    // Example: a payload of 300 at offset 8 gives k = 2, with F9 at 5 and 01 2C at 6 and 7. Writes
    // outside the list's count are skipped.
    if (start >= 0 && start < l.size()) l.data()[start] = uint8_t(0xF7 + k);
    for (int i = 0; i < k; ++i)
        if (offset - k + i >= 0 && offset - k + i < l.size()) l.data()[offset - k + i] = be[i];
    return start;
}

namespace rlp {
namespace {
template <class Write>
Text encoded(Write&& write) {
    ArrayList<unsigned char> out(40);
    RLPEncoder rlp(&out);
    write(rlp);
    return Text(reinterpret_cast<const char*>(out.data()), size_t(out.size()));
}
}  // namespace

Text bytes(const unsigned char* data, size_t length) {
    return encoded([&](RLPEncoder& e) { e.encode(data, int(length)); });
}
Text list(const Text& payload) {
    return encoded([&](RLPEncoder& e) { e.encodeLength(int(payload.size()), 0xC0); }) + payload;
}
Text word(const UnsignedFixedWidthBigInt<4>& w) {
    return encoded([&](RLPEncoder& e) { e.encodeReversed(w.bytes(), w.byteLength()); });
}
Text number(unsigned long v) {
    return encoded([&](RLPEncoder& e) { e.encode(v); });
}
Text hash(const UnsignedFixedWidthBigInt<4>& w) {
    return encoded([&](RLPEncoder& e) { e.encodeReversed(w.bytes(), 32); });
}
Text address(const LongKey<160>& a) {
    return encoded([&](RLPEncoder& e) { e.encodeReversed(a.bytes(), 20); });
}
}  // namespace rlp

namespace rlp {
namespace {
Text accessList(const TransactionLists* lists) {
    Text items;
    if (lists)
        for (const AccessListItem& item : lists->accessList) {
            Text keys;
            // Storage keys are written as all 32 bytes through hash, not in minimal form.
            for (const LongKey<256>& k : item.keys) keys += hash(Word(k));
            items += list(address(item.address) + list(keys));
        }
    // With no lists this gives the empty list C0.
    return list(items);
}
}  // namespace

Text unsignedTransaction(const EthereumTransaction& tx, uint64_t chainId, bool london) {
    const EthereumTransaction::Record& t = *tx.record();
    const Text to = t.creation ? bytes(nullptr, 0) : address(t.recipient);
    const Text data = bytes(t.calldata(), t.calldataLength);
    // Three zeros, each encoded as 80, take the signature's place.
    const Text noSignature = number(0) + number(0) + number(0);
    const bool blob = t.type == 3, setCode = t.type == 4;
    // Without London the legacy field order is used, with no chain id.
    if (!london)
        return list(number(t.nonce) + word(t.gas_price) + number(t.gas_limit) + to + word(t.value) + data +
                    noSignature);
    // A record priced by gas price writes a zero tip and a zero cap.
    const Word tip = t.has_gas_price ? Word() : t.max_priority_fee_per_gas;
    const Word cap = t.has_gas_price ? Word() : t.max_fee_per_gas;
    Text fields = number(chainId) + number(t.nonce) + word(tip) + word(cap) + number(t.gas_limit) + to +
                  word(t.value) + data + accessList(t.lists);
    if (blob) {
        Text hashes;
        for (const Word& h : t.lists->blobHashes) hashes += hash(h);
        fields += word(t.max_fee_per_blob_gas) + list(hashes);
    } else if (setCode) {
        Text auths;
        for (const Authorization& a : t.lists->authorizations)
            auths += list(word(a.chainId) + address(a.address) + number(a.nonce) + number(a.yParity) + word(a.r) +
                          word(a.s));
        fields += list(auths);
    }
    // The type byte comes before the list: 3 for blob, 4 for set code, and 2 otherwise.
    return Text(1, char(blob ? 3 : setCode ? 4 : 2)) + list(fields + noSignature);
}
}  // namespace rlp
