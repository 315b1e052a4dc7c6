/*
 * Implements the per-chain lock as a writer-preferring pthread read-write lock, plus a
 * thread-local list of the locks the calling thread holds. Reading and Writing take the lock
 * through acquire and give it back through release, and both of these update that list. Reading
 * skips locking when the list already names the lock, while Writing throws in that case. Borrowed
 * only adds and removes the list entry, so it never touches the pthread lock.
 */
#include "evm/chain_lock.h"

#include <cerrno>
#include <system_error>

#include "evm/run_host.h"

namespace {
// The chains this thread holds, innermost last. Runs nest only through
// tracer callbacks, so the list stays short.
constexpr int kMaxHeld = 64;
thread_local const ChainLock* held[kMaxHeld];
thread_local int heldCount = 0;
}  // namespace

ChainLock::ChainLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writer-preferring: a waiting execute or setter blocks new readers.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
}

ChainLock::~ChainLock() { pthread_rwlock_destroy(&rw_); }

bool ChainLock::heldHere() const {
    for (int i = 0; i < heldCount; ++i)
        if (held[i] == this) return true;
    return false;
}

void ChainLock::acquire(bool exclusive) {
    if (heldCount == kMaxHeld) throw std::runtime_error("too many chains held by one thread");
    // Tries first so that the run host hears willWait only when the call would really block; any
    // other error falls through to the throw below.
    int rc = exclusive ? pthread_rwlock_trywrlock(&rw_) : pthread_rwlock_tryrdlock(&rw_);
    if (rc == EBUSY) {
        if (qevm::RunHost* host = qevm::runHost) host->willWait();
        rc = exclusive ? pthread_rwlock_wrlock(&rw_) : pthread_rwlock_rdlock(&rw_);
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
    // Recorded only once the lock is held, so a throwing acquire leaves the list unchanged.
    held[heldCount++] = this;
}

void ChainLock::markHeld() {
    if (heldCount == kMaxHeld) throw std::runtime_error("too many chains held by one thread");
    held[heldCount++] = this;
}

void ChainLock::unmarkHeld() {
    for (int i = heldCount - 1; i >= 0; --i) {
        if (held[i] != this) continue;
        // Shifts the later entries down, keeping innermost last; a lock absent from the list
        // leaves it untouched.
        for (int j = i; j + 1 < heldCount; ++j) held[j] = held[j + 1];
        --heldCount;
        break;
    }
}

void ChainLock::release() {
    unmarkHeld();
    pthread_rwlock_unlock(&rw_);
}

ChainLock::Borrowed::Borrowed(ChainLock& lock) : lock_(&lock) { lock.markHeld(); }

ChainLock::Borrowed::~Borrowed() { lock_->unmarkHeld(); }

ChainLock::Reading::Reading(ChainLock& lock) : taken_(nullptr) {
    // A nested hold in either mode leaves taken_ null, so this guard's destructor releases nothing
    // and the outer holder unlocks.
    if (lock.heldHere()) return;
    lock.acquire(false);
    taken_ = &lock;
}

ChainLock::Reading::~Reading() {
    if (taken_) taken_->release();
}

ChainLock::Writing::Writing(ChainLock& lock) : taken_(nullptr) {
    if (lock.heldHere())
        throw std::runtime_error("MockChain cannot be changed while a simulation is running on it");
    lock.acquire(true);
    taken_ = &lock;
}

ChainLock::Writing::~Writing() {
    if (taken_) taken_->release();
}
