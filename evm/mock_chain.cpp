#include "evm/mock_chain.h"

#include "foundation/hash_set.h"

namespace {
// Each thread's own copy of the codes it runs. A run copies a code's handle
// a few times; on the chain's single block, threads running the same
// contract would take turns at its reference count's cache line (8% of a
// token transfer's time with two threads). An entry also holds the chain's
// block, whose address therefore is not reused while the entry lives: a code
// the chain replaces comes in a new block, under a new key.
class ThreadCodes {
public:
    const Bytes& of(const Bytes& code) {
        Entry& e = entries_[(reinterpret_cast<uintptr_t>(code.data()) >> 4) % kEntries];
        if (e.original.data() != code.data()) {
            e.own = Bytes(code.data(), code.size());
            e.original = code;
        }
        return e.own;
    }

private:
    static constexpr size_t kEntries = 256;  // direct-mapped: a clash only costs a copy
    struct Entry {
        Bytes original, own;
    };
    Entry entries_[kEntries];
};
thread_local ThreadCodes threadCodes;
constexpr size_t kThreadCopyLimit = size_t(64) << 10;
}  // namespace

MockChain::~MockChain() {
    for (uint32_t i = 0; i < storage_.capacity(); ++i)
        if (storage_.occupied(i)) delete storage_.valueAt(i);
}

SlotMap& MockChain::slotsFor(const LongKey<160>& address) {
    if (SlotMap** hit = storage_.getPtr(address)) return **hit;
    auto* fresh = new SlotMap(16);
    try {
        storage_.put(address, fresh);
    } catch (...) {
        delete fresh;
        throw;
    }
    return *fresh;
}

void MockChain::setBalance(const LongKey<160>& address, const Word& balance) {
    EthereumAccountInfo info;
    info.balance = balance;
    info.address = address;
    info.next_nonce = 0;
    info.populated = 1;
    accounts_.put(address, info);
}

void MockChain::setCode(const LongKey<160>& address, Bytes code) { code_.put(address, std::move(code)); }

void MockChain::setStorage(const LongKey<160>& address, const LongKey<256>& slot, const Word& value) {
    slotsFor(address).put(slot, value);
}

EthereumAccountInfo MockChain::getAccountInfo(const LongKey<160>& address, unsigned long) {
    if (const EthereumAccountInfo* hit = accounts_.getPtr(address)) return *hit;
    EthereumAccountInfo info;
    info.address = address;
    info.populated = 1;
    return info;
}

Bytes MockChain::getContractCode(const LongKey<160>& address) {
    const Bytes* hit = code_.getPtr(address);
    if (!hit) return Bytes();
    // Past 64 KiB (beyond any deployed contract) the chain's own block: a
    // thread's copies live as long as the thread.
    return hit->empty() || hit->size() > kThreadCopyLimit ? *hit : threadCodes.of(*hit);
}

ArrayList<Word> MockChain::getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                           unsigned long) {
    ArrayList<Word> out(keys.size());
    SlotMap* const* slots = storage_.getPtr(address);
    for (const LongKey<256>& key : keys) {
        const Word* v = slots ? (*slots)->getPtr(key) : nullptr;
        out.push(v ? *v : Word());
    }
    return out;
}

bool MockChain::getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value, unsigned long) {
    SlotMap* const* slots = storage_.getPtr(address);
    const Word* v = slots ? (*slots)->getPtr(key) : nullptr;
    value = v ? *v : Word();
    return true;
}

bool MockChain::updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) {
    accounts_.put(address, info);
    return true;
}

bool MockChain::saveContractCode(const LongKey<160>& address, Bytes code) {
    code_.put(address, std::move(code));
    return true;
}

bool MockChain::updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) {
    SlotMap& target = slotsFor(address);
    for (uint32_t i = 0; i < slots.capacity(); ++i)
        if (slots.occupied(i)) target.put(slots.keyAt(i), slots.valueAt(i));
    return true;
}

Word MockChain::getBlockHash(uint64_t number) {
    const Word* hit = blockHashes_.getPtr(Word(number));
    return hit ? *hit : Word();
}

bool MockChain::hasStorage(const LongKey<160>& address) {
    const SlotMap* slots = storageOf(address);
    if (slots)
        for (uint32_t i = 0; i < slots->capacity(); ++i)
            if (slots->occupied(i) && !slots->valueAt(i).isZero()) return true;
    return false;
}

void MockChain::deleteAccount(const LongKey<160>& address) {
    accounts_.remove(address);
    code_.remove(address);
    SlotMap* slots = nullptr;
    if (storage_.remove(address, slots)) delete slots;
}

std::unique_ptr<MockChain> MockChain::copy() const {
    auto out = std::make_unique<MockChain>();
    out->accounts_ = accounts_;
    out->code_ = code_;
    out->blockHashes_ = blockHashes_;
    // At the same capacity the keys land in the slots they have here: added
    // in slot order to a smaller, growing table they would cluster.
    out->storage_ = HashMap<LongKey<160>, SlotMap*>(uint32_t(storage_.capacity()));
    for (uint32_t i = 0; i < storage_.capacity(); ++i) {
        if (!storage_.occupied(i)) continue;
        auto table = std::make_unique<SlotMap>(*storage_.valueAt(i));
        out->storage_.put(storage_.keyAt(i), table.get());
        table.release();  // owned by the new chain from here on
    }
    return out;
}

int MockChain::slotCount() const {
    int n = 0;
    for (uint32_t i = 0; i < storage_.capacity(); ++i)
        if (storage_.occupied(i)) n += storage_.valueAt(i)->size();
    return n;
}

std::vector<LongKey<160>> MockChain::addresses() const {
    // Each address once: those with an account record, then those with only
    // code, then those with only storage. Asking the maps themselves keeps
    // this linear; copying one map's keys into a new table in the order of
    // its slots would cluster them there and take quadratic time.
    std::vector<LongKey<160>> out;
    out.reserve(accounts_.size());
    for (uint32_t i = 0; i < accounts_.capacity(); ++i)
        if (accounts_.occupied(i)) out.push_back(accounts_.keyAt(i));
    for (uint32_t i = 0; i < code_.capacity(); ++i)
        if (code_.occupied(i) && !accounts_.getPtr(code_.keyAt(i))) out.push_back(code_.keyAt(i));
    for (uint32_t i = 0; i < storage_.capacity(); ++i)
        if (storage_.occupied(i) && !accounts_.getPtr(storage_.keyAt(i)) && !code_.getPtr(storage_.keyAt(i)))
            out.push_back(storage_.keyAt(i));
    return out;
}
