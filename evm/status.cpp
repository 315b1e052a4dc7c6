/*
 * Turns a Failure into the text shown at the Python boundary. plainText maps the engine's fixed
 * statuses to static strings. statusText builds NotImplemented's text from the opcode, and returns
 * the detail carried by PrecompileFailed or Refused, with a generic text when that detail is null.
 * Texts made at run time, such as refusal reasons, are copied once by internText into a
 * process-wide set, so records can keep a bare pointer to them.
 */
#include "evm/status.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "evm/instructions.h"

namespace qevm {

namespace {
// The engine's own texts, by status (NotImplemented and PrecompileFailed
// are made from their fields).
const char* plainText(Status status) {
    switch (status) {
        case Status::Reverted: return "Reverted";
        case Status::OutOfGas:
        case Status::LimitReached: return "Out of gas";
        case Status::InvalidOpcode: return "Invalid opcode";
        case Status::StackUnderflow: return "Stack Underflow";
        case Status::StackOverflow: return "Stack Overflow";
        case Status::InvalidJump: return "Invalid jump";
        case Status::StaticChange: return "State change in STATICCALL";
        case Status::ReturnDataOutOfBounds: return "Return data out of bounds";
        case Status::InsufficientBalance: return "Insufficient eth for transfer";
        case Status::CodeTooLarge: return "Code too large";
        case Status::CodeStartsWithEF: return "Code starts with 0xEF";
        case Status::InitCodeTooLarge: return "Init code too large";
        case Status::AddressCollision: return "Address collision";
        case Status::UnknownPrecompile: return "Unknown precompile";
        // These statuses get no text here: Success yields null, and the rest are handled by
        // statusText before it calls plainText.
        case Status::Success:
        case Status::Continue:
        case Status::Halted:
        case Status::NotImplemented:
        case Status::PrecompileFailed:
        case Status::Refused: break;
    }
    return nullptr;
}

}  // namespace

const char* internText(const std::string& text) {
    static std::mutex lock;
    // Nodes of a std::set never move, so a c_str() handed out stays valid as later texts are
    // inserted, and inserting a text already present returns the stored copy's pointer.
    static std::set<std::string>* texts = new std::set<std::string>;  // never freed: records may outlive exit
    std::lock_guard<std::mutex> hold(lock);
    return texts->insert(text).first->c_str();
}

constexpr char kRefusedPrefix[] = "Invalid transaction: ";

// A reason "nonce too low" becomes "Invalid transaction: nonce too low", interned once.
Failure refusal(const std::string& reason) { return Failure{Status::Refused, 0, internText(kRefusedPrefix + reason)}; }

const char* statusText(const Failure& f) {
    if (f.status == Status::NotImplemented) return notImplementedText(f.opcode);
    if (f.status == Status::PrecompileFailed) return f.detail ? f.detail : "Precompile failed";
    if (f.status == Status::Refused) return f.detail ? f.detail : "Invalid transaction";
    return plainText(f.status);
}

}  // namespace qevm
