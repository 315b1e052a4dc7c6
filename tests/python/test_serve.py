"""The JSON-RPC service driven by a real client (web3.py) over a fork of a
local eth-tester node holding the fixture token: answers compared with the
Python API's and, where the node can answer the same call, with the node's."""
import json
import urllib.request

import pytest
from web3 import Web3
from web3.exceptions import ContractLogicError

import quorvelevm as q
from quorvelevm.rpc import RpcStateProvider
from quorvelevm.serve import Running, Service
from rpc_node import SUPPLY, TOKEN, balance_slot



@pytest.fixture(scope="module")
def served(node):
    provider = RpcStateProvider(node.url)
    with Running(Service(provider, provider.block_info(), workers=4)) as running:
        running.provider = provider
        yield running


def raw(url, body):
    request = urllib.request.Request(url, data=body if isinstance(body, bytes) else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def test_web3_calls_match_the_python_api_and_the_node(node, served):
    w3 = Web3(Web3.HTTPProvider(served.url))
    assert w3.is_connected() and w3.eth.chain_id == served.provider.chain_id
    token = w3.eth.contract(address=Web3.to_checksum_address(node.token), abi=TOKEN["abi"])
    holder, other = Web3.to_checksum_address(node.holder), Web3.to_checksum_address(node.other)
    assert token.functions.balanceOf(holder).call() == SUPPLY
    assert token.functions.transfer(other, 5).call({"from": holder}) is True
    estimate = token.functions.transfer(other, 5).estimate_gas({"from": holder})
    engine = q.EVM(served.provider, rules="cancun")
    block = served.provider.block_info()
    tx = q.Transaction.call(node.holder, node.token, bytes.fromhex(token.encode_abi("transfer", [other, 5])[2:]),
                            gas_limit=estimate)
    assert estimate == engine.estimate_gas(tx, block)
    assert engine.simulate_bundle([tx], block)[0].success
    assert not engine.simulate_bundle([q.Transaction.call(node.holder, node.token, tx.calldata,
                                                          gas_limit=estimate - 1)], block)[0].success
    # The node's own eth_call of balanceOf agrees, and so does its balance answer.
    data = token.encode_abi("balanceOf", [holder])
    assert w3.eth.call({"to": token.address, "data": data}) == bytes.fromhex(
        node.tester.call({"from": node.holder, "to": node.token, "data": data}, served.provider.block_number)[2:])
    assert w3.eth.get_balance(holder) == int(node.tester.get_balance(node.holder, served.provider.block_number))
    # A revert comes back as geth's error 3 with its data.
    with pytest.raises(ContractLogicError):
        token.functions.transfer(other, SUPPLY + 1).call({"from": holder})


def test_state_overrides_simulate_v1_and_call_tracer(node, served):
    w3 = Web3(Web3.HTTPProvider(served.url))
    token = w3.eth.contract(address=Web3.to_checksum_address(node.token), abi=TOKEN["abi"])
    rich = "0x" + "77" * 20
    data = token.encode_abi("balanceOf", [Web3.to_checksum_address(rich)])
    override = {token.address: {"stateDiff": {"0x" + balance_slot(rich).to_bytes(32, "big").hex(): hex(123)}}}
    answer = w3.eth.call({"to": token.address, "data": data}, "latest", override)
    assert int.from_bytes(answer, "big") == 123
    transfer = token.encode_abi("transfer", [Web3.to_checksum_address(node.other), 7])
    simulated = w3.provider.make_request("eth_simulateV1", [{
        "blockStateCalls": [
            {"calls": [{"from": node.holder, "to": node.token, "data": transfer}]},
            {"blockOverrides": {"baseFeePerGas": "0x0"},
             "calls": [{"from": node.holder, "to": node.other, "value": "0x5"},
                       {"to": node.token, "data": token.encode_abi("balanceOf", [Web3.to_checksum_address(node.other)])}]},
        ], "traceTransfers": True}, "latest"])["result"]
    assert [b["number"] for b in simulated] == [hex(served.provider.block_number + 1),
                                                hex(served.provider.block_number + 2)]
    first, second = simulated
    assert first["calls"][0]["status"] == "0x1" and len(first["calls"][0]["logs"]) == 1
    moved = second["calls"][0]["logs"]
    assert moved[0]["address"] == "0x" + "ee" * 20 and int(moved[0]["data"], 16) == 5
    # The second block sees the first block's transfer.
    before = node.tester.call({"from": node.holder, "to": node.token, "data": token.encode_abi("balanceOf", [
        Web3.to_checksum_address(node.other)])}, served.provider.block_number)
    assert int(second["calls"][1]["returnData"], 16) == int(before, 16) + 7
    # With validation, calls without a nonce take the sender's next one, call after call.
    validated = w3.provider.make_request("eth_simulateV1", [{
        "blockStateCalls": [{"blockOverrides": {"baseFeePerGas": "0x0"},
                             "calls": [{"from": node.holder, "to": node.other, "value": "0x1"}] * 3}],
        "validation": True}, "latest"])["result"]
    assert [c["status"] for c in validated[0]["calls"]] == ["0x1"] * 3
    trace = w3.provider.make_request("debug_traceCall", [
        {"from": node.holder, "to": node.token, "data": transfer}, "latest",
        {"tracer": "callTracer", "tracerConfig": {"withLog": True}}])["result"]
    assert trace["type"] == "CALL" and trace["to"] == node.token.lower() and len(trace["logs"]) == 1
    assert int(trace["gasUsed"], 16) == q.EVM(served.provider, rules="cancun").simulate_bundle(
        [q.Transaction.call(node.holder, node.token, bytes.fromhex(transfer[2:]), gas_limit=int(trace["gas"], 16))],
        served.provider.block_info())[0].gas_used


@pytest.mark.parametrize("body, code", [
    (b"{not json", -32700),
    ({"jsonrpc": "2.0", "id": 1}, -32600),
    ({"jsonrpc": "2.0", "id": 1, "method": "eth_mine", "params": []}, -32601),
    ({"jsonrpc": "2.0", "id": 1, "method": "eth_call", "params": [{"to": "0x12"}, "latest"]}, -32602),
    ({"jsonrpc": "2.0", "id": 1, "method": "eth_getBalance", "params": ["0x" + "11" * 20, "0x999999"]}, -32602),
])
def test_errors_follow_json_rpc(served, body, code):
    assert raw(served.url, body)["error"]["code"] == code


def test_batches_answer_every_call_in_order(node, served):
    calls = [{"jsonrpc": "2.0", "id": i, "method": "eth_chainId", "params": []} for i in range(5)]
    calls.append({"jsonrpc": "2.0", "method": "eth_chainId", "params": []})  # a notification: no answer
    answers = raw(served.url, calls)
    assert [a["id"] for a in answers] == list(range(5))
    assert all(a["result"] == hex(served.provider.chain_id) for a in answers)
