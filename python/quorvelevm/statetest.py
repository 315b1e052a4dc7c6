"""Runs filled Ethereum state tests (GeneralStateTests JSON files) and
compares each case's post-state root and logs hash with the file's.

    python -m quorvelevm statetest PATH... [--fork FORK] [--json]

PATH is a file or a folder (searched for *.json). One line per failing case,
then "N/M passed"; exit status 0 only when every case passed.
"""
from __future__ import annotations

import json
import pathlib
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Literal

from _quorvelevm import (EVM, AccessListEntry, Authorization, BlockInfo, InvalidTransaction, MockChain,
                         QuorvelevmError, Transaction, keccak256)

from quorvelevm._types import Rules

# The forks whose post states the runner checks, by the fixtures' names, and
# the rule set of each ("Merge" is another name of Paris).
FORK_RULES: dict[str, Rules] = {
    "Frontier": "frontier", "Homestead": "homestead", "EIP150": "tangerine_whistle", "EIP158": "spurious_dragon",
    "Byzantium": "byzantium", "Constantinople": "constantinople", "ConstantinopleFix": "petersburg",
    "Istanbul": "istanbul", "Berlin": "berlin", "London": "london", "Paris": "paris", "Merge": "paris",
    "Shanghai": "shanghai", "Cancun": "cancun", "Prague": "prague", "Osaka": "osaka"}
FORKS = tuple(FORK_RULES)
_BEFORE_SPURIOUS_DRAGON = ("frontier", "homestead", "tangerine_whistle")


class Malformed(ValueError, QuorvelevmError):
    """A state test file that is not of the form the runner reads: names the
    file, the test (or case) and the field."""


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


class _Field(ValueError, QuorvelevmError):
    """A field of a test that is not of its form (the runner adds the file and the case)."""


class _Untakeable(ValueError, QuorvelevmError):
    """A transaction field of the test's form whose value no transaction can carry
    (the tests write such values, past 256 bits, for cases that expect a refusal)."""


def _at(obj: Any, *path: str | int) -> Any:
    """obj[path[0]][path[1]]..., or _Field naming the path where it breaks off."""
    for i, key in enumerate(path):
        if isinstance(key, str) and isinstance(obj, dict) and key in obj:
            obj = obj[key]
        elif isinstance(key, int) and isinstance(obj, list) and 0 <= key < len(obj):
            obj = obj[key]
        else:
            where = "".join(f"[{k}]" if isinstance(k, int) else f".{k}" for k in path[:i + 1]).lstrip(".")
            raise _Field(f"{where}: missing or not " + ("an object" if isinstance(key, str)
                                                        else "an array of that length"))
    return obj


def _int(text: Any, field: str = "a number", top: int = 2**256 - 1, untakeable: bool = False) -> int:
    """A number written as decimal or 0x-hex text (or as the tests' "0x:bigint 0x..." for large ones).
    Out of range it is _Field, or _Untakeable for a transaction's field."""
    if not isinstance(text, str):
        raise _Field(f"{field}: expected a number as text, got {type(text).__name__}")
    digits = text.removeprefix("0x:bigint ")
    try:
        value = int(digits, 16) if digits.startswith("0x") else int(digits)
    except ValueError:
        raise _Field(f"{field}: not a number: {text[:80]!r}") from None
    if not 0 <= value <= top:
        raise (_Untakeable if untakeable else _Field)(f"{field}: {text[:80]} is outside 0 to {top:#x}")
    return value


def _data(text: Any, field: str = "data") -> bytes:
    if not isinstance(text, str):
        raise _Field(f"{field}: expected hex text, got {type(text).__name__}")
    try:
        return bytes.fromhex(text[2:] if text.startswith("0x") else text)
    except ValueError:
        raise _Field(f"{field}: not hex data: {text[:80]!r}") from None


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
    try:
        tests = json.loads(path.read_bytes())
    except RecursionError:
        raise Malformed(f"{path}: nested too deeply") from None
    except ValueError as e:  # not JSON (UnicodeDecodeError included)
        raise Malformed(f"{path}: not JSON: {e}") from None
    if not isinstance(tests, dict):
        raise Malformed(f"{path}: expected an object of tests")
    for name, test in tests.items():
        try:
            post = _at(test, "post")
            if not isinstance(post, dict):
                raise _Field("post: not an object")
            # A fork's posts under any of its names (Paris or Merge).
            fork = next((f for f, r in FORK_RULES.items() if r == FORK_RULES[fork] and f in post), fork)
            posts = post.get(fork, [])
            if not isinstance(posts, list):
                raise _Field(f"post.{fork}: not an array")
            for k, entry in enumerate(posts):
                i = {key: _at(entry, "indexes", key) for key in ("data", "gas", "value")}
                if not all(isinstance(v, int) and not isinstance(v, bool) for v in i.values()):
                    raise _Field(f"post.{fork}[{k}].indexes: expected integers")
                yield Case(f"{name}[d{i['data']}g{i['gas']}v{i['value']}]", str(path), test, entry)
        except _Field as e:
            raise Malformed(f"{path}::{name}: {e}") from None


def pre_state(test: dict[str, Any]) -> MockChain:
    pre = _at(test, "pre")
    if not isinstance(pre, dict):
        raise _Field("pre: not an object")
    dump = {}
    for address in pre:
        def field(name: str) -> Any:
            return _at(pre, address, name)

        storage = field("storage")
        if not isinstance(storage, dict):
            raise _Field(f"pre.{address}.storage: not an object")
        dump[address] = {"nonce": _int(field("nonce"), f"pre.{address}.nonce", 2**64 - 1),
                         "balance": _int(field("balance"), f"pre.{address}.balance"),
                         "code": _data(field("code"), f"pre.{address}.code"),
                         "storage": {_int(k, f"pre.{address}.storage key"): _int(v, f"pre.{address}.storage[{k}]")
                                     for k, v in storage.items()}}
    try:
        chain = MockChain.load(dump)
    except (ValueError, TypeError) as e:
        raise _Field(f"pre: {e}") from None
    for n, block_hash in _block_hashes(_int(_at(test, "env", "currentNumber"), "env.currentNumber", 2**64 - 1)):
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
    if not isinstance(env, dict):
        raise _Field("env: not an object")

    def word(name: str, top: int = 2**64 - 1, default: str | None = None) -> int:
        return _int(env.get(name, default) if default is not None else _at(env, name), f"env.{name}", top)

    coinbase = _at(env, "currentCoinbase")
    if not isinstance(coinbase, str):
        raise _Field("env.currentCoinbase: expected an address as hex text")
    try:
        return BlockInfo(number=word("currentNumber"), timestamp=word("currentTimestamp"),
                         base_fee=word("currentBaseFee", default="0x0"), gas_limit=word("currentGasLimit"),
                         chain_id=1, coinbase=coinbase,
                         randao=word("currentRandom", 2**256 - 1, env.get("currentDifficulty", "0x0")),
                         excess_blob_gas=word("currentExcessBlobGas", default="0x0"))
    except (ValueError, TypeError) as e:
        raise _Field(f"env: {e}") from None


def transaction_of(case: Case) -> Transaction:
    t, i = _at(case.test, "transaction"), case.indexes

    def at(*path: str | int) -> Any:
        return _at(case.test, "transaction", *path)

    def number(value: Any, field: str, top: int = 2**256 - 1) -> int:
        return _int(value, f"transaction.{field}", top, untakeable=True)

    data = _data(at("data", i["data"]), f"transaction.data[{i['data']}]")
    fields: dict[str, Any] = {"nonce": number(at("nonce"), "nonce", 2**64 - 1),
                              "gas_limit": number(at("gasLimit", i["gas"]), f"gasLimit[{i['gas']}]", 2**64 - 1),
                              "value": number(at("value", i["value"]), f"value[{i['value']}]")}
    if "gasPrice" in t:
        fields["gas_price"] = number(t["gasPrice"], "gasPrice")
    else:
        fields["max_fee_per_gas"] = number(t.get("maxFeePerGas", "0x0"), "maxFeePerGas")
        fields["max_priority_fee_per_gas"] = number(t.get("maxPriorityFeePerGas", "0x0"), "maxPriorityFeePerGas")
    lists = t.get("accessLists")
    if lists and at("accessLists", i["data"]) is not None:
        entries = at("accessLists", i["data"])
        if not isinstance(entries, list):
            raise _Field(f"transaction.accessLists[{i['data']}]: not an array")
        fields["access_list"] = [
            AccessListEntry(at("accessLists", i["data"], k, "address"),
                            [number(key, "accessLists storage key") for key in
                             at("accessLists", i["data"], k, "storageKeys")])
            for k in range(len(entries))]
    if "blobVersionedHashes" in t:
        hashes = t["blobVersionedHashes"]
        if not isinstance(hashes, list):
            raise _Field("transaction.blobVersionedHashes: not an array")
        fields["blob_versioned_hashes"] = [_data(h, "transaction.blobVersionedHashes") for h in hashes]
        fields["max_fee_per_blob_gas"] = number(t.get("maxFeePerBlobGas", "0x0"), "maxFeePerBlobGas")
    if "authorizationList" in t:
        entries = t["authorizationList"]
        if not isinstance(entries, list):
            raise _Field("transaction.authorizationList: not an array")
        fields["authorization_list"] = [_authorization(entry, k) for k, entry in enumerate(entries)]
    sender, to = at("sender"), t.get("to")
    if not isinstance(sender, str) or not isinstance(to, (str, type(None))):
        raise _Field("transaction.sender and .to: expected addresses as hex text")
    try:
        if not to:
            value, gas = fields.pop("value"), fields.pop("gas_limit")
            return Transaction.deploy(sender, data, value, gas, **fields)
        return Transaction.call(sender, to, data, **fields)
    except (ValueError, TypeError) as e:
        raise _Untakeable(f"transaction: {e}") from None


def _authorization(entry: Any, k: int) -> Authorization:
    where = f"transaction.authorizationList[{k}]"
    if not isinstance(entry, dict):
        raise _Field(f"{where}: not an object")

    def number(name: str, top: int = 2**256 - 1) -> int:
        try:
            value = _at(entry, name)
        except _Field as e:
            raise _Field(f"{where}.{e}") from None
        return _int(value, f"{where}.{name}", top, untakeable=True)

    try:
        address = _at(entry, "address")
    except _Field as e:
        raise _Field(f"{where}.{e}") from None
    if not isinstance(address, str):
        raise _Field(f"{where}.address: expected an address as hex text")
    parity = entry.get("yParity", entry.get("v"))
    return Authorization(number("chainId"), address, number("nonce", 2**64 - 1),
                         _int(parity, f"{where}.yParity", 2**8 - 1, untakeable=True), number("r"), number("s"))


def run_case(case: Case, rules: Rules | None = "cancun") -> Outcome:
    """Runs one case on a fresh chain and compares the root and the logs hash.
    Malformed when the case's fields are not of the test format."""
    try:
        chain = pre_state(case.test)
        expected_root = _data(_at(case.post, "hash"), "post.hash")
        expected_logs = _data(_at(case.post, "logs"), "post.logs")
        block = block_of(_at(case.test, "env"))
        try:
            tx = transaction_of(case)
            result = EVM(chain, rules=rules, contract_creation=True).execute(tx, block)
        except (_Untakeable, ValueError, TypeError, OverflowError) as e:
            if isinstance(e, _Field):
                raise
            # Refused, or not takeable (values past their widths): nothing may
            # have changed. The fillers ran the case as a block, whose
            # coinbase is touched anyway: before Spurious Dragon that leaves
            # it in the state, empty if it was not there.
            if "expectException" in case.post:
                if rules in _BEFORE_SPURIOUS_DRAGON and not chain.exists(block.coinbase):
                    chain.set_balance(block.coinbase, 0)
                if chain.state_root() == expected_root:
                    return Outcome(case, True)
            kind = "refused" if isinstance(e, InvalidTransaction) else "not run"
            return Outcome(case, False, f"{kind}: {e}")
    except _Field as e:
        raise Malformed(f"{case.path}::{case.name}: {e}") from None
    root = chain.state_root()
    if root != expected_root:
        return Outcome(case, False, f"state root 0x{root.hex()}, expected 0x{expected_root.hex()}")
    if result.logs_hash != expected_logs:
        return Outcome(case, False, f"logs hash 0x{result.logs_hash.hex()}, expected 0x{expected_logs.hex()}")
    return Outcome(case, True)


def run(paths: Iterable[str], fork: str = "Cancun", rules: Rules | None | Literal["fork"] = "fork") -> list[Outcome]:
    """Every case of the files (and folders) named, under the rules given
    ("fork": the fork's own). Malformed, or OSError for a path that cannot be
    read, stops the run."""
    if fork not in FORKS:
        raise ValueError(f"unknown fork {fork!r}; known: {', '.join(FORKS)}")
    engine_rules = FORK_RULES[fork] if rules == "fork" else rules
    return [run_case(case, engine_rules) for path in files_of(paths) for case in cases_of(path, fork)]


def report(paths: Iterable[str], fork: str = "Cancun", as_json: bool = False,
           rules: Rules | None | Literal["fork"] = "fork", min_pass: float = 1.0) -> int:
    """Runs the cases and prints one line per failure and the count (or one
    JSON object); the command's exit status: 0 when the share of cases that
    passed is at least min_pass (1.0: all of them), 1 otherwise or when none
    ran, 2 when a file cannot be read or is not a state test (one line
    naming the file, the case and the field)."""
    try:
        outcomes = run(paths, fork, rules)
    except (OSError, ValueError) as e:
        print(f"quorvelevm statetest: error: {e}", file=sys.stderr)
        return 2
    return print_outcomes([(o.passed, o.case.path, o.case.name, o.reason) for o in outcomes], "case", as_json,
                          min_pass)


def print_outcomes(outcomes: list[tuple[bool, str, str, str]], kind: str, as_json: bool, min_pass: float) -> int:
    """Prints (passed, file, name, reason) outcomes: one line per failure and
    `N/M passed`, or one JSON object naming each failure's `kind`; the exit
    status: 0 when at least min_pass of them passed, 1 otherwise or when
    there were none."""
    failed = [o for o in outcomes if not o[0]]
    passed = len(outcomes) - len(failed)
    if as_json:
        print(json.dumps({"passed": passed, "total": len(outcomes),
                          "failures": [{kind: name, "file": path, "reason": reason}
                                       for _, path, name, reason in failed]}))
    else:
        for _, path, name, reason in failed:
            print(f"FAIL {path}::{name}: {reason}")
        print(f"{passed}/{len(outcomes)} passed")
    if not outcomes:
        return 1
    return 0 if passed >= min_pass * len(outcomes) else 1
