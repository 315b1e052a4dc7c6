"""The public benchmark programs of ../shared/bench/main on our engine, under
its own rules and under Ethereum's (rules="cancun"), and on pyrevm (which runs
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


def ours(code, data, rules=None):
    chain = q.MockChain()
    chain.set_code(TARGET, code)
    evm = q.EVM(chain, rules=rules)
    tx = q.Transaction.call(CALLER, TARGET, data, gas_limit=4_000_000_000)
    block = q.BlockInfo(number=1, gas_limit=2**62)

    def run():
        result = evm.simulate(tx, block)
        if not result.success:
            raise RuntimeError(result.reason)
        return result.return_data
    return run


def peer(code, data):
    import pyrevm
    evm = pyrevm.EVM(gas_limit=2**62)
    evm.insert_account_info(TARGET, pyrevm.AccountInfo(code=code))
    return lambda: bytes(evm.message_call(CALLER, TARGET, data, gas=2**62))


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
    ratios, cancun_ratios, rule_ratios = [], [], []
    print(f"{'program (input)':<36}{'own ms':>9}{'cancun ms':>10}{'pyrevm ms':>10}{'own/py':>8}{'cancun/py':>10}"
          f"{'cancun/own':>11}")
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
            peer_time, peer_out = best(peer(code, data))
            assert ours_out == peer_out == cancun_out, f"{name}: outputs differ"
            if expected is not None:
                assert ours_out == expected, f"{name}: output differs from the expected one"
            ratios.append(ours_time / peer_time)
            cancun_ratios.append(cancun_time / peer_time)
            rule_ratios.append(cancun_time / ours_time)
            print(f"{name + ' (' + (label or '-') + ')':<36}{ours_time * 1e3:>9.2f}{cancun_time * 1e3:>10.2f}"
                  f"{peer_time * 1e3:>10.2f}{ratios[-1]:>8.2f}{cancun_ratios[-1]:>10.2f}{rule_ratios[-1]:>11.2f}")
            break

    def geo(values):
        return math.exp(sum(map(math.log, values)) / len(values))
    print(f"geometric mean of our time / pyrevm's: own rules {geo(ratios):.2f}, Ethereum's rules "
          f"{geo(cancun_ratios):.2f} over {len(ratios)} programs (<1: ours is faster)")
    print(f"geometric mean of Ethereum's rules / the engine's own: {geo(rule_ratios):.3f}")

if __name__ == "__main__":
    sys.exit(main())
