/*
 * Implements the caching provider over one MockChain store guarded by a reader-writer lock. Each
 * read tries the store under the shared lock, asks the subclass for what is missing with no lock
 * held, then checks again under the exclusive lock, so the first thread's answer stays. Writes go
 * straight into the store under the exclusive lock and are later served as fetched answers are.
 * clear swaps in an empty store, dropping fetched answers and writes alike.
 */
#include "evm/caching_provider.h"

#include <mutex>
#include <stdexcept>
#include <string>

// Each read looks in the cache under the shared lock and, on a miss, fetches
// with no lock held (the fetch takes the interpreter lock), then stores the
// answer unless another thread stored one first: the first answer stays.
EthereumAccountInfo CachingStateProvider::getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
    {
        std::shared_lock reading(lock_);
        if (const EthereumAccountInfo* hit = store_->findAccount(address)) return *hit;
    }
    EthereumAccountInfo fetched = fetchAccount(address, blockNumber);
    std::unique_lock writing(lock_);
    if (const EthereumAccountInfo* hit = store_->findAccount(address)) return *hit;
    store_->updateAccount(address, fetched);
    return fetched;
}

Bytes CachingStateProvider::getContractCode(const LongKey<160>& address) {
    {
        std::shared_lock reading(lock_);
        if (const Bytes* hit = store_->findCode(address)) return *hit;
    }
    Bytes fetched = fetchCode(address);
    std::unique_lock writing(lock_);
    if (const Bytes* hit = store_->findCode(address)) return *hit;
    store_->saveContractCode(address, fetched);
    return fetched;
}

ArrayList<Word> CachingStateProvider::getStorageSlots(const LongKey<160>& address,
                                                      const ArrayList<LongKey<256>>& keys,
                                                      unsigned long blockNumber) {
    ArrayList<Word> out(keys.size());
    // Only uncached keys are collected; a key listed twice is collected twice, and its second
    // fetched value is dropped by the existence check when storing.
    ArrayList<LongKey<256>> missing(keys.size());
    {
        std::shared_lock reading(lock_);
        const SlotMap* slots = store_->storageOf(address);
        for (const LongKey<256>& k : keys)
            if (!slots || !slots->getPtr(k)) missing.push(k);
        // Every key is cached, so values come back in the order of `keys` without calling
        // fetchSlots.
        if (missing.size() == 0) {
            for (const LongKey<256>& k : keys) out.push(*slots->getPtr(k));
            return out;
        }
    }
    ArrayList<Word> fetched = fetchSlots(address, missing, blockNumber);
    // A missing value would be cached, and read, as zero.
    if (fetched.size() != missing.size())
        throw std::length_error("fetchSlots returned " + std::to_string(fetched.size()) + " values for " +
                                std::to_string(missing.size()) + " keys");
    std::unique_lock writing(lock_);
    // Another thread may have stored some of these slots since the shared lock was released; its
    // value is kept and this fetch's value is discarded.
    for (int i = 0; i < missing.size(); ++i) {
        // Looked up again for each key, since the previous setStorage may have created this
        // address's map.
        const SlotMap* slots = store_->storageOf(address);
        if (!slots || !slots->getPtr(missing.data()[i])) store_->setStorage(address, missing.data()[i], fetched.data()[i]);
    }
    const SlotMap* slots = store_->storageOf(address);
    // The values are read back from the store rather than taken from `fetched`, so each key gets
    // the value that won.
    for (const LongKey<256>& k : keys) {
        const Word* v = slots ? slots->getPtr(k) : nullptr;
        out.push(v ? *v : Word());
    }
    return out;
}

bool CachingStateProvider::getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                                          unsigned long blockNumber) {
    {
        std::shared_lock reading(lock_);
        if (const SlotMap* slots = store_->storageOf(address))
            if (const Word* hit = slots->getPtr(key)) {
                value = *hit;
                return true;
            }
    }
    ArrayList<LongKey<256>> one(1);
    one.push(key);
    // A miss goes through the batch path, which checks the cache again and stores the fetched
    // value.
    ArrayList<Word> values = getStorageSlots(address, one, blockNumber);
    value = values.data()[0];
    // Always true: an uncached slot is fetched, never reported as absent.
    return true;
}

bool CachingStateProvider::updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) {
    std::unique_lock writing(lock_);
    return store_->updateAccount(address, info);
}

bool CachingStateProvider::saveContractCode(const LongKey<160>& address, Bytes code) {
    std::unique_lock writing(lock_);
    return store_->saveContractCode(address, std::move(code));
}

bool CachingStateProvider::updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) {
    std::unique_lock writing(lock_);
    return store_->updateStorageSlots(address, slots);
}

CachingStateProvider::Counts CachingStateProvider::counts() {
    std::shared_lock reading(lock_);
    return Counts{store_->accountCount(), store_->codeCount(), store_->slotCount()};
}

void CachingStateProvider::clear() {
    // The new store is allocated before taking the lock; the old one is freed when `fresh` goes
    // out of scope, after `writing` has released the lock.
    auto fresh = std::make_unique<MockChain>();
    std::unique_lock writing(lock_);
    store_.swap(fresh);
}
