// Bytecode programs run in one frame: results, gas figures and failures.
#include <gtest/gtest.h>

#include "evm/instructions.h"
#include "evm_test_support.h"

using namespace qevm::test;

namespace {

// kSender is both origin and caller in every runCode frame and is warmed there, so BALANCE of it
// is charged the warm 100 instead of a cold price.
const LongKey<160> kSender = addr("0x1000000000000000000000000000000000000001");
const LongKey<160> kContract = addr("0x2000000000000000000000000000000000000002");
// kOther is never warmed by runCode, so reaching it through the delegation designator is a cold
// access.
const LongKey<160> kOther = addr("0x3000000000000000000000000000000000000003");

// Stores the top of the stack at memory 0 and returns that word.
const std::string kReturnTop = "60005260206000f3";

// Reverses the word's bytes so that the hex text is in big-endian order, the same form as the 32
// bytes kReturnTop returns; Word(1) becomes 31 zero bytes followed by 01.
std::string word(const Word& w) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i) be[i] = w.bytes()[31 - i];
    return hex(be, 32);
}

// A snapshot of a finished frame: its result, the returned or reverted bytes as hex, gas used,
// memory size and the stack left behind.
struct FrameRun {
    FrameResult result;
    std::string output;
    uint32_t gas = 0;
    int memorySize = 0;
    std::vector<Word> stack;
};

// The defaults give no calldata, a 1000000 gas limit and a non-static frame; FailCase writes {"",
// 1000000, true} to change only isStatic.
struct Options {
    std::string calldata;
    uint32_t gasLimit = 1000000;
    bool isStatic = false;
};

// Each call builds a new environment and context on the given chain, so no warmth, memory or gas
// carries from one run to the next within a test.
FrameRun runCode(MockChain& chain, const std::string& code, const Options& opt = {}) {
    FrameEnvironment env;
    env.gasLimit = opt.gasLimit;
    env.block.number = 7;
    env.block.coinbase = kOther;
    env.stateBlockNumber = 6;
    EVMSimulationContext ctx(&chain, nullptr, &env);
    ctx.origin = ctx.caller = kSender;
    ctx.address = kContract;
    ctx.calldata = bytesOf(opt.calldata);
    // Warming sender and contract here is what makes their accesses cost 100 in the gas table; any
    // other address starts cold.
    ctx.warmAddress(kSender);
    ctx.warmAddress(kContract);
    ctx.code = bytesOf(code);
    ctx.isStatic = opt.isStatic;
    FrameRun run;
    run.result = qevm::runFrame(ctx, false);
    // The output stays empty when the result carries no data pointer; otherwise it is the hex of
    // result.length bytes.
    if (run.result.data) run.output = hex(run.result.data, run.result.length);
    run.gas = ctx.gasUsed;
    run.memorySize = ctx.memory.size();
    // The stack is copied in the order of data(), so FrameRun::stack can be checked after the
    // context is gone.
    for (int i = 0; i < ctx.stack.size(); ++i) run.stack.push_back(ctx.stack.data()[i]);
    return run;
}

// The code must leave one word; the test appends kReturnTop, so the frame returns that word and it
// is compared with expected.
struct ValueCase {
    const char* name;
    std::string code;  // leaves one word on the stack
    std::string expected;
};

class Instructions : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Instructions, ComputeTheExpectedWord) {
    MockChain chain;
    // The four calldata bytes feed the CALLDATALOAD cases: offset 3 reads 0x33 and then zero
    // padding, giving 0x33<<248, and offset 4 is past the end, giving 0.
    FrameRun run = runCode(chain, GetParam().code + kReturnTop, {"0x00112233"});
    ASSERT_TRUE(run.result.failure.ok()) << qevm::statusText(run.result.failure);
    EXPECT_EQ(run.output, GetParam().expected);
}

// kMin has only the sign bit set, so the signed instructions read it as the most negative value,
// and kMax as -1.
const std::string kMax = "7f" + std::string(64, 'f');                      // PUSH32 2^256-1
const std::string kMin = "7f80" + std::string(62, '0');                    // PUSH32 2^255
std::string w(uint64_t v) { return word(Word(v)); }

// Worked cases: mulmod_wide holds because 2^3 ≡ 1 mod 7 gives 2^256 ≡ 2, so 2^256-1 ≡ 1 and its
// square ≡ 1. sdiv_min_by_minus_one pushes -1 and then kMin, so kMin is the dividend and -2^255 /
// -1 wraps back to 2^255. exp_wraps computes 2^256, which is 0 mod 2^256. The lambda names each
// case after its name field, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Words, Instructions,
    ::testing::Values(
        ValueCase{"add_wraps", "6001" + kMax + "01", w(0)},
        ValueCase{"sub_wraps", "60016000" "03", word(Word(-1))},
        ValueCase{"div_by_zero", "6000600704", w(0)},
        ValueCase{"mod_by_zero", "6000600706", w(0)},
        // The division's short paths: 64-bit operands, a wide dividend by a
        // 64-bit power of two, by another 64-bit divisor, and a wide divisor.
        ValueCase{"div_small", "6007" "6064" "04", w(14)},
        ValueCase{"mod_small", "6007" "6064" "06", w(2)},
        ValueCase{"div_wide_by_power_of_two", "6710" + std::string(14, '0') + kMax + "04", word(Word(-1) >> 60)},
        ValueCase{"mod_wide_by_power_of_two", "6710" + std::string(14, '0') + kMax + "06", word((Word(1) << 60) - Word(1))},
        ValueCase{"div_wide_by_64_bits", "6003" + kMax + "04", word(Word(-1) / Word(3))},
        ValueCase{"mod_wide_by_64_bits", "6007" + kMax + "06", word(Word(-1) % Word(7))},
        ValueCase{"div_by_wide_power_of_two", "6801" + std::string(16, '0') + kMax + "04", word(Word(-1) >> 64)},
        ValueCase{"addmod_wide", "6005" + kMax + kMax + "08", word(((Word(-1) % Word(5)) + (Word(-1) % Word(5))) % Word(5))},
        ValueCase{"addmod_zero_modulus", "600060016002" "08", w(0)},
        ValueCase{"mulmod_wide", "6007" + kMax + kMax + "09", w(1)},  // (2^256-1)^2 mod 7
        ValueCase{"mulmod_zero_modulus", "600060036004" "09", w(0)},
        ValueCase{"sdiv_min_by_minus_one", kMax + kMin + "05", word(Word(1) << 255)},
        ValueCase{"smod_sign_of_dividend", "6002" "7f" + std::string(63, 'f') + "9" "07", word(Word(-1))},  // -7 mod 2
        ValueCase{"exp_wraps", "61010060020a", w(0)},
        ValueCase{"signextend_byte0", "60ff60000b", word(Word(-1))},
        ValueCase{"signextend_large_b", "60ff60200b", w(0xff)},
        ValueCase{"slt", kMax + "600112", w(0)},  // 1 < -1 is false
        ValueCase{"sgt", kMax + "600113", w(1)},
        ValueCase{"byte31", "61abcd601f1a", w(0xcd)},
        ValueCase{"byte32", "61abcd60201a", w(0)},
        ValueCase{"shl_256", "6001610100" "1b", w(0)},
        ValueCase{"shr_256", kMax + "610100" "1c", w(0)},
        ValueCase{"sar_256_negative", kMax + "610100" "1d", word(Word(-1))},
        ValueCase{"sar_255", kMin + "60ff" "1d", word(Word(-1))},
        ValueCase{"calldataload_last_byte", "600335", word(Word(0x33) << 248)},
        ValueCase{"calldataload_past_end", "600435", w(0)}),
    [](const auto& info) { return std::string(info.param.name); });

struct GasCase {
    const char* name;
    std::string code;
    uint32_t gas;
};

class GasFigures : public ::testing::TestWithParam<GasCase> {};

// A fresh MockChain per case keeps storage and account warmth from one case out of the next.
TEST_P(GasFigures, ChargeTheScheduledAmount) {
    MockChain chain;
    FrameRun run = runCode(chain, GetParam().code);
    ASSERT_TRUE(run.result.failure.ok()) << qevm::statusText(run.result.failure);
    EXPECT_EQ(run.gas, GetParam().gas);
}

// Worked figures: EXP costs 10 plus 50 per exponent byte, so 2 bytes gives 110 and 32 bytes gives
// 1610. For LOG2, 375 + 2·375 + 8·10 = 1205, plus 3 for one memory word. MSTORE costs 3 plus 3 for
// its first memory word. MCOPY of 64 bytes costs 3 base, 6 for two memory words and 6 for copying
// two words. Cold SLOAD is 2100, then 100 once warm.
INSTANTIATE_TEST_SUITE_P(
    Schedule, GasFigures,
    ::testing::Values(
        GasCase{"mstore_fresh_frame", "6001600052", 3 + 3 + 6},
        GasCase{"mstore8_fresh_frame", "6001600053", 3 + 3 + 6},
        GasCase{"exp_zero_exponent", "600060020a", 3 + 3 + 10},
        GasCase{"exp_two_byte_exponent", "61010060020a", 3 + 3 + 110},
        GasCase{"exp_32_byte_exponent", kMin + "60020a", 3 + 3 + 1610},
        GasCase{"log2_of_10_bytes", "60026001600a6000a2", 4 * 3 + 1205 + 3},
        GasCase{"balance_of_sender", "731000000000000000000000000000000000000001" "31", 3 + 100},
        GasCase{"balance_cold_then_warm", "733000000000000000000000000000000000000004" "31" "50"
                                          "733000000000000000000000000000000000000004" "31",
                3 + 2600 + 2 + 3 + 100},
        GasCase{"sload_miss_then_hit", "600154" "50" "600154", 3 + 2100 + 2 + 3 + 100},
        GasCase{"sstore_then_sload_hit", "6005600155" "600154", 3 + 3 + 100 + 3 + 100},
        GasCase{"keccak_no_word_charge", "6040600020", 3 + 3 + 30 + 6},
        GasCase{"mcopy_words", "6040600060005e", 3 * 3 + 3 + 6 + 6},  // 64 bytes into fresh memory
        GasCase{"return_zero_bytes_far", "60006103e8f3", 3 + 3 + (3 * 32 + 32 * 32 / 512)},
        GasCase{"extcodesize_cold", "733000000000000000000000000000000000000004" "3b", 3 + 100 + 2500},
        GasCase{"jumpi_not_taken", "6000606357" "00", 3 + 3 + 10}),
    [](const auto& info) { return std::string(info.param.name); });

// options defaults to a plain frame; only the static and low-gas cases set it.
struct FailCase {
    const char* name;
    std::string code;
    const char* message;
    Options options = {};
};

class Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failures, EndTheFrameWithTheirMessage) {
    MockChain chain;
    FrameRun run = runCode(chain, GetParam().code, GetParam().options);
    EXPECT_FALSE(run.result.failure.ok());
    // statusText is checked for null first, because EXPECT_STREQ on a null text would not show the
    // message that was expected.
    ASSERT_NE(qevm::statusText(run.result.failure), nullptr);
    EXPECT_STREQ(qevm::statusText(run.result.failure), GetParam().message);
}

// memory_past_limit writes one byte at 0x16a062 = 1482850, past the 1482849-byte cap shown in
// MemoryLimitBoundaryAndExactSize. out_of_gas_between_steps loops JUMPDEST, PUSH1 0, JUMP back to
// 0 until its 100 gas runs out. return_range_too_far asks for one byte at offset 16777216.
INSTANTIATE_TEST_SUITE_P(
    Messages, Failures,
    ::testing::Values(
        FailCase{"add_one_item", "600101", "Stack Underflow"},
        FailCase{"dup1_empty", "80", "Stack Underflow"},
        FailCase{"swap1_one_item", "600190", "Stack Underflow"},
        FailCase{"log0_one_item", "6000a0", "Stack Underflow"},
        FailCase{"jump_not_jumpdest", "600556", "Invalid jump"},
        FailCase{"jump_past_code", "60ff56", "Invalid jump"},
        FailCase{"undefined_opcode", "0c", "Invalid opcode"},
        FailCase{"extcodehash", "3f", "Not implemented: EXTCODEHASH (0x3F)"},
        FailCase{"blockhash", "40", "Not implemented: BLOCKHASH (0x40)"},
        FailCase{"blobhash", "49", "Not implemented: BLOBHASH (0x49)"},
        FailCase{"blobbasefee", "4a", "Not implemented: BLOBBASEFEE (0x4A)"},
        FailCase{"create", "f0", "Not implemented: CREATE (0xF0)"},
        FailCase{"create2", "f5", "Not implemented: CREATE2 (0xF5)"},
        FailCase{"selfdestruct", "ff", "Not implemented: SELFDESTRUCT (0xFF)"},
        FailCase{"sstore_static", "6001600155", "State change in STATICCALL", {"", 1000000, true}},
        FailCase{"tstore_static", "600160015d", "State change in STATICCALL", {"", 1000000, true}},
        FailCase{"revert", "60006000fd", "Reverted"},
        FailCase{"invalid", "fe", "Reverted"},
        FailCase{"out_of_gas_between_steps", "5b600056", "Out of gas", {"", 100, false}},
        FailCase{"memory_past_limit", "60016216a06253", "Out of gas"},
        FailCase{"return_range_too_far", "600163" "01000000" "f3", "Out of gas"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Each PUSH0 costs 2, so 1024 of them fill the stack for 2048 gas; a 1025th push fails and adds
// nothing.
TEST(Interpreter, StackOverflowAtTheEthereumLimit) {
    MockChain chain;
    std::string code;
    for (int i = 0; i < 1024; ++i) code += "5f";
    FrameRun ok = runCode(chain, code);
    EXPECT_TRUE(ok.result.failure.ok());
    EXPECT_EQ(ok.stack.size(), 1024u);
    FrameRun over = runCode(chain, code + "5f");
    EXPECT_FALSE(over.result.failure.ok());
    EXPECT_STREQ(qevm::statusText(over.result.failure), "Stack Overflow");
    EXPECT_EQ(over.gas, 1024u * 2);  // the refused push costs nothing
}

// INVALID (0xfe) uses the whole 5000 limit. The unimplemented EXTCODEHASH and the undefined 0xef
// charge only the 3 of the PUSH1 before them. A bad JUMP keeps its 8 on top of the push.
TEST(Interpreter, ConsumptionOfFailures) {
    MockChain chain;
    FrameRun invalid = runCode(chain, "6001fe", {"", 5000});
    EXPECT_EQ(invalid.gas, 5000u);
    EXPECT_EQ(invalid.output, "0x");
    FrameRun notImplemented = runCode(chain, "60013f");
    EXPECT_EQ(notImplemented.gas, 3u);
    FrameRun undefinedOp = runCode(chain, "6001ef");
    EXPECT_EQ(undefinedOp.gas, 3u);
    FrameRun staticStore = runCode(chain, "6001600155", {"", 100000, true});
    EXPECT_EQ(staticStore.gas, 3u + 3 + 100);  // the 100 stays
    FrameRun badJump = runCode(chain, "600556");
    EXPECT_EQ(badJump.gas, 3u + 8);
}

TEST(Interpreter, MemoryLimitBoundaryAndExactSize) {
    MockChain chain;
    // MSTORE8 ending exactly at 1482849 bytes succeeds; one byte further fails
    // without charging for memory.
    FrameRun edge = runCode(chain, "60016216a06053" "59" + kReturnTop, {"", 20000000});
    ASSERT_TRUE(edge.result.failure.ok()) << qevm::statusText(edge.result.failure);
    EXPECT_EQ(edge.memorySize, 1482849);
    // 0x16a061 would end at 1482850: the frame fails while charging only the two pushes and
    // MSTORE8's base 3.
    FrameRun past = runCode(chain, "60016216a06153", {"", 20000000});
    EXPECT_STREQ(qevm::statusText(past.result.failure), "Out of gas");
    EXPECT_EQ(past.gas, 3u + 3 + 3);
    FrameRun msize = runCode(chain, "6001600053" "59" + kReturnTop);
    EXPECT_EQ(msize.output, w(1));  // unrounded
    FrameRun ret = runCode(chain, "60006103e8f3");
    EXPECT_TRUE(ret.result.failure.ok());
    // Memory is exactly 1000 bytes, not rounded to 1024, even though gas was charged for 32 words.
    EXPECT_EQ(ret.memorySize, 1000);
}

TEST(Interpreter, ControlFlowEdges) {
    MockChain chain;
    // PUSH2 with only one data byte present reads the missing byte as zero, giving 0x0100.
    FrameRun pushPastEnd = runCode(chain, "6101");
    ASSERT_TRUE(pushPastEnd.result.failure.ok());
    ASSERT_EQ(pushPastEnd.stack.size(), 1u);
    EXPECT_EQ(pushPastEnd.stack[0], Word(0x0100));
    FrameRun intoPushData = runCode(chain, "600456605b00");
    EXPECT_TRUE(intoPushData.result.failure.ok()) << qevm::statusText(intoPushData.result.failure);
    // JUMPI with a zero condition falls through to PUSH1 10, so the frame returns 10 rather than
    // failing on the target 0x63.
    FrameRun zeroCondition = runCode(chain, "6000606357" "600a" + kReturnTop);
    EXPECT_EQ(zeroCondition.output, w(10));
    // Gas used up exactly: the next instruction (STOP) is never reached.
    FrameRun exact = runCode(chain, "600000", {"", 3});
    EXPECT_STREQ(qevm::statusText(exact.result.failure), "Out of gas");
    FrameRun gas = runCode(chain, "5a" + kReturnTop, {"", 1000});
    // GAS reports the limit after its own cost of 2 is paid: 1000 - 2.
    EXPECT_EQ(gas.output, w(1000 - 2));
}

TEST(Interpreter, CopiesAndReverts) {
    MockChain chain;
    // CALLDATACOPY from an offset of 2^64 or more fills zeros.
    FrameRun far = runCode(chain, "600568010000000000000000600037" "600051" + kReturnTop,
                      {"0xffffffffffffffff"});
    EXPECT_EQ(far.output, w(0));
    // Copying 8 bytes from 2 bytes of calldata pads with zeros, so the loaded word is 0xaabb in
    // its top two bytes.
    FrameRun partial = runCode(chain, "6008600060003760" "0051" + kReturnTop, {"0xaabb"});
    EXPECT_EQ(partial.output, word(Word(0xaabb) << 240));
    FrameRun echo = runCode(chain, "60016136b1fd");  // REVERT(offset 14001, size 1)
    EXPECT_STREQ(qevm::statusText(echo.result.failure), "Reverted");
    EXPECT_EQ(echo.output, w(14001) + w(1).substr(2));
    // 0xabcd stored at 0 sits in bytes 30 and 31, so REVERT with offset 0x1e and size 2 returns
    // exactly those bytes.
    FrameRun revertData = runCode(chain, "61abcd6000526002601efd");
    EXPECT_EQ(revertData.output, "0xabcd");
    // Output longer than 65535 bytes is returned whole.
    FrameRun big = runCode(chain, "620111706000f3", {"", 30000000});
    ASSERT_TRUE(big.result.failure.ok());
    EXPECT_EQ(big.result.length, 70000u);
}

TEST(Interpreter, DelegationDesignatorRunsTheDelegatesCode) {
    MockChain chain;
    chain.setCode(kOther, bytesOf("602a" + kReturnTop));
    // Code made of ef0100 and a 20-byte address makes the frame run kOther's code, which pushes
    // 0x2a and returns it.
    FrameRun run = runCode(chain, "ef0100" "3000000000000000000000000000000000000003");
    ASSERT_TRUE(run.result.failure.ok());
    EXPECT_EQ(run.output, w(42));
    EXPECT_GE(run.gas, 2500u);  // the delegate was a cold account
}

// charge clamps at the largest uint64: starting 255 below it, adding 0x1000 would wrap, and a
// further charge leaves the value there.
TEST(Interpreter, GasCounterSaturates) {
    MockChain chain;
    FrameEnvironment env;
    EVMSimulationContext ctx(&chain, nullptr, &env);
    ctx.gasUsed = ~uint64_t(0) - 0xFF;
    ctx.charge(0x1000);
    EXPECT_EQ(ctx.gasUsed, ~uint64_t(0));
    ctx.charge(1);
    EXPECT_EQ(ctx.gasUsed, ~uint64_t(0));
}

// For each of the 256 opcodes, seventeen PUSH1 0 give enough operands for the deepest stack user,
// so a defined opcode must never fail with underflow.
TEST(InstructionTable, EveryOpcodeIsDefinedOnceOrFailsAsInvalid) {
    int defined = 0;
    for (int op = 0; op < 256; ++op) {
        const qevm::InstructionTraits& t = qevm::kInstructions[op];
        MockChain chain;
        // Enough stack for any instruction, then the opcode itself (PUSH data
        // past the end reads as zeros).
        std::string code;
        for (int i = 0; i < 17; ++i) code += "6000";
        code += hex(reinterpret_cast<const unsigned char*>(&op), 1).substr(2);
        const FrameRun run = runCode(chain, code);
        const char* text = qevm::statusText(run.result.failure);
        const std::string message = text ? text : "";
        if (!t.defined()) {
            EXPECT_EQ(message, "Invalid opcode") << std::hex << op;
            continue;
        }
        ++defined;
        EXPECT_TRUE(t.name && *t.name) << std::hex << op;
        EXPECT_GE(t.pops, 0);
        EXPECT_LE(t.pushes, 17);  // DUP16 puts back its 16 and one more
        EXPECT_NE(message, "Invalid opcode") << t.name;
        EXPECT_NE(message, "Stack Underflow") << t.name;
        // An unimplemented instruction's text must name the table entry as "NAME (0x", tying the
        // message to kInstructions.
        if (message.rfind("Not implemented: ", 0) == 0) {
            EXPECT_NE(message.find(std::string(t.name) + " (0x"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(defined, 149);  // Cancun's instructions, this engine's seven unimplemented ones included
    EXPECT_STREQ(qevm::kInstructions[0x01].name, "ADD");
    EXPECT_EQ(qevm::kInstructions[0x01].baseGas, qevm::gas::kVeryLow);
    EXPECT_STREQ(qevm::notImplementedText(0xF0), "Not implemented: CREATE (0xF0)");
}

// Records carry a status as its number (pickles included, and Python's
// Status enum has the same values): the numbers must not move, and every
// status a record can hold has a text.
TEST(Status, NumbersArePinnedAndRecordStatusesHaveTexts) {
    using qevm::Status;
    const std::pair<Status, int> pinned[] = {
        {Status::Success, 0},           {Status::Reverted, 4},         {Status::OutOfGas, 5},
        {Status::InvalidOpcode, 6},     {Status::StackUnderflow, 7},   {Status::StackOverflow, 8},
        {Status::InvalidJump, 9},       {Status::StaticChange, 10},    {Status::NotImplemented, 11},
        {Status::ReturnDataOutOfBounds, 12}, {Status::InsufficientBalance, 13}, {Status::CodeTooLarge, 14},
        {Status::CodeStartsWithEF, 15}, {Status::InitCodeTooLarge, 16}, {Status::AddressCollision, 17},
        {Status::UnknownPrecompile, 18}, {Status::PrecompileFailed, 19}, {Status::Refused, 20}};
    for (const auto& [status, number] : pinned) EXPECT_EQ(int(status), number);
    EXPECT_EQ(qevm::statusText(qevm::Failure{}), nullptr);
    EXPECT_TRUE(qevm::Failure{}.ok());
    // Each status from 1 to kLastStatus is built with opcode 0xF0 and must not be ok; only
    // statuses for which isRecordStatus holds are required to have a text.
    for (int s = 1; s <= int(qevm::kLastStatus); ++s) {
        const qevm::Failure f = qevm::failure(Status(s), 0xF0);
        EXPECT_FALSE(f.ok());
        if (qevm::isRecordStatus(Status(s))) {
            EXPECT_NE(qevm::statusText(f), nullptr) << s;
        }
    }
    // Shows how each kind of text is built: NotImplemented adds the opcode's name and hex, a
    // precompile failure keeps its text, and a refusal gets an "Invalid transaction: " prefix.
    EXPECT_STREQ(qevm::statusText(qevm::failure(Status::NotImplemented, 0xF0)), "Not implemented: CREATE (0xF0)");
    EXPECT_STREQ(qevm::statusText(qevm::precompileFailure("Invalid point")), "Invalid point");
    EXPECT_STREQ(qevm::statusText(qevm::refusal("nonce too low")), "Invalid transaction: nonce too low");
}

// The per-thread code cache must never hand one code's analysis to another.
// The two programs have the same length and differ only in where JUMPDEST
// stands; every run builds (and frees) a fresh code buffer, so addresses
// recur, and there are more runs than the cache keeps entries.
TEST(CodeCache, SameLengthCodesKeepTheirOwnJumpDestinations) {
    // In lands, PUSH1 4 and JUMP reach the JUMPDEST at 4, then push 0xaa and return it. In misses,
    // byte 4 is STOP, so the same jump is invalid.
    const std::string lands = "600456" "00" "5b" "60aa" + kReturnTop;   // JUMPDEST at 4
    const std::string misses = "600456" "5b" "00" "60aa" + kReturnTop;  // JUMPDEST at 3, STOP at 4
    for (int i = 0; i < 1200; ++i) {
        MockChain chain;
        // Two landing runs for each missing one interleave the programs, so a stale jump analysis
        // from one would surface as a wrong result on the other.
        const bool land = i % 3 != 0;
        const FrameRun run = runCode(chain, land ? lands : misses);
        const char* text = qevm::statusText(run.result.failure);
        const std::string message = text ? text : "";
        if (land) {
            ASSERT_EQ(message, "") << "run " << i;
            ASSERT_EQ(run.output, word(Word(0xaa))) << "run " << i;
        } else {
            ASSERT_EQ(message, "Invalid jump") << "run " << i;
        }
    }
}
