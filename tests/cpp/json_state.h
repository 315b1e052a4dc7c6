#pragma once
// World state from the filled Ethereum tests' JSON: accounts with balance,
// nonce, code and storage as hex text.
#include <nlohmann/json.hpp>
#include <string>

#include "evm/mock_chain.h"
#include "evm_test_support.h"

namespace qevm::test {

inline Word wordOf(const std::string& text) {
    std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
    if (digits.empty()) digits = "0";
    return Word(digits.c_str());
}

inline uint64_t u64(const nlohmann::json& v) { return wordOf(v.get<std::string>()).low64(); }

inline void loadAccounts(const nlohmann::json& accounts, MockChain& chain) {
    for (const auto& [a, acct] : accounts.items()) {
        EthereumAccountInfo info;
        info.address = addr(a);
        info.balance = wordOf(acct["balance"]);
        info.next_nonce = u64(acct["nonce"]);
        chain.updateAccount(info.address, info);
        chain.setCode(info.address, bytesOf(acct["code"]));
        for (const auto& [slot, value] : acct["storage"].items())
            chain.setStorage(info.address, wordOf(slot), wordOf(value));
    }
}

}  // namespace qevm::test
