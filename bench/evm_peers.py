"""The snailtracer program on our engine (C++ benchmark binary) and on pyrevm,
timed in turn in one run, plus the ratio. pyrevm publishes wheels up to
CPython 3.12, so this script runs in a 3.12 environment (scripts/bench.sh
makes one). The program is read from ../shared/bench and never copied.
Usage: python bench/evm_peers.py PATH_TO_bench_evm"""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SNAIL = os.path.join(ROOT, "..", "shared", "bench", "main", "snailtracer.bin-runtime")


def ours(binary):
    best = None
    for _ in range(3):
        out = subprocess.run([binary, "--only", "snailtracer"], check=True, capture_output=True, text=True).stdout
        name, seconds, check = out.split(maxsplit=2)
        if check.strip() != "output ok":
            sys.exit("snailtracer did not produce its expected output on the engine")
        best = float(seconds) if best is None else min(best, float(seconds))
    return best


def pyrevm_time():
    import pyrevm
    code = bytes.fromhex(open(SNAIL).read().strip())
    target, caller = "0x" + "22" * 20, "0x" + "11" * 20
    best = None
    for _ in range(5):
        evm = pyrevm.EVM(gas_limit=1_000_000_000)
        evm.insert_account_info(target, pyrevm.AccountInfo(code=code))
        t0 = time.perf_counter()
        out = evm.message_call(caller, target, bytes.fromhex("30627b7c"))
        t = time.perf_counter() - t0
        assert (out[0], out[32], out[64]) == (0x19, 0x18, 0x63), out.hex()
        best = t if best is None else min(best, t)
    return best


def main():
    if not os.path.exists(SNAIL):
        print("snailtracer: ../shared/bench is not present, skipped")
        return
    mine = ours(sys.argv[1])
    peer = pyrevm_time()
    print(f"snailtracer  ours {mine * 1e3:8.1f} ms   pyrevm {peer * 1e3:8.1f} ms   time ratio {mine / peer:5.2f}x"
          "  (<1 is faster)")


if __name__ == "__main__":
    main()
