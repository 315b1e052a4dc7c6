/*
 * Converts a MockChain's whole state to and from Python dicts and JSON files. dumpChain copies
 * every account, its code and its non-zero slots into native structures under one read hold, and
 * builds the Python dict only after the hold is released. loadChain checks a dict of that form and
 * writes it into a fresh chain. saveChain rewrites dumpChain's numbers as hex text, adds the state
 * root and writes JSON. openChain parses such a file (or a foreign dump), turns its numbers into
 * ints through fileNumber, hands the result to loadChain and compares the rebuilt root with the
 * file's "root".
 */
#include "python/chain_dump.h"

#include "evm/state_hash.h"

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
    // A native copy of one account, so that no Python object is created while the chain is held
    // for reading.
    struct Account {
        LongKey<160> address;
        EthereumAccountInfo info;
        Bytes code;
        std::vector<std::pair<LongKey<256>, Word>> slots;
    };
    // Every account is read under a single read hold, so the dump shows one consistent state even
    // while other threads run; the Python dict is built after whileReading returns.
    const std::vector<Account> accounts = whileReading(self, [&] {
        std::vector<Account> out;
        for (const LongKey<160>& a : self.addresses()) {
            // Records are read at block number 0; the slot list starts empty and is filled from
            // the account's slot map below.
            Account acc{a, self.getAccountInfo(a, 0), self.getContractCode(a), {}};
            // A null SlotMap means the account has no storage. Otherwise every bucket of the table
            // is scanned and only occupied buckets holding a non-zero value are kept, so a slot
            // written back to zero never appears in the dump.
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
        // Slot keys pass through Word so that they come out as Python ints, the same form as the
        // values.
        for (const auto& [slot, value] : acc.slots) storage[u256ToInt(Word(slot))] = u256ToInt(value);
        py::dict entry;
        entry["nonce"] = py::int_(acc.info.next_nonce);
        entry["balance"] = u256ToInt(acc.info.balance);
        entry["code"] = toPyBytes(acc.code);
        entry["storage"] = storage;
        // Keys are Address objects, which loadChain reads back through addressFromObject, along
        // with hex text and 20-byte buffers.
        out[py::cast(acc.address)] = entry;
    }
    return out;
}

// A new chain from the form dumpChain gives.
std::shared_ptr<MockChain> loadChain(py::dict dump) {
    // A fresh chain that no other thread can see yet, so it is written without taking its lock.
    auto chain = std::make_shared<MockChain>();
    for (auto item : dump) {
        // naming keeps the conversion's own message and adds a note saying the failure was in an
        // account's address.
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
            // Unknown keys are refused, so a misspelt field such as "balence" raises instead of
            // being silently dropped.
            if (name != "nonce" && name != "balance" && name != "code" && name != "storage")
                throw py::value_error("unknown account field '" + name + "' for " + addressToHex(address));
        }
        // Converts one field; a failure gets a note such as "MockChain.load: account 0x…, field
        // 'nonce'".
        auto field = [&](const char* name, auto&& convert) {
            return naming(where + ", field '" + name + "'", [&] { return convert(account[name]); });
        };
        // A field that is absent keeps EthereumAccountInfo's default; the record is still marked
        // populated.
        EthereumAccountInfo info;
        info.address = address;
        info.populated = 1;
        if (account.contains("balance")) info.balance = field("balance", u256FromObject);
        if (account.contains("nonce")) {
            const Word nonce = field("nonce", u256FromObject);
            // The nonce is parsed as a 256-bit word and then narrowed, so 2**64 raises instead of
            // wrapping to 0.
            if (!nonce.fitsU64()) throw py::value_error("nonce of " + addressToHex(address) + " exceeds 64 bits");
            info.next_nonce = nonce.low64();
        }
        // The record is written before any code or storage, so an account given only code or
        // storage still gets one.
        chain->updateAccount(address, info);
        // Code as bytes or as hex text, the form JSON dumps (geth's among them) carry.
        if (account.contains("code")) chain->setCode(address, field("code", bytesOrHex));
        if (account.contains("storage")) {
            py::object storage = account["storage"];
            if (!py::isinstance<py::dict>(storage))
                throw py::type_error("storage must be a dict of slot: value (account " + addressToHex(address) + ")");
            for (auto slot : py::reinterpret_borrow<py::dict>(storage)) {
                // The note shows the slot key's repr, so a bad key or value can be traced to its
                // entry.
                const std::string at = where + ", storage slot " + py::repr(slot.first).cast<std::string>();
                // Key and value each accept an int or hex text; a zero value is written like any
                // other value.
                chain->setStorage(address, naming(at, [&] { return u256FromObject(slot.first); }),
                                  naming(at, [&] { return u256FromObject(slot.second); }));
            }
        }
    }
    return chain;
}

namespace {
// Python's hex() gives lower-case text without leading zeros, for example 255 -> "0xff" and 0 ->
// "0x0".
py::str hexOfInt(py::handle n) { return py::str(py::module_::import("builtins").attr("hex")(n)); }

// The root is computed under a read hold; the lambda returns 0 only because whileReading passes
// back its callable's result.
py::str rootHex(MockChain& chain) {
    unsigned char root[32];
    whileReading(chain, [&] {
        qevm::stateRoot(chain, root);
        return 0;
    });
    // bytes.hex() writes 64 lower-case digits, which is the form openChain compares against after
    // lower-casing the file's root.
    return py::str("0x" + py::bytes(reinterpret_cast<const char*>(root), 32).attr("hex")().cast<std::string>());
}

// A number of a state file: an int, 0x-hex text, or text in its field's
// base without the prefix (geth's dump writes balances in decimal, slot
// values in hex).
py::object fileNumber(py::handle v, const std::string& where, int base) {
    // Text is checked against the allowed digits before int() sees it, so int's leniency (signs,
    // spaces, underscores) never gets through. For example "0x1f" gives 31 with either base, "100"
    // gives 100 with base 10, and "ff" is refused with base 10 but gives 255 with base 16.
    if (PyUnicode_Check(v.ptr())) {
        const std::string text = v.cast<std::string>();
        const bool prefixed = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
        const std::string digits = prefixed ? text.substr(2) : text;
        const char* allowed = prefixed || base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
        // Empty digits are refused here, so "0x" alone is an error rather than zero.
        if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
            throw py::value_error(where + ": expected a number, got " + py::repr(v).cast<std::string>());
        try {
            return py::int_(py::module_::import("builtins").attr("int")(py::str(digits), prefixed ? 16 : base));
        } catch (const py::error_already_set&) {
            throw py::value_error(where + ": expected a number, got " + py::repr(v).cast<std::string>());
        }
    }
    // bool is an int subclass in Python; it is excluded so that True is not read as 1.
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    throw py::value_error(where + ": expected a number, got " + py::repr(v).cast<std::string>());
}
}  // namespace

// Builds the JSON form from dumpChain's output: every number becomes lower-case 0x-hex text and
// each address key becomes its Python str form.
void saveChain(MockChain& self, py::object path) {
    py::dict dump = dumpChain(self), accounts;
    for (auto item : dump) {
        py::dict account = py::reinterpret_borrow<py::dict>(item.second), out, storage;
        out["balance"] = hexOfInt(account["balance"]);
        out["nonce"] = hexOfInt(account["nonce"]);
        // Code becomes "0x" followed by its bytes in hex, which is just "0x" for an account
        // without code.
        out["code"] = py::str("0x") + account["code"].attr("hex")();
        for (auto slot : py::reinterpret_borrow<py::dict>(account["storage"]))
            storage[hexOfInt(slot.first)] = hexOfInt(slot.second);
        out["storage"] = storage;
        accounts[py::str(item.first)] = out;
    }
    py::dict file;
    file["root"] = rootHex(self);
    file["accounts"] = accounts;
    // Opened through Python's open, so the path may be a str or any path-like object.
    py::object f = py::module_::import("builtins").attr("open")(path, "w", py::arg("encoding") = "utf-8");
    // The file is closed whether json.dump succeeds or raises, and the exception is re-raised
    // after the close.
    try {
        py::module_::import("json").attr("dump")(file, f, py::arg("indent") = 1);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

std::shared_ptr<MockChain> openChain(py::object path) {
    py::object f = py::module_::import("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("load")(f);
    } catch (py::error_already_set& e) {
        f.attr("close")();
        // json's decode error is a subclass of ValueError, so it is reworded with the path; other
        // errors, such as I/O failures, propagate unchanged.
        if (e.matches(PyExc_ValueError))
            throw py::value_error("MockChain.open: " + py::str(path).cast<std::string>() + " is not JSON: " +
                                  std::string(py::str(e.value())));
        throw;
    }
    f.attr("close")();
    // The top level must be an object whose "accounts" is itself an object; anything else is
    // refused before any account is read.
    if (!py::isinstance<py::dict>(parsed) || !parsed.contains("accounts") ||
        !py::isinstance<py::dict>(parsed["accounts"]))
        throw py::value_error("MockChain.open: expected an object with \"accounts\" (a saved MockChain or geth's "
                              "state dump)");
    py::dict dump;
    for (auto item : py::reinterpret_borrow<py::dict>(parsed["accounts"])) {
        const std::string where = "MockChain.open: account " + py::str(item.first).cast<std::string>();
        if (!py::isinstance<py::dict>(item.second)) throw py::value_error(where + ": expected an object");
        py::dict account = py::reinterpret_borrow<py::dict>(item.second), entry;
        // geth's dump adds the account's own hashes and keys: they follow from the rest.
        if (account.contains("balance")) entry["balance"] = fileNumber(account["balance"], where + ", balance", 10);
        if (account.contains("nonce")) entry["nonce"] = fileNumber(account["nonce"], where + ", nonce", 10);
        // Code is passed through as it is; loadChain accepts it as bytes or as hex text.
        if (account.contains("code")) entry["code"] = account["code"];
        if (account.contains("storage")) {
            if (!py::isinstance<py::dict>(account["storage"]))
                throw py::value_error(where + ": storage must be an object");
            py::dict storage;
            for (auto slot : py::reinterpret_borrow<py::dict>(account["storage"]))
                storage[fileNumber(slot.first, where + ", storage key", 16)] =
                    fileNumber(slot.second, where + ", storage value", 16);
            entry["storage"] = storage;
        }
        // The address key is kept as written; loadChain parses it with addressFromObject, so hex
        // text works here.
        dump[item.first] = entry;
    }
    std::shared_ptr<MockChain> chain = loadChain(dump);
    // The check runs on the rebuilt chain; an absent or null "root" skips it.
    if (parsed.contains("root") && !parsed["root"].is_none()) {
        // Lower-cased, so a file that writes its root in capitals still matches rootHex's
        // lower-case digits.
        const std::string expected = py::str(parsed["root"]).attr("lower")().cast<std::string>();
        const std::string actual = rootHex(*chain).cast<std::string>();
        if (expected != actual)
            throw py::value_error("MockChain.open: the state's root is " + actual + ", the file says " + expected);
    }
    return chain;
}

}  // namespace qevm::py_bind
