#pragma once
// One message-call frame: its message and machine state (pc, stack, memory,
// gas). The world state it runs on is the journal all the frames of its
// transaction share.
#include "evm/gas_schedule.h"
#include "evm/journal.h"
#include "evm/precompiles.h"
#include "evm/revision.h"
#include "evm/host.h"
#include "evm/run_record.h"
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
    const PrecompileMap* precompiles = nullptr;  // as state overrides left them; null: the rules' own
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

// One frame: its message and machine state. Account state lives in the
// transaction's journal; the frame reads and writes it through the
// StateProvider interface (so a tracer sees the state as the frame does)
// and through the helpers below.
class EVMSimulationContext : public StateProvider {
public:
    // A frame over the transaction's journal (the top one attaches the
    // journal to `parent`, the provider); the caller fills the frame fields.
    EVMSimulationContext(StateProvider* parent, EVMSimulationContext* parentContext, FrameEnvironment* environment);
    // An empty stack with room for kStackLimit words; this thread's stacks
    // of finished frames are reused (a nested call would otherwise take
    // 32 KiB from malloc and give it back each time).
    static ArrayList<Word> takeFrameStack();
    // An empty memory; this thread's memories of finished frames are reused
    // (a program's memory would otherwise come back from the system, page
    // by page, for every run).
    static ArrayList<unsigned char> takeFrameMemory();
    EVMSimulationContext(const EVMSimulationContext&) = delete;
    EVMSimulationContext& operator=(const EVMSimulationContext&) = delete;
    ~EVMSimulationContext() override;

    // StateProvider
    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override {
        return journal().info(address, blockNumber);
    }
    // A code lookup under the engine's own rules: it costs each frame it
    // passes through (this one, then its callers up to one that has seen
    // the code) that has not seen the address, on that frame's own counter.
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;

    // An account as the frame sees it, and the same to change in place (the
    // change is journaled). The references last until the next account is
    // first seen.
    const EthereumAccountInfo& account(const LongKey<160>& a) { return journal().info(a); }
    EthereumAccountInfo& changeAccount(const LongKey<160>& a) { return journal().changeInfo(a); }
    // Code a creation deployed (or an authorization set).
    void deployCode(const LongKey<160>& address, Bytes code) { journal().setCode(address, std::move(code), seq); }
    // A SELFDESTRUCT of an account created in this transaction: its code,
    // storage and balance go when the transaction ends.
    void destroyAccount(const LongKey<160>& address) { journal().destroy(address); }
    void applyDestructions() { journal().applyDestructions(); }
    // SLOAD of this frame's account under the engine's own rules: the value,
    // and whether this frame had not read or written the slot before (the
    // instruction charges for that).
    Word sload(const LongKey<256>& key, bool& cold) {
        qevm::SlotEntry& e = journal().slot(ownSlots(), address, key);
        cold = e.seen < seq;
        e.seen = seq;
        return e.value;
    }
    // A slot of this frame's account, read, for Ethereum's rules (which
    // price warm and cold access themselves): valid until the next slot of
    // the account is first seen.
    qevm::SlotEntry& slotEntry(const LongKey<256>& key) { return journal().slot(ownSlots(), address, key); }
    // Whether the slot was warm already (EIP-2929); warm from now on.
    bool warm(qevm::SlotEntry& e, const LongKey<256>& key) { return journal().warm(e, address, key, undoable()); }
    Bytes codeOf(const LongKey<160>& address) { return journal().code(address); }
    bool accountEmpty(const LongKey<160>& address) { return journal().empty(address); }  // no nonce, no balance, no code
    qevm::Journal& journal() const { return *environment->journal; }
    // Whether what a frame records in the journal must be undone if it fails
    // (the top frame's failure ends the transaction).
    bool undoable() const { return environment->depth > 0; }
    // Whether the address was warm already in this transaction; it is warm
    // from now on (until a frame that warmed it fails).
    bool warmAddress(const LongKey<160>& a) { return journal().warmAddress(a, undoable()); }
    // A nested frame's start and end. The checkpoint is what a failed (or,
    // under the engine's own rules, static) child rolls the journal back to.
    qevm::Journal::Checkpoint beginChild() {
        childBegan_ = journal().checkpoint();
        childRunning_ = true;
        return childBegan_;
    }
    void endChild(bool keep, const qevm::Journal::Checkpoint& begun);
    // Ethereum's rules: the same for an account (a precompile always is warm).
    bool warmAccount(const LongKey<160>& a) {
        return qevm::isPrecompile(environment->rules, a) || warmAddress(a);
    }
    // SSTORE; false in a static frame.
    bool sstore(const LongKey<256>& key, const Word& value) {
        if (isStatic) return false;
        journal().setSlot(ownSlots(), address, key, value).seen = seq;
        return true;
    }
    Word tload(const LongKey<256>& key) { return journal().tload(address, key); }
    bool tstore(const LongKey<256>& key, const Word& value) {
        if (isStatic) return false;
        journal().tstore(address, key, value, undoable());
        return true;
    }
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
    // Grows memory to e bytes, past its size and within its bound: the
    // growth charged, then (when the gas covers it) room made and the new
    // bytes zeroed. False, with nothing grown, when the gas runs out.
    bool growMemoryTo(uint64_t e) {
        charge(qevm::gas::memoryCost(e) - qevm::gas::memoryCost(uint64_t(memory.size())));
        if (gasUsed > environment->gasLimit) return false;
        if (e > uint64_t(memory.capacity())) reserveMemory(e);
        memory.growTo(int(e));
        return true;
    }
    unsigned char* getMemoryStartingAt(const Word& offset, const Word& size);
    void reserveMemory(uint64_t e);

    // Reads for observers (tracers): the value this frame would see, with
    // no gas charged, nothing warmed and nothing read into the journal.
    EthereumAccountInfo peekAccount(const LongKey<160>& address, unsigned long blockNumber) const;
    Bytes peekCode(const LongKey<160>& address) const;
    Word peekSlot(const LongKey<160>& address, const LongKey<256>& key, unsigned long blockNumber) const;

    EVMSimulationContext* parentContext;
    // The frame's number in its transaction (from 1, in the order frames
    // start): what the engine's own rules compare SlotEntry::seen with.
    uint32_t seq;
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
    Bytes code;
    uint32_t pc = 0;
    ArrayList<Word> stack = takeFrameStack();
    ArrayList<unsigned char> memory = takeFrameMemory();
    uint64_t gasUsed = 0;
    bool isStatic = false;
    unsigned char revertBuffer[64] = {};

private:
    // The journal's slots of `address`, found once per frame.
    qevm::SlotEntries& ownSlots() { return ownSlots_ ? *ownSlots_ : *(ownSlots_ = &journal().slotsOf(address)); }
    // The engine's own rules give each frame its own warm set, a copy of its
    // caller's: a code lookup that misses a callee's view goes on through
    // this frame and is charged here too when this frame has not seen the
    // address. While a child runs, this frame's set is what was warm when
    // the child began plus what such lookups warmed here (kept whatever
    // becomes of the child).
    bool warmForLookup(const LongKey<160>& a);
    bool childRunning_ = false;
    qevm::Journal::Checkpoint childBegan_{};
    std::vector<LongKey<160>> warmedForChild_;
    qevm::SlotEntries* ownSlots_ = nullptr;
    std::unique_ptr<qevm::Journal> ownJournal_;  // when the environment came without one
};
