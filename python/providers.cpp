/*
 * Routes the engine's provider and tracer calls into Python subclasses. Each entry point takes the
 * interpreter lock, asks typeOverride for the method the object's Python type defines, calls it
 * and checks or converts what comes back. With no override, get_account_info and get_contract_code
 * raise the pure-virtual RuntimeError, get_storage_slots and get_block_hash give zeros, the bool
 * writes report false and deleteAccount falls back to the base class. ChainAccess pairs the
 * MockChain lock with letting go of the interpreter lock. dispatchEvent hands a tracer a
 * TracerStateView that is cut off from engine state as soon as the callback returns.
 */
#include "python/providers.h"

#include <pybind11/stl.h>

#include "python/caching_provider.h"
#include "python/conversions.h"
#include "python/records.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

namespace {

// The message names the Python-visible method: pureVirtual("get_account_info") reads Tried to call
// pure virtual function "StateProvider::get_account_info", and pybind11 surfaces the
// std::runtime_error as RuntimeError.
[[noreturn]] void pureVirtual(const char* name) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"StateProvider::") + name + "\"");
}

// Truth of an override's result: bools, None and numbers; anything else is a
// conversion error (RuntimeError).
bool truthOf(const py::object& r) { return r.cast<bool>(); }

// Builds the dict update_storage_slots receives, mapping each occupied slot's key to its value as
// Python ints. The scan covers the whole capacity and skips free entries, so an empty map gives an
// empty dict; keys pass through UnsignedFixedWidthBigInt<4> so u256ToInt can convert them.
py::dict slotsToDict(const SlotMap& slots) {
    py::dict d;
    for (uint32_t i = 0; i < slots.capacity(); ++i)
        if (slots.occupied(i))
            d[u256ToInt(UnsignedFixedWidthBigInt<4>(slots.keyAt(i)))] = u256ToInt(slots.valueAt(i));
    return d;
}

// The method `name` as the Python type of the object behind `self` defines
// it, bound to the object; empty when the type keeps the native binding.
// `registered` is the native class the object was made as. Only the type
// counts: an attribute set on the instance is never taken for an override.
py::object typeOverride(const void* self, const std::type_info& registered, const char* name) {
    // pybind11's record for the registered native class; its type field is the Python class that
    // binding created.
    const py::detail::type_info* base = py::detail::get_type_info(registered);
    // The Python object wrapping this C++ pointer, if there is one; an object that has no Python
    // wrapper has no overrides either.
    py::handle obj = py::detail::get_object_handle(self, base);
    if (!obj) return py::object();
    py::str key(name);
    PyTypeObject* type = Py_TYPE(obj.ptr());
    // _PyType_Lookup walks only the type's MRO, never the instance dict, which is why attributes
    // set on the instance are ignored; the result is borrowed or null.
    PyObject* found = _PyType_Lookup(type, key.ptr());  // borrowed
    // Finding the very object the registered native class itself exposes means no subclass
    // replaced it, so the native binding stays and the caller gets an empty object.
    if (!found || found == _PyType_Lookup(base->type, key.ptr())) return py::object();
    // Functions carry a tp_descr_get that produces a bound method; an attribute without one is
    // handed back unbound, as it is stored on the class.
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (!bind) return py::reinterpret_borrow<py::object>(found);
    // Binds the way attribute access would, with the instance and its type; the new reference is
    // stolen into the result.
    PyObject* bound = bind(found, obj.ptr(), reinterpret_cast<PyObject*>(type));
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// A provider object's Python method, for the native class it was made as.
py::object providerOverride(const StateProvider* self, const char* name) {
    // A CachingStateProvider is registered as its own native class, so both the wrapper lookup and
    // the comparison in typeOverride use its binding; compared against StateProvider's binding,
    // its own native methods could look like Python overrides.
    if (auto* cached = dynamic_cast<const CachingStateProvider*>(self))
        return typeOverride(cached, typeid(CachingStateProvider), name);
    return typeOverride(self, typeid(StateProvider), name);
}

}  // namespace

EthereumAccountInfo pythonAccountInfo(const StateProvider* self, const LongKey<160>& address,
                                      unsigned long blockNumber) {
    // Held until return, covering the lookup, the Python call and the conversion of its result.
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(self, "get_account_info");
    if (!f) pureVirtual("get_account_info");
    py::object r = f(address, blockNumber);
    // Checked before the cast so a wrong return type is reported by its Python name, e.g.
    // "get_account_info returned int, expected AccountInfo".
    if (!py::isinstance<EthereumAccountInfo>(r))
        throw std::runtime_error(std::string("get_account_info returned ") + Py_TYPE(r.ptr())->tp_name +
                                 ", expected AccountInfo");
    return r.cast<const EthereumAccountInfo&>();
}

Bytes pythonContractCode(const StateProvider* self, const LongKey<160>& address) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(self, "get_contract_code");
    if (!f) pureVirtual("get_contract_code");
    py::object r = f(address);
    // None stands for an account without code and gives empty Bytes.
    if (r.is_none()) return Bytes();
    // Only objects with a buffer (bytes, bytearray, memoryview) pass; a str has none and raises
    // the cast error naming its type.
    if (!PyObject_CheckBuffer(r.ptr()))
        throw py::cast_error("Unable to convert the result of get_contract_code (" +
                             std::string(Py_TYPE(r.ptr())->tp_name) + ") to bytes");
    return bytesFromObject(r);
}

ArrayList<Word> pythonStorageSlots(const StateProvider* self, const LongKey<160>& address,
                                   const ArrayList<LongKey<256>>& keys, unsigned long blockNumber) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(self, "get_storage_slots");
    ArrayList<Word> out(keys.size());
    // Without an override every key reads as zero instead of raising, and the result still holds
    // exactly one word per key.
    if (!f) {
        for (int i = 0; i < keys.size(); ++i) out.push(Word());
        return out;
    }
    py::list keyList;
    for (const LongKey<256>& k : keys) keyList.append(u256ToInt(Word(k)));
    py::object r = f(address, keyList, blockNumber);
    // PySequence_List accepts any iterable, so a tuple or generator works as well as a list; it
    // returns null with a Python error set on failure.
    py::list values = py::reinterpret_steal<py::list>(PySequence_List(r.ptr()));
    if (!values) throw py::error_already_set();
    // A missing value would read as zero and an execute would then write
    // that zero back into the provider.
    if (py::len(values) != size_t(keys.size()))
        throw py::value_error("get_storage_slots returned " + std::to_string(py::len(values)) + " values for " +
                              std::to_string(keys.size()) + " keys of " + addressToHex(address));
    // The i-th value answers the i-th key; each goes through u256FromObject.
    for (py::handle v : values) out.push(u256FromObject(v));
    return out;
}

EthereumAccountInfo PyStateProvider::getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
    return pythonAccountInfo(this, address, blockNumber);
}

Bytes PyStateProvider::getContractCode(const LongKey<160>& address) { return pythonContractCode(this, address); }

ArrayList<Word> PyStateProvider::getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                                 unsigned long blockNumber) {
    return pythonStorageSlots(this, address, keys, blockNumber);
}

// The three bool writes share this shape: with no override nothing is written and false is
// reported, otherwise the Python result decides through truthOf.
bool PyStateProvider::updateAccount(const LongKey<160>& address, const EthereumAccountInfo& info) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(this, "update_account");
    if (!f) return false;
    return truthOf(f(address, info));
}

bool PyStateProvider::saveContractCode(const LongKey<160>& address, Bytes code) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(this, "save_contract_code");
    if (!f) return false;
    return truthOf(f(address, toPyBytes(code)));
}

bool PyStateProvider::updateStorageSlots(const LongKey<160>& address, const SlotMap& slots) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(this, "update_storage_slots");
    if (!f) return false;
    return truthOf(f(address, slotsToDict(slots)));
}

// A missing override or a None result reads as the zero hash; anything else must be a buffer of
// exactly 32 bytes.
Word pythonBlockHash(const StateProvider* self, uint64_t number) {
    py::gil_scoped_acquire gil;
    py::object f = providerOverride(self, "get_block_hash");
    if (!f) return Word();
    py::object r = f(number);
    if (r.is_none()) return Word();
    if (!PyObject_CheckBuffer(r.ptr()))
        throw std::runtime_error(std::string("get_block_hash returned ") + Py_TYPE(r.ptr())->tp_name +
                                 ", expected 32 bytes");
    const Bytes b = bytesFromObject(r);
    if (b.size() != 32)
        throw std::runtime_error("get_block_hash returned " + std::to_string(b.size()) + " bytes, expected 32");
    Word w;
    // Byte i of the word is byte 31 - i of the Python value: 31 zero bytes followed by 0x01 set
    // w.bytes()[0] to 1 and leave the rest zero.
    for (int i = 0; i < 32; ++i) w.bytes()[i] = b.data()[31 - i];
    return w;
}

Word PyStateProvider::getBlockHash(uint64_t number) { return pythonBlockHash(this, number); }

void PyStateProvider::deleteAccount(const LongKey<160>& address) {
    {
        // The interpreter lock lives in this inner block so it is let go again before the base
        // deleteAccount runs. An override replaces the base behaviour entirely, and its return
        // value is ignored.
        py::gil_scoped_acquire gil;
        if (py::object f = providerOverride(this, "delete_account")) {
            f(address);
            return;
        }
    }
    StateProvider::deleteAccount(address);
}

ChainAccess::ChainAccess(StateProvider& provider, Mode mode) {
    // A provider that is not a MockChain leaves every member empty: nothing is locked and the
    // interpreter lock is kept.
    auto* chain = dynamic_cast<MockChain*>(&provider);
    if (!chain) return;
    if (chain->lock.heldHere()) {  // inside a callback of this thread's own run
        if (mode == Write) writing_.emplace(chain->lock);  // throws: it would wait on itself
        // A read nested inside this thread's own run takes no further lock.
        return;
    }
    // The interpreter lock is let go before the chain lock is awaited. Members are destroyed in
    // reverse order of declaration, so on exit the chain lock (writing_ or reading_) is dropped
    // first and only then released_ takes the interpreter lock back.
    released_.emplace();
    if (mode == Write)
        writing_.emplace(chain->lock);
    else
        reading_.emplace(chain->lock);
}

StateProvider& TracerStateView::target() {
    if (!target_)
        throw std::runtime_error("the state passed to a tracer callback is only valid during that callback");
    return *target_;
}

// target() runs first even when the frame answers, because invalidate clears only target_; this
// call is what makes a stale view raise. With a frame the read is a peek, otherwise it is
// forwarded unchanged.
EthereumAccountInfo TracerStateView::getAccountInfo(const LongKey<160>& address, unsigned long blockNumber) {
    StateProvider& t = target();
    return frame_ ? frame_->peekAccount(address, blockNumber) : t.getAccountInfo(address, blockNumber);
}

Bytes TracerStateView::getContractCode(const LongKey<160>& address) {
    StateProvider& t = target();
    return frame_ ? frame_->peekCode(address) : t.getContractCode(address);
}

ArrayList<Word> TracerStateView::getStorageSlots(const LongKey<160>& address, const ArrayList<LongKey<256>>& keys,
                                                 unsigned long blockNumber) {
    StateProvider& t = target();
    if (!frame_) return t.getStorageSlots(address, keys, blockNumber);
    ArrayList<Word> out(keys.size());
    // One peekSlot per key, in the keys' order, so the result matches the keys one to one.
    for (const LongKey<256>& key : keys) out.push(frame_->peekSlot(address, key, blockNumber));
    return out;
}

bool TracerStateView::getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                                     unsigned long blockNumber) {
    StateProvider& t = target();
    if (!frame_) return t.getStorageSlot(address, key, value, blockNumber);
    // With a frame the slot is always reported as found, with the peeked value.
    value = frame_->peekSlot(address, key, blockNumber);
    return true;
}

namespace {

// Calls a tracer method with a state view that dies with the callback.
template <class Record>
void dispatchEvent(EVMTracer* self, const char* name, StateProvider& state, const Record& record) {
    py::gil_scoped_acquire gil;
    // The cast presents the pointer as the registered EVMTracer type, which typeOverride needs to
    // find the Python wrapper; a tracer type without this method simply drops the event.
    py::object f = typeOverride(static_cast<const EVMTracer*>(self), typeid(EVMTracer), name);
    if (!f) return;
    // Shared ownership lets Python keep the view past the callback; it then stays alive but
    // refuses every use.
    auto view = std::make_shared<TracerStateView>(&state);
    // The destructor runs whether f returns or throws, so the view is invalidated on every way out
    // of the callback.
    struct Invalidate {
        TracerStateView* v;
        ~Invalidate() { v->invalidate(); }
    } invalidate{view.get()};
    // The record is copied, so the Python object holds its own data rather than referring to the
    // engine's record.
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
