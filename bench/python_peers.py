"""A warm ERC-20 transfer simulated from Python, side by side in one run: our
MockChain, our engine over a StateProvider subclass backed by dicts, pyrevm's
in-memory state and py-evm. pyrevm publishes wheels up to CPython 3.12, so
scripts/bench.sh runs this in a 3.12 environment with the module built there.
Prints calls per second (ours under each rule set) and the ratio to pyrevm; then the cost of a nested
call (a loop of STATICCALLs) on our engine and on pyrevm."""
import json
import pathlib
import time

import _quorvelevm as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCENARIO = next(s for s in json.loads((ROOT / "tests" / "data" / "scenarios.json").read_text())["scenarios"]
                if s["name"] == "token_transfer")
TX = SCENARIO["transaction"]
# Transfer one base unit, so that repeating it never runs out of balance.
DATA = bytes.fromhex(TX["data"][2:])[:36] + (1).to_bytes(32, "big")


TURNS = 5


def rate(fn, seconds=1.0):
    fn()  # warm
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(50):
            fn()
        n += 50
    return n / (time.perf_counter() - start)


def token_chain():
    """A MockChain holding the token transfer scenario's state."""
    chain = q.MockChain()
    for a, acct in SCENARIO["pre"].items():
        chain.set_balance(a, int(acct["balance"]))
        chain.set_code(a, bytes.fromhex(acct["code"][2:]))
        for k, v in acct["storage"].items():
            chain.set_storage(a, k, v)
    return chain


def ours_mock(rules=None):
    chain = token_chain()
    tx = q.Transaction.call(TX["from"], TX["to"], DATA, gas_limit=TX["gasLimit"])
    block = q.BlockInfo(number=19_000_000)
    evm = q.EVM(chain, rules=rules)
    assert evm.simulate(tx, block).success
    return lambda: evm.simulate(tx, block)


def ours_mock_cancun():
    return ours_mock("cancun")


def ours_mock_prague():
    return ours_mock("prague")


def ours_mock_osaka():
    return ours_mock("osaka")


def ours_python_provider():
    class Dicts(q.StateProvider):
        def __init__(self):
            q.StateProvider.__init__(self)
            self.accounts = {q.Address(a): int(x["balance"]) for a, x in SCENARIO["pre"].items()}
            self.code = {q.Address(a): bytes.fromhex(x["code"][2:]) for a, x in SCENARIO["pre"].items()}
            self.storage = {q.Address(a): {int(k, 16): int(v, 16) for k, v in x["storage"].items()}
                            for a, x in SCENARIO["pre"].items()}

        def get_account_info(self, address, block_number):
            return q.AccountInfo(address, self.accounts.get(address, 0))

        def get_contract_code(self, address):
            return self.code.get(address)

        def get_storage_slots(self, address, keys, block_number):
            slots = self.storage.get(address, {})
            return [slots.get(k, 0) for k in keys]

    tx = q.Transaction.call(TX["from"], TX["to"], DATA, gas_limit=TX["gasLimit"])
    block = q.BlockInfo(number=19_000_000)
    evm = q.EVM(Dicts())
    assert evm.simulate(tx, block).success
    return lambda: evm.simulate(tx, block)


def pyrevm_call():
    import pyrevm
    evm = pyrevm.EVM(gas_limit=30_000_000)
    for a, acct in SCENARIO["pre"].items():
        evm.insert_account_info(a, pyrevm.AccountInfo(balance=int(acct["balance"]),
                                                      code=bytes.fromhex(acct["code"][2:]) or None))
        for k, v in acct["storage"].items():
            evm.insert_account_storage(a, int(k, 16), int(v, 16))
    out = evm.message_call(TX["from"], TX["to"], DATA)
    assert out[-1] == 1
    return lambda: evm.message_call(TX["from"], TX["to"], DATA)


def pyevm_call():
    from eth import constants
    from eth.chains.base import MiningChain
    from eth.db.atomic import AtomicDB
    from eth.vm.forks.cancun import CancunVM
    from eth.vm.message import Message

    genesis = {bytes.fromhex(a[2:]): {"balance": int(x["balance"]), "nonce": 0,
                                      "code": bytes.fromhex(x["code"][2:]),
                                      "storage": {int(k, 16): int(v, 16) for k, v in x["storage"].items()}}
               for a, x in SCENARIO["pre"].items()}
    params = {"difficulty": 0, "gas_limit": 30_000_000, "timestamp": 1710000000, "extra_data": b"",
              "nonce": b"\0" * 8, "mix_hash": constants.ZERO_HASH32, "coinbase": constants.ZERO_ADDRESS}
    chain = MiningChain.configure(vm_configuration=((0, CancunVM),), chain_id=1).from_genesis(
        AtomicDB(), params, genesis)
    state = chain.get_vm().state
    sender, to = bytes.fromhex(TX["from"][2:]), bytes.fromhex(TX["to"][2:])
    msg = Message(gas=TX["gasLimit"], to=to, sender=sender, value=0, data=DATA, code=state.get_code(to))
    ctx = state.get_transaction_context_class()(gas_price=0, origin=sender)

    def call():
        snapshot = state.snapshot()
        computation = state.computation_class.apply_message(state, msg, ctx)
        state.revert(snapshot)
        return computation

    assert call().is_success
    return call


# A loop of NESTED STATICCALLs to a callee that returns one word.
NESTED = 2000
CALLEE, LOOPER = "0x" + "33" * 20, "0x" + "22" * 20
CALLEE_CODE = bytes.fromhex("602a60005260206000f3")
LOOPER_CODE = bytes.fromhex(f"61{NESTED:04x}" "5b" "6020600060006000" "73" + "33" * 20 + "5afa50"
                            "6001900380600357" "00")


def nested_calls():
    chain = q.MockChain()
    chain.set_code(CALLEE, CALLEE_CODE)
    chain.set_code(LOOPER, LOOPER_CODE)
    evm = q.EVM(chain)
    tx = q.Transaction.call("0x" + "11" * 20, LOOPER, b"", gas_limit=30_000_000)
    block = q.BlockInfo(number=1)
    result = evm.simulate(tx, block)
    assert result.success and len(result.trace.children) == NESTED
    return lambda: evm.simulate(tx, block)


def nested_calls_pyrevm():
    import pyrevm
    evm = pyrevm.EVM(gas_limit=2**62)
    evm.insert_account_info(CALLEE, pyrevm.AccountInfo(code=CALLEE_CODE))
    evm.insert_account_info(LOOPER, pyrevm.AccountInfo(code=LOOPER_CODE))
    return lambda: evm.message_call("0x" + "11" * 20, LOOPER, b"", gas=30_000_000)


def best_of(fn, rounds=20):
    fn()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rows = [("ours: MockChain simulate", ours_mock, 1.0),
            ("ours: MockChain, rules='cancun'", ours_mock_cancun, 1.0),
            ("ours: MockChain, rules='prague'", ours_mock_prague, 1.0),
            ("ours: MockChain, rules='osaka'", ours_mock_osaka, 1.0),
            ("ours: Python StateProvider (dicts)", ours_python_provider, 1.0),
            ("pyrevm message_call", pyrevm_call, 1.0),
            ("py-evm apply_message", pyevm_call, 2.0)]
    made = []
    for name, make, seconds in rows:
        try:
            made.append((name, make(), seconds))
        except ImportError as e:
            print(f"{name}: skipped ({e})")
    # In turns, the best of several short windows each: a change in the
    # shared machine's load falls on every row alike.
    rates = {name: 0.0 for name, _, _ in made}
    for _ in range(TURNS):
        for name, fn, seconds in made:
            rates[name] = max(rates[name], rate(fn, seconds / TURNS))
    peer = rates.get("pyrevm message_call")
    print(f"{'warm ERC-20 transfer':<38}{'calls/s':>12}{'vs pyrevm':>12}")
    for name, r in rates.items():
        ratio = f"{r / peer:10.2f}x" if peer else ""
        print(f"{name:<38}{r:>12.0f}{ratio:>12}")
    ours = best_of(nested_calls()) / NESTED
    try:
        peer_call = best_of(nested_calls_pyrevm()) / NESTED
    except ImportError as e:
        print(f"nested calls on pyrevm: skipped ({e})")
        peer_call = None
    print(f"nested STATICCALL, loop included: ours {ours * 1e9:.0f} ns", end="")
    print(f", pyrevm {peer_call * 1e9:.0f} ns, time ratio {ours / peer_call:.2f}" if peer_call else "")


if __name__ == "__main__":
    main()
