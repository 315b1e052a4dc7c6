#pragma once
// What the engine tells the program that hosts a run on this thread: that the
// run is still going (now and then, so the host can let other work proceed or
// stop the run) and that the run is about to block on a lock.
#include <cstdint>

namespace qevm {

class RunHost {
public:
    // Called each time a frame has spent about kWatchGas more gas, as each
    // nested frame starts and ends, and before each precompile. May throw to
    // stop the run; the exception leaves the engine like any exception of a
    // provider.
    virtual void check() = 0;
    // The run is about to wait for a lock another thread holds.
    virtual void willWait() = 0;
    virtual ~RunHost() = default;
};

// The host of the runs on this thread; null when nobody watches.
extern thread_local RunHost* runHost;
constexpr uint64_t kWatchGas = uint64_t(1) << 15;

inline void checkHost() {
    if (RunHost* h = runHost) h->check();
}

}  // namespace qevm
