"""Simulate against a real chain's state: a token transfer at a pinned block
through RpcStateProvider, its call tree, then many simulations at once from
a thread pool sharing the one provider.

    python examples/fork_simulate.py URL TOKEN HOLDER [RECIPIENT]

Without arguments it starts a local eth-tester node (the one the tests use),
deploys a token there and forks it.
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import quorvelevm as q


def transfer_data(to, amount):
    return bytes.fromhex("a9059cbb") + bytes(12) + q.Address(to).to_bytes() + amount.to_bytes(32, "big")


def simulate(url, token, holder, recipient):
    with q.RpcStateProvider(url, "latest") as provider:
        block = provider.block_info()
        evm = q.EVM(provider)
        tx = q.Transaction.call(holder, token, transfer_data(recipient, 10**18), gas_limit=200_000)
        result = evm.simulate(tx, block)
        print(f"block {provider.block_number} on chain {provider.chain_id}: {provider.requests} requests so far")
        print(q.format_trace(result))
        print(f"revert reason: {result.revert_reason}; storage changes: {len(result.storage_changes)} accounts")

        amounts = [tx] + [q.Transaction.call(holder, token, transfer_data(recipient, n), gas_limit=200_000)
                          for n in range(1, 2000)]
        start = time.perf_counter()
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda t: evm.simulate(t, block), amounts))
        elapsed = time.perf_counter() - start
        print(f"{len(results)} simulations from 4 threads on one provider in {elapsed:.3f} s"
              f" ({len(results) / elapsed:,.0f}/s), {provider.requests} requests in all")
        start = time.perf_counter()
        many = evm.simulate_many(amounts, block)  # native threads, no interpreter lock
        elapsed = time.perf_counter() - start
        print(f"the same {len(many)} through simulate_many in {elapsed:.3f} s ({len(many) / elapsed:,.0f}/s)")


def main():
    if len(sys.argv) >= 4:
        recipient = sys.argv[4] if len(sys.argv) > 4 else "0x" + "11" * 20
        simulate(sys.argv[1], sys.argv[2], sys.argv[3], recipient)
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
    from rpc_node import Node  # a local node for the demonstration

    with Node() as node:
        holder = node.accounts[0]
        token = node.deploy_token(holder, 10**24)
        simulate(node.url, token, holder, node.accounts[1])


if __name__ == "__main__":
    main()
