// EIP-7702 authorizations: the hash an authority signs and its recovery.
#include "crypto/ecdsa.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "tx/rlp_encoder.h"
#include "tx/transaction.h"

Word Authorization::signingHash() const {
    ArrayList<unsigned char> out(64);
    out.growTo(8);  // room for the magic byte and the list header
    RLPEncoder rlp(&out);
    rlp.encodeReversed(chainId.bytes(), chainId.byteLength());
    rlp.encodeReversed(address.bytes(), 20);
    rlp.encode((unsigned long)nonce);
    const int h = rlp.encodeListStartAtOffset(8);
    out[h - 1] = 0x05;
    unsigned char digest[32];
    keccack_256(digest, 32, out.data() + (h - 1), size_t(out.size() - (h - 1)));
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = digest[31 - i];
    return w;
}

bool Authorization::authority(LongKey<160>& out) const {
    if (yParity > 1 || r.isZero() || s.isZero() || !(r < SECP256K1_CURVE_N)) return false;
    // Low s only (EIP-2): s <= n / 2.
    if (s > (SECP256K1_CURVE_N >> 1)) return false;
    const Secp256k1Signature sig{r, s, yParity};
    const Secp256k1PublicKey key = sig.recover(signingHash());
    if (!key) return false;
    out = key.toAddress();
    return true;
}
