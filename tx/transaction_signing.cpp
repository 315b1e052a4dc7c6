// Signing and export of EIP-1559 transactions.
#include <stdexcept>

#include "crypto/ecdsa.h"
#include "evm/evm.h"
#include "tx/rlp_encoder.h"

namespace {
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
    for (const EthereumAccessListEntry& e : access_list) entries += RLPEncoder::encodedSize(e);
    if (entries >= kMaxPayload) throw std::length_error("transaction too large to encode");
    rlp.encodeLength(int(entries), 0xC0);
    for (const EthereumAccessListEntry& e : access_list) rlp.encode(e);
    if (out.size() - kReserved >= kMaxPayload) throw std::length_error("transaction too large to encode");

    int h = rlp.encodeListStartAtOffset(kReserved);
    out[h - 1] = 0x02;
    const Secp256k1Signature sig = key.sign(out.data() + (h - 1), out.size() - (h - 1), ecdsaNonce);

    rlp.encode((unsigned long)sig.v);
    rlp.encodeReversed(sig.r.bytes(), sig.r.byteLength());
    rlp.encodeReversed(sig.s.bytes(), sig.s.byteLength());
    if (out.size() - kReserved >= kMaxPayload) throw std::length_error("transaction too large to encode");
    h = rlp.encodeListStartAtOffset(kReserved);
    out[h - 1] = 0x02;
    out[0] = uint8_t(h - 1);
    return out;
}

EthereumTransactionBuilder::operator bool() const {
    uint32_t cost = EVM::getInitialGasCost(data);
    for (const EthereumAccessListEntry& e : access_list) cost += 2400 + 1900 * uint32_t(e.storage_keys.size());
    return gas_limit >= cost && max_fee_per_gas >= max_priority_fee_per_gas;
}
