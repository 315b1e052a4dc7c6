// Runs on one MockChain and on separate ones from several threads. Also built
// and run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "evm_test_support.h"
#include "foundation/thread_pool.h"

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
                ASSERT_TRUE(evm.simulate(callOf(kSender, kCounter, 0), block, nullptr).ok());
            }
            ASSERT_TRUE(evm.execute(callOf(kSender, kCounter, 0), block, nullptr).ok());
            // Opposite transfers between the same two accounts.
            const bool forth = i % 2 == 0;
            ASSERT_TRUE(evm.execute(callOf(forth ? kSender : kOther, forth ? kOther : kSender, 5), block, nullptr)
                            .ok());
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
            ASSERT_TRUE(evm.execute(callOf(kSender, kCounter, 0), block, nullptr).ok());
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

namespace {

// Work shared by a job's poster and the pool threads that take its seats:
// items claimed one at a time, each counted where it was done.
struct SharedWork {
    static constexpr int kItems = 2000;
    std::atomic<int> next{0};
    std::vector<int> done = std::vector<int>(kItems, 0);  // each written by its claimer alone
    std::atomic<int> arrived{0};
    std::mutex lock;
    std::condition_variable arrival;

    void drain() {
        for (int i; (i = next.fetch_add(1)) < kItems;) ++done[size_t(i)];
    }
    static void run(void* arg) {
        auto& w = *static_cast<SharedWork*>(arg);
        {
            std::lock_guard<std::mutex> guard(w.lock);
            ++w.arrived;
        }
        w.arrival.notify_all();
        w.drain();
    }
    // Waits (up to 30 s) until n pool threads have started on the work.
    bool awaitArrivals(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return arrival.wait_for(guard, std::chrono::seconds(30), [&] { return arrived.load() >= n; });
    }
};

}  // namespace

// Several threads post jobs at once, each waiting for its seats to be taken:
// every item is done exactly once, and the threads of one round serve the
// next (a pool that made threads per job would hold dozens).
TEST(ThreadPool, EverySeatIsTakenAndThreadsAreKept) {
    const int posters = 3, rounds = 20;
    const unsigned seats = 2;
    onThreads(posters, [&](int) {
        for (int r = 0; r < rounds; ++r) {
            SharedWork work;
            qevm::ThreadPool::Job job{&SharedWork::run, &work, seats};
            qevm::ThreadPool::post(job);
            const bool arrived = work.awaitArrivals(int(seats));
            work.drain();
            qevm::ThreadPool::finish(job);
            ASSERT_TRUE(arrived);
            EXPECT_EQ(work.arrived.load(), int(seats));
            for (int d : work.done) ASSERT_EQ(d, 1);
        }
    });
    EXPECT_LE(qevm::ThreadPool::threads(), unsigned(posters) * seats);
}

// Not under the sanitizers: ThreadSanitizer stops a child that starts threads
// after fork(), and this compiler's AddressSanitizer does not hold its
// allocator's locks across fork(), so a child's new threads can wait forever
// on a lock that a thread of the parent held.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// A child of fork() has none of its parent's pool threads: it makes its own
// instead of offering seats to idle threads it does not have.
TEST(ThreadPool, ForkedChildMakesItsOwnThreads) {
    SharedWork warm;
    qevm::ThreadPool::Job job{&SharedWork::run, &warm, 2};
    qevm::ThreadPool::post(job);
    ASSERT_TRUE(warm.awaitArrivals(2));
    qevm::ThreadPool::finish(job);
    ASSERT_GE(qevm::ThreadPool::threads(), 2u);  // idle ones, kept for the next job
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        SharedWork work;
        qevm::ThreadPool::Job inChild{&SharedWork::run, &work, 2};
        qevm::ThreadPool::post(inChild);
        const bool arrived = work.awaitArrivals(2);
        work.drain();
        qevm::ThreadPool::finish(inChild);
        _exit(arrived ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
