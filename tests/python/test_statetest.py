"""The state-test runner on a small file of its own: the pre-state is
loaded, the chosen data/gas/value combination runs, and the post-state root
and logs hash are compared (expected values from py-trie and pyrlp)."""
import json
import subprocess
import sys

import pytest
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
    lower_case = run(str(good), "--fork", "cancun")
    assert (lower_case.returncode, lower_case.stdout) == (0, "2/2 passed\n")
    missing = run(str(tmp_path / "nothing.json"))
    assert missing.returncode == 2 and "no such file or folder" in missing.stderr


def malformed(change):
    test = state_test(expected_logs=True)
    change(test["transfer"])
    return json.dumps(test)


@pytest.mark.parametrize("text, named", [
    ("{not json", "not JSON"),
    ("[1, 2]", "expected an object of tests"),
    ("[" * 100_000 + "]" * 100_000, "nested too deeply"),
    (malformed(lambda t: t.update(post=[])), "transfer: post: not an object"),
    (malformed(lambda t: t["post"].update(Cancun={})), "post.Cancun: not an array"),
    (malformed(lambda t: t["post"]["Cancun"][0]["indexes"].update(data=5)), "transaction.data[5]"),
    (malformed(lambda t: t["post"]["Cancun"][0]["indexes"].update(gas="0")), "indexes: expected integers"),
    (malformed(lambda t: t["post"]["Cancun"][0].pop("indexes")), "indexes: missing"),
    (malformed(lambda t: t["env"].update(currentNumber=hex(2**80))), "env.currentNumber"),
    (malformed(lambda t: t["env"].update(currentNumber="0x" + "f" * 20_000)), "env.currentNumber"),
    (malformed(lambda t: t["env"].update(currentGasLimit=5)), "env.currentGasLimit: expected a number as text"),
    (malformed(lambda t: t["env"].update(currentCoinbase="0x12")), "env: "),
    (malformed(lambda t: t.pop("env")), "env: missing"),
    (malformed(lambda t: t["pre"][SENDER].update(balance=[1])), f"pre.{SENDER}.balance"),
    (malformed(lambda t: t["pre"][SENDER].update(code="0xzz")), f"pre.{SENDER}.code: not hex"),
    (malformed(lambda t: t["pre"][SENDER].update(storage=[])), f"pre.{SENDER}.storage: not an object"),
    (malformed(lambda t: t["pre"].update({"0x12": t["pre"][SENDER]})), "pre: "),
    (malformed(lambda t: t["transaction"].update(data="0x00")), "transaction.data[0]"),
    (malformed(lambda t: t["transaction"].update(nonce=None)), "transaction.nonce"),
    (malformed(lambda t: t["transaction"].update(sender=3)), "transaction.sender"),
    (malformed(lambda t: t["transaction"].update(accessLists=[{"address": 1}])), "accessLists[0]: not an array"),
    (malformed(lambda t: t["transaction"].update(authorizationList="x")), "transaction.authorizationList: not an array"),
    (malformed(lambda t: t["transaction"].update(authorizationList=[{"chainId": "0x1"}])),
     "transaction.authorizationList[0].address: missing"),
    (malformed(lambda t: t["transaction"].update(authorizationList=[
        {"chainId": "0x1", "address": "0x" + "11" * 20, "nonce": "0xzz"}])),
     "transaction.authorizationList[0].nonce: not a number"),
])
def test_a_malformed_file_is_one_line_naming_the_file_case_and_field(tmp_path, text, named):
    path = tmp_path / "broken.json"
    path.write_text(text)
    out = run(str(path))
    assert out.returncode == 2 and out.stdout == "", out.stderr
    assert len(out.stderr.strip().splitlines()) == 1 and "Traceback" not in out.stderr
    assert str(path) in out.stderr and named in out.stderr, out.stderr


@pytest.mark.parametrize("args, expected", [
    (["--fork", "Amsterdam"], "unknown fork 'Amsterdam'; known: Frontier, Homestead, EIP150, EIP158, Byzantium, "
                              "Constantinople, ConstantinopleFix, Istanbul, Berlin, London, Paris, Merge, Shanghai, "
                              "Cancun, Prague, Osaka"),
    (["--rules", "bogus"], "invalid choice: 'bogus'"),
    (["--min-pass", "2"], "not a fraction from 0 to 1: '2'"),
    (["--min-pass", "nan"], "not a fraction from 0 to 1: 'nan'"),
])
def test_usage_errors_name_what_is_known(tmp_path, args, expected):
    path = tmp_path / "good.json"
    path.write_text(json.dumps(state_test(expected_logs=True)))
    out = run(str(path), *args)
    assert out.returncode == 2 and expected in out.stderr and out.stdout == "", out.stderr
