"""quorvelevm.replay against a local node: eth-tester's py-evm chain served
over HTTP JSON-RPC by the test. A block of several transactions (a transfer,
calls that store and log, one that reverts) is mined, and each transaction
replayed must give the node's receipt: gas used, status and logs."""
import pytest

pytest.importorskip("httpcore")
pytest.importorskip("eth_tester")

import quorvelevm as q  # noqa: E402
from quorvelevm import replay  # noqa: E402
from rpc_node import Node  # noqa: E402


# A contract: SSTORE(0, CALLDATALOAD(0)), LOG1(data = that word, topic 0xaa),
# and REVERT when the word is 0xdead.
RUNTIME = bytes.fromhex("600035" "8060005560005260aa60206000a1" "61dead60003514601c5700" "5b60006000fd")
INIT = bytes.fromhex("60" + f"{len(RUNTIME):02x}" + "600c60003960" + f"{len(RUNTIME):02x}" + "6000f3") + RUNTIME


@pytest.fixture(scope="module")
def mined():
    node = Node()
    tester = node.tester
    a, b, c, d = tester.get_accounts()[:4]
    fees = {"max_fee_per_gas": 10**10, "max_priority_fee_per_gas": 10**9}
    deploy = tester.send_transaction({"from": a, "data": "0x" + INIT.hex(), "gas": 200_000, **fees})
    contract = tester.get_transaction_receipt(deploy)["contract_address"]
    tester.disable_auto_mine_transactions()
    hashes = [
        tester.send_transaction({"from": a, "to": b, "value": 10**18, "gas": 21_000, **fees}),
        tester.send_transaction({"from": b, "to": contract, "data": "0x" + (7).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
        tester.send_transaction({"from": c, "to": contract, "data": "0x" + (0xDEAD).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
        # One sender per transaction: eth-tester keeps one pending transaction per sender.
        tester.send_transaction({"from": d, "to": contract, "data": "0x" + (9).to_bytes(32, "big").hex(),
                                 "gas": 100_000, **fees}),
    ]
    tester.mine_blocks(1)
    with node:
        yield node, tester, hashes


def test_each_transaction_of_a_block_replays_as_its_receipt_says(mined):
    node, tester, hashes = mined
    block = {tester.get_transaction_receipt(h)["block_number"] for h in hashes}
    assert len(block) == 1  # one block of several transactions
    for h in hashes:
        receipt = tester.get_transaction_receipt(h)
        result = replay(node.url, h, rules="prague")
        assert result.gas_used == receipt["gas_used"], h
        assert result.success == (receipt["status"] == 1), h
        assert [(log.src.to_hex().lower(), log.topics, log.data) for log in result.logs] == [
            (entry["address"].lower(), [int.from_bytes(bytes.fromhex(x[2:]) if isinstance(x, str) else x, "big")
                                        for x in entry["topics"]],
             bytes.fromhex(entry["data"][2:]) if isinstance(entry["data"], str) else entry["data"])
            for entry in receipt["logs"]], h
    assert sum(tester.get_transaction_receipt(h)["status"] == 0 for h in hashes) == 1  # the block has a revert


@pytest.mark.parametrize("tx, rules, message", [
    (0, None, "chain id 1337 has no known fork schedule: name the rules"),
    ("0x" + "00" * 32, "prague", "transaction 0x0+ is not in a block the node knows"),
])
def test_what_cannot_be_replayed_says_why(mined, tx, rules, message):
    node, _, hashes = mined
    with pytest.raises(ValueError, match=message):
        replay(node.url, hashes[tx] if isinstance(tx, int) else tx, rules=rules)


def test_a_tracer_sees_the_replayed_call(mined):
    node, _, hashes = mined

    class Calls(q.Tracer):
        def __init__(self):
            super().__init__()
            self.logs = []

        def on_event_log(self, state, log):
            self.logs.append(log.data)

    calls = Calls()
    replay(node.url, hashes[3], rules="prague", tracer=calls)
    assert calls.logs == [(9).to_bytes(32, "big")]


def test_the_service_traces_a_past_transaction(mined):
    pytest.importorskip("aiohttp")
    from quorvelevm.serve import open_service

    node, tester, hashes = mined
    service = open_service(rpc=node.url, rules="prague")
    try:
        trace = service.methods["debug_traceTransaction"]([hashes[1], {"tracer": "callTracer",
                                                                      "tracerConfig": {"withLog": True}}])
        receipt = tester.get_transaction_receipt(hashes[1])
        assert int(trace["gasUsed"], 16) == receipt["gas_used"] and "error" not in trace
        assert [log["data"] for log in trace["logs"]] == ["0x" + (7).to_bytes(32, "big").hex()]
        reverted = service.methods["debug_traceTransaction"]([hashes[2]])
        assert reverted["error"] == "execution reverted"
        # The prestate is the block's state before this transaction: after the first one's 1 ether.
        diff = service.methods["debug_traceTransaction"]([hashes[1], {"tracer": "prestateTracer",
                                                                     "tracerConfig": {"diffMode": True}}])
        sender, contract = (tester.get_transaction_by_hash(hashes[1])[k].lower() for k in ("from", "to"))
        parent = receipt["block_number"] - 1
        assert int(diff["pre"][sender]["balance"], 16) == int(tester.get_balance(sender, parent)) + 10**18
        assert diff["post"][contract] == {"storage": {"0x" + "00" * 32: "0x" + (7).to_bytes(32, "big").hex()}}
    finally:
        service.pool.shutdown()
        service.provider.close()
