#pragma once
// How an instruction, a frame or a run ended. The engine carries the status
// as it is, from the instruction that failed to the records a run leaves;
// only the Python boundary (and tests) turn it into text, with statusText.
#include <cstdint>
#include <cstring>
#include <string>

namespace qevm {

// The numbers are fixed: records carry a status as this byte (pickles
// included) and Python's Status enum has the same values. New statuses take
// new numbers.
enum class Status : uint8_t {
    Success = 0,
    Continue = 1,      // the loop's own: go on with the next instruction
    Halted = 2,        // the loop's own: the frame's result is set
    LimitReached = 3,  // the loop's gas checkpoint; the frame's end is OutOfGas
    Reverted = 4,      // REVERT (and INVALID under the engine's own rules)
    OutOfGas = 5,
    InvalidOpcode = 6,
    StackUnderflow = 7,
    StackOverflow = 8,
    InvalidJump = 9,
    StaticChange = 10,
    NotImplemented = 11,  // the failure names its opcode
    ReturnDataOutOfBounds = 12,
    InsufficientBalance = 13,
    CodeTooLarge = 14,
    CodeStartsWithEF = 15,
    InitCodeTooLarge = 16,
    AddressCollision = 17,
    UnknownPrecompile = 18,
    PrecompileFailed = 19,  // the failure carries the precompile's own text
    Refused = 20,           // a batch's transaction that Ethereum's rules refuse; the text says why
};
constexpr Status kLastStatus = Status::Refused;

// Whether a record may hold this status (the loop's own ones never reach one).
constexpr bool isRecordStatus(Status s) {
    return s <= kLastStatus && s != Status::Continue && s != Status::Halted && s != Status::LimitReached;
}

// A failure as records keep it: the status, the opcode a NotImplemented
// names, and a precompile's own text (static, or interned for good).
struct Failure {
    Status status = Status::Success;
    uint8_t opcode = 0;
    const char* detail = nullptr;

    bool ok() const { return status == Status::Success; }
    bool failed() const { return status != Status::Success; }
    // Precompile texts compare by content: one read back is a copy.
    bool operator==(const Failure& o) const {
        return status == o.status && opcode == o.opcode &&
               (detail == o.detail || (detail && o.detail && std::strcmp(detail, o.detail) == 0));
    }
};

// Only NotImplemented keeps the opcode, so that equal failures compare equal.
inline Failure failure(Status status, uint8_t opcode = 0) {
    return Failure{status, status == Status::NotImplemented ? opcode : uint8_t(0), nullptr};
}
// A precompile's failure with its own text (static, or made by internText).
inline Failure precompileFailure(const char* text) { return Failure{Status::PrecompileFailed, 0, text}; }
// A transaction refused before it ran, for `reason` (Ethereum's words):
// its text is "Invalid transaction: " and the reason.
Failure refusal(const std::string& reason);

// A copy of `text` that lives as long as the process, one per distinct text
// (records point at their texts); safe from any thread.
const char* internText(const std::string& text);

// The failure's text: the engine's own messages ("Reverted", "Out of gas",
// ...), "Not implemented: NAME (0xNN)", or the precompile's text; null for
// Success. The pointer stays valid for the life of the process.
const char* statusText(const Failure& failure);
}  // namespace qevm
