// Random bytecode, including calls into other random contracts: every run
// must end with one of the engine's failure texts or a halt, within its gas
// limit, and leave the chain consistent (the sanitizer build checks memory).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "evm_test_support.h"

using namespace qevm::test;

namespace {

const std::set<std::string> kMessages = {
    "Out of gas", "Stack Underflow", "Stack Overflow", "Invalid jump", "Invalid opcode",
    "State change in STATICCALL", "Reverted", "Insufficient eth for transfer",
    "Not implemented: EXTCODEHASH (0x3F)", "Not implemented: BLOCKHASH (0x40)",
    "Not implemented: BLOBHASH (0x49)", "Not implemented: BLOBBASEFEE (0x4A)",
    "Not implemented: CREATE (0xF0)", "Not implemented: CREATE2 (0xF5)",
    "Not implemented: SELFDESTRUCT (0xFF)"};

// Programs made of snippets that push an instruction's operands (small
// numbers, or the address of a contract or precompile) and then run it, with
// the odd random byte in between.
std::vector<unsigned char> randomProgram(std::mt19937_64& rng, int length) {
    struct Op {
        unsigned char code;
        int pops;
    };
    static const Op ops[] = {
        {0x01, 2}, {0x02, 2}, {0x03, 2}, {0x04, 2}, {0x05, 2}, {0x06, 2}, {0x07, 2}, {0x08, 3}, {0x09, 3},
        {0x0a, 2}, {0x0b, 2}, {0x10, 2}, {0x12, 2}, {0x14, 2}, {0x15, 1}, {0x16, 2}, {0x19, 1}, {0x1a, 2},
        {0x1b, 2}, {0x1c, 2}, {0x1d, 2}, {0x20, 2}, {0x30, 0}, {0x31, 1}, {0x33, 0}, {0x34, 0}, {0x35, 1},
        {0x36, 0}, {0x37, 3}, {0x39, 3}, {0x3b, 1}, {0x3c, 4}, {0x3d, 0}, {0x3e, 3}, {0x47, 0}, {0x50, 1},
        {0x51, 1}, {0x52, 2}, {0x53, 2}, {0x54, 1}, {0x55, 2}, {0x56, 1}, {0x57, 2}, {0x58, 0}, {0x59, 0},
        {0x5a, 0}, {0x5b, 0}, {0x5c, 1}, {0x5d, 2}, {0x5e, 3}, {0xa0, 2}, {0xa1, 3}, {0xa2, 4}, {0xf1, 7},
        {0xf2, 7}, {0xf4, 6}, {0xfa, 6}, {0xf3, 2}, {0xfd, 2}, {0xfe, 0}, {0x80, 1}, {0x91, 2}};
    auto pushAddress = [&](std::vector<unsigned char>& code) {
        code.push_back(0x73);
        const int which = int(rng() % 4);
        for (int i = 0; i < 19; ++i) code.push_back(which == 3 ? 0 : 0xc0);
        code.push_back(which == 3 ? uint8_t(1 + rng() % 5) : uint8_t(which));
    };
    std::vector<unsigned char> code;
    while (int(code.size()) < length) {
        if (rng() % 12 == 0) {
            code.push_back(uint8_t(rng() % 256));  // anything at all
            continue;
        }
        const Op& op = ops[rng() % (sizeof(ops) / sizeof(ops[0]))];
        const bool isCall = op.code == 0xf1 || op.code == 0xf2 || op.code == 0xf4 || op.code == 0xfa;
        const bool takesAddress = isCall || op.code == 0x31 || op.code == 0x3b || op.code == 0x3c;
        // Operands are pushed deepest first; the top (pushed last) is the first operand.
        for (int k = op.pops - 1; k >= 0; --k) {
            if (isCall && k == 0) {
                code.push_back(0x5a);  // GAS as the gas operand
            } else if (takesAddress && k == (isCall ? 1 : 0)) {
                pushAddress(code);
            } else {
                code.push_back(0x60);
                code.push_back(uint8_t(rng() % (op.code == 0x56 || op.code == 0x57 ? 128 : 64)));
            }
        }
        code.push_back(op.code);
    }
    return code;
}

}  // namespace

TEST(RandomPrograms, EndCleanlyWithinTheirLimits) {
    std::mt19937_64 rng(2026);
    const LongKey<160> sender = addr("0x1000000000000000000000000000000000000001");
    int succeeded = 0, traced = 0;
    qevm::countInstructions = true;
    const uint64_t executedBefore = qevm::executedInstructions;
    for (int round = 0; round < 3000; ++round) {
        MockChain chain;
        chain.setBalance(sender, Word(1000000));
        for (int c = 0; c < 3; ++c) {
            LongKey<160> a;
            for (int i = 1; i < 20; ++i) a.bytes()[i] = 0xc0;
            a.bytes()[0] = uint8_t(c);
            auto code = randomProgram(rng, 20 + int(rng() % 120));
            chain.setCode(a, Bytes(code.data(), code.size()));
            chain.setBalance(a, Word(rng() % 1000));
        }
        EthereumTransaction::Fields f;
        f.sender = sender;
        for (int i = 1; i < 20; ++i) f.recipient.bytes()[i] = 0xc0;
        f.gas_limit = uint32_t(rng() % 200000);
        f.value = Word(rng() % 3);
        auto calldata = randomProgram(rng, int(rng() % 40));
        EthereumTransaction tx(f, calldata.data(), calldata.size());
        RecordingTracer tracer;
        auto balances = [&] {
            Word total = chain.getAccountInfo(sender, 0).balance;
            for (int c = 0; c < 3; ++c) {
                LongKey<160> a;
                for (int i = 1; i < 20; ++i) a.bytes()[i] = 0xc0;
                a.bytes()[0] = uint8_t(c);
                total = total + chain.getAccountInfo(a, 0).balance;
            }
            for (int small = 0; small < 40; ++small) {  // addresses a PUSH1 can name
                LongKey<160> a;
                a.bytes()[0] = uint8_t(small);
                total = total + chain.getAccountInfo(a, 0).balance;
            }
            return total;
        };
        const Word before = balances();
        EVM evm(&chain);
        const uint64_t limit = uint64_t(f.gas_limit) + 2949120;
        RunOutcome out = evm.execute(tx, block_info_t{}, &tracer);
        succeeded += out.ok();
        traced += int(tracer.calls.size());
        EXPECT_EQ(balances(), before);  // value only moves between accounts
        if (out.ok()) {
            EXPECT_EQ(qevm::statusText(out.failure), nullptr);
        } else {
            ASSERT_NE(qevm::statusText(out.failure), nullptr);
            EXPECT_TRUE(kMessages.count(qevm::statusText(out.failure))) << qevm::statusText(out.failure);
        }
        EXPECT_LE(out.gasUsed, limit + 4000000);  // a last instruction may overspend, never wrap
        for (const auto& call : tracer.calls) EXPECT_LE(call.gas_used, limit);
        Word precompiles;
        for (int p = 1; p <= 5; ++p) {
            LongKey<160> a;
            a.bytes()[0] = uint8_t(p);
            precompiles = precompiles + chain.getAccountInfo(a, 0).balance;
        }
        EXPECT_EQ(precompiles, Word());  // precompile calls move no value
    }
    // The programs did real work: some succeed, some make calls.
    EXPECT_GT(succeeded, 100);
    EXPECT_GT(traced, 100);
    EXPECT_GT(qevm::executedInstructions - executedBefore, 50000u);
    qevm::countInstructions = false;
}
