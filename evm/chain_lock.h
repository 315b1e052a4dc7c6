#pragma once
// The lock of one in-memory chain. Runs that only read share it; a run that
// writes back (execute) and every setter hold it alone from first read to last
// write, so concurrent runs give the result of some serial order. Waiting
// writers go first, so a stream of readers cannot starve them. Each thread
// knows which chains it holds: a callback of a run may read or simulate on the
// same chain without taking the lock twice, and a write that would wait on the
// thread's own hold fails instead of deadlocking.
#include <pthread.h>

#include <stdexcept>

class ChainLock {
public:
    ChainLock();
    ~ChainLock();
    ChainLock(const ChainLock&) = delete;
    ChainLock& operator=(const ChainLock&) = delete;

    // Whether the calling thread holds this lock, in either mode.
    bool heldHere() const;

    // Shared hold for reading; nothing to do when this thread holds it already.
    class Reading {
    public:
        explicit Reading(ChainLock& lock);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        ChainLock* taken_;
    };

    // Exclusive hold for writing; throws std::runtime_error when this thread
    // holds the lock already (it would wait on itself).
    class Writing {
    public:
        explicit Writing(ChainLock& lock);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        ChainLock* taken_;
    };

    // A hold that another thread took for work this thread does on its
    // behalf (the threads of one batch): marks the lock held here without
    // taking it, so the runs of this thread neither lock nor wait.
    class Borrowed {
    public:
        explicit Borrowed(ChainLock& lock);
        ~Borrowed();
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;

    private:
        ChainLock* lock_;
    };

private:
    void acquire(bool exclusive);
    void markHeld();
    void unmarkHeld();
    void release();
    pthread_rwlock_t rw_;
};
