// SimulationResult and CallFrame: a run's outcome and its record, converted
// to Python objects when a property is read. Revert data is decoded here.
#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <cctype>
#include <string>
#include <unordered_map>

#include "crypto/keccak.h"
#include "evm/run_record.h"
#include "evm/state_hash.h"
#include "evm/gas_schedule.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

// Lowercase hex with no prefix, two digits per byte, the high nibble first: byte 0xA5 gives "a5",
// and an empty range gives "".
std::string hexOf(const unsigned char* p, size_t n) {
    std::string s;
    s.reserve(2 * n);
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// The 32-byte big-endian word at byte `at`, or false when the data ends first.
bool wordAt(const Bytes& data, size_t at, Word& out) {
    // Written as a subtraction after checking at <= size, so at + 32 cannot wrap. With 36 bytes of
    // data, at = 4 passes and at = 5 fails.
    if (at > data.size() || data.size() - at < 32) return false;
    // The data is big-endian and the Word is filled from its byte 0 with the word's last data
    // byte, so the Word holds the value least significant byte first.
    for (int i = 0; i < 32; ++i) out.bytes()[i] = data.data()[at + 31 - i];
    return true;
}

// Maps a Panic(uint256) code to the text shown after it in revert_reason. Any code not listed
// reads "unknown panic code".
const char* panicMeaning(uint64_t code) {
    switch (code) {
        case 0x00: return "generic compiler panic";
        case 0x01: return "assertion failed";
        case 0x11: return "arithmetic overflow or underflow";
        case 0x12: return "division or modulo by zero";
        case 0x21: return "invalid enum value";
        case 0x22: return "invalid storage byte array encoding";
        case 0x31: return "pop on an empty array";
        case 0x32: return "array index out of bounds";
        case 0x41: return "out of memory";
        case 0x51: return "call to a zero-initialized function";
        default: return "unknown panic code";
    }
}

// Error(string) text, or false when the data is not a well-formed one.
bool errorString(const Bytes& data, std::string& out) {
    // After its 4-byte selector, Error(string) holds an offset word, then at that offset a length
    // word and the text. Both words must fit in 64 bits to be used as positions.
    Word offset, length;
    // The offset counts from byte 4, just after the selector. Rejecting an offset past the data
    // here keeps 4 + offset from wrapping once it becomes a size_t.
    if (!wordAt(data, 4, offset) || !offset.fitsU64() || offset.low64() > data.size()) return false;
    const size_t at = 4 + size_t(offset.low64());
    // Once wordAt succeeds, at + 32 <= size, so size - at - 32 cannot underflow. Example: 100
    // bytes and offset 32 give at = 36, so the length may be at most 100 - 36 - 32 = 32.
    if (!wordAt(data, at, length) || !length.fitsU64() || length.low64() > data.size() - at - 32) return false;
    // Bytes past the declared length, such as ABI padding, are ignored. The text is taken as raw
    // bytes here and only decoded later.
    out.assign(reinterpret_cast<const char*>(data.data()) + at + 32, size_t(length.low64()));
    return true;
}

}  // namespace

// Decodes revert data in a fixed order: Error(string) text, then a Panic with an exactly 36-byte
// payload whose code fits in 64 bits, then the hex of the whole data for anything of 4 bytes or
// more. Shorter data falls back to the engine's failure text. SimulationResult.revert_reason,
// CallFrame.revert_reason and the callTracer's revertReason all share this decoder.
py::object decodeRevert(bool success, const Bytes& d, const qevm::Failure& failure) {
    if (success) return py::none();
    if (d.size() >= 4) {
        // The selector is the first 4 bytes, read big-endian.
        const uint32_t selector = uint32_t(d.data()[0]) << 24 | uint32_t(d.data()[1]) << 16 |
                                  uint32_t(d.data()[2]) << 8 | d.data()[3];
        std::string text;
        // If the selector matches but the body is malformed, decoding falls through to the Panic
        // check and then to the hex form instead of failing.
        if (selector == 0x08c379a0 && errorString(d, text)) {
            // "replace" swaps invalid UTF-8 sequences for a replacement character instead of
            // raising, so any revert text yields a str. A null return still means Python raised,
            // hence error_already_set.
            PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
            if (!s) throw py::error_already_set();
            // reinterpret_steal takes over the new reference that PyUnicode_DecodeUTF8 returned,
            // so it is released when the object goes.
            return py::reinterpret_steal<py::object>(s);
        }
        Word code;
        // Only the exact 36-byte form (selector plus one word) is read as a Panic. Panic data with
        // extra bytes, or a code wider than 64 bits, prints as hex.
        if (selector == 0x4e487b71 && d.size() == 36 && wordAt(d, 4, code)) {
            char buf[96];
            if (code.fitsU64()) {
                // %02llx pads to at least two digits: code 0x11 prints "Panic(0x11): arithmetic
                // overflow or underflow", and code 1 prints "Panic(0x01): assertion failed".
                std::snprintf(buf, sizeof buf, "Panic(0x%02llx): %s", (unsigned long long)code.low64(),
                              panicMeaning(code.low64()));
                return py::str(buf);
            }
        }
        // Reached for unknown selectors and for Error or Panic data that failed the checks above.
        // The whole data is hexed, selector included.
        return py::str("0x" + hexOf(d.data(), d.size()));
    }
    // With fewer than 4 bytes there is no selector to go by, so the engine's own text is used, and
    // a null text becomes "".
    const char* text = qevm::statusText(failure);
    return py::str(text ? text : "");
}

// The result's top-level output and failure go through the same decoder that CallFrame uses for
// each frame.
py::object revertReason(const SimulationResult& r) { return decodeRevert(r.ok(), r.returnData, r.failure); }

namespace {

// A Python handle on one frame. The shared_ptr keeps the whole record alive, so the raw frame
// pointer, which points into that record's tree, stays valid as long as any CallFrame holding it
// exists.
struct CallFrame {
    std::shared_ptr<const RunRecord> run;
    const FrameRecord* frame;
};

// The logs this frame emitted itself, looked up by the indices it stores into the record's log
// list, whether or not the frame's changes were kept.
py::list logsOf(const std::shared_ptr<const RunRecord>& run, const FrameRecord& f) {
    py::list out;
    for (uint32_t i : f.logs) out.append(run->logs[i].log);
    return out;
}

// Unlike SimulationResult.reason, a null text gives None here, not "".
py::object reasonText(const qevm::Failure& failure) {
    const char* text = qevm::statusText(failure);
    if (!text) return py::none();
    return py::str(text);
}

// ---------------------------------------------------------------- geth's callTracer

std::string addressHex(const LongKey<160>& a) {
    // LongKey keeps its bytes least significant first, so they are reversed into the big-endian
    // order an address is written in.
    unsigned char be[20];
    for (int i = 0; i < 20; ++i) be[i] = a.bytes()[19 - i];
    return hex0x(be, 20);
}

// geth's error texts for the engine's failures.
std::string gethError(const qevm::Failure& failure) {
    using qevm::Status;
    // Statuses with a fixed geth text are mapped directly, and Success gives "". Any other status
    // takes the engine's text in lower case, and a null text gives "".
    switch (failure.status) {
        case Status::Success: return "";
        case Status::Reverted: return "execution reverted";
        case Status::OutOfGas: return "out of gas";
        case Status::InvalidOpcode: return "invalid opcode";
        case Status::StackUnderflow: return "stack underflow";
        case Status::StackOverflow: return "stack overflow";
        case Status::InvalidJump: return "invalid jump destination";
        case Status::StaticChange: return "write protection";
        default: break;
    }
    const char* text = qevm::statusText(failure);
    std::string lower = text ? text : "";
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// One frame's fields of geth's callTracer, without its calls. `kept`: the
// frame and every frame above it succeeded; geth drops the logs of the rest.
py::dict callFrameFields(const RunRecord& run, const FrameRecord& f, bool withLog, bool kept) {
    py::dict d;
    d["type"] = frameKindName(f.kind);
    d["from"] = addressHex(f.src);
    d["to"] = addressHex(f.dst);
    // Delegate and static calls get no value field in this output; every other kind gets one.
    if (f.kind != FrameKind::DelegateCall && f.kind != FrameKind::StaticCall) d["value"] = quantityHex(f.value);
    d["gas"] = quantityHex(Word(f.gasLimit));
    d["gasUsed"] = quantityHex(Word(f.gasUsed));
    d["input"] = hex0x(f.input);
    // The output field is omitted when the frame returned nothing.
    if (!f.output.empty()) d["output"] = hex0x(f.output);
    if (f.failure.failed()) {
        d["error"] = gethError(f.failure);
        // revertReason is decoded from the frame's output alone; success=false forces decoding,
        // and the default Failure is only the fallback for short output.
        py::object reason = decodeRevert(false, f.output, qevm::Failure{});
        // Only reverted frames get a revertReason, and only when decoding gave non-empty text that
        // is neither the hex form nor the Panic form.
        if (!reason.is_none() && f.failure.status == qevm::Status::Reverted) {
            const std::string text = reason.cast<std::string>();
            if (!text.empty() && text.rfind("0x", 0) != 0 && text.rfind("Panic(", 0) != 0) d["revertReason"] = text;
        }
    }
    // Logs are listed only when asked for, when this frame and every frame above it succeeded, and
    // when the frame has logs of its own.
    if (withLog && kept && !f.logs.empty()) {
        py::list logs;
        for (uint32_t k = 0; k < f.logs.size(); ++k) {
            const event_trace_t& e = run.logs[f.logs[k]].log;
            py::dict l;
            l["address"] = addressHex(e.src);
            py::list topics;
            for (uint32_t t = 0; t < e.num_topics; ++t) {
                unsigned char be[32];
                // Topics are stored least significant byte first, so each is reversed into
                // big-endian before hexing.
                for (int b = 0; b < 32; ++b) be[b] = e.topics[t].bytes()[31 - b];
                topics.append(hex0x(be, 32));
            }
            l["topics"] = topics;
            l["data"] = hex0x(e.data);
            // Position: how many of this frame's calls came before the log.
            uint32_t position = 0;
            // Example: two children that began after 0 and after 2 of this frame's logs. For log k
            // = 1 the first child counts and the second does not, so the position is 0x1.
            for (const auto& c : f.children)
                if (c->parentLogsBefore <= k) ++position;
            l["position"] = quantityHex(Word(uint64_t(position)));
            logs.append(l);
        }
        d["logs"] = logs;
    }
    return d;
}

// The call tree in geth's callTracer form, walked with a stack of its own
// (a tree may be 1,025 frames deep).
py::dict callFrameJson(const RunRecord& run, bool withLog, bool onlyTop) {
    // An open frame: the frame, whether its logs are kept, and the calls list already placed in
    // its own dict, to which its children's dicts are appended.
    struct Open {
        const FrameRecord* frame;
        bool kept;
        py::list calls;
    };
    // The root is kept when the transaction succeeded. Each child is kept only if its parent was
    // kept and it succeeded itself.
    const bool rootKept = run.root.failure.ok();
    py::dict root = callFrameFields(run, run.root, withLog, rootKept);
    // With onlyTop, or a root that made no calls, the root dict has no calls key at all.
    if (onlyTop || run.root.children.empty()) return root;
    std::vector<std::pair<Open, size_t>> stack;  // a frame whose calls are being made, and its next child
    stack.push_back({Open{&run.root, rootKept, py::list()}, 0});
    // py::list is a handle, so root["calls"] and the stack entry refer to the same Python list,
    // and appends made through the stack show up in root.
    root["calls"] = stack.back().first.calls;
    while (!stack.empty()) {
        // These references point into the vector. They are last used before the push_back below,
        // which may reallocate it.
        auto& [open, next] = stack.back();
        // All of this frame's children are written, so it is closed and the walk resumes with its
        // parent's next child.
        if (next == open.frame->children.size()) {
            stack.pop_back();
            continue;
        }
        // next is advanced before any push, so the parent resumes with the following child once
        // this child's subtree is done.
        const FrameRecord& child = *open.frame->children[next++];
        const bool kept = open.kept && child.failure.ok();
        py::dict d = callFrameFields(run, child, withLog, kept);
        open.calls.append(d);
        // A frame without children gets no calls key, as the root does.
        if (!child.children.empty()) {
            py::list calls;
            d["calls"] = calls;
            stack.push_back({Open{&child, kept, calls}, 0});
        }
    }
    return root;
}

// ---------------------------------------------------------------- geth's prestateTracer

bool emptyAccount(const TouchedAccount::State& s) { return s.nonce == 0 && s.code.empty() && s.balance.isZero(); }

// The 0x-prefixed keccak-256 of the code. For empty code, a pointer to a static byte is passed
// with length 0 in place of the empty buffer's data().
std::string codeHashHex(const Bytes& code) {
    unsigned char digest[32];
    static const unsigned char kNothing = 0;
    keccack_256(digest, 32, code.empty() ? &kNothing : code.data(), code.size());
    return hex0x(digest, 32);
}

// An account as geth's prestate lists it: balance always; code, its hash,
// nonce (a JSON number) and storage when they are not empty.
py::dict prestateAccount(const TouchedAccount::State& s, const py::dict& storage) {
    // storage is the caller's prebuilt slot dict, attached only when it has entries.
    py::dict d;
    d["balance"] = quantityHex(s.balance);
    if (!s.code.empty()) {
        d["code"] = hex0x(s.code);
        d["codeHash"] = codeHashHex(s.code);
    }
    // The nonce goes in as a Python int, not a hex string, and only when nonzero.
    if (s.nonce) d["nonce"] = s.nonce;
    if (py::len(storage)) d["storage"] = storage;
    return d;
}

// geth's prestateTracer: every account the run looked at as it was before
// (less creations' addresses that were empty); with diffMode, only what
// changed, as {"post": after, "pre": before}. The accounts come in address
// order and the slots in key order, as Go writes JSON maps.
py::dict prestateJson(const RunRecord& run, bool diffMode) {
    // Python dicts keep insertion order, so accounts come out in run.touched order and slots in
    // each account's t.slots order.
    py::dict pre, post;
    for (const TouchedAccount& t : run.touched) {
        // A creation's address that held nothing is left out of the state before.
        const bool listedBefore = !(t.created && emptyAccount(t.before));
        const std::string address = addressHex(t.address);
        py::dict storage;
        // Without diffMode every touched account is listed with all its slots' before values. A
        // destroyed account in diffMode is handled the same way: it goes into pre only, never into
        // post.
        if (!diffMode || t.destroyed) {
            for (const StorageChange& c : t.slots) storage[py::str(wordHex(Word(c.slot)))] = wordHex(c.before);
            if (listedBefore) pre[py::str(address)] = prestateAccount(t.before, storage);
            continue;
        }
        // after collects only the changed fields. storage collects the slots' nonzero before
        // values for pre, and postStorage their nonzero after values.
        py::dict after, postStorage;
        bool modified = false;
        if (t.after.balance != t.before.balance) {
            modified = true;
            after["balance"] = quantityHex(t.after.balance);
        }
        const Bytes &codeBefore = t.before.code, &codeAfter = t.after.code;
        // Sizes are compared first, so memcmp only runs on code of equal length, and two empty
        // codes count as equal.
        if (codeBefore.size() != codeAfter.size() ||
            (!codeAfter.empty() && std::memcmp(codeBefore.data(), codeAfter.data(), codeAfter.size()) != 0)) {
            modified = true;
            if (!t.after.code.empty()) after["code"] = hex0x(t.after.code);
            // When the code was removed there is no code key, and codeHash becomes the zero word
            // rather than the hash of empty code.
            after["codeHash"] = t.after.code.empty() ? wordHex(Word()) : codeHashHex(t.after.code);
        }
        if (t.after.nonce != t.before.nonce) {
            modified = true;
            // A nonce changed to zero counts as modified but gets no nonce key in post.
            if (t.after.nonce) after["nonce"] = t.after.nonce;
        }
        for (const StorageChange& c : t.slots) {
            // Slots that were touched but kept their value are not reported.
            if (c.before == c.after) continue;
            modified = true;
            const py::str key(wordHex(Word(c.slot)));
            // Zero values are left out on either side: a slot set from 0 shows only in post, and
            // one cleared to 0 shows only in pre.
            if (!c.before.isZero()) storage[key] = wordHex(c.before);
            if (!c.after.isZero()) postStorage[key] = wordHex(c.after);
        }
        // An account with nothing changed is left out of both pre and post.
        if (!modified) continue;
        if (py::len(postStorage)) after["storage"] = postStorage;
        // In diff mode, pre gets the account's full before state (balance, code, nonce) but only
        // its changed slots.
        if (listedBefore) pre[py::str(address)] = prestateAccount(t.before, storage);
        post[py::str(address)] = after;
    }
    if (!diffMode) return pre;
    py::dict out;
    // post is inserted first, so the keys come out in that order.
    out["post"] = post;
    out["pre"] = pre;
    return out;
}

// ---------------------------------------------------------------- pickling

// A run record as one string of bytes, and back: frames in pre-order (each
// with its parent's index), logs (each with its frame's index) and changes.
// One native pass each way: a batch's results cross process boundaries by
// the hundred thousand, and Python objects per field would cost more than
// the runs.
class RecordWriter {
public:
    // The growing buffer. Callers may reserve it, or swap their own string in and out as
    // ResultPacker does.
    std::string out;
    template <class T>
    void num(T v) {
        // Uses T's native size and byte order, so a state reads back correctly only on a host with
        // the same layout.
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void raw(const unsigned char* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); }
    // The length as a 32-bit count, then the bytes.
    void bytes(const Bytes& b) {
        num(uint32_t(b.size()));
        raw(b.data(), b.size());
    }
    // Addresses and words are written in the key's own byte order (least significant first), with
    // no length.
    void address(const LongKey<160>& a) { raw(a.bytes(), 20); }
    void word(const LongKey<256>& w) { raw(w.bytes(), 32); }
    // A failure as its status's number, the opcode a NotImplemented names,
    // and the text a precompile's failure or a refusal carries.
    void failure(const qevm::Failure& f) {
        // Every failure is written as status and opcode. Only PrecompileFailed and Refused add a
        // length and their text; for other statuses the text comes back from qevm::failure(status,
        // opcode) when read.
        num(uint8_t(f.status));
        num(f.opcode);
        if (f.status != qevm::Status::PrecompileFailed && f.status != qevm::Status::Refused) return;
        const char* text = qevm::statusText(f);
        const size_t n = std::strlen(text);
        num(uint32_t(n));
        raw(reinterpret_cast<const unsigned char*>(text), n);
    }
};

// Reads what RecordWriter writes, front to back, over a buffer it does not own. Each read throws
// ValueError when too few bytes remain, so corrupt input stops at the end of the buffer.
class RecordReader {
public:
    RecordReader(const char* p, size_t n) : p_(p), end_(p + n) {}
    template <class T>
    T num() {
        T v;
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    Bytes bytes() {
        const uint32_t n = num<uint32_t>();
        const char* at = take(n);
        // An empty field gives Bytes() without using the pointer at the current position.
        return n ? Bytes(reinterpret_cast<const unsigned char*>(at), n) : Bytes();
    }
    LongKey<160> address() {
        LongKey<160> a;
        std::memcpy(a.bytes(), take(20), 20);
        return a;
    }
    Word word() {
        Word w;
        std::memcpy(w.bytes(), take(32), 32);
        return w;
    }
    qevm::Failure failure() {
        // Status and opcode are both read before the status is checked, keeping the read position
        // in step with the writer.
        const auto status = qevm::Status(num<uint8_t>());
        const uint8_t opcode = num<uint8_t>();
        // Only statuses that isRecordStatus accepts are turned into a Failure; any other byte
        // raises ValueError.
        if (!qevm::isRecordStatus(status)) throw py::value_error("unknown status in result state");
        if (status != qevm::Status::PrecompileFailed && status != qevm::Status::Refused)
            return qevm::failure(status, opcode);
        const uint32_t n = num<uint32_t>();
        // The opcode read above is dropped, so this Failure carries 0. The text is copied out of
        // the buffer into a std::string before it is interned.
        return qevm::Failure{status, 0, qevm::internText(std::string(take(n), n))};
    }
    // A count, then that many items read by `one`, appended to `out`.
    template <class T, class F>
    void list(std::vector<T>& out, F&& one) {
        // The count comes from the data. A large count with too few bytes behind it stops at the
        // first short read.
        const uint32_t n = num<uint32_t>();
        for (uint32_t i = 0; i < n; ++i) out.push_back(one());
    }
    // True only when every byte has been read. Callers use it to reject trailing data.
    bool done() const { return p_ == end_; }

private:
    const char* take(size_t n) {
        // Checked by comparing remaining length, which cannot overflow even for a huge n from
        // corrupt data.
        if (size_t(end_ - p_) < n) throw py::value_error("truncated result state");
        const char* at = p_;
        p_ += n;
        return at;
    }
    const char* p_;
    const char* end_;
};

// The frames of a record in pre-order; a frame's position is its index.
std::vector<const FrameRecord*> framesOf(const RunRecord& run) {
    std::vector<const FrameRecord*> order, todo{&run.root};
    while (!todo.empty()) {
        const FrameRecord* f = todo.back();
        todo.pop_back();
        order.push_back(f);
        for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) todo.push_back(it->get());
    }
    return order;
}

// Each frame's position in the pre-order.
std::unordered_map<const FrameRecord*, uint32_t> positionsOf(const std::vector<const FrameRecord*>& order) {
    // Maps each frame pointer to its index, so writeRecord can name parents and log owners by
    // number.
    std::unordered_map<const FrameRecord*, uint32_t> at;
    at.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) at.emplace(order[i], uint32_t(i));
    return at;
}

// Layout: the frame count, then for each frame its parent's index (-1 for the root) and its
// fields, then the logs each with its frame's index, then storage and balance changes. In
// pre-order each parent's index is below its child's, and readRecord checks this.
void writeRecord(RecordWriter& w, const RunRecord& run, const std::vector<const FrameRecord*>& order) {
    const auto position = positionsOf(order);
    w.num(uint32_t(order.size()));
    for (const FrameRecord* f : order) {
        w.num(f->parent ? int64_t(position.at(f->parent)) : int64_t(-1));
        w.num(uint8_t(f->kind));
        w.num(int32_t(f->depth));
        w.address(f->src);
        w.address(f->dst);
        w.address(f->codeAddress);
        w.word(f->value);
        w.bytes(f->input);
        w.bytes(f->output);
        w.num(f->gasUsed);
        w.num(f->gasLimit);
        w.failure(f->failure);
        // parentLogsBefore and the frame's log indices go in as stored. The indices refer to
        // run.logs, which is written below.
        w.num(f->parentLogsBefore);
        w.num(uint32_t(f->logs.size()));
        for (uint32_t i : f->logs) w.num(i);
    }
    w.num(uint32_t(run.logs.size()));
    for (const RunRecord::Log& l : run.logs) {
        w.address(l.log.src);
        w.num(uint32_t(l.log.num_topics));
        // Topics follow their count. The reader accepts at most 4.
        for (uint32_t t = 0; t < l.log.num_topics && t < 4; ++t) w.word(l.log.topics[t]);
        w.bytes(l.log.data);
        // The emitting frame is written as its pre-order index.
        w.num(position.at(l.frame));
    }
    // The values the run loaded were only needed to find these changes.
    w.num(uint32_t(run.storageChanges.size()));
    for (const StorageChange& c : run.storageChanges) {
        w.address(c.address);
        w.word(c.slot);
        w.word(c.before);
        w.word(c.after);
    }
    w.num(uint32_t(run.balanceChanges.size()));
    for (const BalanceChange& c : run.balanceChanges) {
        w.address(c.address);
        w.word(c.before);
        w.word(c.after);
    }
}

// Rebuilds a record in writeRecord's layout and fills order with its frames in pre-order, so
// callers such as CallFrame's unpickling can map a stored index back to a frame. Every index is
// checked as it is read, so the tree it returns has no dangling references.
std::shared_ptr<RunRecord> readRecord(RecordReader& r, std::vector<FrameRecord*>& order) {
    auto run = std::make_shared<RunRecord>();
    const uint32_t frames = r.num<uint32_t>();
    // Zero frames is rejected: a record always has its root frame.
    if (frames == 0) throw py::value_error("a run record has one root frame");
    for (uint32_t k = 0; k < frames; ++k) {
        const int64_t parent = r.num<int64_t>();
        FrameRecord* f;
        if (k == 0) {
            if (parent != -1) throw py::value_error("a run record starts with its root frame");
            f = &run->root;
        } else {
            // A parent must be a frame already read, which rules out cycles and forward
            // references.
            if (parent < 0 || uint64_t(parent) >= order.size()) throw py::value_error("a frame's parent must come before it");
            FrameRecord* up = order[size_t(parent)];
            // Each child is owned by its parent through unique_ptr and appended in stream order,
            // which is call order because the stream is pre-order.
            up->children.push_back(std::make_unique<FrameRecord>());
            f = up->children.back().get();
            f->parent = up;
        }
        const uint8_t kind = r.num<uint8_t>();
        // Only kind values up to Create2 are accepted.
        if (kind > uint8_t(FrameKind::Create2)) throw py::value_error("unknown frame kind");
        f->kind = FrameKind(kind);
        f->depth = r.num<int32_t>();
        // As the engine makes them: each frame one below its parent, none
        // past the call-depth limit (walks over the tree rely on both).
        if (f->depth != (f->parent ? f->parent->depth + 1 : 0))
            throw py::value_error("a frame's depth must be one more than its parent's");
        // Together with the parent-depth rule, this caps the tree at kMaxCallDepth + 1 levels,
        // with the root at depth 0.
        if (f->depth > qevm::gas::kMaxCallDepth)
            throw py::value_error("a call tree deeper than " + std::to_string(qevm::gas::kMaxCallDepth) +
                                  " frames cannot come from a run");
        f->src = r.address();
        f->dst = r.address();
        f->codeAddress = r.address();
        f->value = r.word();
        f->input = r.bytes();
        f->output = r.bytes();
        // gasUsed comes before gasLimit, in the writer's order.
        f->gasUsed = r.num<uint64_t>();
        f->gasLimit = r.num<uint64_t>();
        f->failure = r.failure();
        f->parentLogsBefore = r.num<uint32_t>();
        const uint32_t logs = r.num<uint32_t>();
        // These log indices cannot be checked yet, because the logs come after all the frames; the
        // check runs once they are read.
        for (uint32_t i = 0; i < logs; ++i) f->logs.push_back(r.num<uint32_t>());
        order.push_back(f);
    }
    const uint32_t logs = r.num<uint32_t>();
    for (uint32_t i = 0; i < logs; ++i) {
        event_trace_t e;
        e.src = r.address();
        e.num_topics = r.num<uint32_t>();
        if (e.num_topics > 4) throw py::value_error("a log has at most 4 topics");
        for (uint32_t t = 0; t < e.num_topics; ++t) e.topics[t] = r.word();
        e.data = r.bytes();
        const uint32_t frame = r.num<uint32_t>();
        // order now holds every frame, so a log's frame index is checked against the full count.
        if (frame >= order.size()) throw py::value_error("a log names a frame the record does not have");
        run->logs.push_back(RunRecord::Log{e, order[frame]});
    }
    // Second pass: each frame's own log indices must name a log read above.
    for (const FrameRecord* f : order)
        for (uint32_t i : f->logs)
            if (i >= run->logs.size()) throw py::value_error("a frame names a log the record does not have");
    // Braced lists read their fields in order.
    r.list(run->storageChanges, [&r] { return StorageChange{r.address(), r.word(), r.word(), r.word()}; });
    // Balance changes come after storage changes, as written.
    r.list(run->balanceChanges, [&r] { return BalanceChange{r.address(), r.word(), r.word()}; });
    return run;
}

// Writes a result's own fields, a flag byte saying whether it has a record, and the record itself
// when present; readResult reads them in the same order.
void writeResult(RecordWriter& w, const SimulationResult& res) {
    w.bytes(res.returnData);
    w.failure(res.failure);
    w.num(res.gasUsed);
    w.num(res.maxGasUsed);
    w.num(uint8_t(res.created));
    w.address(res.createdAddress);
    // A result without a record gets only the flag byte, and readResult leaves its record empty.
    w.num(uint8_t(bool(res.record)));
    if (res.record) writeRecord(w, *res.record, framesOf(*res.record));
}

// The single-result pickle state: one result and nothing else, with no count header (unlike
// _pack_many).
py::bytes resultState(const SimulationResult& res) {
    RecordWriter w;
    writeResult(w, res);
    return py::bytes(w.out);
}

// Reads one result in writeResult's order and leaves the reader just past it, so several results
// can be read in a row.
SimulationResult readResult(RecordReader& r) {
    SimulationResult res;
    res.returnData = r.bytes();
    res.failure = r.failure();
    res.gasUsed = r.num<uint64_t>();
    res.maxGasUsed = r.num<uint64_t>();
    res.created = r.num<uint8_t>() != 0;
    res.createdAddress = r.address();
    if (r.num<uint8_t>()) {
        std::vector<FrameRecord*> order;
        res.record = readRecord(r, order);
    }
    return res;
}

// Reads the whole buffer when unpickling; any bytes after the one result are rejected.
SimulationResult resultFromState(const py::bytes& state) {
    const std::string_view view = state;
    RecordReader r(view.data(), view.size());
    SimulationResult res = readResult(r);
    if (!r.done()) throw py::value_error("trailing bytes after the result state");
    return res;
}

}  // namespace

// The buffer starts with the count as a uint64, as in _pack_many, so _unpack_many can read the
// packer's output. The writer's string is swapped in, so its reserved capacity carries over
// without a copy.
ResultPacker::ResultPacker(size_t count) {
    RecordWriter w;
    w.out.reserve(count * 768);  // a token transfer's result takes 725 bytes
    w.num(uint64_t(count));
    out_.swap(w.out);
}

// The packed bytes are swapped into a temporary writer, appended to, and swapped back, so the
// growing buffer is never copied and the caller can drop each result once add returns.
void ResultPacker::add(const SimulationResult& result) {
    RecordWriter w;
    w.out.swap(out_);
    writeResult(w, result);
    out_.swap(w.out);
}

// Registers the Status IntEnum and then SimulationResult; CallFrame is registered by
// registerCallFrame.
void registerSimulationResult(py::module_& m) {
    using qevm::Status;
    // Each name's value is its C++ Status number, and the pickled states store that same number as
    // a byte.
    py::native_enum<Status>(m, "Status", "enum.IntEnum",
                            "How a run or a frame ended: SUCCESS, or why it failed. The numbers are fixed.")
        .value("SUCCESS", Status::Success)
        .value("REVERTED", Status::Reverted)
        .value("OUT_OF_GAS", Status::OutOfGas)
        .value("INVALID_OPCODE", Status::InvalidOpcode)
        .value("STACK_UNDERFLOW", Status::StackUnderflow)
        .value("STACK_OVERFLOW", Status::StackOverflow)
        .value("INVALID_JUMP", Status::InvalidJump)
        .value("STATIC_CHANGE", Status::StaticChange)
        .value("NOT_IMPLEMENTED", Status::NotImplemented)
        .value("RETURN_DATA_OUT_OF_BOUNDS", Status::ReturnDataOutOfBounds)
        .value("INSUFFICIENT_BALANCE", Status::InsufficientBalance)
        .value("CODE_TOO_LARGE", Status::CodeTooLarge)
        .value("CODE_STARTS_WITH_EF", Status::CodeStartsWithEF)
        .value("INIT_CODE_TOO_LARGE", Status::InitCodeTooLarge)
        .value("ADDRESS_COLLISION", Status::AddressCollision)
        .value("UNKNOWN_PRECOMPILE", Status::UnknownPrecompile)
        .value("PRECOMPILE_FAILED", Status::PrecompileFailed)
        .value("REFUSED", Status::Refused)
        .finalize();
    // Every property converts on each read and caches nothing, so reading logs or trace twice
    // builds new Python objects each time.
    py::class_<SimulationResult, py::smart_holder>(m, "SimulationResult",
                                                   "The outcome of one run, from simulate, execute or simulate_many.")
        .def_property_readonly(
            "success", [](const SimulationResult& r) { return r.ok(); }, "Whether the transaction succeeded.")
        .def_property_readonly(
            "return_data", [](const SimulationResult& r) { return toPyBytes(r.returnData); },
            "The top frame's output: its return data, or its revert data when it reverted.")
        .def_property_readonly(
            "status", [](const SimulationResult& r) { return r.failure.status; },
            "How the run ended (Status.SUCCESS, Status.REVERTED, ...); reason gives it as text.")
        .def_property_readonly(
            "_geth_error", [](const SimulationResult& r) { return gethError(r.failure); },
            "The failure as geth words it (the service's error message); empty on success.")
        .def_property_readonly(
            "reason",
            [](const SimulationResult& r) {
                // Unlike CallFrame.reason, a null text gives "" here.
                const char* text = qevm::statusText(r.failure);
                return std::string(text ? text : "");
            },
            "The engine's failure text ('Reverted', 'Out of gas', ...); empty on success.")
        .def_property_readonly(
            "gas_used", [](const SimulationResult& r) { return r.gasUsed; },
            "Gas used by the transaction, intrinsic gas included.")
        .def_property_readonly(
            "max_gas_used", [](const SimulationResult& r) { return r.maxGasUsed; },
            "Under Ethereum's rules, the gas the transaction used before its refund (at least EIP-7623's floor), "
            "eth_simulateV1's maxUsedGas; gas_used under the engine's own.")
        .def_property_readonly(
            "created_address",
            [](const SimulationResult& r) -> py::object {
                // created is set only by a successful deployment; otherwise createdAddress is not
                // shown.
                return r.created ? py::cast(r.createdAddress) : py::none();
            },
            "The new contract's address after a successful deployment; None for calls and failures.")
        .def(
            "to_call_tracer",
            [](const SimulationResult& r, bool withLog, bool onlyTopCall) -> py::dict {
                // A result without a record raises ValueError rather than returning an empty
                // trace.
                if (!r.record) throw py::value_error("this result has no call tree to trace");
                py::dict top = callFrameJson(*r.record, withLog, onlyTopCall);
                // Replaces the root frame's own gasUsed with the transaction's total, which
                // gas_used describes as including intrinsic gas.
                top["gasUsed"] = quantityHex(Word(r.gasUsed));  // the transaction's, as geth reports it
                return top;
            },
            py::kw_only(), py::arg("with_log") = false, py::arg("only_top_call") = false,
            "geth's callTracer result for this run: a dict of type, from, to, value, gas, gasUsed, input, "
            "output, error, revertReason and calls (and logs with their position when with_log is true).")
        .def(
            "to_prestate_tracer",
            [](const SimulationResult& r, bool diffMode) -> py::dict {
                // Needs both a record and accessRecorded; otherwise it raises ValueError.
                if (!r.record || !r.record->accessRecorded)
                    throw py::value_error("this result was run without record_access=True: nothing to trace");
                return prestateJson(*r.record, diffMode);
            },
            py::kw_only(), py::arg("diff_mode") = false,
            "geth's prestateTracer result for this run: {address: {balance, code, codeHash, nonce, storage}} for "
            "every account it looked at, as it was before; with diff_mode, {'post': ..., 'pre': ...} holding "
            "only what changed. Needs a run with record_access=True.")
        .def_property_readonly(
            "access_list",
            [](const SimulationResult& r) {
                // Same precondition as to_prestate_tracer.
                if (!r.record || !r.record->accessRecorded)
                    throw py::value_error("this result was run without record_access=True: no access list");
                py::list out;
                for (const AccessListItem& item : r.record->accessList) {
                    EthereumAccessListEntry e;
                    e.address = item.address;
                    // Keys are copied into the entry's storage_keys in the record's order.
                    for (const LongKey<256>& k : item.keys) e.storage_keys.push(k);
                    out.append(py::cast(std::move(e)));
                }
                return out;
            },
            "The access list geth's eth_createAccessList would build from this run: the accounts its "
            "instructions named (less the sender, the recipient and the precompiles) and every slot they read "
            "or wrote, in address and key order. Needs a run with record_access=True.")
        .def_property_readonly("revert_reason", &revertReason,
                               "None on success; the decoded revert otherwise: the text of Error(string), "
                               "'Panic(0x..): meaning' for Panic(uint256), '0x' and the hex data for any other "
                               "data with a selector, else the engine's reason.")
        .def_property_readonly(
            "logs",
            [](const SimulationResult& r) {
                // keptLogs decides which logs count as kept, and a result with no record gives an
                // empty list.
                py::list out;
                if (r.record)
                    for (const event_trace_t* log : r.record->keptLogs()) out.append(*log);
                return out;
            },
            "The logs of the frames whose changes were kept, in emission order (list of EventTrace).")
        .def_property_readonly(
            "logs_hash",
            [](const SimulationResult& r) {
                unsigned char digest[32];
                // With no record the hash is taken over an empty log list, so it still returns 32
                // bytes.
                qevm::logsHash(r.record ? r.record->keptLogs() : std::vector<const event_trace_t*>(), digest);
                return py::bytes(reinterpret_cast<const char*>(digest), 32);
            },
            "keccak256 of the RLP list of the kept logs ([address, [topics], data] each), as Ethereum's state "
            "tests state it (32 bytes).")
        .def_property_readonly(
            "trace",
            [](const SimulationResult& r) -> py::object {
                // The CallFrame shares ownership of the record, so the tree stays alive after this
                // result object is gone.
                if (!r.record) return py::none();
                return py::cast(CallFrame{r.record, &r.record->root});
            },
            "The call tree: a CallFrame for the transaction's own call, with nested frames as children.")
        .def_property_readonly(
            "storage_changes",
            [](const SimulationResult& r) {
                py::dict out;
                if (!r.record) return out;
                for (const StorageChange& c : r.record->storageChanges) {
                    py::object key = py::cast(c.address);
                    // Each address gets one inner dict, created the first time it appears.
                    if (!out.contains(key)) out[key] = py::dict();
                    // Casting out[key] to py::dict gives a handle to the same inner dict, so
                    // writing to slots fills out.
                    py::dict slots = out[key];
                    // Slot and values become Python ints. If a slot appears twice for one address,
                    // the later entry overwrites the earlier.
                    slots[u256ToInt(Word(c.slot))] = py::make_tuple(u256ToInt(c.before), u256ToInt(c.after));
                }
                return out;
            },
            "{Address: {slot: (before, after)}} for every storage slot whose value the run changed "
            "(empty when it failed).")
        .def_property_readonly(
            "balance_changes",
            [](const SimulationResult& r) {
                py::dict out;
                if (!r.record) return out;
                for (const BalanceChange& c : r.record->balanceChanges)
                    out[py::cast(c.address)] = py::make_tuple(u256ToInt(c.before), u256ToInt(c.after));
                return out;
            },
            "{Address: (before, after)} for every balance the run changed (empty when it failed).")
        .def("__repr__", [](const SimulationResult& r) {
            // The reason shown is the raw status text, or "" when it is null.
            const char* reason = qevm::statusText(r.failure);
            return "SimulationResult(success=" + std::string(r.ok() ? "True" : "False") +
                   ", gas_used=" + std::to_string(r.gasUsed) + ", reason='" + (reason ? reason : "") +
                   "', return_data_len=" + std::to_string(r.returnData.size()) + ")";
        }, "SimulationResult(success=..., gas_used=..., reason=..., return_data_len=...).")
        .def(py::pickle([](const SimulationResult& r) { return py::make_tuple(resultState(r)); },
                        [](const py::tuple& t) { return resultFromState(t[0].cast<py::bytes>()); }))
        // Many results as one string of bytes and back: what a batch's chunk
        // sends between processes, in one native pass instead of one pickle each.
        .def_static(
            "_pack_many",
            [](const py::list& results) {
                // Every item is cast first, so a list item that is not a SimulationResult raises
                // before any bytes are written. The pointers stay valid because the results list
                // keeps the objects alive during the call.
                std::vector<const SimulationResult*> all;
                all.reserve(py::len(results));
                for (py::handle r : results) all.push_back(&r.cast<const SimulationResult&>());
                RecordWriter w;
                // Reserves 1024 bytes per result up front; the string still grows when results are
                // larger.
                w.out.reserve(all.size() * 1024);
                // Layout: a uint64 count, then each result as writeResult writes it, the same
                // format ResultPacker builds.
                w.num(uint64_t(all.size()));
                for (const SimulationResult* r : all) writeResult(w, *r);
                return py::bytes(w.out);
            },
            py::arg("results"), "The results as one string of bytes (for SimulationResult._unpack_many).")
        .def_static(
            "_unpack_many",
            [](const py::bytes& packed) {
                const std::string_view view = packed;
                RecordReader r(view.data(), view.size());
                const uint64_t n = r.num<uint64_t>();
                // Every result takes at least one byte, so a count above the byte length must be
                // corrupt. Checking it here stops py::list(n) from allocating for an impossible
                // count.
                if (n > view.size()) throw py::value_error("truncated result state");
                // All n slots are filled below before the list is returned; if reading fails, the
                // exception discards the list.
                py::list out(n);
                for (uint64_t i = 0; i < n; ++i) out[i] = py::cast(readResult(r));
                // Bytes left over after n results mean the count and the data disagree.
                if (!r.done()) throw py::value_error("trailing bytes after the result states");
                return out;
            },
            py::arg("packed"), "The results SimulationResult._pack_many packed, in order.");
}

void registerCallFrame(py::module_& m) {
    // Each property reads the frame in place; children and logs build new Python objects on every
    // access.
    py::class_<CallFrame, py::smart_holder>(m, "CallFrame", "One frame of a run's call tree.")
        .def_property_readonly(
            "kind", [](const CallFrame& c) { return frameKindName(c.frame->kind); },
            "'CALL', 'CALLCODE', 'DELEGATECALL', 'STATICCALL', 'CREATE' or 'CREATE2'.")
        .def_property_readonly(
            "depth", [](const CallFrame& c) { return c.frame->depth; }, "Nesting depth; the transaction's call is 0.")
        .def_property_readonly(
            "src", [](const CallFrame& c) { return c.frame->src; }, "The caller.")
        .def_property_readonly(
            "dst", [](const CallFrame& c) { return c.frame->dst; }, "The address whose context ran.")
        .def_property_readonly(
            "code_address", [](const CallFrame& c) { return c.frame->codeAddress; }, "The address whose code ran.")
        .def_property_readonly(
            "value", [](const CallFrame& c) { return u256ToInt(c.frame->value); }, "Value passed, in wei.")
        .def_property_readonly(
            "input", [](const CallFrame& c) { return toPyBytes(c.frame->input); }, "Calldata.")
        .def_property_readonly(
            "output", [](const CallFrame& c) { return toPyBytes(c.frame->output); }, "Return or revert data.")
        .def_property_readonly(
            "gas_used", [](const CallFrame& c) { return c.frame->gasUsed; }, "Gas used by the frame.")
        .def_property_readonly(
            "gas", [](const CallFrame& c) { return c.frame->gasLimit; }, "Gas the frame was given.")
        .def_property_readonly(
            "success", [](const CallFrame& c) { return c.frame->failure.ok(); }, "Whether the frame succeeded.")
        .def_property_readonly(
            "status", [](const CallFrame& c) { return c.frame->failure.status; },
            "How the frame ended (Status.SUCCESS, Status.REVERTED, ...).")
        .def_property_readonly(
            "reason", [](const CallFrame& c) { return reasonText(c.frame->failure); },
            "The engine's failure text, None on success.")
        .def_property_readonly(
            "revert_reason",
            [](const CallFrame& c) { return decodeRevert(c.frame->failure.ok(), c.frame->output, c.frame->failure); },
            "None on success; the frame's decoded revert otherwise (as SimulationResult.revert_reason).")
        .def_property_readonly(
            "logs", [](const CallFrame& c) { return logsOf(c.run, *c.frame); },
            "This frame's own logs, kept or not (list of EventTrace).")
        .def_property_readonly(
            "log_position", [](const CallFrame& c) { return c.frame->parentLogsBefore; },
            "How many of the parent frame's own logs were emitted before this frame began (0 for the root): "
            "places the frame among its parent's logs.")
        .def_property_readonly(
            "children",
            [](const CallFrame& c) {
                // Each child becomes a new CallFrame sharing the same record, in the order the
                // frame stores its children.
                py::list out;
                for (const auto& child : c.frame->children) out.append(CallFrame{c.run, child.get()});
                return out;
            },
            "Nested frames in call order (list of CallFrame).")
        .def("__repr__", [](const CallFrame& c) {
            // dst is shown through addressToHex, and the other fields as plain numbers and counts.
            const FrameRecord& f = *c.frame;
            return std::string("CallFrame(kind='") + frameKindName(f.kind) + "', depth=" + std::to_string(f.depth) +
                   ", dst='" + addressToHex(f.dst) + "', gas_used=" + std::to_string(f.gasUsed) +
                   ", success=" + (f.failure.ok() ? "True" : "False") + ", children=" + std::to_string(f.children.size()) +
                   ")";
        }, "CallFrame(kind=..., depth=..., dst=..., gas_used=..., success=..., children=...).")
        // A frame travels with the whole record it belongs to, and its place in it.
        .def(py::pickle(
            [](const CallFrame& c) {
                // The whole record is written even for a deep frame, since the frame's parent and
                // logs refer into the rest of the tree.
                RecordWriter w;
                const std::vector<const FrameRecord*> order = framesOf(*c.run);
                writeRecord(w, *c.run, order);
                // The second tuple item is the frame's pre-order index, which unpickling maps back
                // through the rebuilt order.
                return py::make_tuple(py::bytes(w.out), positionsOf(order).at(c.frame));
            },
            [](const py::tuple& t) {
                const std::string_view view = t[0].cast<py::bytes>();
                RecordReader r(view.data(), view.size());
                std::vector<FrameRecord*> order;
                // The rebuilt record belongs to this CallFrame alone. Frames unpickled separately
                // get separate records even when they came from the same run.
                std::shared_ptr<const RunRecord> run = readRecord(r, order);
                if (!r.done()) throw py::value_error("trailing bytes after the frame state");
                const size_t at = t[1].cast<size_t>();
                // An index outside the rebuilt tree is rejected before order is indexed.
                if (at >= order.size()) throw py::value_error("the frame is not in its record");
                return CallFrame{run, order[at]};
            }));
}

}  // namespace qevm::py_bind
