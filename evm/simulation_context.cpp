#include "evm/simulation_context.h"

#include "evm/gas_schedule.h"

#include <memory>
#include <stdexcept>
#include <vector>


EVMSimulationContext::EVMSimulationContext(StateProvider* parent_, EVMSimulationContext* parentContext_,
                                           FrameEnvironment* environment_)
    : parent(parent_), parentContext(parentContext_), environment(environment_) {
    if (!environment->journal) {
        ownJournal_ = std::make_unique<qevm::Journal>();
        environment->journal = ownJournal_.get();
    }
}

namespace {
constexpr size_t kPooledStacks = 64;
struct StackPool {
    std::vector<ArrayList<Word>> stacks;
    StackPool() { stacks.reserve(kPooledStacks); }  // so that giving back never allocates
};
thread_local StackPool stackPool;
}  // namespace

ArrayList<Word> EVMSimulationContext::takeFrameStack() {
    auto& pool = stackPool.stacks;
    if (pool.empty()) return ArrayList<Word>(qevm::kStackLimit);
    ArrayList<Word> s = std::move(pool.back());
    pool.pop_back();
    return s;
}

EVMSimulationContext::~EVMSimulationContext() {
    for (uint32_t i = 0; i < storage.capacity(); ++i)
        if (storage.occupied(i)) delete storage.valueAt(i);
    if (ownJournal_ && environment->journal == ownJournal_.get()) environment->journal = nullptr;
    auto& pool = stackPool.stacks;
    if (pool.size() < kPooledStacks && stack.capacity() >= qevm::kStackLimit) {
        stack.setCount(0);
        pool.push_back(std::move(stack));
    }
}

namespace {
// Puts an owned slot map under `addr`, into `entry` when the address has an
// empty one already; the map is freed if it cannot be put.
SlotMap* adopt(EVMSimulationContext::StorageMap& map, SlotMap** entry, const LongKey<160>& addr,
               std::unique_ptr<SlotMap> fresh) {
    SlotMap* p = fresh.get();
    if (entry)
        *entry = p;
    else
        map.put(addr, p);
    fresh.release();
    return p;
}
}  // namespace

SlotMap* EVMSimulationContext::slotMapFor(StorageMap& map, const LongKey<160>& addr, unsigned capacity) {
    SlotMap** entry = map.getPtr(addr);
    if (entry && *entry) return *entry;
    return adopt(map, entry, addr, std::make_unique<SlotMap>(capacity));
}

EthereumAccountInfo EVMSimulationContext::getAccountInfo(const LongKey<160>& addr, unsigned long blockNumber) {
    if (const EthereumAccountInfo* hit = accounts.getPtr(addr)) return *hit;
    EthereumAccountInfo info = parent->getAccountInfo(addr, blockNumber ? blockNumber : environment->stateBlockNumber);
    accounts.put(addr, info);
    noteLoaded(addr, info.balance);
    return info;
}

EthereumAccountInfo& EVMSimulationContext::cachedAccount(const LongKey<160>& addr) {
    if (EthereumAccountInfo* hit = accounts.getPtr(addr)) return *hit;
    EthereumAccountInfo info = parent->getAccountInfo(addr, environment->stateBlockNumber);
    noteLoaded(addr, info.balance);
    return *accounts.put(addr, info);
}

Bytes EVMSimulationContext::getContractCode(const LongKey<160>& addr) {
    if (const Bytes* hit = codeCache.getPtr(addr)) return *hit;
    // The one read that charges: under the engine's own rules a code lookup
    // costs each frame it passes through on that frame's own counter.
    if (!warmForLookup(addr)) charge(qevm::gas::kColdAccount);
    Bytes fetched = parent->getContractCode(addr);
    codeCache.put(addr, fetched);
    return fetched;
}

bool EVMSimulationContext::warmForLookup(const LongKey<160>& a) {
    if (!childRunning_) return warmAddress(a);
    for (const LongKey<160>& w : warmedForChild_)
        if (w == a) return true;
    qevm::Journal& j = journal();
    if (j.isWarm(a) && !j.warmedSince(a, childBegan_)) return true;
    warmedForChild_.push_back(a);
    return false;
}

void EVMSimulationContext::endChild(const EVMSimulationContext& child, bool keep,
                                    const qevm::Journal::Checkpoint& begun) {
    qevm::Journal& j = journal();
    if (keep)
        child.writeChangesTo(*this);
    else
        j.revertTo(begun);
    for (const LongKey<160>& a : warmedForChild_) j.warmAddress(a, undoable());
    warmedForChild_.clear();
    childRunning_ = false;
}

ArrayList<Word> EVMSimulationContext::getStorageSlots(const LongKey<160>& addr, const ArrayList<LongKey<256>>& keys,
                                                      unsigned long blockNumber) {
    if (blockNumber == 0) blockNumber = environment->stateBlockNumber;
    SlotMap* slots = slotMapFor(storage, addr, 16);
    ArrayList<Word> result(keys.size());
    for (const LongKey<256>& key : keys) {
        if (const Word* hit = slots->getPtr(key)) {
            result.push(*hit);
            continue;
        }
        slots->put(key, Word());  // stays cached as zero if the parent has no answer
        Word v;
        if (!parent->getStorageSlot(addr, key, v, blockNumber)) break;
        slots->put(key, v);
        noteLoaded(addr, key, v);
        result.push(v);
    }
    return result;
}

// The one-key form of getStorageSlots, without the intermediate lists.
bool EVMSimulationContext::getStorageSlot(const LongKey<160>& addr, const LongKey<256>& key, Word& value,
                                          unsigned long blockNumber) {
    if (blockNumber == 0) blockNumber = environment->stateBlockNumber;
    SlotMap* slots = slotMapFor(storage, addr, 16);
    if (const Word* hit = slots->getPtr(key)) {
        value = *hit;
        return true;
    }
    slots->put(key, Word());
    Word v;
    if (!parent->getStorageSlot(addr, key, v, blockNumber)) return false;
    slots->put(key, v);
    noteLoaded(addr, key, v);
    value = v;
    return true;
}

const EVMSimulationContext& EVMSimulationContext::top() const {
    const EVMSimulationContext* c = this;
    while (c->parentContext) c = c->parentContext;
    return *c;
}

EthereumAccountInfo EVMSimulationContext::peekAccount(const LongKey<160>& addr, unsigned long blockNumber) const {
    for (const EVMSimulationContext* c = this; c; c = c->parentContext)
        if (const EthereumAccountInfo* hit = c->accounts.getPtr(addr)) return *hit;
    return top().parent->getAccountInfo(addr, blockNumber ? blockNumber : environment->stateBlockNumber);
}

Bytes EVMSimulationContext::peekCode(const LongKey<160>& addr) const {
    for (const EVMSimulationContext* c = this; c; c = c->parentContext)
        if (const Bytes* hit = c->codeCache.getPtr(addr)) return *hit;
    return top().parent->getContractCode(addr);
}

Word EVMSimulationContext::peekSlot(const LongKey<160>& addr, const LongKey<256>& key,
                                    unsigned long blockNumber) const {
    for (const EVMSimulationContext* c = this; c; c = c->parentContext) {
        SlotMap* const* slots = c->storage.getPtr(addr);
        if (slots && *slots)
            if (const Word* hit = (*slots)->getPtr(key)) return *hit;
    }
    Word v;
    top().parent->getStorageSlot(addr, key, v, blockNumber ? blockNumber : environment->stateBlockNumber);
    return v;
}

bool EVMSimulationContext::updateAccount(const LongKey<160>& addr, const EthereumAccountInfo& info) {
    if (isStatic) return false;
    accounts.put(addr, info);
    return true;
}

bool EVMSimulationContext::saveContractCode(const LongKey<160>& addr, Bytes newCode) {
    if (isStatic) return false;
    codeCache.put(addr, std::move(newCode));
    return true;
}

namespace {
bool mergeSlots(EVMSimulationContext::StorageMap& map, const LongKey<160>& addr, const SlotMap& slots) {
    SlotMap** entry = map.getPtr(addr);
    if (!entry || !*entry) {
        adopt(map, entry, addr, std::make_unique<SlotMap>(slots));
        return true;
    }
    SlotMap* target = *entry;
    for (uint32_t i = 0; i < slots.capacity(); ++i)
        if (slots.occupied(i)) target->put(slots.keyAt(i), slots.valueAt(i));
    return true;
}
}  // namespace

bool EVMSimulationContext::updateStorageSlots(const LongKey<160>& addr, const SlotMap& slots) {
    if (isStatic) return false;
    return mergeSlots(storage, addr, slots);
}

Word EVMSimulationContext::sload(const LongKey<256>& key, bool& cold) {
    SlotMap* slots = ownStorage_ ? ownStorage_ : (ownStorage_ = slotMapFor(storage, address, 4));
    cold = false;
    if (const Word* hit = slots->getPtr(key)) return *hit;
    Word v;
    parent->getStorageSlot(address, key, v, environment->stateBlockNumber);  // false: reads as zero
    cold = true;
    slots->put(key, v);
    noteLoaded(address, key, v);
    return v;
}

Word EVMSimulationContext::slotValue(const LongKey<256>& key) {
    SlotMap* slots = ownStorage_ ? ownStorage_ : (ownStorage_ = slotMapFor(storage, address, 4));
    if (const Word* hit = slots->getPtr(key)) return *hit;
    Word v;
    parent->getStorageSlot(address, key, v, environment->stateBlockNumber);  // false: reads as zero
    slots->put(key, v);
    noteLoaded(address, key, v);
    return v;
}

Word EVMSimulationContext::originalSlot(const LongKey<256>& key, const Word& current) {
    // Only SSTORE changes a slot during a transaction (a creation never lands
    // on storage, and destructions apply at its end), and every SSTORE that
    // changes one asks here first: without an entry the slot still holds the
    // value the transaction found.
    HashMap<LongKey<448>, Word>& originals = journal().originals();
    const LongKey<448> k = qevm::slotKey(address, key);
    if (const Word* hit = originals.getPtr(k)) return *hit;
    originals.put(k, current);
    return current;
}

Bytes EVMSimulationContext::codeOf(const LongKey<160>& addr) {
    if (const Bytes* hit = codeCache.getPtr(addr)) return *hit;
    Bytes fetched = peekCode(addr);
    codeCache.put(addr, fetched);
    return fetched;
}

bool EVMSimulationContext::accountEmpty(const LongKey<160>& addr) {
    // Code at hand settles a contract (never empty) without loading its account.
    if (const Bytes* code = codeCache.getPtr(addr); code && !code->empty()) return false;
    const EthereumAccountInfo& info = cachedAccount(addr);
    return info.next_nonce == 0 && info.balance.isZero() && codeOf(addr).empty();
}

bool EVMSimulationContext::sstore(const LongKey<256>& key, const Word& v) {
    if (isStatic) return false;
    SlotMap* slots = ownStorage_ ? ownStorage_ : (ownStorage_ = slotMapFor(storage, address, 4));
    if (Word* hit = slots->getPtr(key)) {
        *hit = v;
        return true;
    }
    // Read through so that every context below holds an entry for the
    // address, which a later commit of this context merges into.
    Word before;
    parent->getStorageSlot(address, key, before, environment->stateBlockNumber);
    slots->put(key, v);
    noteLoaded(address, key, before);
    return true;
}

void EVMSimulationContext::setStorageOverride(const LongKey<160>& addr, const LongKey<256>& key, const Word& v) {
    SlotMap** entry = storage.getPtr(addr);
    if (!entry) throw std::out_of_range("Key not found in map");
    if (!*entry) *entry = new SlotMap(4);
    (*entry)->put(key, v);
}

template <class Target, class Deploy>
void EVMSimulationContext::writeStateTo(Target& target, Deploy&& deploy) const {
    for (uint32_t i = 0; i < accounts.capacity(); ++i)
        if (accounts.occupied(i)) target.updateAccount(accounts.keyAt(i), accounts.valueAt(i));
    for (uint32_t i = 0; i < storage.capacity(); ++i)
        if (storage.occupied(i) && storage.valueAt(i)) target.updateStorageSlots(storage.keyAt(i), *storage.valueAt(i));
    for (const LongKey<160>& a : codeDeployed) deploy(a, *codeCache.getPtr(a));
}

void EVMSimulationContext::writeChangesTo(StateProvider& target) const {
    writeStateTo(target, [&target](const LongKey<160>& a, const Bytes& c) { target.saveContractCode(a, c); });
}

void EVMSimulationContext::deployCode(const LongKey<160>& addr, Bytes newCode) {
    codeCache.put(addr, std::move(newCode));
    for (const LongKey<160>& a : codeDeployed)
        if (a == addr) return;
    codeDeployed.push_back(addr);
}

void EVMSimulationContext::applyDestructions() {
    std::vector<LongKey<160>>& destroyed = journal().destroyed;
    for (const LongKey<160>& a : destroyed) {
        EthereumAccountInfo& info = cachedAccount(a);
        info.balance = Word();
        info.next_nonce = 0;
        deployCode(a, Bytes());
        // Every slot the account has was written by this transaction, so the
        // slots held here are all of them.
        if (SlotMap** slots = storage.getPtr(a); slots && *slots)
            for (uint32_t i = 0; i < (*slots)->capacity(); ++i)
                if ((*slots)->occupied(i)) (*slots)->valueAt(i) = Word();
    }
    destroyed.clear();
}

void EVMSimulationContext::writeChangesTo(EVMSimulationContext& target) const {
    writeStateTo(target, [&target](const LongKey<160>& a, const Bytes& c) { target.deployCode(a, c); });
}

uint64_t EVMSimulationContext::totalGasUsed() const {
    return gasUsed + (parentContext ? parentContext->gasUsed : 0);
}

bool EVMSimulationContext::expandMemory(const Word& offset, const Word& size) {
    // Under Ethereum's rules an empty range touches no memory, wherever it is.
    if (environment->rules != qevm::Rules::Own && size.isZero()) return true;
    // end = offset + size must fit the memory bound (an offset past it fails
    // even for size 0); with both operands in 64 bits this is plain math.
    uint64_t e;
    if (offset.fitsU64() && size.fitsU64()) {
        if (__builtin_add_overflow(offset.low64(), size.low64(), &e)) return false;
    } else {
        const Word end = offset + size;
        if (end < offset || !end.fitsU64()) return false;
        e = end.low64();
    }
    const uint64_t bound = environment->memoryLimit;
    if (e > bound) return false;
    // Ethereum's memory grows by whole words (MSIZE is a multiple of 32).
    if (environment->rules != qevm::Rules::Own) e = (e + 31) & ~uint64_t(31);
    const uint64_t current = uint64_t(memory.size());
    if (e <= current) return true;
    charge(qevm::gas::memoryCost(e) - qevm::gas::memoryCost(current));
    if (gasUsed > environment->gasLimit) return false;
    if (e > uint64_t(memory.capacity())) {
        const uint64_t doubled = 2 * uint64_t(memory.capacity());
        memory.reserve(int(e > doubled ? e : (doubled > bound ? bound : doubled)));
    }
    memory.growTo(int(e));
    return true;
}

unsigned char* EVMSimulationContext::getMemoryStartingAt(const Word& offset, const Word& size) {
    if (!expandMemory(offset, size)) return nullptr;
    return size.isZero() && offset.low64() > uint64_t(memory.size()) ? memory.data() : memory.data() + offset.low64();
}
