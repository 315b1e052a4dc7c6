// Signing must not branch on, or index memory by, the private key or the
// nonce. Run under valgrind memcheck: the secrets are marked undefined, so
// memcheck reports every conditional jump or address that depends on them;
// the code declassifies only what becomes public (the signature, the public
// key). Each signature is also compared with one made from defined inputs.
// With --leak the program branches on the key on purpose, which memcheck
// must report (the build checks that it does).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/ecdsa.h"

using Fe = UnsignedFixedWidthBigInt<4>;

namespace {

template <class T>
void secret(T& value) {
    VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}
template <class T>
void reveal(T& value) {
    VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

bool same(const Secp256k1Signature& a, const Secp256k1Signature& b) {
    return a.r == b.r && a.s == b.s && a.v == b.v;
}

}  // namespace

int main(int argc, char** argv) {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "run this under valgrind --tool=memcheck\n");
        return 2;
    }
    const Fe n = SECP256K1_CURVE_N;
    if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
        Fe key(12345);
        secret(key);
        volatile int sink = 0;
        if (key.w[0] & 1) sink = 1;
        return sink;
    }
    // Keys and nonces at the edges of their ranges and in between: even and
    // odd (the odd form takes n - k), above n (reduced), and the nonce n,
    // which is taken as 1.
    const Fe keys[] = {Fe(1), Fe(2), n - Fe(1), n + Fe(5),
                       Fe("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")};
    const Fe nonces[] = {Fe(1), Fe(2), n - Fe(1), n, Fe(1) << 255,
                         Fe("0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0")};
    LongKey<256> hash;
    for (int i = 0; i < 32; ++i) hash.bytes()[i] = (unsigned char)(i * 7 + 1);
    int failures = 0;
    for (const Fe& keyValue : keys) {
        for (const Fe& nonceValue : nonces) {
            const Secp256k1Signature expected = Secp256k1PrivateKey(keyValue).sign(hash, nonceValue);
            Secp256k1PrivateKey key(keyValue);
            Fe nonce = nonceValue;
            secret(key);
            secret(nonce);
            Secp256k1Signature sig = key.sign(hash, nonce);
            reveal(sig);
            if (!same(sig, expected) || sig.r.isZero()) ++failures;
        }
        // The nonce derived from the key (RFC 6979 with fresh random data).
        Secp256k1PrivateKey key(keyValue);
        secret(key);
        Secp256k1Signature sig = key.sign(hash, Fe());
        reveal(sig);
        const Secp256k1PublicKey pub = Secp256k1PrivateKey(keyValue).publicKey();
        const Fe z = [&] {
            Fe w;
            for (int i = 0; i < 32; ++i) w.bytes()[i] = hash.bytes()[31 - i];
            return w;
        }();
        if (!(Secp256k1Group(sig.recover(z)) == Secp256k1Group(pub))) ++failures;
        // The public key.
        Secp256k1PrivateKey again(keyValue);
        secret(again);
        Secp256k1PublicKey derived = again.publicKey();
        if (!(Secp256k1Group(derived) == Secp256k1Group(pub))) ++failures;
    }
    std::printf("%d signatures checked, %d wrong\n", int(sizeof keys / sizeof keys[0] * (sizeof nonces / sizeof nonces[0] + 2)),
                failures);
    return failures == 0 ? 0 : 1;
}
