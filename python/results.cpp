// SimulationResult and CallFrame: a run's outcome and its record, converted
// to Python objects when a property is read. Revert data is decoded here.
#include <pybind11/stl.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "evm/run_record.h"
#include "evm/state_hash.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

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
    if (at > data.size() || data.size() - at < 32) return false;
    for (int i = 0; i < 32; ++i) out.bytes()[i] = data.data()[at + 31 - i];
    return true;
}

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
    Word offset, length;
    if (!wordAt(data, 4, offset) || !offset.fitsU64() || offset.low64() > data.size()) return false;
    const size_t at = 4 + size_t(offset.low64());
    if (!wordAt(data, at, length) || !length.fitsU64() || length.low64() > data.size() - at - 32) return false;
    out.assign(reinterpret_cast<const char*>(data.data()) + at + 32, size_t(length.low64()));
    return true;
}

}  // namespace

py::object decodeRevert(bool success, const Bytes& d, const char* reason) {
    if (success) return py::none();
    if (d.size() >= 4) {
        const uint32_t selector = uint32_t(d.data()[0]) << 24 | uint32_t(d.data()[1]) << 16 |
                                  uint32_t(d.data()[2]) << 8 | d.data()[3];
        std::string text;
        if (selector == 0x08c379a0 && errorString(d, text)) {
            PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
            if (!s) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(s);
        }
        Word code;
        if (selector == 0x4e487b71 && d.size() == 36 && wordAt(d, 4, code)) {
            char buf[96];
            if (code.fitsU64()) {
                std::snprintf(buf, sizeof buf, "Panic(0x%02llx): %s", (unsigned long long)code.low64(),
                              panicMeaning(code.low64()));
                return py::str(buf);
            }
        }
        return py::str("0x" + hexOf(d.data(), d.size()));
    }
    return py::str(reason ? reason : "");
}

py::object revertReason(const SimulationResult& r) { return decodeRevert(r.success, r.returnData, r.reason); }

namespace {

struct CallFrame {
    std::shared_ptr<const RunRecord> run;
    const FrameRecord* frame;
};

py::list logsOf(const std::shared_ptr<const RunRecord>& run, const FrameRecord& f) {
    py::list out;
    for (uint32_t i : f.logs) out.append(run->logs[i].log);
    return out;
}

py::object reasonText(const char* reason) {
    if (!reason) return py::none();
    return py::str(reason);
}

// ---------------------------------------------------------------- pickling

// The engine's reasons are static texts; one read back from a pickle is
// kept once for the process, so that every record can point at it.
const char* internedReason(py::handle text) {
    if (text.is_none()) return nullptr;
    static std::mutex lock;
    static auto* texts = new std::set<std::string>();  // never freed: records may outlive the module
    const std::string value = text.cast<std::string>();
    std::lock_guard<std::mutex> guard(lock);
    return texts->insert(value).first->c_str();
}

py::tuple changeState(const StorageChange& c) {
    return py::make_tuple(addressToBytes(c.address), u256ToInt(Word(c.slot)), u256ToInt(c.before), u256ToInt(c.after));
}

StorageChange storageChangeFrom(py::handle h) {
    py::tuple t = h.cast<py::tuple>();
    return StorageChange{addressFromObject(t[0]), u256FromObject(t[1]), u256FromObject(t[2]), u256FromObject(t[3])};
}

py::tuple changeState(const BalanceChange& c) {
    return py::make_tuple(addressToBytes(c.address), u256ToInt(c.before), u256ToInt(c.after));
}

BalanceChange balanceChangeFrom(py::handle h) {
    py::tuple t = h.cast<py::tuple>();
    return BalanceChange{addressFromObject(t[0]), u256FromObject(t[1]), u256FromObject(t[2])};
}

template <class Change>
py::list statesOf(const std::vector<Change>& changes) {
    py::list out;
    for (const Change& c : changes) out.append(changeState(c));
    return out;
}

// A run record as plain Python values: its frames in pre-order (each with its
// parent's index), its logs (each with its frame's index) and its changes;
// `index` receives each frame's position.
py::tuple recordState(const RunRecord& run, std::unordered_map<const FrameRecord*, size_t>* index = nullptr) {
    py::list frames;
    std::unordered_map<const FrameRecord*, size_t> positions;
    std::vector<const FrameRecord*> todo{&run.root};
    while (!todo.empty()) {
        const FrameRecord* f = todo.back();
        todo.pop_back();
        positions[f] = py::len(frames);
        py::list logs;
        for (uint32_t i : f->logs) logs.append(i);
        frames.append(py::make_tuple(f->parent ? py::int_(positions.at(f->parent)) : py::int_(-1), int(f->kind),
                                     f->depth, addressToBytes(f->src), addressToBytes(f->dst),
                                     addressToBytes(f->codeAddress), u256ToInt(f->value), toPyBytes(f->input),
                                     toPyBytes(f->output), f->gasUsed, f->success, reasonText(f->reason),
                                     f->parentLogsBefore, logs));
        for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) todo.push_back(it->get());
    }
    py::list logs;
    for (const RunRecord::Log& l : run.logs) logs.append(py::make_tuple(eventState(l.log), positions.at(l.frame)));
    if (index) *index = std::move(positions);
    return py::make_tuple(frames, logs, statesOf(run.storageChanges), statesOf(run.balanceChanges),
                          statesOf(run.balancesLoaded), statesOf(run.slotsLoaded));
}

// The record back, with its frames in pre-order.
std::shared_ptr<RunRecord> recordFrom(const py::tuple& state, std::vector<FrameRecord*>& order) {
    auto run = std::make_shared<RunRecord>();
    for (py::handle item : state[0].cast<py::list>()) {
        py::tuple t = item.cast<py::tuple>();
        const long parent = t[0].cast<long>();
        FrameRecord* f;
        if (parent < 0) {
            if (!order.empty()) throw py::value_error("a run record has one root frame");
            f = &run->root;
        } else {
            if (size_t(parent) >= order.size()) throw py::value_error("a frame's parent must come before it");
            FrameRecord* up = order[size_t(parent)];
            up->children.push_back(std::make_unique<FrameRecord>());
            f = up->children.back().get();
            f->parent = up;
        }
        const int kind = t[1].cast<int>();
        if (kind < 0 || kind > int(FrameKind::Create2)) throw py::value_error("unknown frame kind");
        f->kind = FrameKind(kind);
        f->depth = t[2].cast<int>();
        f->src = addressFromObject(t[3]);
        f->dst = addressFromObject(t[4]);
        f->codeAddress = addressFromObject(t[5]);
        f->value = u256FromObject(t[6]);
        f->input = bytesFromObject(t[7]);
        f->output = bytesFromObject(t[8]);
        f->gasUsed = t[9].cast<uint64_t>();
        f->success = t[10].cast<bool>();
        f->reason = internedReason(t[11]);
        f->parentLogsBefore = t[12].cast<uint32_t>();
        for (py::handle i : t[13].cast<py::list>()) f->logs.push_back(i.cast<uint32_t>());
        order.push_back(f);
    }
    if (order.empty()) throw py::value_error("a run record has one root frame");
    for (py::handle item : state[1].cast<py::list>()) {
        py::tuple t = item.cast<py::tuple>();
        const size_t frame = t[1].cast<size_t>();
        if (frame >= order.size()) throw py::value_error("a log names a frame the record does not have");
        run->logs.push_back(RunRecord::Log{eventFromState(t[0].cast<py::tuple>()), order[frame]});
    }
    for (const FrameRecord* f : order)
        for (uint32_t i : f->logs)
            if (i >= run->logs.size()) throw py::value_error("a frame names a log the record does not have");
    for (py::handle c : state[2].cast<py::list>()) run->storageChanges.push_back(storageChangeFrom(c));
    for (py::handle c : state[3].cast<py::list>()) run->balanceChanges.push_back(balanceChangeFrom(c));
    for (py::handle c : state[4].cast<py::list>()) run->balancesLoaded.push_back(balanceChangeFrom(c));
    for (py::handle c : state[5].cast<py::list>()) run->slotsLoaded.push_back(storageChangeFrom(c));
    return run;
}

}  // namespace

void registerSimulationResult(py::module_& m) {
    py::class_<SimulationResult, py::smart_holder>(m, "SimulationResult",
                                                   "The outcome of one run, from simulate, execute or simulate_many.")
        .def_property_readonly(
            "success", [](const SimulationResult& r) { return r.success; }, "Whether the transaction succeeded.")
        .def_property_readonly(
            "return_data", [](const SimulationResult& r) { return toPyBytes(r.returnData); },
            "The top frame's output: its return data, or its revert data when it reverted.")
        .def_property_readonly(
            "reason", [](const SimulationResult& r) { return std::string(r.reason ? r.reason : ""); },
            "The engine's failure text ('Reverted', 'Out of gas', ...); empty on success.")
        .def_property_readonly(
            "gas_used", [](const SimulationResult& r) { return r.gas_used; },
            "Gas used by the transaction, intrinsic gas included.")
        .def_property_readonly(
            "created_address",
            [](const SimulationResult& r) -> py::object {
                return r.created ? py::cast(r.createdAddress) : py::none();
            },
            "The new contract's address after a successful deployment; None for calls and failures.")
        .def_property_readonly("revert_reason", &revertReason,
                               "None on success; the decoded revert otherwise: the text of Error(string), "
                               "'Panic(0x..): meaning' for Panic(uint256), '0x' and the hex data for any other "
                               "data with a selector, else the engine's reason.")
        .def_property_readonly(
            "logs",
            [](const SimulationResult& r) {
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
                qevm::logsHash(r.record ? r.record->keptLogs() : std::vector<const event_trace_t*>(), digest);
                return py::bytes(reinterpret_cast<const char*>(digest), 32);
            },
            "keccak256 of the RLP list of the kept logs ([address, [topics], data] each), as Ethereum's state "
            "tests state it (32 bytes).")
        .def_property_readonly(
            "trace",
            [](const SimulationResult& r) -> py::object {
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
                    if (!out.contains(key)) out[key] = py::dict();
                    py::dict slots = out[key];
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
            return "SimulationResult(success=" + std::string(r.success ? "True" : "False") +
                   ", gas_used=" + std::to_string(r.gas_used) + ", reason='" + (r.reason ? r.reason : "") +
                   "', return_data_len=" + std::to_string(r.returnData.size()) + ")";
        }, "SimulationResult(success=..., gas_used=..., reason=..., return_data_len=...).")
        .def(py::pickle(
            [](const SimulationResult& r) {
                return py::make_tuple(r.success, toPyBytes(r.returnData), reasonText(r.reason), r.gas_used, r.created,
                                      addressToBytes(r.createdAddress),
                                      r.record ? py::object(recordState(*r.record)) : py::object(py::none()));
            },
            [](const py::tuple& t) {
                SimulationResult r;
                r.success = t[0].cast<bool>();
                r.returnData = bytesFromObject(t[1]);
                r.reason = internedReason(t[2]);
                r.gas_used = t[3].cast<uint64_t>();
                r.created = t[4].cast<bool>();
                r.createdAddress = addressFromObject(t[5]);
                if (!t[6].is_none()) {
                    std::vector<FrameRecord*> order;
                    r.record = recordFrom(t[6].cast<py::tuple>(), order);
                }
                return r;
            }));
}

void registerCallFrame(py::module_& m) {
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
            "success", [](const CallFrame& c) { return c.frame->success; }, "Whether the frame succeeded.")
        .def_property_readonly(
            "reason", [](const CallFrame& c) { return reasonText(c.frame->reason); },
            "The engine's failure text, None on success.")
        .def_property_readonly(
            "revert_reason",
            [](const CallFrame& c) { return decodeRevert(c.frame->success, c.frame->output, c.frame->reason); },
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
                py::list out;
                for (const auto& child : c.frame->children) out.append(CallFrame{c.run, child.get()});
                return out;
            },
            "Nested frames in call order (list of CallFrame).")
        .def("__repr__", [](const CallFrame& c) {
            const FrameRecord& f = *c.frame;
            return std::string("CallFrame(kind='") + frameKindName(f.kind) + "', depth=" + std::to_string(f.depth) +
                   ", dst='" + addressToHex(f.dst) + "', gas_used=" + std::to_string(f.gasUsed) +
                   ", success=" + (f.success ? "True" : "False") + ", children=" + std::to_string(f.children.size()) +
                   ")";
        }, "CallFrame(kind=..., depth=..., dst=..., gas_used=..., success=..., children=...).")
        // A frame travels with the whole record it belongs to, and its place in it.
        .def(py::pickle(
            [](const CallFrame& c) {
                std::unordered_map<const FrameRecord*, size_t> index;
                py::tuple run = recordState(*c.run, &index);
                return py::make_tuple(run, index.at(c.frame));
            },
            [](const py::tuple& t) {
                std::vector<FrameRecord*> order;
                std::shared_ptr<const RunRecord> run = recordFrom(t[0].cast<py::tuple>(), order);
                const size_t at = t[1].cast<size_t>();
                if (at >= order.size()) throw py::value_error("the frame is not in its record");
                return CallFrame{run, order[at]};
            }));
}

}  // namespace qevm::py_bind
