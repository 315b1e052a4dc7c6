/*
 * Declares the X-macro instruction table and what is built from it: the Opcode enum, per-opcode
 * traits and the base gas tables. Each consumer defines an X that takes the seven row fields,
 * expands QEVM_INSTRUCTIONS with it and keeps the fields it needs, so adding a row updates every
 * derived table at once. baseGasOf turns the two gas columns into one 256-entry table per Rules
 * value. The own column is used directly; for Ethereum the Cancun column is pared back to Frontier
 * and then rebuilt fork by fork. Opcodes with no row stay gas::kUndefined in every table.
 */
#pragma once
// The instruction table: every defined opcode with its name, stack inputs
// and outputs, base gas per rule set and handler. The stack check, the
// dispatch, the names in messages, the Opcode enum and the base gas all come
// from this one list.
//
// X(opcode, NAME, pops, pushes, base gas under the engine's own rules,
//   base gas under Cancun's (both qevm::gas::NAME, kUndefined where the
//   rules have no such instruction), handler). Each fork's changes are
//   listed in baseGasOf below, from Frontier on.
#include <array>
#include <cstdint>

#include "evm/gas_schedule.h"
#include "evm/revision.h"

// One handler can serve several rows: opCopy serves the four copy instructions, opCall the four
// calls and opCreate both creations, so those handlers get the opcode byte, as opCreate compares
// it with +Opcode::CREATE2. PUSH, DUP, SWAP and LOG handlers are templates on their count. SSTORE
// has kZero in Cancun's column because sstoreEthereum returns its whole price, read included.
// EXTCODEHASH, BLOCKHASH, BLOBHASH and BLOBBASEFEE cost kZero under the own rules because their
// handlers return NotImplemented there.
#define QEVM_INSTRUCTIONS(X)                               \
    X(0x00, STOP, 0, 0, kZero, kZero, opStop)                     \
    X(0x01, ADD, 2, 1, kVeryLow, kVeryLow, opAdd)                    \
    X(0x02, MUL, 2, 1, kLow, kLow, opMul)                        \
    X(0x03, SUB, 2, 1, kVeryLow, kVeryLow, opSub)                    \
    X(0x04, DIV, 2, 1, kLow, kLow, opDiv)                        \
    X(0x05, SDIV, 2, 1, kLow, kLow, opSdiv)                      \
    X(0x06, MOD, 2, 1, kLow, kLow, opMod)                        \
    X(0x07, SMOD, 2, 1, kLow, kLow, opSmod)                      \
    X(0x08, ADDMOD, 3, 1, kMid, kMid, opAddmod)                  \
    X(0x09, MULMOD, 3, 1, kMid, kMid, opMulmod)                  \
    X(0x0A, EXP, 2, 1, kHigh, kHigh, opExp)                       \
    X(0x0B, SIGNEXTEND, 2, 1, kLow, kLow, opSignextend)          \
    X(0x10, LT, 2, 1, kVeryLow, kVeryLow, opLt)                      \
    X(0x11, GT, 2, 1, kVeryLow, kVeryLow, opGt)                      \
    X(0x12, SLT, 2, 1, kVeryLow, kVeryLow, opSlt)                    \
    X(0x13, SGT, 2, 1, kVeryLow, kVeryLow, opSgt)                    \
    X(0x14, EQ, 2, 1, kVeryLow, kVeryLow, opEq)                      \
    X(0x15, ISZERO, 1, 1, kVeryLow, kVeryLow, opIszero)              \
    X(0x16, AND, 2, 1, kVeryLow, kVeryLow, opAnd)                    \
    X(0x17, OR, 2, 1, kVeryLow, kVeryLow, opOr)                      \
    X(0x18, XOR, 2, 1, kVeryLow, kVeryLow, opXor)                    \
    X(0x19, NOT, 1, 1, kVeryLow, kVeryLow, opNot)                    \
    X(0x1A, BYTE, 2, 1, kVeryLow, kVeryLow, opByte)                  \
    X(0x1B, SHL, 2, 1, kVeryLow, kVeryLow, opShl)                    \
    X(0x1C, SHR, 2, 1, kVeryLow, kVeryLow, opShr)                    \
    X(0x1D, SAR, 2, 1, kVeryLow, kVeryLow, opSar)                    \
    X(0x1E, CLZ, 1, 1, kUndefined, kUndefined, opClz)               \
    X(0x20, KECCAK256, 2, 1, kKeccak, kKeccak, opKeccak256)         \
    X(0x30, ADDRESS, 0, 1, kBase, kBase, opAddress)               \
    X(0x31, BALANCE, 1, 1, kWarmAccess, kWarmAccess, opBalance)         \
    X(0x32, ORIGIN, 0, 1, kBase, kBase, opOrigin)                 \
    X(0x33, CALLER, 0, 1, kBase, kBase, opCaller)                 \
    X(0x34, CALLVALUE, 0, 1, kBase, kBase, opCallvalue)           \
    X(0x35, CALLDATALOAD, 1, 1, kVeryLow, kVeryLow, opCalldataload)  \
    X(0x36, CALLDATASIZE, 0, 1, kBase, kBase, opCalldatasize)     \
    X(0x37, CALLDATACOPY, 3, 0, kVeryLow, kVeryLow, opCopy)          \
    X(0x38, CODESIZE, 0, 1, kBase, kBase, opCodesize)             \
    X(0x39, CODECOPY, 3, 0, kVeryLow, kVeryLow, opCopy)              \
    X(0x3A, GASPRICE, 0, 1, kBase, kBase, opGasprice)             \
    X(0x3B, EXTCODESIZE, 1, 1, kWarmAccess, kWarmAccess, opExtcodesize) \
    X(0x3C, EXTCODECOPY, 4, 0, kWarmAccess, kWarmAccess, opCopy)        \
    X(0x3D, RETURNDATASIZE, 0, 1, kBase, kBase, opReturndatasize) \
    X(0x3E, RETURNDATACOPY, 3, 0, kVeryLow, kVeryLow, opCopy)        \
    X(0x3F, EXTCODEHASH, 1, 1, kZero, kWarmAccess, opExtcodehash)    \
    X(0x40, BLOCKHASH, 1, 1, kZero, kBlockhash, opBlockhash)      \
    X(0x41, COINBASE, 0, 1, kBase, kBase, opCoinbase)             \
    X(0x42, TIMESTAMP, 0, 1, kBase, kBase, opTimestamp)           \
    X(0x43, NUMBER, 0, 1, kBase, kBase, opNumber)                 \
    X(0x44, PREVRANDAO, 0, 1, kBase, kBase, opPrevrandao)         \
    X(0x45, GASLIMIT, 0, 1, kBase, kBase, opGaslimit)             \
    X(0x46, CHAINID, 0, 1, kBase, kBase, opChainid)               \
    X(0x47, SELFBALANCE, 0, 1, kLow, kLow, opSelfbalance)        \
    X(0x48, BASEFEE, 0, 1, kBase, kBase, opBasefee)               \
    X(0x49, BLOBHASH, 1, 1, kZero, kVeryLow, opBlobhash)       \
    X(0x4A, BLOBBASEFEE, 0, 1, kZero, kBase, opBlobbasefee)    \
    X(0x50, POP, 1, 0, kBase, kBase, opPop)                       \
    X(0x51, MLOAD, 1, 1, kVeryLow, kVeryLow, opMload)                \
    X(0x52, MSTORE, 2, 0, kVeryLow, kVeryLow, opMstore)              \
    X(0x53, MSTORE8, 2, 0, kVeryLow, kVeryLow, opMstore8)            \
    X(0x54, SLOAD, 1, 1, kWarmAccess, kWarmAccess, opSload)             \
    X(0x55, SSTORE, 2, 0, kWarmAccess, kZero, opSstore)           \
    X(0x56, JUMP, 1, 0, kMid, kMid, opJump)                      \
    X(0x57, JUMPI, 2, 0, kHigh, kHigh, opJumpi)                   \
    X(0x58, PC, 0, 1, kBase, kBase, opPc)                         \
    X(0x59, MSIZE, 0, 1, kBase, kBase, opMsize)                   \
    X(0x5A, GAS, 0, 1, kBase, kBase, opGas)                       \
    X(0x5B, JUMPDEST, 0, 0, kJumpdest, kJumpdest, opJumpdest)         \
    X(0x5C, TLOAD, 1, 1, kWarmAccess, kWarmAccess, opTload)             \
    X(0x5D, TSTORE, 2, 0, kWarmAccess, kWarmAccess, opTstore)           \
    X(0x5E, MCOPY, 3, 0, kVeryLow, kVeryLow, opMcopy)                \
    X(0x5F, PUSH0, 0, 1, kBase, kBase, opPush0)                   \
    QEVM_PUSHES(X)                                         \
    QEVM_DUPS(X)                                           \
    QEVM_SWAPS(X)                                          \
    X(0xA0, LOG0, 2, 0, kZero, kZero, opLog<0>)                   \
    X(0xA1, LOG1, 3, 0, kZero, kZero, opLog<1>)                   \
    X(0xA2, LOG2, 4, 0, kZero, kZero, opLog<2>)                   \
    X(0xA3, LOG3, 5, 0, kZero, kZero, opLog<3>)                   \
    X(0xA4, LOG4, 6, 0, kZero, kZero, opLog<4>)                   \
    X(0xF0, CREATE, 3, 1, kZero, kZero, opCreate)                 \
    X(0xF1, CALL, 7, 1, kWarmAccess, kWarmAccess, opCall)               \
    X(0xF2, CALLCODE, 7, 1, kWarmAccess, kWarmAccess, opCall)           \
    X(0xF3, RETURN, 2, 0, kZero, kZero, opReturn)                 \
    X(0xF4, DELEGATECALL, 6, 1, kWarmAccess, kWarmAccess, opCall)       \
    X(0xF5, CREATE2, 4, 1, kZero, kZero, opCreate)                \
    X(0xFA, STATICCALL, 6, 1, kWarmAccess, kWarmAccess, opCall)         \
    X(0xFD, REVERT, 2, 0, kZero, kZero, opRevert)                 \
    X(0xFE, INVALID, 0, 0, kZero, kZero, opInvalid)               \
    X(0xFF, SELFDESTRUCT, 1, 0, kZero, kZero, opSelfdestruct)

// Under the engine's own rules some instructions fail "Not implemented"
// whatever the stack holds (CREATE, CREATE2 and SELFDESTRUCT only with
// contract creation off): their handlers check the stack themselves there.
#define QEVM_OWN_RULES_UNCHECKED(op) \
    ((op) == 0x3F || (op) == 0x40 || (op) == 0x49 || (op) == 0x4A || (op) == 0xF0 || (op) == 0xF5 || (op) == 0xFF)

// Defining this after QEVM_INSTRUCTIONS works because a macro body is expanded only where it is
// used, and the first use, in Opcode, comes after all three. PUSHn takes nothing and pushes one
// word, and its handler is instantiated with n.
#define QEVM_PUSHES(X)                                                                                         \
    X(0x60, PUSH1, 0, 1, kVeryLow, kVeryLow, opPush<1>) X(0x61, PUSH2, 0, 1, kVeryLow, kVeryLow, opPush<2>)                        \
    X(0x62, PUSH3, 0, 1, kVeryLow, kVeryLow, opPush<3>) X(0x63, PUSH4, 0, 1, kVeryLow, kVeryLow, opPush<4>)                        \
    X(0x64, PUSH5, 0, 1, kVeryLow, kVeryLow, opPush<5>) X(0x65, PUSH6, 0, 1, kVeryLow, kVeryLow, opPush<6>)                        \
    X(0x66, PUSH7, 0, 1, kVeryLow, kVeryLow, opPush<7>) X(0x67, PUSH8, 0, 1, kVeryLow, kVeryLow, opPush<8>)                        \
    X(0x68, PUSH9, 0, 1, kVeryLow, kVeryLow, opPush<9>) X(0x69, PUSH10, 0, 1, kVeryLow, kVeryLow, opPush<10>)                      \
    X(0x6A, PUSH11, 0, 1, kVeryLow, kVeryLow, opPush<11>) X(0x6B, PUSH12, 0, 1, kVeryLow, kVeryLow, opPush<12>)                    \
    X(0x6C, PUSH13, 0, 1, kVeryLow, kVeryLow, opPush<13>) X(0x6D, PUSH14, 0, 1, kVeryLow, kVeryLow, opPush<14>)                    \
    X(0x6E, PUSH15, 0, 1, kVeryLow, kVeryLow, opPush<15>) X(0x6F, PUSH16, 0, 1, kVeryLow, kVeryLow, opPush<16>)                    \
    X(0x70, PUSH17, 0, 1, kVeryLow, kVeryLow, opPush<17>) X(0x71, PUSH18, 0, 1, kVeryLow, kVeryLow, opPush<18>)                    \
    X(0x72, PUSH19, 0, 1, kVeryLow, kVeryLow, opPush<19>) X(0x73, PUSH20, 0, 1, kVeryLow, kVeryLow, opPush<20>)                    \
    X(0x74, PUSH21, 0, 1, kVeryLow, kVeryLow, opPush<21>) X(0x75, PUSH22, 0, 1, kVeryLow, kVeryLow, opPush<22>)                    \
    X(0x76, PUSH23, 0, 1, kVeryLow, kVeryLow, opPush<23>) X(0x77, PUSH24, 0, 1, kVeryLow, kVeryLow, opPush<24>)                    \
    X(0x78, PUSH25, 0, 1, kVeryLow, kVeryLow, opPush<25>) X(0x79, PUSH26, 0, 1, kVeryLow, kVeryLow, opPush<26>)                    \
    X(0x7A, PUSH27, 0, 1, kVeryLow, kVeryLow, opPush<27>) X(0x7B, PUSH28, 0, 1, kVeryLow, kVeryLow, opPush<28>)                    \
    X(0x7C, PUSH29, 0, 1, kVeryLow, kVeryLow, opPush<29>) X(0x7D, PUSH30, 0, 1, kVeryLow, kVeryLow, opPush<30>)                    \
    X(0x7E, PUSH31, 0, 1, kVeryLow, kVeryLow, opPush<31>) X(0x7F, PUSH32, 0, 1, kVeryLow, kVeryLow, opPush<32>)

// For DUPn, pops is the depth the instruction reads and pushes is the depth after it, not a net
// change. DUP16 needs 16 items and leaves 17, so the stack grows by one.
#define QEVM_DUPS(X)                                                                                           \
    X(0x80, DUP1, 1, 2, kVeryLow, kVeryLow, opDup<1>) X(0x81, DUP2, 2, 3, kVeryLow, kVeryLow, opDup<2>)                            \
    X(0x82, DUP3, 3, 4, kVeryLow, kVeryLow, opDup<3>) X(0x83, DUP4, 4, 5, kVeryLow, kVeryLow, opDup<4>)                            \
    X(0x84, DUP5, 5, 6, kVeryLow, kVeryLow, opDup<5>) X(0x85, DUP6, 6, 7, kVeryLow, kVeryLow, opDup<6>)                            \
    X(0x86, DUP7, 7, 8, kVeryLow, kVeryLow, opDup<7>) X(0x87, DUP8, 8, 9, kVeryLow, kVeryLow, opDup<8>)                            \
    X(0x88, DUP9, 9, 10, kVeryLow, kVeryLow, opDup<9>) X(0x89, DUP10, 10, 11, kVeryLow, kVeryLow, opDup<10>)                       \
    X(0x8A, DUP11, 11, 12, kVeryLow, kVeryLow, opDup<11>) X(0x8B, DUP12, 12, 13, kVeryLow, kVeryLow, opDup<12>)                    \
    X(0x8C, DUP13, 13, 14, kVeryLow, kVeryLow, opDup<13>) X(0x8D, DUP14, 14, 15, kVeryLow, kVeryLow, opDup<14>)                    \
    X(0x8E, DUP15, 15, 16, kVeryLow, kVeryLow, opDup<15>) X(0x8F, DUP16, 16, 17, kVeryLow, kVeryLow, opDup<16>)

// SWAPn reaches n + 1 items and leaves the count unchanged, so both columns are n + 1: SWAP16
// needs 17 items.
#define QEVM_SWAPS(X)                                                                                          \
    X(0x90, SWAP1, 2, 2, kVeryLow, kVeryLow, opSwap<1>) X(0x91, SWAP2, 3, 3, kVeryLow, kVeryLow, opSwap<2>)                        \
    X(0x92, SWAP3, 4, 4, kVeryLow, kVeryLow, opSwap<3>) X(0x93, SWAP4, 5, 5, kVeryLow, kVeryLow, opSwap<4>)                        \
    X(0x94, SWAP5, 6, 6, kVeryLow, kVeryLow, opSwap<5>) X(0x95, SWAP6, 7, 7, kVeryLow, kVeryLow, opSwap<6>)                        \
    X(0x96, SWAP7, 8, 8, kVeryLow, kVeryLow, opSwap<7>) X(0x97, SWAP8, 9, 9, kVeryLow, kVeryLow, opSwap<8>)                        \
    X(0x98, SWAP9, 10, 10, kVeryLow, kVeryLow, opSwap<9>) X(0x99, SWAP10, 11, 11, kVeryLow, kVeryLow, opSwap<10>)                  \
    X(0x9A, SWAP11, 12, 12, kVeryLow, kVeryLow, opSwap<11>) X(0x9B, SWAP12, 13, 13, kVeryLow, kVeryLow, opSwap<12>)                \
    X(0x9C, SWAP13, 14, 14, kVeryLow, kVeryLow, opSwap<13>) X(0x9D, SWAP14, 15, 15, kVeryLow, kVeryLow, opSwap<14>)                \
    X(0x9E, SWAP15, 16, 16, kVeryLow, kVeryLow, opSwap<15>) X(0x9F, SWAP16, 17, 17, kVeryLow, kVeryLow, opSwap<16>)

namespace qevm {

// Each row's name becomes an enumerator whose value is the opcode byte, so Opcode::CALL is 0xF1
// and bytes without a row have no enumerator.
enum class Opcode : uint8_t {
#define QEVM_OPCODE(code, NAME, pops, pushes, ownGas, ethGas, handler) NAME = code,
    QEVM_INSTRUCTIONS(QEVM_OPCODE)
#undef QEVM_OPCODE
};
// Unary plus turns an Opcode into its byte for comparison with the raw opcode a handler receives,
// as in op == +Opcode::CREATE.
constexpr uint8_t operator+(Opcode op) { return uint8_t(op); }

// What the table says about one opcode.
struct InstructionTraits {
    // The name doubles as the defined flag: defined() tests it, so any filled entry must carry a
    // name.
    const char* name = nullptr;  // null: undefined
    int8_t pops = 0;
    int8_t pushes = 0;
    // Ethereum's rule sets take their prices from baseGasOf instead of this field.
    uint32_t baseGas = 0;  // under the engine's own rules
    // Stack depths at which the instruction may run: [low, low + span];
    // an undefined opcode runs at none.
    uint16_t low = 0xFFFF;
    uint16_t span = 0;
    bool defined() const { return name != nullptr; }
};

// There is one entry per byte value, indexed by the opcode byte. It is bound as a reference to a
// 256-element array, so the size is part of the type.
extern const InstructionTraits (&kInstructions)[256];

// Each opcode's base gas under a rule set; gas::kUndefined where it has no
// such instruction. As evmone lays out its traits: each fork starts from
// the one before and lists what it changed.
using BaseGasTable = std::array<uint32_t, 256>;
// This is constexpr, so the table for a fixed Rules value can be built at compile time; each Rules
// value gets a whole table, not a list of changes.
constexpr BaseGasTable baseGasOf(Rules r) {
    BaseGasTable t{};
    // The own rules use the table's own column as is, with no fork steps.
    if (r == Rules::Own) {
#define QEVM_OWN_GAS(code, NAME, pops, pushes, ownGas, ethGas, handler) t[code] = gas::ownGas;
        // Everything is filled with kUndefined first, because the expansion below writes only the
        // rows; bytes without a row stay undefined.
        for (auto& g : t) g = gas::kUndefined;
        QEVM_INSTRUCTIONS(QEVM_OWN_GAS)
#undef QEVM_OWN_GAS
        return t;
    }
    // The Cancun column is built the same way. Each Ethereum fork step copies from it when the
    // step adds an instruction at Cancun's price.
    BaseGasTable cancun{};
    for (auto& g : cancun) g = gas::kUndefined;
#define QEVM_CANCUN_GAS(code, NAME, pops, pushes, ownGas, ethGas, handler) cancun[code] = gas::ethGas;
    QEVM_INSTRUCTIONS(QEVM_CANCUN_GAS)
#undef QEVM_CANCUN_GAS
    // Frontier: the table's instructions but those that came later, with
    // its prices for state access.
    t = cancun;
    // Frontier lacks these 20 instructions. Each is first given a price again by one later fork
    // step, so adding an instruction to a fork means naming it both here and in that fork's step.
    for (int op : {0x1B, 0x1C, 0x1D, 0x1E, 0x3D, 0x3E, 0x3F, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x5C, 0x5D, 0x5E, 0x5F,
                   0xF4, 0xF5, 0xFA, 0xFD})
        t[op] = gas::kUndefined;
    namespace eth = gas::eth;
    // Frontier's state-access prices replace the warm-access base that Cancun's column holds for
    // BALANCE, EXTCODESIZE, EXTCODECOPY, SLOAD, CALL and CALLCODE.
    t[0x31] = eth::kBalanceFrontier;
    t[0x3B] = t[0x3C] = eth::kExtcodeFrontier;
    t[0x54] = eth::kSloadFrontier;
    t[0xF1] = t[0xF2] = eth::kCallFrontier;
    // Homestead: DELEGATECALL (EIP-7).
    if (r >= Rules::Homestead) t[0xF4] = eth::kCallFrontier;
    // Tangerine Whistle: state access repriced (EIP-150).
    if (r >= Rules::TangerineWhistle) {
        // The >= tests take Rules to be declared in fork order, and the steps must stay in that
        // order because later ones overwrite earlier ones. For BALANCE, Frontier sets
        // kBalanceFrontier, this step kBalanceTangerine and Istanbul kBalanceIstanbul. From Berlin
        // on, the Berlin step puts back Cancun's kWarmAccess and leaves the cold surcharge to the
        // handler.
        t[0x31] = eth::kBalanceTangerine;
        t[0x3B] = t[0x3C] = eth::kExtcodeTangerine;
        t[0x54] = eth::kSloadTangerine;
        // DELEGATECALL is repriced here too, since Tangerine Whistle comes after Homestead added
        // it.
        t[0xF1] = t[0xF2] = t[0xF4] = eth::kCallTangerine;
    }
    // Byzantium: RETURNDATASIZE, RETURNDATACOPY (EIP-211), STATICCALL
    // (EIP-214), REVERT (EIP-140).
    if (r >= Rules::Byzantium) {
        // Copying cancun[op] sets the final price at once, and no later step here touches these
        // bytes.
        for (int op : {0x3D, 0x3E, 0xFD}) t[op] = cancun[op];
        // STATICCALL starts at the Tangerine call price, not Cancun's warm one, and the Berlin
        // step replaces it later.
        t[0xFA] = eth::kCallTangerine;
    }
    // Constantinople: SHL, SHR, SAR (EIP-145), EXTCODEHASH (EIP-1052),
    // CREATE2 (EIP-1014).
    if (r >= Rules::Constantinople) {
        for (int op : {0x1B, 0x1C, 0x1D, 0xF5}) t[op] = cancun[op];
        // EXTCODEHASH gets its own price here, then Istanbul's, then Cancun's warm price from
        // Berlin on.
        t[0x3F] = eth::kExtcodehashConstantinople;
    }
    // Istanbul: CHAINID (EIP-1344), SELFBALANCE and the repricing of EIP-1884.
    if (r >= Rules::Istanbul) {
        t[0x46] = cancun[0x46];
        // SELFBALANCE takes eth::kSelfbalance rather than cancun[0x47], and no later step changes
        // it.
        t[0x47] = eth::kSelfbalance;
        t[0x31] = eth::kBalanceIstanbul;
        t[0x3F] = eth::kExtcodehashIstanbul;
        // SLOAD keeps this price until the Berlin step resets it to the warm-access base.
        t[0x54] = eth::kSloadIstanbul;
    }
    // Berlin: the warm price as base, the cold one charged by the
    // instruction (EIP-2929).
    if (r >= Rules::Berlin)
        for (int op : {0x31, 0x3B, 0x3C, 0x3F, 0x54, 0xF1, 0xF2, 0xF4, 0xFA}) t[op] = cancun[op];
    if (r >= Rules::London) t[0x48] = cancun[0x48];  // BASEFEE (EIP-3198)
    if (r >= Rules::Shanghai) t[0x5F] = cancun[0x5F];  // PUSH0 (EIP-3855)
    // Cancun: BLOBHASH, BLOBBASEFEE (EIP-4844, EIP-7516), TLOAD, TSTORE
    // (EIP-1153), MCOPY (EIP-5656).
    if (r >= Rules::Cancun)
        for (int op : {0x49, 0x4A, 0x5C, 0x5D, 0x5E}) t[op] = cancun[op];
    // Prague: no instruction changed.
    if (r >= Rules::Osaka) t[0x1E] = gas::kLow;  // CLZ (EIP-7939)
    // Past Cancun, t is Cancun's table, plus CLZ at kLow from Osaka on. CLZ's Cancun column is
    // kUndefined, so the Osaka step writes its price directly.
    return t;
}

// "Not implemented: NAME (0xNN)" for an instruction the engine does not run.
const char* notImplementedText(uint8_t opcode);

}  // namespace qevm
