"""Batches of token transfers (the fixture token's transfer, 200,000 by
default): simulate_many in this process on one and two threads, then
simulate_batch on a LocalCluster of two worker processes (one thread each),
beside hashlib's own two-thread gain measured in the same run. Prints the
rates, the gains and what distribution costs per transaction against
simulate_many on one thread. Best of a few rounds each; the in-process
measures take their rounds in turn.

    python bench/batch.py [COUNT] [CHUNK]
"""
import hashlib
import sys
import threading
import time

from distributed import Client, LocalCluster

import _quorvelevm as q
from python_peers import DATA, TX, token_chain
from quorvelevm.batch import simulate_batch

BLOCK = q.BlockInfo(number=19_000_000)
ROUNDS = 5


def rate_of(count, run):
    start = time.perf_counter()
    results = run()
    elapsed = time.perf_counter() - start
    assert len(results) == count and results[-1].success
    del results
    return count / elapsed


def best_rate(count, run):
    return max(rate_of(count, run) for _ in range(ROUNDS))


def hashlib_rate(threads):
    """sha256 over 1 MiB buffers on `threads` threads for 0.6 s, per second."""
    buf = bytes(1 << 20)
    stop, counts = threading.Event(), [0] * threads

    def job(i):
        while not stop.is_set():
            hashlib.sha256(buf).digest()
            counts[i] += 1
    workers = [threading.Thread(target=job, args=(i,)) for i in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    time.sleep(0.6)
    stop.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


def in_process_rates(count, evm, txs):
    """Best rates of hashlib on 1 and 2 threads and of simulate_many on 1 and 2
    threads, their rounds taken in turn: the load of a shared machine drifts
    over seconds, and one measure's rounds all taken before the next's would
    meet different loads."""
    best = {"hash1": 0.0, "hash2": 0.0, "one": 0.0, "two": 0.0}
    for _ in range(ROUNDS):
        best["hash1"] = max(best["hash1"], hashlib_rate(1))
        best["hash2"] = max(best["hash2"], hashlib_rate(2))
        best["one"] = max(best["one"], rate_of(count, lambda: evm.simulate_many(txs, BLOCK, threads=1)))
        best["two"] = max(best["two"], rate_of(count, lambda: evm.simulate_many(txs, BLOCK, threads=2)))
    return best["hash2"] / best["hash1"], best["one"], best["two"]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    chunk = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    chain = token_chain()
    # Distinct transfers (amounts differ), as a real batch would hold.
    amount_at = len(DATA) - 32
    txs = [q.Transaction.call(TX["from"], TX["to"], DATA[:amount_at] + (i + 1).to_bytes(32, "big"),
                              gas_limit=TX["gasLimit"]) for i in range(count)]
    evm = q.EVM(chain)
    reference, one, two = in_process_rates(count, evm, txs)
    print(f"{count} transfers, best of {ROUNDS}")
    print(f"hashlib sha256, 2 threads / 1 thread: {reference:.2f}x (the machine's gain for native work)")
    print(f"simulate_many, 1 thread:   {one:>10,.0f}/s")
    print(f"simulate_many, 2 threads:  {two:>10,.0f}/s  {two / one:.2f}x, {two / one / reference:.0%} of the machine's gain")
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        simulate_batch(txs[:chunk], BLOCK, state=chain, client=client, chunk_size=chunk)  # warm the workers
        cluster_rate = best_rate(count, lambda: simulate_batch(txs, BLOCK, state=chain, client=client,
                                                                chunk_size=chunk))
    print(f"simulate_batch, LocalCluster of 2 workers, chunks of {chunk}: {cluster_rate:>10,.0f}/s  "
          f"{cluster_rate / one:.2f}x one in-process thread")
    # Two workers would take half of one thread's time per transaction; the rest is distribution.
    overhead = 2 / cluster_rate - 1 / one
    print(f"distribution cost: {overhead * 1e6:.2f} us per transaction of worker time beyond the run itself")


if __name__ == "__main__":
    main()
