#pragma once
// The hashes Ethereum commits to: the state root (the hexary Merkle-Patricia
// trie of keccak256(address) -> rlp([nonce, balance, storage root,
// keccak256(code)]), each storage trie keyed by keccak256(slot) -> rlp(value)
// for its non-zero slots) and the hash of a list of logs
// (keccak256(rlp([[address, [topics], data], ...]))).
#include <string>
#include <vector>

#include "evm/mock_chain.h"

namespace qevm {

// The state root of every account the chain holds.
void stateRoot(const MockChain& chain, unsigned char out[32]);

// The proof of an account and some of its slots against the state root, as
// eth_getProof gives it (EIP-1186): the trie nodes from the root to the
// account's key, the account's storage root, and the nodes from that root to
// each slot's key, each list root first.
struct AccountProof {
    std::vector<std::string> account;
    std::string storageHash;
    std::vector<std::vector<std::string>> storage;
};
AccountProof proveAccount(const MockChain& chain, const LongKey<160>& address,
                          const std::vector<LongKey<256>>& slots);

// The root of the trie of rlp(i) -> values[i] (a block's transactions,
// receipts and withdrawals).
void orderedTrieRoot(const std::vector<std::string>& values, unsigned char out[32]);

// keccak256 of the RLP list of the logs, in order.
void logsHash(const std::vector<const event_trace_t*>& logs, unsigned char out[32]);

}  // namespace qevm
