/*
 * Default StateProvider behaviour built from its pure virtual calls, and tests that tell whether a
 * tracer overrides EVMTracer's empty callbacks.
 */
#include "evm/host.h"

bool StateProvider::getStorageSlot(const LongKey<160>& address, const LongKey<256>& key, Word& value,
                                   unsigned long blockNumber) {
    ArrayList<LongKey<256>> keys(1);
    keys.push(key);
    ArrayList<Word> values = getStorageSlots(address, keys, blockNumber);
    // Anything but exactly one value, such as an empty list from a failed read, returns false and
    // leaves value untouched.
    if (values.size() != 1) return false;
    value = values.data()[0];
    return true;
}

bool StateProvider::accountExists(const LongKey<160>& address) {
    const EthereumAccountInfo info = getAccountInfo(address, 0);
    // Reads at block 0; an account with zero nonce, zero balance and no code counts as absent.
    return info.next_nonce != 0 || !info.balance.isZero() || !getContractCode(address).empty();
}

void StateProvider::deleteAccount(const LongKey<160>& address) {
    EthereumAccountInfo empty;
    empty.address = address;
    updateAccount(address, empty);
    saveContractCode(address, Bytes());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
namespace qevm {
namespace {
EVMTracer baseTracer;
}
bool tracesCalls(EVMTracer* tracer) {
    if (!tracer) return false;
    using Fn = void (*)(EVMTracer*, StateProvider&, const call_trace_t&);
    // GCC's bound member conversion gives the function a virtual call on that object would reach;
    // equality with the default object's means no override.
    return Fn(tracer->*(&EVMTracer::on_contract_call)) != Fn(baseTracer.*(&EVMTracer::on_contract_call));
}
bool tracesLogs(EVMTracer* tracer) {
    if (!tracer) return false;
    using Fn = void (*)(EVMTracer*, StateProvider&, const event_trace_t&);
    return Fn(tracer->*(&EVMTracer::on_event_log)) != Fn(baseTracer.*(&EVMTracer::on_event_log));
}
}  // namespace qevm
#pragma GCC diagnostic pop
