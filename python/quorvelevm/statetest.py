"""Runs filled Ethereum state tests (GeneralStateTests JSON files) and
compares each case's post-state root and logs hash with the file's.

    python -m quorvelevm statetest PATH... [--fork Cancun] [--json]

PATH is a file or a folder (searched for *.json). One line per failing case,
then "N/M passed"; exit status 0 only when every case passed.
"""
from __future__ import annotations

import json
import pathlib
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from _quorvelevm import EVM, AccessListEntry, BlockInfo, InvalidTransaction, MockChain, Transaction, keccak256


@dataclass
class Case:
    """One post entry of one test: a data/gas/value choice and what it must give."""

    name: str  # file stem, test name and the indexes, e.g. "add[d0g0v0]"
    path: str
    test: dict[str, Any]
    post: dict[str, Any]

    @property
    def indexes(self) -> dict[str, int]:
        return dict(self.post["indexes"])


@dataclass
class Outcome:
    case: Case
    passed: bool
    reason: str = ""


def _int(text: str) -> int:
    return int(text, 16) if text.startswith("0x") else int(text)


def _data(text: str) -> bytes:
    return bytes.fromhex(text[2:] if text.startswith("0x") else text)


def files_of(paths: Iterable[str]) -> list[pathlib.Path]:
    """The JSON files named, and those under the folders named, in a stable order."""
    out: list[pathlib.Path] = []
    for p in map(pathlib.Path, paths):
        if p.is_dir():
            out.extend(sorted(p.rglob("*.json")))
        elif p.is_file():
            out.append(p)
        else:
            raise FileNotFoundError(f"no such file or folder: {p}")
    return out


def cases_of(path: pathlib.Path, fork: str) -> Iterator[Case]:
    for name, test in json.loads(path.read_text()).items():
        for post in test.get("post", {}).get(fork, []):
            i = post["indexes"]
            yield Case(f"{name}[d{i['data']}g{i['gas']}v{i['value']}]", str(path), test, post)


def pre_state(test: dict[str, Any]) -> MockChain:
    chain = MockChain.load({address: {"nonce": _int(a["nonce"]), "balance": _int(a["balance"]),
                                      "code": _data(a["code"]),
                                      "storage": {_int(k): _int(v) for k, v in a["storage"].items()}}
                            for address, a in test["pre"].items()})
    for n, block_hash in _block_hashes(_int(test["env"]["currentNumber"])):
        chain.set_block_hash(n, block_hash)
    return chain


_BLOCK_HASHES: dict[int, tuple[tuple[int, bytes], ...]] = {}


def _block_hashes(number: int) -> tuple[tuple[int, bytes], ...]:
    """The 256 hashes BLOCKHASH may read, by the tests' convention: block n's
    hash is keccak256 of n in decimal. Most files share a block number, so
    they are made once per number."""
    hashes = _BLOCK_HASHES.get(number)
    if hashes is None:
        hashes = _BLOCK_HASHES[number] = tuple((n, keccak256(str(n).encode()))
                                               for n in range(max(0, number - 256), number))
    return hashes


def block_of(env: dict[str, Any]) -> BlockInfo:
    return BlockInfo(number=_int(env["currentNumber"]), timestamp=_int(env["currentTimestamp"]),
                     base_fee=_int(env.get("currentBaseFee", "0x0")), gas_limit=_int(env["currentGasLimit"]),
                     chain_id=1, coinbase=env["currentCoinbase"],
                     randao=_int(env.get("currentRandom", env.get("currentDifficulty", "0x0"))),
                     excess_blob_gas=_int(env.get("currentExcessBlobGas", "0x0")))


def transaction_of(case: Case) -> Transaction:
    t, i = case.test["transaction"], case.indexes
    data = _data(t["data"][i["data"]])
    fields: dict[str, Any] = {"nonce": _int(t["nonce"]), "gas_limit": _int(t["gasLimit"][i["gas"]]),
                              "value": _int(t["value"][i["value"]])}
    if "gasPrice" in t:
        fields["gas_price"] = _int(t["gasPrice"])
    else:
        fields["max_fee_per_gas"] = _int(t.get("maxFeePerGas", "0x0"))
        fields["max_priority_fee_per_gas"] = _int(t.get("maxPriorityFeePerGas", "0x0"))
    lists = t.get("accessLists")
    if lists and lists[i["data"]] is not None:
        fields["access_list"] = [AccessListEntry(e["address"], [_int(k) for k in e["storageKeys"]])
                                 for e in lists[i["data"]]]
    if "blobVersionedHashes" in t:
        fields["blob_versioned_hashes"] = [_data(h) for h in t["blobVersionedHashes"]]
        fields["max_fee_per_blob_gas"] = _int(t.get("maxFeePerBlobGas", "0x0"))
    if not t.get("to"):
        value, gas = fields.pop("value"), fields.pop("gas_limit")
        return Transaction.deploy(t["sender"], data, value, gas, **fields)
    return Transaction.call(t["sender"], t["to"], data, **fields)


def run_case(case: Case, rules: str | None = "cancun") -> Outcome:
    """Runs one case on a fresh chain and compares the root and the logs hash."""
    chain = pre_state(case.test)
    expected_root, expected_logs = _data(case.post["hash"]), _data(case.post["logs"])
    try:
        tx = transaction_of(case)
        result = EVM(chain, rules=rules, contract_creation=True).execute(tx, block_of(case.test["env"]))
    except (ValueError, TypeError, OverflowError) as e:  # refused (InvalidTransaction) or not takeable
        if chain.state_root() == expected_root and "expectException" in case.post:
            return Outcome(case, True)
        kind = "refused" if isinstance(e, InvalidTransaction) else "not run"
        return Outcome(case, False, f"{kind}: {e}")
    root = chain.state_root()
    if root != expected_root:
        return Outcome(case, False, f"state root 0x{root.hex()}, expected 0x{expected_root.hex()}")
    if result.logs_hash != expected_logs:
        return Outcome(case, False, f"logs hash 0x{result.logs_hash.hex()}, expected 0x{expected_logs.hex()}")
    return Outcome(case, True)


def run(paths: Iterable[str], fork: str = "Cancun", rules: str | None = "cancun") -> list[Outcome]:
    return [run_case(case, rules) for path in files_of(paths) for case in cases_of(path, fork)]


def report(paths: Iterable[str], fork: str = "Cancun", as_json: bool = False, rules: str | None = "cancun",
           min_pass: float = 1.0) -> int:
    """Runs the cases and prints one line per failure and the count (or one
    JSON object); the command's exit status: 0 when the share of cases that
    passed is at least min_pass (1.0: all of them), 1 otherwise or when none
    ran, 2 when the files cannot be read."""
    try:
        outcomes = run(paths, fork, rules)
    except (OSError, ValueError, KeyError) as e:
        print(f"quorvelevm statetest: error: {e}", file=sys.stderr)
        return 2
    failed = [o for o in outcomes if not o.passed]
    passed = len(outcomes) - len(failed)
    if as_json:
        print(json.dumps({"passed": passed, "total": len(outcomes),
                          "failures": [{"case": o.case.name, "file": o.case.path, "reason": o.reason}
                                       for o in failed]}))
    else:
        for o in failed:
            print(f"FAIL {o.case.path}::{o.case.name}: {o.reason}")
        print(f"{passed}/{len(outcomes)} passed")
    if not outcomes:
        return 1
    return 0 if passed >= min_pass * len(outcomes) else 1
