/*
 * Implements RlpReader. next decodes the header at p_, checks it against the canonical rules and
 * against the bytes left, then moves p_ past the whole item. Every other reader calls next and
 * then checks the item's kind and length. Numbers are read big-endian and stored in Word least
 * significant byte first.
 */
#include "tx/rlp_decoder.h"

namespace {
[[noreturn]] void fail(const std::string& field, const char* what) { throw RlpError(field + ": " + what); }
}  // namespace

RlpItem RlpReader::next(const std::string& field) {
    // Past this point at least one byte is left.
    if (p_ == end_) fail(field, "missing");
    const size_t left = size_t(end_ - p_);
    const unsigned char b = *p_;
    RlpItem item;
    item.start = p_;
    size_t header = 1, length = 0;
    // A byte below 0x80 is its own one-byte string and has no header.
    if (b < 0x80) {
        header = 0, length = 1;
    } else if (b < 0xB8 || (b >= 0xC0 && b < 0xF8)) {
        // The short forms are 0x80 to 0xB7 for strings and 0xC0 to 0xF7 for lists, with payloads
        // of up to 55 bytes.
        length = b - (b < 0xC0 ? 0x80 : 0xC0);
    } else {
        const size_t lengthBytes = b - (b < 0xC0 ? 0xB7 : 0xF7);
        // This check comes before p_[1] is read.
        if (left < 1 + lengthBytes) fail(field, "truncated");
        if (p_[1] == 0) fail(field, "not canonical RLP (a length with a leading zero)");
        if (lengthBytes > 8) fail(field, "too long");
        for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | p_[1 + i];
        // Example: B8 38 is a 56-byte string, but B8 37 says 55, which must use the short form B7.
        if (length < 56) fail(field, "not canonical RLP (a short length in the long form)");
        header = 1 + lengthBytes;
    }
    item.list = b >= 0xC0;
    // Written as a subtraction so that a huge length cannot overflow. Each branch has already
    // ensured that left is at least header.
    if (length > left - header) fail(field, "truncated");
    item.data = p_ + header;
    item.length = length;
    item.encodedLength = header + length;
    // data[0] is in range here because a length of 1 passed the check above.
    if (b == 0x81 && item.data[0] < 0x80) fail(field, "not canonical RLP (a single byte below 0x80 with a header)");
    p_ += item.encodedLength;
    return item;
}

RlpItem RlpReader::nextList(const std::string& field) {
    const RlpItem item = next(field);
    if (!item.list) fail(field, "expected a list");
    return item;
}

RlpItem RlpReader::nextString(const std::string& field) {
    const RlpItem item = next(field);
    if (item.list) fail(field, "expected a string, not a list");
    return item;
}

uint64_t RlpReader::nextU64(const std::string& field) {
    const RlpItem item = nextString(field);
    if (item.length > 8) fail(field, "more than 64 bits");
    // Zero must be the empty string 0x80, so a single 00 byte is refused.
    if (item.length && item.data[0] == 0) fail(field, "a number with a leading zero");
    uint64_t v = 0;
    for (size_t i = 0; i < item.length; ++i) v = (v << 8) | item.data[i];
    return v;
}

Word RlpReader::nextWord(const std::string& field) {
    const RlpItem item = nextString(field);
    if (item.length > 32) fail(field, "more than 256 bits");
    if (item.length && item.data[0] == 0) fail(field, "a number with a leading zero");
    Word w;
    // Example: 82 01 00 puts 01 in bytes()[1] and 00 in bytes()[0], which is 256.
    for (size_t i = 0; i < item.length; ++i) w.bytes()[item.length - 1 - i] = item.data[i];
    return w;
}

LongKey<160> RlpReader::nextAddress(const std::string& field) {
    const RlpItem item = nextString(field);
    if (item.length != 20) fail(field, "expected 20 bytes");
    LongKey<160> a;
    for (int i = 0; i < 20; ++i) a.bytes()[i] = item.data[19 - i];
    return a;
}

Word RlpReader::nextBytes32(const std::string& field) {
    const RlpItem item = nextString(field);
    if (item.length != 32) fail(field, "expected 32 bytes");
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = item.data[31 - i];
    return w;
}

void RlpReader::expectEnd(const std::string& what) {
    if (p_ != end_) fail(what, "unexpected bytes after the last field");
}
