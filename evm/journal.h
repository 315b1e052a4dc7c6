#pragma once
// The world state a transaction sees, with the journal that undoes a failed
// frame's part of it (as evmone's State with its journal entries, revm's
// JournaledState). Accounts and slots are read from the provider below on
// first use and then live here for the whole transaction: balance, nonce and
// code; each slot's current and original value; the warm flags (EIP-2929),
// transient storage, the refund counter and the accounts touched and
// destroyed. Frames keep only their machine state: a nested frame is
// checkpoint, run, and revertTo when it fails.
#include <cstring>
#include <memory>
#include <vector>

#include "evm/host.h"
#include "foundation/hash_map.h"

struct RunRecord;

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

// An address and a slot as one key.
inline LongKey<448> slotKey(const LongKey<160>& address, const LongKey<256>& slot) {
    LongKey<448> k;
    std::memcpy(k.bytes(), address.bytes(), 20);
    std::memcpy(k.bytes() + 20, slot.bytes(), 32);
    return k;
}

// What an instruction looked at, noted only when a caller asks (prestate
// traces, access lists) and kept through reverts, as geth's tracers see it:
// the accounts a transaction starts with (sender, recipient, coinbase,
// authorities), those BALANCE, EXTCODE*, the CALLs and SELFDESTRUCT name,
// the addresses CREATE and CREATE2 make, and the slots SLOAD and SSTORE name.
struct StateAccess {
    enum Kind : uint8_t { Start, Account, Created, Slot } kind;
    LongKey<160> address;
    LongKey<256> slot;
};

struct SlotEntry {
    Word value;     // now
    Word original;  // as the transaction found it (SSTORE's pricing); never rolled back
    // The engine's own rules give each frame its own view of storage: the
    // latest frame (by sequence number) that read or wrote the slot. A
    // frame has seen it when that frame began no earlier than itself.
    uint32_t seen = 0;
    bool loaded = false;
    bool warm = false;
    bool written = false;  // to be written back
};
using SlotEntries = HashMap<LongKey<256>, SlotEntry>;

struct AccountEntry {
    EthereumAccountInfo info;
    Bytes code;
    SlotEntries* slots = nullptr;  // owned by the state, made on first use
    uint32_t codeSeen = 0;         // as SlotEntry::seen, for code lookups
    bool infoLoaded = false;
    bool codeLoaded = false;
    bool warm = false;
    bool infoWritten = false;  // to be written back
    bool codeWritten = false;
};

class Journal {
public:
    struct Checkpoint {
        size_t undo, touched, destroyed;
        int64_t refund;
    };
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();
    // Empty again for the next transaction, keeping what it allocated (and
    // the hashes, which hold for any transaction).
    void reset();

    // The provider the state is read from, at which block; and the run
    // record that notes each value as first read (its changes are the
    // difference at the end).
    void attach(StateProvider* below, uint64_t blockNumber) {
        below_ = below;
        block_ = blockNumber;
    }
    StateProvider* below() const { return below_; }
    uint64_t blockNumber() const { return block_; }
    RunRecord* run = nullptr;
    // Where instructions note what they look at; null unless asked for.
    std::vector<StateAccess>* accesses = nullptr;
    void note(StateAccess::Kind kind, const LongKey<160>& a) {
        if (accesses) accesses->push_back({kind, a, LongKey<256>()});
    }
    void noteSlot(const LongKey<160>& a, const LongKey<256>& key) {
        if (accesses) accesses->push_back({StateAccess::Slot, a, key});
    }
    // Frames started so far: each frame's sequence number (from 1).
    uint32_t frames = 0;

    Checkpoint checkpoint() const { return {undo_.size(), touched.size(), destroyed.size(), refund}; }
    // Undoes everything recorded since `c`, latest first.
    void revertTo(const Checkpoint& c);

    // Accounts. The references stay valid until the next account is added.
    AccountEntry& entry(const LongKey<160>& a) {
        if (AccountEntry* e = accounts_.getPtr(a)) return *e;
        return *accounts_.put(a, AccountEntry());
    }
    const AccountEntry* find(const LongKey<160>& a) const { return accounts_.getPtr(a); }
    const EthereumAccountInfo& info(const LongKey<160>& a, unsigned long blockNumber = 0) {
        AccountEntry& e = entry(a);
        if (!e.infoLoaded) load(a, e, blockNumber);
        return e.info;
    }
    // The account's record to change in place; the change is undone with the frame.
    EthereumAccountInfo& changeInfo(const LongKey<160>& a) {
        AccountEntry& e = entry(a);
        if (!e.infoLoaded) load(a, e, 0);
        Undo u{Undo::Info, a};
        u.previous = e.info.balance;
        u.nonce = e.info.next_nonce;
        u.populated = e.info.populated;
        u.written = e.infoWritten;
        record(std::move(u));
        e.infoWritten = true;
        return e.info;
    }
    const Bytes& code(const LongKey<160>& a) {
        AccountEntry& e = entry(a);
        if (!e.codeLoaded) loadCode(a, e);
        return e.code;
    }
    // Code deployed, set by an authorization or removed: kept, and written back.
    void setCode(const LongKey<160>& a, Bytes code, uint32_t seenBy);
    // No nonce, no balance, no code (EIP-161).
    bool empty(const LongKey<160>& a) {
        if (const AccountEntry* e = find(a); e && e->codeLoaded && !e->code.empty()) return false;
        const EthereumAccountInfo& i = info(a);
        return i.next_nonce == 0 && i.balance.isZero() && code(a).empty();
    }

    // Whether the account exists, empty or not (what the forks before
    // Spurious Dragon ask): the provider has it, or this transaction
    // changed or touched it.
    bool exists(const LongKey<160>& a) {
        if (const AccountEntry* e = find(a); e && (e->infoWritten || e->codeWritten)) return true;
        for (const LongKey<160>& t : touched)
            if (t == a) return true;
        return below_->accountExists(a);
    }

    // Storage.
    SlotEntries& slotsOf(const LongKey<160>& a) {
        AccountEntry& e = entry(a);
        if (!e.slots) e.slots = newSlots();
        return *e.slots;
    }
    // The slot with its value read; `slots` is slotsOf(a).
    SlotEntry& slot(SlotEntries& slots, const LongKey<160>& a, const LongKey<256>& key) {
        SlotEntry* e = slots.getPtr(key);
        if (!e) e = slots.put(key, SlotEntry());
        if (!e->loaded) loadSlot(a, key, *e);
        return *e;
    }
    SlotEntry& setSlot(SlotEntries& slots, const LongKey<160>& a, const LongKey<256>& key, const Word& value) {
        SlotEntry& e = slot(slots, a, key);
        store(e, a, key, value);
        return e;
    }
    // The same on an entry at hand (e is slot a/key).
    void store(SlotEntry& e, const LongKey<160>& a, const LongKey<256>& key, const Word& value) {
        Undo u{Undo::Slot, a, key};
        u.previous = e.value;
        u.written = e.written;
        record(std::move(u));
        e.value = value;
        e.written = true;
    }

    // Whether the address (or slot) was warm already; it is warm from now on.
    // `undoable` is false for the top frame, whose failure ends the
    // transaction: nothing it changes here is read again, so nothing need
    // be undone.
    bool warmAddress(const LongKey<160>& a, bool undoable) {
        AccountEntry& e = entry(a);
        if (e.warm) return true;
        e.warm = true;
        if (undoable) record(Undo{Undo::AddressWarm, a});
        return false;
    }
    bool isWarm(const LongKey<160>& a) const {
        const AccountEntry* e = find(a);
        return e && e->warm;
    }
    // Whether a frame that began at `c` (or one it called) warmed the address.
    bool warmedSince(const LongKey<160>& a, const Checkpoint& c) const {
        for (size_t i = c.undo; i < undo_.size(); ++i)
            if (undo_[i].kind == Undo::AddressWarm && undo_[i].address == a) return true;
        return false;
    }
    bool warmSlot(SlotEntries& slots, const LongKey<160>& a, const LongKey<256>& key, bool undoable) {
        SlotEntry* e = slots.getPtr(key);
        if (!e) e = slots.put(key, SlotEntry());
        return warm(*e, a, key, undoable);
    }
    bool warm(SlotEntry& e, const LongKey<160>& a, const LongKey<256>& key, bool undoable) {
        if (e.warm) return true;
        e.warm = true;
        if (undoable) record(Undo{Undo::SlotWarm, a, key});
        return false;
    }

    // Transient storage (EIP-1153): zero until stored.
    Word tload(const LongKey<160>& a, const LongKey<256>& key) const {
        const Word* v = transient_ ? transient_->getPtr(slotKey(a, key)) : nullptr;
        return v ? *v : Word();
    }
    void tstore(const LongKey<160>& a, const LongKey<256>& key, const Word& v, bool undoable) {
        if (!transient_) transient_ = std::make_unique<HashMap<LongKey<448>, Word>>(8);
        const LongKey<448> k = slotKey(a, key);
        Word* slot = transient_->getPtr(k);
        if (!slot) slot = transient_->put(k, Word());
        if (undoable) {
            Undo u{Undo::Transient, a, key};
            u.previous = *slot;
            record(std::move(u));
        }
        *slot = v;
    }

    // An account created and self-destructed in this transaction, to be
    // removed at its end (once each).
    void destroy(const LongKey<160>& a) {
        if (!destroying(a)) destroyed.push_back(a);
    }
    bool destroying(const LongKey<160>& a) const {
        for (const LongKey<160>& d : destroyed)
            if (d == a) return true;
        return false;
    }
    // Carries the destructions out: balance, nonce, code and every slot go.
    void applyDestructions();

    // What the transaction changed, to `target`: accounts, then slots (per
    // account), then code. With `skipEmpty` (Ethereum's rules) an empty
    // account and its slots are left out: those that matter are removed.
    void writeTo(StateProvider& target, bool skipEmpty);

    // Ethereum's rules: the refund counter (EIP-2200, EIP-3529) and the
    // accounts touched (an empty one is removed at the end, EIP-161).
    int64_t refund = 0;
    std::vector<LongKey<160>> touched;
    std::vector<LongKey<160>> destroyed;
    // Recent KECCAK256 results. A hash depends on its input alone, so they
    // are never rolled back.
    HashMemo hashes;

private:
    // One change, as what it replaced. Plain bytes, so that the list grows
    // and shrinks by copies; replaced code waits in codes_.
    struct Undo {
        enum Kind : uint8_t { AddressWarm, SlotWarm, Transient, Info, Code, Slot } kind;
        LongKey<160> address;
        LongKey<256> key;
        Word previous;      // a slot's value (Slot, Transient), a balance (Info)
        uint64_t nonce = 0;  // Info
        uint32_t seen = 0;  // Code: the code's SlotEntry::seen
        uint8_t populated = 0;
        bool loaded = false;
        bool written = false;  // the entry's flag before the change
    };
    void record(Undo&& u) {
        if (undo_.empty()) undo_.reserve(32);  // one allocation for most transactions
        undo_.push_back(std::move(u));
    }
    void load(const LongKey<160>& a, AccountEntry& e, unsigned long blockNumber);
    SlotEntries* newSlots();
    void loadCode(const LongKey<160>& a, AccountEntry& e);
    void loadSlot(const LongKey<160>& a, const LongKey<256>& key, SlotEntry& e);

    StateProvider* below_ = nullptr;
    uint64_t block_ = 0;
    HashMap<LongKey<160>, AccountEntry> accounts_{16};
    std::unique_ptr<HashMap<LongKey<448>, Word>> transient_;  // made with the first TSTORE
    std::vector<Undo> undo_;
    std::vector<Bytes> codes_;  // code a Code entry replaced, in order
    std::vector<SlotEntries*> spareSlots_;  // emptied by reset, for the next accounts
};

}  // namespace qevm
