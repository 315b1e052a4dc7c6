"""What a run reports: kept logs, the call tree, decoded reverts and state changes."""
import sys

import eth_utils
import pytest

import _quorvelevm as native
import quorvelevm as q
from evm_asm import call, log1, memory, push, revert_with

SENDER = "0x" + "aa" * 20
TOP = "0x" + "c0" * 20
LOGGER = "0x" + "11" * 20
REVERTER = "0x" + "22" * 20
WRITER = "0x" + "33" * 20
IDENTITY = "0x" + "00" * 19 + "04"

CONTRACTS = {
    LOGGER: log1(0xAA, 7) + "00",
    REVERTER: log1(0xBB, 8) + push(0) + push(0) + "fd",
    WRITER: push(42) + push(1) + "55" + "00",  # slot 1 = 42 in whichever context runs it
}

# (name, code of TOP, expected kept topics, expected children as (kind, dst, code_address, value, success, reason, own topics))
CASES = [
    ("call with value into a logging contract", call("f1", LOGGER, value=5), [0xAA],
     [("CALL", LOGGER, LOGGER, 5, True, None, [0xAA])]),
    ("reverting child: its log is dropped", call("f1", REVERTER) + log1(0xCC, 1), [0xCC],
     [("CALL", REVERTER, REVERTER, 0, False, "Reverted", [0xBB])]),
    ("static call that writes fails", call("fa", WRITER), [],
     [("STATICCALL", WRITER, WRITER, 0, False, "State change in STATICCALL", [])]),
    ("delegatecall runs in the caller's context", call("f4", WRITER), [],
     [("DELEGATECALL", TOP, WRITER, 3, True, None, [])]),  # with the caller's caller and value
    ("precompile call is a frame", memory(b"\x01\x02\x03") + call("f1", IDENTITY, in_size=3, out_size=3), [],
     [("CALL", IDENTITY, IDENTITY, 0, True, None, [])]),
]


def chain_with(top_code):
    chain = q.MockChain()
    chain.set_balance(SENDER, 10**18)
    for address, code in CONTRACTS.items():
        chain.set_code(address, bytes.fromhex(code))
    chain.set_code(TOP, bytes.fromhex(top_code + "00"))
    chain.set_balance(TOP, 100)
    return chain


@pytest.mark.parametrize("name,code,kept,children", CASES, ids=[c[0] for c in CASES])
def test_logs_and_call_tree(name, code, kept, children):
    for run in ("simulate", "execute"):
        result = getattr(chain_with(code), run)(TOP, SENDER, value=3)
        assert result.success and result.revert_reason is None
        assert [log.topics[0] for log in result.logs] == kept
        root = result.trace
        assert (root.kind, root.depth, root.src, root.dst, root.value, root.success, root.reason) == \
               ("CALL", 0, q.Address(SENDER), q.Address(TOP), 3, True, None)
        assert root.gas_used == result.gas_used
        got = [(c.kind, c.dst, c.code_address, c.value, c.success, c.reason, [log.topics[0] for log in c.logs])
               for c in root.children]
        assert got == [(k, q.Address(d), q.Address(a), v, s, r, t) for k, d, a, v, s, r, t in children]
        delegate = name.startswith("delegatecall")
        assert all(c.depth == 1 and c.src == q.Address(SENDER if delegate else TOP) for c in root.children)
    if name.startswith("precompile"):
        assert root.children[0].input == root.children[0].output == b"\x01\x02\x03"


def abi_error(text):
    data = text.encode()
    return bytes.fromhex("08c379a0") + (32).to_bytes(32, "big") + len(data).to_bytes(32, "big") + \
        data.ljust((len(data) + 31) // 32 * 32, b"\0")


@pytest.mark.parametrize("code,expected", [
    (revert_with(abi_error("not enough balance")), "not enough balance"),
    (revert_with(bytes.fromhex("4e487b71") + (0x11).to_bytes(32, "big")),
     "Panic(0x11): arithmetic overflow or underflow"),
    (revert_with(bytes.fromhex("deadbeef") + (5).to_bytes(32, "big")), "0xdeadbeef" + "00" * 31 + "05"),
    (push(0) + push(0) + "fd", "Reverted"),
    ("5b600056", "Out of gas"),  # endless loop
], ids=["Error", "Panic", "custom error", "no data", "out of gas"])
def test_revert_reasons(code, expected):
    chain = chain_with(code)
    result = chain.simulate(TOP, SENDER, gas=100_000)
    assert not result.success
    assert result.revert_reason == expected
    assert result.reason in ("Reverted", "Out of gas")  # the engine's own text is unchanged
    assert result.logs == [] and result.storage_changes == {} and result.balance_changes == {}
    # A nested frame decodes the same way.
    chain.set_code(LOGGER, bytes.fromhex(code))
    outer = chain_with(call("f1", LOGGER))
    outer.set_code(LOGGER, bytes.fromhex(code))
    child = outer.simulate(TOP, SENDER, gas=200_000).trace.children[0]
    assert child.revert_reason == expected


def test_call_tracer_drops_the_logs_of_reverted_frames_as_geth_does():
    # with_log kept a reverted frame's logs (result.logs and format_trace drop
    # them), and an Error("") revert was written as "revertReason": "".
    silent = "0x" + "44" * 20
    chain = chain_with(log1(0xCC, 1) + call("f1", REVERTER) + call("f1", silent) + call("f1", LOGGER))
    chain.set_code(silent, bytes.fromhex(revert_with(abi_error(""))))
    traced = chain.simulate(TOP, SENDER, gas=500_000).to_call_tracer(with_log=True)
    reverted, empty, logger = traced["calls"]
    assert [int(log["topics"][0], 16) for log in traced["logs"]] == [0xCC]
    assert "logs" not in reverted and reverted["error"] == "execution reverted"
    assert "revertReason" not in empty and empty["error"] == "execution reverted"
    assert [int(log["topics"][0], 16) for log in logger["logs"]] == [0xAA]
    # A kept frame under a caller that failed loses its logs too.
    chain.set_code(REVERTER, bytes.fromhex(call("f1", LOGGER) + push(0) + push(0) + "fd"))
    traced = chain.simulate(TOP, SENDER, gas=500_000).to_call_tracer(with_log=True)
    assert traced["calls"][0]["calls"][0]["type"] == "CALL"
    assert "logs" not in traced["calls"][0]["calls"][0]


def test_state_changes_before_and_after():
    chain = chain_with(push(9) + push(5) + "55" + push(0) + push(6) + "55" + call("f1", LOGGER, value=5))
    chain.set_storage(TOP, 5, 1)
    chain.set_storage(TOP, 6, 0)  # written with the value it has: not a change
    result = chain.execute(TOP, SENDER, value=3)
    assert result.success
    assert result.storage_changes == {q.Address(TOP): {5: (1, 9)}}
    assert result.balance_changes == {q.Address(SENDER): (10**18, 10**18 - 3), q.Address(TOP): (100, 98),
                                      q.Address(LOGGER): (0, 5)}
    assert chain.get_storage(TOP, 5) == 9 and chain.get_balance(LOGGER) == 5


def test_copy_is_independent():
    chain = chain_with(push(1) + push(0) + "54" + "01" + push(0) + "55")  # slot 0 += 1
    branch = chain.copy()
    assert isinstance(branch, q.MockChain) and branch.get_code(TOP) == chain.get_code(TOP)
    assert branch.execute(TOP, SENDER).success
    branch.set_balance(SENDER, 1)
    assert (branch.get_storage(TOP, 0), chain.get_storage(TOP, 0)) == (1, 0)
    assert (branch.get_balance(SENDER), chain.get_balance(SENDER)) == (1, 10**18)
    chain.set_storage(TOP, 0, 7)
    assert branch.get_storage(TOP, 0) == 1
    assert chain.get_balance("0x" + "99" * 20) == 0 and chain.get_code("0x" + "99" * 20) == b""


def test_package_reexports_and_formats_the_tree():
    assert q.MockChain is native.MockChain and q.__version__ == native.__version__
    assert all(getattr(q, name) is getattr(native, name) for name in q.__all__ if hasattr(native, name))
    code = (call("f1", REVERTER) + call("f1", LOGGER, value=5) + memory(b"\x01\x02\x03")
            + call("fa", IDENTITY, in_size=3, out_size=3) + memory(bytes.fromhex("600160005260206000f3"))
            + push(10) + push(0) + push(0) + "f0" + "00")
    chain = chain_with(code)
    chain.set_balance(TOP, 100)
    result = q.EVM(chain, contract_creation=True).simulate(q.Transaction.call(SENDER, TOP, b""), q.BlockInfo())
    text = q.format_trace(result).splitlines()
    checksum = eth_utils.to_checksum_address
    assert text[0].startswith("CALL " + checksum(TOP)) and text[0].endswith("ok")
    assert text[1].startswith("  CALL " + checksum(REVERTER)) and text[1].endswith("FAILED: Reverted")
    assert text[2].startswith("    log " + checksum(REVERTER)) and text[2].endswith("(discarded: the frame's "
                                                                                    "changes were undone)")
    assert text[3].startswith("  CALL " + checksum(LOGGER)) and "value 5" in text[3]
    assert text[4].startswith("    log " + checksum(LOGGER)) and "discarded" not in text[4]
    assert text[5] == f"  STATICCALL {checksum(IDENTITY)} precompile input 0x010203 output 0x010203 gas 18 ok"
    created = result.trace.children[3].dst
    assert text[6].startswith(f"  CREATE {checksum(created.to_hex())} init code 10 bytes code 32 bytes gas ")
    assert len(text) == 7
    with pytest.raises(TypeError, match="needs a SimulationResult, not NoneType"):
        q.format_trace(None)


def test_format_trace_walks_trees_deeper_than_python_recursion():
    chain = chain_with(push(0) * 4 + "30" + "5a" + "f4" + "00")  # DELEGATECALLs itself until it cannot
    result = chain.simulate(TOP, SENDER, gas=30_000_000)
    depth, frame = 0, result.trace
    while frame.children:
        depth, frame = depth + 1, frame.children[0]
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(max(100, depth // 2))
    try:
        lines = q.format_trace(result).splitlines()
    finally:
        sys.setrecursionlimit(old)
    assert depth > 200 and len(lines) == depth + 1 and lines[-1].startswith("  " * depth + "DELEGATECALL")


def test_docstrings_name_every_argument():
    for cls in (q.EVM, q.StateProvider, q.MockChain, q.Tracer, q.TransactionBuilder, q.SimulationResult,
                q.CallFrame):
        for name, member in vars(cls).items():
            if name.startswith("_"):
                continue
            doc = getattr(member, "__doc__", None)
            assert doc and "arg0" not in doc, f"{cls.__name__}.{name}"


BN_ADD = "0x" + "00" * 19 + "06"
# (top frame's code, rules, the status and reason of the run and of its first child, or None without one)
STATUS_CASES = [
    ("00", None, q.Status.SUCCESS, "", None),
    (call("f1", REVERTER) + revert_with(b"no"), None, q.Status.REVERTED, "Reverted", (q.Status.REVERTED, "Reverted")),
    ("5b600056", None, q.Status.OUT_OF_GAS, "Out of gas", None),
    ("01", None, q.Status.STACK_UNDERFLOW, "Stack Underflow", None),
    (push(3) + "56", None, q.Status.INVALID_JUMP, "Invalid jump", None),
    (call("fa", WRITER), None, q.Status.SUCCESS, "", (q.Status.STATIC_CHANGE, "State change in STATICCALL")),
    ("600060006000f0", None, q.Status.NOT_IMPLEMENTED, "Not implemented: CREATE (0xF0)", None),
    ("fe", "cancun", q.Status.INVALID_OPCODE, "Invalid opcode", None),
    # A point off the curve: the precompile's own failure, with its own text.
    (memory(b"\x00" * 63 + b"\x01") + call("f1", BN_ADD, in_size=128), "cancun", q.Status.SUCCESS, "",
     (q.Status.PRECOMPILE_FAILED, "Invalid point")),
]


@pytest.mark.parametrize("code, rules, status, reason, child", STATUS_CASES)
def test_status_says_how_a_run_and_its_frames_ended_and_survives_pickling(code, rules, status, reason, child):
    import pickle

    chain = chain_with(code)
    result = q.EVM(chain, rules=rules).simulate(q.Transaction.call(SENDER, TOP, b"", gas_limit=100_000),
                                                q.BlockInfo(number=1))
    for r in (result, pickle.loads(pickle.dumps(result))):
        assert (r.status, r.reason, r.success) == (status, reason, status == q.Status.SUCCESS)
        assert r.trace.status == status
        if child is not None:
            assert (r.trace.children[0].status, r.trace.children[0].reason) == child
    assert isinstance(result.status, int) and int(q.Status.REVERTED) == 4  # the numbers are fixed


def test_a_refused_transaction_of_a_batch_has_its_own_status():
    import pickle

    chain = chain_with("00")
    refused = q.Transaction.call(SENDER, TOP, b"", nonce=5, gas_limit=100_000)
    [result] = q.EVM(chain, rules="cancun").simulate_many([refused], q.BlockInfo(number=1))
    again = pickle.loads(pickle.dumps(result))
    assert result.status == again.status == q.Status.REFUSED
    assert result.reason == again.reason and result.reason.startswith("Invalid transaction: nonce too high")


def test_every_exception_of_the_package_has_one_root():
    from quorvelevm import rpc, statetest

    classes = [q.InvalidTransaction, q.ExecutionReverted, q.RunCancelled, q.RunTimedOut, q.RpcError,
               q.RpcConnectionError, q.RpcCacheError, statetest.Malformed]
    assert all(issubclass(c, q.QuorvelevmError) for c in classes)
    # The built-in bases stay, so existing handlers still catch them.
    assert issubclass(q.InvalidTransaction, ValueError) and issubclass(q.RunTimedOut, TimeoutError)
    assert issubclass(q.RpcConnectionError, ConnectionError) and issubclass(q.ExecutionReverted, RuntimeError)
    assert rpc.RpcError is q.RpcError
    with pytest.raises(q.QuorvelevmError, match="nonce too high"):
        q.EVM(chain_with("00"), rules="cancun").simulate(
            q.Transaction.call(SENDER, TOP, b"", nonce=5, gas_limit=100_000), q.BlockInfo(number=1))
