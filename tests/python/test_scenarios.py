"""Every fixture scenario through the Python API, on a MockChain and on a
StateProvider subclass backed by dicts, matched against the outcome recorded
on an independent reference EVM (gas excepted)."""
import pytest

import _quorvelevm as q
from conftest import DictProvider, Recorder, block_of, load_chain, transaction_of

ZERO_WORD = "0x" + "0" * 64


def run_scenario(provider, scenario):
    load_chain(provider, scenario["pre"])
    tracer = Recorder()
    result = provider.execute(transaction_of(scenario["transaction"]), block_of(scenario["block"]), tracer)
    return result, tracer


def check_outcome(provider, scenario, result, tracer):
    expected = scenario["expected"]
    assert result.success == expected["success"], result.reason
    if expected["error"] == "revert":
        assert result.reason == "Reverted"
    elif expected["error"] == "insufficient balance":
        assert result.reason == "Insufficient eth for transfer"
    else:
        assert result.reason == ""
    assert "0x" + result.return_data.hex() == expected["returnData"]
    assert result.gas_used > 0
    for address, balance in expected["balances"].items():
        assert provider.get_account_info(address).balance == int(balance), address
    for address, slots in expected["storage"].items():
        keys = list(slots)
        got = provider.get_storage_slots(address, [int(k, 16) for k in keys])
        assert got == [int(slots[k], 16) for k in keys], address
    for address, account in scenario["pre"].items():  # nothing else changed
        listed = expected["storage"].get(address, {})
        unchanged = [k for k in account["storage"] if k not in listed]
        got = provider.get_storage_slots(address, [int(k, 16) for k in unchanged])
        assert got == [int(account["storage"][k], 16) for k in unchanged]
    logs = [e for kind, e in tracer.events if kind == "log"]
    assert [(l.src.to_hex().lower(), ["0x%064x" % t for t in l.topics], "0x" + l.data.hex()) for l in logs] == \
           [(l["address"], l["topics"], l["data"]) for l in expected["logs"]]
    calls = [e for kind, e in tracer.events if kind == "call"]
    assert [(c.src.to_hex().lower(), c.dst.to_hex().lower(), "0x" + c.calldata.hex(), "0x" + c.returndata.hex(),
             c.success) for c in calls] == \
           [(c["from"], c["to"], c["input"], c["output"], c["success"]) for c in expected["calls"]]


def scenario_names():
    import json
    from conftest import DATA
    return [s["name"] for s in json.loads((DATA / "scenarios.json").read_text())["scenarios"]]


@pytest.mark.parametrize("name", scenario_names())
def test_scenario_on_mock_chain(scenarios, name):
    scenario = next(s for s in scenarios if s["name"] == name)
    chain = q.MockChain()
    result, tracer = run_scenario(chain, scenario)
    check_outcome(chain, scenario, result, tracer)


@pytest.mark.parametrize("name", [n for n in scenario_names() if n.startswith(("token_", "pool_", "calls_"))])
def test_python_provider_gives_the_same_results(scenarios, name):
    scenario = next(s for s in scenarios if s["name"] == name)
    chain, provider = q.MockChain(), DictProvider()
    native, native_trace = run_scenario(chain, scenario)
    python, python_trace = run_scenario(provider, scenario)
    assert (python.success, python.reason, python.return_data, python.gas_used) == \
           (native.success, native.reason, native.return_data, native.gas_used)
    assert [(k, repr(e)) for k, e in python_trace.events] == [(k, repr(e)) for k, e in native_trace.events]
    check_outcome(provider, scenario, python, python_trace)


def test_simulate_reports_gas_and_writes_nothing(scenarios):
    scenario = next(s for s in scenarios if s["name"] == "pool_swap_a_for_b")
    chain = load_chain(q.MockChain(), scenario["pre"])
    tx, block = transaction_of(scenario["transaction"]), block_of(scenario["block"])
    changed = {a: list(slots) for a, slots in scenario["expected"]["storage"].items()}

    def snapshot():
        return {a: chain.get_storage_slots(a, [int(k, 16) for k in keys]) for a, keys in changed.items()}

    before = snapshot()
    simulated = q.EVM(chain).simulate(tx, block)
    assert snapshot() == before
    executed = q.EVM(chain).execute(tx, block)
    assert simulated.success and executed.success
    assert simulated.gas_used == executed.gas_used > 21000
    assert snapshot() != before


def test_pool_swap_events_arrive_in_order(scenarios):
    scenario = next(s for s in scenarios if s["name"] == "pool_swap_a_for_b")
    chain = load_chain(q.MockChain(), scenario["pre"])
    tracer = Recorder()
    q.EVM(chain).simulate(transaction_of(scenario["transaction"]), block_of(scenario["block"]), tracer)
    kinds = [kind for kind, _ in tracer.events]
    # Each callee's log arrives while it runs, before its call is reported.
    assert kinds.count("call") == len(scenario["expected"]["calls"])
    assert kinds.count("log") == len(scenario["expected"]["logs"])
    first_log = kinds.index("log")
    assert kinds[first_log + 1] == "call"
