/*
 * Turns a raw signed transaction into an EthereumTransaction with its hash and recovered sender.
 * decodeSignedTransaction takes the type from the first byte and reads the fields in that type's
 * order through RlpReader and the read helpers. It finds where the signed fields end by peeking at
 * the signature's first item. signingHash rebuilds the signed payload from that slice, adding
 * EIP-155's extra for a legacy transaction with a chain id, and recoverSender checks parity, r and
 * s before recovering the address. Any fault throws RlpError.
 */
#include "tx/raw_transaction.h"

#include <string>

#include "crypto/ecdsa.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "tx/rlp_encoder.h"

namespace {

Word keccakWord(const unsigned char* data, size_t length) {
    // kNothing gives keccack_256 a non-null pointer when the input is empty.
    static const unsigned char kNothing = 0;
    unsigned char digest[32];
    keccack_256(digest, 32, length ? data : &kNothing, length);
    Word w;
    // The digest is big-endian, while Word keeps its least significant byte first (as
    // RlpReader::nextWord fills it), so the bytes are reversed.
    for (int i = 0; i < 32; ++i) w.bytes()[i] = digest[31 - i];
    return w;
}

// The hash a sender signs: keccak256 of [type byte] || rlp(list), where the
// list's payload is the signed fields' encoding as it came (everything
// before the signature) followed by `extra` (EIP-155's chain id, 0, 0).
Word signingHash(int type, const unsigned char* fields, size_t length, const ArrayList<unsigned char>& extra) {
    // The 16 spare bytes cover the type byte and a list header of at most 9 bytes.
    ArrayList<unsigned char> out(int(length + extra.size() + 16));
    if (type) out.push(uint8_t(type));
    // The header counts the fields and extra together. Example: EIP-155 on chain 1 gives extra 01
    // 80 80, so the list is three bytes longer than the fields alone.
    RLPEncoder(&out).encodeLength(int(length + extra.size()), 0xC0);
    out.append(fields, int(length));
    out.append(extra.data(), extra.size());
    return keccakWord(out.data(), size_t(out.size()));
}

// highS is true only for a legacy v of 27 or 28.
LongKey<160> recoverSender(const Word& hash, uint64_t parity, const Word& r, const Word& s, bool highS) {
    if (parity > 1) throw RlpError("signature: y parity not 0 or 1");
    if (r.isZero() || !(r < SECP256K1_CURVE_N)) throw RlpError("signature: r out of range");
    if (s.isZero() || !(s < SECP256K1_CURVE_N)) throw RlpError("signature: s out of range");
    // Low s only (EIP-2), but for a legacy transaction without a chain id,
    // which Frontier signed with either half.
    if (!highS && s > (SECP256K1_CURVE_N >> 1)) throw RlpError("signature: s above n/2");
    // recover yields a false key when no point fits the signature.
    const Secp256k1PublicKey key = Secp256k1Signature{r, s, uint8_t(parity)}.recover(hash);
    if (!key) throw RlpError("signature: recovers no key");
    return key.toAddress();
}

// `to`: 20 bytes, or empty for a creation where the type allows one.
void readRecipient(RlpReader& in, EthereumTransaction::Fields& f, bool creationAllowed) {
    const RlpItem to = in.nextString("to");
    // An empty `to` where creation is not allowed falls through to the 20-byte check and throws.
    if (to.length == 0 && creationAllowed) {
        f.creation = true;
        return;
    }
    if (to.length != 20) throw RlpError(creationAllowed ? "to: expected 20 bytes or none" : "to: expected 20 bytes");
    // The address arrives big-endian and LongKey stores it least significant byte first.
    for (int i = 0; i < 20; ++i) f.recipient.bytes()[i] = to.data[19 - i];
}

void readAccessList(RlpReader& in, EthereumTransaction::Fields& f) {
    RlpReader entries(in.nextList("accessList"));
    for (size_t k = 0; !entries.atEnd(); ++k) {
        // Each name carries the entry's index so that an error points at it, such as
        // accessList[2].address.
        const std::string where = "accessList[" + std::to_string(k) + "]";
        RlpReader entry(entries.nextList(where));
        AccessListItem item;
        item.address = entry.nextAddress(where + ".address");
        RlpReader keys(entry.nextList(where + ".storageKeys"));
        while (!keys.atEnd()) {
            const Word key = keys.nextBytes32(where + ".storageKeys");
            LongKey<256> slot;
            std::memcpy(slot.bytes(), key.bytes(), 32);
            item.keys.push_back(slot);
        }
        // An entry holds exactly an address and a key list, and anything after them throws.
        entry.expectEnd(where);
        f.lists.accessList.push_back(std::move(item));
    }
}

void readAuthorizations(RlpReader& in, EthereumTransaction::Fields& f) {
    RlpReader entries(in.nextList("authorizationList"));
    for (size_t k = 0; !entries.atEnd(); ++k) {
        const std::string where = "authorizationList[" + std::to_string(k) + "]";
        RlpReader entry(entries.nextList(where));
        Authorization a;
        a.chainId = entry.nextWord(where + ".chainId");
        a.address = entry.nextAddress(where + ".address");
        a.nonce = entry.nextU64(where + ".nonce");
        const uint64_t parity = entry.nextU64(where + ".yParity");
        // Only 0 to 255 fits the field. Authorization::authority later turns a parity above 1 into
        // no authority rather than a decoding fault.
        if (parity > 255) throw RlpError(where + ".yParity: above 255");
        a.yParity = uint8_t(parity);
        a.r = entry.nextWord(where + ".r");
        a.s = entry.nextWord(where + ".s");
        entry.expectEnd(where);
        f.lists.authorizations.push_back(a);
    }
}

}  // namespace

SignedTransaction decodeSignedTransaction(const unsigned char* raw, size_t length, bool networkForm) {
    if (length == 0) throw RlpError("transaction: empty");
    SignedTransaction out;
    EthereumTransaction::Fields f;
    Bytes calldata;
    // A first byte of 0xC0 or more opens a list, which is the legacy form. Any other first byte is
    // the EIP-2718 type byte, and a type above 4 is refused.
    const int type = raw[0] >= 0xC0 ? 0 : raw[0];
    if (type > 4) throw RlpError("type: unknown transaction type " + std::to_string(type));
    RlpReader envelope(raw + (type ? 1 : 0), length - (type ? 1 : 0));
    RlpItem list = envelope.nextList("transaction");
    envelope.expectEnd("transaction");
    // A blob transaction in its network form wraps the transaction with its
    // blobs, commitments and proofs; the hash is the plain form's.
    Word hash = keccakWord(raw, length);
    if (type == 3) {
        RlpReader peek(list);
        const RlpItem first = peek.next("transaction");
        // In the network form the outer list's first item is itself a list, the transaction. In
        // the plain form that first item is the chain id, a string.
        if (first.list) {
            if (!networkForm) throw RlpError("transaction: a blob transaction with its blobs");
            list = first;
            ArrayList<unsigned char> plain(int(first.encodedLength + 1));
            plain.push(3);
            plain.append(first.start, int(first.encodedLength));
            hash = keccakWord(plain.data(), size_t(plain.size()));
        }
    }
    RlpReader in(list);
    // The signed slice starts at the transaction list's payload, after its header.
    const unsigned char* signedFrom = list.data;
    ArrayList<unsigned char> extra(40);
    uint64_t parity = 0;
    bool highS = false;
    // A legacy transaction gets its chain id from v further down, or keeps 0.
    if (type != 0) out.chainId = in.nextWord("chainId");
    f.nonce = in.nextU64("nonce");
    if (type == 0 || type == 1) {
        f.gas_price = in.nextWord("gasPrice");
        f.has_gas_price = true;
    } else {
        f.max_priority_fee_per_gas = in.nextWord("maxPriorityFeePerGas");
        f.max_fee_per_gas = in.nextWord("maxFeePerGas");
    }
    f.gas_limit = in.nextU64("gas");
    // Only types 0 to 2 may create a contract, so blob and set-code transactions need 20 bytes
    // here.
    readRecipient(in, f, type <= 2);
    f.value = in.nextWord("value");
    const RlpItem data = in.nextString("data");
    calldata = Bytes(data.data, data.length);
    if (type >= 1) readAccessList(in, f);
    if (type == 1) f.accessListType = true;
    if (type == 3) {
        f.blob = true;
        f.max_fee_per_blob_gas = in.nextWord("maxFeePerBlobGas");
        RlpReader hashes(in.nextList("blobVersionedHashes"));
        while (!hashes.atEnd()) f.lists.blobHashes.push_back(hashes.nextBytes32("blobVersionedHashes"));
    }
    if (type == 4) {
        f.setCode = true;
        readAuthorizations(in, f);
    }
    // The signed fields end where the signature begins.
    RlpReader signature = in;
    // Reading from a copy leaves `in` before the signature so it can read it below. The item's
    // header start ends the signed slice.
    const RlpItem first = signature.next(type ? "yParity" : "v");
    const size_t signedLength = size_t(first.start - signedFrom);
    Word r, s;
    if (type == 0) {
        const Word v = in.nextWord("v");
        r = in.nextWord("r");
        s = in.nextWord("s");
        // v of 27 or 28 predates EIP-155, carries no chain id and may have a high s.
        if (v == Word(27) || v == Word(28)) {
            parity = v.low64() - 27;
            highS = true;
        } else if (v < Word(37)) {
            throw RlpError("v: neither 27, 28 nor 35 + 2 * chain id or more");
        } else {
            // EIP-155: v = 35 + 2 * chain id + parity; the chain id and two
            // zeros are signed in the signature's place.
            const Word k = v - Word(35);
            // Example: v = 37 gives k = 2, parity 0 and chain id 1, and v = 38 gives k = 3, parity
            // 1 and chain id 1.
            parity = k.w[0] & 1;
            out.chainId = k >> 1;
            RLPEncoder extraOut(&extra);
            extraOut.encodeReversed(out.chainId.bytes(), out.chainId.byteLength());
            // encode(0UL) writes 0x80, the empty string, which RLP reads as zero.
            extraOut.encode(0UL);
            extraOut.encode(0UL);
        }
    } else {
        // Any parity above 1 is rejected later by recoverSender.
        parity = in.nextU64("yParity");
        r = in.nextWord("r");
        s = in.nextWord("s");
    }
    // Trailing items throw before any recovery is attempted.
    in.expectEnd("transaction");
    f.sender = recoverSender(signingHash(type, signedFrom, signedLength, extra), parity, r, s, highS);
    std::memcpy(f.hash.bytes(), hash.bytes(), 32);
    out.transaction = EthereumTransaction(f, calldata.data(), calldata.size());
    return out;
}
