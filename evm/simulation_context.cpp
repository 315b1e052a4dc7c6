/*
 * Gives each frame its view of state over one journal shared by nested frames: a context whose
 * environment has no journal makes and owns one, the top context attaches it to the provider, and
 * each context takes the next sequence number. getContractCode and getStorageSlot stamp what they
 * read with that number, and code lookups charge cold-account gas to the enclosing frames that had
 * not seen it; the peek methods do neither. Frame stacks and memories are taken from and given
 * back to per-thread pools.
 */
#include "evm/simulation_context.h"

#include "evm/gas_schedule.h"

#include <memory>
#include <stdexcept>
#include <vector>


EVMSimulationContext::EVMSimulationContext(StateProvider* parent, EVMSimulationContext* parentContext_,
                                           FrameEnvironment* environment_)
    : parentContext(parentContext_), environment(environment_) {
    // The owned journal is installed in the environment for nested frames to share; the destructor
    // takes it out again.
    if (!environment->journal) {
        ownJournal_ = std::make_unique<qevm::Journal>();
        environment->journal = ownJournal_.get();
    }
    if (!parentContext) journal().attach(parent, environment->stateBlockNumber);
    // seq grows with each context made on the journal, so while a frame runs, any stamp at or
    // above its seq came from it or from a frame nested in it.
    seq = ++journal().frames;
}

namespace {
// This thread's lists of finished frames, kept for the next frames: at most
// `count` of them and `bytes` in all.
template <class T>
class ListPool {
public:
    ListPool(size_t count, int64_t bytes) : count_(count), bytes_(bytes) {
        lists_.reserve(count);  // so that giving back never allocates
    }
    // A kept list emptied, else a new one with room for `capacity`.
    ArrayList<T> take(int capacity) {
        if (lists_.empty()) return ArrayList<T>(capacity);
        ArrayList<T> list = std::move(lists_.back());
        lists_.pop_back();
        held_ -= int64_t(sizeof(T)) * list.capacity();
        return list;
    }
    void giveBack(ArrayList<T>& list) {
        const int64_t size = int64_t(sizeof(T)) * list.capacity();
        if (lists_.size() >= count_ || held_ + size > bytes_) return;
        held_ += size;
        list.setCount(0);  // a memory grows again with zeros
        lists_.push_back(std::move(list));
    }

private:
    std::vector<ArrayList<T>> lists_;
    size_t count_;
    int64_t bytes_, held_ = 0;
};
// Room for 64 full stacks; memories share 8 MiB among at most 16 lists.
thread_local ListPool<Word> stackPool(64, int64_t(64) * qevm::kStackLimit * sizeof(Word));
thread_local ListPool<unsigned char> memoryPool(16, int64_t(8) << 20);
}  // namespace

// Only stacks with full capacity are given back, so each stack taken has room for kStackLimit
// words.
ArrayList<Word> EVMSimulationContext::takeFrameStack() { return stackPool.take(qevm::kStackLimit); }

ArrayList<unsigned char> EVMSimulationContext::takeFrameMemory() { return memoryPool.take(64); }

EVMSimulationContext::~EVMSimulationContext() {
    // Clearing the pointer keeps the environment from pointing at the journal freed with this
    // context; a journal installed since then is left alone.
    if (ownJournal_ && environment->journal == ownJournal_.get()) environment->journal = nullptr;
    if (stack.capacity() >= qevm::kStackLimit) stackPool.giveBack(stack);
    memoryPool.giveBack(memory);
}

Bytes EVMSimulationContext::getContractCode(const LongKey<160>& addr) {
    qevm::Journal& j = journal();
    for (EVMSimulationContext* c = this; c; c = c->parentContext) {
        if (j.entry(addr).codeSeen >= c->seq) break;  // c (or a frame it called) has looked it up
        // Each enclosing context that has not seen the code since it began pays for a cold access:
        // if A calls B and B reads X's code first, B is charged, then A too unless X is warm for
        // A.
        if (!c->warmForLookup(addr)) c->charge(qevm::gas::kColdAccount);
    }
    Bytes found = j.code(addr);
    // Once stamped with this seq, a later lookup here or in any enclosing frame stops at the check
    // above and costs nothing.
    j.entry(addr).codeSeen = seq;
    return found;
}

bool EVMSimulationContext::warmForLookup(const LongKey<160>& a) {
    if (!childRunning_) return warmAddress(a);
    for (const LongKey<160>& w : warmedForChild_)
        if (w == a) return true;
    qevm::Journal& j = journal();
    // While a child runs, an address counts as warm for this frame only if it was warm before the
    // child began; one the child warmed is noted and reported cold.
    if (j.isWarm(a) && !j.warmedSince(a, childBegan_)) return true;
    warmedForChild_.push_back(a);
    return false;
}

void EVMSimulationContext::endChild(bool keep, const qevm::Journal::Checkpoint& begun) {
    qevm::Journal& j = journal();
    if (!keep) j.revertTo(begun);
    // The parent's own warmings are applied after any revert, so they last even when the child's
    // are undone.
    for (const LongKey<160>& a : warmedForChild_) j.warmAddress(a, undoable());
    warmedForChild_.clear();
    childRunning_ = false;
}

ArrayList<Word> EVMSimulationContext::getStorageSlots(const LongKey<160>& addr, const ArrayList<LongKey<256>>& keys,
                                                      unsigned long) {
    ArrayList<Word> result(keys.size());
    for (const LongKey<256>& key : keys) {
        Word v;
        // Block numbers are ignored; each key goes through getStorageSlot so it is read from the
        // journal and stamped.
        getStorageSlot(addr, key, v, 0);
        result.push(v);
    }
    return result;
}

bool EVMSimulationContext::getStorageSlot(const LongKey<160>& addr, const LongKey<256>& key, Word& value,
                                          unsigned long) {
    qevm::Journal& j = journal();
    qevm::SlotEntry& e = j.slot(j.slotsOf(addr), addr, key);
    e.seen = seq;
    value = e.value;
    return true;
}

EthereumAccountInfo EVMSimulationContext::peekAccount(const LongKey<160>& addr, unsigned long blockNumber) const {
    const qevm::Journal& j = journal();
    if (const qevm::AccountEntry* e = j.find(addr); e && e->infoLoaded) return e->info;
    // A block number of 0 means the environment's state block.
    return j.below()->getAccountInfo(addr, blockNumber ? blockNumber : environment->stateBlockNumber);
}

Bytes EVMSimulationContext::peekCode(const LongKey<160>& addr) const {
    const qevm::Journal& j = journal();
    if (const qevm::AccountEntry* e = j.find(addr); e && e->codeLoaded) return e->code;
    return j.below()->getContractCode(addr);
}

Word EVMSimulationContext::peekSlot(const LongKey<160>& addr, const LongKey<256>& key,
                                    unsigned long blockNumber) const {
    const qevm::Journal& j = journal();
    if (const qevm::AccountEntry* e = j.find(addr); e && e->slots)
        if (const qevm::SlotEntry* s = e->slots->getPtr(key); s && s->loaded) return s->value;
    Word v;
    j.below()->getStorageSlot(addr, key, v, blockNumber ? blockNumber : environment->stateBlockNumber);
    return v;
}

bool EVMSimulationContext::updateAccount(const LongKey<160>& addr, const EthereumAccountInfo& info) {
    if (isStatic) return false;
    changeAccount(addr) = info;
    return true;
}

bool EVMSimulationContext::saveContractCode(const LongKey<160>& addr, Bytes newCode) {
    if (isStatic) return false;
    deployCode(addr, std::move(newCode));
    return true;
}

bool EVMSimulationContext::updateStorageSlots(const LongKey<160>& addr, const SlotMap& slots) {
    if (isStatic) return false;
    qevm::Journal& j = journal();
    qevm::SlotEntries& entries = j.slotsOf(addr);
    for (uint32_t i = 0; i < slots.capacity(); ++i)
        if (slots.occupied(i)) j.setSlot(entries, addr, slots.keyAt(i), slots.valueAt(i)).seen = seq;
    return true;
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
        // Over 256 bits a sum below offset means it wrapped; a wrap, or an end past 64 bits,
        // fails.
        if (end < offset || !end.fitsU64()) return false;
        e = end.low64();
    }
    const uint64_t bound = environment->memoryLimit;
    if (e > bound) return false;
    // Ethereum's memory grows by whole words (MSIZE is a multiple of 32).
    if (environment->rules != qevm::Rules::Own) e = (e + 31) & ~uint64_t(31);
    // Offset 40 and size 1 give an end of 41, rounded to 64; memory grows only when it holds fewer
    // than 64 bytes.
    return e <= uint64_t(memory.size()) || growMemoryTo(e);
}

// Room for e bytes, doubling up to the bound, so that a program growing
// its memory a word at a time copies it rarely.
void EVMSimulationContext::reserveMemory(uint64_t e) {
    const uint64_t bound = environment->memoryLimit, doubled = 2 * uint64_t(memory.capacity());
    // With capacity 64, an e of 100 reserves 128 and an e of 300 reserves 300; doubling never
    // passes the bound, and an e within the bound gives at least e.
    memory.reserve(int(e > doubled ? e : (doubled > bound ? bound : doubled)));
}

unsigned char* EVMSimulationContext::getMemoryStartingAt(const Word& offset, const Word& size) {
    if (!expandMemory(offset, size)) return nullptr;
    // An empty range past the end, allowed under Ethereum's rules, yields the buffer's start
    // rather than a pointer beyond it.
    return size.isZero() && offset.low64() > uint64_t(memory.size()) ? memory.data() : memory.data() + offset.low64();
}
