#pragma once
// One message-call frame: its machine state (pc, stack, memory, gas) and a
// copy-on-read overlay of account state over the provider below it. What
// the whole transaction accumulates besides (warm sets, refunds, transient
// storage, ...) is the journal all its frames share.
#include "evm/journal.h"
#include "evm/revision.h"
#include "evm/host.h"
#include "evm/run_record.h"
#include "foundation/hash_set.h"
#include "tx/intrinsic_gas.h"
#include "tx/transaction.h"

#include <memory>
#include <vector>

namespace qevm {

constexpr int kStackLimit = 1024;
#ifndef QEVM_MEMORY_LIMIT
#define QEVM_MEMORY_LIMIT 1482849
#endif
// Largest frame memory in bytes (46340 words) under the engine's own rules.
// Benchmark builds may raise it to run programs that need more; the engine
// proper keeps this bound.
constexpr uint64_t kMemoryLimit = QEVM_MEMORY_LIMIT;
// Under Ethereum's rules memory is bounded by gas; this bound only keeps the
// buffer's size in an int (its cost, 2^43 gas, is beyond any real block).
constexpr uint64_t kEthereumMemoryLimit = uint64_t(1) << 30;
// The engine's own counters are 32-bit and saturate; what it reports is
// clamped to kGasMax.
using gas::kGasMax;

// The number of an address below 2^16 (where precompiles live), else -1.
inline int smallAddress(const LongKey<160>& a) {
    uint64_t rest[3] = {};
    std::memcpy(rest, a.bytes() + 2, 18);
    if ((rest[0] | rest[1] | rest[2]) != 0) return -1;
    return a.bytes()[0] | a.bytes()[1] << 8;
}
inline bool isEthereumPrecompile(Rules r, const LongKey<160>& a) { return isEthereumPrecompile(r, smallAddress(a)); }

// EIP-7702's delegation designator: 0xef0100 and the delegate's address.
inline bool isDelegation(const Bytes& code) {
    return code.size() == 23 && code.data()[0] == 0xEF && code.data()[1] == 0x01 && code.data()[2] == 0x00;
}
inline LongKey<160> delegateOf(const Bytes& code) {
    LongKey<160> a;
    for (int i = 0; i < 20; ++i) a.bytes()[i] = code.data()[22 - i];
    return a;
}

// What a whole transaction under Ethereum's rules reads besides its journal.
struct TransactionScope {
    const Word* blobHashes = nullptr;
    size_t blobHashCount = 0;
    Word blobBaseFee;
    StateProvider* state = nullptr;  // the provider under the transaction (for storage at a new address)
};
}  // namespace qevm

struct FrameEnvironment {
    uint64_t gasLimit = 0;
    Word gasPrice;
    block_info_t block;
    uint64_t stateBlockNumber = 0;
    // Nesting depth of the frames using this environment (top frame 0).
    int depth = 0;
    qevm::Rules rules = qevm::Rules::Own;
    uint64_t memoryLimit = qevm::kMemoryLimit;
    // CREATE, CREATE2 and SELFDESTRUCT run (else they fail "Not implemented"),
    // and the accounts created by this transaction so far.
    bool contractCreation = false;
    std::vector<LongKey<160>>* createdHere = nullptr;
    qevm::TransactionScope* scope = nullptr;  // Ethereum's rules only
    // The transaction's journal, shared by all its frames (a context made
    // without one keeps its own).
    qevm::Journal* journal = nullptr;
};

class EVMSimulationContext : public StateProvider {
public:
    using StorageMap = HashMap<LongKey<160>, SlotMap*>;

    // A context over `parent`; the caller fills the frame fields.
    EVMSimulationContext(StateProvider* parent, EVMSimulationContext* parentContext, FrameEnvironment* environment);
    // An empty stack with room for kStackLimit words; this thread's stacks
    // of finished frames are reused (a nested call would otherwise take
    // 32 KiB from malloc and give it back each time).
    static ArrayList<Word> takeFrameStack();
    EVMSimulationContext(const EVMSimulationContext&) = delete;
    EVMSimulationContext& operator=(const EVMSimulationContext&) = delete;
    ~EVMSimulationContext() override;

    // StateProvider
    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;

    // Code a creation deployed, written back with the frame's other changes.
    void deployCode(const LongKey<160>& address, Bytes code);
    // A SELFDESTRUCT of an account created in this transaction: its code,
    // storage and balance go when the transaction ends.
    void destroyAccount(const LongKey<160>& address) { journal().destroy(address); }
    // Carries out the destructions the journal holds, in this (top) context.
    void applyDestructions();
    // SLOAD of this frame's account under the engine's own rules: the value,
    // and whether this frame had not read or written the slot before (the
    // instruction charges for that).
    Word sload(const LongKey<256>& key, bool& cold);
    // Reads for Ethereum's rules, which price warm and cold access themselves:
    // no gas is charged here.
    Word slotValue(const LongKey<256>& key);
    // The value the transaction found in a slot of this frame's account,
    // given its value now, before an SSTORE that changes it.
    Word originalSlot(const LongKey<256>& key, const Word& current);
    Bytes codeOf(const LongKey<160>& address);
    bool accountEmpty(const LongKey<160>& address);  // no nonce, no balance, no code
    qevm::Journal& journal() { return *environment->journal; }
    // Whether what a frame records in the journal must be undone if it fails
    // (the top frame's failure ends the transaction).
    bool undoable() const { return environment->depth > 0; }
    // Whether the address was warm already in this transaction; it is warm
    // from now on (until a frame that warmed it fails).
    bool warmAddress(const LongKey<160>& a) { return journal().warmAddress(a, undoable()); }
    // A nested frame's start and end. The checkpoint is what a failed (or,
    // under the engine's own rules, static) child rolls the journal back
    // to; a kept child's state merges into this context.
    qevm::Journal::Checkpoint beginChild() {
        childBegan_ = journal().checkpoint();
        childRunning_ = true;
        return childBegan_;
    }
    void endChild(const EVMSimulationContext& child, bool keep, const qevm::Journal::Checkpoint& begun);
    // Ethereum's rules: the same for an account (a precompile always is warm)
    // and for a slot of this frame's account.
    bool warmAccount(const LongKey<160>& a) {
        return qevm::isEthereumPrecompile(environment->rules, a) || warmAddress(a);
    }
    bool warmSlot(const LongKey<256>& key) { return journal().warmSlot(qevm::slotKey(address, key), undoable()); }
    bool sstore(const LongKey<256>& key, const Word& value);
    Word tload(const LongKey<256>& key) { return journal().tload(qevm::slotKey(address, key)); }
    bool tstore(const LongKey<256>& key, const Word& value) {
        if (isStatic) return false;
        journal().tstore(qevm::slotKey(address, key), value, undoable());
        return true;
    }
    void setStorageOverride(const LongKey<160>& address, const LongKey<256>& key, const Word& value);
    void writeChangesTo(StateProvider& target) const;
    void writeChangesTo(EVMSimulationContext& target) const;
    uint64_t totalGasUsed() const;
    // Gas: the frame's one counter, gasUsed. Everything that runs on the
    // context charges through charge (saturating: nothing wraps the counter);
    // the loop's Machine adds the instructions' base gas to the same counter.
    // giveBack returns what an Ethereum call paid up front and its callee
    // left.
    void charge(uint64_t amount) {
        if (__builtin_add_overflow(gasUsed, amount, &gasUsed)) gasUsed = ~uint64_t(0);
    }
    void giveBack(uint64_t amount) { gasUsed -= amount; }

    // Memory growth with its charge; false when out of bounds or out of gas.
    bool expandMemory(const Word& offset, const Word& size);
    unsigned char* getMemoryStartingAt(const Word& offset, const Word& size);

    // Reads for observers (tracers): the value this frame would see, taken
    // from the nearest context that holds it or else from the provider, with
    // no gas charged, nothing warmed and nothing cached.
    EthereumAccountInfo peekAccount(const LongKey<160>& address, unsigned long blockNumber) const;
    Bytes peekCode(const LongKey<160>& address) const;
    Word peekSlot(const LongKey<160>& address, const LongKey<256>& key, unsigned long blockNumber) const;

    // The account record in this context's cache, loaded on a miss.
    EthereumAccountInfo& cachedAccount(const LongKey<160>& address);

    StateProvider* parent;
    EVMSimulationContext* parentContext;
    LongKey<160> origin;
    LongKey<160> caller;
    LongKey<160> address;
    Word value;
    Bytes calldata;
    Bytes returnData;
    EVMTracer* tracer = nullptr;
    // The run's record and this frame's node in it; null when not recorded.
    RunRecord* run = nullptr;
    FrameRecord* frame = nullptr;
    FrameEnvironment* environment;
    HashMap<LongKey<160>, EthereumAccountInfo> accounts{8};  // small enough for malloc's per-thread cache
    HashMap<LongKey<160>, Bytes> codeCache{16};
    StorageMap storage{16};
    Bytes code;
    uint32_t pc = 0;
    ArrayList<Word> stack = takeFrameStack();
    ArrayList<unsigned char> memory{64};
    uint64_t gasUsed = 0;
    bool isStatic = false;
    unsigned char revertBuffer[64] = {};
    std::vector<LongKey<160>> codeDeployed;   // addresses whose code a creation set

private:
    const EVMSimulationContext& top() const;
    // The accounts and slots held here (read or written) into `target`,
    // then the code creations deployed through deploy(address, code).
    template <class Target, class Deploy>
    void writeStateTo(Target& target, Deploy&& deploy) const;
    // The top context notes what the provider gave, for the run's changes.
    // (Room for a few at once: most runs load a handful.)
    void noteLoaded(const LongKey<160>& address, const Word& balance) {
        if (!run || parentContext) return;
        if (run->balancesLoaded.empty()) run->balancesLoaded.reserve(8);
        run->balancesLoaded.push_back({address, balance, balance});
    }
    void noteLoaded(const LongKey<160>& address, const LongKey<256>& slot, const Word& value) {
        if (!run || parentContext) return;
        if (run->slotsLoaded.empty()) run->slotsLoaded.reserve(8);
        run->slotsLoaded.push_back({address, slot, value, value});
    }
    SlotMap* slotMapFor(StorageMap& map, const LongKey<160>& address, unsigned capacity);
    // The engine's own rules give each frame its own warm set, a copy of its
    // caller's: a code lookup that misses a callee's cache goes on through
    // this context and is charged here too when this frame has not seen the
    // address. While a child runs, this frame's set is what was warm when
    // the child began plus what such lookups warmed here (kept whatever
    // becomes of the child).
    bool warmForLookup(const LongKey<160>& a);
    bool childRunning_ = false;
    qevm::Journal::Checkpoint childBegan_{};
    std::vector<LongKey<160>> warmedForChild_;
    SlotMap* ownStorage_ = nullptr;  // storage's slot map of `address`, once made
    std::unique_ptr<qevm::Journal> ownJournal_;  // when the environment came without one
};
