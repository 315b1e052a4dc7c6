#include "python/chain_dump.h"

#include "python/bindings.h"
#include "python/conversions.h"
#include "python/providers.h"
#include "python/records.h"
#include "python/run_host.h"

namespace qevm::py_bind {

using namespace qevm::py_conv;

// The whole state of a chain as Python values ({Address: {"nonce", "balance",
// "code", "storage"}}, non-zero slots only), read under the chain's lock.
py::dict dumpChain(MockChain& self) {
    struct Account {
        LongKey<160> address;
        EthereumAccountInfo info;
        Bytes code;
        std::vector<std::pair<LongKey<256>, Word>> slots;
    };
    const std::vector<Account> accounts = whileReading(self, [&] {
        std::vector<Account> out;
        for (const LongKey<160>& a : self.addresses()) {
            Account acc{a, self.getAccountInfo(a, 0), self.getContractCode(a), {}};
            if (const SlotMap* slots = self.storageOf(a))
                for (uint32_t i = 0; i < slots->capacity(); ++i)
                    if (slots->occupied(i) && !slots->valueAt(i).isZero())
                        acc.slots.emplace_back(slots->keyAt(i), slots->valueAt(i));
            out.push_back(std::move(acc));
        }
        return out;
    });
    py::dict out;
    for (const Account& acc : accounts) {
        py::dict storage;
        for (const auto& [slot, value] : acc.slots) storage[u256ToInt(Word(slot))] = u256ToInt(value);
        py::dict entry;
        entry["nonce"] = py::int_(acc.info.next_nonce);
        entry["balance"] = u256ToInt(acc.info.balance);
        entry["code"] = toPyBytes(acc.code);
        entry["storage"] = storage;
        out[py::cast(acc.address)] = entry;
    }
    return out;
}

// A new chain from the form dumpChain gives.
std::shared_ptr<MockChain> loadChain(py::dict dump) {
    auto chain = std::make_shared<MockChain>();
    for (auto item : dump) {
        const LongKey<160> address =
            naming("MockChain.load: an account's address", [&] { return addressFromObject(item.first); });
        const std::string where = "MockChain.load: account " + addressToHex(address);
        if (!py::isinstance<py::dict>(item.second))
            throw py::type_error("each account of a dump must be a dict, not " +
                                 std::string(Py_TYPE(item.second.ptr())->tp_name) + " (account " +
                                 addressToHex(address) + ")");
        py::dict account = py::reinterpret_borrow<py::dict>(item.second);
        for (auto field : account) {
            const std::string name = py::str(field.first);
            if (name != "nonce" && name != "balance" && name != "code" && name != "storage")
                throw py::value_error("unknown account field '" + name + "' for " + addressToHex(address));
        }
        auto field = [&](const char* name, auto&& convert) {
            return naming(where + ", field '" + name + "'", [&] { return convert(account[name]); });
        };
        EthereumAccountInfo info;
        info.address = address;
        info.populated = 1;
        if (account.contains("balance")) info.balance = field("balance", u256FromObject);
        if (account.contains("nonce")) {
            const Word nonce = field("nonce", u256FromObject);
            if (!nonce.fitsU64()) throw py::value_error("nonce of " + addressToHex(address) + " exceeds 64 bits");
            info.next_nonce = nonce.low64();
        }
        chain->updateAccount(address, info);
        // Code as bytes or as hex text, the form JSON dumps (geth's among them) carry.
        if (account.contains("code")) chain->setCode(address, field("code", bytesOrHex));
        if (account.contains("storage")) {
            py::object storage = account["storage"];
            if (!py::isinstance<py::dict>(storage))
                throw py::type_error("storage must be a dict of slot: value (account " + addressToHex(address) + ")");
            for (auto slot : py::reinterpret_borrow<py::dict>(storage)) {
                const std::string at = where + ", storage slot " + py::repr(slot.first).cast<std::string>();
                chain->setStorage(address, naming(at, [&] { return u256FromObject(slot.first); }),
                                  naming(at, [&] { return u256FromObject(slot.second); }));
            }
        }
    }
    return chain;
}

}  // namespace qevm::py_bind
