// Runs on one MockChain and on separate ones from several threads. Also built
// and run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "evm_test_support.h"

using namespace qevm::test;

namespace {

const char* kSender = "1111111111111111111111111111111111111111";
const char* kCounter = "2222222222222222222222222222222222222222";
const char* kOther = "3333333333333333333333333333333333333333";

EthereumTransaction callOf(const char* from, const char* to, uint64_t value) {
    EthereumTransaction::Fields f;
    f.sender = addr(from);
    f.recipient = addr(to);
    f.gas_limit = 100000;
    f.value = Word(value);
    return EthereumTransaction(f, nullptr, 0);
}

Word slotZero(MockChain& chain) {
    Word v;
    chain.getStorageSlot(addr(kCounter), LongKey<256>(), v, 0);
    return v;
}

void fill(MockChain& chain) {
    chain.setCode(addr(kCounter), bytesOf("600054600101600055" "00"));  // slot 0 += 1
    chain.setBalance(addr(kSender), Word(uint64_t(1) << 40));
    chain.setBalance(addr(kOther), Word(uint64_t(1) << 40));
}

template <class F>
void onThreads(int n, F f) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(f, i);
    for (auto& t : threads) t.join();
}

}  // namespace

TEST(Threads, ExecutesOnOneChainAreSerializable) {
    MockChain chain;
    fill(chain);
    const int threads = 4, updates = 300;
    block_info_t block;
    block.number = 1;
    onThreads(threads, [&](int i) {
        EVM evm(&chain);
        for (int k = 0; k < updates; ++k) {
            if (i % 2) {  // simulations run beside the writers and see some committed count
                ASSERT_TRUE(evm.simulate(callOf(kSender, kCounter, 0), block, nullptr).success);
            }
            ASSERT_TRUE(evm.execute(callOf(kSender, kCounter, 0), block, nullptr).success);
            // Opposite transfers between the same two accounts.
            const bool forth = i % 2 == 0;
            ASSERT_TRUE(evm.execute(callOf(forth ? kSender : kOther, forth ? kOther : kSender, 5), block, nullptr)
                            .success);
        }
    });
    EXPECT_EQ(slotZero(chain), Word(uint64_t(threads * updates)));
    EXPECT_EQ(chain.getAccountInfo(addr(kSender), 0).balance, Word(uint64_t(1) << 40));
    EXPECT_EQ(chain.getAccountInfo(addr(kOther), 0).balance, Word(uint64_t(1) << 40));
}

TEST(Threads, SeparateChainsRunIndependently) {
    const int threads = 4, updates = 300;
    std::vector<MockChain> chains(threads);
    block_info_t block;
    block.number = 1;
    onThreads(threads, [&](int i) {
        fill(chains[i]);
        EVM evm(&chains[i]);
        for (int k = 0; k < updates; ++k)
            ASSERT_TRUE(evm.execute(callOf(kSender, kCounter, 0), block, nullptr).success);
    });
    for (MockChain& c : chains) EXPECT_EQ(slotZero(c), Word(uint64_t(updates)));
}

TEST(Threads, ChainLockKnowsItsHolders) {
    ChainLock lock;
    {
        ChainLock::Reading outer(lock);
        EXPECT_TRUE(lock.heldHere());
        ChainLock::Reading nested(lock);  // no second acquisition
        EXPECT_THROW(ChainLock::Writing{lock}, std::runtime_error);
        bool elsewhere = true;
        std::thread([&] { elsewhere = lock.heldHere(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(lock.heldHere());
    ChainLock::Writing writing(lock);
    EXPECT_TRUE(lock.heldHere());
}
