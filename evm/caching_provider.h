#pragma once
// A StateProvider that keeps the answers of a slower source in native maps:
// the first read of an account, a code or a slot calls fetchAccount,
// fetchCode or fetchSlots, every later read is served natively, so warm runs
// need no call into the source and threads share the cache. Writes (execute)
// stay in the cache, an overlay over what was fetched.
#include <memory>
#include <shared_mutex>

#include "evm/mock_chain.h"

class CachingStateProvider : public StateProvider {
public:
    CachingStateProvider() = default;
    CachingStateProvider(const CachingStateProvider&) = delete;
    CachingStateProvider& operator=(const CachingStateProvider&) = delete;

    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;

    // Entries held: accounts, codes, slots.
    struct Counts {
        int accounts, codes, slots;
    };
    Counts counts();
    void clear();

protected:
    // The subclass's answers for what the cache lacks.
    virtual EthereumAccountInfo fetchAccount(const LongKey<160>& address, unsigned long blockNumber) = 0;
    virtual Bytes fetchCode(const LongKey<160>& address) = 0;
    virtual ArrayList<Word> fetchSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                       unsigned long blockNumber) = 0;

private:
    std::shared_mutex lock_;
    std::unique_ptr<MockChain> store_ = std::make_unique<MockChain>();  // the answers and the writes
};
