#pragma once
// In-memory world state: accounts, code and storage in hash maps.
#include <memory>
#include <vector>

#include "evm/chain_lock.h"
#include "evm/host.h"

class MockChain : public StateProvider {
public:
    MockChain() = default;
    MockChain(const MockChain&) = delete;
    MockChain& operator=(const MockChain&) = delete;
    ~MockChain() override;

    void setBalance(const LongKey<160>& address, const Word& balance);
    void setCode(const LongKey<160>& address, Bytes code);
    void setStorage(const LongKey<160>& address, const LongKey<256>& slot, const Word& value);

    EthereumAccountInfo getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) override;
    Bytes getContractCode(const LongKey<160>& address) override;
    ArrayList<Word> getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                    unsigned long blockNumber) override;
    // The one-key read without the intermediate lists (same answers).
    bool getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                        unsigned long blockNumber) override;
    bool updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) override;
    bool saveContractCode(const LongKey<160>& address, Bytes code) override;
    bool updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) override;
    Word getBlockHash(uint64_t number) override;
    bool hasStorage(const LongKey<160>& address) override;
    // An account the chain holds a record, code or storage of exists.
    bool accountExists(const LongKey<160>& address) override {
        return accounts_.getPtr(address) || code_.getPtr(address) || storage_.getPtr(address);
    }
    // The account, its code and its storage are gone.
    void deleteAccount(const LongKey<160>& address) override;
    void setBlockHash(uint64_t number, const Word& hash) { blockHashes_.put(Word(number), hash); }

    // Every address with an account record, code or storage, each once.
    std::vector<LongKey<160>> addresses() const;

    // An independent chain with the same accounts, code and storage.
    std::unique_ptr<MockChain> copy() const;
    // Trades accounts, code, storage and block hashes with another chain.
    void swapState(MockChain& other) {
        std::swap(accounts_, other.accounts_);
        std::swap(code_, other.code_);
        std::swap(storage_, other.storage_);
        std::swap(blockHashes_, other.blockHashes_);
    }

    // What is stored, without the defaults of the engine operations: null
    // when nothing was stored for the address.
    const EthereumAccountInfo* findAccount(const LongKey<160>& address) const { return accounts_.getPtr(address); }
    const Bytes* findCode(const LongKey<160>& address) const { return code_.getPtr(address); }
    int accountCount() const { return accounts_.size(); }
    int codeCount() const { return code_.size(); }
    int slotCount() const;

    // The stored slot table of an address, or null.
    const SlotMap* storageOf(const LongKey<160>& address) const {
        SlotMap* const* hit = storage_.getPtr(address);
        return hit ? *hit : nullptr;
    }

    // Held by runs over this chain and by setters called from Python; the
    // native setters above do not take it themselves.
    ChainLock lock;

private:
    SlotMap& slotsFor(const LongKey<160>& address);

    HashMap<LongKey<160>, EthereumAccountInfo> accounts_{16};
    HashMap<LongKey<160>, Bytes> code_{16};
    HashMap<LongKey<160>, SlotMap*> storage_{16};
    HashMap<LongKey<256>, Word> blockHashes_{4};  // keyed by the block number
};
