#include "foundation/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qevm {
namespace {

// An idle thread ends after this long without a seat: long enough to span
// the gaps between the batches of a loop, short enough that a program done
// with batches soon has no threads left (a fork() then finds none).
constexpr auto kIdleLife = std::chrono::seconds(2);

struct Pool {
    std::mutex lock;
    std::condition_variable work;   // idle threads wait here for seats
    std::condition_variable ended;  // finish() waits here for its job's threads
    std::vector<ThreadPool::Job*> offered;  // jobs with seats left, in posting order
    unsigned threads = 0, idle = 0;

    // A job with a seat left, or null.
    ThreadPool::Job* offer() const { return offered.empty() ? nullptr : offered.front(); }

    void withdraw(ThreadPool::Job* job) {
        auto it = std::find(offered.begin(), offered.end(), job);
        if (it != offered.end()) offered.erase(it);
    }
};

// Never destroyed: at exit, idle threads may still be waiting on it.
Pool* pool = nullptr;
std::once_flag poolOnce;

// fork() copies the pool with its lock held by the forking thread (so that
// no other thread is halfway through a change), and the child, which has
// none of the parent's threads, starts on a new pool.
void lockForFork() { pool->lock.lock(); }
void unlockAfterFork() { pool->lock.unlock(); }
void newPoolAfterFork() { pool = new Pool(); }

Pool& thePool() {
    std::call_once(poolOnce, [] {
        pool = new Pool();
        pthread_atfork(lockForFork, unlockAfterFork, newPoolAfterFork);
    });
    return *pool;
}

void* threadMain(void* arg) {
    Pool& p = *static_cast<Pool*>(arg);
    std::unique_lock<std::mutex> guard(p.lock);
    for (;;) {
        if (ThreadPool::Job* job = p.offer()) {
            if (--job->seats == 0) p.withdraw(job);
            ++job->active;
            --p.idle;
            guard.unlock();
            job->run(job->arg);
            guard.lock();
            ++p.idle;
            if (--job->active == 0) p.ended.notify_all();
            continue;
        }
        if (p.work.wait_for(guard, kIdleLife) == std::cv_status::timeout && !p.offer()) {
            --p.idle;
            --p.threads;
            return nullptr;
        }
    }
}

// One more idle thread; false when none can be made. Called with p.lock held,
// which the new thread waits for before it looks for work.
bool spawn(Pool& p) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, ThreadPool::kStack);
    pthread_t id;
    const bool made = pthread_create(&id, &attr, threadMain, &p) == 0;
    pthread_attr_destroy(&attr);
    if (!made) return false;
#ifdef __linux__
    pthread_setname_np(id, "qevm-batch");  // for profilers and debuggers
#endif
    pthread_detach(id);
    ++p.threads;
    ++p.idle;
    return true;
}

}  // namespace

void ThreadPool::post(Job& job) {
    job.active = 0;
    if (job.seats == 0) return;
    Pool& p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.offered.push_back(&job);
    unsigned seats = 0;
    for (const Job* j : p.offered) seats += j->seats;
    while (p.idle < seats && spawn(p)) {
    }
    p.work.notify_all();
}

void ThreadPool::finish(Job& job) {
    Pool& p = thePool();
    std::unique_lock<std::mutex> guard(p.lock);
    job.seats = 0;
    p.withdraw(&job);
    p.ended.wait(guard, [&] { return job.active == 0; });
}

unsigned ThreadPool::threads() {
    Pool& p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.threads;
}

}  // namespace qevm
