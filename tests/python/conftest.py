import json
import pathlib

import pytest

import _quorvelevm as q

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"


@pytest.fixture(scope="module")
def node():
    """A local eth-tester node holding the fixture token, SUPPLY of it with the first account."""
    from rpc_node import SUPPLY, Node

    with Node() as n:
        n.holder, n.other = n.accounts[0], n.accounts[1]
        n.token = n.deploy_token(n.holder, SUPPLY)
        yield n


@pytest.fixture(scope="session")
def scenarios():
    return json.loads((DATA / "scenarios.json").read_text())["scenarios"]


@pytest.fixture(scope="session")
def contracts():
    return json.loads((DATA / "contracts.json").read_text())["contracts"]


def block_of(spec):
    return q.BlockInfo(number=spec["number"], timestamp=spec["timestamp"], base_fee=spec["baseFee"],
                       gas_limit=spec["gasLimit"], chain_id=spec["chainId"], coinbase=spec["coinbase"],
                       randao=spec["prevrandao"])


def load_chain(chain, pre):
    for address, account in pre.items():
        chain.set_balance(address, int(account["balance"]))
        chain.set_code(address, bytes.fromhex(account["code"][2:]))
        for slot, value in account["storage"].items():
            chain.set_storage(address, slot, value)
    return chain


def transaction_of(spec):
    return q.Transaction.call(spec["from"], spec["to"], bytes.fromhex(spec["data"][2:]),
                              gas_limit=spec["gasLimit"], value=int(spec["value"]))


class DictProvider(q.StateProvider):
    """World state in plain dicts, served through the override hook."""

    def __init__(self):
        q.StateProvider.__init__(self)
        self.balances, self.code, self.storage = {}, {}, {}

    @staticmethod
    def key(address):
        return q.Address(address).to_hex().lower()

    def get_account_info(self, address, block_number=0):
        return q.AccountInfo(address, self.balances.get(self.key(address), 0))

    def get_contract_code(self, address):
        return self.code.get(self.key(address))

    def get_storage_slots(self, address, slot_keys, block_number=0):
        slots = self.storage.get(self.key(address), {})
        return [slots.get(k, 0) for k in slot_keys]

    def update_account(self, address, info):
        self.balances[self.key(address)] = info.balance
        return True

    def update_storage_slots(self, address, entries):
        self.storage.setdefault(self.key(address), {}).update(entries)
        return True

    def set_balance(self, address, balance):
        self.balances[address.lower()] = balance

    def set_code(self, address, code):
        self.code[address.lower()] = code

    def set_storage(self, address, slot, value):
        self.storage.setdefault(address.lower(), {})[int(slot, 16)] = int(value, 16)


class Recorder(q.Tracer):
    def __init__(self):
        q.Tracer.__init__(self)
        self.events = []

    def on_contract_call(self, state, trace):
        self.events.append(("call", trace))

    def on_event_log(self, state, log):
        self.events.append(("log", log))
