// What a run looked at (the prestate and access-list records), proofs from
// the state trie, and blocks built out of calls: each checked against what
// it must be, so that the sanitizer builds run the code behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/keccak.h"
#include "evm/block.h"
#include "evm/run_record.h"
#include "evm/state_hash.h"
#include "evm_test_support.h"
#include "tx/rlp_encoder.h"

using namespace qevm::test;

namespace {

const LongKey<160> kUser = addr("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const LongKey<160> kContract = addr("1010101010101010101010101010101010101010");
const LongKey<160> kFresh = addr("2020202020202020202020202020202020202020");
const LongKey<160> kReverter = addr("3030303030303030303030303030303030303030");
const LongKey<160> kCoinbase = addr("c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0");

// SLOAD(1); SSTORE(2, 5); BALANCE(fresh); CALL the reverter, which writes its
// slot 0 and reverts.
void fill(MockChain& chain) {
    chain.setBalance(kUser, Word(1000000));
    chain.setCode(kContract, bytesOf("600154506005600255732020202020202020202020202020202020202020315060006000600060006000"
                                     "7330303030303030303030303030303030303030305af15000"));
    chain.setStorage(kContract, LongKey<256>(Word(1)), Word(7));
    chain.setCode(kReverter, bytesOf("600160005560006000fd"));
}

EthereumTransaction callOf(const LongKey<160>& to, uint64_t nonce = 0) {
    EthereumTransaction::Fields f;
    f.sender = kUser;
    f.recipient = to;
    f.gas_limit = 1000000;
    f.nonce = nonce;
    return EthereumTransaction(f, nullptr, 0);
}

std::string keccakOf(const std::string& s) {
    unsigned char d[32];
    keccack_256(d, 32, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return std::string(reinterpret_cast<const char*>(d), 32);
}

}  // namespace

TEST(StateAccess, TheRecordListsWhatTheInstructionsNamedRevertedFramesIncluded) {
    MockChain chain;
    fill(chain);
    EVM evm(&chain);
    evm.rules = qevm::Rules::Cancun;
    evm.recordAccess = true;
    block_info_t block;
    block.coinbase = kCoinbase;
    block.gas_limit = 30000000;
    const RunOutcome r = evm.simulate(callOf(kContract), block, nullptr);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.record && r.record->accessRecorded);
    std::vector<LongKey<160>> touched;
    for (const TouchedAccount& t : r.record->touched) touched.push_back(t.address);
    // Every account looked at, in address order: the start's three and the two named.
    EXPECT_EQ(touched, (std::vector<LongKey<160>>{kContract, kFresh, kReverter, kUser, kCoinbase}));
    const TouchedAccount& contract = r.record->touched[0];
    ASSERT_EQ(contract.slots.size(), 2u);
    EXPECT_EQ(contract.slots[0].before, Word(7));
    EXPECT_EQ(contract.slots[0].after, Word(7));
    EXPECT_EQ(contract.slots[1].after, Word(5));
    // The reverter's write was undone: before and after agree.
    const TouchedAccount& reverter = r.record->touched[2];
    ASSERT_EQ(reverter.slots.size(), 1u);
    EXPECT_EQ(reverter.slots[0].after, Word());
    // The access list: the accounts named less sender and recipient, and every slot.
    std::vector<LongKey<160>> listed;
    for (const AccessListItem& item : r.record->accessList) listed.push_back(item.address);
    EXPECT_EQ(listed, (std::vector<LongKey<160>>{kContract, kFresh, kReverter}));
    EXPECT_EQ(r.record->accessList[0].keys.size(), 2u);
    // Without asking, nothing is kept.
    evm.recordAccess = false;
    EXPECT_FALSE(evm.simulate(callOf(kContract), block, nullptr).record->accessRecorded);
}

TEST(StateAccess, ProofsLeadFromTheRootToTheAccount) {
    MockChain chain;
    fill(chain);
    for (int i = 0; i < 40; ++i) {
        LongKey<160> a;
        a.bytes()[0] = uint8_t(i + 1);
        chain.setBalance(a, Word(1));
    }
    unsigned char root[32];
    qevm::stateRoot(chain, root);
    for (const LongKey<160>& a : {kContract, kUser, kFresh}) {
        const qevm::AccountProof proof = qevm::proveAccount(chain, a, {LongKey<256>(Word(1)), LongKey<256>(Word(9))});
        ASSERT_FALSE(proof.account.empty());
        EXPECT_EQ(keccakOf(proof.account[0]), std::string(reinterpret_cast<const char*>(root), 32));
        // Each node below the root is referred to by its hash in the one above.
        for (size_t i = 1; i < proof.account.size(); ++i)
            EXPECT_NE(proof.account[i - 1].find(keccakOf(proof.account[i])), std::string::npos);
        ASSERT_EQ(proof.storage.size(), 2u);
    }
    // The contract's one slot: its storage trie is a single leaf, the root.
    const qevm::AccountProof proof = qevm::proveAccount(chain, kContract, {LongKey<256>(Word(1))});
    ASSERT_EQ(proof.storage[0].size(), 1u);
    EXPECT_EQ(keccakOf(proof.storage[0][0]), proof.storageHash);
}

TEST(SimulatedBlocks, TheHeaderHoldsTheRootsOfWhatRan) {
    MockChain chain;
    fill(chain);
    qevm::BlockHeader header;
    header.number = 5;
    header.timestamp = 1000;
    header.gasLimit = 30000000;
    header.coinbase = kCoinbase;
    header.baseFee = Word();
    header.withdrawalsRoot = Word();
    qevm::SimulatedBlock block(chain, qevm::Rules::Shanghai, header, 1, false);
    EXPECT_TRUE(block.run(callOf(kContract, 0), 0, std::nullopt).ok());
    EXPECT_FALSE(block.run(callOf(kReverter, 1), 0, std::nullopt).ok());
    Word before;
    chain.getStorageSlot(kContract, LongKey<256>(Word(2)), before, 0);
    EXPECT_EQ(before, Word());  // the chain is as it was until the block ends
    block.finish({});
    Word after;
    chain.getStorageSlot(kContract, LongKey<256>(Word(2)), after, 0);
    EXPECT_EQ(after, Word(5));
    unsigned char root[32];
    qevm::stateRoot(chain, root);
    Word stateRoot;
    for (int i = 0; i < 32; ++i) stateRoot.bytes()[i] = root[31 - i];
    EXPECT_EQ(block.header.stateRoot, stateRoot);
    EXPECT_EQ(block.hash, block.header.hash());
    std::vector<std::string> encoded;
    for (const Bytes& t : block.transactions) encoded.emplace_back(reinterpret_cast<const char*>(t.data()), t.size());
    unsigned char txRoot[32];
    qevm::orderedTrieRoot(encoded, txRoot);
    Word transactionsRoot;
    for (int i = 0; i < 32; ++i) transactionsRoot.bytes()[i] = txRoot[31 - i];
    EXPECT_EQ(block.header.transactionsRoot, transactionsRoot);
    ASSERT_EQ(block.transactionHashes.size(), 2u);
    EXPECT_EQ(encoded[0][0], '\x02');  // EIP-1559's, unsigned
    EXPECT_GT(block.size, encoded[0].size() + encoded[1].size());
}
