// Signing and export of EIP-1559 transactions.
#include <stdexcept>

#include "crypto/ecdsa.h"
#include "tx/intrinsic_gas.h"
#include "tx/rlp_encoder.h"
#include "tx/transaction.h"

namespace {
// Six bytes cover the offset byte, the type byte and a list header. Since a payload stays under
// 2^24 bytes, that header takes at most 1 + 3 bytes.
constexpr int kReserved = 6;  // room for the offset byte, the type byte and the list header
constexpr int kMaxPayload = 1 << 24;
}  // namespace

ArrayList<unsigned char> EthereumTransactionBuilder::signAndExport(const Secp256k1PrivateKey& key,
                                                                  const Word& ecdsaNonce) const {
    ArrayList<unsigned char> out(64);
    out.growTo(kReserved);
    RLPEncoder rlp(&out);
    rlp.encode((unsigned long)chain_id);
    rlp.encode((unsigned long)nonce);
    rlp.encode((unsigned long)max_priority_fee_per_gas);
    rlp.encode((unsigned long)max_fee_per_gas);
    rlp.encode((unsigned long)gas_limit);
    rlp.encodeReversed(to.bytes(), 20);
    rlp.encodeReversed(value.bytes(), value.byteLength());
    rlp.encode(data.data(), data.size());
    long entries = 0;
    // The access list's header comes before its entries, so their encoded sizes are summed first.
    for (const EthereumAccessListEntry& e : access_list) entries += RLPEncoder::encodedSize(e);
    if (entries >= kMaxPayload) throw std::length_error("transaction too large to encode");
    rlp.encodeLength(int(entries), 0xC0);
    for (const EthereumAccessListEntry& e : access_list) rlp.encode(e);
    const uint8_t type = authorization_list.empty() ? 0x02 : 0x04;
    if (type == 0x04) {  // [[chain_id, address, nonce, y_parity, r, s], ...], encoded apart and appended
        ArrayList<unsigned char> items(64);
        for (const Authorization& a : authorization_list) {
            // Nine bytes fit any list header, which is at most one prefix byte plus eight length
            // bytes.
            constexpr int kHeaderRoom = 9;
            ArrayList<unsigned char> item(160);
            item.growTo(kHeaderRoom);
            RLPEncoder fields(&item);
            fields.encodeReversed(a.chainId.bytes(), a.chainId.byteLength());
            fields.encodeReversed(a.address.bytes(), 20);
            fields.encode((unsigned long)a.nonce);
            fields.encode((unsigned long)a.yParity);
            fields.encodeReversed(a.r.bytes(), a.r.byteLength());
            fields.encodeReversed(a.s.bytes(), a.s.byteLength());
            const int at = fields.encodeListStartAtOffset(kHeaderRoom);
            // Each authorization adds its own encoding without the unused room in front, counted
            // from at.
            if (long(items.size()) + item.size() - at >= kMaxPayload)
                throw std::length_error("transaction too large to encode");
            items.append(item.data() + at, item.size() - at);
        }
        rlp.encodeLength(items.size(), 0xC0);
        out.append(items.data(), items.size());
    }
    if (out.size() - kReserved >= kMaxPayload) throw std::length_error("transaction too large to encode");

    // First pass: the header goes over the unsigned fields and the type byte just before it.
    // key.sign gets the bytes from the type byte to the end.
    int h = rlp.encodeListStartAtOffset(kReserved);
    out[h - 1] = type;
    const Secp256k1Signature sig = key.sign(out.data() + (h - 1), out.size() - (h - 1), ecdsaNonce);

    // The signature follows the unsigned fields. The second header, written in front of kReserved
    // again, covers the fields and the signature together.
    rlp.encode((unsigned long)sig.v);
    rlp.encodeReversed(sig.r.bytes(), sig.r.byteLength());
    rlp.encodeReversed(sig.s.bytes(), sig.s.byteLength());
    if (out.size() - kReserved >= kMaxPayload) throw std::length_error("transaction too large to encode");
    h = rlp.encodeListStartAtOffset(kReserved);
    out[h - 1] = type;
    // Example: a three-byte header lands at indices 3 to 5, so h is 3, the type sits at 2 and
    // out[0] holds 2.
    out[0] = uint8_t(h - 1);
    return out;
}

EthereumTransactionBuilder::operator bool() const {
    namespace eth = qevm::gas::eth;
    // The data's gas plus each entry's address and key charges must fit within gas_limit.
    uint64_t cost = qevm::gas::calldataGas(data.data(), size_t(data.size()));
    for (const EthereumAccessListEntry& e : access_list)
        cost += eth::kAccessListAddress + eth::kAccessListKey * uint64_t(e.storage_keys.size());
    return gas_limit >= cost && max_fee_per_gas >= max_priority_fee_per_gas;
}
