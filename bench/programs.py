"""The public benchmark programs of ../shared/bench/main on our engine, under
its own rules and under Ethereum's (rules="cancun", and "osaka", whose cap of
2^24 gas a transaction some of these programs exceed: those run under Osaka
and, for the comparison between the two, under Cancun again as eth_call
runs, through simulate_bundle, which is not held to the cap), and on pyrevm (which runs
Ethereum's rules), timed from Python in one run: per program the best of
several runs on each, outputs checked equal to each other and to the
expected output, then the geometric means of the time ratios. The largest input of each
program is used, except where it needs more frame memory or calldata than the
engine's own rules allow (then the largest that fits, named in the output). pyrevm publishes
wheels up to CPython 3.12, so scripts/bench.sh runs this in a 3.12
environment. The programs are read from ../shared/bench, never copied."""
import math
import re
import sys
import time
from pathlib import Path

import _quorvelevm as q

MAIN = Path(__file__).resolve().parent.parent.parent / "shared" / "bench" / "main"
TARGET, CALLER = "0x" + "22" * 20, "0x" + "11" * 20
ROUNDS = 15


def hexx(text):
    flat = re.sub(r"\((\d+)x([0-9a-fA-F]*)\)", lambda m: m.group(2) * int(m.group(1)), text)
    return bytes.fromhex(re.sub(r"\s", "", flat))


def inputs(name):
    lines = (MAIN / f"{name}.inputs").read_text().split("\n")
    out, i = [], 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        label, data, expected = lines[i].strip(), lines[i + 1] if i + 1 < len(lines) else "", \
            lines[i + 2] if i + 2 < len(lines) else ""
        out.append((label, hexx(data), hexx(expected) if expected.strip() else None))
        i += 3
    return out


def ours(code, data, rules=None, as_call=False, gas=4_000_000_000):
    chain = q.MockChain()
    chain.set_code(TARGET, code)
    evm = q.EVM(chain, rules=rules)
    tx = q.Transaction.call(CALLER, TARGET, data, gas_limit=gas)
    block = q.BlockInfo(number=1, gas_limit=2**62)

    def run():
        result = evm.simulate_bundle([tx], block)[0] if as_call else evm.simulate(tx, block)
        if not result.success:
            raise RuntimeError(result.reason)
        return result.return_data
    return run


def peer(code, data):
    import pyrevm
    evm = pyrevm.EVM(gas_limit=2**62)
    evm.insert_account_info(TARGET, pyrevm.AccountInfo(code=code))
    return lambda: bytes(evm.message_call(CALLER, TARGET, data, gas=2**62))


def gas_used(code, data):
    chain = q.MockChain()
    chain.set_code(TARGET, code)
    tx = q.Transaction.call(CALLER, TARGET, data, gas_limit=4_000_000_000)
    return q.EVM(chain, rules="cancun").simulate(tx, q.BlockInfo(number=1, gas_limit=2**62)).gas_used


def best_once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def best(fn):
    out = fn()
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    if not MAIN.exists():
        print("../shared/bench is not present: skipped")
        return
    ratios, cancun_ratios, rule_ratios, osaka_ratios, fork_ratios = [], [], [], [], []
    print(f"{'program (input)':<36}{'own ms':>9}{'cancun ms':>10}{'osaka ms':>9}{'pyrevm ms':>10}{'own/py':>8}"
          f"{'cancun/py':>10}{'osaka/py':>9}{'cancun/own':>11}{'osaka/cancun':>13}")
    for path in sorted(MAIN.glob("*.bin-runtime")):
        name = path.name.split(".")[0]
        code = hexx(path.read_text())
        for label, data, expected in sorted(inputs(name), key=lambda r: -len(r[1])):
            try:
                ours_time, ours_out = best(ours(code, data))
            except (RuntimeError, ValueError) as e:  # the engine's frame memory bound or calldata width
                print(f"{name} ({label}): {e} on our engine's own rules, trying a smaller input")
                continue
            cancun_time, cancun_out = best(ours(code, data, "cancun"))
            # Osaka beside Cancun, their rounds in turn: as transactions of 2^24 gas when the
            # program fits in that, else both as calls.
            fits = gas_used(code, data) <= 2**24
            osaka_run = ours(code, data, "osaka", not fits, 2**24 if fits else 4_000_000_000)
            cancun_call = ours(code, data, "cancun", not fits, 2**24 if fits else 4_000_000_000)
            osaka_out = osaka_run()
            osaka_time = call_time = float("inf")
            for _ in range(ROUNDS):
                osaka_time = min(osaka_time, best_once(osaka_run))
                call_time = min(call_time, best_once(cancun_call))
            peer_time, peer_out = best(peer(code, data))
            assert ours_out == peer_out == cancun_out == osaka_out, f"{name}: outputs differ"
            if expected is not None:
                assert ours_out == expected, f"{name}: output differs from the expected one"
            ratios.append(ours_time / peer_time)
            cancun_ratios.append(cancun_time / peer_time)
            rule_ratios.append(cancun_time / ours_time)
            osaka_ratios.append(osaka_time / peer_time)
            fork_ratios.append(osaka_time / call_time)
            print(f"{name + ' (' + (label or '-') + ')':<36}{ours_time * 1e3:>9.2f}{cancun_time * 1e3:>10.2f}"
                  f"{osaka_time * 1e3:>9.2f}{peer_time * 1e3:>10.2f}{ratios[-1]:>8.2f}{cancun_ratios[-1]:>10.2f}"
                  f"{osaka_ratios[-1]:>9.2f}{rule_ratios[-1]:>11.2f}{fork_ratios[-1]:>13.3f}")
            break

    def geo(values):
        return math.exp(sum(map(math.log, values)) / len(values))
    print(f"geometric mean of our time / pyrevm's: own rules {geo(ratios):.2f}, Ethereum's rules "
          f"{geo(cancun_ratios):.2f} over {len(ratios)} programs (<1: ours is faster)")
    print(f"geometric mean of Ethereum's rules / the engine's own: {geo(rule_ratios):.3f}")
    print(f"geometric mean of Osaka's time / pyrevm's: {geo(osaka_ratios):.2f}; Osaka's / Cancun's (the same way): "
          f"{geo(fork_ratios):.3f}")

if __name__ == "__main__":
    sys.exit(main())
