#include "evm/journal.h"

#include "evm/run_record.h"

namespace qevm {

Journal::~Journal() {
    for (uint32_t i = 0; i < accounts_.capacity(); ++i)
        if (accounts_.occupied(i)) delete accounts_.valueAt(i).slots;
    for (SlotEntries* s : spareSlots_) delete s;
}

namespace {
// What reset keeps: room for a usual transaction, not the largest one seen.
constexpr unsigned kKeptAccounts = 64, kKeptSlots = 64;
constexpr size_t kKeptSpares = 16, kKeptUndo = 1024;
}  // namespace

SlotEntries* Journal::newSlots() {
    if (spareSlots_.empty()) return new SlotEntries(4);
    SlotEntries* s = spareSlots_.back();
    spareSlots_.pop_back();
    return s;
}

void Journal::reset() {
    for (uint32_t i = 0; i < accounts_.capacity(); ++i) {
        if (!accounts_.occupied(i)) continue;
        SlotEntries* s = accounts_.valueAt(i).slots;
        if (!s) continue;
        if (spareSlots_.size() < kKeptSpares && s->capacity() <= kKeptSlots) {
            s->clear();
            spareSlots_.push_back(s);
        } else {
            delete s;
        }
    }
    if (accounts_.capacity() > kKeptAccounts)
        accounts_ = HashMap<LongKey<160>, AccountEntry>(16);
    else
        accounts_.clear();
    if (undo_.capacity() > kKeptUndo) std::vector<Undo>().swap(undo_);
    undo_.clear();
    codes_.clear();
    touched.clear();
    destroyed.clear();
    transient_.reset();
    refund = 0;
    frames = 0;
    run = nullptr;
    accesses = nullptr;
    below_ = nullptr;
}

void Journal::load(const LongKey<160>& a, AccountEntry& e, unsigned long blockNumber) {
    e.info = below_->getAccountInfo(a, blockNumber ? blockNumber : block_);
    e.infoLoaded = true;
    if (run) {
        if (run->balancesLoaded.empty()) run->balancesLoaded.reserve(8);  // room for a few at once
        run->balancesLoaded.push_back({a, e.info.balance, e.info.balance});
    }
}

void Journal::loadCode(const LongKey<160>& a, AccountEntry& e) {
    e.code = below_->getContractCode(a);
    e.codeLoaded = true;
}

void Journal::loadSlot(const LongKey<160>& a, const LongKey<256>& key, SlotEntry& e) {
    Word v;
    below_->getStorageSlot(a, key, v, block_);  // false: reads as zero
    // Only SSTORE changes a slot during a transaction (destructions apply
    // at its end), so the value read is the one the transaction found.
    e.value = e.original = v;
    e.loaded = true;
    if (run) {
        if (run->slotsLoaded.empty()) run->slotsLoaded.reserve(8);
        run->slotsLoaded.push_back({a, key, v, v});
    }
}

void Journal::setCode(const LongKey<160>& a, Bytes code, uint32_t seenBy) {
    AccountEntry& e = entry(a);
    Undo u{Undo::Code, a};
    codes_.push_back(e.code);
    u.seen = e.codeSeen;
    u.loaded = e.codeLoaded;
    u.written = e.codeWritten;
    record(std::move(u));
    e.code = std::move(code);
    e.codeLoaded = true;
    e.codeWritten = true;
    e.codeSeen = seenBy;
}

void Journal::revertTo(const Checkpoint& c) {
    while (undo_.size() > c.undo) {
        Undo& u = undo_.back();
        // Every entry but a transient store's belongs to an account entry.
        AccountEntry* e = u.kind == Undo::Transient ? nullptr : accounts_.getPtr(u.address);
        switch (u.kind) {
            case Undo::Transient: *transient_->getPtr(slotKey(u.address, u.key)) = u.previous; break;
            case Undo::AddressWarm: e->warm = false; break;
            case Undo::SlotWarm: e->slots->getPtr(u.key)->warm = false; break;
            case Undo::Info:
                e->info.balance = u.previous;
                e->info.next_nonce = u.nonce;
                e->info.populated = u.populated;
                e->infoWritten = u.written;
                break;
            case Undo::Code:
                e->code = std::move(codes_.back());
                codes_.pop_back();
                e->codeSeen = u.seen;
                e->codeLoaded = u.loaded;
                e->codeWritten = u.written;
                break;
            case Undo::Slot: {
                SlotEntry& s = *e->slots->getPtr(u.key);
                s.value = u.previous;
                s.written = u.written;
                break;
            }
        }
        undo_.pop_back();
    }
    touched.resize(c.touched);
    destroyed.resize(c.destroyed);
    refund = c.refund;
}

void Journal::applyDestructions() {
    for (const LongKey<160>& a : destroyed) {
        EthereumAccountInfo& info = changeInfo(a);
        info.balance = Word();
        info.next_nonce = 0;
        setCode(a, Bytes(), entry(a).codeSeen);
        // The slots held here are those this transaction read or wrote:
        // since EIP-6780 all of them (the account was created here); before,
        // the provider's deleteAccount takes the others with the account.
        if (SlotEntries* slots = entry(a).slots)
            for (uint32_t i = 0; i < slots->capacity(); ++i)
                if (slots->occupied(i) && slots->valueAt(i).loaded) {
                    slots->valueAt(i).value = Word();
                    slots->valueAt(i).written = true;
                }
    }
    destroyed.clear();
}

void Journal::writeTo(StateProvider& target, bool skipEmpty) {
    for (uint32_t i = 0; i < accounts_.capacity(); ++i) {
        if (!accounts_.occupied(i) || !accounts_.valueAt(i).infoWritten) continue;
        const LongKey<160> a = accounts_.keyAt(i);
        if (!skipEmpty || !empty(a)) target.updateAccount(a, accounts_.valueAt(i).info);
    }
    for (uint32_t i = 0; i < accounts_.capacity(); ++i) {
        if (!accounts_.occupied(i) || !accounts_.valueAt(i).slots) continue;
        const LongKey<160> a = accounts_.keyAt(i);
        const SlotEntries& slots = *accounts_.valueAt(i).slots;
        SlotMap written(4);
        for (uint32_t j = 0; j < slots.capacity(); ++j)
            if (slots.occupied(j) && slots.valueAt(j).written) written.put(slots.keyAt(j), slots.valueAt(j).value);
        // Only an account with code or a nonce can have had its storage
        // written for good; an empty one's slots went with it.
        if (written.size() && (!skipEmpty || !empty(a))) target.updateStorageSlots(a, written);
    }
    for (uint32_t i = 0; i < accounts_.capacity(); ++i)
        if (accounts_.occupied(i) && accounts_.valueAt(i).codeWritten)
            target.saveContractCode(accounts_.keyAt(i), accounts_.valueAt(i).code);
}

}  // namespace qevm
