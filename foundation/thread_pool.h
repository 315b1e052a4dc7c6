#pragma once
// Native threads kept between batches. A thread made for one batch and ended
// with it costs more than its start: its thread-local tables and frame
// stacks are made again, and its first large allocation sweeps its heap of
// everything other threads freed into it since (a batch's results, freed by
// the caller), all at the start of the next batch. Kept threads skip both.
//
// A job is offered to a number of threads ("seats"); each thread that takes
// a seat runs job.run(job.arg) once. Threads are made when there are more
// seats on offer than idle threads, and end after a while without work.
// After fork() the child starts with no threads (the parent's are not
// there) and makes its own.
#include <cstddef>

namespace qevm {

class ThreadPool {
public:
    struct Job {
        void (*run)(void* arg);
        void* arg;
        unsigned seats;       // offered and not yet taken
        unsigned active = 0;  // taken and running
    };

    // Offers job to job.seats threads. The job must stay alive until
    // finish(job) returns. Taking a seat is not promised: the poster must
    // be able to do all of the work itself.
    static void post(Job& job);
    // Withdraws the seats no thread has taken, then waits for the threads
    // that took one to return from job.run.
    static void finish(Job& job);

    // Threads in the pool now, idle or running (for tests).
    static unsigned threads();

    // The stack size of a pool thread, room for the deepest nesting.
    static constexpr size_t kStack = size_t(64) << 20;
};

}  // namespace qevm
