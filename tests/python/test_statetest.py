"""The state-test runner on a small file of its own: the pre-state is
loaded, the chosen data/gas/value combination runs, and the post-state root
and logs hash are compared (expected values from py-trie and pyrlp)."""
import json
import subprocess
import sys

import rlp
from eth_utils import keccak

from evm_asm import push
from test_state import oracle_root

SENDER, CONTRACT, COINBASE = "0x" + "a9" * 20, "0x" + "cc" * 20, "0x" + "2a" * 20
# Stores CALLVALUE in slot 1 and logs the calldata's first word under topic 0x77.
CODE = bytes.fromhex(push(0) + "35" + push(0) + "52" + "34" + push(1) + "55" + push(0x77) + push(32) + push(0) + "a1")


def state_test(expected_logs):
    pre = {SENDER: {"balance": "0x0de0b6b3a7640000", "code": "0x", "nonce": "0x01", "storage": {}},
           CONTRACT: {"balance": "0x00", "code": "0x" + CODE.hex(), "nonce": "0x01", "storage": {"0x02": "0x05"}}}
    posts = []
    for i, value in enumerate([7, 9]):
        # The sender's nonce moves on; the free gas leaves its balance less the value.
        post = {SENDER: {"nonce": 2, "balance": 10**18 - value, "code": b"", "storage": {}},
                CONTRACT: {"nonce": 1, "balance": value, "code": CODE, "storage": {1: value, 2: 5}}}
        logs = [[bytes.fromhex(CONTRACT[2:]), [(0x77).to_bytes(32, "big")], (42).to_bytes(32, "big")]]
        posts.append({"hash": "0x" + oracle_root(post).hex(),
                      "logs": "0x" + (keccak(rlp.encode(logs)) if expected_logs else bytes(32)).hex(),
                      "indexes": {"data": 0, "gas": 0, "value": i}, "txbytes": "0x"})
    return {"transfer": {
        "env": {"currentCoinbase": COINBASE, "currentGasLimit": "0x01000000", "currentNumber": "0x01",
                "currentTimestamp": "0x03e8", "currentBaseFee": "0x00", "currentRandom": "0x" + "00" * 32},
        "pre": pre,
        "transaction": {"data": ["0x" + (42).to_bytes(32, "big").hex()], "gasLimit": ["0x0186a0"],
                        "value": ["0x07", "0x09"], "nonce": "0x01", "sender": SENDER, "to": CONTRACT,
                        "gasPrice": "0x00", "secretKey": "0x" + "45" * 32},
        "post": {"Cancun": posts}}}


def run(*args):
    return subprocess.run([sys.executable, "-m", "quorvelevm", "statetest", *args], capture_output=True, text=True,
                          timeout=120)


def test_the_runner_compares_roots_and_logs(tmp_path):
    good, bad = tmp_path / "good.json", tmp_path / "sub" / "bad.json"
    bad.parent.mkdir()
    good.write_text(json.dumps(state_test(expected_logs=True)))
    bad.write_text(json.dumps(state_test(expected_logs=False)))
    ok = run(str(good))
    assert (ok.returncode, ok.stdout) == (0, "2/2 passed\n"), ok.stderr
    both = run(str(tmp_path), "--json")
    report = json.loads(both.stdout)
    assert both.returncode == 1 and (report["passed"], report["total"]) == (2, 4)
    assert [f["case"] for f in report["failures"]] == ["transfer[d0g0v0]", "transfer[d0g0v1]"]
    assert all(f["reason"].startswith("logs hash 0x") and f["file"].endswith("bad.json") for f in report["failures"])
    other_fork = run(str(good), "--fork", "Prague")
    assert (other_fork.returncode, other_fork.stdout) == (1, "0/0 passed\n")
    missing = run(str(tmp_path / "nothing.json"))
    assert missing.returncode == 2 and "no such file or folder" in missing.stderr
