#include "python/providers.h"

#include <pybind11/stl.h>

#include "python/conversions.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

[[noreturn]] void pureVirtual(const char* name) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"StateProvider::") + name + "\"");
}

// Truth of an override's result: bools, None and numbers; anything else is a
// conversion error (RuntimeError).
bool truthOf(const py::object& r) { return r.cast<bool>(); }

py::dict slotsToDict(const SlotMap& slots) {
    py::dict d;
    for (uint32_t i = 0; i < slots.capacity(); ++i)
        if (slots.occupied(i))
            d[u256ToInt(UnsignedFixedWidthBigInt<4>(slots.keyAt(i)))] = u256ToInt(slots.valueAt(i));
    return d;
}

}  // namespace

EthereumAccountInfo PyStateProvider::getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "get_account_info");
    if (!f) pureVirtual("get_account_info");
    py::object r = f(address, blockNumber);
    return r.cast<EthereumAccountInfo>();
}

Bytes PyStateProvider::getContractCode(const LongKey<160>& address) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "get_contract_code");
    if (!f) pureVirtual("get_contract_code");
    py::object r = f(address);
    if (r.is_none()) return Bytes();
    if (!PyObject_CheckBuffer(r.ptr()))
        throw py::cast_error("Unable to convert the result of get_contract_code (" +
                             std::string(Py_TYPE(r.ptr())->tp_name) + ") to bytes");
    return bytesFromObject(r);
}

ArrayList<Word> PyStateProvider::getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                                 unsigned long blockNumber) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "get_storage_slots");
    ArrayList<Word> out(keys.size());
    if (!f) {
        for (int i = 0; i < keys.size(); ++i) out.push(Word());
        return out;
    }
    py::list keyList;
    for (const LongKey<256>& k : keys) keyList.append(u256ToInt(Word(k)));
    py::object r = f(address, keyList, blockNumber);
    py::list values = py::reinterpret_steal<py::list>(PySequence_List(r.ptr()));
    if (!values) throw py::error_already_set();
    for (py::handle v : values) out.push(u256FromObject(v));
    return out;
}

bool PyStateProvider::updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "update_account");
    if (!f) return false;
    return truthOf(f(address, info));
}

bool PyStateProvider::saveContractCode(const LongKey<160>& address, Bytes code) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "save_contract_code");
    if (!f) return false;
    return truthOf(f(address, toPyBytes(code)));
}

bool PyStateProvider::updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const StateProvider*>(this), "update_storage_slots");
    if (!f) return false;
    return truthOf(f(address, slotsToDict(slots)));
}

MutationGuard::MutationGuard(StateProvider& provider) : chain_(dynamic_cast<LockedMockChain*>(&provider)) {
    if (chain_ && !chain_->lock.try_lock()) {
        chain_ = nullptr;
        throw std::runtime_error("MockChain cannot be changed while a simulation is running on it");
    }
}

MutationGuard::~MutationGuard() {
    if (chain_) chain_->lock.unlock();
}

StateProvider& TracerStateView::target() {
    if (!target_)
        throw std::runtime_error("the state passed to a tracer callback is only valid during that callback");
    return *target_;
}

namespace {

// Calls a tracer method with a state view that dies with the callback.
template <class Record>
void dispatchEvent(EVMTracer* self, const char* name, StateProvider& state, const Record& record) {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const EVMTracer*>(self), name);
    if (!f) return;
    auto view = std::make_shared<TracerStateView>(&state);
    struct Invalidate {
        TracerStateView* v;
        ~Invalidate() { v->invalidate(); }
    } invalidate{view.get()};
    f(std::shared_ptr<StateProvider>(view), Record(record));
}

}  // namespace

void PyEVMTracer::on_contract_call(StateProvider& state, const call_trace_t& call) {
    dispatchEvent(this, "on_contract_call", state, call);
}

void PyEVMTracer::on_event_log(StateProvider& state, const event_trace_t& log) {
    dispatchEvent(this, "on_event_log", state, log);
}

}  // namespace qevm::py_bind
