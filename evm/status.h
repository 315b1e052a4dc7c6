#pragma once
// How an instruction, a frame or a run ended. The engine carries the status
// as it is, from the instruction that failed to the records a run leaves;
// only the Python boundary (and tests) turn it into text, with statusText.
#include <cstdint>
#include <cstring>
#include <string>

namespace qevm {

enum class Status : uint8_t {
    Success,
    Continue,      // the loop's own: go on with the next instruction
    Halted,        // the loop's own: the frame's result is set
    LimitReached,  // the loop's gas checkpoint; the frame's end is OutOfGas
    Reverted,      // REVERT (and INVALID under the engine's own rules)
    OutOfGas,
    InvalidOpcode,
    StackUnderflow,
    StackOverflow,
    InvalidJump,
    StaticChange,
    NotImplemented,  // the failure names its opcode
    ReturnDataOutOfBounds,
    InsufficientBalance,
    CodeTooLarge,
    CodeStartsWithEF,
    InitCodeTooLarge,
    AddressCollision,
    UnknownPrecompile,
    PrecompileFailed,  // the failure carries the precompile's own text
    Refused,           // a batch's transaction that Ethereum's rules refuse; the text says why
};

// A failure as records keep it: the status, the opcode a NotImplemented
// names, and a precompile's own text (static, or interned for good).
struct Failure {
    Status status = Status::Success;
    uint8_t opcode = 0;
    const char* detail = nullptr;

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
// A precompile's failure: a text of its own, or one of the shared ones.
Failure precompileFailure(const char* text);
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
// The failure a text names (the inverse of statusText, for records read
// back from bytes); an unknown text becomes a PrecompileFailed carrying a
// copy of the text that lives as long as the process.
Failure failureFromText(const char* text);

}  // namespace qevm
