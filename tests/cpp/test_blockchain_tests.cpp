// Ethereum blockchain tests run natively: each block decoded from its RLP
// and applied on its parent (or refused where the file says so), and the
// last block's state root compared. A selection of folders, so that the
// sanitizer builds run the decoders, the header checks, the system calls
// and the receipts; the whole set runs through the Python runner in the
// test command.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "evm/block.h"
#include "evm/state_hash.h"
#include "json_state.h"

using json = nlohmann::json;
using namespace qevm::test;
namespace fs = std::filesystem;

namespace {

// The Word's 32 raw bytes as a string, used as the map key for block hashes. Hashes from decoded
// headers, from applyBlock results and from the file's lastblockhash text are all keyed the same
// way.
std::string key(const Word& w) { return std::string(reinterpret_cast<const char*>(w.bytes()), 32); }

// stateRoot writes 32 bytes in one order and the Word keeps them in the reverse order, so byte i
// takes out[31 - i]. The result then compares equal to roots read through wordOf.
Word rootOf(const MockChain& chain) {
    unsigned char out[32];
    qevm::stateRoot(chain, out);
    Word w;
    for (int i = 0; i < 32; ++i) w.bytes()[i] = out[31 - i];
    return w;
}

// The rules of a test's network ("Cancun", or "ShanghaiToCancunAtTime15k"
// read at each block); nullopt for one the runner does not know.
struct Network {
    // A single fork sets both rules to the same value and leaves at at 0, so rulesAt gives that
    // fork for every block.
    qevm::Rules before, after;
    bool byTime = false;
    uint64_t at = 0;
    // Chooses by timestamp or by block number. With at 15000 by time, a block stamped 14999 runs
    // the before rules and one stamped 15000 runs the after rules.
    qevm::Rules rulesAt(const qevm::BlockHeader& h) const {
        return (byTime ? h.timestamp : h.number) >= at ? after : before;
    }
};
// Returns nullopt for a name absent from the table. The file's names map to engine rules, for
// example EIP150 to TangerineWhistle.
std::optional<qevm::Rules> forkNamed(const std::string& name) {
    static const std::map<std::string, qevm::Rules> kForks = {
        {"Frontier", qevm::Rules::Frontier}, {"Homestead", qevm::Rules::Homestead},
        {"EIP150", qevm::Rules::TangerineWhistle}, {"EIP158", qevm::Rules::SpuriousDragon},
        {"Byzantium", qevm::Rules::Byzantium}, {"Constantinople", qevm::Rules::Constantinople},
        {"ConstantinopleFix", qevm::Rules::Petersburg}, {"Istanbul", qevm::Rules::Istanbul},
        {"Berlin", qevm::Rules::Berlin}, {"London", qevm::Rules::London}, {"Paris", qevm::Rules::Paris},
        {"Shanghai", qevm::Rules::Shanghai}, {"Cancun", qevm::Rules::Cancun}, {"Prague", qevm::Rules::Prague}};
    const auto hit = kForks.find(name);
    if (hit == kForks.end()) return std::nullopt;
    return hit->second;
}
std::optional<Network> networkOf(const std::string& name) {
    if (const auto r = forkNamed(name)) return Network{*r, *r};
    // Parses transition names such as "ShanghaiToCancunAtTime15k". before is "Shanghai" and after
    // is the text between To and At, "Cancun". "Time15k" sets byTime and leaves "15k", which
    // stoull reads as 15; the trailing k multiplies it by 1000, giving 15000.
    const size_t to = name.find("To"), at = name.find("At");
    if (to == std::string::npos || at == std::string::npos) return std::nullopt;
    const auto before = forkNamed(name.substr(0, to)), after = forkNamed(name.substr(to + 2, at - to - 2));
    if (!before || !after) return std::nullopt;
    Network n{*before, *after};
    std::string when = name.substr(at + 2);
    n.byTime = when.rfind("Time", 0) == 0;
    if (n.byTime) when = when.substr(4);
    n.at = std::stoull(when) * (when.back() == 'k' ? 1000 : 1);
    return n;
}

qevm::DecodedBlock decode(const std::string& hexText) {
    const Bytes raw = bytesOf(hexText);
    return qevm::decodeBlock(raw.data(), raw.size());
}

// An empty string when the test passes, else what went wrong.
std::string runTest(const json& test) {
    const auto network = networkOf(test["network"]);
    if (!network) return "unknown network";
    struct State {
        std::unique_ptr<MockChain> chain;
        qevm::BlockHeader header;
    };
    // Holds each accepted block's chain and header under its hash, so a later block can build on
    // any earlier one and fork from it.
    std::map<std::string, State> states;
    const qevm::DecodedBlock genesis = decode(test["genesisRLP"]);
    auto chain = std::make_unique<MockChain>();
    loadAccounts(test["pre"], *chain);
    // Records the genesis hash at number 0 for the chain's block hash lookups.
    chain->setBlockHash(0, genesis.header.hash());
    states[key(genesis.header.hash())] = State{std::move(chain), genesis.header};
    for (const json& entry : test["blocks"]) {
        const bool invalid = entry.contains("expectException");
        try {
            const qevm::DecodedBlock b = decode(entry["rlp"]);
            const auto parent = states.find(key(b.header.parentHash));
            if (parent == states.end()) throw qevm::InvalidBlock("unknown parent");
            // Works on a copy, so a refused block leaves its parent's state unchanged for the
            // blocks that follow.
            std::unique_ptr<MockChain> work = parent->second.chain->copy();
            const qevm::BlockResult r = qevm::applyBlock(*work, network->rulesAt(b.header), b.header, &parent->second.header,
                                                         b.transactions, b.ommers, b.withdrawals);
            // A block carrying expectException must throw before reaching this line.
            if (invalid) return "a block applied that the file refuses";
            // Records the new hash at the block's number, so blocks built on it can look it up.
            work->setBlockHash(b.header.number, r.hash);
            states[key(r.hash)] = State{std::move(work), b.header};
        } catch (const qevm::InvalidBlock& e) {
            if (!invalid) return std::string("refused: ") + e.what();
        } catch (const RlpError& e) {
            if (!invalid) return std::string("does not decode: ") + e.what();
        }
    }
    // The final state is whichever stored block matches lastblockhash, not necessarily the last
    // entry applied.
    const auto last = states.find(key(wordOf(test["lastblockhash"])));
    if (last == states.end()) return "the last block was not reached";
    Word expected;
    // The file gives either the root itself or a full post state, whose root is then built in a
    // fresh chain.
    if (test.contains("postStateHash")) {
        expected = wordOf(test["postStateHash"]);
    } else {
        MockChain post;
        loadAccounts(test["postState"], post);
        expected = rootOf(post);
    }
    return rootOf(*last->second.chain) == expected ? "" : "post state root differs";
}

}  // namespace

class BlockchainTests : public ::testing::TestWithParam<const char*> {};

TEST_P(BlockchainTests, FolderPasses) {
    // A missing folder skips the test rather than failing it, so the suite still runs where the
    // shared tests are absent.
    const fs::path folder = fs::path(QEVM_SHARED_BLOCKCHAIN_TESTS) / GetParam();
    if (!fs::exists(folder)) GTEST_SKIP() << "no blockchain tests at " << folder;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".json") files.push_back(e.path());
    // Sorted so that the order of runs, and the first failure reported, are the same on every
    // machine.
    std::sort(files.begin(), files.end());
    int passed = 0;
    std::vector<std::string> failed;
    for (const fs::path& p : files) {
        std::ifstream in(p);
        const json file = json::parse(in);
        for (const auto& [name, test] : file.items()) {
            const std::string why = runTest(test);
            if (why.empty())
                ++passed;
            else
                failed.push_back(p.filename().string() + "::" + name + ": " + why);
        }
    }
    // Catches a folder that exists but yields no tests.
    EXPECT_GT(passed, 0);
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // when the list has an entry.
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockchainTests,
                         ::testing::Values("ValidBlocks/bcEIP1559", "ValidBlocks/bcValidBlockTest",
                                           "ValidBlocks/bcForkStressTest", "InvalidBlocks/bcInvalidHeaderTest",
                                           "InvalidBlocks/bcEIP1559", "InvalidBlocks/bc4895-withdrawals",
                                           "InvalidBlocks/bcUncleHeaderValidity",
                                           // Not the blob tests: the point evaluation needs the Python module's KZG.
                                           "GeneralStateTests/Pyspecs/cancun/eip4788_beacon_root",
                                           "GeneralStateTests/Pyspecs/cancun/eip1153_tstore",
                                           "GeneralStateTests/Pyspecs/cancun/eip6780_selfdestruct",
                                           "GeneralStateTests/Pyspecs/shanghai", "GeneralStateTests/Pyspecs/frontier"),
                         [](const auto& info) {
                             // gtest test names allow only letters, digits and underscores, so
                             // "InvalidBlocks/bc4895-withdrawals" becomes
                             // "InvalidBlocks_bc4895_withdrawals".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '/' || c == '-') c = '_';
                             return name;
                         });
