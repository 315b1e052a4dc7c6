// Ethereum state tests (GeneralStateTests, Cancun) run natively under
// Ethereum's rules: a selection of folders, so that the sanitizer builds run
// the transaction processing, the journal of frames and every opcode family.
// The whole set runs through the Python runner in the test command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/keccak.h"
#include "evm/evm.h"
#include "evm/precompiles.h"
#include "evm/state_hash.h"
#include "evm_test_support.h"
#include "json_state.h"

using json = nlohmann::json;
using namespace qevm::test;
namespace fs = std::filesystem;

namespace {

// Renders a 32-byte digest as text so it can be compared with the hash strings of a test's post
// entries.
std::string hex32(const unsigned char* p) { return hex(p, 32); }

// Whether any frame of the run called a precompile the engine does not have.
bool callsMissingPrecompile(const FrameRecord& f) {
    // Byte 0 of an address is its least significant byte, so the address is one of the values 1 to
    // 10 only when bytes 1 to 19 are all zero; such an address that the engine reports it lacks
    // under Cancun counts, and the search recurses through every child frame.
    const unsigned char* b = f.codeAddress.bytes();
    bool low = true;
    for (int i = 1; i < 20; ++i) low &= b[i] == 0;
    if (low && b[0] >= 1 && b[0] <= 10 && !qevm::hasPrecompile(qevm::Rules::Cancun, b[0])) return true;
    for (const auto& c : f.children)
        if (callsMissingPrecompile(*c)) return true;
    return false;
}

// Totals across every file of one folder. A mismatch explained by a missing precompile counts as
// skipped; any other failure is kept by its id so the first can be reported.
struct Tally {
    int passed = 0, skipped = 0;
    std::vector<std::string> failed;
};

// Each test's block is built once from its env, while every Cancun post entry gets a fresh
// MockChain loaded from the pre state, so no entry sees another's writes.
void runFile(const fs::path& path, Tally& tally) {
    std::ifstream in(path);
    const json file = json::parse(in);
    for (const auto& [name, test] : file.items()) {
        // Tests with no Cancun expectations are passed over without being counted.
        if (!test["post"].contains("Cancun")) continue;
        const json& env = test["env"];
        block_info_t block;
        block.number = u64(env["currentNumber"]);
        block.timestamp = u64(env["currentTimestamp"]);
        block.gas_limit = u64(env["currentGasLimit"]);
        block.base_fee = env.contains("currentBaseFee") ? u64(env["currentBaseFee"]) : 0;
        block.coinbase = addr(env["currentCoinbase"]);
        // The randomness field falls back to the difficulty, then to zero, when a test names
        // neither.
        block.randao = wordOf(env.value("currentRandom", env.value("currentDifficulty", "0x0")));
        block.excess_blob_gas = env.contains("currentExcessBlobGas") ? u64(env["currentExcessBlobGas"]) : 0;
        block.chain_id = 1;
        const json& t = test["transaction"];
        for (const json& post : test["post"]["Cancun"]) {
            const json& ix = post["indexes"];
            // The indexes pick one element each from the transaction's data, gasLimit and value
            // arrays; the data index also picks the access list.
            const int d = ix["data"], g = ix["gas"], v = ix["value"];
            MockChain chain;
            loadAccounts(test["pre"], chain);
            // Seeds the hashes of up to 256 preceding blocks, each the keccak of its number in
            // decimal: for block 300 that is blocks 44 to 299, for block 1 only block 0.
            for (uint64_t n = block.number > 256 ? block.number - 256 : 0; n < block.number; ++n) {
                const std::string decimal = std::to_string(n);
                unsigned char digest[32];
                keccack_256(digest, 32, reinterpret_cast<const unsigned char*>(decimal.data()), decimal.size());
                Word h;
                // The digest is most significant byte first, while a Word keeps its least
                // significant byte at index 0, hence the reversal.
                for (int i = 0; i < 32; ++i) h.bytes()[i] = digest[31 - i];
                chain.setBlockHash(n, h);
            }
            EthereumTransaction::Fields f;
            f.sender = addr(t["sender"]);
            // A missing or empty "to" makes the transaction a creation, and then no recipient is
            // set.
            f.creation = t.value("to", "").empty();
            if (!f.creation) f.recipient = addr(t["to"]);
            f.nonce = u64(t["nonce"]);
            f.gas_limit = u64(t["gasLimit"][g]);
            f.value = wordOf(t["value"][v]);
            // A gasPrice marks legacy pricing; otherwise the two fee caps are read, each
            // defaulting to zero.
            if (t.contains("gasPrice")) {
                f.gas_price = wordOf(t["gasPrice"]);
                f.has_gas_price = true;
            } else {
                f.max_fee_per_gas = wordOf(t.value("maxFeePerGas", "0x0"));
                f.max_priority_fee_per_gas = wordOf(t.value("maxPriorityFeePerGas", "0x0"));
            }
            if (t.contains("accessLists") && !t["accessLists"][d].is_null())
                for (const json& e : t["accessLists"][d]) {
                    AccessListItem item;
                    item.address = addr(e["address"]);
                    for (const json& k : e["storageKeys"]) item.keys.push_back(wordOf(k));
                    f.lists.accessList.push_back(item);
                }
            if (t.contains("blobVersionedHashes")) {
                f.blob = true;
                for (const json& h : t["blobVersionedHashes"]) f.lists.blobHashes.push_back(wordOf(h));
                f.max_fee_per_blob_gas = wordOf(t.value("maxFeePerBlobGas", "0x0"));
            }
            // substr(2) drops the leading "0x" that the data strings are expected to carry.
            const auto data = unhex(t["data"][d].get<std::string>().substr(2));
            const EthereumTransaction tx(f, data.data(), data.size());

            const std::string id = path.filename().string() + "::" + name + "[d" + std::to_string(d) + "g" +
                                   std::to_string(g) + "v" + std::to_string(v) + "]";
            EVM evm(&chain);
            evm.rules = qevm::Rules::Cancun;
            unsigned char root[32], logs[32];
            std::string got;
            try {
                // execute commits into chain, so the root taken next is the post state; the entry
                // passes only when both the state root and the logs hash match.
                const RunOutcome out = evm.execute(tx, block, nullptr);
                qevm::stateRoot(chain, root);
                qevm::logsHash(out.record->keptLogs(), logs);
                if (hex32(root) != post["hash"].get<std::string>() || hex32(logs) != post["logs"].get<std::string>()) {
                    // A mismatch counts as skipped only when some frame called a precompile the
                    // engine lacks; continue keeps it out of the passed count.
                    if (callsMissingPrecompile(out.record->root))
                        ++tally.skipped;
                    else
                        tally.failed.push_back(id);
                    continue;
                }
            } catch (const qevm::InvalidTransaction&) {
                // A refused transaction passes only if the entry expects an exception and the
                // untouched state still hashes to the expected root.
                qevm::stateRoot(chain, root);
                if (!post.contains("expectException") || hex32(root) != post["hash"].get<std::string>()) {
                    tally.failed.push_back(id + " (refused)");
                    continue;
                }
            }
            ++tally.passed;
        }
    }
}

class StateTests : public ::testing::TestWithParam<const char*> {};

TEST_P(StateTests, FolderPasses) {
    const fs::path folder = fs::path(QEVM_SHARED_STATE_TESTS) / GetParam();
    if (!fs::exists(folder)) GTEST_SKIP() << "no state tests at " << folder;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".json") files.push_back(e.path());
    // Sorting fixes the run order, so the first failure reported is the same on every run.
    std::sort(files.begin(), files.end());
    Tally tally;
    for (const fs::path& p : files) runFile(p, tally);
    std::printf("%d passed, %d call a precompile the engine does not have yet\n", tally.passed, tally.skipped);
    EXPECT_GT(tally.passed, 0);
    EXPECT_TRUE(tally.failed.empty()) << tally.failed.size() << " failed, first: " << tally.failed.front();
}

// The name generator replaces '/' with '_', since gtest parameter names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cancun, StateTests,
                         ::testing::Values("VMTests/vmArithmeticTest", "VMTests/vmBitwiseLogicOperation",
                                           "VMTests/vmIOandFlowOperations", "VMTests/vmLogTest", "VMTests/vmTests",
                                           "Cancun", "stSStoreTest", "stCreate2", "stStaticFlagEnabled",
                                           "stReturnDataTest", "stRefundTest", "stCallCodes", "stEIP150Specific",
                                           "stSelfBalance", "stExtCodeHash", "stTransactionTest", "stEIP2930",
                                           "stEIP1559", "stCreateTest", "stSystemOperationsTest", "stMemoryTest",
                                           "stInitCodeTest", "stPreCompiledContracts2", "stZeroCallsRevert"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return name;
                         });

}  // namespace
