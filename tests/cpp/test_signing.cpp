// ECDSA signing, the RLP encoder and the signed EIP-1559 export.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/keccak.h"
#include "evm_test_support.h"
#include "tx/raw_transaction.h"
#include "tx/rlp_encoder.h"

using namespace qevm::test;
using Fe = UnsignedFixedWidthBigInt<4>;

namespace {

std::string listHex(const ArrayList<unsigned char>& l, int from = 0) {
    // Hex of the list's bytes from index from to its end.
    return hex(l.data() + from, size_t(l.size() - from));
}

LongKey<256> digestKey(const std::string& h) {
    // The hex bytes are copied in text order, unlike beWord, which reads the hex as a number; the
    // hex must give at least 32 bytes.
    auto b = unhex(h);
    LongKey<256> k;
    std::memcpy(k.bytes(), b.data(), 32);  // digest order
    return k;
}

Fe beWord(const std::string& h) { return Fe(h.c_str()); }

// An access-list entry whose storage keys are the given small integers as 256-bit words.
EthereumAccessListEntry entry(const std::string& address, std::initializer_list<uint64_t> keys) {
    EthereumAccessListEntry e;
    e.address = addr(address);
    for (uint64_t k : keys) e.storage_keys.push(LongKey<256>(Fe(k)));
    return e;
}

}  // namespace

TEST(Rlp, StringsIntegersAndEntries) {
    struct Case {
        std::string name;
        std::function<void(RLPEncoder&)> write;
        std::string expected;
    };
    std::vector<unsigned char> s55(55, 0xaa), s56(56, 0xbb);
    const unsigned char zero = 0x00, x7f = 0x7f, x80 = 0x80;
    const std::string A = "0x00000000000000000000000000000000000000aa";
    const std::string addrHex = std::string(38, '0') + "aa";
    const std::string key1 = std::string(62, '0') + "01", key2 = std::string(62, '0') + "02";
    // Strings of up to 55 bytes take one prefix, 0x80 + 55 = 0xb7; 56 needs the long form 0xb8 and
    // then the length 0x38. A single byte below 0x80 is its own encoding, while 0x80 needs 0x81.
    // Integers drop leading zeros, so 0 is the empty string and 1024 is 0x82 0x04 0x00.
    std::vector<Case> cases = {
        {"55 bytes", [&](RLPEncoder& r) { r.encode(s55.data(), 55); }, "0xb7" + hex(s55.data(), 55).substr(2)},
        {"56 bytes", [&](RLPEncoder& r) { r.encode(s56.data(), 56); }, "0xb838" + hex(s56.data(), 56).substr(2)},
        {"empty", [&](RLPEncoder& r) { r.encode(&zero, 0); }, "0x80"},
        {"0x00", [&](RLPEncoder& r) { r.encode(&zero, 1); }, "0x00"},
        {"0x7f", [&](RLPEncoder& r) { r.encode(&x7f, 1); }, "0x7f"},
        {"0x80", [&](RLPEncoder& r) { r.encode(&x80, 1); }, "0x8180"},
        {"int 0", [&](RLPEncoder& r) { r.encode(0ul); }, "0x80"},
        {"int 0x7f", [&](RLPEncoder& r) { r.encode(0x7ful); }, "0x7f"},
        {"int 0x80", [&](RLPEncoder& r) { r.encode(0x80ul); }, "0x8180"},
        {"int 1024", [&](RLPEncoder& r) { r.encode(1024ul); }, "0x820400"},
        {"length 1024", [&](RLPEncoder& r) { r.encodeLength(1024, 0x80); }, "0xb90400"},
        {"reversed address", [&](RLPEncoder& r) { r.encodeReversed(addr(A).bytes(), 20); }, "0x94" + addrHex},
        {"entry, no keys", [&](RLPEncoder& r) { r.encode(entry(A, {})); }, "0xd694" + addrHex + "c0"},
        {"entry, one key", [&](RLPEncoder& r) { r.encode(entry(A, {1})); },
         "0xf794" + addrHex + "e1a0" + key1},
        {"entry, two keys", [&](RLPEncoder& r) { r.encode(entry(A, {1, 2})); },
         "0xf85994" + addrHex + "f842a0" + key1 + "a0" + key2},
    };
    for (auto& c : cases) {
        // Each case writes into a fresh, empty list.
        ArrayList<unsigned char> out(0);
        RLPEncoder r(&out);
        c.write(r);
        EXPECT_EQ(listHex(out), c.expected) << c.name;
    }
    // An entry's payload is the 21-byte address plus its key list: 22 gives 0xd6; one 33-byte key
    // makes a 34-byte list and 55 in all, 0xf7; two keys give a 66-byte list, 0xf8 0x42, and 89 in
    // all, 0xf8 0x59. encodedSize includes the header: 1 + 22, 1 + 55, 2 + 89.
    EXPECT_EQ(RLPEncoder::encodedSize(entry(A, {})), 23);
    EXPECT_EQ(RLPEncoder::encodedSize(entry(A, {1})), 56);
    EXPECT_EQ(RLPEncoder::encodedSize(entry(A, {1, 2})), 2 + 21 + 2 + 66);
}

TEST(Rlp, ListHeadersWrittenInFront) {
    struct {
        int payload;
        int start;
        std::string header;
    } cases[] = {{40, 5, "e8"}, {56, 4, "f838"}, {300, 3, "f9012c"}};
    for (const auto& c : cases) {
        ArrayList<unsigned char> out(0);
        // Six bytes are reserved ahead of the payload, and the header is written to end at offset
        // 6 with its start returned: 40 fits one byte, 0xc0 + 40 = 0xe8, at 5; 56 and 300 need the
        // long form, starting at 4 and 3.
        out.growTo(6);
        RLPEncoder r(&out);
        std::vector<unsigned char> payload(size_t(c.payload), 0x11);
        // Each 0x11 byte is below 0x80 and encodes as itself, so the payload is exactly c.payload
        // bytes.
        for (unsigned char b : payload) r.encode(&b, 1);
        EXPECT_EQ(r.encodeListStartAtOffset(6), c.start);
        EXPECT_EQ(hex(out.data() + c.start, 6 - c.start), "0x" + c.header);
        EXPECT_EQ(out.size(), 6 + c.payload);  // the payload did not move
    }
}

TEST(Signing, Rfc6979MatchesEthAccount) {
    std::ifstream in(QEVM_TEST_DATA "/signing_vectors.json");
    const auto vectors = nlohmann::json::parse(in);
    for (const auto& v : vectors) {
        Secp256k1PrivateKey key(beWord(v["key"]));
        const LongKey<256> h = digestKey(v["hash"]);
        // deterministicNonce derives the nonce from key and digest, so each vector has one
        // expected r, s and recovery id v.
        const Secp256k1Signature sig = key.sign(h, key.deterministicNonce(h, nullptr));
        EXPECT_EQ(sig.r, beWord(v["r"]));
        EXPECT_EQ(sig.s, beWord(v["s"]));
        EXPECT_EQ(sig.v, v["v"].get<int>());
        EXPECT_EQ(key.publicKey().toAddress(), addr(v["address"]));
    }
}

TEST(Signing, SignaturesRecoverTheirKey) {
    // Fixed seed: the keys, digests and nonces repeat on every run.
    std::mt19937_64 rng(11);
    const Fe halfN = SECP256K1_CURVE_N >> 1;
    for (int i = 0; i < 24; ++i) {
        Fe d;
        for (auto& l : d.w) l = rng();
        // Private keys are reduced below the curve order n.
        d = d % SECP256K1_CURVE_N;
        Secp256k1PrivateKey key(d);
        LongKey<256> h;
        for (auto& l : h.w) l = rng();
        Fe nonce;
        // Only the low limb is set, and made odd so the nonce is never zero, which would ask for a
        // random one.
        nonce.w[0] = rng() | 1;
        const Secp256k1Signature sig = key.sign(h, nonce);
        ASSERT_TRUE(sig.isValid());
        EXPECT_LE(sig.s, halfN);  // low s by comparison with n/2
        Fe z;
        // The digest bytes are reversed into z for recover, which takes the digest as a number.
        for (int b = 0; b < 32; ++b) z.bytes()[b] = h.bytes()[31 - b];
        EXPECT_EQ(Secp256k1Group(sig.recover(z)), Secp256k1Group(key.publicKey()));
        // The id found matches trial recovery: the other id gives another key.
        Secp256k1Signature other = sig;
        // Flipping the recovery id must recover a different point.
        other.v ^= 1;
        EXPECT_FALSE(Secp256k1Group(other.recover(z)) == Secp256k1Group(key.publicKey()));
        // Explicit nonces are deterministic.
        const Secp256k1Signature again = key.sign(h, nonce);
        EXPECT_TRUE(again.r == sig.r && again.s == sig.s && again.v == sig.v);
    }
}

TEST(Signing, DataFormRandomNoncesAndKeyZero) {
    Secp256k1PrivateKey key(Fe(12345));
    const unsigned char data[] = "message";
    unsigned char digest[32];
    // Signing raw data hashes it with keccak first, so it matches signing the digest copied
    // unreversed into h.
    keccack_256(digest, 32, data, 7);
    LongKey<256> h;
    std::memcpy(h.bytes(), digest, 32);
    const Secp256k1Signature a = key.sign(data, 7, Fe(99)), b = key.sign(h, Fe(99));
    EXPECT_TRUE(a.r == b.r && a.s == b.s && a.v == b.v);
    const Secp256k1Signature r1 = key.sign(h, Fe()), r2 = key.sign(h, Fe());
    EXPECT_NE(r1.r, r2.r);  // nonce 0: fresh randomness each time
    EXPECT_TRUE(r1.isValid() && r2.isValid());
    // Key n reduces to 0, and both zero keys give an all-zero signature with v 0.
    for (const Fe& zeroKey : {Fe(), SECP256K1_CURVE_N}) {
        const Secp256k1Signature z = Secp256k1PrivateKey(zeroKey).sign(h, Fe(5));
        EXPECT_TRUE(z.r.isZero() && z.s.isZero() && z.v == 0);
    }
}

TEST(TransactionExport, LayoutAndValidity) {
    EthereumTransactionBuilder b;
    b.to = addr("0x00000000000000000000000000000000000000aa");
    b.gas_limit = 21000;
    Secp256k1PrivateKey key(Fe(7));
    // The export begins with a 3-byte prefix whose first byte, 3, is where the raw transaction
    // starts, as the decoding test below uses through out[0]; then come type 0x02 and a list whose
    // one-byte long-form length covers everything after byte 6.
    ArrayList<unsigned char> out = b.signAndExport(key, Fe(1234));
    ASSERT_GT(out.size(), 10);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0x02);
    EXPECT_EQ(out[4], 0xF8);
    EXPECT_EQ(out[5], out.size() - 6);
    // Items 1 to 9: chain 1, nonce 0, fees 0, gas 21000, to, value 0, no data, no access list.
    EXPECT_EQ(hex(out.data() + 6, 1 + 3 + 3 + 21 + 3), "0x01808080825208" "94" + std::string(38, '0') + "aa" "8080c0");
    ArrayList<unsigned char> again = b.signAndExport(key, Fe(1234));
    EXPECT_EQ(listHex(out), listHex(again));
    // A zero nonce draws randomly, so two such exports differ.
    EXPECT_NE(listHex(b.signAndExport(key, Fe())), listHex(b.signAndExport(key, Fe())));
    // 100 bytes of data and an entry with two keys.
    EthereumTransactionBuilder c = b;
    for (int i = 0; i < 100; ++i) c.data.push(uint8_t(i));
    c.access_list.push(entry("0x00000000000000000000000000000000000000aa", {1, 2}));
    const std::string text = listHex(c.signAndExport(key, Fe(1)));
    // 100 data bytes take the long form 0xb8 0x64, and the access list 0xf8 0x5b wraps the 91-byte
    // entry 0xf8 0x59.
    EXPECT_NE(text.find("b864000102"), std::string::npos);
    EXPECT_NE(text.find("f85bf85994"), std::string::npos);
    // Validity.
    EXPECT_TRUE(bool(b));
    EthereumTransactionBuilder d = b;
    d.data.push(1);
    EXPECT_FALSE(bool(d));
    // One data byte of value 1 costs 16 gas above 21000, so 21000 is too little and 21016 enough.
    d.gas_limit = 21016;
    EXPECT_TRUE(bool(d));
    // With the other fees left as built, a priority fee of 5 makes the transaction invalid.
    d.max_priority_fee_per_gas = 5;
    EXPECT_FALSE(bool(d));
}

// The decoder reads back what the export signs (sender recovered, fields as
// built), and a mutated encoding either decodes or throws RlpError: under
// the sanitizers this also shows that no input reads out of its bounds.
TEST(SignedTransactionDecoding, ReadsTheExportAndRefusesWhatIsBroken) {
    EthereumTransactionBuilder b;
    b.to = addr("0x00000000000000000000000000000000000000aa");
    b.gas_limit = 60000;
    b.nonce = 9;
    b.max_fee_per_gas = 100;
    b.max_priority_fee_per_gas = 7;
    for (int i = 0; i < 40; ++i) b.data.push(uint8_t(i));
    b.access_list.push(entry("0x00000000000000000000000000000000000000bb", {1, 2}));
    Secp256k1PrivateKey key(Fe(7));
    const ArrayList<unsigned char> out = b.signAndExport(key, Fe(1234));
    // out[0] gives the start of the raw transaction past the export's prefix.
    const std::vector<unsigned char> raw(out.data() + out[0], out.data() + out.size());
    const SignedTransaction d = decodeSignedTransaction(raw.data(), raw.size());
    EXPECT_EQ(d.transaction->sender, key.publicKey().toAddress());
    EXPECT_EQ(d.transaction->recipient, b.to);
    EXPECT_EQ(d.transaction->nonce, 9u);
    EXPECT_EQ(d.transaction->gas_limit, 60000u);
    EXPECT_EQ(d.transaction->max_fee_per_gas, Fe(100));
    EXPECT_EQ(d.transaction->calldataLength, 40u);
    EXPECT_EQ(d.transaction->accessListSize(), 1u);
    EXPECT_EQ(d.chainId, Fe(1));
    unsigned char digest[32];
    keccack_256(digest, 32, raw.data(), raw.size());
    // The decoded hash holds the keccak digest of the raw bytes in reversed byte order.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(d.transaction->hash.bytes()[i], digest[31 - i]);

    struct Broken {
        std::vector<unsigned char> bytes;
        const char* error;
    };
    // Each broken input must throw an RlpError naming what is wrong: 0x81 0x01 wraps a byte that
    // is its own encoding, 0xB8 0x01 and 0xF8 0x01 use the long form for lengths below 56, 0xF8
    // 0x40 claims 64 bytes that are absent, and 0xF9 0x00 0x01 has a leading zero in its length.
    const std::vector<Broken> broken = {
        {{}, "transaction: empty"},
        {{0x07, 0xC0}, "type: unknown transaction type 7"},
        {{0x02, 0xC1, 0x01}, "nonce: missing"},
        {{0x02, 0xC2, 0x81, 0x01}, "chainId: not canonical RLP"},
        {{0x02, 0x82, 0x01, 0x02}, "transaction: expected a list"},
        {{0x02, 0xB8, 0x01, 0x01}, "transaction: not canonical RLP (a short length in the long form)"},
        {{0x02, 0xF8, 0x40}, "transaction: truncated"},
        {{0x02, 0xF9, 0x00, 0x01}, "transaction: not canonical RLP (a length with a leading zero)"},
        {{0x02, 0xF8, 0x01, 0x01}, "transaction: not canonical RLP (a short length in the long form)"},
    };
    for (const Broken& c : broken) {
        try {
            decodeSignedTransaction(c.bytes.data(), c.bytes.size());
            // Reaching here means the input decoded, which counts as a failure.
            ADD_FAILURE() << "decoded: " << c.error;
        } catch (const RlpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }

    std::mt19937 random(11);
    int decoded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> m = raw;
        // One to three edits each round: overwrite a byte, cut the encoding at that point, or
        // insert a byte.
        for (int k = 1 + int(random() % 3); k > 0; --k) {
            const size_t at = random() % m.size();
            switch (random() % 3) {
                case 0: m[at] = uint8_t(random()); break;
                case 1: m.resize(at); break;
                default: m.insert(m.begin() + long(at), uint8_t(random())); break;
            }
            // Stop on an empty encoding, since random() % m.size() would divide by zero.
            if (m.empty()) break;
        }
        try {
            decodeSignedTransaction(m.data(), m.size());
            ++decoded;
        } catch (const RlpError&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 1000);
    // Every round must end in a decode or an RlpError; any other exception fails the test.
    EXPECT_EQ(decoded + refused, 3000);
}
