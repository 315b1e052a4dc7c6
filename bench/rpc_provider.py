"""A warm token transfer on RpcStateProvider (the local eth-tester node of the
tests behind JSON-RPC) beside the same transfer on a MockChain holding the
same state, best of several rounds; plus the cold start's request count and
several threads on one provider."""
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

sys.path.insert(0, str(ROOT / "bench"))

import parallel  # noqa: E402
import quorvelevm as q  # noqa: E402
from rpc_node import Node, balance_slot  # noqa: E402

ROUNDS, N = 5, 20000


def rate(fn):
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(N):
            fn()
        best = max(best, N / (time.perf_counter() - start))
    return best


def threaded(fn, threads):
    """Calls per second with `threads` Python threads calling fn, best of the rounds
    (the method of parallel.py: every thread runs until told to stop)."""
    def job(stop):
        n = 0
        while not stop.is_set():
            for _ in range(100):
                fn()
            n += 100
        return n
    return parallel.best(lambda: [job] * threads)


def main():
    with Node() as node:
        holder, other = node.accounts[0], node.accounts[1]
        token = node.deploy_token(holder, 10**24)
        data = bytes.fromhex("a9059cbb") + bytes(12) + bytes.fromhex(other[2:]) + (5).to_bytes(32, "big")
        tx = q.Transaction.call(holder, token, data, gas_limit=100_000)

        provider = q.RpcStateProvider(node.url)
        block = provider.block_info()
        rpc = q.EVM(provider)
        assert rpc.simulate(tx, block).success
        cold = provider.requests

        chain = q.MockChain()
        chain.set_code(token, provider.get_contract_code(q.Address(token)))
        chain.set_storage(token, balance_slot(holder), 10**24)
        mock = q.EVM(chain)
        assert mock.simulate(tx, block).return_data == rpc.simulate(tx, block).return_data

        r_mock = rate(lambda: mock.simulate(tx, block))
        r_rpc = rate(lambda: rpc.simulate(tx, block))
        r_rpc1 = threaded(lambda: rpc.simulate(tx, block), 1)
        r_rpc2 = threaded(lambda: rpc.simulate(tx, block), 2)
        print(f"cold transfer: {cold} HTTP requests (construction and block header included); "
              f"warm reruns: {provider.requests - cold}")
        print(f"warm transfer, MockChain        {r_mock:>10.0f}/s")
        print(f"warm transfer, RpcStateProvider {r_rpc:>10.0f}/s  ({r_rpc / r_mock:.0%} of MockChain)")
        print(f"  same, 1 and 2 Python threads  {r_rpc1:>10.0f}/s {r_rpc2:>10.0f}/s")
        start = time.perf_counter()
        many = rpc.simulate_many([tx] * N, block)
        print(f"  same, simulate_many           {len(many) / (time.perf_counter() - start):>10.0f}/s")


if __name__ == "__main__":
    main()
