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

// The root of the trie of rlp(i) -> values[i] (a block's transactions,
// receipts and withdrawals).
void orderedTrieRoot(const std::vector<std::string>& values, unsigned char out[32]);

// keccak256 of the RLP list of the logs, in order.
void logsHash(const std::vector<const event_trace_t*>& logs, unsigned char out[32]);

}  // namespace qevm
