// Message calls, precompiled contracts and whole transactions.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "crypto/hashes_more.h"
#include "crypto/sha256.h"
#include "evm/caching_provider.h"
#include "evm/modexp.h"
#include "evm/precompiles.h"
#include "evm/run_host.h"
#include "evm_test_support.h"

using namespace qevm::test;

namespace {

// Fixed addresses written as 40 hex digits without 0x, so they can follow the PUSH20 opcode 73 in
// call() directly and also be passed to addr().
const std::string S = "1000000000000000000000000000000000000001";  // sender
const std::string A = "2000000000000000000000000000000000000002";  // calling contract
const std::string B = "3000000000000000000000000000000000000003";  // callee
// Bytecode suffix that stores the stack top at memory 0 and returns those 32 bytes, so a test
// reads a single result word as the run's return data.
const std::string kReturnTop = "60005260206000f3";

// Reverses the Word's bytes into big-endian order before hex(). word(Word(1)) is therefore 0x, 63
// zeros and a 1, the same text hex() gives for a returned 32-byte word.
std::string word(const Word& w) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return hex(be, 32);
}

// CALL-family instruction: pushes outSize, outOffset, inSize, inOffset,
// [value], to, gas in that order, then the opcode.
std::string call(const std::string& op, const std::string& to, const std::string& gasPush = "61ffff",
                 int value = -1, int outSize = 0, int outOffset = 0, int inSize = 0, int inOffset = 0) {
    // Formats the low byte with %02x, so 32 becomes "6020".
    auto p1 = [](int v) {  // PUSH1 v, for v in 0..255
        char b[16];
        std::snprintf(b, sizeof b, "60%02x", unsigned(v) & 0xFF);
        return std::string(b);
    };
    // The output size is pushed first and ends up deepest, while the gas pushed last sits on top,
    // the order the CALL family pops them. A negative value leaves the value push out, for
    // DELEGATECALL and STATICCALL.
    std::string s = p1(outSize) + p1(outOffset) + p1(inSize) + p1(inOffset);
    if (value >= 0) s += p1(value);
    // 73 is PUSH20 followed by the 20-byte target. gasPush defaults to PUSH2 0xffff.
    return s + "73" + to + gasPush + op;
}

// A fresh chain for each test: sender S holds 1000 and contract A holds 100, and every traced call
// lands in one tracer.
struct World {
    MockChain chain;
    RecordingTracer tracer;
    World() {
        chain.setBalance(addr(S), Word(1000));
        chain.setBalance(addr(A), Word(100));
    }
    // Sends a transaction from S to A with the given hex calldata, value and gas limit. execute
    // leaves its writes on the chain for the test to check. The default block number is 10.
    RunOutcome run(const std::string& data = "", uint64_t value = 0, uint32_t gasLimit = 1000000,
                         uint64_t blockNumber = 10) {
        EthereumTransaction::Fields f;
        f.sender = addr(S);
        f.recipient = addr(A);
        f.value = Word(value);
        f.gas_limit = gasLimit;
        auto bytes = unhex(data);
        EthereumTransaction tx(f, bytes.data(), bytes.size());
        block_info_t block;
        block.number = blockNumber;
        EVM evm(&chain);
        return evm.execute(tx, block, &tracer);
    }
    // Reads slot key of account a straight from the chain, after execute has written its changes
    // back.
    Word slot(const std::string& a, uint64_t key) {
        Word v;
        chain.getStorageSlot(addr(a), LongKey<256>(Word(key)), v, 0);
        return v;
    }
};

}  // namespace

// A sends 5 to B, which has no code. The CALL pushes 1, balances move from 100 to 95 and from 0 to
// 5, and the single trace reports zero gas used.
TEST(Calls, CallToAccountWithoutCodeMovesValue) {
    World w;
    w.chain.setCode(addr(A), bytesOf(call("f1", B, "61ffff", 5) + kReturnTop));
    RunOutcome out = w.run();
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    EXPECT_EQ(hex(out.returnData), word(Word(1)));
    EXPECT_EQ(w.chain.getAccountInfo(addr(B), 0).balance, Word(5));
    EXPECT_EQ(w.chain.getAccountInfo(addr(A), 0).balance, Word(95));
    ASSERT_EQ(w.tracer.calls.size(), 1u);
    EXPECT_EQ(w.tracer.calls[0].gas_used, 0u);
    EXPECT_TRUE(w.tracer.calls[0].success);
    EXPECT_EQ(w.tracer.calls[0].src, addr(A));
    EXPECT_EQ(w.tracer.calls[0].dst, addr(B));
}

TEST(Calls, DelegateCallRunsInTheCallersContext) {
    World w;
    w.chain.setCode(addr(B), bytesOf("33600055" "34600155" "00"));  // store CALLER and CALLVALUE
    w.chain.setCode(addr(A), bytesOf(call("f4", B) + kReturnTop));
    RunOutcome out = w.run("", 7);
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    // DELEGATECALL keeps A's storage, caller and value. Slot 0 holds S as a Word and slot 1 holds
    // the 7 sent with the transaction. B gets neither storage nor balance, and A ends with 100 + 7
    // = 107.
    EXPECT_EQ(w.slot(A, 0), Word(addr(S), false));
    EXPECT_EQ(w.slot(A, 1), Word(7));
    EXPECT_EQ(w.chain.storageOf(addr(B)), nullptr);
    EXPECT_EQ(w.chain.getAccountInfo(addr(B), 0).balance, Word());
    EXPECT_EQ(w.chain.getAccountInfo(addr(A), 0).balance, Word(107));
    ASSERT_EQ(w.tracer.calls.size(), 1u);
    EXPECT_EQ(w.tracer.calls[0].src, addr(S));  // the caller as the callee saw it
    EXPECT_EQ(w.tracer.calls[0].dst, addr(A));
}

TEST(Calls, StaticCallRefusesWritesButChargesTheirGas) {
    World w;
    w.chain.setCode(addr(B), bytesOf("6001600055" "00"));
    w.chain.setCode(addr(A), bytesOf(call("fa", B) + kReturnTop));
    RunOutcome out = w.run();
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    EXPECT_EQ(hex(out.returnData), word(Word(0)));
    ASSERT_EQ(w.tracer.calls.size(), 1u);
    EXPECT_FALSE(w.tracer.calls[0].success);
    // The callee's two PUSH1 cost 3 each, and the refused store is still charged 100, for 106 in
    // the trace.
    EXPECT_EQ(w.tracer.calls[0].gas_used, 3u + 3 + 100);
    EXPECT_EQ(w.chain.storageOf(addr(B)), nullptr);
}

TEST(Calls, RevertOutputIsCopiedPartially) {
    World w;
    w.chain.setCode(addr(B), bytesOf("63deadbeef600052" "6004601cfd"));
    // B reverts with 4 bytes taken from offset 0x1c of a word it stored. A offers an output area
    // of only 2 bytes, then stores RETURNDATASIZE at 0x20 and the call's result at 0x40 and
    // returns 0x60 bytes.
    w.chain.setCode(addr(A), bytesOf(call("f1", B, "61ffff", 0, 2) + "3d602052" "604052" "60606000f3"));
    RunOutcome out = w.run();
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    const std::string o = hex(out.returnData);
    // Only the first 2 of the 4 revert bytes reach memory, so word 0 starts with "dead" and the
    // rest stays zero. In the hex text each word takes 64 characters after the 2-character prefix.
    EXPECT_EQ(o.substr(2, 64), "dead" + std::string(60, '0'));
    EXPECT_EQ("0x" + o.substr(66, 64), word(Word(4)));  // RETURNDATASIZE
    EXPECT_EQ("0x" + o.substr(130, 64), word(Word(0)));  // the call's result
}

TEST(Calls, GasOperandAbove64BitsGetsTheWholeAllowance) {
    for (const std::string gasPush : {"68010000000000000000", "677fffffffffffffff"}) {
        World w;
        w.chain.setCode(addr(B), bytesOf("5a" + kReturnTop));
        // B returns its GAS reading and A returns that word. Under a 10,000,000 limit, a reading
        // above 10,000,000 shows that the oversized operand did not cut the callee below the
        // frame's allowance.
        w.chain.setCode(addr(A), bytesOf(call("f1", B, gasPush, 0, 32) + "600051" + kReturnTop));
        RunOutcome out = w.run("", 0, 10000000);
        ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
        Word seen = Word(hex(out.returnData).c_str());
        EXPECT_GT(seen, Word(10000000));  // most of 63/64 of the frame's limit
    }
}

TEST(Calls, TransientStorageCommitsOnlyOnSuccess) {
    struct {
        std::string callee;
        uint64_t expected;
    } cases[] = {{"602a60015d00", 42}, {"602a60015d" "60006000fd", 0}};
    for (const auto& c : cases) {
        World w;
        // B stores 42 in transient slot 1, then either stops or reverts. After the DELEGATECALL, A
        // pops the result and reads slot 1 back, so it sees 42 only when B's frame succeeded.
        w.chain.setCode(addr(B), bytesOf(c.callee));
        w.chain.setCode(addr(A), bytesOf(call("f4", B) + "50" "60015c" + kReturnTop));
        RunOutcome out = w.run();
        ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
        EXPECT_EQ(hex(out.returnData), word(Word(c.expected)));
    }
}

// What a callee warms stays warm for its caller only when the callee's frame
// is kept: a CALL that succeeds, not one that reverts, and never a
// STATICCALL. The caller then times a BALANCE of the address the callee read:
// PUSH20 + BALANCE + POP + GAS cost 107 warm and 2607 cold.
TEST(Calls, WarmAddressesOutliveOnlyTheCalleesThatAreKept) {
    const std::string X = "4000000000000000000000000000000000000004";
    // PUSH20 X, BALANCE, POP, so running it warms X.
    const std::string readX = "73" + X + "3150";
    struct {
        const char* name;
        std::string callee, call;
        uint64_t cost;
    } cases[] = {{"CALL", readX + "00", call("f1", B, "61ffff", 0), 107},
                 {"reverted CALL", readX + "60006000fd", call("f1", B, "61ffff", 0), 2607},
                 {"STATICCALL", readX + "00", call("fa", B), 2607}};
    for (const auto& c : cases) {
        World w;
        w.chain.setCode(addr(B), bytesOf(c.callee));
        // After the call and a POP, A takes a GAS reading, runs the timed BALANCE of X, reads GAS
        // again, and SWAP1 SUB leaves the first reading minus the second as the returned cost.
        w.chain.setCode(addr(A), bytesOf(c.call + "50" "5a" + readX + "5a" "9003" + kReturnTop));
        RunOutcome out = w.run();
        ASSERT_TRUE(out.ok()) << c.name << ": " << qevm::statusText(out.failure);
        EXPECT_EQ(hex(out.returnData), word(Word(c.cost))) << c.name;
    }
}

TEST(Calls, DeepRecursionRunsWithoutExhaustingTheNativeStack) {
    // Each frame calls itself and returns its callee's count plus one. With
    // 32-bit gas the 63/64 rule ends the recursion some 800 frames down.
    World w;
    w.chain.setCode(addr(A), bytesOf("6020600060006000600030" "5a" "f1" "50" "600051600101" + kReturnTop));
    // A limit just under the 32-bit maximum. Each level passes on 63/64 of what it has, so gas
    // ends the recursion before the 1024-frame depth limit does.
    RunOutcome out = w.run("", 0, 0xFFFFFFFFu - 2949120u);
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    // The innermost failing call leaves that frame's memory at zero, so the count grows by one for
    // each frame that returns.
    EXPECT_GT(Word(hex(out.returnData).c_str()), Word(800));
}

TEST(Calls, CallFromDepth1024Fails) {
    // A frame at depth 1023 may still call; one at depth 1024 pushes 0 and
    // goes on, with no frame created and no trace.
    for (int depth : {1023, 1024}) {
        MockChain chain;
        chain.setCode(addr(B), bytesOf("600160005260206000f3"));
        // Drives runFrame directly with a FrameEnvironment, so the depth can be set without 1023
        // real nested calls.
        FrameEnvironment env;
        env.gasLimit = 1000000;
        env.depth = depth;
        EVMSimulationContext ctx(&chain, nullptr, &env);
        ctx.address = addr(A);
        ctx.caller = addr(S);
        ctx.code = bytesOf(call("f1", B, "61ffff", 0, 32) + kReturnTop);
        RecordingTracer tracer;
        ctx.tracer = &tracer;
        FrameResult r = qevm::runFrame(ctx, false);
        ASSERT_TRUE(r.failure.ok()) << qevm::statusText(r.failure);
        // At depth 1023 the call to B returns 1 into A's output word. At 1024 the call pushes 0
        // and the output area stays zero.
        EXPECT_EQ(hex(r.data, r.length), word(Word(depth == 1023 ? 1 : 0)));
        EXPECT_EQ(tracer.calls.size(), depth == 1023 ? 1u : 0u);
    }
}

TEST(Calls, ExceptionFromTheTracerPassesThroughAndNothingIsWritten) {
    struct Throwing : EVMTracer {
        void on_contract_call(StateProvider&, const call_trace_t&) override { throw std::runtime_error("boom"); }
    } tracer;
    MockChain chain;
    chain.setBalance(addr(S), Word(1000));
    chain.setCode(addr(A), bytesOf(call("f1", B, "61ffff", 5) + kReturnTop));
    EthereumTransaction::Fields f;
    f.sender = addr(S);
    f.recipient = addr(A);
    f.value = Word(10);
    f.gas_limit = 100000;
    EthereumTransaction tx(f, nullptr, 0);
    EVM evm(&chain);
    // The tracer throws when A's call to B is reported, and execute lets the exception escape. S
    // keeps 1000 and A stays empty even though the transaction carried 10.
    EXPECT_THROW(evm.execute(tx, block_info_t{}, &tracer), std::runtime_error);
    EXPECT_EQ(chain.getAccountInfo(addr(S), 0).balance, Word(1000));
    EXPECT_EQ(chain.getAccountInfo(addr(A), 0).balance, Word());
}

// A source that answers fewer slots than asked fails the run; a missing
// value is neither cached nor read as zero.
TEST(CachingProvider, AShortSlotAnswerFailsTheRunAndCachesNothing) {
    // A caching provider whose slot fetch can drop its last answer, so the run gets fewer values
    // than the keys it asked for.
    struct Short : CachingStateProvider {
        MockChain source;
        bool shortAnswers = true;
        EthereumAccountInfo fetchAccount(const LongKey<160>& a, unsigned long n) override {
            return source.getAccountInfo(a, n);
        }
        Bytes fetchCode(const LongKey<160>& a) override { return source.getContractCode(a); }
        ArrayList<Word> fetchSlots(const LongKey<160>& a, const ArrayList<LongKey<256>>& keys,
                                   unsigned long n) override {
            ArrayList<Word> all = source.getStorageSlots(a, keys, n);
            // setCount shrinks the list by one, leaving one requested slot unanswered.
            if (shortAnswers) all.setCount(all.size() - 1);
            return all;
        }
    } provider;
    provider.source.setBalance(addr(S), Word(1000));
    provider.source.setCode(addr(A), bytesOf("600054" + kReturnTop));  // returns slot 0
    provider.source.setStorage(addr(A), LongKey<256>(), Word(7));
    EthereumTransaction::Fields f;
    f.sender = addr(S);
    f.recipient = addr(A);
    f.gas_limit = 100000;
    EthereumTransaction tx(f, nullptr, 0);
    EVM evm(&provider);
    // The short answer surfaces as std::length_error from simulate, and the slot counter stays at
    // 0, so nothing was cached.
    EXPECT_THROW(evm.simulate(tx, block_info_t{}, nullptr), std::length_error);
    EXPECT_EQ(provider.counts().slots, 0);
    provider.shortAnswers = false;
    // With full answers the same provider returns slot 0's value 7. The earlier failure left no
    // zero behind in the cache.
    const RunOutcome out = evm.simulate(tx, block_info_t{}, nullptr);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(hex(out.returnData), "0x" + std::string(62, '0') + "07");
}

// ---------------------------------------------------------------- precompiles

namespace {
const nlohmann::json& cryptoVectors() {
    // Parsed once on first use and kept for the rest of the process. The path comes from the
    // build's QEVM_TEST_DATA.
    static const nlohmann::json v = [] {
        std::ifstream in(QEVM_TEST_DATA "/crypto_vectors.json");
        return nlohmann::json::parse(in);
    }();
    return v;
}
}  // namespace

// Both the code this CPU runs (its SHA extensions, where it has them) and the portable code.
TEST(Precompiles, Sha256MatchesHashlibAroundPaddingBoundaries) {
    // Both implementations must produce each vector's digest, and the failure message names the
    // one that failed.
    for (auto* hash : {&qevm::sha256, &qevm::sha256Portable}) {
        for (const auto& v : cryptoVectors()["sha256"]) {
            auto in = unhex(v["input"]);
            unsigned char digest[32];
            hash(in.data(), in.size(), digest);
            EXPECT_EQ(hex(digest, 32), "0x" + v["digest"].get<std::string>())
                << in.size() << " bytes, " << (hash == &qevm::sha256Portable ? "portable" : "dispatched");
        }
    }
}

TEST(Precompiles, PricesOutputsAndFailures) {
    unsigned char out[64];
    unsigned char in[100];
    for (int i = 0; i < 100; ++i) in[i] = uint8_t(i);
    // gasIn is the gas the call is given and gasOut what the gas variable holds afterwards. That
    // is the price, whether the run succeeds or runs out, or the untouched amount for an unknown
    // address.
    struct {
        int address;
        int inLen, outLen, gasIn;
        const char* error;
        int gasOut;
    } cases[] = {
        {2, 0, 32, 60, nullptr, 60},             {2, 0, 32, 59, "Out of gas", 60},
        {2, 100, 32, 1000, nullptr, 60 + 12 * 4}, {4, 100, 10, 1000, nullptr, 18},
        {4, 100, 10, 17, "Out of gas", 18},        {1, 0, 32, 3000, nullptr, 3000},
        {1, 0, 32, 2999, "Out of gas", 3000},      {0, 0, 32, 5000, "Unknown precompile", 5000},
        {3, 0, 32, 5000, "Unknown precompile", 5000}, {5, 0, 32, 5000, "Unknown precompile", 5000},
    };
    // The 100 input bytes round up to 4 words, so SHA-256 costs 60 + 12 × 4 = 108. A given 59
    // reports 60 and fails.
    for (const auto& c : cases) {
        uint64_t gas = uint64_t(c.gasIn);
        const qevm::Failure f = qevm::runPrecompiled(c.address, in, c.inLen, out, c.outLen, gas, nullptr);
        if (c.error)
            EXPECT_STREQ(qevm::statusText(f), c.error) << c.address;
        else
            EXPECT_TRUE(f.ok()) << c.address;
        EXPECT_EQ(gas, uint64_t(c.gasOut)) << c.address << " " << c.gasIn;
    }
    // SHA-256 of the empty input; longer output areas are zero-filled.
    std::memset(out, 0x77, sizeof out);
    uint64_t gas = 100;
    // gas starts at 100 and comes back holding the price 60, which the next call then receives
    // exactly.
    ASSERT_TRUE(qevm::runPrecompiled(2, in, 0, out, 64, gas, nullptr).ok());
    EXPECT_EQ(hex(out, 64), "0xe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" + std::string(64, '0'));
    std::memset(out, 0x77, sizeof out);
    // A 20-byte area takes only the first 20 digest bytes, so byte 20 keeps its fill.
    ASSERT_TRUE(qevm::runPrecompiled(2, in, 0, out, 20, gas, nullptr).ok());
    EXPECT_EQ(out[20], 0x77);
    // Identity copies min(in, out) bytes and leaves the rest alone.
    std::memset(out, 0x77, sizeof out);
    gas = 100;
    // Identity gets 100 input bytes but only a 10-byte area.
    ASSERT_TRUE(qevm::runPrecompiled(4, in, 100, out, 10, gas, nullptr).ok());
    EXPECT_EQ(out[9], 9);
    EXPECT_EQ(out[10], 0x77);
}

TEST(Precompiles, EcrecoverReturnsTheSignerOrZeros) {
    const auto& r = cryptoVectors()["recoveries"][0];
    auto input = [&](int v, const std::string& rHex, const std::string& sHex) {
        auto h = unhex(r["hash"]), rr = unhex(rHex), ss = unhex(sHex);
        // The 128-byte ecrecover input: the hash, v right-aligned at byte 63 of the second word,
        // then r and s.
        std::vector<unsigned char> in(128, 0);
        std::memcpy(in.data(), h.data(), 32);
        in[63] = uint8_t(v);
        std::memcpy(in.data() + 64, rr.data(), 32);
        std::memcpy(in.data() + 96, ss.data(), 32);
        return in;
    };
    // v in the form the precompile reads it: 27 plus the vector's recovery id.
    const int v = 27 + r["v"].get<int>();
    unsigned char out[40];
    uint64_t gas = 3000;
    // The outcome's text: null on success.
    auto ecrecover = [&gas](const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen) {
        return qevm::statusText(qevm::runPrecompiled(1, in, inLen, out, outLen, gas, nullptr));
    };
    auto good = input(v, r["r"], r["s"]);
    std::memset(out, 0x77, sizeof out);
    // A 40-byte area gets the 32-byte address word followed by eight zero bytes.
    ASSERT_EQ(ecrecover(good.data(), 128, out, 40), nullptr);
    EXPECT_EQ(hex(out, 32), "0x000000000000000000000000" + r["address"].get<std::string>());
    EXPECT_EQ(hex(out + 32, 8), "0x0000000000000000");  // the rest of the area is zero
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    // These inputs are v of 29 or 0, a zero r, s set to n, and, appended below, a v word with a
    // non-zero upper byte. Each must yield 32 zero bytes while still charging the full 3000.
    std::vector<std::vector<unsigned char>> malformed = {
        input(v == 27 ? 29 : 29, r["r"], r["s"]), input(0, r["r"], r["s"]),
        input(v, std::string(64, '0'), r["s"]), input(v, r["r"], n),
    };
    auto upperV = good;
    upperV[40] = 1;  // v = 27 or 28 plus a non-zero upper byte
    malformed.push_back(upperV);
    for (auto& in : malformed) {
        std::memset(out, 0x77, sizeof out);
        gas = 3000;
        EXPECT_EQ(ecrecover(in.data(), 128, out, 32), nullptr);
        EXPECT_EQ(hex(out, 32), "0x" + std::string(64, '0'));
        EXPECT_EQ(gas, 3000u);
    }
    // Output over the input (both at the start of one buffer): every input
    // word is read before the output is cleared.
    for (size_t outLen : {32, 128}) {
        auto shared = good;
        gas = 3000;
        // The input buffer doubles as the output area, at 32 and at 128 bytes, and the address
        // must still be recovered.
        ASSERT_EQ(ecrecover(shared.data(), 128, shared.data(), outLen), nullptr);
        EXPECT_EQ(hex(shared.data(), 32), "0x000000000000000000000000" + r["address"].get<std::string>());
    }
    // Shorter than 64 bytes: v reads as zero.
    gas = 3000;
    // With only 63 bytes, the last byte of v's word is missing.
    EXPECT_EQ(ecrecover(good.data(), 63, out, 32), nullptr);
    EXPECT_EQ(hex(out, 32), "0x" + std::string(64, '0'));
    // Too little gas: the output is written all the same.
    gas = 2999;
    EXPECT_STREQ(ecrecover(good.data(), 128, out, 32), "Out of gas");
    // gas reports the 3000 price, above the 2999 given.
    EXPECT_EQ(gas, 3000u);
    EXPECT_EQ(hex(out, 32), "0x000000000000000000000000" + r["address"].get<std::string>());
}

TEST(Precompiles, ReturnDataIsTheContractsOutput) {
    // CALL sha256("") with no output area, then RETURNDATASIZE and the
    // returned digest through RETURNDATACOPY.
    World w;
    const std::string p2 = "0000000000000000000000000000000000000002";
    // After the CALL and POP, RETURNDATASIZE stays on the stack while RETURNDATACOPY puts 32
    // returned bytes at memory 0. The digest is then moved to 0x20, the size stored at 0, and 64
    // bytes returned.
    w.chain.setCode(addr(A), bytesOf(call("f1", p2, "61ffff", 0) + "50" "3d" "602060006000" "3e" "600051" "602052"
                                     "6000526040" "6000f3"));
    RunOutcome out = w.run();
    ASSERT_TRUE(out.ok()) << qevm::statusText(out.failure);
    EXPECT_EQ(hex(out.returnData), word(Word(32)) + "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(w.tracer.calls.empty());  // precompile calls are not traced
}

// ---------------------------------------------------------------- transactions

TEST(Calls, AllowanceIsSixtyThreeSixtyFourthsRoundedDown) {
    // 3925496 × 63 / 64 = 3864160.125, rounded down to 3864160. Subtracting 3925496 / 64 = 61335
    // instead gives one more.
    EXPECT_EQ(qevm::gas::callAllowance(3925496), 3864160u);  // available - available / 64 would give 3864161
    EXPECT_EQ(qevm::gas::callAllowance(64), 63u);
    // 63 × 63 / 64 = 62.02, giving 62, whereas available - available / 64 would leave all 63.
    EXPECT_EQ(qevm::gas::callAllowance(63), 62u);
    EXPECT_EQ(qevm::gas::callAllowance(0), 0u);
    // 4294967295 × 63 exceeds 32 bits, so the expected 4227858431 needs the product formed without
    // a 32-bit wrap.
    EXPECT_EQ(qevm::gas::callAllowance(0xFFFFFFFFu), 4227858431u);
}

TEST(Transactions, IntrinsicGas) {
    unsigned char data[] = {0, 1};
    // An empty payload costs the 21000 base, and the zero byte and the non-zero byte add 20
    // between them. An ArrayList holding the same bytes is priced the same.
    EXPECT_EQ(EVM::getInitialGasCost(Bytes()), 21000u);
    EXPECT_EQ(EVM::getInitialGasCost(Bytes(data, 2)), 21020u);
    ArrayList<unsigned char> list;
    list.push(0);
    list.push(1);
    EXPECT_EQ(EVM::getInitialGasCost(list), 21020u);
}

TEST(Transactions, TopFrameValueTransfer) {
    World w;
    // S goes from 1000 to 700 and A from 100 to 400.
    RunOutcome ok = w.run("", 300, 0);  // gas limit 0 still runs a plain transfer
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.gasUsed, 21000u);
    EXPECT_EQ(w.chain.getAccountInfo(addr(S), 0).balance, Word(700));
    EXPECT_EQ(w.chain.getAccountInfo(addr(A), 0).balance, Word(400));
    // 701 exceeds S's remaining 700, so the run fails and both balances stay as they were.
    RunOutcome poor = w.run("", 701);
    EXPECT_FALSE(poor.ok());
    EXPECT_STREQ(qevm::statusText(poor.failure), "Insufficient eth for transfer");
    EXPECT_EQ(w.chain.getAccountInfo(addr(S), 0).balance, Word(700));
    EXPECT_EQ(w.chain.getAccountInfo(addr(A), 0).balance, Word(400));
}

TEST(Transactions, BlockNumberZeroReadsTheLastBlock) {
    struct Recording : MockChain {
        std::vector<unsigned long> blocks;
        // Records the block number passed to each account read.
        EthereumAccountInfo getAccountInfo(const LongKey<160>& a, unsigned long b) override {
            blocks.push_back(b);
            return MockChain::getAccountInfo(a, b);
        }
    } chain;
    chain.setBalance(addr(S), Word(10));
    EthereumTransaction::Fields f;
    f.sender = addr(S);
    f.recipient = addr(A);
    f.value = Word(1);
    f.gas_limit = 50000;
    EthereumTransaction tx(f, nullptr, 0);
    EVM evm(&chain);
    // block_info_t{} leaves the number at 0, and every account read then asks for ~0ul.
    ASSERT_TRUE(evm.simulate(tx, block_info_t{}, nullptr).ok());
    ASSERT_FALSE(chain.blocks.empty());
    for (auto b : chain.blocks) EXPECT_EQ(b, ~0ul);
    EXPECT_EQ(chain.getAccountInfo(addr(S), 0).balance, Word(10));  // simulate wrote nothing
}

TEST(Transactions, ExecuteWritesBackEverythingItRead) {
    World w;
    w.chain.setStorage(addr(A), LongKey<256>(Word(3)), Word(9));
    w.chain.setCode(addr(A), bytesOf("600354" + kReturnTop));  // SLOAD 3
    RunOutcome out = w.run();
    ASSERT_TRUE(out.ok());
    // SLOAD of slot 3 returns 9, and the slot still reads 9 from the chain after the write-back. A
    // second run over that state also succeeds.
    EXPECT_EQ(hex(out.returnData), word(Word(9)));
    EXPECT_EQ(w.slot(A, 3), Word(9));
    RunOutcome again = w.run();
    EXPECT_TRUE(again.ok());
}

// Long precompiles look at the run's host as they go, so that Ctrl-C or a
// time limit stops them: a MODEXP of large numbers and a BLAKE2 F of many
// rounds call back many times, and a host that throws ends them there.
namespace {
struct CountingHost : qevm::RunHost {
    int checks = 0;
    int throwAt = -1;
    void check() override {
        // Counts every check and throws on the throwAt-th. The default of -1 is never reached,
        // since the count starts at 1.
        if (++checks == throwAt) throw std::runtime_error("stopped");
    }
    void willWait() override {}
};

struct HostScope {
    // Installs h as the global qevm::runHost and restores the previous host on scope exit, so a
    // throw inside the scope cannot leave a test host installed.
    explicit HostScope(qevm::RunHost* h) : saved(qevm::runHost) { qevm::runHost = h; }
    ~HostScope() { qevm::runHost = saved; }
    qevm::RunHost* saved;
};
}  // namespace

TEST(Precompiles, LongRunsAskTheirHostAndStopWhenItThrows) {
    const std::vector<unsigned char> base(512, 0x5a), exponent(512, 0xff);
    // Moduli ending in 1 and in 2 take the odd and even paths, and the 512-byte operands make the
    // work long enough for several checks.
    for (unsigned char lowByte : {0x01, 0x02}) {  // odd (Montgomery) and even moduli
        std::vector<unsigned char> modulus(512, 0xc3);
        modulus.back() = lowByte;
        CountingHost host;
        {
            // The braces remove the counting host before the stopper is installed below.
            HostScope scope(&host);
            qevm::modexp(base.data(), base.size(), exponent.data(), exponent.size(), modulus.data(), modulus.size());
        }
        EXPECT_GE(host.checks, 5) << int(lowByte);
        CountingHost stopper;
        stopper.throwAt = 3;
        HostScope scope(&stopper);
        EXPECT_THROW(qevm::modexp(base.data(), base.size(), exponent.data(), exponent.size(), modulus.data(),
                                  modulus.size()),
                     std::runtime_error);
        // The throw on the third check ends modexp at once, so no later check is counted.
        EXPECT_EQ(stopper.checks, 3);
    }
    // Static, so that the lambda, which captures nothing, can still count the pacing calls.
    static int paced = 0;
    uint64_t h[8] = {}, m[16] = {}, t[2] = {};
    // Runs 2^22 rounds on zeroed state with the final flag set. The callback must fire at least
    // six times over them.
    qevm::blake2bCompress(uint32_t(1) << 22, h, m, t, true, [] { ++paced; });
    EXPECT_GE(paced, 6);
}
