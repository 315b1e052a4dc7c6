#pragma once
// What a transaction accumulates beside the accounts' own state: warm
// accounts and slots, the refund counter, transient storage, self-destructs,
// touched accounts and the slots' original values. One journal serves all
// the frames of a transaction, apart from their machine state (stack,
// memory, gas); a frame that fails rolls it back to where the frame began.
#include <cstring>
#include <memory>
#include <vector>

#include "evm/host.h"
#include "foundation/hash_map.h"
#include "foundation/hash_set.h"

namespace qevm {

// The digests of the last few short KECCAK256 inputs (mapping and array
// slots: 32 or 64 bytes). Compiled Solidity hashes a mapping's key once to
// read an entry and again to write it (a token transfer hashes the sender's
// balance slot twice), and a hash costs some fifty times a lookup here.
class HashMemo {
public:
    static constexpr size_t kMaxInput = 64;
    const Word* find(const unsigned char* input, size_t length) const {
        for (unsigned i = 0; i < count_; ++i)
            if (entries_[i].length == length && std::memcmp(entries_[i].input, input, length) == 0)
                return &entries_[i].digest;
        return nullptr;
    }
    // Keeps the newest kEntries, replacing the oldest.
    void add(const unsigned char* input, size_t length, const Word& digest) {
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        if (count_ < kEntries) ++count_;
        std::memcpy(e.input, input, length);
        e.length = uint8_t(length);
        e.digest = digest;
    }

private:
    static constexpr unsigned kEntries = 8;
    struct Entry {
        Word digest;
        unsigned char input[kMaxInput];
        uint8_t length;
    };
    Entry entries_[kEntries];
    unsigned count_ = 0, next_ = 0;
};

// HashSet::add, growing the set at three quarters full: a transaction's warm
// sets can grow large, and a full table makes every miss scan all of it.
template <class K>
inline bool addKeepingRoom(HashSet<K>& set, const K& key) {
    if (uint64_t(set.size()) + 1 > uint64_t(set.capacity()) * 3 / 4) set.resize(2 * set.capacity() + 2);
    return set.add(key);
}

// An address and a slot as one key.
inline LongKey<448> slotKey(const LongKey<160>& address, const LongKey<256>& slot) {
    LongKey<448> k;
    std::memcpy(k.bytes(), address.bytes(), 20);
    std::memcpy(k.bytes() + 20, slot.bytes(), 32);
    return k;
}

class Journal {
public:
    struct Checkpoint {
        size_t undo, touched, destroyed;
        int64_t refund;
    };
    Checkpoint checkpoint() const { return {undo_.size(), touched.size(), destroyed.size(), refund}; }
    // Undoes everything recorded since `c`, latest first.
    void revertTo(const Checkpoint& c) {
        while (undo_.size() > c.undo) {
            const Undo& u = undo_.back();
            switch (u.kind) {
                case Undo::Address: addresses_.remove(addressOf(u.key)); break;
                case Undo::Slot: slots_.remove(u.key); break;
                case Undo::Transient: *transient_->getPtr(u.key) = u.previous; break;
            }
            undo_.pop_back();
        }
        touched.resize(c.touched);
        destroyed.resize(c.destroyed);
        refund = c.refund;
    }

    // Whether the address (or slot) was warm already; it is warm from now on.
    // `undoable` is false for the top frame, whose failure ends the
    // transaction: nothing it changes here is read again, so nothing need
    // be undone.
    bool warmAddress(const LongKey<160>& a, bool undoable) {
        if (addresses_.contains(a)) return true;
        addKeepingRoom(addresses_, a);
        if (undoable) record(Undo{Undo::Address, keyOf(a), Word()});
        return false;
    }
    bool isWarm(const LongKey<160>& a) const { return addresses_.contains(a); }
    // Whether a frame that began at `c` (or one it called) warmed the address.
    bool warmedSince(const LongKey<160>& a, const Checkpoint& c) const {
        for (size_t i = c.undo; i < undo_.size(); ++i)
            if (undo_[i].kind == Undo::Address && addressOf(undo_[i].key) == a) return true;
        return false;
    }
    bool warmSlot(const LongKey<448>& k, bool undoable) {
        if (slots_.contains(k)) return true;
        if (slots_.capacity() == 0) slots_.resize(16);  // made with the first slot, at once to its usual size
        addKeepingRoom(slots_, k);
        if (undoable) record(Undo{Undo::Slot, k, Word()});
        return false;
    }

    // Transient storage (EIP-1153): zero until stored.
    Word tload(const LongKey<448>& k) const {
        const Word* v = transient_ ? transient_->getPtr(k) : nullptr;
        return v ? *v : Word();
    }
    void tstore(const LongKey<448>& k, const Word& v, bool undoable) {
        if (!transient_) transient_ = std::make_unique<HashMap<LongKey<448>, Word>>(8);
        Word* slot = transient_->getPtr(k);
        if (!slot) slot = transient_->put(k, Word());
        if (undoable) record(Undo{Undo::Transient, k, *slot});
        *slot = v;
    }

    // An account created and self-destructed in this transaction, to be
    // removed at its end (once each).
    void destroy(const LongKey<160>& a) {
        for (const LongKey<160>& d : destroyed)
            if (d == a) return;
        destroyed.push_back(a);
    }

    // Ethereum's rules: the refund counter (EIP-2200, EIP-3529) and the
    // accounts touched (an empty one is removed at the end, EIP-161).
    int64_t refund = 0;
    std::vector<LongKey<160>> touched;
    std::vector<LongKey<160>> destroyed;
    // Slot values as the transaction found them (SSTORE's pricing), noted at
    // the first SSTORE that changes each. Never rolled back: a frame that
    // fails leaves the slot with the value noted.
    HashMap<LongKey<448>, Word>& originals() {
        if (!originals_) originals_ = std::make_unique<HashMap<LongKey<448>, Word>>(8);
        return *originals_;
    }
    // Recent KECCAK256 results. A hash depends on its input alone, so they
    // are never rolled back.
    HashMemo hashes;

private:
    struct Undo {
        enum Kind : uint8_t { Address, Slot, Transient } kind;
        LongKey<448> key;
        Word previous;  // a transient slot's value before the store
    };
    void record(const Undo& u) {
        if (undo_.empty()) undo_.reserve(32);  // one allocation for most transactions
        undo_.push_back(u);
    }
    static LongKey<448> keyOf(const LongKey<160>& a) {
        LongKey<448> k;
        std::memcpy(k.bytes(), a.bytes(), 20);
        return k;
    }
    static LongKey<160> addressOf(const LongKey<448>& k) {
        LongKey<160> a;
        std::memcpy(a.bytes(), k.bytes(), 20);
        return a;
    }

    HashSet<LongKey<160>> addresses_{16};
    HashSet<LongKey<448>> slots_{0};
    std::unique_ptr<HashMap<LongKey<448>, Word>> transient_;  // made with the first TSTORE
    std::unique_ptr<HashMap<LongKey<448>, Word>> originals_;
    std::vector<Undo> undo_;
};

}  // namespace qevm
