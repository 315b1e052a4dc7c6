// The transaction's world state and its journal: each kind of entry comes
// back to what it was at a checkpoint, however deeply frames nest, and what
// was undone is not written back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "evm/journal.h"
#include "evm_test_support.h"

using namespace qevm::test;

namespace {

const LongKey<160> kAccount = addr("4000000000000000000000000000000000000004");
const LongKey<256> kSlot(Word(9));

// A chain that counts what is written back to it.
struct CountingChain : MockChain {
    int writes = 0;
    bool updateAccount(const LongKey<160>& a, const EthereumAccountInfo& i) override {
        ++writes;
        return MockChain::updateAccount(a, i);
    }
    bool saveContractCode(const LongKey<160>& a, Bytes c) override {
        ++writes;
        return MockChain::saveContractCode(a, std::move(c));
    }
    bool updateStorageSlots(const LongKey<160>& a, const SlotMap& s) override {
        ++writes;
        return MockChain::updateStorageSlots(a, s);
    }
};

struct EntryKind {
    const char* name;
    // Sets the entry to a value that stands for `level` (1, 2, 3), as a
    // frame at that depth would.
    std::function<void(qevm::Journal&, uint64_t level)> set;
    std::function<uint64_t(qevm::Journal&)> get;
    uint64_t before;           // what the chain holds
    uint64_t atLevel[3];       // what get reads after level 1, 2, 3 set it
    bool written;              // whether a kept change is written back
};

uint64_t low(const Word& w) { return w.low64(); }

const EntryKind kKinds[] = {
    {"balance", [](qevm::Journal& j, uint64_t n) { j.changeInfo(kAccount).balance = Word(100 + n); },
     [](qevm::Journal& j) { return low(j.info(kAccount).balance); }, 50, {101, 102, 103}, true},
    {"nonce", [](qevm::Journal& j, uint64_t n) { j.changeInfo(kAccount).next_nonce += n; },
     [](qevm::Journal& j) { return j.info(kAccount).next_nonce; }, 5, {6, 8, 11}, true},
    {"code",
     [](qevm::Journal& j, uint64_t n) {
         const std::string c(n, '\x5b');
         j.setCode(kAccount, Bytes(c.data(), c.size()), 1);
     },
     [](qevm::Journal& j) { return uint64_t(j.code(kAccount).size()); }, 4, {1, 2, 3}, true},
    {"storage",
     [](qevm::Journal& j, uint64_t n) { j.setSlot(j.slotsOf(kAccount), kAccount, kSlot, Word(n)); },
     [](qevm::Journal& j) { return low(j.slot(j.slotsOf(kAccount), kAccount, kSlot).value); }, 7, {1, 2, 3}, true},
    {"warm account", [](qevm::Journal& j, uint64_t n) { if (n == 2) j.warmAddress(kAccount, true); },
     [](qevm::Journal& j) { return uint64_t(j.isWarm(kAccount)); }, 0, {0, 1, 1}, false},
    {"warm slot",
     [](qevm::Journal& j, uint64_t n) { if (n >= 2) j.warmSlot(j.slotsOf(kAccount), kAccount, kSlot, true); },
     [](qevm::Journal& j) {
         const qevm::SlotEntry* e = j.slotsOf(kAccount).getPtr(kSlot);
         return uint64_t(e && e->warm);
     },
     0, {0, 1, 1}, false},
    {"transient storage", [](qevm::Journal& j, uint64_t n) { j.tstore(kAccount, kSlot, Word(n * 10), true); },
     [](qevm::Journal& j) { return low(j.tload(kAccount, kSlot)); }, 0, {10, 20, 30}, false},
};

void prepare(MockChain& chain) {
    EthereumAccountInfo info;
    info.balance = Word(50);
    info.next_nonce = 5;
    chain.updateAccount(kAccount, info);
    chain.setCode(kAccount, bytesOf("0x00010203"));
    chain.setStorage(kAccount, kSlot, Word(7));
}

TEST(Journal, EachKindOfEntryComesBackToItsCheckpointFromTheInnermostFrameOut) {
    for (const EntryKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        MockChain chain;
        prepare(chain);
        qevm::Journal j;
        j.attach(&chain, 0);
        ASSERT_EQ(kind.get(j), kind.before);
        qevm::Journal::Checkpoint at[3];
        for (int level = 0; level < 3; ++level) {
            at[level] = j.checkpoint();
            kind.set(j, uint64_t(level + 1));
            ASSERT_EQ(kind.get(j), kind.atLevel[level]);
        }
        for (int level = 2; level >= 0; --level) {
            j.revertTo(at[level]);
            EXPECT_EQ(kind.get(j), level ? kind.atLevel[level - 1] : kind.before) << "after undoing level " << level + 1;
        }
    }
}

// A kept inner frame inside a failed outer one: its change goes with the
// outer frame's, and nothing of either reaches the chain. Kept by both, the
// innermost value is what the chain gets.
TEST(Journal, AChangeKeptByAFrameThatLaterFailsIsUndoneAndNeverWrittenBack) {
    for (const EntryKind& kind : kKinds) {
        for (const bool outerFails : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (outerFails ? ", outer frame fails" : ", both kept"));
            CountingChain chain;
            prepare(chain);
            chain.writes = 0;
            qevm::Journal j;
            j.attach(&chain, 0);
            kind.get(j);  // read before the frames, as a caller would
            const qevm::Journal::Checkpoint outer = j.checkpoint();
            kind.set(j, 1);
            kind.set(j, 2);  // an inner frame that succeeds: nothing reverted
            if (outerFails) j.revertTo(outer);
            const uint64_t expected = outerFails ? kind.before : kind.atLevel[1];
            EXPECT_EQ(kind.get(j), expected);
            j.writeTo(chain, false);
            EXPECT_EQ(chain.writes, !outerFails && kind.written ? 1 : 0);
            if (!outerFails && kind.written) {  // the chain now reads what the journal held
                qevm::Journal after;
                after.attach(&chain, 0);
                EXPECT_EQ(kind.get(after), expected);
            }
        }
    }
}

}  // namespace
