// Every scenario of tests/data/scenarios.json (outcomes recorded on an
// independent reference EVM) run on the engine over a MockChain.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "evm_test_support.h"

using json = nlohmann::json;
using namespace qevm::test;

namespace {

// Parsed once, on first use, into a function-local static shared by scenarioNames and every test;
// a missing or malformed file makes json::parse throw.
const json& scenarios() {
    static const json v = [] {
        std::ifstream in(QEVM_TEST_DATA "/scenarios.json");
        return json::parse(in);
    }();
    return v;
}

// Writes the 32 key bytes in reversed order as hex, so keys and values read back from a SlotMap
// take the same text form as the storage entries of the JSON.
std::string slotHex(const LongKey<256>& k) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = k.bytes()[31 - i];
    return hex(be, 32);
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, MatchesReferenceOutcome) {
    // Scans every scenario; should two share a name, the later one is run.
    const json* sc = nullptr;
    for (const auto& s : scenarios()["scenarios"])
        if (s["name"] == GetParam()) sc = &s;
    ASSERT_NE(sc, nullptr);
    const json& pre = (*sc)["pre"];
    MockChain chain;
    for (auto& [a, acct] : pre.items()) {
        chain.setBalance(addr(a), wordFromDecimal(acct["balance"]));
        chain.setCode(addr(a), bytesOf(acct["code"]));
        // Slots and values are parsed from their hex text straight into 256-bit words.
        for (auto& [slot, value] : acct["storage"].items())
            chain.setStorage(addr(a), LongKey<256>(slot.c_str()), Word(value.get<std::string>().c_str()));
    }
    const json& t = (*sc)["transaction"];
    EthereumTransaction::Fields f;
    f.sender = addr(t["from"]);
    f.recipient = addr(t["to"]);
    f.value = wordFromDecimal(t["value"]);
    f.gas_limit = t["gasLimit"].get<uint32_t>();
    // gasPrice comes as a decimal string and is parsed with stoull, which throws on text that is
    // not a number.
    f.gas_price = std::stoull(t["gasPrice"].get<std::string>());
    auto data = unhex(t["data"]);
    EthereumTransaction tx(f, data.data(), data.size());
    const json& b = (*sc)["block"];
    block_info_t block;
    block.number = b["number"];
    block.timestamp = b["timestamp"];
    block.coinbase = addr(b["coinbase"]);
    block.base_fee = b["baseFee"];
    block.chain_id = b["chainId"];
    block.randao = Word(b["prevrandao"].get<std::string>().c_str());
    block.gas_limit = b["gasLimit"];

    // The tracer keeps every log and call made during execute; both lists are compared in order
    // with the expected ones below.
    RecordingTracer tracer;
    EVM evm(&chain);
    // execute writes its effects into chain, and those writes are what the balance and storage
    // checks below read.
    RunOutcome out = evm.execute(tx, block, &tracer);
    const json& exp = (*sc)["expected"];

    EXPECT_EQ(out.ok(), exp["success"].get<bool>()) << qevm::statusText(out.failure);
    // Only these two error kinds are checked by their text; any other failure is checked through
    // the success flag alone.
    if (exp["error"] == "revert") {
        EXPECT_STREQ(qevm::statusText(out.failure), "Reverted");
    }
    if (exp["error"] == "insufficient balance") {
        EXPECT_STREQ(qevm::statusText(out.failure), "Insufficient eth for transfer");
    }
    EXPECT_EQ(hex(out.returnData), exp["returnData"].get<std::string>());
    // Gas used must be above zero in every scenario, failed ones included.
    EXPECT_GT(out.gasUsed, 0u);

    // Only the accounts listed under balances are checked.
    for (auto& [a, balance] : exp["balances"].items())
        EXPECT_EQ(chain.getAccountInfo(addr(a), 0).balance, wordFromDecimal(balance)) << "balance of " << a;

    // Every slot that differs from the pre-state is listed, with its value.
    std::map<std::string, std::map<std::string, std::string>> changed;
    // Only accounts of the pre-state are scanned, so slots written in any other account are not
    // compared. A slot absent from the pre-state counts as zero, and a slot written back to its
    // old value is left out of changed.
    for (auto& [a, acct] : pre.items()) {
        const SlotMap* slots = chain.storageOf(addr(a));
        if (!slots) continue;
        for (uint32_t i = 0; i < slots->capacity(); ++i) {
            if (!slots->occupied(i)) continue;
            std::string key = slotHex(slots->keyAt(i));
            // valueAt is viewed as a LongKey<256> so slotHex can format it.
            std::string value = slotHex(static_cast<const LongKey<256>&>(slots->valueAt(i)));
            std::string before = "0x" + std::string(64, '0');
            if (acct["storage"].contains(key)) before = acct["storage"][key];
            if (value != before) changed[a][key] = value;
        }
    }
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (auto& [a, slots] : exp["storage"].items())
        for (auto& [k, v] : slots.items()) expected[a][k] = v;
    // Map equality needs the same accounts and slots on both sides: an extra or a missing changed
    // slot fails.
    EXPECT_EQ(changed, expected);

    // Sizes are asserted first so the indexed loop never reads past the expected list.
    ASSERT_EQ(tracer.logs.size(), exp["logs"].size());
    for (size_t i = 0; i < tracer.logs.size(); ++i) {
        const auto& log = tracer.logs[i];
        const auto& e = exp["logs"][i];
        EXPECT_EQ(log.src, addr(e["address"])) << "log " << i;
        ASSERT_EQ(log.num_topics, e["topics"].size());
        for (size_t k = 0; k < log.num_topics; ++k)
            EXPECT_EQ(log.topics[k], Word(e["topics"][k].get<std::string>().c_str()));
        EXPECT_EQ(hex(log.data), e["data"].get<std::string>());
    }
    ASSERT_EQ(tracer.calls.size(), exp["calls"].size());
    for (size_t i = 0; i < tracer.calls.size(); ++i) {
        const auto& c = tracer.calls[i];
        const auto& e = exp["calls"][i];
        EXPECT_EQ(c.src, addr(e["from"])) << "call " << i;
        EXPECT_EQ(c.dst, addr(e["to"])) << "call " << i;
        EXPECT_EQ(hex(c.calldata), e["input"].get<std::string>()) << "call " << i;
        EXPECT_EQ(hex(c.returndata), e["output"].get<std::string>()) << "call " << i;
        EXPECT_EQ(c.success, e["success"].get<bool>()) << "call " << i;
    }

    // simulate reports the same outcome and gas, and writes nothing.
    MockChain fresh;
    // A second chain is built from the same pre-state, since execute has already changed the first
    // one.
    for (auto& [a, acct] : pre.items()) {
        fresh.setBalance(addr(a), wordFromDecimal(acct["balance"]));
        fresh.setCode(addr(a), bytesOf(acct["code"]));
        for (auto& [slot, value] : acct["storage"].items())
            fresh.setStorage(addr(a), LongKey<256>(slot.c_str()), Word(value.get<std::string>().c_str()));
    }
    EVM sim(&fresh);
    // No tracer is passed; only status, gas, return data and the untouched balances are compared.
    RunOutcome s = sim.simulate(tx, block, nullptr);
    EXPECT_EQ(s.ok(), out.ok());
    EXPECT_EQ(s.gasUsed, out.gasUsed);
    EXPECT_EQ(hex(s.returnData), hex(out.returnData));
    for (auto& [a, acct] : pre.items())
        EXPECT_EQ(fresh.getAccountInfo(addr(a), 0).balance, wordFromDecimal(acct["balance"]));
}

// Runs during test registration, which parses the JSON before any test starts; each name becomes
// the test's suffix, so names must be unique and valid gtest parameter names.
std::vector<std::string> scenarioNames() {
    std::vector<std::string> names;
    for (const auto& s : scenarios()["scenarios"]) names.push_back(s["name"]);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Scenario, ::testing::ValuesIn(scenarioNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
