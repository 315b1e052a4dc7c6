#include "evm/state_hash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/keccak.h"
#include "tx/rlp_encoder.h"

namespace qevm {

namespace {

using Rlp = rlp::Text;

std::string keccak(const unsigned char* data, size_t length) {
    static const unsigned char kNothing = 0;  // the hash refuses a null input, even an empty one
    unsigned char digest[32];
    keccack_256(digest, 32, data ? data : &kNothing, length);
    return std::string(reinterpret_cast<const char*>(digest), 32);
}

std::string keccak(const std::string& s) { return keccak(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// One trie entry: the key as nibbles (64 for a hashed key), the value as
// stored in the leaf. No key in a trie is a prefix of another.
struct Entry {
    std::array<uint8_t, 64> nibbles;
    std::string value;
    uint8_t length = 64;
    bool operator<(const Entry& o) const {
        return std::lexicographical_compare(nibbles.begin(), nibbles.begin() + length, o.nibbles.begin(),
                                            o.nibbles.begin() + o.length);
    }
};

Entry entryOf(const std::string& key32, std::string value) {
    Entry e;
    for (int i = 0; i < 32; ++i) {
        e.nibbles[2 * i] = uint8_t(key32[i]) >> 4;
        e.nibbles[2 * i + 1] = uint8_t(key32[i]) & 15;
    }
    e.value = std::move(value);
    return e;
}

// Hex-prefix encoding of nibbles [from, to) of a key, for a leaf or an extension.
std::string hexPrefix(const Entry& e, size_t from, size_t to, bool leaf) {
    std::string out;
    const size_t n = to - from;
    const uint8_t flag = uint8_t((leaf ? 2 : 0) + (n % 2));
    size_t i = from;
    if (n % 2) {
        out.push_back(char(flag << 4 | e.nibbles[i++]));
    } else {
        out.push_back(char(flag << 4));
    }
    for (; i < to; i += 2) out.push_back(char(e.nibbles[i] << 4 | e.nibbles[i + 1]));
    return out;
}

// The encoded node over entries [first, last), all sharing their first `depth` nibbles.
Rlp node(const std::vector<Entry>& entries, size_t first, size_t last, size_t depth);

// How a parent refers to a child: inline when its encoding is short, else by hash.
Rlp reference(const Rlp& child) { return child.size() < 32 ? child : rlp::bytes(keccak(child)); }

Rlp node(const std::vector<Entry>& entries, size_t first, size_t last, size_t depth) {
    if (last - first == 1) {
        const Entry& e = entries[first];
        return rlp::list(rlp::bytes(hexPrefix(e, depth, e.length, true)) + rlp::bytes(e.value));
    }
    // Entries are sorted: the common prefix of all is that of the first and the last.
    const size_t shorter = std::min(entries[first].length, entries[last - 1].length);
    size_t common = depth;
    while (common < shorter && entries[first].nibbles[common] == entries[last - 1].nibbles[common]) ++common;
    if (common > depth)
        return rlp::list(rlp::bytes(hexPrefix(entries[first], depth, common, false)) +
                       reference(node(entries, first, last, common)));
    Rlp payload;
    size_t i = first;
    for (uint8_t nibble = 0; nibble < 16; ++nibble) {
        size_t j = i;
        while (j < last && entries[j].nibbles[depth] == nibble) ++j;
        payload += j > i ? reference(node(entries, i, j, depth + 1)) : Rlp(1, char(0x80));
        i = j;
    }
    payload.push_back(char(0x80));  // no value ends at a branch: no key is a prefix of another
    return rlp::list(payload);
}

std::string trieRoot(std::vector<Entry>& entries) {
    if (entries.empty()) {
        const unsigned char empty = 0x80;
        return keccak(&empty, 1);
    }
    std::sort(entries.begin(), entries.end());
    return keccak(node(entries, 0, entries.size(), 0));
}

std::string bigEndian(const LongKey<160>& a) {
    std::string out(20, '\0');
    for (int i = 0; i < 20; ++i) out[i] = char(a.bytes()[19 - i]);
    return out;
}

}  // namespace

namespace {

std::vector<Entry> storageEntries(const MockChain& chain, const LongKey<160>& address) {
    std::vector<Entry> slots;
    if (const SlotMap* storage = chain.storageOf(address))
        for (uint32_t i = 0; i < storage->capacity(); ++i) {
            if (!storage->occupied(i) || storage->valueAt(i).isZero()) continue;
            unsigned char key[32];
            for (int b = 0; b < 32; ++b) key[b] = storage->keyAt(i).bytes()[31 - b];
            slots.push_back(entryOf(keccak(key, 32), rlp::word(storage->valueAt(i))));
        }
    return slots;
}

std::vector<Entry> accountEntries(const MockChain& chain) {
    std::vector<Entry> accounts;
    for (const LongKey<160>& address : chain.addresses()) {
        const EthereumAccountInfo* info = chain.findAccount(address);
        std::vector<Entry> slots = storageEntries(chain, address);
        const Bytes* code = chain.findCode(address);
        const std::string codeHash = code ? keccak(code->data(), code->size()) : keccak(nullptr, 0);
        Word nonce;
        nonce.limbs()[0] = info ? info->next_nonce : 0;
        const Rlp account = rlp::list(rlp::word(nonce) + rlp::word(info ? info->balance : Word()) +
                                    rlp::bytes(trieRoot(slots)) + rlp::bytes(codeHash));
        accounts.push_back(entryOf(keccak(bigEndian(address)), account));
    }
    return accounts;
}

// The encoded nodes on the way from the root to `key` (an entry's key or
// not), root first; a node short enough to sit inside its parent is not
// listed apart (as eth_getProof lists them).
std::vector<std::string> path(std::vector<Entry>& entries, const Entry& key) {
    std::vector<std::string> out;
    if (entries.empty()) return out;
    std::sort(entries.begin(), entries.end());
    size_t first = 0, last = entries.size(), depth = 0;
    while (true) {
        const Rlp encoded = node(entries, first, last, depth);
        if (out.empty() || encoded.size() >= 32) out.push_back(encoded);
        if (last - first == 1) return out;
        const size_t shorter = std::min(entries[first].length, entries[last - 1].length);
        size_t common = depth;
        while (common < shorter && entries[first].nibbles[common] == entries[last - 1].nibbles[common]) ++common;
        if (common > depth) {  // an extension: the key must follow it
            for (size_t i = depth; i < common; ++i)
                if (i >= key.length || key.nibbles[i] != entries[first].nibbles[i]) return out;
            depth = common;
            // The branch below is the extension's child: listed at the next turn unless inline.
            const Rlp branch = node(entries, first, last, depth);
            if (branch.size() >= 32) out.push_back(branch);
        }
        if (depth >= key.length) return out;
        size_t i = first;
        while (i < last && entries[i].nibbles[depth] != key.nibbles[depth]) ++i;
        size_t j = i;
        while (j < last && entries[j].nibbles[depth] == key.nibbles[depth]) ++j;
        if (i == j) return out;  // no child there: the key is absent
        first = i;
        last = j;
        depth += 1;
    }
}

}  // namespace

void stateRoot(const MockChain& chain, unsigned char out[32]) {
    std::vector<Entry> accounts = accountEntries(chain);
    const std::string root = trieRoot(accounts);
    std::memcpy(out, root.data(), 32);
}

AccountProof proveAccount(const MockChain& chain, const LongKey<160>& address,
                          const std::vector<LongKey<256>>& slots) {
    AccountProof proof;
    std::vector<Entry> accounts = accountEntries(chain);
    proof.account = path(accounts, entryOf(keccak(bigEndian(address)), ""));
    std::vector<Entry> storage = storageEntries(chain, address);
    proof.storageHash = trieRoot(storage);  // sorts the entries
    for (const LongKey<256>& slot : slots) {
        unsigned char key[32];
        for (int b = 0; b < 32; ++b) key[b] = slot.bytes()[31 - b];
        proof.storage.push_back(path(storage, entryOf(keccak(key, 32), "")));
    }
    return proof;
}

void orderedTrieRoot(const std::vector<std::string>& values, unsigned char out[32]) {
    std::vector<Entry> entries;
    entries.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const Rlp key = rlp::number(i);
        Entry e;
        e.length = uint8_t(2 * key.size());
        for (size_t b = 0; b < key.size(); ++b) {
            e.nibbles[2 * b] = uint8_t(key[b]) >> 4;
            e.nibbles[2 * b + 1] = uint8_t(key[b]) & 15;
        }
        e.value = values[i];
        entries.push_back(std::move(e));
    }
    const std::string root = trieRoot(entries);
    std::memcpy(out, root.data(), 32);
}

void logsHash(const std::vector<const event_trace_t*>& logs, unsigned char out[32]) {
    Rlp payload;
    for (const event_trace_t* log : logs) {
        Rlp topics;
        for (uint32_t t = 0; t < log->num_topics; ++t) {
            unsigned char be[32];
            for (int i = 0; i < 32; ++i) be[i] = log->topics[t].bytes()[31 - i];
            topics += rlp::bytes(be, 32);
        }
        payload += rlp::list(rlp::bytes(bigEndian(log->src)) + rlp::list(topics) +
                        rlp::bytes(log->data.data(), log->data.size()));
    }
    const std::string digest = keccak(rlp::list(payload));
    std::memcpy(out, digest.data(), 32);
}

}  // namespace qevm
