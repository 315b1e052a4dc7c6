"""What replaying costs: JSON-RPC calls and time for the first and the last
transaction of a block of 9 contract calls from 9 senders, on the local
py-evm node of the replay test (served over HTTP in this process).

    python bench/replay_cost.py
"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import test_replay as T  # noqa: E402
from rpc_node import Node  # noqa: E402

from quorvelevm import replay  # noqa: E402

# A block of 9 transactions from 9 senders, each calling the contract (storing and logging).
with Node() as node:
    tester = node.tester
    accounts = tester.get_accounts()
    fees = {"max_fee_per_gas": 10**10, "max_priority_fee_per_gas": 10**9}
    deploy = tester.send_transaction({"from": accounts[0], "data": "0x" + T.INIT.hex(), "gas": 200_000, **fees})
    contract = tester.get_transaction_receipt(deploy)["contract_address"]
    tester.disable_auto_mine_transactions()
    hashes = [tester.send_transaction({"from": a, "to": contract, "data": "0x" + (i + 1).to_bytes(32, "big").hex(),
                                       "gas": 100_000, **fees}) for i, a in enumerate(accounts[1:10])]
    tester.mine_blocks(1)
    for k in (0, 8):
        requests, calls = node.requests, len(node.methods_seen)
        began = time.perf_counter()
        replay(node.url, hashes[k], rules="prague")
        print(f"transaction {k} of 9: {node.requests - requests} HTTP requests, "
              f"{len(node.methods_seen) - calls} JSON-RPC calls, {time.perf_counter() - began:.3f} s")
