"""Warm token transfers from one and two Python threads, on separate chains
and on one shared chain, and through EVM.simulate_many, beside the machine's
own two-thread gain for native work that releases the interpreter lock
(hashlib over 1 MiB buffers), and what a setter waits while a batch runs.
Shared machines vary from run to run, so every
figure is the best of several rounds and the gains are read against the
reference measured in the same run."""
import hashlib
import threading
import time

import _quorvelevm as q
from python_peers import DATA, TX
from python_peers import token_chain as new_chain

BLOCK = q.BlockInfo(number=19_000_000)
ROUNDS, SECONDS = 5, 0.6


def transfer_job(chain):
    tx = q.Transaction.call(TX["from"], TX["to"], DATA, gas_limit=TX["gasLimit"])
    evm = q.EVM(chain)
    assert evm.simulate(tx, BLOCK).success

    def job(stop):
        n = 0
        while not stop.is_set():
            for _ in range(100):
                evm.simulate(tx, BLOCK)
            n += 100
        return n
    return job


def hash_job():
    buf = bytes(1 << 20)

    def job(stop):
        n = 0
        while not stop.is_set():
            hashlib.sha256(buf).digest()
            n += 1
        return n
    return job


def many_job(chain, threads):
    tx = q.Transaction.call(TX["from"], TX["to"], DATA, gas_limit=TX["gasLimit"])
    evm = q.EVM(chain)
    batch = [tx] * 2000

    def job(stop):
        n = 0
        while not stop.is_set():
            evm.simulate_many(batch, BLOCK, threads=threads)
            n += len(batch)
        return n
    return job


def rate(jobs):
    """Runs each job on its own thread for SECONDS; total items per second."""
    stop = threading.Event()
    counts = [0] * len(jobs)

    def run(i):
        counts[i] = jobs[i](stop)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def best(make_jobs):
    return max(rate(make_jobs()) for _ in range(ROUNDS))


def main():
    shared = new_chain()
    figures = [
        ("hashlib sha256, 1 MiB", lambda: [hash_job()], lambda: [hash_job(), hash_job()]),
        ("transfer, separate chains", lambda: [transfer_job(new_chain())],
         lambda: [transfer_job(new_chain()), transfer_job(new_chain())]),
        ("transfer, one shared chain", lambda: [transfer_job(shared)],
         lambda: [transfer_job(shared), transfer_job(shared)]),
        ("simulate_many, one chain", lambda: [many_job(shared, 1)], lambda: [many_job(shared, 2)]),
    ]
    print(f"{'best of %d rounds' % ROUNDS:<30}{'1 thread/s':>14}{'2 threads/s':>14}{'gain':>8}{'of ref':>9}")
    reference = None
    for name, one, two in figures:
        r1, r2 = best(one), best(two)
        gain = r2 / r1
        reference = reference or gain
        print(f"{name:<30}{r1:>14.0f}{r2:>14.0f}{gain:>7.2f}x{gain / reference:>8.0%}")


def writer_wait():
    """What a setter on another thread waits while simulate_many runs a batch
    on the same chain: the batch holds the chain for reading until it ends."""
    chain = new_chain()
    tx = q.Transaction.call(TX["from"], TX["to"], DATA, gas_limit=TX["gasLimit"])
    evm = q.EVM(chain)
    for size in (2_000, 20_000):
        batch = [tx] * size
        start = time.perf_counter()
        evm.simulate_many(batch, BLOCK, threads=2)
        alone = time.perf_counter() - start
        waits = []
        for _ in range(ROUNDS):
            started = threading.Event()
            waited = []

            def setter():
                started.wait()
                t = time.perf_counter()
                chain.set_storage("0x" + "99" * 20, 1, 1)
                waited.append(time.perf_counter() - t)

            t = threading.Thread(target=setter)
            t.start()
            started.set()
            evm.simulate_many(batch, BLOCK, threads=2)
            t.join()
            waits.append(waited[0])
        print(f"setter during simulate_many of {size:>6} entries on 2 threads: waits up to {max(waits) * 1e3:.1f} ms"
              f" (the batch alone takes {alone * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
    writer_wait()
