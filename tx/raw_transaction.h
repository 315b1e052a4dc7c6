#pragma once
// Signed transactions as they travel: a legacy RLP list (with or without
// EIP-155's chain id) or a typed envelope (EIP-2718: 1 access list, 2
// EIP-1559, 3 blob, in its plain or its network form, 4 set code).
#include <cstddef>

#include "tx/rlp_decoder.h"
#include "tx/transaction.h"

struct SignedTransaction {
    EthereumTransaction transaction;  // with its hash and recovered sender
    Word chainId;                     // 0 for a legacy transaction without EIP-155
};

// Decodes a signed transaction and recovers its sender. A fault in the
// encoding or the signature throws RlpError naming the field. A blob
// transaction with its blobs is taken only where `networkForm` allows it
// (sent to a node, not inside a block).
SignedTransaction decodeSignedTransaction(const unsigned char* raw, size_t length, bool networkForm = true);
